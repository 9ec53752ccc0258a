"""Measurements run inside one interpreter's benchmark venv (driven by run.py).

    python measure.py check              candidates give the right results
    python measure.py time R MS          R interleaved rounds, loops of ~MS ms
    python measure.py callgrind N [K/M [MODULE DIR]]
                                         under valgrind: dumps per loop of N, 2N
                                         (shard K of M; first the import of MODULE)
    python measure.py memory MODULE      tracemalloc growth of importing MODULE
    python measure.py gil MODULE         the GIL stays disabled on importing MODULE
                                         (free-threaded builds)

Each prints one JSON object on stdout. The extension directory comes first
on sys.path (run.py passes it in BENCH_EXT_DIR).
"""

import gc
import itertools
import json
import os
import sys
import time

if os.environ.get("BENCH_EXT_DIR"):
    sys.path.insert(0, os.environ["BENCH_EXT_DIR"])

FORMS = {
    "pos": "f(2, 3)",
    "kw": "f(x=2, y=3)",
    "mixed": "f(2, y=3)",
    "fail": 'f(1, "a")',
}
POSITIONAL_ONLY = ("pos", "fail")
# The floor as it was at commit 61c2b5a: its failing call leaves the line
# cache alone.
FLOOR_61C2B5A = "floor at 61c2b5a"

# Loop bodies, at the indentation of the loop template below.
BODIES = {
    "pos": "        f(2, 3)",
    "kw": "        f(x=2, y=3)",
    "mixed": "        f(2, y=3)",
    "fail": '        try:\n            f(1, "a")\n        except TypeError:\n            pass',
    "empty": "        pass",
}

LOOP = """
def loop(f, n, repeat=repeat, clock=perf_counter_ns):
    it = repeat(None, n)
    t0 = clock()
    for _ in it:
{body}
    return clock() - t0
"""


def python_add(x, y):
    return x + y


def candidates(want_orlask=True):
    """(name, callable, forms) in table order."""
    import operator

    import bench_floor
    import bench_floor_61c2b5a
    import bench_peers

    found = []
    if want_orlask:
        import orlask

        found.append(("orlask.sum", orlask.sum, tuple(FORMS)))
    found.append(("floor", bench_floor.add, tuple(FORMS)))
    found.append(("floor, no entry", bench_floor.add_noentry, ("fail",)))
    found.append((FLOOR_61C2B5A, bench_floor_61c2b5a.add, ("fail",)))
    found.append(("python def", python_add, tuple(FORMS)))
    found.append(("operator.add", operator.add, POSITIONAL_ONLY))
    found.append(("PyArg_ParseTupleAndKeywords", bench_peers.add_varargs, tuple(FORMS)))
    found.append(("METH_FASTCALL, by hand", bench_peers.add_fastcall, tuple(FORMS)))
    try:
        import bench_pybind
    except ImportError:
        pass
    else:
        found.append(("pybind11", bench_pybind.add, tuple(FORMS)))
    return found


def make_loop(form):
    """A fresh loop function per case, so each call site specialises alone."""
    namespace = {"repeat": itertools.repeat, "perf_counter_ns": time.perf_counter_ns}
    source = LOOP.format(body=BODIES[form])
    exec(compile(source, "<loop %s>" % form, "exec"), namespace)
    return namespace["loop"]


def cases(want_orlask):
    """[(key, callable, loop)] for every candidate and form it supports, plus
    the empty loop under the key "empty"."""
    only = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))
    found = [("empty", None, make_loop("empty"))]
    for name, fn, forms in candidates(want_orlask):
        for form in forms:
            key = "%s|%s" % (name, form)
            if not only or key in only:
                found.append((key, fn, make_loop(form)))
    return found


def traceback_entries(fn):
    try:
        fn(1, "a")
    except TypeError as exc:
        tb = exc.__traceback__
    else:
        return None
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return entries[1:]  # drop this function's own entry


def check(want_orlask):
    """Every candidate computes 2 + 3 in every form it supports and raises
    TypeError for 1 + "a"; the floors' traceback entries are as designed."""
    errors = []
    calls = {"pos": lambda f: f(2, 3), "kw": lambda f: f(x=2, y=3), "mixed": lambda f: f(2, y=3)}
    names = []
    for name, fn, forms in candidates(want_orlask):
        names.append(name)
        for form in forms:
            if form == "fail":
                try:
                    fn(1, "a")
                except TypeError:
                    pass
                except BaseException as exc:  # noqa: BLE001 - reported, not hidden
                    errors.append("%s: %s raised %r, not TypeError" % (name, FORMS[form], exc))
                else:
                    errors.append("%s: %s did not raise" % (name, FORMS[form]))
                continue
            try:
                got = calls[form](fn)
            except BaseException as exc:  # noqa: BLE001
                errors.append("%s: %s raised %r" % (name, FORMS[form], exc))
                continue
            if got != 5:
                errors.append("%s: %s returned %r, not 5" % (name, FORMS[form], got))
    import bench_floor
    import bench_floor_61c2b5a

    expected = {
        "floor": [("floor.py", 19, "floor.add")],
        "floor, no entry": [],
        FLOOR_61C2B5A: [("floor.py", 19, "floor.add")],
    }
    if want_orlask:
        import orlask

        expected["orlask.sum"] = [("orlask.py", 19, "orlask.sum")]
        fns = {"orlask.sum": orlask.sum}
    else:
        fns = {}
    fns.update(
        {"floor": bench_floor.add, "floor, no entry": bench_floor.add_noentry, FLOOR_61C2B5A: bench_floor_61c2b5a.add}
    )
    for name, want in expected.items():
        got = traceback_entries(fns[name])
        if got != want:
            errors.append("%s: traceback entries %r, expected %r" % (name, got, want))
    # The floor's failing call puts its lines where linecache looks, as
    # orlask's does; a cleared line cache gets them back at the next failure.
    import linecache

    for name, file, fn in [("floor", "floor.py", bench_floor.add)] + (
        [("orlask.sum", "orlask.py", fns["orlask.sum"])] if want_orlask else []
    ):
        linecache.clearcache()
        traceback_entries(fn)
        if linecache.getline(file, 19) != "    return x + y\n":
            errors.append("%s: line 19 of %s in the line cache is %r" % (name, file, linecache.getline(file, 19)))
    return {"candidates": names, "errors": errors, "sizeof": sizes(want_orlask)}


def sizes(want_orlask):
    import bench_floor

    out = {"floor": sys.getsizeof(bench_floor.add)}
    if want_orlask:
        import orlask

        out["orlask.sum"] = sys.getsizeof(orlask.sum)
    return out


def calibrate(fn, loop, target_ns):
    """Warm the case up, then pick a call count that lasts about target_ns."""
    n = 64
    loop(fn, 2000)
    while True:
        elapsed = loop(fn, n)
        if elapsed >= target_ns / 8 or n >= 1 << 26:
            return max(256, int(n * target_ns / max(elapsed, 1)))
        n *= 4


def time_rounds(want_orlask, rounds, target_ms):
    """ns per iteration of every case in every round. A round times every
    form in turn, and within a form the empty loop and every candidate, so
    that a candidate and the floor are timed close together; the order of
    the forms and of the candidates within a form rotates from round to
    round."""
    todo = cases(want_orlask)
    target_ns = target_ms * 1e6
    counts = {key: calibrate(fn, loop, target_ns) for key, fn, loop in todo}
    empty = todo[0]
    groups = {}
    for case in todo[1:]:
        groups.setdefault(case[0].rsplit("|", 1)[1], []).append(case)
    forms = list(groups)
    per_round = {key: [] for key, _, _ in todo}
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            for form in rotated(forms, r):
                for key, fn, loop in [empty] + rotated(groups[form], r):
                    n = counts[key]
                    per_round[key].append(loop(fn, n) / n)
    finally:
        if gc_was_enabled:
            gc.enable()
    return {"ns": per_round, "calls": counts}


def rotated(items, r):
    """items shifted by r, reversed on odd r."""
    shift = r % len(items)
    out = items[shift:] + items[:shift]
    return out[::-1] if r % 2 else out


def callgrind(want_orlask, n, first_import=None, shard=(0, 1)):
    """Under callgrind: for every case of this shard (index i with
    i % shard[1] == shard[0]; the empty loop is in every shard), one dump
    after n calls and one after 2n calls, labelled "key|1" and "key|2"; their
    difference over n is the instruction count of one call (start-up and
    dump cost cancel). first_import=(module, directory) first counts that
    import, before anything loads a C++ runtime (see import_callgrind)."""
    import bench_callgrind as cg

    if not cg.running():
        raise SystemExit("callgrind mode must run under valgrind --tool=callgrind")
    labels = []
    if first_import:
        labels += import_callgrind(*first_import)["labels"]
    todo = cases(want_orlask)
    todo = todo[:1] + [case for i, case in enumerate(todo[1:]) if i % shard[1] == shard[0]]
    gc.disable()
    for key, fn, loop in todo:
        loop(fn, max(n, 300))  # warm-up: the call sites specialise
        for factor in (1, 2):
            label = "%s|%d" % (key, factor)
            cg.zero()
            loop(fn, factor * n)
            cg.dump(label)
            labels.append(label)
    return {"labels": labels, "n": n}


def import_callgrind(module_name, directory):
    """Under callgrind: one dump holding exactly `import module_name` from
    `directory` (first on sys.path). "first+module" imports `first` before
    counting, then counts the import of `module`."""
    import bench_callgrind as cg

    if not cg.running():
        raise SystemExit("import-callgrind mode must run under valgrind --tool=callgrind")
    label = "import|%s" % module_name
    *before, module_name = module_name.split("+")
    for name in before:
        __import__(name)
    sys.path.insert(0, directory)
    # A collection that the import happens to trigger would count the state
    # of this process, not the module: start from an empty young generation.
    gc.collect()
    cg.zero()
    __import__(module_name)
    cg.dump(label)
    return {"labels": [label]}


def memory(module_name):
    """Bytes that tracemalloc sees held after importing module_name."""
    import tracemalloc

    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    module = __import__(module_name)
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    out = {"module": module_name, "bytes": grown}
    fn = getattr(module, "sum", None)
    if fn is not None:
        out["sizeof_sum"] = sys.getsizeof(fn)
    return out


def gil(module_name):
    """Whether importing module_name leaves the GIL disabled. Run with
    -W error::RuntimeWarning: a module that does not declare itself free of
    the GIL then fails to import, with the interpreter's warning."""
    errors = []
    try:
        __import__(module_name)
    except RuntimeWarning as exc:
        errors.append(str(exc))
    enabled = sys._is_gil_enabled()
    if enabled and not errors:
        errors.append("the GIL is enabled after the import")
    return {"module": module_name, "gil_enabled": enabled, "errors": errors}


def main(argv):
    want_orlask = os.environ.get("BENCH_WITHOUT_ORLASK") != "1"
    mode = argv[1]
    if mode == "check":
        result = check(want_orlask)
    elif mode == "time":
        result = time_rounds(want_orlask, int(argv[2]), float(argv[3]))
    elif mode == "callgrind":
        first = (argv[4], argv[5]) if len(argv) > 5 else None
        shard = tuple(int(x) for x in argv[3].split("/")) if len(argv) > 3 else (0, 1)
        result = callgrind(want_orlask, int(argv[2]), first, shard)
    elif mode == "memory":
        result = memory(argv[2])
    elif mode == "gil":
        result = gil(argv[2])
    else:
        raise SystemExit("unknown mode %r" % mode)
    json.dump(result, sys.stdout)
    sys.stdout.write("\n")
    return 1 if result.get("errors") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
