"""The table of interpreters and checks (tools/matrix.py) against what
follows it: the whole run gives every interpreter a job for each of its
checks, the scripts keep no list of their own, and the package's
classifiers and the README say what the table says. Pure Python: nothing
is built or run."""

import ast
import importlib.util
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def load_matrix():
    location = importlib.util.spec_from_file_location("orlask_matrix", ROOT / "tools" / "matrix.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


matrix = load_matrix()

# The scripts that take their interpreters from the table.
SHELL_SCRIPTS = (
    "tests/run",
    "tests/memory/run",
    "tools/wheels",
    "tests/unstable-root",
    "tests/free-threaded",
    "tools/lib.sh",
    "tools/lint",
    "bench/run",
    ".ci/run",
)
PYTHON_SCRIPTS = ("bench/run.py", "bench/measure.py")
VERSION = re.compile(r"(?<![\w.])(?:python)?3\.\d+t?(?![\w.])")


def text(path):
    return (ROOT / path).read_text(encoding="utf-8")


def covered(jobs):
    """The (check, interpreter) pairs that the whole run's jobs cover, and
    the benchmark that .ci/run runs after it over every bench row."""
    pairs = {pair for job in jobs for pair in job.runs}
    if re.search(r"^bench/run --quick$", text(".ci/run"), re.M):
        pairs |= {("bench", row.name) for row in matrix.interpreters(check="bench")}
    return pairs


def unrun(row):
    """The checks of a row (the suite always among them) that no job of the
    whole run runs on it."""
    pairs = covered(matrix.jobs())
    return [
        check for check in ("suite",) + tuple(c for c in row.checks if c != "suite") if (check, row.name) not in pairs
    ]


@pytest.mark.parametrize("row", matrix.INTERPRETERS, ids=lambda row: row.name)
def test_every_check_of_an_interpreter_gets_a_job_in_the_whole_run(row):
    assert not unrun(row), "%s: the whole run runs no %s on it" % (row.name, ", ".join(unrun(row)))


def test_a_row_that_no_job_runs_is_seen(monkeypatch):
    row = matrix.Interpreter("3.99", matrix.PYENV, ("wheel", "bench", "valgrind"), rank=1)
    monkeypatch.setattr(matrix, "INTERPRETERS", matrix.INTERPRETERS + (row,))
    assert unrun(row) == ["suite", "wheel"]


def test_the_tables_are_consistent():
    names = [row.name for row in matrix.INTERPRETERS]
    assert len(names) == len(set(names))
    checks = {check.name: check for check in matrix.CHECKS}
    for row in matrix.INTERPRETERS:
        assert row.source in (matrix.PYENV, matrix.UNSTABLE_ROOT, matrix.FREE_THREADED), row.name
        assert re.fullmatch(r"3\.\d+t?", row.name) and row.name.endswith("t") == row.free_threaded, row.name
        for check in row.checks:
            assert check in checks and checks[check].per_interpreter, (row.name, check)
        if "leaks" in row.checks:
            assert matrix.debug_of(row), row.name
        if "tsan" in row.checks:
            assert row.free_threaded, "%s: ThreadSanitizer runs on the free-threaded build's twin" % row.name
    for check in matrix.CHECKS:
        if check.per_interpreter:
            assert matrix.interpreters(check=check.name), "no interpreter runs %s" % check.name
        if check.job:
            assert (ROOT / check.command[0]).is_file(), check.command
    jobs = [job.name for job in matrix.jobs()]
    assert len(jobs) == len(set(jobs))
    assert len(matrix.interpreters(source=matrix.FREE_THREADED)) == 1, "tests/free-threaded builds one"


def test_the_free_threaded_row_is_named_after_its_source():
    row = matrix.free_threaded()
    assert re.fullmatch(r"python3\.\d+", row.package) and row.version
    assert row.name == row.package[len("python") :] + "t"


@pytest.mark.parametrize(
    "wanted, picked",
    [
        (matrix.INTERPRETERS[0].name, [matrix.INTERPRETERS[0].name]),
        ("3.1", [row.name for row in matrix.INTERPRETERS if row.name.startswith("3.1") and not row.free_threaded]),
        (matrix.free_threaded().minor, [matrix.free_threaded().minor]),
        (matrix.free_threaded().name, [matrix.free_threaded().name]),
        ("3.99", []),
    ],
)
def test_a_version_picks_its_interpreters(wanted, picked):
    assert [row.name for row in matrix.select(wanted)] == picked


def gil_minors():
    return sorted({row.minor for row in matrix.INTERPRETERS}, key=lambda v: tuple(map(int, v.split("."))))


def test_the_classifiers_follow_the_table():
    pyproject = text("pyproject.toml")
    classified = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject)
    assert classified == gil_minors()
    assert ('"Programming Language :: Python :: Free Threading :: ' in pyproject) == bool(
        matrix.interpreters(source=matrix.FREE_THREADED)
    )
    assert re.search(r'requires-python = ">=%s"' % re.escape(gil_minors()[0]), pyproject)


def readme_section(title):
    readme = text("README.md")
    start = readme.index("\n## %s\n" % title)
    end = readme.find("\n## ", start + 1)
    return readme[start : end if end >= 0 else None]


def expand(versions):
    """The versions that "3.8 to 3.13", "3.14, 3.15" or "3.13t" name."""
    found = []
    for part in re.split(r",\s*|\s+and\s+", versions.strip()):
        span = re.fullmatch(r"(3)\.(\d+) to 3\.(\d+)", part.strip())
        if span:
            found += ["3.%d" % minor for minor in range(int(span.group(2)), int(span.group(3)) + 1)]
        elif part.strip():
            found.append(part.strip())
    return found


def test_the_readme_lists_the_tables_versions():
    section = readme_section("Compatibility")
    first = re.search(
        r"CPython (3\.\d+ to 3\.\d+) on Linux, and the free-threaded build of (3\.\d+) \((3\.\d+t)\)", section
    )
    assert first, "the Compatibility section opens with the range of versions and the free-threaded build"
    assert expand(first.group(1)) == gil_minors()
    row = matrix.free_threaded()
    assert (first.group(2), first.group(3)) == (row.minor, row.name)


@pytest.mark.parametrize(
    "check", [c.name for c in matrix.CHECKS if c.per_interpreter and c.name not in ("suite", "wheel")]
)
def test_the_readme_says_where_each_check_runs(check):
    bullet = re.search(r"^- \*\*%s\*\*: (.*?)(?=^\S|^- |\Z)" % check, readme_section("Compatibility"), re.M | re.S)
    assert bullet, "the Compatibility section has no bullet for %s" % check
    said = VERSION.findall(bullet.group(1))
    rows = [row.name for row in matrix.interpreters(check=check)]
    if not said and "every version" in bullet.group(1):
        said = [row.name for row in matrix.INTERPRETERS]
    assert said == rows


def test_the_readme_tags_every_wheel():
    table = re.findall(r"^\| (3\.[^|]*?) \| `manylinux", readme_section("Installing"), re.M)
    assert sorted(v for row in table for v in expand(row)) == sorted(
        row.name for row in matrix.interpreters(check="wheel")
    )


def test_the_readme_opens_with_a_venv_and_the_two_test_commands():
    readme = text("README.md")
    opening = readme[: readme.index("\n## ")]
    commands = [line.strip() for line in opening.splitlines() if line.startswith("    ")]
    install, quick, whole = commands
    assert re.fullmatch(
        r"python3 -m venv (\S+) && \1/bin/pip install \. && \1/bin/python -c "
        r"\"import orlask; print\(orlask\.sum\(2, 3\)\)\"",
        install,
    )
    assert quick == "tests/run"
    ci = text(".ci/run").splitlines()
    assert whole in ci, "the README's whole run is what .ci/run runs"
    assert ci.index(whole) < ci.index("bench/run --quick")


def shell_code(path):
    """The lines of a shell script without its comments."""
    return [line for line in text(path).splitlines() if not line.lstrip().startswith("#")]


@pytest.mark.parametrize("path", SHELL_SCRIPTS)
def test_no_shell_script_names_an_interpreter(path):
    named = [line for line in shell_code(path) if VERSION.search(line)]
    assert not named, "%s names interpreters itself, not through tools/matrix.py" % path


def literals(tree):
    """The strings of a module but its docstrings."""
    docstrings = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.FunctionDef, ast.ClassDef)) and node.body:
            first = node.body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
                docstrings.add(id(first.value))
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
            yield node.value


@pytest.mark.parametrize("path", PYTHON_SCRIPTS)
def test_no_python_script_names_an_interpreter(path):
    named = [string for string in literals(ast.parse(text(path))) if VERSION.search(string)]
    assert not named, "%s names interpreters itself, not through tools/matrix.py" % path


def test_the_unstable_roots_packages_come_from_the_table():
    packages = matrix.root_packages()
    assert packages == [
        "python%s%s" % (row.name, suffix)
        for row in matrix.interpreters(source=matrix.UNSTABLE_ROOT)
        for suffix in ("-dev", "-venv", "-dbg")
    ]


@pytest.mark.parametrize(
    "configured, make, expected",
    [
        (True, False, []),
        (True, True, []),
        (False, True, []),
        (False, False, ["-G", "Ninja"]),
    ],
)
def test_the_cmake_generator(tmp_path, configured, make, expected):
    tree = tmp_path / "tree"
    tree.mkdir()
    if configured:
        (tree / "CMakeCache.txt").write_text("")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if make:
        (bin_dir / "make").write_text("#!/bin/sh\n")
        (bin_dir / "make").chmod(0o755)
    assert matrix.cmake_generator(tree, path=str(bin_dir)) == expected
