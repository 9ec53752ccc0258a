"""Threads sharing the module's objects at once: eight threads started
together on a barrier, each row one sharing pattern for about a second.
On a free-threaded build they really run at once; with the GIL they
interleave as often as the interpreter can switch. Every row counts the
operations that ran while all eight threads were running, and checks what
must hold whatever the interleaving: the right results, the right traceback
entries, every value read one of the values written and of its type,
nothing leaked, no crash. Rows whose sharing is process-wide at its first
use run in fresh interpreters, many times over.

tests/memory/run's thread sanitizer stage runs this file under
ThreadSanitizer on the free-threaded build."""

import gc
import linecache
import sys
import threading
import time
import traceback
import weakref

import pytest

import orlask
import vintra_runtime
from common import (
    ADDITION_LINE,
    ALIASES,
    ATTRIBUTES,
    FAILURE_SITES,
    REFUSED,
    SCRIPT_TEXT,
    WRITABLE_FIELDS,
    check_call,
    labelled,
    last_entry,
    run_in_lockstep,
    run_switching_often,
    value_kinds,
)
from conftest import fresh_python

THREADS = 8
DURATION = 1.0


class Overlap:
    """Counts the operations that run while every thread is running."""

    def __init__(self):
        self.running = 0
        self.overlapping = 0
        self.lock = threading.Lock()

    def enter(self):
        with self.lock:
            self.running += 1

    def leave(self):
        with self.lock:
            self.running -= 1

    def count(self):
        if self.running == THREADS:
            self.overlapping += 1


def run_threads(worker, duration=DURATION):
    """Runs worker(index, op) in THREADS threads started together until the
    deadline; op() is called by the worker once per operation and says
    whether to go on. Returns the problems the workers reported and the
    number of operations that overlapped."""
    start = threading.Barrier(THREADS)
    overlap = Overlap()
    problems = []

    def thread_main(index):
        start.wait()
        overlap.enter()
        deadline = time.monotonic() + duration

        def op():
            overlap.count()
            return time.monotonic() < deadline

        try:
            worker(index, op)
        except BaseException as error:  # a worker's own failure is a problem too
            problems.append(f"thread {index}: {error!r}")
        finally:
            overlap.leave()

    run_switching_often([threading.Thread(target=thread_main, args=(index,)) for index in range(THREADS)])
    return problems, overlap.overlapping


def check_stress(worker, duration=DURATION):
    problems, overlapping = run_threads(worker, duration)
    assert problems == []
    assert overlapping > THREADS


# --------------------------------------------------------------- calls

CALLS = [
    ((2, 3), {}, 5),
    ((2**70,), {"y": 1}, 2**70 + 1),
    ((), {"y": "b", "x": "a"}, "ab"),
] + [(site.args, site.kwargs, site) for site in FAILURE_SITES.values()]


@pytest.fixture
def switch_restored(switch):
    switch(False)


def calls_while_the_switch_flips(index, op):
    rounds = 0
    while op():
        if index == 0:
            vintra_runtime.cline_in_traceback = rounds % 2 == 0
        for args, kwargs, expected in CALLS[index:] + CALLS[:index]:
            problem = check_call(orlask.sum, args, kwargs, expected)
            if problem is not None:
                raise AssertionError(problem)
        rounds += 1


def test_calls_and_failures_at_every_site_while_the_switch_flips(switch_restored):
    check_stress(calls_while_the_switch_flips)


class Argument:
    """An operand that no addition takes, counted while it lives."""

    live = 0
    lock = threading.Lock()

    def __init__(self, thread):
        self.thread = thread
        with Argument.lock:
            Argument.live += 1

    def __del__(self):
        with Argument.lock:
            Argument.live -= 1


# Each failing addition's entry holds its own call's arguments, in every
# call form, whatever other threads fail meanwhile; all go with their
# tracebacks.
ADDITION_FORMS = [
    lambda x, y: orlask.sum(x, y),
    lambda x, y: orlask.sum(y=y, x=x),
    lambda x, y: orlask.sum(x, y=y),
]


def additions_failing_with_their_own_arguments(index, op):
    rounds = 0
    while op():
        x, y = Argument(index), Argument(index)
        try:
            ADDITION_FORMS[rounds % len(ADDITION_FORMS)](x, y)
        except TypeError as error:
            entry = last_entry(error)
            held = entry.tb_frame.f_locals
            if held != {"x": x, "y": y} or held["x"] is not x or held["y"] is not y:
                raise AssertionError(f"thread {index}: locals {held}") from None
            if entry.tb_lineno != ADDITION_LINE:
                raise AssertionError(f"thread {index}: line {entry.tb_lineno}") from None
        else:
            raise AssertionError("the addition did not fail")
        rounds += 1


def test_failing_additions_hold_their_own_arguments(switch_restored):
    check_stress(additions_failing_with_their_own_arguments)
    gc.collect()
    assert Argument.live == 0


# The values of x and y that the refilling rows put in a shared dict, and
# the fills they cycle through (z: an unexpected keyword).
REFILL_XS, REFILL_YS = (10**20 + 1, 10**20 + 2), (10**30 + 10, 10**30 + 20)
REFILL_PATTERN = [
    (REFILL_XS[0], REFILL_YS[0]),
    (REFILL_XS[1], REFILL_YS[1]),
    (None, REFILL_YS[0]),
    (REFILL_XS[1], None),
    (REFILL_XS[0], REFILL_YS[1], 0),
]


class Name(str):
    """A key of a refilled dict: equal to a parameter's name, not exact str."""


def refill(n):
    """The n-th fill of a shared dict, all of it new objects: keys of the
    str subclass, ints made at run time, so that what a clear drops is freed
    while others may be reading it."""
    values = REFILL_PATTERN[n % len(REFILL_PATTERN)]
    return {Name(name): int(str(value)) for name, value in zip("xyz", values) if value is not None}


def test_keyword_dict_refilled_by_other_threads_during_calls(testing):
    """A C caller hands every call one dict that other threads empty and
    refill meanwhile: each call binds values that were in it, or reports
    what was missing or unexpected, never anything else. Every fill puts
    keys and values of its own in the dict, so that what a clear drops is
    freed while calls may be reading it."""
    xs, ys = REFILL_XS, REFILL_YS
    shared = refill(0)
    results = {x + y for x in xs for y in ys}
    messages = {
        "sum() takes exactly 2 positional arguments (0 given)",
        "sum() takes exactly 2 positional arguments (1 given)",
        "sum() got an unexpected keyword argument 'z'",
    }

    def worker(index, op):
        n = 0
        while op():
            n += 1
            if index < 2:
                shared.clear()
                shared.update(refill(n))
                continue
            try:
                result = testing.call(orlask.sum, (), shared)
            except TypeError as error:
                if str(error) not in messages:
                    raise
                continue
            assert result in results, result

    check_stress(worker)


def test_names_looked_up_from_python_in_a_dict_refilled_by_other_threads():
    """Python code looks x and y up in a dict that other threads empty and
    refill, as the row above has sum do, and adds what it finds with sum:
    each lookup finds a value that was in it, or none. The interpreter's
    lookups in a dict whose keys are not all exact str read a key that
    another thread's clear may free, whoever asks; this row has no
    test-only extension, so the ThreadSanitizer check's baseline, with a
    pure-Python stand-in in the module's place, runs it too."""
    xs, ys = REFILL_XS, REFILL_YS
    shared = refill(0)

    def worker(index, op):
        n = 0
        while op():
            n += 1
            if index < 2:
                shared.clear()
                shared.update(refill(n))
                continue
            x, y, z = shared.get("x"), shared.get("y"), "z" in shared
            assert x in xs + (None,) and y in ys + (None,) and z in (True, False), (x, y, z)
            if x is not None and y is not None:
                assert orlask.sum(x, y) == x + y

    check_stress(worker, duration=3 * DURATION)


# ------------------------------------------------------------ attributes


class Value:
    """Mixed into the values written to an attribute, whose label says which
    write each was; `live` counts the values that exist."""

    live = 0
    lock = threading.Lock()

    def track(self):
        with Value.lock:
            Value.live += 1

    def __del__(self):
        with Value.lock:
            Value.live -= 1


# the kind of a row of common.ATTRIBUTES -> its value class, counted
KINDS = value_kinds(Value)


def made(kind, label):
    value = labelled(kind, label)
    value.track()
    return value


# What a read of each writable attribute may give besides a written value,
# for a function made with the name "probe" and a builder of defaults.
INITIAL = {
    "__name__": lambda value: value == "probe",
    "__qualname__": lambda value: value == "probe",
    "__doc__": lambda value: value is None,
    "__dict__": lambda value: type(value) is dict,
    "__defaults__": lambda value: value is None or value == (1,),
    "__kwdefaults__": lambda value: value is None or value == {"k": 1},
    "__annotations__": lambda value: type(value) is dict,
    "__module__": lambda value: value is None,
}


@pytest.mark.parametrize("attribute", WRITABLE_FIELDS)
def test_attribute_written_while_others_read_call_and_show_it(testing, attribute):
    """Two threads assign (and delete, where that is allowed), the others
    read the attribute, look up an attribute kept in the function's dict,
    call the function and show it: every read gives one of the values
    written, of its kind, and nothing written outlives the function."""
    row = ATTRIBUTES[attribute]
    kind, deletable, initial = KINDS[row.kind], row.on_delete != REFUSED, INITIAL[attribute]
    gc.collect()
    live_before = Value.live
    function = testing.make_function(name=b"probe", defaults=((1,), {"k": 1}))
    function.kept = "kept"
    labels = set()

    def worker(index, op):
        n = 0
        while op():
            n += 1
            if index < 2:
                label = f"{index}:{n}"
                if deletable and n % 5 == 0:
                    delattr(function, attribute)
                    continue
                value = made(kind, label)
                if attribute == "__dict__":
                    value["kept"] = "kept"
                labels.add(label)
                setattr(function, attribute, value)
                continue
            value = getattr(function, attribute)
            if isinstance(value, kind):
                assert value.label in labels, (attribute, value.label)
            else:
                assert initial(value), (attribute, value)
            if attribute == "__dict__":
                assert getattr(function, "kept", "kept") == "kept"
            if index == 2:
                description = function(n, k=n)
                assert description[0] == "keywords" and description[2] == (n,), description
            if index == 3:
                assert repr(function).startswith("<vintrafunction ")

    check_stress(worker)
    alive = weakref.ref(function)
    function = None
    gc.collect()
    assert alive() is None
    assert Value.live == live_before


# The attributes whose first read makes their value, one per field.
LAZY = [name for name, row in ATTRIBUTES.items() if row.made_on_read and name not in ALIASES]


def test_lazy_fills_raced_from_a_fresh_function(testing):
    """Eight threads read the attributes that a function makes on first
    read, from a new function each round: every thread gets one and the
    same object for each of them."""
    rounds = []
    barrier = threading.Barrier(THREADS)

    def worker(index, op):
        while op():
            if index == 0:
                rounds.append(testing.make_function(name=b"lazy", doc=b"doc", defaults=((1,), {"k": 1})))
                if len(rounds) > 1:
                    rounds[-2] = None
            try:
                barrier.wait(timeout=2)
            except threading.BrokenBarrierError:
                return
            function = rounds[-1]
            read = [getattr(function, name) for name in LAZY]
            try:
                barrier.wait(timeout=2)
            except threading.BrokenBarrierError:
                return
            for name, value in zip(LAZY, read):
                assert value is getattr(function, name), name
        barrier.abort()

    check_stress(worker)


ATTRIBUTE_ROUNDS = 200


class Finalized:
    """Garbage in a cycle whose finalizer lets another thread run."""

    __slots__ = ("cycle", "__weakref__")

    def __init__(self):
        self.cycle = self

    def __del__(self):
        time.sleep(0)


def set_at_once(function, index):
    setattr(function, f"set_by_{index}", index)


def set_while_a_collection_runs(function, index):
    """Leaves the dicts' free list empty and a finalizer for the collector,
    so that making the function's dict runs a collection that switches
    threads (with the GIL, the collector runs every allocation here)."""
    kept = None
    kept = [{} for _ in range(100)]  # noqa: F841 (held while the attribute is set)
    Finalized()
    setattr(function, f"set_by_{index}", index)


@pytest.mark.parametrize("setter", [set_at_once, set_while_a_collection_runs], ids=lambda setter: setter.__name__)
def test_first_attributes_set_on_a_function_without_a_dict_all_stay(testing, setter):
    """Eight threads released at once each set an attribute of their own on
    a function that has no dict yet, a new function each round: each thread
    makes a dict for its attribute and one of those becomes the function's
    (on a free-threaded build at the same moment; with the GIL when making
    a dict runs a collection whose finalizers switch threads); every
    thread's attribute is in the function's dict."""
    functions = [testing.make_function() for _ in range(ATTRIBUTE_ROUNDS)]
    thresholds = gc.get_threshold()
    if setter is set_while_a_collection_runs:
        gc.set_threshold(1, 1000, 1000)
    try:
        problems = run_in_lockstep(ATTRIBUTE_ROUNDS, lambda index, round_: setter(functions[round_], index), THREADS)
    finally:
        gc.set_threshold(*thresholds)
    assert problems == []
    expected = {f"set_by_{index}": index for index in range(THREADS)}
    lost = {round_: sorted(expected.keys() - vars(f).keys()) for round_, f in enumerate(functions)}
    lost = {round_: names for round_, names in lost.items() if names}
    assert lost == {}


class Tracked(dict):
    """A dict that a weak reference can follow."""


# The dicts that each thread assigns in a round, one after another.
ASSIGNMENTS = 8


def test_dicts_assigned_at_once_are_all_released_but_the_one_kept(testing):
    """Eight threads released at once each assign new dicts as __dict__ of
    the same function, a new function each round: the function keeps one of
    them and every other is released once, so that only the kept one lives
    on."""
    functions = [testing.make_function() for _ in range(ATTRIBUTE_ROUNDS)]
    assigned = [[] for _ in functions]

    def worker(index, round_):
        for n in range(ASSIGNMENTS):
            dict_ = Tracked(by=(index, n))
            assigned[round_].append(weakref.ref(dict_))
            functions[round_].__dict__ = dict_
        del dict_

    assert run_in_lockstep(ATTRIBUTE_ROUNDS, worker, THREADS) == []
    problems = []
    for round_, (function, refs) in enumerate(zip(functions, assigned)):
        alive = [ref() for ref in refs if ref() is not None]
        if len(alive) != 1 or alive[0] is not vars(function):
            problems.append(f"round {round_}: {len(alive)} of the dicts alive, {vars(function)} kept")
    assert problems == []


# ------------------------------------------------------------ entries


def test_code_cache_inserts_and_finds(cache):
    """Threads insert and find under keys of their own and under keys they
    share: the cache stays sorted with each key once, every key inserted is
    found, and no code object is held twice or lost."""
    codes = {key: [compile(f"{key}, {i}", "<stress>", "eval") for i in range(4)] for key in range(-40, 41)}
    own = {index: [key for key in codes if key and key % THREADS == index % THREADS] for index in range(THREADS)}
    shared_keys = [-3, 5, 19]

    def worker(index, op):
        n = 0
        while op():
            n += 1
            key = own[index][n % len(own[index])] if n % 3 else shared_keys[n % len(shared_keys)]
            cache.cache_insert(key, codes[key][n % 4])
            found = cache.cache_find(key)
            assert found in codes[key], (key, found)

    check_stress(worker)
    state = cache.cache_state()
    assert state["keys"] == sorted(set(state["keys"])) == sorted(key for key in codes if key != 0)
    assert all(code in codes[key] for key, code in zip(state["keys"], state["codes"]))
    del state
    before = {id(code): sys.getrefcount(code) for versions in codes.values() for code in versions}
    cache.cache_reset()
    after = {id(code): sys.getrefcount(code) for versions in codes.values() for code in versions}
    # Each key's one cached code object is released once, and no other.
    assert sum(before[i] - after[i] for i in before) == len(codes) - 1
    assert all(0 <= before[i] - after[i] <= 1 for i in before)


def test_failures_while_the_line_cache_is_cleared(switch_restored):
    """linecache.clearcache() from two threads while the others fail at
    every site and format their tracebacks: each entry names its own site,
    a formatted entry shows its own line or none, and the line is back at
    the next failure once the clearing stops."""
    sites = list(FAILURE_SITES.values())

    def worker(index, op):
        n = 0
        while op():
            n += 1
            if index < 2:
                linecache.clearcache()
                continue
            site = sites[n % len(sites)]
            try:
                orlask.sum(*site.args, **site.kwargs) if site.kwargs else orlask.sum(*site.args)
            except TypeError as error:
                entry = last_entry(error)
                code = entry.tb_frame.f_code
                assert (code.co_filename, entry.tb_lineno, code.co_name) == (
                    "orlask.py",
                    site.script_line,
                    "orlask.sum",
                )
                # Read from the cache at once: linecache's own reads race with
                # clearcache before 3.11.
                lines = linecache.cache.get("orlask.py", (None, None, [""] * 30))[2]
                assert lines[site.script_line - 1].strip() in ("", SCRIPT_TEXT[site.script_line])
            else:
                raise AssertionError(f"{site} did not fail")

    check_stress(worker)
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        assert traceback.extract_tb(error.__traceback__)[-1].line == SCRIPT_TEXT[ADDITION_LINE]


FRESH_ROUNDS = 12

FIRST_FAILURES = """
import threading, traceback
import orlask, vintra_runtime
from common import FAILURE_SITES, SCRIPT_TEXT
vintra_runtime.cline_in_traceback = {switch}
sites = list(FAILURE_SITES.values())
start = threading.Barrier(8)
problems = []

def fail(index):
    site = sites[index % len(sites)]
    start.wait()
    try:
        orlask.sum(*site.args, **site.kwargs) if site.kwargs else orlask.sum(*site.args)
    except TypeError as error:
        entry = traceback.extract_tb(error.__traceback__)[-1]
        name = f"orlask.sum (orlask.cpp:{{site.impl_line}})" if {switch} else "orlask.sum"
        got = (str(error), entry.filename, entry.lineno, entry.name, entry.line)
        if got != (site.message, "orlask.py", site.script_line, name, SCRIPT_TEXT[site.script_line]):
            problems.append(got)

threads = [threading.Thread(target=fail, args=(i,)) for i in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(problems)
"""


@pytest.mark.parametrize("switch_on", [False, True], ids=["switch off", "switch on"])
def test_first_failures_raced_in_fresh_interpreters(switch_on):
    """Eight threads make the process's first failures at once, at every
    site: each gets its own site's entry, with its line from the line
    cache."""
    program = FIRST_FAILURES.format(switch=switch_on)
    for _ in range(FRESH_ROUNDS):
        process = fresh_python(program)
        assert process.stdout.strip() == "[]", process.stdout


TWO_MODULES = """
import sys, threading
start = threading.Barrier(2)
modules = {}

def load(name):
    start.wait()
    modules[name] = __import__(name)

threads = [threading.Thread(target=load, args=(name,)) for name in ("orlask", "_orlask_testing")]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
orlask, testing = modules["orlask"], modules["_orlask_testing"]
shared = sys.modules["_vintra_0_27_3"].vintra_function_or_method
print(type(orlask.sum) is shared is testing.function_type(), type(testing.make_function()) is shared)
"""


def test_two_modules_of_the_runtime_version_imported_at_once():
    """orlask and the test-only extension import at once: both use the one
    type in the registry."""
    for _ in range(FRESH_ROUNDS):
        assert fresh_python(TWO_MODULES).stdout.split() == ["True", "True"]
