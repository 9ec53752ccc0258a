import builtins
import json
import sys
import warnings

import pytest

import orlask
from common import FREE_THREADED, STORED_NAMES
from conftest import fresh_python


def test_namespace_after_import():
    assert [name for name in vars(orlask) if name in STORED_NAMES] == STORED_NAMES
    assert orlask.__name__ == "orlask"
    assert orlask.__doc__ is None
    assert orlask.__builtins__ is builtins
    assert type(orlask.__Version__) is float and orlask.__Version__ == 1.0
    assert orlask.__test__ == {} and type(orlask.__test__) is dict
    assert type(orlask.sum).__name__ == "vintra_function_or_method"
    assert sys.modules["orlask"] is orlask


def test_metadata_texts():
    author = orlask.__Author__
    assert type(author) is str and len(author) == 47 and len(author.split("\n")) == 3
    notice = orlask.__Copyright__
    assert type(notice) is str and len(notice) == 24 and "\n" not in notice


def test_names_are_interned():
    assert orlask.sum.__code__.co_varnames[0] is sys.intern("x")
    assert next(k for k in vars(orlask) if k == "__Author__") is sys.intern("__Author__")


def test_import_creates_the_runtime_module():
    out = fresh_python(
        """
        import sys, types
        assert "vintra_runtime" not in sys.modules
        import orlask
        runtime = sys.modules["vintra_runtime"]
        print(type(runtime) is types.ModuleType, sorted(vars(runtime)))
        """
    ).stdout.split(maxsplit=1)
    assert out[0] == "True"
    assert "cline_in_traceback" not in out[1]


def test_import_uses_a_runtime_module_that_is_there():
    out = fresh_python(
        """
        import sys, types
        runtime = types.ModuleType("vintra_runtime")
        runtime.marker = 1
        sys.modules["vintra_runtime"] = runtime
        import orlask
        print(sys.modules["vintra_runtime"] is runtime)
        """
    ).stdout
    assert out.strip() == "True"


# The import system enters the module in sys.modules itself once the init
# function returns, so these call the init function directly.
@pytest.mark.parametrize("placeholder", [True, False])
def test_initialisation_enters_the_module_table_unless_taken(placeholder):
    out = fresh_python(
        f"""
        import ctypes, importlib.util, sys, types
        library = ctypes.PyDLL(importlib.util.find_spec("orlask").origin)
        library.PyInit_orlask.restype = ctypes.py_object
        placeholder = types.ModuleType("orlask")
        if {placeholder}:
            sys.modules["orlask"] = placeholder
        module = library.PyInit_orlask()
        entry = sys.modules["orlask"]
        print(entry is placeholder, entry is module, module.sum(2, 3))
        """
    ).stdout
    assert out.split() == [str(placeholder), str(not placeholder), "5"]


# An initialisation that runs again in the same library (its init function
# called once more, as an interpreter that lost its copy of the module may)
# finds the state live and the guard of the first in place, which alone may
# release the state. Whether it succeeds or fails (here at the shared type,
# after the guard), the first module's function must find the state whole:
# its keywords bound, its failures given their entry, its type ready.
@pytest.mark.parametrize("fails", [False, True], ids=["succeeds", "fails at the shared type"])
def test_initialisation_run_again_keeps_the_state_live(fails):
    out = fresh_python(
        f"""
        import ctypes, importlib.util, json, sys
        import orlask
        first = orlask.sum
        library = ctypes.PyDLL(importlib.util.find_spec("orlask").origin)
        library.PyInit_orlask.restype = ctypes.py_object
        registry = sys.modules["_vintra_0_27_3"]
        published = registry.vintra_function_or_method
        if {fails}:
            registry.vintra_function_or_method = 5
        try:
            again = library.PyInit_orlask()
        except TypeError as error:
            again, failure = None, str(error)
            del error
        else:
            failure = None
        registry.vintra_function_or_method = published

        def entries(call, *args):
            try:
                call(*args)
            except TypeError as error:
                tb, found = error.__traceback__, []
                while tb is not None:
                    if tb.tb_frame.f_code.co_filename == "orlask.py":
                        found.append(f"{{tb.tb_frame.f_code.co_name}}:{{tb.tb_lineno}}")
                    tb = tb.tb_next
                return found

        functions = [first] if again is None else [first, again.sum]
        print(json.dumps({{
            "failure": failure,
            "ready": bool(type(first).__flags__ & (1 << 12)),
            "keywords": [f(2, y=3) for f in functions],
            "entries": [entries(f, 1) for f in functions],
            "code": [f.__code__.co_firstlineno for f in functions],
        }}))
        """,
        args=("-X", "dev"),
    ).stdout
    count = 1 if fails else 2
    assert json.loads(out) == {
        "failure": "Shared Vintra type vintra_function_or_method is not a type object" if fails else None,
        "ready": True,
        "keywords": [5] * count,
        "entries": [["orlask.sum:18"]] * count,
        "code": [18] * count,
    }


def test_import_issues_no_warning_on_its_own_interpreter():
    process = fresh_python("import orlask", args=("-W", "error"))
    assert process.returncode == 0 and process.stderr == ""


# The module declares that it runs without the GIL: a free-threaded build
# keeps it off through the import, without the warning it gives for a module
# that does not. An empty PYTHON_GIL counts as unset.
@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build runs without the GIL")
def test_import_keeps_the_gil_off():
    out = fresh_python(
        """
        import sys
        before = sys._is_gil_enabled()
        import orlask
        print(before, sys._is_gil_enabled(), orlask.sum(2, 3))
        """,
        args=("-W", "error"),
        env={"PYTHON_GIL": ""},
    ).stdout
    assert out.split() == ["False", "False", "5"]


@pytest.mark.parametrize(
    "compiled, running, warned",
    [
        ("3.12", "3.12.1 (main, May  9 2026)", None),
        ("3.8", "3.8.18", None),
        ("3.12", "3.13.0 (main)", "3.13"),
        ("3.13", "3.12.1", "3.12"),
        ("3.1", "3.10.13", "3.10"),
        ("3.10", "3.11.7", "3.11"),
        ("3.10", "3.1", "3.1"),
        ("3.8", "2.8.1", "2.8"),
    ],
)
def test_version_check(testing, compiled, running, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        testing.check_versions(compiled, running)
    if warned is None:
        assert caught == []
    else:
        assert [w.category for w in caught] == [RuntimeWarning]
        assert str(caught[0].message) == (
            f"compiletime version {compiled} of module 'orlask' does not match runtime version {warned}"
        )


def test_version_warning_turned_into_an_error(testing):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="compiletime version 3.12 of module 'orlask'"):
            testing.check_versions("3.12", "3.13.0")


def test_initialisation_runs_again_after_a_failed_import():
    # The first import fails before the module exists; the second runs the
    # whole initialisation again and adopts the type that is published then.
    out = fresh_python(
        """
        import json, sys, traceback
        import _orlask_testing
        from common import STORED_NAMES
        registry = sys.modules["_vintra_0_27_3"]
        published = registry.vintra_function_or_method
        registry.vintra_function_or_method = 5
        try:
            import orlask
        except TypeError as error:
            first = str(error)
            entries = [frame.name for frame in traceback.extract_tb(error.__traceback__)]
        registry.vintra_function_or_method = published
        import orlask
        print(json.dumps({
            "first": first,
            "entries": entries,
            "in_table": "orlask" in sys.modules,
            "adopted": type(orlask.sum) is published,
            "sum": orlask.sum(2, y=3),
            "names": [name for name in vars(orlask) if name in STORED_NAMES],
        }))
        """
    ).stdout
    result = json.loads(out)
    assert result["first"] == "Shared Vintra type vintra_function_or_method is not a type object"
    assert "init orlask" not in result["entries"]
    assert result["in_table"] and result["adopted"] and result["sum"] == 5
    assert result["names"] == STORED_NAMES


# An import that fails at one allocation of the module's library (the
# failing allocator of _orlask_failalloc counts only those), then a second
# import; and a clean import for comparison, which arms the allocator to
# fail nothing. Both do the same Python-level work after the first import,
# so that what the processes hold differs only by what the module holds.
RETRIED_IMPORT = """
import gc, json, sys
import _orlask_failalloc as failalloc


def entries(error):
    found = []
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orlask.py":
            found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


failalloc.arm({fail_at}, library="/orlask.")
try:
    import orlask
except MemoryError as error:
    failalloc.disarm()
    failed_at_sum = entries(error) == [("init orlask", 18)]
    del error
else:
    failalloc.disarm()
    failed_at_sum = False
seen, failed = failalloc.counts()
import orlask
try:
    orlask.sum(1)
except TypeError as error:
    entry = entries(error)
    del error
# The line cache keeps the script's lines under the file name of the first
# entry made, the failed import's.
import linecache
linecache.clearcache()
gc.collect()
print(json.dumps(dict(
    failed=failed, failed_at_sum=failed_at_sum, seen=seen, entry=entry,
    blocks=sys.getallocatedblocks(), references=getattr(sys, "gettotalrefcount", lambda: None)(),
)))
"""


def retried_import(fail_at):
    return json.loads(fresh_python(RETRIED_IMPORT.format(fail_at=fail_at), args=("-X", "dev")).stdout)


def test_import_retried_after_failing_at_sum_names_sum_and_holds_what_one_import_holds():
    clean = min((retried_import(0) for _ in range(2)), key=lambda run: run["blocks"])
    assert clean["failed"] == 0 and clean["entry"] == [["orlask.sum", 18]]
    # sum is made among the last allocations of the initialisation; from
    # 3.13, where the line cache's module is there at start-up, registering
    # the script's lines with it comes last, some twenty allocations more.
    for fail_at in range(clean["seen"], 0, -1):
        retried = retried_import(fail_at)
        if retried["failed_at_sum"]:
            break
    else:
        pytest.fail("no allocation near the end of the initialisation fails the step that makes sum")
    # The entry of sum's own failure names sum, although the failed import's
    # entry, at the same script line, came first.
    assert retried["entry"] == [["orlask.sum", 18]]
    # Held no more than one import holds, on a debug interpreter's totals.
    # A release build's block counts of two processes settle several blocks
    # apart (the interpreter's own caches, hashing by address), as much as
    # a failed attempt's constants would leave behind.
    if clean["references"] is not None:
        assert retried["references"] - clean["references"] <= 6, (retried, clean)
        assert retried["blocks"] - clean["blocks"] <= 6, (retried, clean)


# Every allocation of the interpreter can fail, not only the module's:
# _testcapi.set_nomemory(n, n + 1) fails the (n + 1)-th allocation from the
# moment it is called. One process loops n until an import succeeds: a
# failed import leaves the module out of the module table, and the next one
# runs the initialisation again. An import that succeeds (the failure was
# absorbed somewhere, or came after the import) or that leaves the module in
# the table (the interpreter failed after the initialisation returned) ends
# the process, and the next one goes on from n + 1. After a successful
# import, a few allocations still under the hook tell whether the import
# reached allocation n + 1 at all: when not, the sweep is complete.
WHOLE_INTERPRETER_SWEEP = """
import sys
import _testcapi

n = {start}
while True:
    try:
        _testcapi.set_nomemory(n, n + 1)
        import orlask
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        print(n, type(error).__name__, error, sep="\\t", flush=True)
        del error
        if "orlask" in sys.modules:
            break
        n += 1
        continue
    try:
        probe = [bytearray(8) for _ in range(100)]
        complete = False
    except MemoryError:
        complete = True
    _testcapi.remove_mem_hooks()
    print(n, "complete" if complete else "imported", "", sep="\\t", flush=True)
    break
"""

# What an interpreter itself raises while its allocations fail around an
# import, besides MemoryError: the import system's module lock
# (_thread.allocate_lock), and before 3.11 the eval loop's cache of a code
# object that runs for the first time (_PyCode_InitOpcache, called by
# _PyEval_EvalFrameDefault, fails without setting MemoryError).
INTERPRETER_OWN = {
    ("RuntimeError", "can't allocate lock"),
    ("SystemError", "_PyEval_EvalFrameDefault returned NULL without setting an error"),
}


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="from 3.13 the interpreter crashes in its own extension cache (_extensions_cache_set) when "
    "allocations fail after a single-phase initialisation returned, as with its own _testsinglephase",
)
def test_import_under_whole_interpreter_allocation_failures():
    pytest.importorskip("_testcapi")
    outcomes = []
    start = 0
    while True:
        process = fresh_python(
            WHOLE_INTERPRETER_SWEEP.format(start=start),
            check=False,
            args=("-X", "dev"),
            env={"PYTHONHASHSEED": "0"},
        )
        runs = [line.split("\t") for line in process.stdout.splitlines()]
        assert process.returncode == 0, f"the interpreter died after {runs[-1:]}:\n{process.stderr[-3000:]}"
        outcomes += runs
        if runs[-1][1] == "complete":
            break
        start = int(runs[-1][0]) + 1
        assert start < 5000, "the import still fails"
    failures = [(kind, text) for _, kind, text in outcomes if kind not in ("imported", "complete")]
    # Whatever the module raises is MemoryError; a null it returns without an
    # exception, or a module returned with one pending, would show as the
    # import system's SystemError naming orlask, or as ImportError.
    unexpected = [
        (kind, text) for kind, text in failures if kind != "MemoryError" and (kind, text) not in INTERPRETER_OWN
    ]
    assert unexpected == []
    assert len(failures) > 100
