"""The vocabulary that the tests share: the lines that sum's traceback
entries cite, its failure sites, the names the module stores, the helpers
that find a traceback's last entry and check a call of sum, and what a
free-threaded interpreter does differently. The fixtures that set the switch or empty the
code object cache are in conftest.py; the flag values of make_function are
constants of the test-only extension _orlask_testing.

Imports nothing of the module, so that a fresh interpreter or the memory
scenarios can use it as well as pytest."""

import sys
import sysconfig
import traceback
from typing import NamedTuple

# The lines of the script "orlask.py" that entries cite: sum's definition,
# for the failures of its binding, and its addition.
DEFINITION_LINE = 18
ADDITION_LINE = 19
SCRIPT_TEXT = {DEFINITION_LINE: "def sum(x, y):", ADDITION_LINE: "return x + y"}

# The implementation lines that entries show beside sum's name while the
# switch is on: fixed texts users see, not positions in any source here.
IMPL_MISSING_Y = 1046
IMPL_KEYWORD = 1050
IMPL_COUNT = 1063
IMPL_ADDITION = 1088

ADD_ERROR = "unsupported operand type(s) for +: 'int' and 'str'"


def count_error(given):
    return f"sum() takes exactly 2 positional arguments ({given} given)"


class FailureSite(NamedTuple):
    args: tuple
    kwargs: dict  # empty: the call passes no keyword dict
    message: str
    script_line: int
    impl_line: int


# One call of sum per failure site, by the site's name.
FAILURE_SITES = {
    "addition": FailureSite((1, "a"), {}, ADD_ERROR, ADDITION_LINE, IMPL_ADDITION),
    "count without keywords": FailureSite((1,), {}, count_error(1), DEFINITION_LINE, IMPL_COUNT),
    "count with keywords": FailureSite((1, 2, 3), {"y": 4}, count_error(3), DEFINITION_LINE, IMPL_COUNT),
    "no x": FailureSite((), {"y": 1}, count_error(0), DEFINITION_LINE, IMPL_COUNT),
    "no y": FailureSite((), {"x": 1}, count_error(1), DEFINITION_LINE, IMPL_MISSING_Y),
    "multiple values": FailureSite(
        (1, 2), {"x": 3}, "sum() got multiple values for keyword argument 'x'", DEFINITION_LINE, IMPL_KEYWORD
    ),
    "unexpected keyword": FailureSite(
        (1, 2), {"z": 3}, "sum() got an unexpected keyword argument 'z'", DEFINITION_LINE, IMPL_KEYWORD
    ),
}

# The names that the module stores in its namespace, in the order it
# stores them.
STORED_NAMES = ["__builtins__", "__Author__", "__Copyright__", "__Version__", "sum", "__test__"]
# Those of them that a module's documentation lists as data.
DATA_NAMES = ["__Author__", "__Copyright__", "__Version__", "__test__"]


def last_entry(error):
    """The innermost entry of the error's traceback: the one that a failure
    inside the module adds."""
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def check_call(function, args, kwargs, expected):
    """None when function(*args, **kwargs), a call of sum, came out as
    expected (a result, or a FailureSite), else what went wrong. With the
    switch changing meanwhile, an entry may or may not show its
    implementation line, but shows its own site's when it does."""
    try:
        # function(*args, **{}) would hand the binding an empty keyword dict.
        result = function(*args, **kwargs) if kwargs else function(*args)
    except TypeError as error:
        if not isinstance(expected, FailureSite):
            return f"sum{args, kwargs} raised {error!r}"
        entry = traceback.extract_tb(error.__traceback__)[-1]
        names = ("orlask.sum", f"orlask.sum (orlask.cpp:{expected.impl_line})")
        got = (str(error), entry.lineno, entry.filename)
        if got != (expected.message, expected.script_line, "orlask.py") or entry.name not in names:
            return f"sum{args, kwargs}: {error!r} at {entry.filename}:{entry.lineno} in {entry.name}"
        return None
    if result != expected:
        return f"sum{args, kwargs} returned {result!r}"
    return None


# An interpreter built without the GIL (3.13t and later), whether or not it
# runs with the GIL turned back on.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def makes_deferred_objects_immortal():
    """Whether the interpreter now makes immortal, as it makes them, the
    objects it gives deferred reference counting: classes, module-level
    functions, code objects, modules and their dicts, method descriptors.
    The collector never frees those, so a cycle through one stays and a
    sweep that makes one counts it as a leak. Free-threaded 3.13 does so
    once a second thread state has been made in the main interpreter (any
    thread started, or a thread state the import system makes for a
    sub-interpreter's import): new_threadstate (Python/pystate.c) then calls
    _PyGC_ImmortalizeDeferredObjects, and _PyObject_SetDeferredRefcount
    (Objects/object.c) makes each new one immortal from then on. The
    question goes to the interpreter, not to its version: a class made here
    shows the answer in its reference count."""
    return sys.getrefcount(type("Probe", (), {})) > 2**30
