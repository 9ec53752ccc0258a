"""The script's own lines under the module's traceback entries: the module
registers the text of "orlask.py" with the line cache at import when the
line cache's module is imported already, and otherwise when it makes its
first entry, so that every renderer that asks the line cache shows the line
an entry cites, as it does for Python code."""

import inspect
import linecache
import os
import subprocess
import sys
import traceback

import pytest

import orlask
from common import ADDITION_LINE, DEFINITION_LINE, SCRIPT_TEXT, last_entry
from conftest import extension_directory, fresh_python

ADDITION = "    " + SCRIPT_TEXT[ADDITION_LINE]
DEFINITION = SCRIPT_TEXT[DEFINITION_LINE]


def failure_of(call):
    try:
        call()
    except TypeError as error:
        return error
    pytest.fail("the call did not fail")


CALLS = pytest.mark.parametrize(
    "call, line, text",
    [
        (lambda: orlask.sum(1, "a"), ADDITION_LINE, ADDITION),
        (lambda: orlask.sum(1), DEFINITION_LINE, DEFINITION),
    ],
    ids=["addition", "binding"],
)


@CALLS
def test_renderers_show_the_cited_line(call, line, text):
    error = failure_of(call)
    formatted = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert f'  File "orlask.py", line {line}, in orlask.sum\n    {text.strip()}\n' in formatted
    summary = traceback.extract_tb(error.__traceback__)[-1]
    assert (summary.filename, summary.lineno, summary.line) == ("orlask.py", line, text.strip())
    info = inspect.getframeinfo(last_entry(error))
    assert (info.filename, info.lineno, info.code_context) == ("orlask.py", line, [text + "\n"])


def test_script_makes_what_the_module_makes():
    failure_of(lambda: orlask.sum(1, "a"))
    script = "".join(linecache.getlines("orlask.py"))
    namespace = {}
    exec(compile(script, "orlask.py", "exec"), namespace)
    for name in ("__Author__", "__Copyright__", "__Version__"):
        assert namespace[name] == getattr(orlask, name) and type(namespace[name]) is type(getattr(orlask, name))
    assert namespace["sum"](2, 3) == orlask.sum(2, 3) == 5
    assert namespace["sum"]("a", "b") == orlask.sum("a", "b") == "ab"
    code = namespace["sum"].__code__
    assert (code.co_firstlineno, code.co_varnames) == (orlask.sum.__code__.co_firstlineno, ("x", "y"))


def test_registration_survives_checkcache_and_returns_after_clearcache():
    failure_of(lambda: orlask.sum(1, "a"))
    size, mtime, lines, name = linecache.cache["orlask.py"]
    assert (mtime, name, size) == (None, "orlask.py", len("".join(lines)))
    linecache.checkcache()
    assert linecache.getline("orlask.py", ADDITION_LINE) == ADDITION + "\n"
    linecache.clearcache()
    assert "orlask.py" not in linecache.cache
    error = failure_of(lambda: orlask.sum(1))
    assert traceback.extract_tb(error.__traceback__)[-1].line == DEFINITION


@pytest.fixture
def decoy(tmp_path, monkeypatch):
    """A user's own orlask.py, in the working directory and first on sys.path."""
    (tmp_path / "orlask.py").write_text("\n".join(f"decoy line {n}" for n in range(1, 40)) + "\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    linecache.clearcache()
    return tmp_path


@CALLS
def test_a_users_orlask_py_is_not_shown(decoy, call, line, text):
    error = failure_of(call)
    formatted = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert "decoy" not in formatted and text in formatted
    assert inspect.getframeinfo(last_entry(error)).code_context == [text + "\n"]


# The interpreter's own printer asks the line cache from 3.13 on; before, it
# reads the file it finds on sys.path, and there is none.
HOOK_SHOWS_LINES = sys.version_info >= (3, 13)


def user_python(args, cwd, path=()):
    """Runs the interpreter under test as a user would, in `cwd`, with the
    installed module importable and `path` last on sys.path."""
    search = [p for p in sys.path if p] + [str(p) for p in path]
    return subprocess.run(
        [sys.executable, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(search)},
    )


@pytest.mark.parametrize("with_decoy", [False, True], ids=["plain", "decoy"])
def test_default_hook_in_a_fresh_interpreter(tmp_path, with_decoy):
    # A user's orlask.py on sys.path, behind the installed module.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if with_decoy:
        (elsewhere / "orlask.py").write_text("decoy\n" * 40)
    process = user_python(["-c", 'import orlask\norlask.sum(1, "a")\n'], tmp_path, [elsewhere])
    lines = process.stderr.splitlines()
    assert process.returncode == 1, process.stderr
    entry = lines.index('  File "orlask.py", line 19, in orlask.sum')
    shown = lines[entry + 1]
    if HOOK_SHOWS_LINES:
        assert shown == ADDITION, process.stderr
    elif with_decoy:
        # Before 3.13 the printer shows the file it finds, whatever it is.
        assert shown == "    decoy", process.stderr
    else:
        assert shown.startswith("TypeError"), process.stderr


# The long report shows the function from its def line with the failing line
# marked, as for a Python function; the short one the failing line.
@pytest.mark.parametrize(
    "style, shown",
    [("long", ["    " + DEFINITION, ">   " + ADDITION]), ("short", [ADDITION])],
)
def test_pytest_shows_the_lines(tmp_path, style, shown):
    (tmp_path / "test_user.py").write_text("import orlask\n\n\ndef test_addition():\n    orlask.sum(1, 'a')\n")
    process = user_python(["-m", "pytest", "-q", "-p", "no:cacheprovider", f"--tb={style}", "test_user.py"], tmp_path)
    assert process.returncode == 1, process.stdout
    output = process.stdout.splitlines()
    assert "???" not in process.stdout, process.stdout
    start = output.index(shown[0])
    assert output[start : start + len(shown)] == shown, process.stdout


def test_initialisation_entry_shows_its_line():
    variant = os.path.join(extension_directory(), "store-faults")
    process = fresh_python(
        f"""
        import sys, traceback
        sys.path.insert(0, {variant!r})
        try:
            import orlask
        except MemoryError as error:
            summary = traceback.extract_tb(error.__traceback__)[-1]
            print(summary.name, summary.lineno, summary.line)
        """,
        env={"ORLASK_FAIL_STORE": "3"},
    )
    assert process.stdout.strip() == 'init orlask 14 __Copyright__ = "(C) 2026 orlask authors."'


# A client that never fails itself and formats what another process sent: a
# pickled traceback rebuilt (as tblib, Dask and joblib rebuild one) is
# formatted from its file names and lines. Before 3.13 nothing imports the
# line cache at start-up; from 3.13 the interpreter does.
BEFORE_ANY_FAILURE = """
import pickle, sys
{first}
import orlask
import traceback
sent = pickle.dumps([("orlask.py", 19, "orlask.sum", None)])
print(traceback.StackSummary.from_list(pickle.loads(sent)).format()[-1].splitlines()[-1].strip())
import inspect
try:
    print(inspect.getsource(orlask.sum.__code__).splitlines())
except OSError as error:
    print("OSError")
"""


@pytest.mark.parametrize("first", ["import linecache", ""], ids=["line cache imported first", "orlask first"])
def test_lines_before_any_failure(first):
    process = fresh_python(BEFORE_ANY_FAILURE.format(first=first), args=("-I",))
    started_with = fresh_python("import sys; print('linecache' in sys.modules)", args=("-I",)).stdout.strip()
    registered = bool(first) or started_with == "True"
    lines = process.stdout.splitlines()
    if registered:
        assert lines == [SCRIPT_TEXT[ADDITION_LINE], str([DEFINITION, ADDITION])]
    else:
        # The entry alone; inspect imports the line cache, too late for it.
        assert lines == ['File "orlask.py", line 19, in orlask.sum', "OSError"]
