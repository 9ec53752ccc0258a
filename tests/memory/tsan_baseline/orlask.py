"""A pure-Python stand-in for orlask, first on the path of the baseline run
of the ThreadSanitizer check: the same stress programs then make the
interpreter do what they make it do around the module (calls of `sum`, its
failures raised from "orlask.py" with the script's lines put in the line
cache, the switch of `vintra_runtime` read at each failure) with none of
the module's code, so that what ThreadSanitizer reports from this run is the
interpreter's own."""

import os
import re
import sys
import types

_SCRIPT_HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "module", "script.h")
with open(_SCRIPT_HEADER) as _header:
    SCRIPT = re.search(r'R"script\((.*?)\)script"', _header.read(), re.S).group(1)

vintra_runtime = sys.modules.get("vintra_runtime")
if vintra_runtime is None:
    vintra_runtime = sys.modules["vintra_runtime"] = types.ModuleType("vintra_runtime")

_namespace = {}
exec(compile(SCRIPT, "orlask.py", "exec"), _namespace)
__Author__ = _namespace["__Author__"]
__Copyright__ = _namespace["__Copyright__"]
__Version__ = _namespace["__Version__"]
_script_sum = _namespace["sum"]
__test__ = {}


def _register_lines():
    """The script's lines in the cache that linecache holds now."""
    cache = getattr(sys.modules.get("linecache"), "cache", None)
    if isinstance(cache, dict):
        entry = cache.get("orlask.py")
        if not (isinstance(entry, tuple) and len(entry) == 4 and entry[0] == len(SCRIPT)):
            cache["orlask.py"] = (len(SCRIPT), None, SCRIPT.splitlines(True), "orlask.py")


def sum(*args, **kwargs):
    try:
        return _script_sum(*args, **kwargs)
    except Exception:
        _register_lines()
        if not hasattr(vintra_runtime, "cline_in_traceback"):
            vintra_runtime.cline_in_traceback = False
        bool(vintra_runtime.cline_in_traceback)
        raise


_register_lines()
