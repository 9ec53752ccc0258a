"""A failure remembers what it found of the line cache (the module table's
`linecache`, that module's `cache`, the script's entry there) and the next
one looks none of it up while nothing of it changed. Whatever the program
does to any of them in between, the next failure puts the script's lines
where `linecache` then looks. Each row runs in a fresh interpreter: two
failures (the first may store the lines, the second finds them and
remembers), the change, a third failure, and then what the line cache that
`linecache` now names shows for the entry's line."""

import json
import os
import sys

import pytest

from common import ADDITION_LINE, SCRIPT_TEXT
from conftest import extension_directory, fresh_python

ADDITION = "    " + SCRIPT_TEXT[ADDITION_LINE]

PROGRAM = """
import importlib, json, sys, threading, traceback, types
{first}
import orlask
import linecache

def fail():
    try:
        orlask.sum(1, "a")
    except TypeError as error:
        return error

fail()
fail()
{change}
error = fail()
current = sys.modules.get("linecache")
entry = getattr(current, "cache", {{}}).get("orlask.py")
lines = entry[2] if isinstance(entry, tuple) and len(entry) == 4 else []
shown = lines[{line} - 1] if len(lines) >= {line} else None
rendered = None
if getattr(traceback, "linecache", None) is current:
    rendered = traceback.extract_tb(error.__traceback__)[-1].line
print(json.dumps({{"shown": shown, "rendered": rendered}}))
"""

# What each row does to the line cache between the remembering failure and
# the next one.
CHANGES = {
    "cache rebound": "linecache.cache = {}",
    "cache rebound to a copy without the entry": (
        "linecache.cache = dict(linecache.cache)\ndel linecache.cache['orlask.py']"
    ),
    "cache rebound twice": "linecache.cache = {}\nfail()\nlinecache.cache = {}",
    "cache rebound to a dict subclass": "class Cache(dict): pass\nlinecache.cache = Cache()",
    "cache deleted, then bound again": "del linecache.cache\nfail()\nlinecache.cache = {}",
    "clearcache": "linecache.clearcache()",
    "cache emptied": "linecache.cache.clear()",
    "module reloaded": "linecache = importlib.reload(linecache)",
    "entry deleted": "del linecache.cache['orlask.py']",
    "entry deleted through an equal key": "del linecache.cache[''.join(['orlask', '.py'])]",
    "entry popped": "linecache.cache.pop('orlask.py')",
    "entry replaced": "linecache.cache['orlask.py'] = (5, None, ['stale\\n'], 'orlask.py')",
    "entry replaced by update": "linecache.cache.update({'orlask.py': (5, None, ['stale\\n'], 'orlask.py')})",
    "entry replaced by a lazy one": "linecache.cache['orlask.py'] = (lambda: 'stale\\n',)",
    "entry deleted after another import": "import colorsys\ndel linecache.cache['orlask.py']",
    "entry deleted after other files were cached": (
        "linecache.getline(importlib.__file__, 1)\ndel linecache.cache['orlask.py']"
    ),
    "entry deleted from another thread": (
        "thread = threading.Thread(target=linecache.cache.pop, args=('orlask.py',))\nthread.start()\nthread.join()"
    ),
    "namespace cleared, then cache bound": (
        "saved = dict(vars(linecache))\nvars(linecache).clear()\nfail()\nvars(linecache).update(saved)\n"
        "linecache.cache = {}"
    ),
    "namespace replaced by an update": "vars(linecache).update({'cache': {}})",
    "removed from the module table": "del sys.modules['linecache']",
    "removed and imported again": "del sys.modules['linecache']\nimport linecache",
    "replaced by another module": (
        "other = types.ModuleType('linecache')\nother.cache = {}\nsys.modules['linecache'] = other"
    ),
    "replaced, then put back without the entry": (
        "old = sys.modules['linecache']\nother = types.ModuleType('linecache')\nother.cache = {}\n"
        "sys.modules['linecache'] = other\nfail()\nsys.modules['linecache'] = old\n"
        "del old.cache['orlask.py']"
    ),
    "module table entry replaced by an equal key": (
        "module = sys.modules.pop('linecache')\nsys.modules[''.join(['line', 'cache'])] = module\nmodule.cache = {}"
    ),
}

# Rows where the line cache is the traceback module's too: there the
# rendered traceback shows the line as well.
RENDERED_TOO = {name for name in CHANGES if not name.startswith(("removed", "replaced by another", "module reloaded"))}


def run_row(change, path=None):
    first = f"sys.path.insert(0, {path!r})" if path else ""
    process = fresh_python(PROGRAM.format(first=first, change=change, line=ADDITION_LINE))
    return json.loads(process.stdout)


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_the_next_failure_puts_the_lines_where_linecache_looks(change):
    result = run_row(CHANGES[change])
    assert result["shown"] == ADDITION + "\n"
    if change in RENDERED_TOO:
        assert result["rendered"] == SCRIPT_TEXT[ADDITION_LINE]


def test_a_module_that_keeps_what_it_found_fails_the_table():
    """A build whose marks hold once made, whatever changes: most rows then
    show no line, so the table can fail."""
    variant = os.path.join(extension_directory(), "stale-lines")
    stale = [name for name, change in CHANGES.items() if run_row(change, variant)["shown"] != ADDITION + "\n"]
    # Only rows whose change leaves the lines in place, or whose new cache
    # the remembering failure never saw, could pass.
    assert len(stale) >= len(CHANGES) - 4, stale


# Every watcher slot of the interpreter taken before the import: the module
# has none to watch with and looks the line cache up at every failure.
EXHAUST_WATCHERS = """
import _testcapi
try:
    while True:
        _testcapi.add_dict_watcher(0)
except RuntimeError:
    pass
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers exist from 3.12 on")
@pytest.mark.parametrize("change", ["cache rebound", "clearcache", "entry deleted", "removed from the module table"])
def test_with_no_watcher_left_each_failure_looks_the_line_cache_up(change):
    pytest.importorskip("_testcapi", reason="this interpreter has no _testcapi to take the watcher slots with")
    process = fresh_python(PROGRAM.format(first=EXHAUST_WATCHERS, change=CHANGES[change], line=ADDITION_LINE))
    assert json.loads(process.stdout)["shown"] == ADDITION + "\n"
