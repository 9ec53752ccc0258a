"""User code that runs in the middle of orlask's work and turns against it:
keyword keys whose comparison empties or changes the caller's dict or
raises, operands that empty the caller's dict during the addition, a switch
whose truth test removes the switch or the runtime module, line caches
rebound, reloaded or imported anew, entries' user code that raises what is
no Exception, values whose finalizer touches the function while a setter
replaces them, and a runtime module dropped from the module table. Code
that runs at shutdown is in test_shutdown.py, sub-interpreters in
test_subinterpreters.py.

Each row is a small program and the lines it must report: no crash, the
right result or exception with its traceback entry, nothing printed to
stderr. Rows that touch process state run in a fresh interpreter under
-X dev; the others run here (the suite itself runs under -X dev).
"""

import textwrap

import pytest

from common import ADD_ERROR, WRITABLE_FIELDS, count_error
from conftest import hostile_row as row

COUNT_1 = count_error(1)


# Keys of the caller's keyword dict whose hash or comparison runs code while
# the binding looks the names up. testing.call hands sum the very dict.
KEYS = [
    row(
        "key comparison empties the dict",
        """
        import orlask, _orlask_testing as testing
        kwargs = {}
        kwargs[Key("y", "y", lambda other: kwargs.clear())] = Y("y")
        report(outcome(testing.call, orlask.sum, (X("x"),), kwargs))
        report(kwargs, live_operands())
        """,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        "{} live operands: 0",
    ),
    row(
        "key comparison empties the dict and answers equal",
        """
        import orlask, _orlask_testing as testing
        kwargs = {}
        kwargs[Key("y", "y", lambda other: kwargs.clear() or True)] = Y("y")
        report(outcome(testing.call, orlask.sum, (X("x"),), kwargs))
        report(kwargs, live_operands())
        """,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        "{} live operands: 0",
    ),
    row(
        "key comparison drops the value bound before it",
        # x is bound first; the comparison of y's key then takes x out of
        # the dict, so that only the binding keeps it for the addition.
        """
        import orlask, _orlask_testing as testing
        kwargs = {"x": X("x", add=lambda self, other: f"{self!r}+{other!r}")}
        kwargs[Key("y", "y", lambda other: kwargs.pop("x") and True)] = Y("y")
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(sorted(kwargs))
        kwargs.clear()
        report(live_operands())
        """,
        "= 'x+y'",
        "['y']",
        "live operands: 0",
    ),
    row(
        "key comparison grows the dict",
        """
        import orlask, _orlask_testing as testing
        grown = []

        def grow(other):
            if not grown:
                grown.append(other)
                kwargs.update((f"k{i}", i) for i in range(20))
            return True

        kwargs = {}
        kwargs[Key("y", "y", grow)] = 2
        report(outcome(testing.call, orlask.sum, (1,), kwargs))
        report(len(kwargs))
        """,
        "TypeError: sum() got an unexpected keyword argument 'k0' [orlask.sum:18]",
        "21",
    ),
    row(
        "key comparison raises",
        """
        import orlask, _orlask_testing as testing
        kwargs = {Key("y", "y", raising(LookupError("no comparison"))): 2}
        report(outcome(testing.call, orlask.sum, (1,), kwargs))
        kwargs = {Key("x", "x", raising(LookupError("no comparison"))): 1, "y": 2}
        report(outcome(testing.call, orlask.sum, (), kwargs))
        """,
        "LookupError: no comparison [orlask.sum:18]",
        "LookupError: no comparison [orlask.sum:18]",
    ),
    row(
        "key comparison raises KeyboardInterrupt",
        """
        import orlask, _orlask_testing as testing
        kwargs = {Key("y", "y", raising(KeyboardInterrupt("stop"))): 2}
        report(outcome(testing.call, orlask.sum, (1,), kwargs))
        report(outcome(lambda: orlask.sum(1, **kwargs)))
        """,
        "KeyboardInterrupt: stop [orlask.sum:18]",
        "KeyboardInterrupt: stop [orlask.sum:18]",
    ),
    row(
        "key that is no str",
        """
        import orlask, _orlask_testing as testing
        report(outcome(testing.call, orlask.sum, (1,), {NotText("y", raising(LookupError("no comparison"))): 2}))
        report(outcome(testing.call, orlask.sum, (1,), {NotText("y", lambda other: False): 2}))
        report(outcome(testing.call, orlask.sum, (1,), {NotText("y", lambda other: True): 2}))
        report(outcome(testing.call, orlask.sum, (1, 2), {NotText("z", lambda other: False): 3}))
        """,
        "LookupError: no comparison [orlask.sum:18]",
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        "= 3",
        "TypeError: sum() keywords must be strings [orlask.sum:18]",
    ),
    row(
        "key hash empties or changes the dict when asked again",
        # The dict keeps every key's hash: the binding never asks again.
        """
        import orlask, _orlask_testing as testing

        class Rehashed(str):
            def __hash__(self):
                if self.hashed:
                    kwargs.clear()
                    raise LookupError("hashed again")
                self.hashed = True
                return str.__hash__(self)

        kwargs = {}
        x = Rehashed("x")
        x.hashed = False
        kwargs[x] = 1
        kwargs["y"] = 2
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(outcome(lambda: orlask.sum(**kwargs)))
        report(sorted(kwargs))
        """,
        "= 3",
        "= 3",
        "['x', 'y']",
    ),
    row(
        "released value's finalizer empties the dict in the matcher",
        # The comparison of y's key replaces x, so that the binding holds
        # the only reference to the first x; the matcher binds x again from
        # the remaining key, and the release of the first x empties the
        # dict that the matcher walks.
        """
        import orlask, _orlask_testing as testing

        class Dropper:
            def __del__(self):
                kwargs.clear()
            def __add__(self, other):
                return "the first x"

        class Twin(str):
            # equal to "x" by text, hashed apart: found by the matcher only
            def __hash__(self):
                return str.__hash__(self) ^ 1

        kwargs = {"x": Dropper()}
        kwargs[Key("y", "y", lambda other: kwargs.__setitem__("x", 40) or True)] = 2
        kwargs[Twin("x")] = 40
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(kwargs)
        """,
        "= 42",
        "{}",
    ),
    # Both positionals given, the matcher compares the key with the bound
    # names: a comparison that ran the key's __eq__ would empty the dict and
    # drop the key while the matcher still reads it.
    *(
        row(
            f"key equal to {name!r} empties the dict, both positionals given{how}",
            f"""
            import orlask, _orlask_testing as testing
            for answer in (None, True):
                kwargs = {{}}
                kwargs[Key({name!r}, {name!r}, lambda other, answer=answer: kwargs.clear() or answer)] = 3
                report(outcome({call}))
            """,
            message,
            message,
        )
        for name, message in [
            ("x", "TypeError: sum() got multiple values for keyword argument 'x' [orlask.sum:18]"),
            ("z", "TypeError: sum() got an unexpected keyword argument 'z' [orlask.sum:18]"),
        ]
        for how, call in [
            ("", "testing.call, orlask.sum, (1, 2), kwargs"),
            (", called with **", "lambda: orlask.sum(1, 2, **kwargs)"),
        ]
    ),
]

# Operands whose addition empties the caller's dict while sum holds the
# values it bound from it.
OPERANDS = [
    row(
        "__add__ empties the dict and declines",
        """
        import orlask, _orlask_testing as testing

        def empty_and_decline(self, other):
            kwargs.clear()
            return NotImplemented

        kwargs = {"x": X("x", add=empty_and_decline), "y": Y("y", radd=lambda self, other: f"{other!r}+{self!r}")}
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(kwargs, live_operands())
        """,
        "= 'x+y'",
        "{} live operands: 0",
    ),
    row(
        "__radd__ empties the dict and declines",
        """
        import orlask, _orlask_testing as testing

        def empty_and_decline(self, other):
            kwargs.clear()
            return NotImplemented

        kwargs = {"x": X("x"), "y": Y("y", radd=empty_and_decline)}
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(kwargs, live_operands())
        """,
        "TypeError: unsupported operand type(s) for +: 'X' and 'Y' [orlask.sum:19]",
        "{} live operands: 0",
    ),
    row(
        "__add__ of x by position empties the dict of y",
        """
        import orlask, _orlask_testing as testing

        def empty_and_decline(self, other):
            kwargs.clear()
            return NotImplemented

        kwargs = {"y": Y("y", radd=lambda self, other: f"{other!r}+{self!r}")}
        report(outcome(testing.call, orlask.sum, (X("x", add=empty_and_decline),), kwargs))
        report(kwargs, live_operands())
        """,
        "= 'x+y'",
        "{} live operands: 0",
    ),
    row(
        "__add__ empties the dict of values bound by the matcher",
        """
        import orlask, _orlask_testing as testing

        class Twin(str):
            def __hash__(self):
                return str.__hash__(self) ^ 1

        def empty_and_decline(self, other):
            kwargs.clear()
            return NotImplemented

        kwargs = {"x": 1, "y": 2, Twin("x"): X("x", add=empty_and_decline),
                  Twin("y"): Y("y", radd=lambda self, other: f"{other!r}+{self!r}")}
        report(outcome(testing.call, orlask.sum, (), kwargs))
        report(kwargs, live_operands())
        """,
        "= 'x+y'",
        "{} live operands: 0",
    ),
    row(
        "__add__ empties the dict of a call with **",
        # Before 3.9 the interpreter hands an exact dict of f(**d) over as it is.
        """
        import orlask

        def empty_and_decline(self, other):
            kwargs.clear()
            return NotImplemented

        kwargs = {"x": X("x", add=empty_and_decline), "y": Y("y", radd=lambda self, other: f"{other!r}+{self!r}")}
        report(outcome(lambda: orlask.sum(**kwargs)))
        report(live_operands())
        """,
        "= 'x+y'",
        "live operands: 0",
    ),
]

# The switch vintra_runtime.cline_in_traceback, whose truth test is user code.
SWITCH = [
    row(
        "switch deletes itself",
        """
        import orlask, vintra_runtime

        class Switch:
            def __bool__(self):
                del vintra_runtime.cline_in_traceback
                return True

        vintra_runtime.cline_in_traceback = Switch()
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 1, "a"))
        report(vintra_runtime.cline_in_traceback)
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "False",
        fresh=True,
    ),
    row(
        "switch replaces itself",
        """
        import orlask, vintra_runtime

        class Switch:
            def __bool__(self):
                vintra_runtime.cline_in_traceback = 0
                return True

        vintra_runtime.cline_in_traceback = Switch()
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 1))
        report(vintra_runtime.cline_in_traceback)
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        "0",
        fresh=True,
    ),
    row(
        "switch empties the runtime module",
        """
        import orlask, vintra_runtime

        class Switch:
            def __bool__(self):
                vars(vintra_runtime).clear()
                gc.collect()
                return True

        vintra_runtime.cline_in_traceback = Switch()
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 1, "a"))
        report(sorted(vars(vintra_runtime)), vintra_runtime.cline_in_traceback)
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "['cline_in_traceback'] False",
        fresh=True,
    ),
    row(
        "switch drops the runtime module",
        # The switch stays the one of the module that the import found.
        """
        import orlask, vintra_runtime
        runtime = weakref.ref(vintra_runtime)

        class Switch:
            def __bool__(self):
                sys.modules.pop("vintra_runtime", None)
                globals().pop("vintra_runtime", None)
                gc.collect()
                return True

        vintra_runtime.cline_in_traceback = Switch()
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 1))
        report("vintra_runtime" in sys.modules, runtime() is not None)
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        f"TypeError: {COUNT_1} [orlask.sum (orlask.cpp:1063):18]",
        "False True",
        fresh=True,
    ),
    row(
        "switch puts another runtime module in the table",
        """
        import orlask, vintra_runtime

        class Switch:
            def __bool__(self):
                other = types.ModuleType("vintra_runtime")
                other.cline_in_traceback = False
                sys.modules["vintra_runtime"] = other
                return True

        vintra_runtime.cline_in_traceback = Switch()
        report(outcome(orlask.sum, 1, "a"))
        vintra_runtime.cline_in_traceback = False
        sys.modules["vintra_runtime"].cline_in_traceback = True
        report(outcome(orlask.sum, 1, "a"))
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        fresh=True,
    ),
]

# The line cache that the linecache module holds at the failure: a program
# that rebinds it, reloads the module, imports it anew or clears it finds the
# script's lines there after its next failure, and a file of its own named
# orlask.py read into the cache before the first failure gives way to them.
# Each row fails once before it changes the cache, so that the lines must
# come to the cache that is there now.
SHOWS = """
def shows(call, *args):
    # The failure, whether traceback shows the script's line under its
    # entry, and the line that linecache gives.
    try:
        call(*args)
    except TypeError as error:
        formatted = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        return f"{described(error)} shown: {'return x + y' in formatted} {linecache.getline('orlask.py', 19)!r}"
"""
SHOWN = f"TypeError: {ADD_ERROR} [orlask.sum:19] shown: True '    return x + y\\n'"


def line_cache_row(name, change, *expected):
    return row(
        name,
        SHOWS
        + """
import importlib, linecache, traceback
import orlask
report(shows(orlask.sum, 1, "a"))
"""
        + textwrap.dedent(change)
        + """
report(shows(orlask.sum, 1, "a"))
""",
        SHOWN,
        *expected,
        SHOWN,
        fresh=True,
    )


DECOY = """
import shutil, tempfile
work = tempfile.mkdtemp()
with open(os.path.join(work, "orlask.py"), "w") as decoy:
    decoy.write("".join(f"decoy line {n}\\n" for n in range(1, 40)))
os.chdir(work)
sys.path.insert(0, work)
"""


def decoy_row(name, read):
    # orlask is imported before the decoy lies in the way; the import put
    # the script's lines in the line cache, which is cleared so that the
    # decoy's are read in their place.
    return row(
        name,
        SHOWS
        + """
import linecache, traceback
import orlask
linecache.clearcache()
"""
        + DECOY
        + f"report(repr({read}))\n"
        + """
report(linecache.cache["orlask.py"][1] is not None)
report(shows(orlask.sum, 1, "a"))
report(linecache.cache["orlask.py"][1])
os.chdir(os.sep)
shutil.rmtree(work)
""",
        "'decoy line 19\\n'",
        "True",
        SHOWN,
        "None",
        fresh=True,
    )


LINE_CACHE = [
    line_cache_row("line cache rebound to a new dict", "linecache.cache = {}"),
    line_cache_row(
        "line cache module reloaded",
        """
        before = linecache.cache
        importlib.reload(linecache)
        report(linecache.cache is not before, "orlask.py" in linecache.cache)
        """,
        "True False",
    ),
    line_cache_row(
        "line cache module imported anew",
        # traceback is imported anew too, so that it reads the new module.
        """
        first = linecache
        del sys.modules["linecache"], sys.modules["traceback"]
        import linecache, traceback
        report(linecache is not first, "orlask.py" in linecache.cache)
        """,
        "True False",
    ),
    line_cache_row("line cache cleared", "linecache.clearcache()"),
    row(
        "line cache module not imported yet",
        """
        sys.modules.pop("linecache", None)
        import orlask
        report(outcome(orlask.sum, 1, "a"))
        report(repr(sys.modules["linecache"].getline("orlask.py", 19)))
        """,
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "'    return x + y\\n'",
        fresh=True,
    ),
    decoy_row(
        "decoy orlask.py read into the line cache before the first failure", 'linecache.getline("orlask.py", 19)'
    ),
    decoy_row(
        "decoy orlask.py loaded by updatecache before the first failure", 'linecache.updatecache("orlask.py")[18]'
    ),
    # Another source registered under the script's name, as a tool that
    # keeps sources that are not files does: no file, no modification time.
    row(
        "another source registered under the script's name before the first failure",
        SHOWS
        + """
import linecache, traceback
import orlask
for size in (6, 6 * 39):
    linecache.cache["orlask.py"] = (size, None, ["decoy\\n"] * 39, "orlask.py")
    report(repr(linecache.getline("orlask.py", 19)))
    report(shows(orlask.sum, 1, "a"))
""",
        "'decoy\\n'",
        SHOWN,
        "'decoy\\n'",
        SHOWN,
        fresh=True,
    ),
]


# User code of an entry that raises an exception that is no Exception: it
# stops the entry's later steps and is what the failing call raises, with
# sum's failure (and its entry) as its context. An Exception is discarded.
STOPPED = f"(context TypeError: {ADD_ERROR} [orlask.sum:19])"
SHOWN_LINE = f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]"

# SIGINT gets the interpreter's own handler, which a process started with
# it ignored (as a shell's background job is) does not install.
SWITCH_RAISES = """
import signal
import orlask, vintra_runtime
signal.signal(signal.SIGINT, signal.default_int_handler)


class Halt(BaseException):
    pass


class Switch:
    def __bool__(self):
        {action}


vintra_runtime.cline_in_traceback = Switch()
report(outcome(orlask.sum, 1, "a"))
vintra_runtime.cline_in_traceback = True
report(outcome(orlask.sum, 1, "a"))
"""


def switch_raises_row(name, action, first):
    return row(name, SWITCH_RAISES.format(action=action), first, SHOWN_LINE, fresh=True)


# The finder refuses the line cache module while nothing has imported it;
# the switch, on, is the step after the import.
IMPORT_HOOK_RAISES = """
sys.modules.pop("linecache", None)
import orlask, vintra_runtime


class Halt(BaseException):
    pass


class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "linecache":
            raise {error}
        return None


vintra_runtime.cline_in_traceback = True
sys.meta_path.insert(0, Refuse())
report(outcome(orlask.sum, 1, "a"))
report("linecache" in sys.modules)
sys.meta_path.pop(0)
report(outcome(orlask.sum, 1, "a"))
report(repr(sys.modules["linecache"].getline("orlask.py", 19)))
"""


def import_hook_row(name, error, first):
    return row(
        name, IMPORT_HOOK_RAISES.format(error=error), first, "False", SHOWN_LINE, "'    return x + y\\n'", fresh=True
    )


STOPPING = [
    switch_raises_row(
        "switch raises KeyboardInterrupt", 'raise KeyboardInterrupt("stop")', f"KeyboardInterrupt: stop {STOPPED}"
    ),
    switch_raises_row(
        "switch meets SIGINT with the default handler",
        "signal.raise_signal(signal.SIGINT)",
        f"KeyboardInterrupt:  {STOPPED}",
    ),
    switch_raises_row("switch raises SystemExit", 'raise SystemExit("stop")', f"SystemExit: stop {STOPPED}"),
    switch_raises_row("switch raises GeneratorExit", 'raise GeneratorExit("stop")', f"GeneratorExit: stop {STOPPED}"),
    switch_raises_row("switch raises a BaseException subclass", 'raise Halt("stop")', f"Halt: stop {STOPPED}"),
    switch_raises_row(
        "switch raises LookupError", 'raise LookupError("stop")', f"TypeError: {ADD_ERROR} [orlask.sum:19]"
    ),
    import_hook_row(
        "import hook raises KeyboardInterrupt for the line cache",
        'KeyboardInterrupt("stop")',
        f"KeyboardInterrupt: stop {STOPPED}",
    ),
    import_hook_row(
        "import hook raises SystemExit for the line cache", 'SystemExit("stop")', f"SystemExit: stop {STOPPED}"
    ),
    import_hook_row(
        "import hook raises a BaseException subclass for the line cache", 'Halt("stop")', f"Halt: stop {STOPPED}"
    ),
    # Discarded: the switch's step still runs and shows the line.
    import_hook_row("import hook raises LookupError for the line cache", 'LookupError("stop")', SHOWN_LINE),
]

# The module table and the interpreters around the module.
MODULE_TABLE = [
    row(
        "runtime module dropped from the module table",
        """
        import orlask, vintra_runtime
        vintra_runtime.cline_in_traceback = True
        del sys.modules["vintra_runtime"], vintra_runtime
        gc.collect()
        report(outcome(orlask.sum, 1))
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 2, y=3))
        """,
        f"TypeError: {COUNT_1} [orlask.sum (orlask.cpp:1063):18]",
        f"TypeError: {ADD_ERROR} [orlask.sum (orlask.cpp:1088):19]",
        "= 5",
        fresh=True,
    ),
    row(
        "module table restored from a snapshot around the first import",
        """
        snapshot = dict(sys.modules)
        import orlask
        sys.modules.clear()
        sys.modules.update(snapshot)
        del snapshot
        gc.collect()
        report(sorted({"orlask", "vintra_runtime"} & set(sys.modules)))
        report(outcome(orlask.sum, 1))
        report(outcome(orlask.sum, 1, "a"))
        report(outcome(orlask.sum, 2, y=3))
        """,
        "[]",
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "= 5",
        fresh=True,
    ),
    row(
        "module table restored from a snapshot, then the module imported again",
        """
        snapshot = dict(sys.modules)
        import orlask
        first = orlask
        sys.modules.clear()
        sys.modules.update(snapshot)
        del snapshot, orlask
        gc.collect()
        import orlask
        report(outcome(orlask.sum, 1))
        report(outcome(first.sum, 1, "a"))
        report(outcome(orlask.sum, 2, y=3))
        """,
        f"TypeError: {COUNT_1} [orlask.sum:18]",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "= 5",
        fresh=True,
    ),
    row(
        "namespace emptied, and a key of it fails the entry's frame",
        # The frame's builtins are looked up in the namespace; that lookup's
        # exception takes the place of sum's, which becomes its context.
        """
        import orlask
        sum = orlask.sum
        namespace = vars(orlask)
        namespace.clear()
        namespace[Key("__builtins__", "__builtins__", raising(LookupError("no builtins")))] = None
        report(outcome(sum, 1))
        report(outcome(sum, 1, 2))
        """,
        f"LookupError: no builtins (context TypeError: {COUNT_1})",
        "= 3",
        fresh=True,
    ),
    row(
        "builtins missing from the module table at the import",
        # The line cache is imported first: importing it imports builtins.
        """
        import linecache, traceback
        builtins_module = sys.modules.pop("builtins")
        try:
            import orlask
            report("builtins" in sys.modules, orlask.__builtins__ is builtins_module.__dict__)
            report(outcome(orlask.sum, 2, 3))
            report(outcome(orlask.sum, 1, "a"))
            try:
                orlask.sum(1)
            except TypeError as error:
                tb = error.__traceback__
                while tb.tb_next is not None:
                    tb = tb.tb_next
                report(tb.tb_frame.f_builtins is builtins_module.__dict__)
            report("builtins" in sys.modules)
        finally:
            sys.modules["builtins"] = builtins_module
        """,
        "False True",
        "= 5",
        f"TypeError: {ADD_ERROR} [orlask.sum:19]",
        "True",
        "False",
        fresh=True,
    ),
]


# Setters whose release of the old value runs its finalizer, which reads
# every attribute of the function, shows it and sets the same attribute
# again: the setter has stored the new value before it releases the old.
# The values are of each attribute's kind (common.ATTRIBUTES).
SETTER_PROGRAM = """
import _orlask_testing as testing
from common import ATTRIBUTES, labelled, value_kinds
attribute = {attribute!r}
function = testing.make_function(name=b"probe", defaults=((1,), {{"k": 1}}))
seen = []


class Finalized:
    def __del__(self):
        if self.label != "first":
            return
        seen.append(getattr(function, attribute).label)
        for name in dir(function):
            getattr(function, name, None)
        repr(function)
        setattr(function, attribute, made("set by " + self.label))


kind = value_kinds(Finalized)[ATTRIBUTES[attribute].kind]


def made(label):
    return labelled(kind, label)


setattr(function, attribute, made("first"))
setattr(function, attribute, made("second"))
report(seen, getattr(function, attribute).label)
"""

SETTERS = [
    row(
        f"setter of {attribute} releases a value that touches the function",
        SETTER_PROGRAM.format(attribute=attribute),
        "['second'] set by first",
    )
    for attribute in WRITABLE_FIELDS
]


@pytest.mark.parametrize(
    "program, expected, fresh", KEYS + OPERANDS + SWITCH + LINE_CACHE + STOPPING + MODULE_TABLE + SETTERS
)
def test_hostile_code_gets_the_right_outcome(program, expected, fresh, hostile):
    hostile(program, expected, fresh)
