"""Cost of calling orlask.sum beside its peers and the floor of its design,
on every interpreter that tools/matrix.py gives the bench check: those of
pyenv's that are installed, the free-threaded one (the build of
tests/free-threaded, or the interpreter that ORLASK_FREE_THREADED_PYTHON
names), and those of Debian's unstable distribution, inside the root that
tests/unstable-root makes (the part of the run for those runs there, and
its results join the summary).

    bench/run [--quick] [--python 3.12 ...] [--without-orlask] [--annotate FORM]

`--python 3.13` is the build with the GIL only; `--python 3.13t` the
free-threaded one.

For each interpreter: a venv under bench/.build/<version>/ with pybind11,
scikit-build-core and orlask (pip install of the repository, rebuilt when its
sources change), and the floor and peer extensions built there with CMake.
Then, per interpreter: ns per call (all candidates interleaved in one
process, rounds in rotated order), instructions per call under callgrind,
import time against an empty extension, and memory held after import.
Missed targets are printed, not failed; wrong results and failed steps exit 1.
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
BUILD = BENCH / ".build"
MEASURE = BENCH / "measure.py"
sys.path.insert(0, str(ROOT / "tools"))
import matrix  # noqa: E402  (the table of interpreters, beside the other tools)

ROWS = matrix.interpreters(check="bench")
PYENV_MINORS = tuple(row.name for row in ROWS if row.source == matrix.PYENV)
UNSTABLE_MINORS = tuple(row.name for row in ROWS if row.source == matrix.UNSTABLE_ROOT)
# The free-threaded build's row, and the variable that names its
# interpreter instead of tests/free-threaded's build.
FREE_THREADED_ROW = next((row for row in ROWS if row.free_threaded), None)
FREE_THREADED = FREE_THREADED_ROW.name if FREE_THREADED_ROW else None
FREE_THREADED_ENV = "ORLASK_FREE_THREADED_PYTHON"
# Set by tests/unstable-root's run for the part of the run inside the root.
IN_ROOT = bool(os.environ.get("ORLASK_IN_UNSTABLE_ROOT"))
FORMS = ("pos", "kw", "mixed", "fail")
FORM_TITLES = {"pos": "f(2, 3)", "kw": "f(x=2, y=3)", "mixed": "f(2, y=3)", "fail": 'f(1, "a") caught'}
TIME_TARGET = 1.05
IMPORT_TARGET = 1.10
PEER_PIP = ("pybind11", "scikit-build-core")
# The floor as it was at commit 61c2b5a (bench/ext/floor_61c2b5a.cpp), which
# the failing call is also measured against.
FLOOR_61C2B5A = "floor at 61c2b5a"


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- settings


class Mode:
    def __init__(self, quick):
        self.quick = quick
        self.rounds = 3 if quick else 25
        self.loop_ms = 2.0 if quick else 20.0
        self.callgrind_n = 200 if quick else 5000
        self.import_runs = 5 if quick else 31


# ------------------------------------------------------------- interpreters


def tool_env():
    """The environment for builds: pyenv's shims left out of PATH, so that
    cmake, ninja and python are the real ones, not the global version's;
    and no PYTHON_GIL, which the run sets itself where it needs it."""
    env = dict(os.environ)
    parts = [p for p in env.get("PATH", "").split(os.pathsep) if "/.pyenv/shims" not in p]
    env["PATH"] = os.pathsep.join(parts)
    env.pop("PYENV_VERSION", None)
    env.pop("PYTHONPATH", None)
    env.pop("PYTHON_GIL", None)
    return env


def matches(version, wanted):
    return not wanted or any(version == w or version.startswith(w + ".") for w in wanted)


def version_key(version):
    """Sort key of "3.12.1" or "3.13t": a free-threaded row after the
    versions of its minor with the GIL."""
    numbers = [int(x) for x in re.findall(r"\d+", version)]
    return (numbers[0], numbers[1], version.endswith("t"), *numbers[2:])


def python_version(exe):
    return subprocess.run(
        [exe, "-c", "import platform; print(platform.python_version())"],
        capture_output=True,
        text=True,
        check=True,
        env=tool_env(),
    ).stdout.strip()


def root_interpreters(wanted):
    """{version: python executable} of the unstable root's interpreters,
    from inside it."""
    result = {}
    for minor in UNSTABLE_MINORS:
        try:
            exe = matrix.python_of(matrix.interpreter(minor))
        except matrix.MatrixError as error:
            raise BenchError(str(error)) from None
        version = python_version(exe)
        if matches(version, wanted):
            result[version] = exe
    return result


def wants_root(wanted):
    """Whether a run on the host has the unstable root's part too."""
    return not IN_ROOT and (
        not wanted
        or any(w == m or w.startswith(m + ".") or m.startswith(w + ".") for w in wanted for m in UNSTABLE_MINORS)
    )


def free_threaded_interpreter():
    """The free-threaded row's interpreter: the one that
    ORLASK_FREE_THREADED_PYTHON names, else tests/free-threaded's build (made
    first, which does nothing when it is there)."""
    exe = os.environ.get(FREE_THREADED_ENV)
    if not exe:
        script = ROOT / "tests" / "free-threaded"
        if not script.exists():
            raise BenchError(
                "no free-threaded interpreter for %s: tests/free-threaded is missing and %s is unset"
                % (FREE_THREADED, FREE_THREADED_ENV)
            )
        BUILD.mkdir(parents=True, exist_ok=True)
        log = BUILD / "free-threaded-make.log"
        log.write_text("")
        print("tests/free-threaded make (log: %s)" % log)
        sys.stdout.flush()
        run_logged([script, "make"], log, tool_env())
        exe = matrix.python_of(FREE_THREADED_ROW)
    probe = (
        "import platform, sys, sysconfig; print(platform.python_version(),"
        " '%%d.%%d' %% sys.version_info[:2] == %r and sysconfig.get_config_var('Py_GIL_DISABLED') == 1)"
        % FREE_THREADED_ROW.minor
    )
    proc = (
        subprocess.run([exe, "-c", probe], capture_output=True, text=True, env=tool_env())
        if Path(exe).is_file()
        else None
    )
    if proc is None or proc.returncode != 0:
        raise BenchError("no free-threaded interpreter for %s: %s does not run" % (FREE_THREADED, exe))
    version, fits = proc.stdout.split()
    if fits != "True":
        raise BenchError("%s (CPython %s) is not a free-threaded CPython %s" % (exe, version, FREE_THREADED_ROW.minor))
    print("free-threaded interpreter: %s (CPython %s)" % (exe, version))
    return exe


def find_interpreters(wanted):
    """{version: python executable} for the newest installed patch release
    of each of pyenv's rows and the free-threaded row, or inside the
    unstable root its rows."""
    if IN_ROOT:
        return root_interpreters(wanted)
    if shutil.which("pyenv"):
        result = {}
        for minor in PYENV_MINORS:
            exe = matrix.pyenv_python(minor)
            if exe is not None:
                result[python_version(exe)] = exe
    else:
        print("pyenv not found: benchmarking only %s" % sys.executable)
        v = "%d.%d.%d" % sys.version_info[:3]
        result = {v: sys.executable}
    result = {v: p for v, p in result.items() if matches(v, wanted)}
    if FREE_THREADED and matches(FREE_THREADED, wanted):
        result[FREE_THREADED] = free_threaded_interpreter()
    order = sorted(result, key=version_key)
    return {v: result[v] for v in order}


class Interp:
    def __init__(self, version, base, build):
        self.version = version
        self.base = base
        self.free_threaded = version == FREE_THREADED
        # Interpreter options of every measuring process: none. Every module
        # measured declares that it runs without the GIL, which gil_check
        # proves before the free-threaded row is measured.
        self.python_args = []
        self.dir = build / version
        self.venv = self.dir / "venv"
        self.python = self.venv / "bin" / "python"
        self.ext_build = self.dir / "ext"
        self.ext_dir = self.ext_build / "lib"
        self.import_dir = self.dir / "import"
        self.log = self.dir / "setup.log"


# -------------------------------------------------------------------- setup


def run_logged(cmd, log, env=None, cwd=None):
    with open(log, "a") as fh:
        fh.write("\n$ %s\n" % " ".join(str(c) for c in cmd))
        fh.flush()
        t0 = time.monotonic()
        proc = subprocess.run([str(c) for c in cmd], stdout=fh, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        fh.write("[%.1f s]\n" % (time.monotonic() - t0))
    if proc.returncode != 0:
        tail = Path(log).read_text().splitlines()[-25:]
        raise BenchError("failed (%d): %s\n    %s" % (proc.returncode, " ".join(map(str, cmd)), "\n    ".join(tail)))


def orlask_sources_digest():
    digest = hashlib.sha256()
    paths = [ROOT / "CMakeLists.txt", ROOT / "pyproject.toml"]
    for top in ("src", "include", "cmake"):
        if (ROOT / top).is_dir():
            paths.extend(p for p in sorted((ROOT / top).rglob("*")) if p.is_file())
    for p in paths:
        if p.is_file():
            digest.update(str(p.relative_to(ROOT)).encode())
            digest.update(p.read_bytes())
    return digest.hexdigest()


def cmake_usable(env):
    exe = shutil.which("cmake", path=env["PATH"])
    if not exe:
        return False
    out = subprocess.run([exe, "--version"], capture_output=True, text=True, env=env).stdout
    m = re.search(r"version (\d+)\.(\d+)", out)
    return bool(m) and (int(m.group(1)), int(m.group(2))) >= (3, 18)


def setup(interp, with_orlask, with_pybind11):
    """Venv, pip packages, orlask and the bench extensions of one interpreter."""
    interp.dir.mkdir(parents=True, exist_ok=True)
    interp.log.write_text("")
    env = tool_env()
    # The base interpreter's pip installs into a venv made without one
    # (ensurepip costs more than everything else of a warm setup).
    base_pip = subprocess.run([interp.base, "-m", "pip", "--version"], capture_output=True, env=env).returncode == 0
    if not interp.python.exists():
        run_logged([interp.base, "-m", "venv", *(["--without-pip"] if base_pip else []), interp.venv], interp.log, env)
    env["PATH"] = str(interp.venv / "bin") + os.pathsep + env["PATH"]
    env["VIRTUAL_ENV"] = str(interp.venv)
    has_own_pip = (
        subprocess.run([interp.python, "-m", "pip", "--version"], capture_output=True, env=env).returncode == 0
    )
    if has_own_pip:
        pip = [interp.python, "-m", "pip", "--disable-pip-version-check"]
    else:
        pip = [interp.base, "-m", "pip", "--disable-pip-version-check", "--python", interp.python]

    wanted = list(PEER_PIP)
    if not cmake_usable(env):
        wanted += ["cmake", "ninja"]
    stamp = interp.dir / "pip.stamp"
    if not stamp.exists() or stamp.read_text() != " ".join(wanted):
        run_logged(pip + ["install", "-q", "--no-compile"] + wanted, interp.log, env)
        stamp.write_text(" ".join(wanted))

    if with_orlask:
        stamp = interp.dir / "orlask.stamp"
        digest = orlask_sources_digest() + " unstripped"
        if not stamp.exists() or stamp.read_text() != digest:
            run_logged(
                pip
                + [
                    "install",
                    "-q",
                    "--no-compile",
                    "--no-build-isolation",
                    "--no-deps",
                    "--force-reinstall",
                    "--config-settings=build-dir=%s" % (interp.dir / "orlask-build"),
                    # symbols kept for --annotate; the code is the same
                    "--config-settings=install.strip=false",
                    ROOT,
                ],
                interp.log,
                env,
            )
            stamp.write_text(digest)

    cmake = shutil.which("cmake", path=env["PATH"])
    configure = [
        cmake,
        "-S",
        BENCH / "ext",
        "-B",
        interp.ext_build,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DPython_EXECUTABLE=%s" % interp.python,
        "-DBENCH_PYBIND11=%s" % ("ON" if with_pybind11 else "OFF"),
    ]
    fresh = not (interp.ext_build / "CMakeCache.txt").exists()
    try:
        run_logged(configure + matrix.cmake_generator(interp.ext_build, env["PATH"]), interp.log, env)
        run_logged([cmake, "--build", interp.ext_build], interp.log, env)
    except BenchError:
        if fresh:
            raise
        shutil.rmtree(interp.ext_build)  # a stale configuration: configure afresh once
        run_logged(configure + matrix.cmake_generator(interp.ext_build, env["PATH"]), interp.log, env)
        run_logged([cmake, "--build", interp.ext_build], interp.log, env)

    # One directory holding both modules of the import comparison, so that
    # finding either costs the same.
    if interp.import_dir.exists():
        shutil.rmtree(interp.import_dir)
    interp.import_dir.mkdir()
    empty = next(interp.ext_dir.glob("bench_empty.*.so"))
    (interp.import_dir / empty.name).symlink_to(empty)
    if with_orlask:
        where = subprocess.run(
            [interp.python, "-I", "-c", "import orlask; print(orlask.__file__)"],
            capture_output=True,
            text=True,
            env=env,
        )
        if where.returncode != 0:
            raise BenchError("import orlask failed:\n" + where.stderr)
        path = Path(where.stdout.strip())
        target = path.parent if path.name.startswith("__init__.") else path
        (interp.import_dir / target.name).symlink_to(target)


# ------------------------------------------------------------ measurements


def measure_env(interp, ext_dir=None, with_orlask=True):
    env = tool_env()
    env["BENCH_EXT_DIR"] = str(ext_dir or interp.ext_dir)
    env["PYTHONHASHSEED"] = "0"
    if not with_orlask:
        env["BENCH_WITHOUT_ORLASK"] = "1"
    return env


def run_measure(interp, args, with_orlask, prefix=(), ext_dir=None, extra_env=None, python_args=None):
    env = measure_env(interp, ext_dir, with_orlask)
    env.update(extra_env or {})
    options = interp.python_args if python_args is None else python_args
    proc = subprocess.run(
        [*prefix, str(interp.python), *options, str(MEASURE), *map(str, args)], capture_output=True, text=True, env=env
    )
    lines = proc.stdout.strip().splitlines()
    if not lines:
        raise BenchError(
            "%s: measure.py %s printed nothing (exit %d):\n%s"
            % (interp.version, " ".join(map(str, args)), proc.returncode, proc.stderr[-3000:])
        )
    result = json.loads(lines[-1])
    if proc.returncode != 0 and not result.get("errors"):
        raise BenchError(
            "%s: measure.py %s exit %d:\n%s" % (interp.version, args[0], proc.returncode, proc.stderr[-3000:])
        )
    return result


def gil_check(interp, with_orlask):
    """On the free-threaded build: that importing each of the benchmark's
    extensions leaves the GIL disabled, each in a fresh process with
    PYTHON_GIL unset and the GIL's RuntimeWarning an error. Prints the
    outcome, orlask's as a note; returns the errors."""
    modules = sorted(p.name.split(".")[0] for p in interp.ext_dir.glob("bench_*.so"))
    strict = ["-W", "error::RuntimeWarning"]
    results = {
        m: run_measure(interp, ["gil", m], with_orlask, python_args=strict)
        for m in modules + (["orlask"] if with_orlask else [])
    }
    errors = ["%s: %s" % (m, e) for m in results for e in results[m]["errors"]]
    if not errors:
        print(
            "%s: the GIL stays disabled on importing %s (fresh processes, PYTHON_GIL unset)"
            % (interp.version, ", ".join(results))
        )
    return errors


def valgrind():
    exe = shutil.which("valgrind")
    if exe:
        return exe
    if os.geteuid() == 0 and shutil.which("apt-get"):
        print("valgrind missing: apt-get install -y valgrind")
        subprocess.run(["apt-get", "install", "-y", "-q", "valgrind"], stdout=subprocess.DEVNULL)
        return shutil.which("valgrind")
    return None


def read_callgrind_dumps(out_dir):
    """{label: instructions} from the dumps a client-request run wrote."""
    totals = {}
    for path in out_dir.iterdir():
        label = total = None
        with open(path) as fh:
            for line in fh:
                if line.startswith("desc: Trigger: Client Request: "):
                    label = line.split(": ", 2)[2].split("Client Request: ", 1)[-1].strip()
                elif line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
                    break
        if label is not None and total is not None:
            totals[label] = total
    return totals


def callgrind_run(interp, with_orlask, args, vg, only=None):
    """One measure.py run under callgrind: {label: instructions}, labels,
    and the dump directory."""
    out_dir = Path(tempfile.mkdtemp(prefix="cg-", dir=interp.dir))
    prefix = [
        vg,
        "--tool=callgrind",
        "--dump-line=no",
        "--dump-instr=no",
        "--callgrind-out-file=%s" % (out_dir / "cg.out"),
        "--",
    ]
    try:
        result = run_measure(interp, args, with_orlask, prefix=prefix, extra_env={"BENCH_ONLY": only} if only else None)
        return read_callgrind_dumps(out_dir), result["labels"], out_dir
    except BaseException:
        shutil.rmtree(out_dir, ignore_errors=True)
        raise


def callgrind_jobs(interp, with_orlask, n):
    """Two processes per interpreter: each first counts the import of one of
    orlask and the empty extension (fresh, so both load libstdc++), then the
    calls of half the cases."""
    # orlask registers its script's lines at the import when the line
    # cache's module is there already: "linecache+orlask" counts that import.
    firsts = ["orlask", "bench_empty", "linecache+orlask"] if with_orlask else ["bench_empty"]
    return [["callgrind", n, "%d/%d" % (k, len(firsts)), m, interp.import_dir] for k, m in enumerate(firsts)]


def callgrind_counts(interp, n, runs):
    """Instructions per call of every case (empty loop subtracted), of the
    empty loop, and of each import, from the runs of callgrind_jobs."""
    per_iter = {}
    empties = []
    imports = {}
    for totals, labels, out_dir in runs:
        shutil.rmtree(out_dir, ignore_errors=True)
        for label in labels:
            key, factor = label.rsplit("|", 1)
            if label not in totals:
                raise BenchError("%s: callgrind dump for %s missing" % (interp.version, label))
            if key == "import":
                imports[factor] = totals[label]
            elif factor == "1":
                per_iter[key] = (totals[key + "|2"] - totals[label]) / n
        empties.append(per_iter.pop("empty"))
    empty = statistics.median(empties)
    return {key: value - empty for key, value in per_iter.items()}, empty, imports


def import_times(interp, module_names, runs):
    """us of `import M` (cumulative, -X importtime) in fresh processes, the
    modules alternating run by run."""
    times = {m: [] for m in module_names}
    for r in range(runs):
        order = module_names if r % 2 == 0 else list(reversed(module_names))
        for m in order:
            code = "import sys; sys.path.insert(0, %r); import %s" % (str(interp.import_dir), m)
            proc = subprocess.run(
                [str(interp.python), "-I", *interp.python_args, "-X", "importtime", "-c", code],
                capture_output=True,
                text=True,
                env=tool_env(),
            )
            if proc.returncode != 0:
                raise BenchError("%s: import %s failed:\n%s" % (interp.version, m, proc.stderr[-2000:]))
            for line in proc.stderr.splitlines():
                parts = line.split("|")
                if len(parts) == 3 and parts[2].strip() == m and not parts[2][1:].startswith(" "):
                    times[m].append(int(parts[1].strip()))
            if len(times[m]) != r + 1:
                raise BenchError("%s: no importtime line for %s" % (interp.version, m))
    return times


# ---------------------------------------------------------------- analysis


def quartiles(values):
    s = sorted(values)
    if len(s) < 4:
        return s[0], s[-1]
    q = statistics.quantiles(s, n=4)
    return q[0], q[2]


def timing_stats(raw):
    """Net ns per call (empty loop subtracted) per case: median, best, IQR%,
    and the median of per-round ratios to the floor of the same form."""
    empty = statistics.median(raw["ns"]["empty"])
    net = {k: [v - empty for v in vals] for k, vals in raw["ns"].items() if k != "empty"}
    stats = {}
    for key, vals in net.items():
        name, form = key.rsplit("|", 1)
        med = statistics.median(vals)
        lo, hi = quartiles(vals)
        floor = net.get("floor|" + form)
        ratios = [v / f for v, f in zip(vals, floor)] if floor else None
        stats[key] = {
            "med": med,
            "best": min(vals),
            "iqr": (hi - lo) / med * 100 if med else 0.0,
            "ratio": statistics.median(ratios) if ratios else None,
            "ratio_quartiles": quartiles(ratios) if ratios else None,
        }
    entry = statistics.median(a / b for a, b in zip(net["floor|fail"], net["floor, no entry|fail"]))
    return stats, empty, entry


def fmt_ns(v):
    return "%7.1f" % v if v < 1000 else "%7.0f" % v


def print_report(interp, check, tstats, empty_ns, entry, cg, imports, memory, mode):
    names = check["candidates"]
    print()
    print("=" * 118)
    title = "CPython %s" % interp.version
    if interp.free_threaded:
        title += " (free-threaded%s)" % (", run with " + " ".join(interp.python_args) if interp.python_args else "")
    print(title)
    print(
        "ns per call: median of %d rounds, best, IQR as %% of median, x floor = median of per-round ratios;"
        % (mode.rounds,)
    )
    print(
        "all cases interleaved in one process, grouped by call form, order rotated each round;"
        " the empty loop's median (%.1f ns/iteration) is subtracted" % empty_ns
    )
    head = "%-28s" % "candidate" + "".join("| %-28s" % FORM_TITLES[f] for f in FORMS)
    print(head)
    print("%-28s" % "" + "| {:>7} {:>7} {:>4} {:>6} ".format("median", "best", "iqr", "xfloor") * len(FORMS))
    for name in names:
        cells = []
        for form in FORMS:
            s = tstats.get("%s|%s" % (name, form))
            if s is None:
                cells.append("| %-28s" % "      -")
            else:
                cells.append("| %s %s %3.0f%% %6.2f " % (fmt_ns(s["med"]), fmt_ns(s["best"]), s["iqr"], s["ratio"]))
        print("%-28s" % name + "".join(cells))

    if cg is not None:
        counts, empty_ir, _ = cg
        print()
        print(
            "instructions per call (callgrind: loops of N and 2N calls, difference / N, N=%d; empty loop"
            " %.0f subtracted)" % (mode.callgrind_n, empty_ir)
        )
        print("%-28s" % "candidate" + "".join("| %-18s" % FORM_TITLES[f] for f in FORMS))
        for name in names:
            cells = []
            for form in FORMS:
                v = counts.get("%s|%s" % (name, form))
                f = counts.get("floor|" + form)
                cells.append("| %-18s" % ("        -" if v is None else "%8.0f  x%5.2f" % (v, v / f)))
            print("%-28s" % name + "".join(cells))
    else:
        print("\ninstructions per call: not counted (callgrind skipped or unavailable)")

    print()
    print("targets (orlask.sum against the floor)     time (rounds' quartiles)   met   instructions  met")
    verdicts = []
    have_orlask = "orlask.sum" in names
    for form in FORMS:
        if not have_orlask:
            break
        s = tstats["orlask.sum|" + form]
        t = s["ratio"]
        line = "  %-18s <= %.2f x floor       %6.3f (%5.3f-%5.3f)      %-4s" % (
            FORM_TITLES[form],
            TIME_TARGET,
            t,
            s["ratio_quartiles"][0],
            s["ratio_quartiles"][1],
            "yes" if t <= TIME_TARGET else "NO",
        )
        ok = t <= TIME_TARGET
        if cg is not None:
            i = cg[0]["orlask.sum|" + form] / cg[0]["floor|" + form]
            line += "  %6.3f        %s" % (i, "yes" if i <= TIME_TARGET else "NO")
            ok = ok and i <= TIME_TARGET
        verdicts.append(ok)
        print(line)
    imp_ratio = None
    if imports:
        med = {m: statistics.median(v) for m, v in imports.items()}
        best = {m: min(v) for m, v in imports.items()}
        if have_orlask:
            paired = statistics.median(a / b for a, b in zip(imports["orlask"], imports["bench_empty"]))
            imp_ratio = paired
            ok = paired <= IMPORT_TARGET
            pq = quartiles([a / b for a, b in zip(imports["orlask"], imports["bench_empty"])])
            line = "  %-18s <= %.2f x empty ext   %6.3f (%5.3f-%5.3f)      %-4s" % (
                "import",
                IMPORT_TARGET,
                paired,
                pq[0],
                pq[1],
                "yes" if ok else "NO",
            )
            if cg is not None:
                i = cg[2]["orlask"] / cg[2]["bench_empty"]
                line += "  %6.3f        %s" % (i, "yes" if i <= IMPORT_TARGET else "NO")
                ok = ok and i <= IMPORT_TARGET
            verdicts.append(ok)
            print(line)
    print()
    print(
        "failing call, floor with entry / without: time %.2f" % entry
        + (", instructions %.2f" % (cg[0]["floor|fail"] / cg[0]["floor, no entry|fail"]) if cg else "")
    )
    old_floor = FLOOR_61C2B5A + "|fail"
    if have_orlask and old_floor in tstats:
        line = "failing call against the floor at 61c2b5a (its failing call leaves the line cache alone): time %.3f" % (
            tstats["orlask.sum|fail"]["ratio"] / tstats[old_floor]["ratio"]
        )
        if cg is not None:
            line += ", instructions %.3f (%.0f / %.0f)" % (
                cg[0]["orlask.sum|fail"] / cg[0][old_floor],
                cg[0]["orlask.sum|fail"],
                cg[0][old_floor],
            )
        print(line)
    if imports:
        parts = [
            "%s %.0f us (best %.0f)" % ("orlask" if m == "orlask" else "empty extension", med[m], best[m])
            for m in imports
        ]
        print(
            "import (-X importtime, cumulative, %d fresh processes each, median): %s"
            % (mode.import_runs, ", ".join(parts))
            + (", median of paired ratios %.2f" % imp_ratio if imp_ratio else "")
        )
        if cg is not None:
            imported = {m: n for m, n in cg[2].items() if "+" not in m}
            print(
                "import instructions (callgrind, from just before to just after the import statement): %s"
                % ", ".join(
                    "%s %d" % ("orlask" if m == "orlask" else "empty extension", n) for m, n in imported.items()
                )
            )
            if "linecache+orlask" in cg[2]:
                added = cg[2]["linecache+orlask"] - cg[2]["orlask"]
                print(
                    "registering the script's lines at the import, the line cache's module imported before: "
                    "%+d instructions (%+.1f %% of orlask's import)" % (added, 100.0 * added / cg[2]["orlask"])
                )
    if memory:
        text = ", ".join(
            "%s %s B" % ("orlask" if m == "orlask" else "empty extension", memory[m]["bytes"]) for m in memory
        )
        sizes = ", ".join("%s %d B" % (k, v) for k, v in check["sizeof"].items())
        print("memory held after import (tracemalloc): %s; sys.getsizeof: %s" % (text, sizes))
    return verdicts, imp_ratio


# -------------------------------------------------------------- annotation


def function_label(text):
    """ "file:function [object]" as "function", or "address (object)" when
    the object has no symbols."""
    where, _, obj = text.partition(" [")
    fn = where.split(":", 1)[1] if ":" in where else where
    if where.startswith("???:0x"):
        fn += " (%s)" % Path(obj.rstrip("]")).name.split(".")[0]
    return fn


def annotate(interp, with_orlask, form, n, vg):
    """Instructions per call of each function, orlask.sum against the floor."""
    only = "orlask.sum|%s,floor|%s" % (form, form)
    _, _, out_dir = callgrind_run(interp, with_orlask, ["callgrind", n], vg, only=only)
    per_fn = {}
    for path in out_dir.iterdir():
        text = path.read_text(errors="replace")
        m = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
        if not m:
            continue
        key, factor = m.group(1).rsplit("|", 1)
        out = subprocess.run(
            ["callgrind_annotate", "--inclusive=no", "--threshold=100", str(path)], capture_output=True, text=True
        ).stdout
        table = per_fn.setdefault(key, {})
        total = None
        for line in out.splitlines():
            mm = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
            if not mm:
                continue
            count, what = int(mm.group(1).replace(",", "")), mm.group(2)
            if what.startswith("PROGRAM TOTALS"):
                total = count
                table.setdefault(what, [0, 0])[int(factor) - 1] += count
            elif ":" in what and count != total:  # 100%: a frame open across the zeroing
                fn = function_label(what)
                table.setdefault(fn, [0, 0])[int(factor) - 1] += count
    print(
        "\nper-call instructions by function (callgrind, %s, N=%d), orlask.sum against the floor"
        % (FORM_TITLES[form], n)
    )
    rows = {}
    for key in ("orlask.sum|" + form, "floor|" + form):
        table = per_fn.get(key, {})
        per_call = {fn: (b - a) / n for fn, (a, b) in table.items()}
        total = per_call.pop("PROGRAM TOTALS", 0.0)
        for fn, value in per_call.items():
            # Self cost near the whole call's is a frame open across the
            # zeroing (recursion levels such as f'2), not a cost of its own.
            if value < 0.8 * total:
                rows.setdefault(fn, {})[key.split("|")[0]] = value
    order = sorted(rows, key=lambda fn: -abs(rows[fn].get("orlask.sum", 0) - rows[fn].get("floor", 0)))
    for key in ("orlask.sum", "floor"):
        t = per_fn.get("%s|%s" % (key, form), {}).get("PROGRAM TOTALS")
        if t:
            print("  %s: %.0f instructions per call, loop included" % (key, (t[1] - t[0]) / n))
    print("%10s %10s %8s  function" % ("orlask", "floor", "diff"))
    for fn in order[:40]:
        o, f = rows[fn].get("orlask.sum", 0.0), rows[fn].get("floor", 0.0)
        if abs(o) < 0.5 and abs(f) < 0.5:
            continue
        print("%10.1f %10.1f %+8.1f  %s" % (o, f, o - f, fn))


# --------------------------------------------------------------------- main


def bench_interpreters(interps, opts, mode, with_orlask, started, pybind11_for_newest):
    """Sets up and measures the interpreters given, printing a report for
    each; returns the summary rows (none with --annotate)."""
    cpus = len(os.sched_getaffinity(0))
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one setup at a time per build dir
        with concurrent.futures.ThreadPoolExecutor(len(interps)) as pool:
            # --quick builds the slow pybind11 peer for the newest interpreter
            # only (the others keep one built by an earlier full run).
            futures = {
                i.version: pool.submit(
                    setup, i, with_orlask, not mode.quick or (pybind11_for_newest and i is interps[-1])
                )
                for i in interps
            }
            for fut in futures.values():
                fut.result()
    print("set up in %.0f s" % (time.monotonic() - started))

    checks = {}
    failed = False
    for i in interps:
        checks[i.version] = run_measure(i, ["check"], with_orlask)
        for e in checks[i.version]["errors"]:
            print("ERROR %s: %s" % (i.version, e))
            failed = True
    for i in interps:
        if i.free_threaded:
            for e in gil_check(i, with_orlask):
                print("ERROR %s: %s" % (i.version, e))
                failed = True
    if failed:
        raise BenchError("wrong results: not measuring")

    vg = None if opts.no_callgrind else valgrind()
    if opts.annotate:
        if not vg:
            raise BenchError("--annotate needs valgrind")
        for i in interps:
            print("\nCPython %s" % i.version)
            for form in FORMS if opts.annotate == "all" else (opts.annotate,):
                annotate(i, with_orlask, form, mode.callgrind_n, vg)
        return []

    cg = {}
    if vg:
        with concurrent.futures.ThreadPoolExecutor(cpus) as pool:
            futures = {
                i.version: [
                    pool.submit(callgrind_run, i, with_orlask, job, vg)
                    for job in callgrind_jobs(i, with_orlask, mode.callgrind_n)
                ]
                for i in interps
            }
            for i in interps:
                cg[i.version] = callgrind_counts(i, mode.callgrind_n, [f.result() for f in futures[i.version]])
        print("callgrind done at %.0f s" % (time.monotonic() - started))
    else:
        print("callgrind unavailable: no instruction counts")

    summary = []
    for i in interps:
        raw = run_measure(i, ["time", mode.rounds, mode.loop_ms], with_orlask)
        tstats, empty_ns, entry = timing_stats(raw)
        modules = ["orlask", "bench_empty"] if with_orlask else ["bench_empty"]
        imports = import_times(i, modules, mode.import_runs)
        memory = {m: run_measure(i, ["memory", m], with_orlask, ext_dir=i.import_dir) for m in modules}
        verdicts, imp_ratio = print_report(
            i, checks[i.version], tstats, empty_ns, entry, cg.get(i.version), imports, memory, mode
        )
        summary.append((i.version, tstats, cg.get(i.version), imp_ratio, verdicts))
    return summary


def bench_in_root(opts):
    """The part of the run for the unstable root's interpreters, run there
    with the same options; its summary rows come back through a file in the
    build directory, which the root sees at the same path."""
    rows = BUILD / "unstable-root-summary.json"
    BUILD.mkdir(parents=True, exist_ok=True)
    rows.unlink(missing_ok=True)
    cmd = [
        ROOT / "tests" / "unstable-root",
        "run",
        "--bind",
        BUILD,
        "ORLASK_IN_UNSTABLE_ROOT=1",
        "python" + UNSTABLE_MINORS[-1],
        Path(__file__).resolve(),
        *sys.argv[1:],
        "--build-dir",
        BUILD,
        "--summary-to",
        rows,
    ]
    sys.stdout.flush()
    proc = subprocess.run([str(c) for c in cmd])
    if proc.returncode != 0:
        raise BenchError("the part of the run in the unstable root failed (exit %d)" % proc.returncode)
    if opts.annotate:
        return []
    return [tuple(row) for row in json.loads(rows.read_text())]


def measured_commit():
    """The commit of the tree measured, with "+changes" when the sources
    that the run builds differ from it."""

    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)

    head = git("rev-parse", "--short", "HEAD")
    if head.returncode != 0:
        return "unknown (no git)"
    changed = git("status", "--porcelain", "--", "src", "bench", "CMakeLists.txt", "pyproject.toml").stdout.strip()
    return head.stdout.strip() + ("+changes" if changed else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, short loops, small N (for CI)")
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        help="only these versions (a prefix of one, as tests/run takes; the free-threaded build "
        "by its own name, %s)" % FREE_THREADED,
    )
    parser.add_argument("--without-orlask", action="store_true", help="measure the floor and peers only")
    parser.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    parser.add_argument(
        "--annotate", choices=FORMS + ("all",), help="per-function instructions, orlask vs floor, then stop"
    )
    parser.add_argument("--build-dir", type=Path, help="instead of bench/.build")
    # Inside the unstable root: where the summary rows go instead of a
    # summary of their own.
    parser.add_argument("--summary-to", type=Path, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.build_dir:
        global BUILD
        BUILD = opts.build_dir.resolve()
    mode = Mode(opts.quick)
    with_orlask = not opts.without_orlask
    started = time.monotonic()

    if not IN_ROOT:
        print("commit %s" % measured_commit())
    interps = [Interp(v, p, BUILD) for v, p in find_interpreters(opts.python).items()]
    in_root_too = wants_root(opts.python)
    if not interps and not in_root_too:
        raise BenchError(
            "no interpreter of tools/matrix.py's bench rows (%s) found for %s"
            % (" ".join(row.name for row in ROWS), " ".join(opts.python) or "the run")
        )
    if interps:
        print(
            "interpreters: %s%s; build dir %s"
            % (", ".join(i.version for i in interps), " (the unstable root)" if IN_ROOT else "", BUILD)
        )
    summary = []
    if interps:
        # Quick: the one pybind11 peer goes to the newest interpreter of the
        # whole run, which the root has when it takes part.
        summary = bench_interpreters(interps, opts, mode, with_orlask, started, not in_root_too)
    if opts.summary_to:
        opts.summary_to.write_text(json.dumps(summary))
        return 0
    if in_root_too:
        print("\n== in the unstable root (tests/unstable-root)")
        summary += bench_in_root(opts)
    if opts.annotate:
        return 0

    print_summary(summary, with_orlask)
    print("\nbench/run%s finished in %.0f s" % (" --quick" if mode.quick else "", time.monotonic() - started))
    return 0


def print_summary(summary, with_orlask):
    print()
    print("=" * 118)
    who = "orlask.sum" if with_orlask else "floor"
    print("summary: %s and the python def against the floor (time ratio / instruction ratio)" % who)
    print(
        "%-9s" % "CPython"
        + "".join("| %-23s" % FORM_TITLES[f] for f in FORMS)
        + "| fail, 61c2b5a floor "
        + "| import    | targets"
    )
    for version, tstats, cg, imp_ratio, verdicts in summary:
        cells = []
        for form in FORMS:
            key = "%s|%s" % (who, form)
            t = tstats[key]["ratio"]
            i = cg[0][key] / cg[0]["floor|" + form] if cg else None
            p = tstats["python def|" + form]["ratio"]
            cells.append("| %4.2f/%s def %4.2f     " % (t, "%4.2f" % i if i else "  - ", p))
        old_floor = FLOOR_61C2B5A + "|fail"
        t = tstats[who + "|fail"]["ratio"] / tstats[old_floor]["ratio"] if old_floor in tstats else None
        i = cg[0][who + "|fail"] / cg[0][old_floor] if cg and old_floor in cg[0] else None
        cells.append("| %-20s" % ("%s/%s" % ("%4.2f" % t if t else "  - ", "%4.2f" % i if i else "  - ")))
        met = "%d/%d met" % (sum(verdicts), len(verdicts)) if verdicts else "-"
        imp = "%4.2f" % imp_ratio if imp_ratio else "  - "
        if imp_ratio and cg:
            imp += "/%4.2f" % (cg[2]["orlask"] / cg[2]["bench_empty"])
        print("%-9s" % version + "".join(cells) + "| %-9s | %s" % (imp, met))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as exc:
        print("bench/run: %s" % exc, file=sys.stderr)
        sys.exit(1)
