"""Traceback entries of sum's failures: the printed traceback, the entry's
frame and code object, and the switch vintra_runtime.cline_in_traceback."""

import sys
import traceback

import pytest

import orlask
import vintra_runtime
from common import (
    ADD_ERROR,
    ADDITION_LINE,
    ADDITION_MARKS,
    DEFINITION_LINE,
    FAILURE_SITES,
    IMPL_COUNT,
    IMPL_MISSING_Y,
    SCRIPT_TEXT,
    last_entry,
)
from conftest import fresh_python


def failure_of(*args, **kwargs):
    # Without keywords the call passes no keyword dict: sum(1, **{}) would
    # reach the binding with an empty dict, a site of its own.
    with pytest.raises(TypeError) as info:
        if kwargs:
            orlask.sum(*args, **kwargs)
        else:
            orlask.sum(*args)
    return info.value


def stderr_lines(code):
    process = fresh_python(code, check=False)
    assert process.returncode == 1, process.stderr
    return process.stderr.splitlines()


@pytest.mark.parametrize(
    "setup, call, tail",
    [
        ("", 'orlask.sum(1, "a")', ['  File "orlask.py", line 19, in orlask.sum', f"TypeError: {ADD_ERROR}"]),
        (
            "",
            "orlask.sum(1)",
            [
                '  File "orlask.py", line 18, in orlask.sum',
                "TypeError: sum() takes exactly 2 positional arguments (1 given)",
            ],
        ),
        (
            "vintra_runtime.cline_in_traceback = True",
            'orlask.sum(1, "a")',
            ['  File "orlask.py", line 19, in orlask.sum (orlask.cpp:1088)', f"TypeError: {ADD_ERROR}"],
        ),
        (
            "vintra_runtime.cline_in_traceback = True",
            "orlask.sum(x=1)",
            [
                '  File "orlask.py", line 18, in orlask.sum (orlask.cpp:1046)',
                "TypeError: sum() takes exactly 2 positional arguments (1 given)",
            ],
        ),
    ],
    ids=["addition", "binding", "addition with switch", "binding with switch"],
)
def test_printed_traceback_ends_with_the_entry(setup, call, tail):
    lines = stderr_lines(f"import orlask, vintra_runtime\n{setup}\n{call}\n")
    assert lines[0] == "Traceback (most recent call last):"
    # From 3.13 the printer shows the cited line of the script under the
    # entry, and the addition's marks; before, it finds no file of that name.
    if sys.version_info >= (3, 13):
        source = ["    return x + y", *ADDITION_MARKS] if "line 19" in tail[0] else ["    def sum(x, y):"]
        tail = [tail[0], *source, tail[1]]
    assert lines[-len(tail) :] == tail


def test_entry_stands_above_a_failing_python_addition_method():
    lines = stderr_lines(
        """
        import orlask

        class Operand:
            def __add__(self, other):
                raise RuntimeError("from __add__")

        orlask.sum(Operand(), 1)
        """
    )
    files = [line for line in lines if line.startswith("  File ")]
    assert files[-2] == '  File "orlask.py", line 19, in orlask.sum'
    assert files[-1].endswith(", in __add__")
    assert lines[-1] == "RuntimeError: from __add__"


@pytest.mark.parametrize("site", FAILURE_SITES.values(), ids=FAILURE_SITES.keys())
def test_entry_frame_describes_the_script(site, switch):
    script_line = site.script_line
    switch(False)
    error = failure_of(*site.args, **site.kwargs)
    assert str(error) == site.message
    tb = last_entry(error)
    assert tb.tb_lineno == script_line
    frame = tb.tb_frame
    assert frame.f_lineno == script_line
    assert frame.f_globals is orlask.__dict__
    code = frame.f_code
    # The code of the function from its def line on, as a Python function's.
    assert (code.co_filename, code.co_name, code.co_firstlineno) == ("orlask.py", "orlask.sum", DEFINITION_LINE)
    summary = traceback.extract_tb(error.__traceback__)[-1]
    assert (summary.filename, summary.lineno, summary.name) == ("orlask.py", script_line, "orlask.sum")
    formatted = traceback.format_exception(type(error), error, error.__traceback__)
    marks = "".join(f"{row}\n" for row in ADDITION_MARKS) if script_line == ADDITION_LINE else ""
    assert formatted[-2] == (
        f'  File "orlask.py", line {script_line}, in orlask.sum\n    {SCRIPT_TEXT[script_line]}\n{marks}'
    )
    assert formatted[-1] == f"TypeError: {error}\n"


@pytest.mark.parametrize("value", [True, 1, "x"], ids=repr)
@pytest.mark.parametrize("site", FAILURE_SITES.values(), ids=FAILURE_SITES.keys())
def test_switch_on_shows_the_implementation_line(site, value, switch):
    switch(value)
    tb = last_entry(failure_of(*site.args, **site.kwargs))
    assert tb.tb_lineno == site.script_line
    assert tb.tb_frame.f_code.co_name == f"orlask.sum (orlask.cpp:{site.impl_line})"
    assert vintra_runtime.cline_in_traceback is value


@pytest.mark.parametrize("value", [0, "", None, False], ids=repr)
def test_switch_off_shows_no_implementation_line(value, switch):
    switch(value)
    tb = last_entry(failure_of(1, "a"))
    assert tb.tb_frame.f_code.co_name == "orlask.sum"
    assert vintra_runtime.cline_in_traceback is value


def test_switch_whose_truth_test_raises_counts_as_off(switch):
    calls = []

    class Raising:
        def __bool__(self):
            calls.append(self)
            raise ValueError("truth test")

    value = Raising()
    switch(value)
    error = failure_of(1, "a")
    assert calls, "the switch was not read"
    assert str(error) == ADD_ERROR
    assert error.__context__ is None and error.__cause__ is None
    tb = last_entry(error)
    assert (tb.tb_lineno, tb.tb_frame.f_code.co_name) == (ADDITION_LINE, "orlask.sum")
    assert vintra_runtime.cline_in_traceback is value
    assert orlask.sum(1, 2) == 3  # nothing was left pending


@pytest.mark.parametrize(
    "prepare",
    ["pass", "entry_name(1); del vintra_runtime.cline_in_traceback"],
    ids=["never set", "deleted"],
)
def test_missing_switch_is_created_false_by_the_next_failure(prepare):
    fresh_python(
        f"""
        import orlask, vintra_runtime
        from common import last_entry

        def entry_name(*args):
            try:
                orlask.sum(*args)
            except TypeError as error:
                return last_entry(error).tb_frame.f_code.co_name

        assert orlask.sum(1, 2) == 3
        {prepare}
        assert not hasattr(vintra_runtime, "cline_in_traceback")
        assert entry_name(1, "a") == "orlask.sum"
        assert vintra_runtime.cline_in_traceback is False
        assert entry_name(1) == "orlask.sum"
        assert vintra_runtime.cline_in_traceback is False
        """
    )


def test_entries_without_implementation_line_never_read_the_switch():
    fresh_python(
        """
        import _orlask_testing, vintra_runtime

        def entry_name():
            try:
                _orlask_testing.raise_with_entry("init orlask", 0, 11)
            except TypeError as error:
                return error.__traceback__.tb_next.tb_frame.f_code.co_name

        assert entry_name() == "init orlask"
        assert not hasattr(vintra_runtime, "cline_in_traceback")
        vintra_runtime.cline_in_traceback = True
        assert entry_name() == "init orlask"
        """
    )


def test_code_objects_are_shared_per_key(switch):
    switch(False)
    line_18 = last_entry(failure_of(1)).tb_frame.f_code
    assert last_entry(failure_of(1, 2, 3)).tb_frame.f_code is line_18
    line_19 = last_entry(failure_of(1, "a")).tb_frame.f_code
    assert line_19 is not line_18

    switch(True)
    missing_y = last_entry(failure_of(x=1)).tb_frame.f_code
    count = last_entry(failure_of(1)).tb_frame.f_code
    assert missing_y is not count
    assert (missing_y.co_name, count.co_name) == (
        f"orlask.sum (orlask.cpp:{IMPL_MISSING_Y})",
        f"orlask.sum (orlask.cpp:{IMPL_COUNT})",
    )
    assert missing_y.co_firstlineno == count.co_firstlineno == DEFINITION_LINE
    assert last_entry(failure_of(1)).tb_frame.f_code is count

    switch(False)
    assert last_entry(failure_of(x=1)).tb_frame.f_code is line_18


def test_each_entry_has_a_frame_of_its_own(switch):
    switch(False)
    first, second = last_entry(failure_of(1)), last_entry(failure_of(1))
    assert first.tb_frame is not second.tb_frame
    assert first.tb_frame.f_code is second.tb_frame.f_code
