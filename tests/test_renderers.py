"""What the tools that users read tracebacks with show under the module's
entries, pinned one renderer per row: the README says the same."""

import re

import pytest

import orlask
from common import ADDITION_LINE, DEFINITION_LINE, SCRIPT_TEXT


def addition_failure():
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        return error
    pytest.fail("sum(1, 'a') did not fail")


def ipython_formatter(mode):
    ultratb = pytest.importorskip("IPython.core.ultratb", reason="IPython does not install on this interpreter")
    try:  # IPython 9
        return ultratb.FormattedTB(mode=mode, theme_name="nocolor")
    except TypeError:  # IPython 8
        return ultratb.FormattedTB(mode=mode, color_scheme="NoColor")


# Context and Verbose show the function from its def line, with the arrow at
# the addition, as for a Python function; Plain shows the cited line alone.
@pytest.mark.parametrize(
    "mode, shown",
    [
        ("Context", [f"File orlask.py:{ADDITION_LINE}, in orlask.sum()",
                     f"     {DEFINITION_LINE} {SCRIPT_TEXT[DEFINITION_LINE]}",
                     f"---> {ADDITION_LINE}     {SCRIPT_TEXT[ADDITION_LINE]}"]),
        ("Verbose", [f"File orlask.py:{ADDITION_LINE}, in orlask.sum()",
                     f"     {DEFINITION_LINE} {SCRIPT_TEXT[DEFINITION_LINE]}",
                     f"---> {ADDITION_LINE}     {SCRIPT_TEXT[ADDITION_LINE]}"]),
        ("Plain", [f"  File orlask.py:{ADDITION_LINE} in orlask.sum", f"    {SCRIPT_TEXT[ADDITION_LINE]}"]),
    ],
)
def test_ipython_shows_the_function_with_the_failing_line(mode, shown):
    formatter = ipython_formatter(mode)
    error = addition_failure()
    text = formatter.text(type(error), error, error.__traceback__)
    # The entry's block: from its heading to the exception's line.
    lines = [line.rstrip() for line in re.sub(r"\x1b\[[0-9;]*m", "", text).splitlines()]
    start = next(i for i, line in enumerate(lines) if "orlask.py" in line)
    block = [line for line in lines[start:] if line and not line.startswith("TypeError")]
    assert block == shown, text
