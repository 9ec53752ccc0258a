"""Forks while other threads fail: the first failures of a process import
the line cache's module, and a fork taken meanwhile must leave a child whose
own failing call, its rendering of the line and its exit all work. Each row
is a script run as a file (a program given with -c imports linecache at
start-up from 3.13), which checks that nothing has imported linecache when
its threads start, forks children at staggered moments while the threads
fail, and gives each child 10 seconds to fail sum, render the script's line
with a traceback module imported after the failure, and exit."""

import os
import subprocess
import sys
import textwrap

import pytest

from common import FREE_THREADED
from conftest import TESTING_PATH, require_testing_for

# The parent's side of every row: children that have not exited within
# CHILD_TIMEOUT seconds are killed and counted as hung.
HARNESS = """
import os, sys, threading, time
import orlask

CHILD_TIMEOUT = 10.0

def child_checks():
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        failure = error
    import traceback
    entry = traceback.extract_tb(failure.__traceback__)[-1]
    return (entry.filename, entry.lineno, entry.line) == ("orlask.py", 19, "return x + y")

def fork_child():
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if child_checks() else 3
        finally:
            os._exit(code)
    return pid

def reap(pids):
    '''Waits for the children: their exit codes, None for one killed as hung.'''
    deadline = time.monotonic() + CHILD_TIMEOUT
    codes = {}
    while len(codes) < len(pids):
        for pid in pids:
            if pid in codes:
                continue
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes[pid] = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8
        if time.monotonic() > deadline:
            for pid in pids:
                if pid not in codes:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    codes[pid] = None
        time.sleep(0.005)
    return [codes[pid] for pid in pids]

def start(threads):
    assert "linecache" not in sys.modules, "linecache imported before the threads start"
    for thread in threads:
        thread.start()

def fail_once():
    try:
        orlask.sum(1, "a")
    except TypeError:
        pass
"""

# First failures on other threads while the main thread forks.
FIRST_FAILURES = """
threads = [threading.Thread(target=fail_once) for _ in range({threads})]
start(threads)
pids = []
for _ in range({forks}):
    pids.append(fork_child())
    time.sleep(0.0005)
for thread in threads:
    thread.join()
print(reap(pids))
"""

# multiprocessing's fork start method forks the same way.
MULTIPROCESSING = """
import multiprocessing, multiprocessing.popen_fork

def target():
    sys.exit(0 if child_checks() else 3)

context = multiprocessing.get_context("fork")
processes = [context.Process(target=target) for _ in range({forks})]
threads = [threading.Thread(target=fail_once) for _ in range({threads})]
start(threads)
for process in processes:
    process.start()
    time.sleep(0.0005)
for thread in threads:
    thread.join()
codes = []
for process in processes:
    process.join(CHILD_TIMEOUT)
    if process.exitcode is None:
        process.kill()
        process.join()
        codes.append(None)
    else:
        codes.append(process.exitcode)
print(codes)
"""

# Failing calls at every key of the code cache and its inserts on other
# threads, without end, while the main thread forks: on a free-threaded
# build the cache's lock is taken by those threads at any moment.
CACHE_INSERTS = """
import _orlask_testing as testing
import vintra_runtime
vintra_runtime.cline_in_traceback = True
stop = threading.Event()

def fail_everywhere(index):
    line = 1
    while not stop.is_set():
        for args in [(1, "a"), (1,), (1, 2, 3)]:
            try:
                orlask.sum(*args)
            except TypeError:
                pass
        try:
            testing.raise_with_entry("orlask.sum", 0, 100 + index * 100000 + line)
        except TypeError:
            pass
        line += 1

threads = [threading.Thread(target=fail_everywhere, args=(i,)) for i in range({threads})]
start(threads)
pids = []
for _ in range({forks}):
    pids.append(fork_child())
    time.sleep(0.002)
stop.set()
for thread in threads:
    thread.join()
print(reap(pids))
"""


# A fork while another thread holds the code cache's lock, detached as it
# is while it waits inside the interning for a lock of the interpreter's:
# the child has no such thread, and its failures at the cache's keys must
# not wait for it (on a free-threaded build; with the GIL the lock is the
# GIL's).
CACHE_LOCK_HELD = """
import _orlask_testing as testing
whole_checks = child_checks

def child_checks():
    try:
        testing.raise_with_entry("orlask.sum", 0, 4242)
    except TypeError:
        pass
    return whole_checks()

holders = [threading.Thread(target=testing.hold_cache_lock, args=(0.3,)) for _ in range({threads})]
start(holders)
time.sleep(0.1)
pids = [fork_child() for _ in range({forks})]
for holder in holders:
    holder.join()
print(reap(pids))
"""


def run_script(tmp_path, body):
    require_testing_for(body)
    script = tmp_path / "forks.py"
    script.write_text(textwrap.dedent(HARNESS) + textwrap.dedent(body))
    environment = dict(os.environ)
    if TESTING_PATH:
        environment["PYTHONPATH"] = os.pathsep.join(p for p in (TESTING_PATH, environment.get("PYTHONPATH")) if p)
    process = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", str(script)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=240,
    )
    assert process.returncode == 0, process.stderr
    return eval(process.stdout.strip().splitlines()[-1])


ROWS = {
    "first failures on four threads": (FIRST_FAILURES, 4, 12, 4),
    "first failure on one thread": (FIRST_FAILURES, 1, 12, 4),
    "multiprocessing's fork start method": (MULTIPROCESSING, 4, 6, 3),
    "failing calls and cache inserts": (CACHE_INSERTS, 4, 20, 2),
    "the code cache's lock held by another thread": (CACHE_LOCK_HELD, 1, 2, 1),
}


@pytest.mark.parametrize("row", ROWS)
def test_children_forked_while_threads_fail_work(tmp_path, row):
    """Every child fails sum with its line and exits: none inherits the
    line cache's import, or a lock of the module, half-made."""
    body, threads, forks, rounds = ROWS[row]
    if row == "failing calls and cache inserts" and FREE_THREADED:
        rounds *= 3
    for _ in range(rounds):
        codes = run_script(tmp_path, body.format(threads=threads, forks=forks))
        assert codes == [0] * forks, f"exit codes of the children (None: hung): {codes}"
