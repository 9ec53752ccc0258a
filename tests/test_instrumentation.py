"""Entries under instrumentation: once an entry's code object has had LINE
events (sys.monitoring's local events, sys.settrace, coverage), the
interpreter looks its lines up through the instrumented table, and every
later entry of that site must still report its line in tb_lineno,
f_lineno, inspect and the renderers. Code objects are cached, so the
instrumentation outlives the call that set it: each row runs in a fresh
interpreter."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from common import FAILURE_SITES
from conftest import fresh_python

# Runs `site`'s failing call under the row's instrumentation, then again
# after it: every entry gives its line everywhere the line is read.
PROGRAM = """
import inspect, json, sys, traceback, types
import orlask
from common import FAILURE_SITES, SCRIPT_TEXT, last_entry

site = FAILURE_SITES[{site!r}]

def fail():
    try:
        orlask.sum(*site.args, **site.kwargs) if site.kwargs else orlask.sum(*site.args)
    except TypeError as error:
        return error
    raise AssertionError("sum did not fail")

def run_code(code):
    # The entry's code object run, as a function when it has parameters: it
    # raises AssertionError, as an empty code object does.
    try:
        exec(code, {{}}) if not code.co_argcount else types.FunctionType(code, {{}})(*range(code.co_argcount))
    except AssertionError:
        pass

def lines(error):
    tb = last_entry(error)
    info = inspect.getframeinfo(tb)
    return [tb.tb_lineno, tb.tb_frame.f_lineno, info.lineno, (info.code_context or [""])[0].strip(),
            traceback.extract_tb(error.__traceback__)[-1].line]

{trigger}
print(json.dumps(seen))
"""

TRIGGERS = {
    "local LINE events on the entry's code object": """
monitoring = sys.monitoring
monitoring.use_tool_id(3, "instrumentation test")
monitoring.register_callback(3, monitoring.events.LINE, lambda code, line: None)
first = fail()
monitoring.set_local_events(3, last_entry(first).tb_frame.f_code, monitoring.events.LINE)
seen = [lines(first), lines(fail())]
monitoring.set_local_events(3, last_entry(first).tb_frame.f_code, 0)
seen.append(lines(fail()))
""",
    "global LINE events while failing": """
monitoring = sys.monitoring
monitoring.use_tool_id(3, "instrumentation test")
monitoring.register_callback(3, monitoring.events.LINE, lambda code, line: None)
monitoring.set_events(3, monitoring.events.LINE)
seen = [lines(fail()), lines(fail())]
monitoring.set_events(3, 0)
seen.append(lines(fail()))
""",
    "the entry's code object run under sys.settrace": """
def tracer(frame, event, argument):
    return tracer
first = fail()
sys.settrace(tracer)
run_code(last_entry(first).tb_frame.f_code)
seen = [lines(first), lines(fail())]
sys.settrace(None)
seen.append(lines(fail()))
""",
    "the entry's code object run with global LINE events": """
monitoring = sys.monitoring
monitoring.use_tool_id(3, "instrumentation test")
monitoring.register_callback(3, monitoring.events.LINE, lambda code, line: None)
first = fail()
monitoring.set_events(3, monitoring.events.LINE)
run_code(last_entry(first).tb_frame.f_code)
seen = [lines(first), lines(fail())]
monitoring.set_events(3, 0)
seen.append(lines(fail()))
""",
    "an entry made under sys.settrace": """
def tracer(frame, event, argument):
    return tracer
sys.settrace(tracer)
seen = [lines(fail()), lines(fail())]
sys.settrace(None)
seen.append(lines(fail()))
""",
}

NEEDS_MONITORING = {name for name, trigger in TRIGGERS.items() if "sys.monitoring" in trigger}


@pytest.mark.parametrize("site", ["addition", "count without keywords"])
@pytest.mark.parametrize("trigger", TRIGGERS)
def test_entries_keep_their_line_under_instrumentation(trigger, site):
    """The entry made under instrumentation, the site's next entry, and
    one made after the instrumentation is gone all give the line."""
    if trigger in NEEDS_MONITORING and sys.version_info < (3, 12):
        pytest.skip("sys.monitoring is 3.12's")
    program = PROGRAM.format(site=site, trigger=textwrap.dedent(TRIGGERS[trigger]))
    seen = json.loads(fresh_python(program).stdout)
    line = FAILURE_SITES[site].script_line
    text = {19: "return x + y", 18: "def sum(x, y):"}[line]
    assert seen == [[line, line, line, text, text]] * 3


# The second test runs the entry's code object, which instruments it under
# coverage, before the third fails at the same site.
FAILING_TEST = """
import orlask, pytest

def entry_code():
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        tb = error.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        return tb.tb_frame.f_code

def test_first_failure():
    assert entry_code().co_filename == "orlask.py"

def test_code_object_run():
    with pytest.raises(AssertionError):
        exec(entry_code(), {})

def test_addition():
    orlask.sum(1, "a")
"""


def run_tool(tmp_path, command, environment):
    (tmp_path / "test_failing.py").write_text(textwrap.dedent(FAILING_TEST))
    environment = dict(
        {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "COVERAGE_"))}, **environment
    )
    return subprocess.run(
        [sys.executable, *command, "-p", "no:cacheprovider", "test_failing.py"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=environment,
        timeout=240,
    )


# Each tool's command and environment; coverage's default core is its C
# tracer (sys.settrace's kind) before 3.14 and sys.monitoring from 3.14.
TOOLS = {
    "pytest": (["-m", "pytest"], {}),
    "pytest under coverage": (["-m", "coverage", "run", "-m", "pytest"], {}),
    "pytest under coverage, the tracer core": (["-m", "coverage", "run", "-m", "pytest"], {"COVERAGE_CORE": "ctrace"}),
    "pytest under coverage, the sys.monitoring core": (
        ["-m", "coverage", "run", "-m", "pytest"],
        {"COVERAGE_CORE": "sysmon"},
    ),
}


@pytest.mark.parametrize("tool", TOOLS)
def test_failing_test_reported_with_the_line(tmp_path, tool):
    """A test that fails sum is reported as failed, with the script's line,
    under pytest alone and under coverage."""
    command, environment = TOOLS[tool]
    if "coverage" in command:
        pytest.importorskip("sqlite3", reason="coverage keeps its data with sqlite3, which this build lacks")
    if environment.get("COVERAGE_CORE") == "sysmon" and sys.version_info < (3, 12):
        pytest.skip("sys.monitoring is 3.12's")
    if environment.get("COVERAGE_CORE") == "ctrace":
        pytest.importorskip("coverage.tracer", reason="coverage has no C tracer for this interpreter")
    process = run_tool(tmp_path, command, environment)
    output = process.stdout + process.stderr
    assert process.returncode == 1, output
    assert "INTERNALERROR" not in output
    assert "1 failed, 2 passed" in output
    assert "orlask.py:19: TypeError" in output
    assert "return x + y" in output
