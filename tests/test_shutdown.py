"""Code that calls sum while the interpreter shuts down: finalizers of
objects kept in builtins, sys, __main__ or the module itself, of a cycle
that the last collections free, with the switch on and the runtime module
dropped, and a collector callback. By then the module table is empty and
the modules' namespaces are being cleared, the runtime module's among
them; each call must still fail with its own traceback entry, nothing
printed to stderr. A call after the module's state was released, from the
finalizer of a fork hook, must refuse its keywords. Every row runs in a
fresh interpreter under -X dev."""

import textwrap

import pytest

from common import FREE_THREADED, count_error
from conftest import hostile_row

COUNT_1 = count_error(1)

# What every row here can use besides common.HOSTILE_PRELUDE.
AT_SHUTDOWN = '''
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


def released_state_reporter(where, sum):
    """A callable that calls sum with keywords and writes what it raised,
    for code that runs after the module's state was released: it reaches
    no global and no builtin name."""
    write, Error = os.write, Exception

    def report_keyword_call(*ignored):
        try:
            sum(1, y=2)
        except Error as error:
            write(1, f"{where}: {error.__class__.__name__}: {error}\\n".encode())
    return report_keyword_call


class Late:
    """Calls sum(1) when finalized."""

    def __init__(self, where, sum):
        self.report = shutdown_reporter(where, sum)

    def __del__(self):
        self.report()


class Said:
    """Writes `line` with `write` when released."""

    def __init__(self, write, line):
        self.write, self.line = write, line.encode()

    def __del__(self):
        self.write(1, self.line)


class Released:
    """Calls sum with keywords and sum(1) when finalized, and writes what
    each gave and whether the failure has an entry of the script: for an
    object that the release of the module's state frees, when the state
    must already be empty. Then it puts in the function type's own dict (the
    one behind type.__dict__, made ready again if the type was not) an
    object that says when that dict is released: the type must still be the
    one that the finalization restores after the state's objects."""

    def __init__(self, where, sum):
        self.where, self.sum, self.write = where, sum, os.write
        self.errors, self.type_of, self.referents, self.said = (RuntimeError, TypeError), type, gc.get_referents, Said

    def __del__(self):
        where, sum, write, (Refused, Failed) = self.where, self.sum, self.write, self.errors
        try:
            keywords = f"= {sum(2, y=3)}"
        except Refused as error:
            keywords = f"RuntimeError: {error.args[0]}"
        try:
            sum(1)
        except Failed as error:
            entries, tb = 0, error.__traceback__
            while tb is not None:
                entries += tb.tb_frame.f_code.co_filename == "orlask.py"
                tb = tb.tb_next
        write(1, f"{where}: sum(2, y=3) {keywords}; sum(1) entries {entries}\\n".encode())
        type_dict = self.referents(self.type_of(sum).__dict__)[0]
        type_dict["released"] = self.said(write, f"{where}: the type's dict released\\n")
'''


def row(name, program, *expected):
    return hostile_row(name, AT_SHUTDOWN + textwrap.dedent(program), *expected, fresh=True)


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
    ),
    row(
        "finalizer of an object kept in sys",
        """
        import orlask
        sys.late = Late("sys", orlask.sum)
        """,
        f"sys: {COUNT_1} [orlask.sum:18]",
    ),
    row(
        "finalizer of an object kept in __main__",
        """
        import orlask
        late = Late("__main__", orlask.sum)
        """,
        f"__main__: {COUNT_1} [orlask.sum:18]",
    ),
    row(
        "finalizer of an object kept in orlask",
        """
        import orlask
        orlask.late = Late("orlask", orlask.sum)
        """,
        f"orlask: {COUNT_1} [orlask.sum:18]",
    ),
    row(
        "finalizer of a cycle that the last collections free",
        """
        import orlask
        late = Late("cycle", orlask.sum)
        late.cycle = late
        """,
        f"cycle: {COUNT_1} [orlask.sum:18]",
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
    ),
    # The runtime module, dropped from the module table, has its last
    # reference in the state, whose release frees it and its namespace:
    # by then the state is empty, so that keywords are refused and the
    # failure adds no entry, and nothing of the state is read once freed;
    # the function type is restored after it, with the dict it had then.
    # A free-threaded build (3.13t) shows no release of a marker put in that
    # dict while the state is released, so the row does not ask it there.
    row(
        "finalizer of an object that the state's own release frees",
        """
        import orlask, vintra_runtime
        vintra_runtime.late = Released("state release", orlask.sum)
        del sys.modules["vintra_runtime"], vintra_runtime
        """,
        "state release: sum(2, y=3) RuntimeError: sum() called after its interpreter was finalized; sum(1) entries 0",
        *([] if FREE_THREADED else ["state release: the type's dict released"]),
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
    ),
    # The interpreter releases its fork hooks after its dict, whose clearing
    # releases the module's state: the names that keyword matching compares
    # are gone by then.
    row(
        "finalizer of a fork hook, after the state's release",
        """
        import orlask

        class LateHook:
            def __init__(self, sum):
                self.report = released_state_reporter("fork hook", sum)

            def __call__(self):
                pass

            def __del__(self):
                self.report()

        os.register_at_fork(before=LateHook(orlask.sum))
        """,
        "fork hook: RuntimeError: sum() called after its interpreter was finalized",
    ),
]


@pytest.mark.parametrize("program, expected, fresh", SHUTDOWN)
def test_call_while_the_interpreter_shuts_down_gets_the_right_outcome(program, expected, fresh, hostile):
    hostile(program, expected, fresh)


# Once the interpreter is finalizing, a failure leaves the line cache as it
# finds it: the import system is being taken apart, and the interpreter no
# longer counts itself initialised. Code runs there before the modules go:
# the flush of sys.stdout, and the collection just before.
FINALIZING_CALLERS = {
    "a cycle that the collection at finalization frees": """
        class Finalized:
            def __init__(self, check):
                self.check = check

            def __del__(self):
                self.check()

        gc.collect()
        finalized = Finalized(check)
        finalized.cycle = finalized
        del finalized
        """,
    "the flush of a replaced sys.stdout": """
        class Flushing:
            def __init__(self, stream, check):
                self.stream, self.check, self.finalizing = stream, check, sys.is_finalizing

            def write(self, text):
                return self.stream.write(text)

            def flush(self):
                if self.finalizing():
                    check, self.check = self.check, lambda: None
                    check()
                self.stream.flush()

        sys.stdout = Flushing(sys.stdout, check)
        """,
}

# Where the line cache is when the failing call comes: never imported (with
# -X dev, 3.13 on imports it at start: it goes from the module table), or
# imported with the script's lines dropped from its cache.
LINE_CACHE_STATES = {
    "linecache not imported": (
        """
        import orlask
        sys.modules.pop("linecache", None)

        class LoggingFinder:
            def __init__(self):
                self.write, self.finalizing = os.write, sys.is_finalizing

            def find_spec(self, name, path=None, target=None):
                if name == "linecache" and self.finalizing():
                    self.write(1, b"linecache imported while finalizing\\n")
                return None

        sys.meta_path.insert(0, LoggingFinder())
        check = shutdown_reporter("finalizing", orlask.sum)
        """,
        [f"finalizing: {COUNT_1} [orlask.sum:18]"],
    ),
    "the script's lines not in linecache's cache": (
        """
        import linecache, orlask
        cache = linecache.cache
        cache.pop("orlask.py", None)

        def lines_reporter(report, cache=cache, write=os.write):
            def report_lines():
                report()
                write(1, f"lines cached: {'orlask.py' in cache}\\n".encode())
            return report_lines

        check = lines_reporter(shutdown_reporter("finalizing", orlask.sum))
        """,
        [f"finalizing: {COUNT_1} [orlask.sum:18]", "lines cached: False"],
    ),
}

FINALIZING = [
    hostile_row(
        f"{state}, called from {caller}",
        AT_SHUTDOWN + textwrap.dedent(setup) + textwrap.dedent(program),
        *expected,
        fresh=True,
    )
    for caller, program in FINALIZING_CALLERS.items()
    for state, (setup, expected) in LINE_CACHE_STATES.items()
]


@pytest.mark.parametrize("program, expected, fresh", FINALIZING)
def test_failure_while_finalizing_leaves_the_line_cache_alone(program, expected, fresh, hostile):
    hostile(program, expected, fresh)
