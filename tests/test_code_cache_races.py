"""First failures at one site raced from many threads, the code cache
emptied before each round: whatever the interleaving, every entry of the
round runs the one code object that the cache keeps for the site. A thread
that found no code object and made one keeps it only when no other thread
kept one meanwhile, and then uses that one: the find and the insert are one
step under the cache's lock. On a free-threaded build the threads really
race; with the GIL they interleave where the interpreter switches.

tests/memory/run's thread sanitizer stage runs this file too."""

import sys
import threading

from common import last_entry, run_in_lockstep
from conftest import fresh_python

THREADS = 8
ROUNDS = 400


def test_first_failures_at_one_site_share_the_cached_code_object(cache):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        problems = []
        for round_ in range(ROUNDS):
            cache.cache_reset()
            barrier = threading.Barrier(THREADS)
            codes = [None] * THREADS

            def fail(index):
                barrier.wait()
                try:
                    cache.raise_with_entry("orlask.sum", 0, 19, first_line=18)
                except TypeError as error:
                    codes[index] = last_entry(error).tb_frame.f_code

            threads = [threading.Thread(target=fail, args=(i,)) for i in range(THREADS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            kept = cache.cache_find(19)
            if any(code is not kept for code in codes):
                distinct = len({id(code) for code in codes})
                among = any(code is kept for code in codes)
                problems.append(f"round {round_}: {distinct} code objects, kept one among them: {among}")
        assert problems == []
    finally:
        sys.setswitchinterval(interval)
        cache.cache_reset()


# Sites that no other failure uses: implementation lines shown beside the
# name, so that each site is a new key of the cache and a new name.
FRESH_IMPL_LINE = 30000
LOCKSTEP_ROUNDS = 25
SITES_PER_ROUND = 32


def test_first_failures_at_fresh_sites_in_lockstep_share_one_code_object_per_site(cache, switch):
    """Eight threads released at once go through the same fresh sites, new
    ones each round: at each site they miss the cache together, make a code
    object each and keep one, so every site is a race of the find and the
    insert (and, with each name new, of its interning). Every thread's entry
    at a site runs the one code object that the cache holds for it, named
    for its site, and the cache holds one per key."""
    switch(True)
    seen = {}

    def worker(index, round_):
        first = FRESH_IMPL_LINE + round_ * SITES_PER_ROUND
        for impl_line in range(first, first + SITES_PER_ROUND):
            try:
                cache.raise_with_entry("orlask.sum", impl_line, 19, first_line=18)
            except TypeError as error:
                seen[impl_line, index] = last_entry(error).tb_frame.f_code

    assert run_in_lockstep(LOCKSTEP_ROUNDS, worker, THREADS) == []
    sites = range(FRESH_IMPL_LINE, FRESH_IMPL_LINE + LOCKSTEP_ROUNDS * SITES_PER_ROUND)
    problems = []
    for impl_line in sites:
        kept = cache.cache_find(-impl_line)
        codes = [seen[impl_line, index] for index in range(THREADS)]
        if kept is None or any(code is not kept for code in codes):
            problems.append(f"{impl_line}: {len({id(code) for code in codes})} code objects, kept {kept}")
        elif not (kept.co_name.startswith("orlask.sum (") and kept.co_name.endswith(f":{impl_line})")):
            problems.append(f"{impl_line}: named {kept.co_name}")
    assert problems == []
    state = cache.cache_state()
    assert state["keys"] == sorted(-impl_line for impl_line in sites)


# A code object that the cache drops for another function's at its key runs
# its weak references' callbacks when it is freed, and a callback that fails
# at the same key takes the cache's lock again: the dropped one is released
# only once the lock is let go, and the callback's failure makes its entry.
# With the GIL the lock is nothing, and the last release frees the code
# object inside the failure that dropped it. The free-threaded build gives
# code objects deferred reference counts: only the collection here frees
# it, outside the failure, so a release under the lock would not show there.
DISPLACED_CALLBACK = """
import gc, weakref
import _orlask_testing as testing

def failed_code(name):
    try:
        testing.raise_with_entry(name, 0, 41)
    except TypeError as error:
        tb = error.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb.tb_frame.f_code

called = []

def fail_again(ref):
    code = failed_code("orlask.callback")
    called.append((code.co_name, code.co_firstlineno, testing.cache_find(41) is code))

displaced = weakref.ref(failed_code("orlask.first"), fail_again)
failed_code("orlask.second")
gc.collect()
print(displaced() is None, called)
"""


def test_callback_of_a_displaced_code_object_fails_at_its_key():
    """Run in a fresh interpreter, with a timeout: a callback run under the
    lock would wait for it forever."""
    process = fresh_python(DISPLACED_CALLBACK, timeout=30)
    assert process.stdout.strip() == "True [('orlask.callback', 41, True)]"
