import os
import subprocess
import sys
import textwrap

import pytest

# The test-only extensions (_orlask_testing, _orlask_failalloc) are built
# apart from the installed module; tests/run says where.
TESTING_PATH = os.environ.get("ORLASK_TESTING_PATH")
if TESTING_PATH:
    TESTING_PATH = os.path.abspath(TESTING_PATH)
    sys.path.insert(0, TESTING_PATH)


def fresh_python(code, *, check=True, env=None, args=(), timeout=None):
    """Runs `code` in a fresh interpreter, with the test-only extensions
    importable, and returns the completed process; one still running after
    `timeout` seconds is killed and raises subprocess.TimeoutExpired."""
    environment = dict(os.environ)
    if TESTING_PATH:
        environment["PYTHONPATH"] = os.pathsep.join(
            p for p in (TESTING_PATH, environment.get("PYTHONPATH")) if p
        )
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
        raise AssertionError(
            f"fresh interpreter failed ({process.returncode}):\n{process.stdout}\n{process.stderr}"
        )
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
    if not TESTING_PATH:
        pytest.fail("ORLASK_TESTING_PATH is not set: run the suite through tests/run")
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
