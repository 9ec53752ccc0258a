"""The code objects the module makes, sum.__code__ and those of traceback
entries: what they describe stays the script's function, running one raises
AssertionError on every version, and an entry's frame holds the arguments of
a failing addition as its locals and nothing else."""

import dis
import gc
import inspect
import sys
import traceback
import types
import weakref

import pytest

import orlask
from common import ADDITION_COLUMNS, ADDITION_LINE, DEFINITION_LINE, IMPL_ADDITION, IMPL_COUNT, SCRIPT_TEXT, last_entry
from conftest import fresh_python

ADDITION = "    " + SCRIPT_TEXT[ADDITION_LINE]

CO_OPTIMIZED, CO_NEWLOCALS = inspect.CO_OPTIMIZED, inspect.CO_NEWLOCALS


def failure_of(*args):
    with pytest.raises(TypeError) as info:
        orlask.sum(*args)
    return info.value


def test_sum_code_describes_the_script_function():
    code = orlask.sum.__code__
    assert (code.co_argcount, code.co_varnames, code.co_filename, code.co_name, code.co_firstlineno) == (
        2,
        ("x", "y"),
        "orlask.py",
        "sum",
        DEFINITION_LINE,
    )
    # Before 3.11 the code object's constructor adds CO_NOFREE itself.
    assert code.co_flags & ~inspect.CO_NOFREE == CO_OPTIMIZED | CO_NEWLOCALS
    assert code.co_code != b""
    assert str(inspect.signature(orlask.sum)) == "(x, y)"


# Each program runs a code object the module made, in a fresh interpreter:
# before, one crashed the interpreter or printed to stderr.
RUNS = {
    "sum.__code__": "code = orlask.sum.__code__\nargs = (1, 2)",
    "entry": "code = entry_code(orlask.sum, 1)\nargs = ()",
    "entry with implementation line": (
        "vintra_runtime.cline_in_traceback = True\ncode = entry_code(orlask.sum, 1, 'a')\nargs = ()"
    ),
    "entry of the test extension": (
        "code = entry_code(_orlask_testing.raise_with_entry, 'init probe', 0, 11)\nargs = ()"
    ),
}

RUN = """
import types
import orlask, vintra_runtime, _orlask_testing


def entry_code(call, *args):
    try:
        call(*args)
    except TypeError as error:
        tb = error.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb.tb_frame.f_code


{prepare}
described = (code.co_argcount, code.co_varnames, code.co_filename, code.co_name, code.co_firstlineno, code.co_flags)
try:
    types.FunctionType(code, {{}})(*args)
except AssertionError:
    print("AssertionError")
exec(code, {{}}) if not args else None
"""


@pytest.mark.parametrize("prepare", RUNS.values(), ids=RUNS.keys())
def test_running_a_code_object_raises_assertion_error(prepare):
    process = fresh_python(RUN.format(prepare=prepare), check=False, args=("-X", "dev"))
    if "args = ()" in prepare:
        # exec of an entry's code object raises too, uncaught.
        assert process.returncode == 1, process.stderr
        assert process.stderr.splitlines()[-1] == "AssertionError"
    else:
        assert process.returncode == 0 and process.stderr == "", process.stderr
    assert process.stdout == "AssertionError\n"


# An entry's code object describes the failing function from its def line
# on, as a Python function's code does, and its line table gives the line of
# the failing statement; its frame reports that line.
@pytest.mark.parametrize(
    "args, line", [((1, "a"), ADDITION_LINE), ((1,), DEFINITION_LINE)], ids=["addition", "binding"]
)
def test_entry_code_describes_the_failure_site(switch, args, line):
    switch(False)
    entry = last_entry(failure_of(*args))
    code = entry.tb_frame.f_code
    assert (code.co_argcount, code.co_varnames, code.co_filename, code.co_name, code.co_firstlineno) == (
        0,
        (),
        "orlask.py",
        "orlask.sum",
        DEFINITION_LINE,
    )
    assert [start for _, start in dis.findlinestarts(code)] == [line]
    assert (entry.tb_lineno, entry.tb_frame.f_lineno) == (line, line)
    assert code.co_code != b""


@pytest.mark.skipif(sys.version_info < (3, 11), reason="line tables carry columns from 3.11")
def test_addition_columns_are_the_python_functions():
    """The columns of the entry at 19 are those of a Python function's
    addition in the same line, at the instruction where the entry's frame
    stands."""
    namespace = {}
    exec(compile("\n" * (DEFINITION_LINE - 1) + f"def sum(x, y):\n{ADDITION}\n", "orlask.py", "exec"), namespace)
    addition = next(
        instruction
        for instruction in dis.get_instructions(namespace["sum"])
        if instruction.opname in ("BINARY_OP", "BINARY_ADD")
    )
    entry = last_entry(failure_of(1, "a"))
    positions = list(entry.tb_frame.f_code.co_positions())
    assert (
        positions[entry.tb_lasti // 2] == tuple(addition.positions) == (ADDITION_LINE, ADDITION_LINE, *ADDITION_COLUMNS)
    )


def test_entry_frame_source_is_the_function(switch):
    switch(False)
    frame = last_entry(failure_of(1, "a")).tb_frame
    lines, start = inspect.getsourcelines(frame)
    assert (start, [line.rstrip() for line in lines]) == (DEFINITION_LINE, [SCRIPT_TEXT[DEFINITION_LINE], ADDITION])


# A binding failure's entry has no locals: a Python function raises it in
# its caller, with no frame of its own.
@pytest.mark.parametrize("args", [(1,), (1, 2, 3)], ids=["one", "three"])
def test_binding_entry_frame_has_no_locals(args):
    error = failure_of(*args)
    assert dict(last_entry(error).tb_frame.f_locals) == {}
    summary = traceback.TracebackException(type(error), error, error.__traceback__, capture_locals=True)
    assert summary.stack[-1].name == "orlask.sum"
    assert not summary.stack[-1].locals


def test_import_entry_frame_has_no_locals(testing):
    with pytest.raises(TypeError) as info:
        testing.raise_with_entry("init orlask", 0, 11)
    assert dict(last_entry(info.value).tb_frame.f_locals) == {}


class Operand:
    """An operand that no addition takes."""

    def __repr__(self):
        return f"Operand {id(self)}"


# The addition's entry holds the call's own arguments as its frame's locals,
# as a Python function's frame does, however they were passed; its code
# object stays the line's, shared by every such entry.
ADDITION_CALLS = {
    "positional": lambda x, y: orlask.sum(x, y),
    "keywords": lambda x, y: orlask.sum(y=y, x=x),
    "mixed": lambda x, y: orlask.sum(x, y=y),
    "star": lambda x, y: orlask.sum(*[x], **{"y": y}),
}


@pytest.mark.parametrize("call", ADDITION_CALLS.values(), ids=ADDITION_CALLS.keys())
def test_addition_entry_frame_holds_the_arguments(call):
    x, y = Operand(), Operand()
    with pytest.raises(TypeError) as info:
        call(x, y)
    frame = last_entry(info.value).tb_frame
    assert frame.f_locals == {"x": x, "y": y}
    assert frame.f_locals["x"] is x and frame.f_locals["y"] is y
    summary = traceback.TracebackException(type(info.value), info.value, info.value.__traceback__, capture_locals=True)
    assert summary.stack[-1].locals == {"x": repr(x), "y": repr(y)}
    assert frame.f_code.co_varnames == () and frame.f_code is last_entry(failure_of(1, "a")).tb_frame.f_code


def test_each_addition_entry_holds_its_own_call_arguments():
    first, second = failure_of(1, "a"), failure_of(2, "b")
    assert last_entry(first).tb_frame.f_locals == {"x": 1, "y": "a"}
    assert last_entry(second).tb_frame.f_locals == {"x": 2, "y": "b"}
    assert orlask.sum.__code__.co_varnames == ("x", "y") and orlask.sum(1, 2) == 3


# The arguments live as long as the traceback: the frame holds the only
# references the module made, dropped with it, or collected with a cycle
# through an argument that holds the exception.
@pytest.mark.parametrize("cycle", [False, True], ids=["plain", "argument holds the exception"])
def test_arguments_are_released_with_the_traceback(cycle):
    x, y = Operand(), Operand()
    counts = sys.getrefcount(x), sys.getrefcount(y)
    alive = weakref.ref(x), weakref.ref(y)
    try:
        orlask.sum(x, y)
    except TypeError as error:
        caught = error
    assert (sys.getrefcount(x), sys.getrefcount(y)) == (counts[0] + 1, counts[1] + 1)
    if cycle:
        x.error = caught
    del x, y, caught
    if cycle:
        assert alive[0]() is not None
        gc.collect()
    assert [ref() for ref in alive] == [None, None]


def reference_code(line):
    """The interpreter's own code object for a function of (x, y) on one
    line, `line`, whose one statement raises AssertionError: from 3.10 its
    bytecode is the one of the module's code objects."""
    namespace = {}
    exec(compile("\n" * (line - 1) + "def reference(x, y): assert 0\n", "orlask.py", "exec"), namespace)
    return namespace["reference"].__code__


def line_ranges(code):
    """co_lines() with adjacent ranges of one line joined: the reference's
    statement carries columns of its own, which split its ranges on 3.11."""
    ranges = []
    for start, end, line in code.co_lines():
        if ranges and ranges[-1][2] == line and ranges[-1][1] == start:
            ranges[-1] = (ranges[-1][0], end, line)
        else:
            ranges.append((start, end, line))
    return ranges


# The code objects whose line information is checked: sum.__code__ (run
# with its two arguments) and the entries' code objects at each script line
# (the def line, and the addition inside the body),
# with and without the implementation line; (failing call, switch, name).
LINE_CODES = {
    "sum.__code__": (None, False, "sum"),
    "entry at 18": ((1,), False, "orlask.sum"),
    "entry at 18, implementation line shown": ((1,), True, f"orlask.sum (orlask.cpp:{IMPL_COUNT})"),
    "entry at 19": ((1, "a"), False, "orlask.sum"),
    "entry at 19, implementation line shown": ((1, "a"), True, f"orlask.sum (orlask.cpp:{IMPL_ADDITION})"),
}


@pytest.mark.parametrize("failing, shown, name", LINE_CODES.values(), ids=LINE_CODES.keys())
def test_line_information_is_exact(failing, shown, name, switch):
    switch(shown)
    if failing is None:
        code, args, line = orlask.sum.__code__, (1, 2), DEFINITION_LINE
    else:
        code, args = last_entry(failure_of(*failing)).tb_frame.f_code, ()
        line = ADDITION_LINE if len(failing) == 2 else DEFINITION_LINE
    # Every one begins at sum's def line, as a Python function's code does;
    # its line table gives the line that fails.
    assert (code.co_name, code.co_firstlineno) == (name, DEFINITION_LINE)
    reference = reference_code(line)
    # The whole bytecode at that line, one range, as the reference's.
    assert list(dis.findlinestarts(code)) == list(dis.findlinestarts(reference)) == [(0, line)]
    if sys.version_info >= (3, 10):
        assert code.co_code == reference.co_code
        assert list(code.co_lines()) == line_ranges(reference) == [(0, len(code.co_code), line)]
    # From 3.11, every instruction has the columns of `x + y` in line 19, as
    # the Python function's addition has them, and none in line 18.
    if sys.version_info >= (3, 11):
        columns = ADDITION_COLUMNS if line == ADDITION_LINE else (None, None)
        assert set(code.co_positions()) == {(line, line, *columns)}
    # Its frame reports that line while the bytecode raises.
    runs = [lambda: types.FunctionType(code, {})(*args)] + ([lambda: exec(code, {})] if not args else [])
    for run in runs:
        with pytest.raises(AssertionError) as info:
            run()
        innermost = last_entry(info.value)
        assert (innermost.tb_frame.f_code, innermost.tb_lineno) == (code, line)
