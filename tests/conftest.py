import functools
import operator
import os
import subprocess
import sys
import textwrap

import pytest

from common import HOSTILE_PRELUDE

# The test-only extensions (_orlask_testing, _orlask_failalloc, and the
# module built again with failing stores) are built apart from the
# installed module; tests/run builds them and says where. Without them,
# plain pytest runs what needs none and skips the rest; with
# ORLASK_TESTING_PATH set, a test that finds none there fails.
TESTING_PATH = os.environ.get("ORLASK_TESTING_PATH")
if TESTING_PATH:
    TESTING_PATH = os.path.abspath(TESTING_PATH)
    sys.path.insert(0, TESTING_PATH)

TESTING_EXTENSIONS = ("_orlask_testing", "_orlask_failalloc")
WITHOUT_TESTING = (
    "needs the test-only extension _orlask_testing: run tests/run 3.12, which builds it, or build it with "
    "cmake -S . -B build/testing -DORLASK_TESTING=ON -DPython_EXECUTABLE=$(which python) && "
    "cmake --build build/testing --target _orlask_testing _orlask_failalloc orlask_store_faults "
    "and set ORLASK_TESTING_PATH=build/testing/testing"
)


def require_testing():
    """Skips the calling test when the test-only extensions are not to be
    had and ORLASK_TESTING_PATH is not set (plain pytest after pip install);
    with it set (tests/run), a missing extension fails the test."""
    if TESTING_PATH:
        return
    try:
        import _orlask_failalloc  # noqa: F401
        import _orlask_testing  # noqa: F401
    except ImportError:
        pytest.skip(WITHOUT_TESTING)


def require_testing_for(code):
    """require_testing() when a program for a fresh interpreter, or a row run
    here, imports one of the test-only extensions."""
    if any(name in code for name in TESTING_EXTENSIONS):
        require_testing()


def extension_directory():
    """Where the test-only extensions lie, for a test that looks for the
    module built again beside them."""
    if not TESTING_PATH:
        pytest.skip(WITHOUT_TESTING)
    return TESTING_PATH


def flags_of(testing, names):
    """make_function's flags named in `names` ("METH_VARARGS | METH_KEYWORDS",
    "FLAG_STATIC_METHOD"), as the test-only extension defines them: a table
    can name them before the extension is imported."""
    return functools.reduce(operator.or_, (getattr(testing, name.strip()) for name in names.split("|")), 0)


def made_with(testing, options):
    """make_function's options, with flags given by name turned into values."""
    return {
        key: flags_of(testing, value) if key in ("flags", "ml_flags") and isinstance(value, str) else value
        for key, value in options.items()
    }


def fresh_python(code, *, check=True, env=None, args=(), timeout=None):
    """Runs `code` in a fresh interpreter, with the test-only extensions
    importable, and returns the completed process; one still running after
    `timeout` seconds is killed and raises subprocess.TimeoutExpired. A
    program that imports a test-only extension is skipped without them
    (require_testing)."""
    require_testing_for(code)
    environment = dict(os.environ)
    if TESTING_PATH:
        environment["PYTHONPATH"] = os.pathsep.join(p for p in (TESTING_PATH, environment.get("PYTHONPATH")) if p)
    environment.update(env or {})
    process = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        errors="backslashreplace",  # a crash's report may quote raw memory
        env=environment,
        cwd=os.path.dirname(__file__),
        timeout=timeout,
    )
    if check and process.returncode != 0:
        raise AssertionError(f"fresh interpreter failed ({process.returncode}):\n{process.stdout}\n{process.stderr}")
    return process


def fresh_python_before_threads(code):
    """Runs `code` in a fresh interpreter under -X dev, as the suite runs,
    which has made no thread but its main one: for a check that needs the
    classes, code objects or modules it makes to be freed, where this
    process would keep them forever (common.makes_deferred_objects_immortal).
    `code` may import the test modules and their helpers."""
    return fresh_python(
        "from common import makes_deferred_objects_immortal\n"
        "assert not makes_deferred_objects_immortal(), 'the fresh interpreter keeps what it makes'\n"
        + textwrap.dedent(code),
        args=("-X", "dev"),
    )


@pytest.fixture
def testing():
    """The test-only extension: a second module of the same runtime version."""
    require_testing()
    import _orlask_testing

    return _orlask_testing


@pytest.fixture
def cache(testing):
    """The test-only extension with its code object cache empty, emptied
    again afterwards."""
    testing.cache_reset()
    yield testing
    testing.cache_reset()


@pytest.fixture
def switch(monkeypatch):
    """Sets the process-wide switch vintra_runtime.cline_in_traceback for one
    test; its old state (absent included) comes back afterwards."""
    import orlask  # noqa: F401 - its import makes vintra_runtime
    import vintra_runtime

    def set_switch(value):
        monkeypatch.setattr(vintra_runtime, "cline_in_traceback", value, raising=False)

    return set_switch


def hostile_row(name, program, *expected, fresh=False):
    """A row of hostile code: a small program after common.HOSTILE_PRELUDE,
    the lines it must report, and whether it runs in a fresh interpreter
    under -X dev (a row that touches process state) or here (the suite
    itself runs under -X dev)."""
    return pytest.param(textwrap.dedent(program), list(expected), fresh, id=name)


def run_hostile_row(program, fresh, capfd):
    require_testing_for(program)
    if fresh:
        process = fresh_python("report = print\n" + HOSTILE_PRELUDE + program, check=False, args=("-X", "dev"))
        assert process.returncode == 0, f"exit {process.returncode}:\n{process.stdout}\n{process.stderr}"
        return process.stdout.splitlines(), process.stderr
    lines = []
    namespace = {"report": lambda *parts: lines.append(" ".join(map(str, parts))), "__name__": "hostile_row"}
    exec(compile(HOSTILE_PRELUDE + program, "<hostile row>", "exec"), namespace)
    namespace.clear()
    return lines, capfd.readouterr().err


@pytest.fixture
def hostile(capfd):
    """Runs a row of hostile_row: no crash, the lines it must report, nothing
    printed to stderr. A row whose first line says "skip: why" is skipped."""

    def check(program, expected, fresh):
        lines, errors = run_hostile_row(program, fresh, capfd)
        if lines and lines[0].startswith("skip: "):
            pytest.skip(lines[0][len("skip: ") :])
        assert lines == expected
        assert errors == ""

    return check
