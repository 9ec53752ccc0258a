"""Stress: sum called from eight threads at once while one of them flips the
switch, and functions of the test-only extension made, cycled and dropped
with the collector running at nearly every allocation."""

import gc
import sys
import threading
import time
import traceback
import weakref

import pytest

import orlask
import vintra_runtime
from common import FAILURE_SITES, FailureSite

# (args, kwargs, expected result or the failure site)
CALLS = [
    ((2, 3), {}, 5),
    ((2**70,), {"y": 1}, 2**70 + 1),
    ((), {"y": "b", "x": "a"}, "ab"),
] + [(site.args, site.kwargs, site) for site in FAILURE_SITES.values()]


def check_call(args, kwargs, expected):
    """None when the call came out as expected, else what went wrong. With
    the switch flipping meanwhile, an entry may or may not show its
    implementation line, but shows the right one when it does."""
    try:
        # sum(*args, **{}) would hand the binding an empty keyword dict.
        result = orlask.sum(*args, **kwargs) if kwargs else orlask.sum(*args)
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


@pytest.fixture
def eager_switching(switch):
    """Switches threads as often as the interpreter can; the switch's old
    state comes back afterwards."""
    interval = sys.getswitchinterval()
    switch(False)
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_call_sum_while_the_switch_flips(eager_switching):
    rounds, deadline = 400, time.monotonic() + 10
    start = threading.Barrier(8)
    problems = []

    def caller(index):
        start.wait()
        for round_ in range(rounds):
            if time.monotonic() > deadline:
                return
            if index == 0:
                vintra_runtime.cline_in_traceback = round_ % 2 == 0
            for args, kwargs, expected in CALLS[index:] + CALLS[:index]:
                problem = check_call(args, kwargs, expected)
                if problem is not None:
                    problems.append(problem)
                    return

    threads = [threading.Thread(target=caller, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []


@pytest.fixture
def eager_collector():
    """The collector at its most eager: a collection of the youngest
    generation at every new container."""
    thresholds = gc.get_threshold()
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)


def test_cyclic_functions_under_an_eager_collector(testing, eager_collector):
    class Owner:
        pass

    dropped = []
    collections = gc.get_stats()[0]["collections"]
    for round_ in range(500):
        holder = []
        cycle_by_closure = testing.make_function(closure=holder)  # closure -> list -> function
        holder.append(cycle_by_closure)
        cycle_by_dict = testing.make_function(doc=b"doc", defaults=((1,), {"k": 2}))
        cycle_by_dict.__dict__["me"] = cycle_by_dict
        cycle_by_dict.__annotations__["self"] = cycle_by_dict
        assert cycle_by_dict.__defaults__ == (1,) and cycle_by_dict.__doc__ == "doc"
        method = testing.make_function(owning_class=Owner)
        Owner.method = method
        owner = Owner()
        assert owner.method(round_)[1:3] == (method, (owner, round_))
        for function in (cycle_by_closure, cycle_by_dict, method):
            dropped.append(weakref.ref(function))
        assert check_call((round_,), {"y": round_}, 2 * round_) is None
        assert check_call((round_, "a"), {}, FAILURE_SITES["addition"]) is None
        del holder, cycle_by_closure, cycle_by_dict, method, owner, function
        del Owner.method
    assert gc.get_stats()[0]["collections"] - collections >= 500
    gc.collect()
    assert [ref for ref in dropped if ref() is not None] == []
