"""What the tools that users read tracebacks with show under the module's
entries, for the failure of the addition (line 19) and of the arguments
(line 18), pinned one renderer per row: the README's "Tracebacks" section
says the same, and its transcripts are replayed here in the interactive
interpreter.

Most renderers run in a fresh interpreter, as a user's script would: what
they show depends on the working directory, on sys.path, on whether the line
cache was imported before the module, and on files named orlask.py."""

import importlib
import inspect
import io
import json
import linecache
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time
import traceback

import pytest

import orlask
from common import ADDITION_LINE, DEFINITION_LINE, SCRIPT_TEXT, last_entry
from conftest import fresh_python

# sum's lines as the script holds them, indented.
SCRIPT = {DEFINITION_LINE: SCRIPT_TEXT[DEFINITION_LINE], ADDITION_LINE: "    " + SCRIPT_TEXT[ADDITION_LINE]}

# The two failures, as a user writes them, with the script line each cites
# and that line's text.
FAILURES = {
    "addition": ('orlask.sum(1, "a")', ADDITION_LINE, SCRIPT[ADDITION_LINE]),
    "arguments": ("orlask.sum(1, y=2, x=3)", DEFINITION_LINE, SCRIPT[DEFINITION_LINE]),
}
EACH_FAILURE = pytest.mark.parametrize("failure", list(FAILURES))

# From 3.13 the interpreter's own printer formats through the traceback
# module, which asks the line cache; before, it reads the file itself.
PRINTER_ASKS_THE_LINE_CACHE = sys.version_info >= (3, 13)
# From 3.13, `python -c` imports the line cache at start-up (to register the
# command's text), so the module registers the script at import.
COMMAND_IMPORTS_THE_LINE_CACHE = sys.version_info >= (3, 13)


def failure_of(failure, function=orlask.sum):
    try:
        eval(FAILURES[failure][0].replace("orlask.sum", "sum"), {"sum": function})
    except TypeError as error:
        return error
    pytest.fail(f"{FAILURES[failure][0]} did not fail")


# A Python function of the script's own text, compiled under the script's
# name, for a renderer to show beside the module's entry: it cites the same
# lines, and where the renderer draws marks under the addition (from 3.11),
# the module's entry must have the same. For the arguments, a Python
# function raises in its caller and has no entry of its own.
PYTHON_SUM = """
import linecache as _linecache, orlask as _orlask
try:
    _orlask.sum(1, "a")
except TypeError:
    pass
_namespace = {}
exec(compile("".join(_linecache.getlines("orlask.py")), "orlask.py", "exec"), _namespace)
python_sum = _namespace["sum"]
"""


def python_sum():
    namespace = {}
    exec(PYTHON_SUM, namespace)
    return namespace["python_sum"]


def lines_under(lines, heading):
    """The lines a traceback shows under the entry of `heading`: up to the
    next entry or the exception's line."""
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("    ")), len(lines))
    return lines[start:end]


def python_heading(line):
    return f'  File "orlask.py", line {line}, in sum'


def script_line(number):
    """A line of the script, as the module registers it at each failure."""
    failure_of("addition")
    return linecache.getline("orlask.py", number).rstrip("\n")


def decoy_text():
    return "".join(f"decoy line {n}\n" for n in range(1, 40))


# Where a user's own orlask.py lies: nowhere, in the working directory, or in
# a directory at the end of sys.path (behind the installed module).
DECOYS = [None, "working directory", "sys.path"]


def user_environment(**extra):
    """The environment of a user's interpreter: none of the settings that
    change what the interpreter runs or prints, and no colour."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON") and k != "FORCE_COLOR"}
    return {**environment, "NO_COLOR": "1", **extra}


def run_user_script(tmp_path, source, *, decoy=None, args=(), stdin=None, command=False):
    """Runs `source` as a user's script in a fresh interpreter and returns
    the completed process. The script lies in a directory of its own (the
    first on sys.path); the working directory is another, `work`, empty but
    for the decoy when `decoy` puts it there. With `command`, the source runs
    as `python -c` instead: with no decoy in the working directory, or under
    -I (else the working directory comes first on sys.path, and the decoy
    there would be imported)."""
    work, scripts = tmp_path / "work", tmp_path / "scripts"
    work.mkdir()
    scripts.mkdir()
    prologue = ""
    if decoy == "working directory":
        (work / "orlask.py").write_text(decoy_text())
    elif decoy == "sys.path":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "orlask.py").write_text(decoy_text())
        prologue = f"import sys; sys.path.append({str(elsewhere)!r})\n"
    script = scripts / "user.py"
    script.write_text(prologue + textwrap.dedent(source))
    run = ["-c", script.read_text()] if command else [str(script)]
    return subprocess.run(
        [sys.executable, *args, *run],
        input=stdin,
        capture_output=True,
        text=True,
        cwd=work,
        env=user_environment(),
        timeout=120,
    )


def the_working_directory(tmp_path):
    return os.path.realpath(tmp_path / "work")


def format_exc_of(error):
    try:
        raise error
    except TypeError:
        return traceback.format_exc()


def print_exception_of(error):
    stream = io.StringIO()
    traceback.print_exception(type(error), error, error.__traceback__, file=stream)
    return stream.getvalue()


# In the test process, where the script is in the line cache since the
# module's first failure: the entry is the last before the exception's line,
# with the cited line under it.
TRACEBACK_FORMATTERS = {
    "format_exc": format_exc_of,
    "print_exception": print_exception_of,
    "TracebackException": lambda error: "".join(traceback.TracebackException.from_exception(error).format()),
}


# The cited line, and under the addition the marks that the Python function
# gets (`~~^~~` under `x + y` from 3.11).
@EACH_FAILURE
@pytest.mark.parametrize("formatter", list(TRACEBACK_FORMATTERS))
def test_traceback_module_shows_the_cited_line(formatter, failure):
    _, line, text = FAILURES[failure]
    error = failure_of(failure)
    shown = TRACEBACK_FORMATTERS[formatter](error)
    under = [f"    {text.strip()}"]
    if failure == "addition":
        python = TRACEBACK_FORMATTERS[formatter](failure_of(failure, python_sum())).splitlines()
        under = lines_under(python, python_heading(line))
        assert under[0] == f"    {text.strip()}"
        assert under[1:] == (["           ~~^~~"] if sys.version_info >= (3, 11) else []), python
    expected = [f'  File "orlask.py", line {line}, in orlask.sum', *under, f"TypeError: {error}"]
    assert shown.splitlines()[-len(expected) :] == expected


# inspect gives the function from its def line, whichever line failed.
@EACH_FAILURE
def test_inspect_shows_the_function(failure):
    function = [SCRIPT[DEFINITION_LINE] + "\n", SCRIPT[ADDITION_LINE] + "\n"]
    error = failure_of(failure)
    assert inspect.getsource(orlask.sum.__code__) == "".join(function)
    assert inspect.getsourcelines(last_entry(error).tb_frame) == (function, DEFINITION_LINE)


# The interpreter's own printer, in a user's script and in `python -c`,
# for an uncaught failure and through sys.excepthook.
PRINTER_SOURCES = {
    "uncaught": "import orlask\n{call}\n",
    "sys.excepthook": "import orlask, sys\ntry:\n    {call}\nexcept TypeError:\n    sys.excepthook(*sys.exc_info())\n",
}


def printed_by_python_sum(tmp_path, source, call, decoy=None, command=False):
    """What the printer shows under the Python function's entry, when the
    source calls it instead of the module's sum (its lines only where the
    module's show any)."""
    python_source = PYTHON_SUM + source.replace("orlask.sum", "python_sum")
    process = run_user_script(tmp_path / "python", python_source, decoy=decoy, command=command)
    return lines_under(process.stderr.splitlines(), python_heading(FAILURES["addition"][1]))


@EACH_FAILURE
@pytest.mark.parametrize("decoy", DECOYS)
@pytest.mark.parametrize("how", list(PRINTER_SOURCES))
def test_interpreters_printer(tmp_path, how, decoy, failure):
    call, line, text = FAILURES[failure]
    source = PRINTER_SOURCES[how].format(call=call)
    process = run_user_script(tmp_path, source, decoy=decoy)
    lines = process.stderr.splitlines()
    entry = lines.index(f'  File "orlask.py", line {line}, in orlask.sum')
    shown = lines[entry + 1 : -1]
    if PRINTER_ASKS_THE_LINE_CACHE:
        assert shown[:1] == [f"    {text.strip()}"], process.stderr
    elif decoy:
        # It opens "orlask.py" from the working directory, then from each
        # directory of sys.path: whatever file it finds.
        assert shown[:1] == [f"    decoy line {line}"], process.stderr
    else:
        assert shown == [], process.stderr
    if failure == "addition":
        (tmp_path / "python").mkdir()
        assert shown == printed_by_python_sum(tmp_path, source, call, decoy), process.stderr
    else:
        assert shown == shown[:1], process.stderr
    assert lines[-1].startswith("TypeError: "), process.stderr


@EACH_FAILURE
def test_interpreters_printer_for_a_command(tmp_path, failure):
    call, line, text = FAILURES[failure]
    source = f"import orlask\n{call}\n"
    process = run_user_script(tmp_path, source, command=True)
    lines = process.stderr.splitlines()
    entry = lines.index(f'  File "orlask.py", line {line}, in orlask.sum')
    shown = lines[entry + 1 : -1]
    assert shown[:1] == ([f"    {text.strip()}"] if PRINTER_ASKS_THE_LINE_CACHE else []), process.stderr
    if failure == "addition":
        (tmp_path / "python").mkdir()
        assert shown == printed_by_python_sum(tmp_path, source, call, command=True), process.stderr
    else:
        assert shown == shown[:1], process.stderr


# pytest's reports: the long one shows the function from its def line down to
# the failing line, marked, as for a Python function; the short one the
# failing line; the native one the traceback module's lines. Under the
# addition, each draws the marks that it draws for the Python function of
# the script's text (pytest's long one `^^^^^`, the native one `~~^~~`, from
# 3.11), which a second test of the same file calls.
PYTEST_SHOWN = {
    ("long", "addition"): ["    " + SCRIPT[DEFINITION_LINE], ">   " + SCRIPT[ADDITION_LINE]],
    ("long", "arguments"): [">   " + SCRIPT[DEFINITION_LINE]],
    ("short", "addition"): ["    " + SCRIPT[ADDITION_LINE].strip()],
    ("short", "arguments"): ["    " + SCRIPT[DEFINITION_LINE]],
    ("native", "addition"): ["    " + SCRIPT[ADDITION_LINE].strip()],
    ("native", "arguments"): ["    " + SCRIPT[DEFINITION_LINE]],
}

PYTEST_USER_TESTS = """
import orlask


def test_failing():
    {call}


def test_python():
    {python_call}
"""


def pytest_entry_shown(output, style, test, line, name):
    """What pytest's report of `test` shows under the entry at `line` of
    the script in function `name`."""
    start = next(i for i, row in enumerate(output) if row.startswith("_") and f" {test} " in row)
    end = next((i for i in range(start + 1, len(output)) if output[i].startswith(("___", "===="))), len(output))
    section = output[start + 1 : end]
    if style == "long":
        # The entry's part: after the last separator, before its location.
        last = section.index(f"orlask.py:{line}: TypeError")
        first = max(i for i in range(last) if section[i].startswith("_ _ "))
        return [row for row in section[first + 1 : last] if row and not row.startswith("E ")]
    if style == "native":
        return lines_under(section, f'  File "orlask.py", line {line}, in {name}')
    entry = section.index(f"orlask.py:{line}: in {name}")
    return section[entry + 1 : entry + 2]


@pytest.mark.parametrize("style, failure", list(PYTEST_SHOWN))
def test_pytest_reports(tmp_path, style, failure):
    call, line, _ = FAILURES[failure]
    python_call = FAILURES["addition"][0].replace("orlask.sum", "python_sum")
    (tmp_path / "test_user.py").write_text(PYTHON_SUM + PYTEST_USER_TESTS.format(call=call, python_call=python_call))
    process = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--tb={style}", "test_user.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    output = [row.rstrip() for row in process.stdout.splitlines()]
    assert process.returncode == 1 and "???" not in process.stdout, process.stdout
    shown = pytest_entry_shown(output, style, "test_failing", line, "orlask.sum")
    if failure == "addition":
        python = pytest_entry_shown(output, style, "test_python", line, "sum")
        # The long report's line of arguments, which pytest takes from the
        # code's parameters: the entry's code object has none.
        python = [row for row in python if row != "x = 1, y = 'a'"]
        assert shown == python and shown[: len(PYTEST_SHOWN[style, failure])] == PYTEST_SHOWN[style, failure], (
            process.stdout
        )
        marks = {"long": "               ^^^^^", "native": "           ~~^~~"}.get(style)
        assert shown[len(PYTEST_SHOWN[style, failure]) :] == (
            [marks] if marks and sys.version_info >= (3, 11) else []
        ), process.stdout
    else:
        assert shown == PYTEST_SHOWN[style, failure], process.stdout


# pytest -l lists the entry frame's locals under the addition, as it lists
# the Python function's.
def test_pytest_lists_the_arguments(tmp_path):
    python_call = FAILURES["addition"][0].replace("orlask.sum", "python_sum")
    (tmp_path / "test_user.py").write_text(
        PYTHON_SUM + PYTEST_USER_TESTS.format(call=FAILURES["addition"][0], python_call=python_call)
    )
    process = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-l", "test_user.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    output = [row.rstrip() for row in process.stdout.splitlines()]

    def listed(test):
        start = next(i for i, row in enumerate(output) if row.startswith("_") and f" {test} " in row)
        end = next(i for i in range(start + 1, len(output)) if output[i].startswith(("___", "====")))
        last = output.index("orlask.py:19: TypeError", start, end)
        first = max(i for i in range(last) if output[i].startswith("_ _ "))
        return [row for row in output[first:last] if re.match(r"^[xy] {2,}= ", row)]

    assert listed("test_failing") == listed("test_python") == ["x          = 1", "y          = 'a'"], process.stdout


def ipython_formatter(mode):
    ultratb = pytest.importorskip("IPython.core.ultratb", reason="IPython does not install on this interpreter")
    try:  # IPython 9
        return ultratb.FormattedTB(mode=mode, theme_name="nocolor")
    except TypeError:  # IPython 8
        return ultratb.FormattedTB(mode=mode, color_scheme="NoColor")


def ipython_shown(mode, failure):
    _, line, text = FAILURES[failure]
    if mode == "Plain":
        return [f"  File orlask.py:{line} in orlask.sum", f"    {text.strip()}"]
    shown = [f"File orlask.py:{line}, in orlask.sum()"]
    import IPython

    if failure == "arguments" and IPython.version_info < (9,):
        # IPython 8 (which 3.8 to 3.10 install) shows two lines of the
        # metadata above the definition too, skipping the blank ones.
        shown += [f"     {n} {script_line(n)}" for n in (14, 15)]
    for n in (DEFINITION_LINE, ADDITION_LINE):
        shown.append(("---> " if n == line else "     ") + f"{n} {script_line(n)}")
    if mode == "Verbose" and failure == "addition" and IPython.version_info < (9,):
        # The addition's arguments, from the entry frame's locals. IPython 9
        # shows none: it renders a frame whose file it cannot open without
        # looking at its variables, and no file "orlask.py" is there (nor for
        # a Python function compiled under that name).
        shown += ["        x = 1", "        y = 'a'"]
    return shown


# Context and Verbose show the function from its def line, with the arrow at
# the failing line, as for a Python function; Plain shows the cited line.
@EACH_FAILURE
@pytest.mark.parametrize("mode", ["Context", "Verbose", "Plain"])
def test_ipython_shows_the_function_with_the_failing_line(mode, failure):
    formatter = ipython_formatter(mode)
    error = failure_of(failure)
    text = formatter.text(type(error), error, error.__traceback__)
    # The entry's block: from its heading to the exception's line.
    lines = [line.rstrip() for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()]
    start = next(i for i, line in enumerate(lines) if "orlask.py" in line)
    block = [line for line in lines[start:] if line and not line.startswith("TypeError")]
    assert block == ipython_shown(mode, failure), text


IPYTHON_SOURCE = """
import re, orlask
from IPython.core import ultratb
try:
    formatter = ultratb.FormattedTB(mode="Context", theme_name="nocolor")
except TypeError:
    formatter = ultratb.FormattedTB(mode="Context", color_scheme="NoColor")
try:
    {call}
except TypeError as error:
    print(re.sub(r"\\x1b\\[[0-9;]*m", "", formatter.text(type(error), error, error.__traceback__)))
"""


# With a user's orlask.py, IPython still shows the script's lines, but its
# heading names the file it found: IPython 9 one in the working directory,
# IPython 8 one on sys.path too.
@EACH_FAILURE
@pytest.mark.parametrize("decoy", DECOYS[1:])
def test_ipython_with_a_users_orlask_py(tmp_path, decoy, failure):
    ipython_formatter("Context")
    import IPython

    call, line, text = FAILURES[failure]
    output = run_user_script(tmp_path, IPYTHON_SOURCE.format(call=call), decoy=decoy).stdout
    if decoy == "working directory":
        where = f"{the_working_directory(tmp_path)}/"
    else:
        where = f"{tmp_path / 'elsewhere'}/" if IPython.version_info < (9,) else ""
    assert f"File {where}orlask.py:{line}, in orlask.sum()" in output, output
    assert f"---> {line} {text}" in output and "decoy" not in output, output


# pdb, after the failure: post_mortem of the traceback in the script, and
# pm() typed at the prompt of `python -i` after the failure went uncaught
# (-u: the prompt then reads its piped input a character at a time, leaving
# the rest to pdb).
PDB_SESSIONS = {
    "post_mortem": (
        "import orlask, pdb, sys\ntry:\n    {call}\nexcept TypeError:\n    pdb.post_mortem(sys.exc_info()[2])\n",
        (),
        "where\nlist\np x, y\nquit\n",
    ),
    "pm": ("import orlask\n{call}\n", ("-u", "-i"), "import pdb; pdb.pm()\nwhere\nlist\np x, y\nquit\n"),
}


@EACH_FAILURE
@pytest.mark.parametrize("decoy", DECOYS)
@pytest.mark.parametrize("session", list(PDB_SESSIONS))
def test_pdb(tmp_path, session, decoy, failure):
    call, line, text = FAILURES[failure]
    source, args, commands = PDB_SESSIONS[session]
    process = run_user_script(tmp_path, source.format(call=call), decoy=decoy, args=args, stdin=commands)
    # What pdb printed on entering, for `where` and for `list`.
    entering, where, listing, printed = process.stdout.split("(Pdb) ")[:4]
    # The heading and `where` name the frame by its absolute file name, and
    # read that file's line: the module registers "orlask.py", so only a
    # file of that name in the working directory is shown.
    heading = f"> {the_working_directory(tmp_path)}/orlask.py({line})orlask.sum()\n"
    if decoy == "working directory":
        heading += f"-> decoy line {line}\n"
    assert entering == heading and where.endswith(heading), process.stdout
    # `list` asks the line cache for the code's own file name: the script.
    assert f"{line:>3}  ->\t{text}\n" in listing and "decoy" not in listing, process.stdout
    other = ADDITION_LINE + DEFINITION_LINE - line
    assert f"{other:>3}  \t{SCRIPT[other]}\n" in listing, process.stdout
    # The addition's arguments, from the entry frame's locals.
    if failure == "addition":
        assert printed == "(1, 'a')\n", process.stdout
    else:
        assert "NameError" in printed, process.stdout


RICH_SOURCE = """
import orlask
from rich.console import Console
from rich.traceback import Traceback
try:
    {call}
except TypeError as error:
    shown = Traceback.from_exception(type(error), error, error.__traceback__, show_locals={show_locals})
    Console(width=400, color_system=None).print(shown)
"""


# rich reads the file itself, by its name joined to the working directory,
# and shows a frame's locals only beside its code: without a file there it
# shows neither, with the user's file that file's lines. The suite runs
# rich's newest release (14.3.4 on 3.8, where 15 does not install).
@EACH_FAILURE
@pytest.mark.parametrize("show_locals", [False, True], ids=["", "show_locals"])
@pytest.mark.parametrize("decoy", DECOYS)
def test_rich(tmp_path, decoy, show_locals, failure):
    pytest.importorskip("rich", reason="rich does not install on this interpreter")
    call, line, _ = FAILURES[failure]
    process = run_user_script(tmp_path, RICH_SOURCE.format(call=call, show_locals=show_locals), decoy=decoy)
    lines = [row.strip("│ ").rstrip() for row in process.stdout.splitlines()]
    assert process.returncode == 0, process.stderr
    if decoy == "working directory":
        entry = lines.index(f"{the_working_directory(tmp_path)}/orlask.py:{line} in orlask.sum")
        assert f"❱ {line} decoy line {line}" in lines[entry:], process.stdout
        if show_locals and failure == "addition":
            assert {"x = 1", "y = 'a'"} <= {row.strip("│ ") for row in lines[entry:]}, process.stdout
    else:
        entry = lines.index(f"in orlask.sum:{line}")
        end = next(i for i in range(entry, len(lines)) if lines[i].startswith("╰"))
        assert not any(lines[entry + 1 : end]), process.stdout


# A user's orlask.py while the script is in the line cache (after a failure)
# and after linecache.clearcache() until the next failure puts it back.
DECOY_SOURCE = """
import linecache, traceback, inspect, orlask
try:
    {call}
except TypeError as error:
    failed = error
{before}
print("format", "".join(traceback.format_exception(type(failed), failed, failed.__traceback__)))
try:
    print("getsource", inspect.getsource(orlask.sum.__code__))
except OSError:
    print("getsource OSError")
"""


@EACH_FAILURE
@pytest.mark.parametrize("cleared", [False, True], ids=["registered", "cleared"])
@pytest.mark.parametrize("decoy", DECOYS[1:])
def test_a_users_orlask_py(tmp_path, decoy, cleared, failure):
    call, line, text = FAILURES[failure]
    source = DECOY_SOURCE.format(call=call, before="linecache.clearcache()" if cleared else "")
    output = run_user_script(tmp_path, source, decoy=decoy).stdout
    entry = f'  File "orlask.py", line {line}, in orlask.sum\n'
    if not cleared:
        assert f"{entry}    {text.strip()}\n" in output and "decoy" not in output, output
        assert f"getsource {SCRIPT[DEFINITION_LINE]}\n{SCRIPT[ADDITION_LINE]}\n" in output, output
    elif decoy == "working directory":
        # The line cache opens the name as it is, from the working directory.
        assert f"{entry}    decoy line {line}\n" in output and "getsource decoy line" in output, output
    else:
        # The entry's module has a loader without source, which ends the
        # line cache's search before sys.path.
        assert f"{entry}TypeError" in output and "getsource OSError" in output, output


# A traceback rebuilt in a client that never failed, from (file name, line,
# name) triples that a failing process pickled: formatted from the line cache
# alone, without frames.
SENDER = """
import base64, pickle, traceback, orlask
frames = []
for call in ({calls}):
    try:
        eval(call)
    except TypeError as error:
        frames.append(tuple(traceback.extract_tb(error.__traceback__)[-1])[:3])
print(base64.b64encode(pickle.dumps(frames)).decode())
"""

CLIENT = """
import base64, pickle, sys
{first}
import traceback
frames = pickle.loads(base64.b64decode({sent!r}))
summary = traceback.StackSummary.from_list([traceback.FrameSummary(*frame) for frame in frames])
print("".join(summary.format()), end="")
"""

CLIENTS = {
    "linecache, then orlask": "import linecache, orlask",
    "orlask alone": "import orlask",
    "without orlask": "",
}


@pytest.fixture(scope="module")
def sent():
    calls = ", ".join(repr(FAILURES[name][0]) for name in FAILURES)
    return fresh_python(SENDER.format(calls=calls)).stdout.strip()


@pytest.mark.parametrize("decoy", DECOYS)
@pytest.mark.parametrize("as_command", [True, False], ids=["python -I -c", "python -I script"])
@pytest.mark.parametrize("client", list(CLIENTS))
def test_rebuilt_traceback(tmp_path, sent, client, as_command, decoy):
    source = CLIENT.format(first=CLIENTS[client], sent=sent)
    output = run_user_script(tmp_path, source, decoy=decoy, args=("-I",), command=as_command).stdout
    registered = client == "linecache, then orlask" or (
        client == "orlask alone" and as_command and COMMAND_IMPORTS_THE_LINE_CACHE
    )
    expected = ""
    for name in FAILURES:
        _, line, text = FAILURES[name]
        expected += f'  File "orlask.py", line {line}, in orlask.sum\n'
        if registered:
            expected += f"    {text.strip()}\n"
        elif decoy:
            # Without a frame, the line cache looks in the working directory
            # and then along sys.path.
            expected += f"    decoy line {line}\n"
    assert output == expected


# The README's transcripts, replayed in the interactive interpreter through a
# terminal: 3.13's new one from 3.13, the basic one before.
ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[=>])")


def interactive_transcript(inputs, cwd, timeout=60):
    """The lines that the interactive interpreter prints in a terminal for
    `inputs`, typed one by one after each prompt, its escape sequences and
    blank lines dropped."""
    import pty

    pid, terminal = pty.fork()
    if pid == 0:  # the child: the interpreter, as a user starts it
        try:
            os.chdir(cwd)
            os.execve(sys.executable, [sys.executable, "-q"], user_environment(TERM="xterm", HOME=str(cwd)))
        finally:
            os._exit(127)
    raw = b""

    def read_until_prompt(count):
        nonlocal raw
        deadline = time.monotonic() + timeout
        while ESCAPE.sub("", raw.decode(errors="replace")).count(">>> ") < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no prompt from the interactive interpreter:\n{raw!r}")
            if select.select([terminal], [], [], 0.1)[0]:
                raw += os.read(terminal, 4096)

    try:
        read_until_prompt(1)
        for count, line in enumerate(inputs, 2):
            os.write(terminal, line.encode() + b"\r")
            read_until_prompt(count)
        os.write(terminal, b"\x04")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not select.select([terminal], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the interpreter has gone
                break
            if not chunk:
                break
            raw += chunk
    finally:
        os.close(terminal)
        if os.waitpid(pid, os.WNOHANG) == (0, 0):  # an exchange that failed
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    lines = [line.rstrip() for line in ESCAPE.sub("", raw.decode()).replace("\r", "").splitlines()]
    return [line for line in lines if line and line != ">>>"]


def readme_transcripts():
    """The ```pycon blocks of the README's sections "A session" and
    "Tracebacks", each a session of its own."""
    with open(os.path.join(os.path.dirname(__file__), "..", "README.md")) as file:
        readme = file.read()
    blocks = []
    for section in re.split(r"^## ", readme, flags=re.M):
        if section.startswith(("A session\n", "Tracebacks\n")):
            blocks += re.findall(r"^```pycon\n(.*?)^```$", section, flags=re.M | re.S)
    return [block.splitlines() for block in blocks]


def as_printed_before_3_13(transcript):
    """A transcript of 3.13's interactive interpreter as the one before 3.13
    prints it: the input is "<stdin>", and neither its line nor the module's
    entries' lines are shown (the transcripts cite no other file)."""
    printed, under_entry = [], False
    for line in transcript:
        if line.startswith("  File "):
            printed.append(re.sub(r'"<python-input-\d+>"', '"<stdin>"', line))
            under_entry = True
        elif not (under_entry and line.startswith("    ")):
            printed.append(line)
            under_entry = False
    return printed


# Each block is named by its second input, the first after the import.
@pytest.mark.parametrize(
    "transcript", readme_transcripts(), ids=lambda block: [line for line in block if line.startswith(">>> ")][1][4:]
)
def test_readme_transcripts(tmp_path, transcript):
    inputs = [line[4:] for line in transcript if line.startswith(">>> ")]
    expected = transcript if sys.version_info >= (3, 13) else as_printed_before_3_13(transcript)
    assert interactive_transcript(inputs, tmp_path) == expected


def test_readme_has_the_transcripts():
    blocks = readme_transcripts()
    assert len(blocks) >= 3 and any('File "<python-input-' in "\n".join(block) for block in blocks)


# Whether the script is in the line cache right after the import, before any
# failure: the module registers it at import when the line cache's module is
# imported by then. From 3.13 `python -c` imports it; from 3.10 the
# interactive interpreter's completer imports inspect, which imports it.
REGISTERED_PROBE = "import sys, orlask\nprint('orlask.py' in getattr(sys.modules.get('linecache'), 'cache', ()))\n"
REGISTERED_AT_IMPORT = {
    "python -c": COMMAND_IMPORTS_THE_LINE_CACHE,
    "script": False,
    "python -m": False,
    "interactive": sys.version_info >= (3, 10),
}


@pytest.mark.parametrize("how", list(REGISTERED_AT_IMPORT))
def test_registered_at_import(tmp_path, how):
    if how == "interactive":
        shown = interactive_transcript(REGISTERED_PROBE.splitlines(), tmp_path)[-1]
    else:
        (tmp_path / "probe.py").write_text(REGISTERED_PROBE)
        args = {"python -c": ["-c", REGISTERED_PROBE], "script": ["probe.py"], "python -m": ["-m", "probe"]}[how]
        shown = subprocess.run(
            [sys.executable, *args],
            cwd=tmp_path,
            env=user_environment(),
            capture_output=True,
            text=True,
            check=True,
            timeout=120,
        ).stdout.strip()
    assert shown == str(REGISTERED_AT_IMPORT[how])


# ------------------------------------------------ tools that read the locals

ANSI = re.compile(r"\x1b\[[0-9;]*m")


# A real Jupyter kernel (ipykernel, driven by jupyter_client) reports a
# failing cell in its execute reply and in the error message on its iopub
# channel: both tracebacks show the entry as IPython's Context mode does.
def import_or_skip(name):
    """The module `name`, or a skip naming it and why it is missing: where
    the interpreter takes wheels only (3.13t), pip may find no release of
    the package whose requirements all have wheels for it, or only an old
    one that no longer imports."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        pytest.skip(f"{name} does not import on this interpreter: {error}")


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    manager_module = import_or_skip("jupyter_client.manager")
    import_or_skip("ipykernel")
    manager, client = manager_module.start_new_kernel(
        kernel_name="python3", cwd=str(tmp_path_factory.mktemp("kernel")), env=user_environment()
    )
    try:
        yield client
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def kernel_run(client, code):
    """The execute reply's content, the iopub error messages' contents and
    what the cell printed, of running `code` in the kernel."""
    msg_id = client.execute(code)
    reply = client.get_shell_msg(timeout=60)
    while reply["parent_header"].get("msg_id") != msg_id:
        reply = client.get_shell_msg(timeout=60)
    errors, printed = [], ""
    while True:
        message = client.get_iopub_msg(timeout=60)
        if message["parent_header"].get("msg_id") != msg_id:
            continue
        if message["msg_type"] == "error":
            errors.append(message["content"])
        if message["msg_type"] == "stream":
            printed += message["content"]["text"]
        if message["msg_type"] == "status" and message["content"]["execution_state"] == "idle":
            return reply["content"], errors, printed


def ipython_block(traceback_lines):
    """The module's entry in an IPython traceback: from its heading to the
    exception's line."""
    lines = [line.rstrip() for line in ANSI.sub("", "\n".join(traceback_lines)).splitlines()]
    start = next(i for i, line in enumerate(lines) if "orlask.py" in line)
    return [line for line in lines[start:] if line and not line.startswith("TypeError")]


@EACH_FAILURE
def test_jupyter_kernel(kernel, failure):
    call, _, _ = FAILURES[failure]
    reply, errors, _ = kernel_run(kernel, f"import orlask\n{call}")
    error = failure_of(failure)
    assert (reply["status"], reply["ename"], reply["evalue"]) == ("error", "TypeError", str(error))
    assert [(e["ename"], e["evalue"]) for e in errors] == [("TypeError", str(error))]
    ipython_formatter("Context")
    assert (
        ipython_block(reply["traceback"]) == ipython_block(errors[0]["traceback"]) == ipython_shown("Context", failure)
    )


# After a failing cell, the traceback the kernel keeps (sys.last_traceback,
# which %debug walks) ends in the entry, whose frame holds the arguments.
@EACH_FAILURE
def test_jupyter_kernel_keeps_the_arguments(kernel, failure):
    kernel_run(kernel, f"import orlask\n{FAILURES[failure][0]}")
    reply, _, printed = kernel_run(
        kernel,
        "import sys\ntb = sys.last_traceback\nwhile tb.tb_next: tb = tb.tb_next\n"
        "print(tb.tb_lineno, dict(tb.tb_frame.f_locals))",
    )
    assert reply["status"] == "ok"
    line = FAILURES[failure][1]
    assert printed == (f"{line} {{'x': 1, 'y': 'a'}}\n" if failure == "addition" else f"{line} {{}}\n")


IPYTHON_DEBUG_INPUT = "import orlask\norlask.sum({call_args})\n%debug\np x\np y\nargs\nwhere\nq\nexit\n"


# IPython's %debug after the failure: `p x` and `p y` print the call's
# arguments from the entry frame's locals. `args` prints nothing: it lists
# the code object's parameters, and the entry's code object has none (it is
# the line's, shared by every failure there). The heading names the file
# made absolute against the working directory, with no line under it.
@EACH_FAILURE
def test_ipython_debug(tmp_path, failure):
    pytest.importorskip("IPython", reason="IPython does not install on this interpreter")
    call, line, _ = FAILURES[failure]
    call_args = call[len("orlask.sum(") : -1]
    process = subprocess.run(
        [sys.executable, "-m", "IPython", "--simple-prompt", "--no-banner", "--colors=NoColor", "--quick"],
        input=IPYTHON_DEBUG_INPUT.format(call_args=call_args),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=user_environment(),
        timeout=120,
    )
    prompts = ANSI.sub("", process.stdout).split("ipdb> ")
    heading, p_x, p_y, args = prompts[:4]
    assert heading.strip().endswith(f"> {os.path.realpath(tmp_path)}/orlask.py({line})orlask.sum()"), process.stdout
    if failure == "addition":
        assert (p_x, p_y) == ("1\n", "'a'\n"), process.stdout
    else:
        assert "NameError" in p_x and "NameError" in p_y, process.stdout
    assert args == "", process.stdout


SENTRY_SOURCE = """
import json, orlask, sentry_sdk, sentry_sdk.transport

events = []


class Recording(sentry_sdk.transport.Transport):
    def capture_envelope(self, envelope):
        events.append(envelope.get_event())


sentry_sdk.init(dsn="https://key@sentry.invalid/1", transport=Recording, default_integrations=False)
try:
    {call}
except TypeError:
    sentry_sdk.capture_exception()
sentry_sdk.flush()
print(json.dumps(events[0]["exception"]["values"][-1]["stacktrace"]["frames"][-1]))
"""


# Sentry's frame of the entry, from an event recorded by a transport of the
# test's own (nothing is sent): the cited line and the lines around it from
# the line cache, the arguments as its vars; it takes the frame for the
# user's own code (in_app), since its file name, joined to the working
# directory, lies in no installed package.
@EACH_FAILURE
def test_sentry_frame(tmp_path, failure):
    import_or_skip("sentry_sdk")
    call, line, text = FAILURES[failure]
    process = run_user_script(tmp_path, SENTRY_SOURCE.format(call=call))
    assert process.returncode == 0, process.stderr
    frame = json.loads(process.stdout)
    script = [script_line(n) for n in range(1, ADDITION_LINE + 1)]
    assert {key: frame[key] for key in ("filename", "abs_path", "function", "module", "lineno", "in_app")} == {
        "filename": "orlask.py",
        "abs_path": f"{the_working_directory(tmp_path)}/orlask.py",
        "function": "orlask.sum",
        "module": "orlask",
        "lineno": line,
        "in_app": True,
    }
    assert (frame["pre_context"], frame["context_line"], frame["post_context"]) == (
        script[line - 6 : line - 1],
        text,
        script[line : line + 5],
    )
    assert frame.get("vars", {}) == ({"x": "1", "y": "'a'"} if failure == "addition" else {})


IPDB_SOURCE = """
import orlask, sys, ipdb
try:
    {call}
except TypeError:
    ipdb.post_mortem(sys.exc_info()[2])
"""


# ipdb's heading names the file made absolute against the working
# directory, and shows no lines (no such file is there); the arguments are
# there to print.
@EACH_FAILURE
def test_ipdb(tmp_path, failure):
    import_or_skip("ipdb")
    call, line, _ = FAILURES[failure]
    process = run_user_script(tmp_path, IPDB_SOURCE.format(call=call), stdin="p x\nq\n")
    entering, printed = ANSI.sub("", process.stdout).split("ipdb> ")[:2]
    assert entering.strip() == f"> {the_working_directory(tmp_path)}/orlask.py({line})orlask.sum()", process.stdout
    assert printed == "1\n" if failure == "addition" else "NameError" in printed, process.stdout


# inspect.getsource takes functions, methods, code objects and the like:
# sum is an object of its own function type, so it raises TypeError, where
# its __code__ gives the function's lines.
def test_inspect_getsource_of_sum():
    failure_of("addition")
    with pytest.raises(TypeError):
        inspect.getsource(orlask.sum)
    assert inspect.getsource(orlask.sum.__code__) == f"{SCRIPT[DEFINITION_LINE]}\n{SCRIPT[ADDITION_LINE]}\n"


# cProfile counts Python functions and the interpreter's own builtin
# functions: a call of sum, an object of its own type, makes no row of its
# own, its time falls to its caller.
def test_cprofile_shows_no_row_for_sum():
    import cProfile
    import pstats

    def caller():
        return orlask.sum(2, 3) + len("ab")

    profile = cProfile.Profile()
    profile.runcall(caller)
    names = [name for _, _, name in pstats.Stats(profile).stats]
    assert "caller" in names and any("len" in name for name in names), names
    assert not [name for name in names if "sum" in name], names
