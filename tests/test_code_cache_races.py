"""First failures at one site raced from many threads, the code cache
emptied before each round: whatever the interleaving, every entry of the
round runs the one code object that the cache keeps for the site. A thread
that found no code object and made one keeps it only when no other thread
kept one meanwhile, and then uses that one: the find and the insert are one
step under the cache's lock. On a free-threaded build the threads really
race; with the GIL they interleave where the interpreter switches."""

import sys
import threading

from common import last_entry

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
