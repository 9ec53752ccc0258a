"""Every path of orlask, once each: the import and its failure at each of
its allocations, every call form of sum and every one of its failures with
its traceback entry (the switch off, on, absent, failing its truth test,
raising KeyboardInterrupt there or failing a call of sum itself), keyword
keys that empty the caller's dict, line caches rebound, reloaded and
imported anew, a line-cache key whose comparison fails a call, the
attributes of the function type, binding through classes, pickling,
functions of the test-only extension made and dropped (with cycles and weak
references), and the code object cache.

Run as a script it performs every scenario once (the memory checker's
run); the leak hunt imports SCENARIOS and repeats each one. Both need the
module and the test-only extension _orlask_testing on sys.path.
"""

import atexit
import gc
import importlib
import linecache
import os
import pickle
import shutil
import sys
import tempfile
import types
import weakref

import _orlask_failalloc as failalloc
import _orlask_testing as testing
import orlask
import vintra_runtime

# The vocabulary of the test suite (the function type's attributes among
# it), and its table of cycles, one row per
# owned field of the function record, that the suite runs too.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from common import (  # noqa: E402
    ADDITION_LINE,
    ATTRIBUTES,
    DEFINITION_LINE,
    DELETE,
    IMPL_ADDITION,
    IMPL_COUNT,
    IMPL_KEYWORD,
    IMPL_MISSING_Y,
    READ_ONLY,
    REFUSED,
    SCRIPT_TEXT,
    outcome_of_store,
    stores_of,
)
from cycles import CYCLES, collected  # noqa: E402

SCENARIOS = []


def scenario(function):
    SCENARIOS.append((function.__name__, function))
    return function


# Made once, outside every measurement.
SCRIPT_FILE = "orlask.py"
PICKLE_MODULE = types.ModuleType("orlask_memory_probes")
sys.modules[PICKLE_MODULE.__name__] = PICKLE_MODULE
CODE = (lambda: None).__code__
SWITCH = "cline_in_traceback"


class AddRaises:
    def __add__(self, other):
        raise ValueError("no addition")


class AddDeclines:
    def __add__(self, other):
        return NotImplemented

    __radd__ = __add__


class OddHash(str):
    """Equal to the str it is made from, but hashed apart from it: a dict
    lookup by the interned name misses it, the keyword matcher's text
    comparison finds it."""

    def __hash__(self):
        return str.__hash__(self) ^ 1

    def __eq__(self, other):
        return str.__eq__(self, other)


class TruthFails:
    def __bool__(self):
        raise RuntimeError("no truth")


def entries_in_script(error):
    found = []
    entry = error.__traceback__
    while entry is not None:
        code = entry.tb_frame.f_code
        if code.co_filename == SCRIPT_FILE:
            found.append((code.co_name, entry.tb_lineno))
        entry = entry.tb_next
    return found


def expect_failure(exception, call, function_name, script_line, impl_line):
    """Runs call, which must raise exception with exactly one traceback
    entry of the script: function_name at script_line, with impl_line in
    its name when the switch shows it."""
    try:
        call()
    except exception as error:
        shown = impl_line and switch_shows()
        name = f"{function_name} (orlask.cpp:{impl_line})" if shown else function_name
        found = entries_in_script(error)
        if found != [(name, script_line)]:
            raise AssertionError(f"entries {found}, expected {[(name, script_line)]}")
    else:
        raise AssertionError(f"{call} raised nothing")


def switch_shows():
    try:
        return bool(getattr(vintra_runtime, SWITCH))
    except Exception:
        return False


SUM_SUCCESSES = [
    ((2, 3), None, 5),
    ((2,), {"y": 3}, 5),
    ((), {"x": 2, "y": 3}, 5),
    ((), {"y": 3, "x": 2}, 5),
    (("a", "b"), None, "ab"),
    ((2, 3), {}, 5),
    ((1,), {"y": 2, OddHash("y"): 3}, 4),
    ((), {"x": 1, "y": 2, OddHash("x"): 5}, 7),
]

# The failure sites of sum: (script line, implementation line).
COUNT = (DEFINITION_LINE, IMPL_COUNT)
MISSING_Y = (DEFINITION_LINE, IMPL_MISSING_Y)
KEYWORD = (DEFINITION_LINE, IMPL_KEYWORD)
ADDITION = (ADDITION_LINE, IMPL_ADDITION)

# (positional, keywords, exception, script line, implementation line)
SUM_FAILURES = [
    ((), None, TypeError, *COUNT),
    ((1,), None, TypeError, *COUNT),
    ((1, 2, 3), None, TypeError, *COUNT),
    ((1, 2, 3), {"x": 1}, TypeError, *COUNT),
    ((), {"y": 1}, TypeError, *COUNT),
    ((), {1: 2}, TypeError, *COUNT),
    ((), {"x": 1}, TypeError, *MISSING_Y),
    ((1,), {"x": 2}, TypeError, *MISSING_Y),
    ((1, 2), {"x": 3}, TypeError, *KEYWORD),
    ((1,), {"y": 2, "x": 3}, TypeError, *KEYWORD),
    ((1, 2), {OddHash("y"): 3}, TypeError, *KEYWORD),
    ((1, 2), {"z": 3}, TypeError, *KEYWORD),
    ((), {"x": 1, "y": 2, "z": 3}, TypeError, *KEYWORD),
    ((1, 2), {1: 2}, TypeError, *KEYWORD),
    ((1, "a"), None, TypeError, *ADDITION),
    ((AddRaises(), 1), None, ValueError, *ADDITION),
    ((AddDeclines(), AddDeclines()), None, TypeError, *ADDITION),
]


@scenario
def sum_call_forms():
    for args, keywords, expected in SUM_SUCCESSES:
        assert testing.call(orlask.sum, args, keywords) == expected
    assert orlask.sum(2, 3) == 5
    assert orlask.sum(2, y=3) == 5
    assert orlask.sum(y=3, x=2) == 5
    assert orlask.sum(*(2, 3), **{}) == 5


def sum_failures():
    for args, keywords, exception, script_line, impl_line in SUM_FAILURES:
        expect_failure(
            exception, lambda: testing.call(orlask.sum, args, keywords), "orlask.sum", script_line, impl_line
        )
    expect_failure(TypeError, lambda: orlask.sum(1, y=2, x=3), "orlask.sum", *KEYWORD)
    expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", *ADDITION)


@scenario
def sum_failures_switch_off():
    setattr(vintra_runtime, SWITCH, False)
    sum_failures()


@scenario
def sum_failures_switch_on():
    setattr(vintra_runtime, SWITCH, True)
    try:
        sum_failures()
    finally:
        setattr(vintra_runtime, SWITCH, False)


@scenario
def sum_failures_switch_absent_or_failing():
    delattr(vintra_runtime, SWITCH)
    expect_failure(TypeError, lambda: orlask.sum(1), "orlask.sum", *COUNT)
    assert getattr(vintra_runtime, SWITCH) is False
    setattr(vintra_runtime, SWITCH, TruthFails())
    try:
        expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", *ADDITION)
    finally:
        setattr(vintra_runtime, SWITCH, False)


@scenario
def addition_entries_hold_the_arguments():
    """The addition's entry holds the arguments as its frame's locals, in
    every call form, and lets them go with the traceback, a cycle through
    an argument that holds the exception included."""
    calls = [
        lambda x, y: orlask.sum(x, y),
        lambda x, y: orlask.sum(y=y, x=x),
        lambda x, y: testing.call(orlask.sum, (x,), {"y": y}),
    ]
    for call in calls:
        x, y = AddDeclines(), AddDeclines()
        alive = weakref.ref(x), weakref.ref(y)
        try:
            call(x, y)
        except TypeError as error:
            entry = error.__traceback__
            while entry.tb_next is not None:
                entry = entry.tb_next
            if entry.tb_frame.f_locals != {"x": x, "y": y}:
                raise AssertionError(f"locals {entry.tb_frame.f_locals}")
            x.error = error
            del entry
        else:
            raise AssertionError("the addition did not fail")
        del x, y
        gc.collect()
        if any(ref() is not None for ref in alive):
            raise AssertionError("an argument outlived its traceback")


@scenario
def entries_of_the_test_extension():
    for switch in (False, True):
        setattr(vintra_runtime, SWITCH, switch)
        try:
            expect_failure(TypeError, lambda: testing.raise_with_entry("probe.fn", 7, 3), "probe.fn", 3, 7)
            expect_failure(TypeError, lambda: testing.raise_with_entry("init probe", 0, 5), "init probe", 5, 0)
            expect_failure(
                TypeError,
                lambda: testing.raise_with_entry("probe.fn", 9, 4, fail_cache_allocation=True),
                "probe.fn",
                4,
                9,
            )
        finally:
            setattr(vintra_runtime, SWITCH, False)


@scenario
def code_cache_insert_and_find():
    testing.cache_reset()
    for key in (5, -3, 100, 7, 5, 0):
        testing.cache_insert(key, CODE)
    for key in range(200, 140, -1):
        testing.cache_insert(key, CODE)
    testing.cache_insert(1000, CODE, fail_allocation=True)
    assert testing.cache_state()["count"] == 64
    testing.cache_insert(1000, CODE)
    assert testing.cache_state()["capacity"] == 128
    for key in (5, -3, 141, 200, 1000):
        assert testing.cache_find(key) is CODE
    for key in (0, 6, -4, 2000):
        assert testing.cache_find(key) is None
    assert testing.cache_bisect([1, 3, 5], 4) == 2
    testing.cache_reset()
    testing.cache_insert(1, CODE, fail_allocation=True)
    assert testing.cache_find(1) is None


# Every attribute of the function type, its aliases included.
SUM_ATTRIBUTES = list(ATTRIBUTES)


@scenario
def sum_attribute_reads():
    for name in SUM_ATTRIBUTES:
        getattr(orlask.sum, name)
    assert orlask.sum.__reduce__() == "sum"
    assert orlask.sum.__reduce__(1, 2) == "sum"
    try:
        orlask.sum.__reduce__(k=1)
    except TypeError:
        pass
    else:
        raise AssertionError("__reduce__ took a keyword")
    repr(orlask.sum)


# (attribute, value or DELETE, exception or None): every store that the
# table of attributes tries on each, with the exception it must raise.
RAISED = {READ_ONLY: AttributeError, REFUSED: TypeError}
ASSIGNMENTS = [
    (name, value, RAISED.get(outcome_of_store(name, value))) for name in ATTRIBUTES for value in stores_of(name)
]


def expect(exception, action, *args):
    """Runs action(*args), which must raise exactly `exception`, or nothing
    when that is None."""
    try:
        action(*args)
    except Exception as error:
        if exception is None or type(error) is not exception:
            raise
    else:
        if exception is not None:
            raise AssertionError(f"{action.__name__}{args!r} did not raise {exception.__name__}")


def change(function, name, value, exception):
    if value is DELETE:
        expect(exception, delattr, function, name)
    else:
        expect(exception, setattr, function, name, value)


@scenario
def attribute_reads_assignments_deletions():
    function = testing.make_function(
        name=b"probe_attributes", doc=b"a doc text", module="probes", code=CODE, closure=object()
    )
    for name in SUM_ATTRIBUTES:
        getattr(function, name)
    for name, value, exception in ASSIGNMENTS:
        change(function, name, value, exception)
        getattr(function, name, None)
    function.extra = [1]
    del function.extra
    assert function.__reduce__() == "probe_attributes"
    repr(function)


@scenario
def attribute_texts_that_fail():
    function = testing.make_function(name=b"bad\xff", doc=b"bad\xff")
    for read in (lambda: function.__doc__, lambda: function.__name__, function.__reduce__):
        try:
            read()
        except UnicodeDecodeError:
            pass
        else:
            raise AssertionError("an invalid text was decoded")
    repr(function)


@scenario
def builder_filled_defaults():
    keywords = {"k": 2}
    function = testing.make_function(defaults=((1,), keywords))
    assert function.__kwdefaults__ is keywords
    assert function.__defaults__ == (1,)
    function = testing.make_function(defaults=((1,), keywords))
    function.__defaults__ = (7,)
    assert function.__kwdefaults__ is keywords and function.__defaults__ == (1,)
    function = testing.make_function(defaults=LookupError("no defaults"))
    for read in ("__defaults__", "__kwdefaults__", "func_defaults"):
        try:
            getattr(function, read)
        except LookupError:
            pass
        else:
            raise AssertionError("the failing builder was not called")
    assert testing.builder_calls(function) == 3


class Host:
    pass


@scenario
def binding_through_class_and_instance():
    host = Host()
    plain = testing.make_function(name=b"probe_plain")
    static = testing.make_function(name=b"probe_static", flags=testing.FLAG_STATIC_METHOD)
    classwide = testing.make_function(name=b"probe_class", flags=testing.FLAG_CLASS_METHOD)
    from_args = testing.make_function(name=b"probe_from_args", flags=testing.FLAG_SELF_FROM_ARGS)
    Host.plain, Host.static, Host.classwide, Host.from_args, Host.total = (
        plain,
        static,
        classwide,
        from_args,
        orlask.sum,
    )
    try:
        assert host.plain(1)[2] == (host, 1)
        assert Host.plain(1)[2] == (1,)
        assert host.static(1)[2] == (1,)
        assert host.classwide(1)[2] == (Host, 1)
        assert Host.classwide(1)[2] == (Host, 1)
        assert host.from_args(2)[1] is host
        assert Host.from_args(host, 2)[1] is host
        try:
            from_args()
        except IndexError:
            pass
        try:
            host.total(1)
        except TypeError:
            pass
        else:
            raise AssertionError("an instance was added to an int")
    finally:
        del Host.plain, Host.static, Host.classwide, Host.from_args, Host.total


# (ml_flags, positional, keywords, exception or None)
CONVENTIONS = [
    (testing.METH_VARARGS, (1, 2), None, None),
    (testing.METH_VARARGS, (), {"k": 1}, TypeError),
    (testing.METH_VARARGS, (), {}, None),
    (testing.METH_VARARGS | testing.METH_KEYWORDS, (1,), {"k": 1}, None),
    (testing.METH_NOARGS, (), None, None),
    (testing.METH_NOARGS, (1,), None, TypeError),
    (testing.METH_NOARGS, (), {"k": 1}, TypeError),
    (testing.METH_O, (1,), None, None),
    (testing.METH_O, (1, 2), None, TypeError),
    (testing.METH_O, (1,), {"k": 1}, TypeError),
    (testing.METH_CLASS, (), None, SystemError),
]


@scenario
def calling_conventions():
    for ml_flags, args, keywords, exception in CONVENTIONS:
        function = testing.make_function(ml_flags=ml_flags)
        expect(exception, testing.call, function, args, keywords)


@scenario
def pickling():
    reachable = testing.make_function(name=b"reachable", module=PICKLE_MODULE.__name__)
    PICKLE_MODULE.reachable = reachable
    unreachable = testing.make_function(name=b"unreachable", module=PICKLE_MODULE.__name__)
    try:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(orlask.sum, protocol)) is orlask.sum
            assert pickle.loads(pickle.dumps(reachable, protocol)) is reachable
            try:
                pickle.dumps(unreachable, protocol)
            except pickle.PicklingError:
                pass
            else:
                raise AssertionError("a function missing from its module was pickled")
    finally:
        del PICKLE_MODULE.reachable


@scenario
def functions_with_every_field():
    owner = type("Owner", (), {})
    globals_ = {"g": 1}
    function = testing.make_function(
        ml_flags=testing.METH_VARARGS | testing.METH_KEYWORDS,
        flags=0,
        name=b"probe_full",
        doc=b"doc",
        closure=[1],
        module="probes",
        code=CODE,
        globals=globals_,
        qualname="Owner.probe_full",
        storage=[object(), None, "slot"],
        owning_class=owner,
    )
    assert function.__self__ == [1] and function.__globals__ is globals_
    function(1, k=2)
    del function


@scenario
def functions_in_reference_cycles():
    for field, close_cycle in CYCLES.items():
        if not collected(close_cycle, testing.make_function):
            raise AssertionError(f"a cycle through {field} was not collected")


@scenario
def weak_references():
    called = []
    function = testing.make_function()
    reference = weakref.ref(function, called.append)
    proxy = weakref.proxy(function)
    assert reference() is function
    proxy(1)
    del function
    assert reference() is None and called == [reference]

    values = weakref.WeakValueDictionary()
    function = testing.make_function()
    values["f"] = function
    del function
    assert "f" not in values

    called.clear()
    function = CYCLES["attribute_dict"](testing.make_function)
    reference = weakref.ref(function, called.append)
    del function
    gc.collect()
    assert called == [reference]


class EmptiesOnComparison(str):
    """A keyword name hashed like the str it is made from, whose comparison
    empties `owner`, the dict it is a key of, and answers equal."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        self.owner.clear()
        return True


def emptying_kwargs(name):
    """A dict holding the only references to its key, which empties it when
    compared, and to its value: the emptying frees both."""
    kwargs = {}
    key = EmptiesOnComparison(name)
    key.owner = kwargs
    kwargs[key] = int("3" * 30)
    return kwargs


@scenario
def keyword_keys_that_empty_the_dict_with_both_positionals():
    for name in ("x", "z"):
        kwargs = emptying_kwargs(name)
        expect_failure(TypeError, lambda: testing.call(orlask.sum, (1, 2), kwargs), "orlask.sum", *KEYWORD)
        expect_failure(TypeError, lambda: orlask.sum(1, 2, **emptying_kwargs(name)), "orlask.sum", *KEYWORD)


def expect_lines_in(module):
    expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", *ADDITION)
    assert module.cache[SCRIPT_FILE][1] is None
    assert module.getline(SCRIPT_FILE, ADDITION_LINE) == f"    {SCRIPT_TEXT[ADDITION_LINE]}\n"


@scenario
def line_caches_rebound_reloaded_and_imported_anew():
    """The script's lines come to the cache that linecache holds at the
    failure; the module and its cache are put back after each change."""
    original = sys.modules["linecache"]
    cache = original.cache
    try:
        original.cache = {}
        expect_lines_in(original)
        original.clearcache()
        expect_lines_in(original)
        importlib.reload(original)
        expect_lines_in(original)
        del sys.modules["linecache"]
        expect_lines_in(importlib.import_module("linecache"))
    finally:
        sys.modules["linecache"] = original
        original.cache = cache


class LikeTheScript(str):
    """A line-cache key hashed like the script's name, whose comparison
    fails a call of sum."""

    def __hash__(self):
        return hash(SCRIPT_FILE)

    def __eq__(self, other):
        expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", ADDITION_LINE, 0)
        return False


@scenario
def failure_nested_in_a_line_cache_key():
    key = LikeTheScript("not " + SCRIPT_FILE)
    linecache.cache[key] = (1, None, ["\n"], key)
    try:
        expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", *ADDITION)
    finally:
        del linecache.cache[key]


class TruthInterrupts:
    def __bool__(self):
        raise KeyboardInterrupt("stop")


class TruthFailsACall:
    """Fails a call of sum, whose entry runs no user code and so shows no
    implementation line, and answers true."""

    def __bool__(self):
        expect_failure(TypeError, lambda: orlask.sum(1, "a"), "orlask.sum", ADDITION_LINE, 0)
        return True


@scenario
def switch_raises_keyboard_interrupt_or_fails_a_call():
    setattr(vintra_runtime, SWITCH, TruthInterrupts())
    try:
        try:
            orlask.sum(1, "a")
        except KeyboardInterrupt as error:
            context = error.__context__
            if type(context) is not TypeError or entries_in_script(context) != [("orlask.sum", ADDITION_LINE)]:
                raise AssertionError(f"context {context!r}") from None
        else:
            raise AssertionError("the switch's KeyboardInterrupt was lost")
        setattr(vintra_runtime, SWITCH, TruthFailsACall())
        try:
            orlask.sum(1, "a")
        except TypeError as error:
            found = entries_in_script(error)
            if found != [(f"orlask.sum (orlask.cpp:{IMPL_ADDITION})", ADDITION_LINE)]:
                raise AssertionError(f"entries {found}") from None
        else:
            raise AssertionError("an int was added to a str")
    finally:
        setattr(vintra_runtime, SWITCH, False)


# The import system runs a library's initialisation once per process; a copy
# of the module's library at a path of its own is a second library, whose
# initialisation can fail and run again as often as a scenario needs. It is
# made on first use and stays loaded; the file goes at exit.
INIT_COPY = []


def init_copy():
    if not INIT_COPY:
        directory = tempfile.mkdtemp(prefix="orlask-init-")
        atexit.register(shutil.rmtree, directory, True)
        INIT_COPY.append(shutil.copy(orlask.__file__, directory))
    return INIT_COPY[0]


@scenario
def import_that_fails():
    """The initialisation with its n-th allocation failing, n = 1, 2, ...
    until one fails none: each failure ends in MemoryError through the
    failure exit (a failure that the interpreter absorbs may still give the
    whole module), the module table keeps the imported orlask, and the last
    run gives the whole module."""
    path = init_copy()
    for n in range(1, 1000):
        try:
            module = failalloc.run_init(path, "orlask", n)
        except MemoryError:
            module = None
        failed = failalloc.counts()[1]
        if sys.modules.get("orlask") is not orlask:
            raise AssertionError(f"n={n}: the module table's orlask was replaced or removed")
        if module is None and not failed:
            raise AssertionError(f"n={n}: the initialisation failed with no allocation failing")
        if module is not None and module.sum(2, 3) != 5:
            raise AssertionError(f"n={n}: the initialisation gave a broken module")
        del module
        if not failed:
            return
    raise AssertionError("the initialisation still failed an allocation at n=1000")


def main():
    for name, run in SCENARIOS:
        run()
        print(f"  ran {name}")
    gc.collect()
    print(f"{len(SCENARIOS)} scenarios ran once each")


if __name__ == "__main__":
    main()
