"""The interpreters orlask supports and the checks that prove it: the one
place they are declared. tests/run, tests/memory/run, tools/wheels,
tests/unstable-root, tests/free-threaded and bench/run.py take their lists
from here; the whole run's jobs are derived from the two tables.

Standard library only, Python 3.8 and later: the shell scripts run it with
the host's python3 (inside the unstable root with its newest python3.X).

    python3 tools/matrix.py                      both tables, as a newcomer reads them
    python3 tools/matrix.py interpreters [--check CHECK] [--source SOURCE]
    python3 tools/matrix.py select VERSION       the interpreters `tests/run VERSION` runs
    python3 tools/matrix.py python NAME [tsan]   where the interpreter is (exit 1: not there)
    python3 tools/matrix.py debug NAME           its debug build, for the leak hunt
    python3 tools/matrix.py source NAME          pyenv, unstable-root or free-threaded
    python3 tools/matrix.py is-unstable NAME     exit 0 when it lives in the unstable root
    python3 tools/matrix.py quick                the interpreter that `tests/run` alone picks
    python3 tools/matrix.py tools-python         the interpreter the tools' venvs are made with
    python3 tools/matrix.py jobs                 the whole run's jobs, in the order they start
    python3 tools/matrix.py job JOB              what a check's job runs (exit 1: no such job)
    python3 tools/matrix.py missing              the whole run's interpreters that are not installed
    python3 tools/matrix.py root-packages        the Debian packages of the unstable root's interpreters
    python3 tools/matrix.py root-files           the files that show them installed there
    python3 tools/matrix.py free-threaded source|home|name
    python3 tools/matrix.py cmake-generator DIR  the generator arguments for a build tree

Adding an interpreter is one row of INTERPRETERS (and its classifier in
pyproject.toml and its place in the README's list of versions, which
tests/test_matrix.py holds against this table). Moving the free-threaded
build to another source is its row's package and version.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Where an interpreter comes from.
PYENV = "pyenv"  # the newest installed patch release of its minor version
UNSTABLE_ROOT = "unstable-root"  # Debian unstable's python3.X in the root tests/unstable-root makes
FREE_THREADED = "free-threaded"  # built --disable-gil by tests/free-threaded from a Debian source package

# Debian packages each interpreter of the unstable root brings into it:
# headers, venv support and the debug build.
ROOT_PACKAGE_SUFFIXES = ("-dev", "-venv", "-dbg")

# The host's own debug interpreter (Debian's python3-dbg, with the headers
# of python3-dev; tests/memory/run installs them when missing).
HOST_DEBUG = "/usr/bin/python3-dbg"


class Check:
    """A check: what it runs, on which interpreters (the rows that name it),
    and whether the whole run gives it a job of its own.

    name     as the interpreter rows name it
    runs     what it runs, in a sentence
    job      its job in the whole run: the name the job log uses, and the
             command (from the repository's root) it runs; None when the
             check is part of each interpreter's suite job, or runs
             outside tests/run
    rank     when its job starts, against the interpreters' suite jobs
             (lower first; see Interpreter.rank)
    per_interpreter  whether rows name it (else it runs once, on none)
    """

    def __init__(self, name, runs, job=None, command=None, rank=None, per_interpreter=True):
        self.name = name
        self.runs = runs
        self.job = job
        self.command = tuple(command or ())
        self.rank = rank
        self.per_interpreter = per_interpreter


CHECKS = (
    Check(
        "suite",
        "a fresh venv gets the package (in the whole run: its wheel alone, no compiler nor CMake "
        "on PATH) and the test requirements; the test-only extensions are built with -Werror; pytest "
        "runs the whole suite under -X dev (tests/run NAME)",
    ),
    Check(
        "wheel",
        "tools/wheels builds the interpreter's wheel with pip, auditwheel tags it with the oldest "
        "manylinux policy it confirms, twine checks it; the whole run's suite job installs it",
    ),
    Check(
        "asan",
        "the whole suite with the module and the test-only extensions built with AddressSanitizer "
        "and UndefinedBehaviorSanitizer: zero reports, subprocesses included",
        job="memory:asan",
        command=("tests/memory/run", "asan"),
        rank=0,
    ),
    Check(
        "valgrind",
        "memcheck over tests/memory/scenarios.py, every path once: zero errors. One interpreter "
        "per branch of the version helpers and per compiler (3.8 before 3.9, 3.10 its line table, 3.12 the "
        "frame record, 3.14 the unstable root's compiler), the others left out for the whole run's time; "
        "not 3.11, whose pyenv build memcheck finds uninitialised reads in during its own start-up",
        job="memory:valgrind",
        command=("tests/memory/run", "valgrind"),
        rank=6,
    ),
    Check(
        "leaks",
        "the leak hunt on the interpreter's debug build: every scenario of tests/memory/scenarios.py "
        "warmed up and repeated until the reference and block totals stop growing, then what the "
        "interpreter holds at exit against _testsinglephase's",
        job="memory:leaks",
        command=("tests/memory/run", "leaks"),
        rank=5,
    ),
    Check(
        "tsan",
        "tests/test_thread_stress.py and tests/test_code_cache_races.py on the free-threaded build's "
        "ThreadSanitizer twin, the GIL "
        "off: no report of a race with an access by the module's code",
        job="memory:tsan",
        command=("tests/memory/run", "tsan"),
        rank=4,
    ),
    Check(
        "bench",
        "bench/run: time and instructions per call against the floor, import time, memory after "
        "import; .ci/run runs it in its quick form after the whole run",
    ),
    Check(
        "sdist",
        "tools/wheels builds the sdist; twine checks it",
        job="sdist",
        command=("tools/wheels", "sdist"),
        rank=8,
        per_interpreter=False,
    ),
    Check(
        "lint",
        "clang-format --dry-run --Werror over the C and C++ sources, ruff check and ruff format "
        "--check over the Python files, with the versions that tools/lint pins",
        job="lint",
        command=("tools/lint",),
        rank=8,
        per_interpreter=False,
    ),
)

SUITE_WHEEL_BENCH = ("suite", "wheel", "bench")


class Interpreter:
    """An interpreter row.

    name     what tests/run, tools/wheels and bench/run call it: "3.12",
             or "3.13t" for the free-threaded build
    source   where it comes from: PYENV, UNSTABLE_ROOT or FREE_THREADED
    checks   the checks that run on it
    rank     when its suite job starts in the whole run, against the
             checks' jobs (lower first; equal ranks in the table's order):
             the longest jobs first, the free-threaded ones once their
             interpreter is likely built, the short ones last
    debug    where its debug build comes from, for the leak hunt: HOST_DEBUG
             (the host's python3-dbg, which must be this version), or for
             an interpreter of the unstable root its python3.X-dbg there
    package, version   of a free-threaded build: the Debian source package
             and its version that tests/free-threaded builds it (and its
             ThreadSanitizer twin) from; its name follows from the package
    """

    def __init__(self, name, source, checks, rank, debug=None, package=None, version=None):
        self.name = name
        self.source = source
        self.checks = tuple(checks)
        self.rank = rank
        self.debug = debug
        self.package = package
        self.version = version

    @property
    def minor(self):
        return self.name.rstrip("t")

    @property
    def free_threaded(self):
        return self.source == FREE_THREADED

    @property
    def executable(self):
        return "python" + self.name


def free_threaded_row(package, version, checks, rank):
    minor = re.fullmatch(r"python(3\.\d+)", package)
    if not minor:
        raise ValueError("%s: no CPython source package" % package)
    return Interpreter(minor.group(1) + "t", FREE_THREADED, checks, rank, package=package, version=version)


INTERPRETERS = (
    Interpreter("3.8", PYENV, SUITE_WHEEL_BENCH + ("asan", "valgrind"), rank=1),
    Interpreter("3.9", PYENV, SUITE_WHEEL_BENCH, rank=1),
    Interpreter("3.10", PYENV, SUITE_WHEEL_BENCH + ("valgrind",), rank=1),
    Interpreter("3.11", PYENV, SUITE_WHEEL_BENCH + ("leaks",), rank=1, debug=HOST_DEBUG),
    Interpreter("3.12", PYENV, SUITE_WHEEL_BENCH + ("valgrind",), rank=1),
    Interpreter("3.13", PYENV, SUITE_WHEEL_BENCH, rank=3),
    free_threaded_row("python3.13", "3.13.15-1", SUITE_WHEEL_BENCH + ("tsan",), rank=2),
    Interpreter("3.14", UNSTABLE_ROOT, SUITE_WHEEL_BENCH + ("valgrind", "leaks"), rank=7),
    Interpreter("3.15", UNSTABLE_ROOT, SUITE_WHEEL_BENCH + ("asan", "leaks"), rank=7),
)

BY_NAME = {i.name: i for i in INTERPRETERS}
CHECK_BY_NAME = {c.name: c for c in CHECKS}


class MatrixError(Exception):
    pass


def interpreter(name):
    try:
        return BY_NAME[name]
    except KeyError:
        raise MatrixError("no interpreter '%s' (%s)" % (name, " ".join(BY_NAME))) from None


def interpreters(check=None, source=None):
    return [i for i in INTERPRETERS if (check is None or check in i.checks) and (source is None or i.source == source)]


def select(wanted):
    """The interpreters that a version given to tests/run picks: any prefix
    of a name; a free-threaded one by its own name only (3.13 is the one
    with the GIL)."""
    return [i for i in INTERPRETERS if i.name.startswith(wanted) and (not i.free_threaded or wanted.endswith("t"))]


def in_unstable_root():
    """Whether this runs inside the unstable root (tests/unstable-root's run
    sets it for the scripts it runs there)."""
    return bool(os.environ.get("ORLASK_IN_UNSTABLE_ROOT"))


def free_threaded_home():
    """Where tests/free-threaded builds its interpreters: the repository's
    build/free-threaded, whatever build directory a run chooses."""
    return ROOT / "build" / "free-threaded"


def pyenv_python(minor):
    """The newest installed patch release of a minor version in pyenv, or
    None."""
    if not shutil.which("pyenv"):
        return None
    listed = subprocess.run(["pyenv", "versions", "--bare"], capture_output=True, text=True).stdout.split()
    patches = [int(m.group(1)) for m in (re.fullmatch(re.escape(minor) + r"\.(\d+)", v) for v in listed) if m]
    if not patches:
        return None
    version = "%s.%d" % (minor, max(patches))
    prefix = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True).stdout.strip()
    python = Path(prefix) / "bin" / ("python" + minor)
    return str(python) if prefix and python.is_file() else None


def python_of(row, flavour=""):
    """Where an interpreter is, or raises MatrixError saying why not."""
    if row.source == PYENV:
        python = pyenv_python(row.minor)
        if python is None:
            raise MatrixError("CPython %s: not installed (pyenv)" % row.name)
        return python
    if row.source == UNSTABLE_ROOT:
        if not in_unstable_root():
            raise MatrixError(
                "CPython %s lives in the unstable root: ask inside it (tests/unstable-root run)" % row.name
            )
        python = shutil.which(row.executable)
        if python is None:
            raise MatrixError("CPython %s: not in the unstable root" % row.name)
        return python
    return str(free_threaded_home() / (flavour or "ft") / "bin" / row.executable)


def debug_of(row):
    """The debug build of an interpreter that the leak hunt runs."""
    if row.debug:
        return row.debug
    if row.source == UNSTABLE_ROOT:
        return "/usr/bin/%s-dbg" % row.executable
    raise MatrixError("CPython %s has no debug build in the table" % row.name)


def quick():
    """The interpreter that `tests/run` with no version runs the suite on:
    the newest of pyenv's that the table has, needing neither root nor a
    build of its own."""
    for row in reversed(interpreters(check="suite", source=PYENV)):
        if pyenv_python(row.minor):
            return row
    raise MatrixError(
        "pyenv has none of CPython %s: install one (pyenv install %s) or use tests/run VERSION"
        % (", ".join(i.name for i in interpreters(source=PYENV)), interpreters(source=PYENV)[-1].name)
    )


def tools_python():
    """The interpreter the tools' own venvs are made with (tools/wheels,
    tools/lint): the one that `tests/run` alone picks."""
    return python_of(quick())


class Job:
    """A job of the whole run: an interpreter's suite (its wheel built
    first) or a check of its own."""

    def __init__(self, name, rank, position, command=(), runs=()):
        self.name = name
        self.rank = rank
        self.position = position
        self.command = command
        self.runs = runs  # (check, interpreter name) pairs that the job covers


def jobs():
    """The whole run's jobs, in the order they start: by rank, then in the
    order of the tables (the interpreters' before the checks')."""
    found = []
    for position, row in enumerate(INTERPRETERS):
        if "suite" in row.checks:
            runs = [(c, row.name) for c in ("suite", "wheel") if c in row.checks]
            found.append(Job(row.name, row.rank, position, runs=runs))
    for position, check in enumerate(CHECKS, len(INTERPRETERS)):
        if check.job:
            runs = (
                [(check.name, i.name) for i in interpreters(check=check.name)]
                if check.per_interpreter
                else [(check.name, None)]
            )
            found.append(Job(check.job, check.rank, position, command=check.command, runs=runs))
    return sorted(found, key=lambda job: (job.rank, job.position))


def job(name):
    for found in jobs():
        if found.name == name:
            return found
    raise MatrixError("no job '%s' in the whole run (%s)" % (name, " ".join(j.name for j in jobs())))


def missing():
    """The interpreters of the whole run that can be looked for before it
    starts (pyenv's) and are not installed."""
    return [row for row in interpreters(source=PYENV) if pyenv_python(row.minor) is None]


def root_packages():
    return [row.executable + suffix for row in interpreters(source=UNSTABLE_ROOT) for suffix in ROOT_PACKAGE_SUFFIXES]


def root_files():
    return [
        f
        for row in interpreters(source=UNSTABLE_ROOT)
        for f in (
            "usr/bin/%s" % row.executable,
            "usr/bin/%s-dbg" % row.executable,
            "usr/include/%s/Python.h" % row.executable,
        )
    ]


def free_threaded():
    rows = interpreters(source=FREE_THREADED)
    if len(rows) != 1:
        raise MatrixError("the table has %d free-threaded interpreters; tests/free-threaded builds one" % len(rows))
    return rows[0]


def cmake_generator(tree, path=None):
    """CMake's generator arguments for a build tree: none for a tree that
    is configured (it keeps its generator), Ninja where there is no make
    (the unstable root), else CMake's default."""
    if (Path(tree) / "CMakeCache.txt").exists() or shutil.which("make", path=path):
        return []
    return ["-G", "Ninja"]


def english(names):
    names = list(names)
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


def describe():
    lines = ["interpreters (tools/matrix.py):", ""]
    width = max(len(c.name) for c in CHECKS)
    for row in INTERPRETERS:
        where = {
            PYENV: "pyenv, the newest patch release installed",
            UNSTABLE_ROOT: "the unstable root (Debian %s)"
            % ", ".join(row.executable + s for s in ROOT_PACKAGE_SUFFIXES),
            FREE_THREADED: "built --disable-gil from Debian's source package %s %s, and its ThreadSanitizer twin"
            % (row.package, row.version),
        }[row.source]
        if row.debug:
            where += "; debug build %s" % row.debug
        lines.append("  %-6s %s" % (row.name, where))
        lines.append("  %-6s checks: %s" % ("", " ".join(row.checks)))
    lines += ["", "checks:", ""]
    for check in CHECKS:
        on = "on " + english(i.name for i in interpreters(check=check.name)) if check.per_interpreter else "once"
        lines.append("  %-*s  %s: %s" % (width, check.name, on, check.runs))
    lines += [
        "",
        "the whole run's jobs (tests/run all), in the order they start:",
        "  " + " ".join(j.name for j in jobs()),
    ]
    return "\n".join(lines)


def main(argv):
    if not argv:
        print(describe())
        return 0
    command, args = argv[0], argv[1:]
    out = None
    if command == "interpreters":
        options = dict(zip(args[::2], args[1::2]))
        unknown = set(options) - {"--check", "--source"}
        if unknown or len(args) % 2:
            raise MatrixError("interpreters [--check CHECK] [--source SOURCE]")
        if options.get("--check") and options["--check"] not in CHECK_BY_NAME:
            raise MatrixError("no check '%s' (%s)" % (options["--check"], " ".join(CHECK_BY_NAME)))
        out = [i.name for i in interpreters(options.get("--check"), options.get("--source"))]
    elif command == "select":
        out = [i.name for i in select(args[0])]
        if not out:
            raise MatrixError("no interpreter matches '%s' (%s)" % (args[0], " ".join(BY_NAME)))
    elif command == "python":
        out = [python_of(interpreter(args[0]), *args[1:2])]
    elif command == "debug":
        out = [debug_of(interpreter(args[0]))]
    elif command == "source":
        out = [interpreter(args[0]).source]
    elif command == "is-unstable":
        return 0 if interpreter(args[0]).source == UNSTABLE_ROOT else 1
    elif command == "quick":
        out = [quick().name]
    elif command == "tools-python":
        out = [tools_python()]
    elif command == "jobs":
        out = [j.name for j in jobs()]
    elif command == "job":
        found = job(args[0])
        if not found.command:
            raise MatrixError("job '%s' is an interpreter's suite: tests/run %s" % (args[0], args[0]))
        out = list(found.command)
    elif command == "missing":
        out = [row.name for row in missing()]
    elif command == "root-packages":
        out = root_packages()
    elif command == "root-files":
        out = root_files()
    elif command == "free-threaded":
        row = free_threaded()
        out = {
            "source": ["%s %s" % (row.package, row.version)],
            "home": [str(free_threaded_home())],
            "name": [row.name],
        }[args[0]]
    elif command == "cmake-generator":
        out = cmake_generator(args[0])
    else:
        raise MatrixError("no command '%s'; see python3 tools/matrix.py --help" % command)
    for line in out:
        print(line)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__)
        sys.exit(0)
    try:
        sys.exit(main(sys.argv[1:]))
    except (MatrixError, IndexError, KeyError) as error:
        message = error if isinstance(error, MatrixError) else "missing or wrong argument (%r)" % (error,)
        print("!! %s" % message, file=sys.stderr)
        sys.exit(2 if not isinstance(error, MatrixError) else 1)
