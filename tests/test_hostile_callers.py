"""User code that runs in the middle of orlask's work and turns against it:
finalizers and collector callbacks that call sum while the interpreter shuts
down, keyword keys whose comparison empties or changes the caller's dict or
raises, operands that empty the caller's dict during the addition, a switch
whose truth test removes the switch or the runtime module, values whose
finalizer touches the function while a setter replaces them, a runtime module
dropped from the module table, and sub-interpreters: one that imported
first, an isolated one that must refuse the module, and a legacy one whose
tracebacks show the script's line.

Each row is a small program and the lines it must report: no crash, the
right result or exception with its traceback entry, nothing printed to
stderr. Rows that touch process state run in a fresh interpreter under
-X dev; the others run here (the suite itself runs under -X dev).
"""

import textwrap

import pytest

from common import ADD_ERROR, FREE_THREADED, count_error
from conftest import fresh_python

# What every row can use. `report` is print in a fresh interpreter and a
# collecting list here.
PRELUDE = '''
import gc, os, sys, types, weakref

COUNT_1 = "sum() takes exactly 2 positional arguments (1 given)"


def entry_of(error):
    """The last traceback entry of the script, as "name:line"."""
    found = None
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orlask.py":
            found = f"{tb.tb_frame.f_code.co_name}:{tb.tb_lineno}"
        tb = tb.tb_next
    return found


def described(error):
    text = f"{type(error).__name__}: {error}"
    if entry_of(error) is not None:
        text += f" [{entry_of(error)}]"
    if error.__context__ is not None and not error.__suppress_context__:
        text += f" (context {described(error.__context__)})"
    return text


def outcome(call, *args, **kwargs):
    """What call(*args, **kwargs) gave: "= result", or the exception."""
    try:
        # Without keywords, no keyword dict: sum(1, **{}) is a site of its own.
        result = call(*args, **kwargs) if kwargs else call(*args)
    except BaseException as error:
        return described(error)
    return f"= {result!r}"


def shutdown_reporter(where, sum):
    """A callable that calls sum(1) and writes what it raised, for code
    that runs while the interpreter shuts down: it reaches no global and no
    builtin name, which may be gone by then."""
    write, Error = os.write, TypeError

    def report_failing_call(*ignored):
        try:
            sum(1)
        except Error as error:
            tb = error.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code = tb.tb_frame.f_code
            write(1, f"{where}: {error.args[0]} [{code.co_name}:{tb.tb_lineno}]\\n".encode())
    return report_failing_call


class Late:
    """Calls sum(1) when finalized."""

    def __init__(self, where, sum):
        self.report = shutdown_reporter(where, sum)

    def __del__(self):
        self.report()


class Key(str):
    """A keyword name that hashes like `like` and whose comparison runs
    on_eq(other)."""

    def __new__(cls, text, like, on_eq):
        key = str.__new__(cls, text)
        key.like, key.on_eq = like, on_eq
        return key

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return self.on_eq(other)


class NotText:
    """A key that is no str, hashes like `like` and compares by on_eq."""

    def __init__(self, like, on_eq):
        self.like, self.on_eq = like, on_eq

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        return self.on_eq(other)


def raising(error):
    def raise_it(*ignored):
        raise error
    return raise_it


LIVE = weakref.WeakSet()


class Operand:
    """An operand whose __add__ and __radd__ run the given code; tracked in
    LIVE so that a row can show that nothing kept it."""

    def __init__(self, name, add=None, radd=None):
        self.name, self.add, self.radd = name, add, radd
        LIVE.add(self)

    def __add__(self, other):
        return self.add(self, other) if self.add else NotImplemented

    def __radd__(self, other):
        return self.radd(self, other) if self.radd else NotImplemented

    def __repr__(self):
        return self.name


class X(Operand):
    pass


class Y(Operand):
    """Apart from X, so that the addition tries Y's __radd__ after X's
    __add__ declines."""


def live_operands():
    gc.collect()
    return f"live operands: {len(LIVE)}"
'''


def row(name, program, *expected, fresh=False):
    return pytest.param(textwrap.dedent(program), list(expected), fresh, id=name)


COUNT_1 = count_error(1)


# Finalizers and collector callbacks that run while the interpreter shuts
# down: by then the module table is empty and the modules' namespaces are
# being cleared, the runtime module's among them.
SHUTDOWN = [
    row(
        "finalizer of an object kept in builtins",
        """
        import builtins, orlask
        builtins.late = Late("builtins", orlask.sum)
        """,
        f"builtins: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
    row(
        "finalizer of an object kept in sys",
        """
        import orlask
        sys.late = Late("sys", orlask.sum)
        """,
        f"sys: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
    row(
        "finalizer of an object kept in __main__",
        """
        import orlask
        late = Late("__main__", orlask.sum)
        """,
        f"__main__: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
    row(
        "finalizer of an object kept in orlask",
        """
        import orlask
        orlask.late = Late("orlask", orlask.sum)
        """,
        f"orlask: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
    row(
        "finalizer of a cycle that the last collections free",
        """
        import orlask
        late = Late("cycle", orlask.sum)
        late.cycle = late
        """,
        f"cycle: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
    row(
        "finalizer with the switch on and the runtime module dropped",
        """
        import builtins, orlask, vintra_runtime
        vintra_runtime.cline_in_traceback = True
        del sys.modules["vintra_runtime"], vintra_runtime
        builtins.late = Late("builtins", orlask.sum)
        """,
        f"builtins: {COUNT_1} [orlask.sum (orlask.cpp:1063):18]",
        fresh=True,
    ),
    row(
        "collector callback while the interpreter finalizes",
        """
        import orlask

        def reporter(report=shutdown_reporter("gc.callbacks", orlask.sum), finalizing=sys.is_finalizing,
                     done=[]):
            def callback(phase, info):
                if finalizing() and not done:
                    done.append(phase)
                    report()
            return callback

        gc.callbacks.append(reporter())
        """,
        f"gc.callbacks: {COUNT_1} [orlask.sum:18]",
        fresh=True,
    ),
]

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
    decoy_row("decoy orlask.py read into the line cache before the first failure", 'linecache.getline("orlask.py", 19)'),
    decoy_row("decoy orlask.py loaded by updatecache before the first failure", 'linecache.updatecache("orlask.py")[18]'),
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
    return row(name, IMPORT_HOOK_RAISES.format(error=error), first, "False", SHOWN_LINE,
               "'    return x + y\\n'", fresh=True)


STOPPING = [
    switch_raises_row("switch raises KeyboardInterrupt", 'raise KeyboardInterrupt("stop")',
                      f"KeyboardInterrupt: stop {STOPPED}"),
    switch_raises_row("switch meets SIGINT with the default handler", "signal.raise_signal(signal.SIGINT)",
                      f"KeyboardInterrupt:  {STOPPED}"),
    switch_raises_row("switch raises SystemExit", 'raise SystemExit("stop")', f"SystemExit: stop {STOPPED}"),
    switch_raises_row("switch raises GeneratorExit", 'raise GeneratorExit("stop")', f"GeneratorExit: stop {STOPPED}"),
    switch_raises_row("switch raises a BaseException subclass", 'raise Halt("stop")', f"Halt: stop {STOPPED}"),
    switch_raises_row("switch raises LookupError", 'raise LookupError("stop")', f"TypeError: {ADD_ERROR} [orlask.sum:19]"),
    import_hook_row("import hook raises KeyboardInterrupt for the line cache", 'KeyboardInterrupt("stop")',
                    f"KeyboardInterrupt: stop {STOPPED}"),
    import_hook_row("import hook raises SystemExit for the line cache", 'SystemExit("stop")',
                    f"SystemExit: stop {STOPPED}"),
    import_hook_row("import hook raises a BaseException subclass for the line cache", 'Halt("stop")',
                    f"Halt: stop {STOPPED}"),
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
    isolated_row("isolated sub-interpreter refuses the import, then the main interpreter imports", False),
    isolated_row("isolated sub-interpreter refuses the import after the main interpreter imported", True),
    legacy_lines_row("legacy sub-interpreter shows the line, the main interpreter failed first", True),
    legacy_lines_row("legacy sub-interpreter shows the line, before the main interpreter fails", False),
]


# Setters whose release of the old value runs its finalizer, which reads
# every attribute of the function, shows it and sets the same attribute
# again: the setter has stored the new value before it releases the old.
SETTER_VALUES = {
    "__name__": "Str",
    "__qualname__": "Str",
    "__doc__": "Plain",
    "__dict__": "Dict",
    "__defaults__": "Tuple",
    "__kwdefaults__": "Dict",
    "__annotations__": "Dict",
    "__module__": "Plain",
}

SETTER_PROGRAM = """
import _orlask_testing as testing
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


class Plain(Finalized):
    pass


class Str(str, Finalized):
    pass


class Dict(dict, Finalized):
    pass


class Tuple(tuple, Finalized):
    pass


def made(label):
    value = {kind}((label,)) if {kind} is Tuple else {kind}(label) if {kind} is Str else {kind}()
    value.label = label
    return value


setattr(function, attribute, made("first"))
setattr(function, attribute, made("second"))
report(seen, getattr(function, attribute).label)
"""

SETTERS = [
    row(f"setter of {attribute} releases a value that touches the function",
        SETTER_PROGRAM.format(attribute=attribute, kind=kind), "['second'] set by first")
    for attribute, kind in SETTER_VALUES.items()
]


def run_row(program, fresh, capfd):
    if fresh:
        process = fresh_python("report = print\n" + PRELUDE + program, check=False, args=("-X", "dev"))
        assert process.returncode == 0, f"exit {process.returncode}:\n{process.stdout}\n{process.stderr}"
        return process.stdout.splitlines(), process.stderr
    lines = []
    namespace = {"report": lambda *parts: lines.append(" ".join(map(str, parts))), "__name__": "hostile_row"}
    exec(compile(PRELUDE + program, "<hostile row>", "exec"), namespace)
    namespace.clear()
    return lines, capfd.readouterr().err


@pytest.mark.parametrize(
    "program, expected, fresh",
    SHUTDOWN + KEYS + OPERANDS + SWITCH + LINE_CACHE + STOPPING + MODULE_TABLE + SUB_INTERPRETERS + SETTERS,
)
def test_hostile_code_gets_the_right_outcome(program, expected, fresh, capfd):
    lines, errors = run_row(program, fresh, capfd)
    if lines and lines[0].startswith("skip: "):
        pytest.skip(lines[0][len("skip: "):])
    assert lines == expected
    assert errors == ""
