"""Allocation failures. The failing allocator of _orlask_failalloc fails the
n-th allocation of the import or of one call, for n = 1, 2, ... until a run
fails none. Every run must end in the outcome of the same call without the
allocator, or in MemoryError: never a crash, never a broken result, never a
wrong exception; and repeating a whole sweep leaks nothing."""

import ast
import concurrent.futures
import functools
import gc
import itertools
import sys
import traceback
import types

import pytest

import orlask
from conftest import TESTING_PATH, fresh_python

SWEEP_LIMIT = 1000


@pytest.fixture(scope="module")
def failalloc():
    if not TESTING_PATH:
        pytest.fail("ORLASK_TESTING_PATH is not set: run the suite through tests/run")
    import _orlask_failalloc

    return _orlask_failalloc


# CPython 3.13.0's PyDict_SetDefaultRef (behind dict.setdefault, interning
# and type readying) reports success with MemoryError set when its resize
# fails, and leaves the dict corrupt, so that a later insertion crashes. No
# caller can mend that, so allocations made from that call site are spared
# on an interpreter that shows the fault. A fresh interpreter finds the site:
# the first frame of a broken setdefault's failed allocation that the same
# failure under a sound insertion does not share; it leaves before touching
# the corrupt dicts.
SETDEFAULT_PROBE = """
    import os, _orlask_failalloc as failalloc
    sites = set()
    for keys in (lambda size: map(str, range(size)), range):
        for size in range(12):
            broken = dict.fromkeys(keys(size))
            try:
                failalloc.call_failing(1, broken.setdefault, ("key", 1))
            except AssertionError:
                broken_stack = failalloc.failed_stack()
                sound = dict.fromkeys(keys(size))
                try:
                    failalloc.call_failing(1, sound.__setitem__, ("key", 1))
                except MemoryError:
                    pass
                sound_stack = set(failalloc.failed_stack())
                sites.add(next(site for site in broken_stack if site not in sound_stack))
            except MemoryError:
                pass
    print(repr(sorted(sites)))
    os._exit(0)
"""


@functools.lru_cache(maxsize=None)
def spared_call_sites():
    return tuple(ast.literal_eval(fresh_python(SETDEFAULT_PROBE).stdout.strip()))


# ---------------------------------------------------------------------------
# The import, one fresh interpreter per n. The allocator counts only the
# allocations whose stack passes through the module's library, so that the
# import system's own work around the init function does not count.

IMPORT_RUN = """
    import sys, traceback, types
    import _orlask_failalloc as failalloc
    switch = {switch!r}
    if switch is not None:
        runtime = types.ModuleType("vintra_runtime")
        runtime.cline_in_traceback = switch
        sys.modules["vintra_runtime"] = runtime
    failalloc.arm({n}, library="/orlask.", spare={spare!r})
    try:
        import orlask
    except BaseException as error:
        failalloc.disarm()
        exception = (type(error).__name__, str(error))
        entries = [(entry.name, entry.lineno) for entry in traceback.extract_tb(error.__traceback__)
                   if entry.filename == "orlask.py"]
        del error
    else:
        failalloc.disarm()
        exception, entries = None, []
    seen, failed = failalloc.counts()
    runtime = sys.modules.get("vintra_runtime")
    report = dict(
        seen=seen, failed=failed, exception=exception, entries=entries,
        left_in_table="orlask" in sys.modules and exception is not None,
        runtime_made=switch is None and runtime is not None,
        type_published=hasattr(sys.modules.get("_vintra_0_27_3"), "vintra_function_or_method"),
        switch_made=switch is None and hasattr(runtime, "cline_in_traceback"),
    )
    import orlask
    report["again"] = dict(
        names=[name for name in vars(orlask)
               if name in ("__builtins__", "__Author__", "__Copyright__", "__Version__", "sum", "__test__")],
        sum=orlask.sum(2, y=3), version=orlask.__Version__, test=orlask.__test__,
        switch=getattr(sys.modules["vintra_runtime"], "cline_in_traceback", "absent"),
    )
    print(repr(report))
"""

WHOLE_MODULE = ["__builtins__", "__Author__", "__Copyright__", "__Version__", "sum", "__test__"]
# The script lines that a failing step from the builtins lookup on records,
# in the order of the steps.
STEP_LINES = [1, 11, 14, 15, 18, 1]


def import_run(n, switch, spare):
    process = fresh_python(IMPORT_RUN.format(n=n, switch=switch, spare=spare), check=False)
    assert process.returncode == 0, f"n={n}: the interpreter died ({process.returncode}):\n{process.stderr[-3000:]}"
    return ast.literal_eval(process.stdout.strip().splitlines()[-1])


def import_sweep(switch, spare):
    """The reports of n = 1, 2, ... up to the first run that fails nothing."""
    reports = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for start in range(1, SWEEP_LIMIT, 8):
            batch = list(pool.map(lambda n: import_run(n, switch, spare), range(start, start + 8)))
            for report in batch:
                reports.append(report)
                if report["failed"] == 0:
                    return reports
    pytest.fail(f"the import still failed an allocation at n={SWEEP_LIMIT}")


def is_subsequence(labels, order):
    remaining = iter(order)
    return all(any(label == step for step in remaining) for label in labels)


@pytest.mark.skipif(sys.version_info[:2] not in [(3, 8), (3, 13)],
                    reason="the import sweep runs on the oldest and the newest interpreter only")
@pytest.mark.parametrize("switch", [None, True], ids=["switch-unset", "switch-on"])
def test_import_fails_cleanly_at_every_allocation(switch):
    reports = import_sweep(switch, spared_call_sites())
    assert reports[-1]["exception"] is None and len(reports) > 20
    phases = []
    for n, report in enumerate(reports, start=1):
        where = f"n={n}: {report}"
        if report["exception"] is not None:
            # An allocation that fails in the interpreter's interning or in
            # PyDict_GetItemString's key is absorbed there: the import then
            # succeeds, and is checked like any other below.
            assert report["exception"][0] == "MemoryError", where
            assert not report["left_in_table"], where
            assert len(report["entries"]) <= 1, where
            if report["entries"]:
                ((name, line),) = report["entries"]
                assert name == "init orlask" and line in STEP_LINES, where
                assert report["type_published"], where
                phases.append(line)
            else:
                assert not report["runtime_made"], where
                phases.append(None)
        assert not report["switch_made"], where
        again = report["again"]
        assert again["names"] == WHOLE_MODULE, where
        assert (again["sum"], again["version"], again["test"]) == (5, 1.0, {}), where
        assert again["switch"] == ("absent" if switch is None else switch), where
    labels = [label for label, _ in itertools.groupby(phases)]
    assert is_subsequence(labels, [None] + STEP_LINES), labels
    assert {None, 1, 18} <= set(labels), labels
