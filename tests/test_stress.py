"""Stress: functions of the test-only extension made, cycled and dropped
with the collector as eager as it gets: running at nearly every allocation,
or once per batch of new containers on a free-threaded build. Threads
sharing the module's objects are the thread-stress table's
(test_thread_stress.py)."""

import gc
import weakref

import pytest

import orlask
from common import FAILURE_SITES, FREE_THREADED, check_call


@pytest.fixture
def eager_collector():
    """The collector at its most eager: a collection of the youngest
    generation at every new container. The free-threaded collector counts a
    thread's new containers in batches of 512 and runs after a batch only
    when the count passes a quarter of what its last collection left alive,
    unless the second threshold is 0 (gc_should_collect and record_allocation
    in Python/gc_free_threading.c): there its most eager is one collection of
    everything per batch."""
    thresholds = gc.get_threshold()
    if FREE_THREADED:
        gc.set_threshold(1, 0)
    else:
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
        assert check_call(orlask.sum, (round_,), {"y": round_}, 2 * round_) is None
        assert check_call(orlask.sum, (round_, "a"), {}, FAILURE_SITES["addition"]) is None
        del holder, cycle_by_closure, cycle_by_dict, method, owner, function
        del Owner.method
    # A collection per round at least where the collector runs at every new
    # container. The free-threaded one runs within 1024 of them (a batch, and
    # what the last collection's frees took off it), and each round leaves at
    # least five in cycles: it runs some six times here.
    least = 500 * 5 // 1024 if FREE_THREADED else 500
    assert gc.get_stats()[0]["collections"] - collections >= least
    gc.collect()
    assert [ref for ref in dropped if ref() is not None] == []
