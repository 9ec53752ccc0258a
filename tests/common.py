"""The vocabulary that the tests share: the lines that sum's traceback
entries cite, its failure sites, the names the module stores, the helpers
that find a traceback's last entry and check a call of sum, the function
type's attributes and the kinds of value they take, what every row of
hostile code can use, and what a free-threaded interpreter does
differently. The fixtures that set the switch or empty the
code object cache are in conftest.py; the flag values of make_function are
constants of the test-only extension _orlask_testing.

Imports nothing of the module, so that a fresh interpreter or the memory
scenarios can use it as well as pytest."""

import sys
import sysconfig
import threading
import traceback
import types
from typing import NamedTuple, Optional

# The lines of the script "orlask.py" that entries cite: sum's definition,
# for the failures of its binding, and its addition.
DEFINITION_LINE = 18
ADDITION_LINE = 19
SCRIPT_TEXT = {DEFINITION_LINE: "def sum(x, y):", ADDITION_LINE: "return x + y"}
# From 3.11 the addition's entry gives the columns of `x + y` in its line, as
# a Python function's code does: what the traceback module draws under it.
ADDITION_COLUMNS = (11, 16)
ADDITION_MARKS = ["           ~~^~~"] if sys.version_info >= (3, 11) else []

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


# ------------------------------------------------ threads released at once


class SpinBarrier:
    """A barrier whose parties leave together: each spins on the round's
    number instead of sleeping on a condition, so that on a free-threaded
    build they leave within a fraction of a microsecond of each other, where
    threading.Barrier wakes its sleepers one after another. break_() lets
    the spinners go when one party fails."""

    def __init__(self, parties):
        self.parties = parties
        self.arrived = 0
        self.round = 0
        self.broken = False
        self.lock = threading.Lock()

    def wait(self):
        with self.lock:
            round_ = self.round
            self.arrived += 1
            if self.arrived == self.parties:
                self.arrived = 0
                self.round += 1
                return
        while self.round == round_ and not self.broken:
            pass

    def break_(self):
        self.broken = True


def run_in_lockstep(rounds, worker, threads=8):
    """Runs worker(index, round) in `threads` threads, every round released
    at once by a SpinBarrier, and returns what the workers raised. With the
    GIL the interpreter switches between them as often as it can."""
    barrier = SpinBarrier(threads)
    problems = []

    def thread_main(index):
        try:
            for round_ in range(rounds):
                barrier.wait()
                worker(index, round_)
        except BaseException as error:  # a worker's failure is the test's
            problems.append(f"thread {index}: {error!r}")
            barrier.break_()

    run_switching_often([threading.Thread(target=thread_main, args=(index,)) for index in range(threads)])
    return problems


def run_switching_often(threads):
    """Starts the threads and waits for them, with the interpreter switching
    between threads as often as it can meanwhile (where there is a GIL)."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)


# ------------------------------------------------ the function type's attributes

# What an assignment or a deletion does to an attribute.
READ_ONLY = "read-only"  # raises AttributeError
REFUSED = "refused"  # raises TypeError with the row's message; the field is unchanged
STORED = "stored"  # reads back as the very object stored
EMPTIED = "emptied"  # reads None
EMPTIED_AND_REMADE = "emptied and remade"  # the next read makes a new empty dict and keeps it

DELETE = object()  # in a table of stores: delete the attribute instead of assigning


class Attribute(NamedTuple):
    canonical: str  # the attribute that shares the field: the row's own name, or an alias's partner
    field: Optional[str]  # the record's field it reads, named as cycles.py names its rows (None: it always reads None)
    kind: type  # what it holds: a store takes this kind or a subclass; object: any value
    writable: bool
    on_none: str  # what an assignment of None does
    on_delete: str  # what a deletion does
    refusal: Optional[str]  # the TypeError's message for a value refused
    deletion_refusal: Optional[str]  # the TypeError's message for a deletion refused
    made_on_read: bool  # the first read of an empty field may make its value, which then stays
    # Whose attribute reads and refuses alike: "function", a Python
    # function's of the same name; "builtin __self__", a builtin function's
    # __self__ (read-only where a Python function's can be replaced).
    answers_as: str


def _attribute(
    canonical,
    field,
    kind,
    on_none,
    on_delete,
    refusal=None,
    deletion_refusal=None,
    made_on_read=False,
    answers_as="function",
):
    return Attribute(
        canonical,
        field,
        kind,
        on_none != READ_ONLY,
        on_none,
        on_delete,
        refusal,
        deletion_refusal or refusal,
        made_on_read,
        answers_as,
    )


_TEXT = "must be set to a string object"
_NOT_A_DICT = "setting function's dictionary to a non-dict"

# Every attribute of the function type, its func_ aliases included, by name.
# An attribute added to the type needs its row here: a test holds the table
# against the type.
ATTRIBUTES = {
    "__name__": _attribute("__name__", "name", str, REFUSED, REFUSED, f"__name__ {_TEXT}", made_on_read=True),
    "__qualname__": _attribute("__qualname__", "qualified_name", str, REFUSED, REFUSED, f"__qualname__ {_TEXT}"),
    "__doc__": _attribute("__doc__", "doc", object, STORED, EMPTIED, made_on_read=True),
    "__dict__": _attribute(
        "__dict__",
        "attribute_dict",
        dict,
        REFUSED,
        REFUSED,
        _NOT_A_DICT,
        "function's dictionary may not be deleted",
        made_on_read=True,
    ),
    "__globals__": _attribute("__globals__", "globals", dict, READ_ONLY, READ_ONLY),
    # The code object only describes the function: a call runs the method record.
    "__code__": _attribute("__code__", "code", types.CodeType, READ_ONLY, READ_ONLY, answers_as="builtin __self__"),
    "__defaults__": _attribute(
        "__defaults__",
        "positional_defaults",
        tuple,
        EMPTIED,
        EMPTIED,
        "__defaults__ must be set to a tuple object",
        made_on_read=True,
    ),
    "__kwdefaults__": _attribute(
        "__kwdefaults__",
        "keyword_defaults",
        dict,
        EMPTIED,
        EMPTIED,
        "__kwdefaults__ must be set to a dict object",
        made_on_read=True,
    ),
    "__annotations__": _attribute(
        "__annotations__",
        "annotations",
        dict,
        EMPTIED_AND_REMADE,
        EMPTIED_AND_REMADE,
        "__annotations__ must be set to a dict object",
        made_on_read=True,
    ),
    "__module__": _attribute("__module__", "module_name", object, STORED, EMPTIED),
    # The record's closure pointer is __self__; __closure__ has no field.
    "__self__": _attribute("__self__", "closure", object, READ_ONLY, READ_ONLY, answers_as="builtin __self__"),
    "__closure__": _attribute("__closure__", None, type(None), READ_ONLY, READ_ONLY),
}
ATTRIBUTES.update(
    (alias, ATTRIBUTES[partner])
    for alias, partner in [
        ("func_doc", "__doc__"),
        ("func_name", "__name__"),
        ("func_dict", "__dict__"),
        ("func_defaults", "__defaults__"),
        ("func_globals", "__globals__"),
        ("func_closure", "__closure__"),
        ("func_code", "__code__"),
    ]
)

# alias -> the attribute whose field it shares
ALIASES = {name: row.canonical for name, row in ATTRIBUTES.items() if name != row.canonical}
READ_ONLY_ATTRIBUTES = [name for name, row in ATTRIBUTES.items() if not row.writable]
# The writable attributes, one per field (no alias).
WRITABLE_FIELDS = [name for name, row in ATTRIBUTES.items() if row.writable and name not in ALIASES]


def outcome_of_store(attribute, value):
    """What storing value in the attribute (DELETE: deleting it) does:
    READ_ONLY, REFUSED, STORED, EMPTIED or EMPTIED_AND_REMADE."""
    row = ATTRIBUTES[attribute]
    if not row.writable:
        return READ_ONLY
    if value is DELETE:
        return row.on_delete
    if value is None:
        return row.on_none
    return STORED if isinstance(value, row.kind) else REFUSED


def refusal_of_store(attribute, value):
    """The TypeError's message of a refused store."""
    row = ATTRIBUTES[attribute]
    return row.deletion_refusal if value is DELETE else row.refusal


# ------------------------------------------------------------- value kinds

# The kinds of value that the attributes take, as subclasses, so that a
# value can carry a label or a back-reference and a test can tell it from
# what the function made itself.


class Str(str):
    pass


class Dict(dict):
    pass


class Tuple(tuple):
    pass


class Plain:
    pass


# the kind of an Attribute row -> its value class
VALUE_KINDS = {str: Str, dict: Dict, tuple: Tuple, object: Plain}


def value_kinds(mixin):
    """The value classes again, each deriving from mixin too (a class of the
    caller's that counts its values or finalizes them), by the same kinds."""
    return {kind: type(cls.__name__, (cls, mixin), {}) for kind, cls in VALUE_KINDS.items()}


def labelled(cls, label):
    """A new value of a value class carrying `label`: a str of the label's
    text, a tuple holding the label, an empty dict, or a plain object."""
    if issubclass(cls, tuple):
        value = cls((label,))
    elif issubclass(cls, str):
        value = cls(label)
    else:
        value = cls()
    value.label = label
    return value


def example_of(kind):
    """A new value of the kind, of the kind's own type."""
    examples = {
        str: lambda: "renamed",
        dict: lambda: {"b": 1},
        tuple: lambda: (1,),
        types.CodeType: lambda: compile("0", "<probe>", "eval"),
        type(None): lambda: None,
        object: lambda: "text",
    }
    return examples[kind]()


# Values of other types near each kind: a store of that kind refuses them,
# one that takes any value stores them.
_OTHER_KINDS = {
    str: [5, b"probe"],
    dict: [5, [], (), [("b", 1)]],
    tuple: [5, [1], {}],
    object: [5, object()],
}


def stores_of(attribute):
    """The values a table of stores tries on the attribute: of its kind and
    of a subclass of it, of other kinds, None, and DELETE; a read-only one
    gets a value of its kind, another, None and DELETE."""
    row = ATTRIBUTES[attribute]
    if not row.writable:
        return [value for value in [example_of(row.kind)] if value is not None] + [5, None, DELETE]
    of_kind = [example_of(row.kind), labelled(VALUE_KINDS[row.kind], "of a subclass")]
    if row.kind in (dict, tuple):
        of_kind.append(row.kind())  # an empty one is stored as it is, not taken for None
    return of_kind + _OTHER_KINDS[row.kind] + [None, DELETE]


def described_store(attribute, value):
    """A short name of a store, for a table's ids."""
    if value is DELETE:
        return f"del {attribute}"
    if type(value) in (int, str, bytes, list, tuple, dict, type(None)):
        return f"{attribute} = {value!r}"
    return f"{attribute} = {type(value).__name__}"


# ------------------------------------------------------------- hostile rows

# What every row of hostile code (conftest.hostile_row) can use. `report`
# is print in a fresh interpreter and a collecting list here.
HOSTILE_PRELUDE = '''
import gc, os, sys, types, weakref

COUNT_1 = "sum() takes exactly 2 positional arguments (1 given)"


def entry_of(error):
    """The last traceback entry of the script, as "name:line"."""
    found = None
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orlask.py":
            found = f"{tb.tb_frame.f_code.co_name}:{tb.tb_lineno}"
        tb = tb.tb_next
    return found


def described(error):
    text = f"{type(error).__name__}: {error}"
    if entry_of(error) is not None:
        text += f" [{entry_of(error)}]"
    if error.__context__ is not None and not error.__suppress_context__:
        text += f" (context {described(error.__context__)})"
    return text


def outcome(call, *args, **kwargs):
    """What call(*args, **kwargs) gave: "= result", or the exception."""
    try:
        # Without keywords, no keyword dict: sum(1, **{}) is a site of its own.
        result = call(*args, **kwargs) if kwargs else call(*args)
    except BaseException as error:
        return described(error)
    return f"= {result!r}"


class Key(str):
    """A keyword name that hashes like `like` and whose comparison runs
    on_eq(other)."""

    def __new__(cls, text, like, on_eq):
        key = str.__new__(cls, text)
        key.like, key.on_eq = like, on_eq
        return key

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return self.on_eq(other)


class NotText:
    """A key that is no str, hashes like `like` and compares by on_eq."""

    def __init__(self, like, on_eq):
        self.like, self.on_eq = like, on_eq

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return self.on_eq(other)


def raising(error):
    def raise_it(*ignored):
        raise error
    return raise_it


LIVE = weakref.WeakSet()


class Operand:
    """An operand whose __add__ and __radd__ run the given code; tracked in
    LIVE so that a row can show that nothing kept it."""

    def __init__(self, name, add=None, radd=None):
        self.name, self.add, self.radd = name, add, radd
        LIVE.add(self)

    def __add__(self, other):
        return self.add(self, other) if self.add else NotImplemented

    def __radd__(self, other):
        return self.radd(self, other) if self.radd else NotImplemented

    def __repr__(self):
        return self.name


class X(Operand):
    pass


class Y(Operand):
    """Apart from X, so that the addition tries Y's __radd__ after X's
    __add__ declines."""


def live_operands():
    gc.collect()
    return f"live operands: {len(LIVE)}"
'''
