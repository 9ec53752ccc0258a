"""Allocation failures. The failing allocator of _orlask_failalloc fails the
n-th allocation of the import or of one call, for n = 1, 2, ... until a run
fails none. Every run must end in the outcome of the same call without the
allocator, or in MemoryError: never a crash, never a broken result, never a
wrong exception; and repeating a whole sweep leaks nothing."""

import ast
import concurrent.futures
import decimal
import functools
import gc
import glob
import itertools
import os
import shutil
import sys
import traceback

import pytest

import orlask
from common import (
    ADDITION_LINE,
    ALIASES,
    ATTRIBUTES,
    DELETE,
    IMPL_ADDITION,
    STORED_NAMES,
    described_store,
    makes_deferred_objects_immortal,
    stores_of,
)
from conftest import extension_directory, fresh_python, fresh_python_before_threads, made_with, require_testing

SWEEP_LIMIT = 1000


@pytest.fixture(scope="module")
def failalloc():
    require_testing()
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
    print(repr(sorted(sites)), flush=True)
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
    {arm}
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
    report["file"] = orlask.__file__
    report["again"] = dict(
        names=[name for name in vars(orlask) if name in {stored!r}],
        sum=orlask.sum(2, y=3), version=orlask.__Version__, test=orlask.__test__,
        switch=getattr(sys.modules["vintra_runtime"], "cline_in_traceback", "absent"),
    )
    print(repr(report))
"""

# The script lines that a failing step from the builtins lookup on records,
# in the order of the steps: the module table entry, the namespace stores of
# __Author__, __Copyright__ and __Version__, sum's definition, __test__.
STEP_LINES = [1, 11, 14, 15, 18, 1]


def import_run(n, switch, arm, env=None):
    process = fresh_python(IMPORT_RUN.format(switch=switch, arm=arm, stored=STORED_NAMES), check=False, env=env)
    assert process.returncode == 0, f"n={n}: the interpreter died ({process.returncode}):\n{process.stderr[-3000:]}"
    return ast.literal_eval(process.stdout.strip().splitlines()[-1])


def import_sweep(run, ended):
    """The reports of run(n), n = 1, 2, ..., up to the first that ended(), two
    interpreters at a time."""
    reports = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for start in range(1, SWEEP_LIMIT, 8):
            for report in pool.map(run, range(start, start + 8)):
                reports.append(report)
                if ended(report):
                    return reports
    pytest.fail(f"the import still failed at n={SWEEP_LIMIT}")


def import_phase(report, switch, where):
    """Checks one import run: a failure is MemoryError with at most one entry,
    "init orlask" at a step's line, and leaves nothing behind; a second import
    then gives the whole module. Returns the failing step's line, None for a
    failure before the namespace exists, or "imported"."""
    phase = "imported"
    if report["exception"] is not None:
        assert report["exception"][0] == "MemoryError", where
        assert not report["left_in_table"], where
        assert len(report["entries"]) <= 1, where
        if report["entries"]:
            ((name, line),) = report["entries"]
            assert name == "init orlask" and line in STEP_LINES, where
            assert report["type_published"], where
            phase = line
        else:
            assert not report["runtime_made"], where
            phase = None
    assert not report["switch_made"], where
    again = report["again"]
    assert again["names"] == STORED_NAMES, where
    assert (again["sum"], again["version"], again["test"]) == (5, 1.0, {}), where
    assert again["switch"] == ("absent" if switch is None else switch), where
    return phase


def is_subsequence(labels, order):
    remaining = iter(order)
    return all(any(label == step for step in remaining) for label in labels)


SWITCHES = pytest.mark.parametrize("switch", [None, True], ids=["switch-unset", "switch-on"])


@SWITCHES
def test_import_fails_cleanly_at_every_allocation(switch):
    spare = spared_call_sites()

    def run(n):
        return import_run(n, switch, f"failalloc.arm({n}, library='/orlask.', spare={spare!r})")

    reports = import_sweep(run, lambda report: report["failed"] == 0)
    assert reports[-1]["exception"] is None and len(reports) > 20
    # An allocation that fails in the interpreter's interning or in
    # PyDict_GetItemString's key is absorbed there: the import then
    # succeeds, and is checked like any other.
    phases = [import_phase(report, switch, f"n={n}: {report}") for n, report in enumerate(reports, start=1)]
    labels = [label for label, _ in itertools.groupby(phase for phase in phases if phase != "imported")]
    assert is_subsequence(labels, [None] + STEP_LINES), labels
    assert {None, 1, 18} <= set(labels), labels


# A store into a dict with room allocates nothing, so that no allocation
# failure reaches the namespace stores. The module built again with its n-th
# PyDict_SetItem failing (tests/ext/store_faults.cpp) reaches each one: every
# step that stores fails in turn, each at its own script line.
@SWITCHES
def test_import_fails_cleanly_at_every_store(switch):
    variant = os.path.join(extension_directory(), "store-faults")
    if not glob.glob(os.path.join(variant, "orlask.*")):
        pytest.fail(f"no build of the module with failing stores in {variant}: tests/run builds it")

    def run(n):
        return import_run(n, switch, f"sys.path.insert(0, {variant!r})", env={"ORLASK_FAIL_STORE": str(n)})

    reports = import_sweep(run, lambda report: report["exception"] is None)
    phases = [import_phase(report, switch, f"store {n}: {report}") for n, report in enumerate(reports, start=1)]
    assert all(report["file"].startswith(variant) for report in reports), reports[-1]["file"]
    assert phases[:-1] == STEP_LINES and phases[-1] == "imported", phases


# The same initialisation in this process, run again and again on a copy of
# the module's library (a library of its own, with a module state of its
# own; the import system would run the installed one's once), so that a
# reference or a block that a failure exit forgets shows in the counts. The
# copy never enters the module table: the imported orlask is there.
def init_outcome(module):
    names = [name for name in vars(module) if name in STORED_NAMES]
    return ("module", names, module.sum(2, y=3), module.__Version__)


def init_sweep(failalloc, path):
    """The outcome of the last run, which fails no allocation, and the
    problems of the runs with allocation n failing, n = 1, 2, ...: each must
    end in MemoryError with at most one "init orlask" entry at a step's line
    (or, for a failure that the interpreter absorbs, in the whole module)
    and leave the module table's orlask in place."""
    spare = spared_call_sites()
    problems = []
    for n in range(1, SWEEP_LIMIT):
        try:
            module = failalloc.run_init(path, "orlask", n, spare=spare)
        except MemoryError as error:
            # Not through the line cache, which would look for the
            # loader of a module that no import made.
            entries = [
                (frame.f_code.co_name, line)
                for frame, line in traceback.walk_tb(error.__traceback__)
                if frame.f_code.co_filename == "orlask.py"
            ]
            got = ("MemoryError", entries)
            if entries and (len(entries) > 1 or entries[0][0] != "init orlask" or entries[0][1] not in STEP_LINES):
                problems.append((n, got))
        except BaseException as error:  # noqa: B036 - any other outcome is the fault
            got = summary_of_exception(error)
            problems.append((n, got))
        else:
            got = init_outcome(module)
            del module
            if got != ("module", STORED_NAMES, 5, 1.0):
                problems.append((n, got))
        if sys.modules.get("orlask") is not orlask:
            problems.append((n, "the module table's orlask was replaced or removed"))
        if failalloc.counts()[1] == 0:
            return got, problems
    pytest.fail(f"the initialisation still failed an allocation at n={SWEEP_LIMIT}")


def failed_imports_leak_nothing(failalloc, directory):
    path = shutil.copy(orlask.__file__, directory)

    def shared():
        import vintra_runtime

        return [orlask, type(orlask.sum), sys.modules["builtins"], vintra_runtime, sys.modules]

    outcome = repeated_sweeps(lambda: init_sweep(failalloc, path), shared)
    assert outcome == ("module", STORED_NAMES, 5, 1.0)


def test_failed_import_leaks_nothing(failalloc, tmp_path):
    if makes_deferred_objects_immortal():
        # Each initialisation makes a module, which this process would keep
        # forever: a fresh one frees it.
        fresh_python_before_threads(f"""
            import _orlask_failalloc
            from test_allocation_failures import failed_imports_leak_nothing
            failed_imports_leak_nothing(_orlask_failalloc, {str(tmp_path)!r})
        """)
    else:
        failed_imports_leak_nothing(failalloc, tmp_path)


# ---------------------------------------------------------------------------
# Calls, in this process. call_failing arms the allocator around just the
# call (from C, so that nothing the interpreter does before and after counts)
# and reports a NULL result without an exception, or a result with one, as
# an AssertionError.


def summary_of_exception(error):
    entries = [
        (entry.name, entry.lineno)
        for entry in traceback.extract_tb(error.__traceback__)
        if entry.filename == "orlask.py"
    ]
    return ("exception", type(error), str(error), entries[-1:])


def comparable(value):
    """Results compare by value; an instance method wrapper compares by
    identity, so it stands for its function here."""
    if type(value).__name__ == "instancemethod":
        return ("instancemethod", value.__func__)
    if type(value) is tuple:
        return tuple(map(comparable, value))
    return value


def failing_call(failalloc, n, prepare):
    """What the call comes to with allocation n failing, in a form that
    compares: its result, or its exception's type and message with its last
    entry of the script file; and whether an allocation failed. The
    exception itself is dropped here, so that no cycle through its traceback
    outlives the call."""
    callable_, args, kwargs = prepare()
    # Outside the try: a failure of the probe is no outcome of the call.
    spare = spared_call_sites()
    try:
        got = ("result", comparable(failalloc.call_failing(n, callable_, args, kwargs, spare=spare)))
    except BaseException as error:  # noqa: B036 - whatever the call raised is the outcome
        got = summary_of_exception(error)
    return got, failalloc.counts()[1] != 0


# Before 3.11 PyErr_Format raises its exception without a message when the
# message cannot be made.
MESSAGE_MAY_GO = sys.version_info < (3, 11)


def acceptable(got, expected, failed):
    if got == expected:
        return True
    if not failed or got[0] != "exception":
        return False
    if got[1] is MemoryError:
        return True
    return MESSAGE_MAY_GO and expected[0] == "exception" and got == (expected[0], expected[1], "", expected[3])


def sweep(failalloc, prepare):
    """Problems of the runs with allocation n failing, n = 1, 2, ... until a
    run fails none: each must come to what the call without failures comes
    to, or to MemoryError."""
    expected, _ = failing_call(failalloc, 0, prepare)
    assert expected[1] is not AssertionError, expected
    problems = []
    for n in range(1, SWEEP_LIMIT):
        got, failed = failing_call(failalloc, n, prepare)
        if not acceptable(got, expected, failed):
            problems.append((n, got))
        if not failed:
            return expected, problems
    pytest.fail(f"the call still failed an allocation at n={SWEEP_LIMIT}")


def shared_objects(prepare):
    """What every run of a sweep may share: the callable, the arguments and
    keywords, and what each of them holds as the collector sees it (a
    function's fields, a container's items). A reference leaked to one of
    them keeps no new block alive; only its reference count shows it."""
    callable_, args, kwargs = prepare()
    kwargs = kwargs or {}
    objects = [callable_, args, kwargs, *args, *kwargs.keys(), *kwargs.values()]
    for held in list(objects):
        objects.extend(gc.get_referents(held))
    return list({id(held): held for held in objects}.values())


def references_to(objects):
    total = 0
    for held in objects:
        total += sys.getrefcount(held)
    return total


def leak_free_sweeps(failalloc, prepare):
    """The outcome of the call without failures, after sweeps that leak
    nothing (repeated_sweeps) and each come to it or to MemoryError."""
    return repeated_sweeps(lambda: sweep(failalloc, prepare), lambda: shared_objects(prepare))


# 3.13 on: the type cache is cleared with the interpreter's other internal
# caches, and the old name is deprecated.
clear_internal_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def counted_blocks():
    """The allocated blocks once the interpreter's caches hold nothing that
    a sweep left: the type cache keeps the names it was last asked for, and
    an initialisation asks for new ones each time."""
    clear_internal_caches()
    gc.collect()
    return sys.getallocatedblocks()


def repeated_sweeps(one_sweep, shared_of):
    """Sweeps once to warm up (caches, the switch, interned names), then four
    more times, counting the interpreter's allocated blocks and the
    references to the objects the runs share (shared_of() after the first
    sweep) after each. Before each count the caches are cleared and a full
    collection runs, which also empties the interpreter's free lists, which
    would otherwise fill up over the sweeps;
    freezing what exists keeps those collections short. The first count
    still moves by a block or two as the loop settles and is left out. A
    leak in any run repeats in every sweep, so a leak is a count that grows
    on each of the last three, the rule of the interpreter's own leak
    hunter. one_sweep() gives (expected, problems); every sweep must give
    the first one's expected and no problem."""
    expected, problems = one_sweep()
    assert not problems, (expected, problems)
    shared = shared_of()
    # The measurement's own objects stay constant: one count of each kind
    # alive at each reading, deltas in lists made beforehand.
    block_deltas = [0, 0, 0, 0]
    reference_deltas = [0, 0, 0, 0]
    gc.collect()
    gc.freeze()
    try:
        blocks_before = counted_blocks()
        references_before = references_to(shared)
        for i in range(4):
            assert one_sweep() == (expected, [])
            blocks_after = counted_blocks()
            references_after = references_to(shared)
            block_deltas[i] = blocks_after - blocks_before
            reference_deltas[i] = references_after - references_before
            blocks_before = blocks_after
            references_before = references_after
        if all(delta >= 1 for delta in reference_deltas[1:]):
            before = [sys.getrefcount(held) for held in shared]
            one_sweep()
            after = [sys.getrefcount(held) for held in shared]
            grown = [f"{shared[i]!r:.80} (+{after[i] - before[i]})" for i in range(len(shared)) if after[i] > before[i]]
            pytest.fail(f"references leaked per sweep: {reference_deltas}, to {grown}")
    finally:
        gc.unfreeze()
    assert not all(delta >= 1 for delta in block_deltas[1:]), f"blocks leaked per sweep: {block_deltas}"
    return expected


class Key(str):
    pass


# Operands too large for the small-int cache: from 3.12 on a small int is
# immortal, and no reference count would show a reference leaked to it.
A, B, C = 2**70, 2**71, 2**72
SUM_CALLS = {
    "positional": ((A, 3), None),
    "strings": (("a", "b"), None),
    "empty keywords": ((A, 3), {}),
    "y by keyword": ((A,), {"y": B}),
    "both by keyword": ((), {"y": B, "x": A}),
    "no argument": ((), None),
    "one argument": ((A,), None),
    "three arguments": ((A, B, C), None),
    "three with keywords": ((A, B, C), {"z": A}),
    "only y": ((), {"y": B}),
    "only x": ((), {"x": A}),
    "x twice, no y": ((A,), {"x": B}),
    "x twice": ((A, B), {"x": C}),
    "x twice beside y": ((A,), {"y": B, "x": C}),
    "unexpected": ((A, B), {"z": C}),
    "unexpected beside both": ((), {"x": A, "y": B, "z": C}),
    "unexpected str subclass": ((A,), {"y": B, Key("zz"): C}),
    "keyword not a str": ((A, B), {C: A}),
    "addition fails": ((A, "a"), None),
    # Operands of C types: under failing allocations the interpreter's own
    # evaluation of a Python __add__ can lose its exception (3.12 does).
    "addition raises": ((decimal.Decimal("inf"), decimal.Decimal("-inf")), None),
    "addition not implemented": ((object(), object()), None),
}
SWITCH_STATES = {"switch absent": "absent", "switch off": False, "switch on": True}


def put_switch(state):
    """Puts the switch in a state, "absent" included."""
    import vintra_runtime

    if state == "absent":
        vars(vintra_runtime).pop("cline_in_traceback", None)
    else:
        vintra_runtime.cline_in_traceback = state


@pytest.fixture
def runtime_switch():
    """Puts the switch in a state before every run; the old state, absent
    included, comes back after the test."""
    import vintra_runtime

    saved = dict(vars(vintra_runtime))
    yield put_switch
    put_switch(saved.get("cline_in_traceback", "absent"))


@pytest.mark.parametrize("switch", SWITCH_STATES.values(), ids=SWITCH_STATES.keys())
@pytest.mark.parametrize("args, kwargs", SUM_CALLS.values(), ids=SUM_CALLS.keys())
def test_sum_survives_allocation_failures(failalloc, runtime_switch, args, kwargs, switch):
    def prepare():
        runtime_switch(switch)
        return orlask.sum, args, kwargs

    expected = leak_free_sweeps(failalloc, prepare)
    if expected[0] == "exception" and expected[1] is TypeError:
        assert len(expected[3]) == 1, expected
        ((name, _),) = expected[3]
        assert name.startswith("orlask.sum") and (switch is True) == (name != "orlask.sum"), expected


# Attribute reads, assignments and deletions, pickling, binding and calls of
# functions made by the test-only extension, so that sum keeps its state.
# Each run of an attribute case gets a function of its own: a getter that
# fills a field fills it once. Every attribute of the table in common.py is
# read, and tried with the stores that the table tries on it (of its kind,
# of other kinds, None, deletion); its func_ aliases share its routines.
DEFAULTS = ((1,), {"k": 2})
# make_function's options for a read, or a deletion, that finds a value.
MADE_WITH_A_VALUE = {
    "__doc__": {"doc": b"probe doc"},
    "__defaults__": {"defaults": DEFAULTS},
    "__kwdefaults__": {"defaults": DEFAULTS},
    "__code__": {"code": orlask.sum.__code__},
    "__self__": {"closure": "owner"},
    "__module__": {"module": "somewhere"},
}


def store_case(attribute, value):
    if value is DELETE:
        return MADE_WITH_A_VALUE.get(attribute, {}), delattr, (attribute,)
    return {}, setattr, (attribute, value)


FIELDS = [name for name in ATTRIBUTES if name not in ALIASES]
ATTRIBUTE_CASES = {
    **{f"get {name}": (MADE_WITH_A_VALUE.get(name, {}), getattr, (name,)) for name in FIELDS},
    "get doc none": ({}, getattr, ("__doc__",)),
    # A new exception each run: raising one instance again lengthens its
    # traceback.
    "get defaults builder raises": (lambda: {"defaults": LookupError("no defaults")}, getattr, ("__defaults__",)),
    **{described_store(name, value): store_case(name, value) for name in FIELDS for value in stores_of(name)},
    "set attribute": ({}, setattr, ("extra", 1)),
}


class Owner:
    pass


OWNER = Owner()


def bind_to_instance(function):
    return type(function).__get__, (function, OWNER, Owner), None


# (make_function arguments, flags by name, what to call given the
# function); these share one function between the runs of a sweep.
FUNCTION_CASES = {
    "reduce": ({}, lambda function: (function.__reduce__, (), None)),
    "reduce sum": ({}, lambda function: (orlask.sum.__reduce__, (), None)),
    "repr": ({"qualname": "Owner.probe"}, lambda function: (repr, (function,), None)),
    "bind to an instance": ({}, bind_to_instance),
    "bind to a class": ({}, lambda function: (type(function).__get__, (function, None, Owner), None)),
    "bind static": ({"flags": "FLAG_STATIC_METHOD"}, bind_to_instance),
    "bind class method": ({"flags": "FLAG_CLASS_METHOD"}, bind_to_instance),
    "call with keywords": ({}, lambda function: (function, (1,), {"k": 2})),
    "call self from arguments": ({"flags": "FLAG_SELF_FROM_ARGS"}, lambda function: (function, (OWNER, 1, 2), None)),
    "call no arguments given some": ({"ml_flags": "METH_NOARGS"}, lambda function: (function, (1,), None)),
    "call one argument given two": ({"ml_flags": "METH_O"}, lambda function: (function, (1, 2), None)),
    "call varargs given keywords": ({"ml_flags": "METH_VARARGS"}, lambda function: (function, (), {"k": 1})),
    "call bad flags": ({"ml_flags": "METH_CLASS"}, lambda function: (function, (), None)),
}


@pytest.mark.parametrize("make, operation, operands", ATTRIBUTE_CASES.values(), ids=ATTRIBUTE_CASES.keys())
def test_attributes_survive_allocation_failures(failalloc, testing, make, operation, operands):
    def prepare():
        function = testing.make_function(**(make() if callable(make) else make))
        return operation, (function, *operands), None

    leak_free_sweeps(failalloc, prepare)


@pytest.mark.parametrize("make, call", FUNCTION_CASES.values(), ids=FUNCTION_CASES.keys())
def test_function_type_survives_allocation_failures(failalloc, testing, make, call):
    function = testing.make_function(**made_with(testing, make))
    leak_free_sweeps(failalloc, lambda: call(function))


# Traceback entries and the code cache of the test-only extension's own
# module state, from an empty cache (the code object and the cache's storage
# are made), a full one (the storage grows) and one that has the key.
def cache_with(testing, keys):
    testing.cache_reset()
    code = compile("0", "orlask.py", "eval")
    for key in keys:
        testing.cache_insert(key, code)


ADDITION_SITE = ("orlask.sum", IMPL_ADDITION, ADDITION_LINE)
ENTRY_CASES = {
    "entry, empty cache": ((), ADDITION_SITE),
    "entry, full cache": (range(1000, 1064), ADDITION_SITE),
    "entry, cached": ((ADDITION_LINE, -IMPL_ADDITION), ADDITION_SITE),
    "entry without an implementation line": ((), ("init orlask", 0, 14)),
}


def entry_survives(failalloc, testing, put_switch, keys, position, switch):
    def prepare():
        put_switch(switch)
        cache_with(testing, keys)
        return testing.raise_with_entry, position, None

    expected = leak_free_sweeps(failalloc, prepare)
    assert expected[0] == "exception" and len(expected[3]) == 1, expected


@pytest.mark.parametrize("switch", SWITCH_STATES.values(), ids=SWITCH_STATES.keys())
@pytest.mark.parametrize("keys, position", ENTRY_CASES.values(), ids=ENTRY_CASES.keys())
def test_traceback_entry_survives_allocation_failures(failalloc, cache, runtime_switch, keys, position, switch):
    if makes_deferred_objects_immortal():
        # An entry that misses the cache makes a code object, which this
        # process would keep forever: a fresh one frees it.
        fresh_python_before_threads(f"""
            import _orlask_failalloc, _orlask_testing
            from test_allocation_failures import entry_survives, put_switch
            entry_survives(_orlask_failalloc, _orlask_testing, put_switch, {keys!r}, {position!r}, {switch!r})
        """)
    else:
        entry_survives(failalloc, cache, runtime_switch, keys, position, switch)


@pytest.mark.parametrize(
    "keys, key", [((), 19), (range(1000, 1064), 19), ((19,), 19)], ids=["empty", "full", "replacing"]
)
def test_cache_insert_survives_allocation_failures(failalloc, cache, keys, key):
    code = compile("1", "<inserted>", "eval")

    def prepare():
        cache_with(cache, keys)
        return cache.cache_insert, (key, code), None

    leak_free_sweeps(failalloc, prepare)
