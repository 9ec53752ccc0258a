"""orlask and sub-interpreters: one that imported first and is destroyed
before or after the main interpreter imports, an isolated one that must
refuse the module (before or after the main interpreter imported it), and
a legacy one whose tracebacks, and the main interpreter's after it, show
the script's line. Each row runs in a fresh interpreter under -X dev: no
crash, the right result or exception with its traceback entry in both
interpreters, nothing printed to stderr."""

import pytest

from common import ADD_ERROR, FREE_THREADED, count_error
from conftest import hostile_row as row

COUNT_1 = count_error(1)

SUB_INTERPRETER_SETUP = """
import traceback

try:
    import _xxsubinterpreters as interpreters
except ImportError:
    try:
        import _interpreters as interpreters
    except ImportError:
        interpreters = None


def legacy_interpreter():
    # A legacy sub-interpreter shares the main one's allocator and lets a
    # module of single-phase initialisation in, but on a free-threaded build.
    if sys.version_info >= (3, 13):
        return interpreters.create(interpreters.new_config("legacy"))
    if sys.version_info >= (3, 12):
        return interpreters.create(isolated=False)
    return interpreters.create()


def run_in(interpreter, program):
    # The lines that the program passed to tell(*parts) in the
    # sub-interpreter (through a pipe: descriptors are the process's), then
    # how it failed, if it did: raised before 3.13, returned from 3.13.
    return run_told(lambda code: interpreters.run_string(interpreter, code), program)


def run_told(run, program):
    # The same for run(code), which runs the code in a sub-interpreter and
    # raises or returns how it failed.
    read_end, write_end = os.pipe()
    prologue = (
        "import os\\n"
        "def tell(*parts):\\n"
        f"    os.write({write_end}, (' '.join(map(str, parts)) + os.linesep).encode())\\n"
    )
    try:
        failure = run(prologue + program)
    except Exception as error:
        failure = error
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as told:
        lines = told.read().splitlines()
    if failure is not None:
        lines.append(f"failed: {getattr(failure, 'formatted', failure)}")
    return lines


def shows_line(call, *args):
    # Whether traceback.format_exception shows the script's line under the
    # entry of the failure of call(*args).
    try:
        call(*args)
    except TypeError as error:
        return "return x + y" in "".join(traceback.format_exception(type(error), error, error.__traceback__))
    return "no failure"


# Programs for a sub-interpreter: the import, refused or not, and a failing
# call with whether the sub-interpreter's own traceback module shows the line.
SUB_IMPORTS = '''
try:
    import orlask
except ImportError as error:
    tell("sub-interpreter:", type(error).__name__, error)
else:
    tell("sub-interpreter: imported", orlask.sum(2, 3))
'''
SUB_FAILS = '''
import traceback
try:
    import orlask
except ImportError as error:
    tell("sub-interpreter:", type(error).__name__, error)
else:
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        formatted = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        tell("sub-interpreter shows the line:", "return x + y" in formatted)
'''
"""

# An isolated sub-interpreter (its own GIL and allocator; what create()
# makes by default from 3.12) refuses a module of single-phase
# initialisation, whose init function 3.12 and later still run there first.
ISOLATED_SETUP = (
    SUB_INTERPRETER_SETUP
    + """
if interpreters is None or sys.version_info < (3, 12):
    report("skip: no isolated sub-interpreter before 3.12")
    sys.exit()
"""
)
REFUSED = "sub-interpreter: ImportError module orlask does not support loading in subinterpreters"

# A free-threaded build refuses a module of single-phase initialisation in
# legacy sub-interpreters too (gh-117649: its legacy configuration sets
# check_multi_interp_extensions, Include/cpython/pylifecycle.h), after the
# init function has run in the main interpreter on the sub-interpreter's
# behalf (import_run_extension in Python/import.c switches to it for every
# extension's init function): the main interpreter's import then finds
# that module in its table. Its calls and entries are the same either way.
LEGACY_IMPORT = REFUSED if FREE_THREADED else "sub-interpreter: imported 5"
LEGACY_SHOWS_THE_LINE = REFUSED if FREE_THREADED else "sub-interpreter shows the line: True"


def isolated_row(name, main_imports_first):
    return row(
        name,
        ISOLATED_SETUP
        + f"main_imports_first = {main_imports_first}\n"
        + """
if main_imports_first:
    import orlask
interpreter = interpreters.create()
for line in run_in(interpreter, SUB_IMPORTS):
    report(line)
interpreters.destroy(interpreter)
gc.collect()
import orlask
report(outcome(orlask.sum, 1))
report(outcome(orlask.sum, 1, "a"), shows_line(orlask.sum, 1, "a"))
report(outcome(orlask.sum, 2, y=3))
""",
        REFUSED,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19] True",
        "= 5",
        fresh=True,
    )


# A legacy sub-interpreter gets the module that the main interpreter
# imported; its tracebacks and then the main interpreter's show the line.
def legacy_lines_row(name, main_fails_first):
    return row(
        name,
        SUB_INTERPRETER_SETUP
        + f"main_fails_first = {main_fails_first}\n"
        + """
if interpreters is None:
    report("skip: no sub-interpreter module")
else:
    import orlask
    if main_fails_first:
        report("main shows the line:", shows_line(orlask.sum, 1, "a"))
    interpreter = legacy_interpreter()
    for line in run_in(interpreter, SUB_FAILS):
        report(line)
    interpreters.destroy(interpreter)
    gc.collect()
    report("main shows the line after the sub-interpreter:", shows_line(orlask.sum, 1, "a"))
    report(outcome(orlask.sum, 1, "a"))
""",
        *(["main shows the line: True"] if main_fails_first else []),
        LEGACY_SHOWS_THE_LINE,
        "main shows the line after the sub-interpreter: True",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        fresh=True,
    )


# The main interpreter's dict, for a program in any interpreter: made on
# first use.
MAIN_DICT = """
import ctypes


def main_interpreter_dict():
    api = ctypes.pythonapi
    api.PyInterpreterState_Main.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.Py_IncRef.argtypes = [ctypes.py_object]
    # Borrowed, but ctypes takes an object returned as a reference of its own.
    found = api.PyInterpreterState_GetDict(api.PyInterpreterState_Main())
    api.Py_IncRef(found)
    return found
"""


# A legacy sub-interpreter, made and destroyed by the one call, imports
# first, after running `before_import`: the main interpreter's dict that it
# finds or makes must not stay in that interpreter's collector, whose lists
# go when it ends, but be left to the main interpreter's. Tracked, the dict
# would be found among the main collector's objects. Each interpreter has a
# collector of its own from 3.9; 3.9 to 3.11 untrack what a destroyed
# sub-interpreter's still holds, 3.12 leaves it there. More sub-interpreters
# import and collect, then the main interpreter imports, collects and exits.
def main_dict_row(name, before_import):
    return row(
        name,
        SUB_INTERPRETER_SETUP
        + MAIN_DICT
        + f"MAIN_DICT = {MAIN_DICT!r}\nbefore_import = {before_import!r}\n"
        + """
try:
    from _testcapi import run_in_subinterp
except ImportError:
    run_in_subinterp = None
if run_in_subinterp is None:
    report("skip: no _testcapi.run_in_subinterp")
elif before_import and sys.version_info >= (3, 13):
    # The init function runs in the main interpreter on the sub-interpreter's
    # behalf: what the sub-interpreter's collector tracks stays there.
    report("skip: 3.13 on initialise in the main interpreter")
else:
    run_sub = lambda code: run_in_subinterp(code) or None
    for line in run_told(run_sub, MAIN_DICT + before_import + SUB_IMPORTS):
        report(line)
    found = main_interpreter_dict()
    report("main dict in the main collector:", not gc.is_tracked(found) or any(o is found for o in gc.get_objects()))
    del found
    gc.collect()
    for _ in range(2):
        for line in run_told(run_sub, "import gc\\ngc.collect()\\n" + SUB_IMPORTS):
            report(line)
        gc.collect()
    import orlask
    gc.collect()
    report(outcome(orlask.sum, 1, "a"))
    report(outcome(orlask.sum, 2, y=3))
""",
        LEGACY_IMPORT,
        "main dict in the main collector: True",
        LEGACY_IMPORT,
        LEGACY_IMPORT,
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "= 5",
        fresh=True,
    )


SUB_INTERPRETERS = [
    row(
        "sub-interpreter imports first and is destroyed after the main interpreter imported",
        SUB_INTERPRETER_SETUP
        + """
if interpreters is None:
    report("skip: no sub-interpreter module")
else:
    interpreter = legacy_interpreter()
    for line in run_in(interpreter, SUB_IMPORTS):
        report(line)
    import orlask
    interpreters.destroy(interpreter)
    gc.collect()
    report(outcome(orlask.sum, 1))
    report(outcome(orlask.sum, 1, "a"))
    report(outcome(orlask.sum, 2, y=3))
""",
        LEGACY_IMPORT,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "= 5",
        fresh=True,
    ),
    row(
        "sub-interpreter imports first and is destroyed before the main interpreter imports",
        SUB_INTERPRETER_SETUP
        + """
try:
    from _testcapi import run_in_subinterp
except ImportError:
    report("skip: no _testcapi.run_in_subinterp")
else:
    # A legacy sub-interpreter, made and destroyed by the one call, which
    # returns -1 when the code raised.
    for line in run_told(lambda code: run_in_subinterp(code) or None, SUB_IMPORTS):
        report(line)
    import orlask
    gc.collect()
    report(outcome(orlask.sum, 1))
    report(outcome(orlask.sum, 1, "a"))
    report(outcome(orlask.sum, 2, y=3))
""",
        LEGACY_IMPORT,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "= 5",
        fresh=True,
    ),
    main_dict_row("sub-interpreter's first import makes the main interpreter's dict", ""),
    main_dict_row(
        "sub-interpreter's first import after another library's state went into the main interpreter's dict",
        'main_interpreter_dict()["another library\'s state"] = []\n',
    ),
    isolated_row("isolated sub-interpreter refuses the import, then the main interpreter imports", False),
    isolated_row("isolated sub-interpreter refuses the import after the main interpreter imported", True),
    legacy_lines_row("legacy sub-interpreter shows the line, the main interpreter failed first", True),
    legacy_lines_row("legacy sub-interpreter shows the line, before the main interpreter fails", False),
]


@pytest.mark.parametrize("program, expected, fresh", SUB_INTERPRETERS)
def test_sub_interpreters_get_the_right_outcome(program, expected, fresh, hostile):
    hostile(program, expected, fresh)
