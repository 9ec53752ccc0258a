"""Sub-interpreters that import the module before the main interpreter
does. From 3.13 the interpreter runs the module's initialisation in the
main interpreter on a sub-interpreter's behalf, then refuses the module in
an isolated sub-interpreter; the main interpreter's own first import must
then give a module with its __spec__ and __loader__, as any import does, and leave
in its module table no orlask that it did not import. The runtime and
registry modules stay there: the interpreter runs the initialisation once
per process and makes every later module of the name from a copy of that
namespace, so the functions the main interpreter gets report through the
runtime module that the initialisation entered, which its users set the
switch on by name. Every row runs in a fresh interpreter."""

import json
import sys

import pytest

from common import FREE_THREADED
from conftest import fresh_python

pytestmark = pytest.mark.skipif(sys.version_info < (3, 13), reason="3.13 on initialise on a sub-interpreter's behalf")

PROGRAM = """
import importlib.util, json, sys, threading, traceback
try:
    import _interpreters
except ImportError:
    _interpreters = None
before = set(sys.modules)
report = {{}}

def isolated_import():
    interpreter = _interpreters.create()
    try:
        failure = _interpreters.exec(interpreter, "import orlask")
    finally:
        _interpreters.destroy(interpreter)
    return "refused" if failure is not None and "does not support" in failure.msg else repr(failure)

def legacy_import():
    interpreter = _interpreters.create(_interpreters.new_config("legacy"))
    try:
        failure = _interpreters.exec(interpreter, "import orlask; assert orlask.sum(2, 3) == 5")
    finally:
        _interpreters.destroy(interpreter)
    return "imported" if failure is None else "refused" if "does not support" in failure.msg else repr(failure)

def concurrent_import():
    from concurrent import interpreters
    interpreter = interpreters.create()
    try:
        interpreter.exec("import orlask")
    except interpreters.ExecutionFailed as error:
        return "refused" if "does not support" in str(error) else repr(error)
    finally:
        interpreter.close()
    return "imported"

def pool_import():
    from concurrent.futures import InterpreterPoolExecutor
    with InterpreterPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(__import__, "orlask") for _ in range(4)]
        outcomes = set()
        for future in futures:
            try:
                future.result()
                outcomes.add("imported")
            except Exception as error:
                outcomes.add("refused" if "does not support" in str(error) else repr(error))
    return "/".join(sorted(outcomes))

def from_threads(how):
    outcomes = []
    threads = [threading.Thread(target=lambda: outcomes.append(how())) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return "/".join(sorted(set(outcomes)))

{refusals}
report["left in the module table"] = sorted(
    name for name in set(sys.modules) - before if "orlask" in name or "vintra" in name
)
import orlask
report["__spec__"] = orlask.__spec__ is not None and orlask.__spec__.name == "orlask"
report["__loader__"] = orlask.__loader__ is not None
report["find_spec"] = importlib.util.find_spec("orlask").origin == orlask.__file__
report["table"] = sys.modules["orlask"] is orlask
import vintra_runtime
vintra_runtime.cline_in_traceback = True
try:
    orlask.sum(1, "a")
except TypeError as error:
    entry = traceback.extract_tb(error.__traceback__)[-1]
    report["entry"] = [entry.filename, entry.lineno, entry.name, entry.line]
print(json.dumps(report))
"""

ROWS = {
    "_interpreters, isolated": ("report['outcome'] = isolated_import()", (3, 13)),
    "_interpreters, isolated, twice": (
        "report['outcome'] = isolated_import() + '/' + isolated_import()",
        (3, 13),
    ),
    "_interpreters, isolated, from four threads": ("report['outcome'] = from_threads(isolated_import)", (3, 13)),
    "concurrent.interpreters": ("report['outcome'] = concurrent_import()", (3, 14)),
    "concurrent.interpreters, from four threads": ("report['outcome'] = from_threads(concurrent_import)", (3, 14)),
    "InterpreterPoolExecutor": ("report['outcome'] = pool_import()", (3, 14)),
    "_interpreters, legacy": ("report['outcome'] = legacy_import()", (3, 13)),
}

# How the sub-interpreters' imports ended; a free-threaded build refuses the
# module in legacy sub-interpreters too.
OUTCOMES = {
    "_interpreters, isolated, twice": "refused/refused",
    "_interpreters, legacy": "refused" if FREE_THREADED else "imported",
}


@pytest.mark.parametrize("row", ROWS)
def test_main_import_after_sub_interpreters(row):
    """The main interpreter's first import, after the row's sub-interpreters
    imported, gives a module with its __spec__ and __loader__ that find_spec
    finds, whose failures make their entries."""
    refusals, since = ROWS[row]
    if sys.version_info < since:
        pytest.skip(f"needs {since}")
    report = json.loads(fresh_python(PROGRAM.format(refusals=refusals)).stdout)
    assert report.pop("outcome") == OUTCOMES.get(row, "refused")
    assert report == {
        "left in the module table": ["_vintra_0_27_3", "vintra_runtime"],
        "__spec__": True,
        "__loader__": True,
        "find_spec": True,
        "table": True,
        "entry": ["orlask.py", 19, "orlask.sum (orlask.cpp:1088)", "return x + y"],
    }
