"""Failures of sum inside the user code that a traceback entry runs, and at
the interpreter's recursion limit. A failure inside the switch's truth test
or inside the comparison of a line-cache key makes its own entry without
running user code, so that nested failures do bounded work instead of
recursing through the entry; at the recursion limit the entry's user code
meets RecursionError, which stops the entry's later steps and is discarded.
Every program runs in a fresh interpreter and must end with exit 0, nothing
on stderr (no "Fatal Python error"), and the failing call's own TypeError
with its entry."""

import json
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from common import ADD_ERROR, HOSTILE_PRELUDE
from conftest import fresh_python

OFF = f"TypeError: {ADD_ERROR} [orlask.sum:19]"
ON = f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]"


def run(program, env=None):
    process = fresh_python(HOSTILE_PRELUDE + program, check=False, env=env, args=("-X", "dev"), timeout=120)
    assert (process.returncode, process.stderr) == (0, ""), f"exit {process.returncode}:\n{process.stderr}"
    return process.stdout.splitlines()


SWITCH_FAILS = """
import orlask, vintra_runtime
inner = []


class Switch:
    def __bool__(self):
{body}
        return True


vintra_runtime.cline_in_traceback = Switch()
print(outcome(orlask.sum, 1, "a"))
print(inner)
"""


@pytest.mark.parametrize(
    "body, outer, inner",
    [
        (
            # The inner failure's entry reads no switch: it is off there.
            """
        try:
            orlask.sum(1, "a")
        except TypeError as error:
            inner.append(described(error))
""",
            ON,
            [OFF],
        ),
        (
            # What the truth test raises is discarded: the switch counts as off.
            """
        inner.append("called")
        orlask.sum(1, "a")
""",
            OFF,
            ["called"],
        ),
        (
            # The second inner failure, after the first one's entry has
            # ended, still reads no switch: the truth test runs once.
            """
        inner.append("called")
        for _ in range(2):
            try:
                orlask.sum(1, "a")
            except TypeError as error:
                inner.append(described(error))
""",
            ON,
            ["called", OFF, OFF],
        ),
    ],
    ids=["caught", "raised out of the truth test", "two caught in one truth test"],
)
def test_switch_whose_truth_test_fails_a_call_runs_once(body, outer, inner):
    assert run(SWITCH_FAILS.format(body=body.strip("\n"))) == [outer, repr(inner)]


# Every frame of a recursion that ran into the limit fails a call of sum on
# the way back, the deepest ones with the limit at hand: each gets its
# TypeError with its entry, or the interpreter's RecursionError before sum
# runs. What the entries at the limit meet (the switch's truth test, the
# line cache's import) stops there and leaves nothing behind.
AT_THE_LIMIT = """
import orlask, vintra_runtime
{prepare}
seen = set()


def dive(depth):
    try:
        dive(depth + 1)
    except RecursionError:
        pass
    try:
        orlask.sum(1, "a")
    except (TypeError, RecursionError) as error:
        tb, entry = error.__traceback__, None
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "orlask.py":
                entry = f"{{tb.tb_frame.f_code.co_name}}:{{tb.tb_lineno}}"
            tb = tb.tb_next
        seen.add(f"{{type(error).__name__}} [{{entry}}]")


dive(0)
import traceback
print(json.dumps(sorted(seen)))
print(outcome(orlask.sum, 1, "a"))
try:
    orlask.sum(1)
except TypeError as error:
    print(traceback.format_exception(type(error), error, error.__traceback__)[-2].splitlines()[-1])
"""
SEEN_ON = "TypeError [orlask.sum (orlask.cpp:1088):19]"
SEEN_OFF = "TypeError [orlask.sum:19]"
REFUSED = "RecursionError [None]"
# 3.8 lets a thread that met the limit go 50 frames beyond it until it has
# unwound far below it: a truth test one frame deep does not meet it again.
TRUTH_TEST_MEETS_THE_LIMIT = sys.version_info >= (3, 9)


@pytest.mark.parametrize(
    "prepare, required, allowed",
    [
        ("import linecache\nvintra_runtime.cline_in_traceback = True", {SEEN_ON}, {SEEN_ON, REFUSED}),
        (
            # The truth test is Python code: at the limit it raises.
            """
import linecache


class Switch:
    def __bool__(self):
        return True


vintra_runtime.cline_in_traceback = Switch()
""",
            {SEEN_ON, SEEN_OFF} if TRUTH_TEST_MEETS_THE_LIMIT else {SEEN_ON},
            {SEEN_ON, SEEN_OFF, REFUSED},
        ),
        (
            # The entries at the limit fail to import it, which stops the
            # switch's step (on 3.8, within its margin past the limit, they
            # do not try, and read the switch True); traceback is imported
            # afresh after the recursion, with the line cache that the
            # entries imported.
            'sys.modules.pop("linecache", None)\nsys.modules.pop("traceback", None)\n'
            "vintra_runtime.cline_in_traceback = True",
            {SEEN_ON, SEEN_OFF} if TRUTH_TEST_MEETS_THE_LIMIT else {SEEN_ON},
            {SEEN_ON, SEEN_OFF, REFUSED},
        ),
    ],
    ids=["switch on", "switch with a Python truth test", "line cache not imported yet"],
)
def test_failing_calls_at_the_recursion_limit(prepare, required, allowed):
    seen, last, shown = run("import json\n" + AT_THE_LIMIT.format(prepare=prepare))
    seen = set(json.loads(seen))
    assert required <= seen <= allowed, seen
    assert (last, shown) == (ON, "    def sum(x, y):")


# A key of the line cache that hashes like the script's name, so that every
# lookup of the script's lines compares with it, and whose comparison fails
# a call of sum, catching only TypeError. The failing calls are made at each
# frame of a recursion D deep, and at each frame of one that ran into the
# limit; the comparisons must stay linear in the number of failing calls.
# The hash seed moves the key and the script's entry in the cache's table
# (and every other str in the interpreter's dicts), so each of sixteen
# seeds runs in a process of its own.
NESTED_IN_A_KEY = """
import json, linecache
import orlask
comparisons = [0]
# Past this many comparisons in one recursion the key fails no call: work
# that grows with the depth of the nesting still ends, with its count.
BUDGET = 20000


class Key(str):
    def __hash__(self):
        return hash("orlask.py")

    def __eq__(self, other):
        comparisons[0] += 1
        if comparisons[0] <= BUDGET:
            try:
                orlask.sum(1, "a")
            except TypeError:
                pass
        return False


linecache.cache[Key("not orlask.py")] = (1, None, ["\\n"], "not orlask.py")
failing = [0]


def fail():
    failing[0] += 1
    orlask.sum(1, "a")


def nest(depth):
    if depth:
        nest(depth - 1)
    try:
        fail()
    except TypeError:
        pass


def dive():
    try:
        dive()
    except RecursionError:
        pass
    try:
        fail()
    except (TypeError, RecursionError):
        pass


counts = {}
for name, recursion in (("depth 50", lambda: nest(50)), ("recursion limit", dive)):
    comparisons[0] = failing[0] = 0
    recursion()
    counts[name] = [failing[0], comparisons[0]]
counts["last"] = outcome(orlask.sum, 1, "a")
counts["lines"] = linecache.getline("orlask.py", 19)
print(json.dumps(counts))
"""


def nested_counts(seed):
    return seed, json.loads(run(NESTED_IN_A_KEY, env={"PYTHONHASHSEED": str(seed)})[0])


def test_failures_nested_in_a_line_cache_key_do_linear_work():
    with ThreadPoolExecutor(max_workers=4) as pool:
        counts = dict(pool.map(nested_counts, range(16)))
    shown = "\n".join(f"seed {seed}: {found}" for seed, found in counts.items())
    for found in counts.values():
        assert (found["last"], found["lines"]) == (OFF, "    return x + y\n"), shown
        for name in ("depth 50", "recursion limit"):
            failing, comparisons = found[name]
            assert failing > (50 if name == "depth 50" else 100), shown
            assert comparisons <= 4 * failing + 10, shown


# A switch whose truth test recurses without end, and failing calls on the
# way back from a recursion that ran into the limit. 3.8 lets a thread that
# met the limit run on past it while it unwinds, up to a margin past which
# the interpreter gives up ("Cannot recover from stack overflow"): there an
# entry runs no user code, its switch counting as on only when it is True
# itself, and 3.9 and later raise RecursionError in the truth test, which
# stops the entry's steps. The hash seed moves every str in the
# interpreter's dicts, and so where the line cache's lookups and the
# switch's meet the limit: each seed runs in a process of its own.
ENDLESS_TRUTH_TEST = """
import orlask, vintra_runtime
{prepare}


class Switch:
    def __bool__(self):
        return bool(self)


vintra_runtime.cline_in_traceback = {switch}
seen = set()


def dive():
    try:
        dive()
    except RecursionError:
        pass
    try:
        orlask.sum(1, "a")
    except (TypeError, RecursionError) as error:
        seen.add(type(error).__name__)


dive()
print(sorted(seen))
vintra_runtime.cline_in_traceback = True
print(outcome(orlask.sum, 1, "a"))
"""

ENDLESS_ROWS = {
    "endless truth test": ("import linecache", "Switch()"),
    "endless truth test, line cache not imported yet": ('sys.modules.pop("linecache", None)', "Switch()"),
    "switch True, line cache not imported yet": ('sys.modules.pop("linecache", None)', "True"),
}


def endless_outcome(row, seed):
    prepare, switch = ENDLESS_ROWS[row]
    return run(ENDLESS_TRUTH_TEST.format(prepare=prepare, switch=switch), env={"PYTHONHASHSEED": str(seed)})


@pytest.mark.parametrize("row", ENDLESS_ROWS)
def test_failures_past_the_recursion_limit_under_every_hash_seed(row):
    """No seed gives a fatal error: every failure made on the way back is
    its TypeError (or the interpreter's RecursionError before sum runs),
    and the module works afterwards."""
    seeds = [0, 1, 2, 3, 5, 8, 9, 13, 21, 34]
    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(lambda seed: endless_outcome(row, seed), seeds))
    for seed, (seen, last) in zip(seeds, outcomes):
        assert "TypeError" in seen, (seed, seen)
        assert last == ON, (seed, last)
