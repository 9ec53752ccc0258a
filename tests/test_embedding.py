"""An application that embeds the interpreter and starts and ends it again
and again (tests/embed/rounds.c, built against this interpreter's own
library): each round imports orlask afresh and must see what the first
round sees, a module with its own type from the round's registry, its code
objects, the script's lines in the round's line cache, and a switch that
no earlier round set; and the round's finalization must free the module's
namespace and the dict that readying gave the function type, which nothing
may keep past its interpreter."""

import itertools
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

import orlask
from common import ADD_ERROR, ADDITION_LINE, DEFINITION_LINE, IMPL_ADDITION, SCRIPT_TEXT

SOURCE = os.path.join(os.path.dirname(__file__), "embed", "rounds.c")


def embedding_flags():
    """The compiler and linker arguments that embed this interpreter, from
    its build configuration (a venv has no python-config; sysconfig answers
    for the interpreter it was made from). Skips, saying why, where there is
    nothing to embed.

    A shared library is linked by its path, with its directory as the run
    path. A static one goes in whole, since the module calls functions that
    the interpreter itself may not, and the program exports its symbols
    (LINKFORSHARED), so that the module it loads finds the C API."""
    var = sysconfig.get_config_var
    where = f"CPython {sys.version.split()[0]} at {sys.base_prefix}"
    includes = list(dict.fromkeys(filter(None, (var("INCLUDEPY"), var("CONFINCLUDEPY")))))
    if not includes or not os.path.exists(os.path.join(includes[0], "Python.h")):
        pytest.skip(f"{where}: no Python.h among {includes} (no development files)")
    shared = bool(var("Py_ENABLE_SHARED"))
    name = var("LDLIBRARY") if shared else var("LIBRARY")
    places = [directory for directory in (var("LIBDIR"), var("LIBPL")) if directory]
    library = next((os.path.join(d, name) for d in places if os.path.exists(os.path.join(d, name))), None)
    if library is None:
        pytest.skip(f"{where}: no {'shared' if shared else 'static'} library {name} in {places} to embed")
    if shared:
        link = [library, f"-Wl,-rpath,{os.path.dirname(library)}"]
    else:
        link = ["-Wl,--whole-archive", library, "-Wl,--no-whole-archive", *shlex.split(var("LINKFORSHARED") or "")]
    system = shlex.split(var("LIBS") or "") + shlex.split(var("SYSLIBS") or "")
    return [f"-I{directory}" for directory in includes], link + system


@pytest.fixture(scope="session")
def rounds_program(tmp_path_factory):
    """The embedding program, built once for the session with the
    environment's C compiler ($CC, else cc); a build that fails fails the
    tests."""
    cflags, ldflags = embedding_flags()
    compiler = shlex.split(os.environ.get("CC", "")) or [shutil.which("cc") or shutil.which("gcc") or "cc"]
    program = tmp_path_factory.mktemp("embed") / "rounds"
    command = [*compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", *cflags, "-o", str(program), SOURCE, *ldflags]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.fail(f"the embedding program does not build:\n{shlex.join(command)}\n{built.stdout}{built.stderr}")
    return program


def run_rounds(program, count, switched):
    """Runs the program for `count` rounds, the switch set in the rounds
    `switched`: its interpreter finds this interpreter's standard library
    (a venv's site-packages is not on its path) and the program puts the
    directory of the orlask under test first on sys.path. Like the suite, it
    runs in development mode."""
    arguments = [str(program), str(count)]
    for number in switched:
        arguments += ["--switch", str(number)]
    arguments.append(os.path.dirname(orlask.__file__))
    home = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else f"{sys.base_prefix}:{sys.base_exec_prefix}"
    environment = dict(os.environ, PYTHONHOME=home, PYTHONNOUSERSITE="1", PYTHONDEVMODE="1")
    return subprocess.run(
        arguments,
        capture_output=True,
        text=True,
        errors="backslashreplace",  # a crash's report may quote raw memory
        env=environment,
        cwd=program.parent,
        timeout=300,
    )


def round_lines(number, switched):
    """What round `number` prints when it behaves like a first import."""
    name = f"orlask.sum (orlask.cpp:{IMPL_ADDITION})" if switched else "orlask.sum"
    line = SCRIPT_TEXT[ADDITION_LINE]
    return [
        f"round {number}",
        f"orlask: {orlask.__file__}",
        "sum(2, 3): 5",
        f"sum.__code__: code object orlask.py:{DEFINITION_LINE}",
        "type(sum) is the registry's: True",
        "switch after import: absent",
        f'sum(1, "a"): TypeError: {ADD_ERROR}',
        f"last entry: orlask.py:{ADDITION_LINE} {name}",
        f"linecache.getline: {line!r}",
        f"format_exception under the entry: {line!r}",
        f"switch after the failure: {switched}",
        *released_lines(number),
        "finalized",
    ]


# The dicts that a round's finalization must free. Before 3.10 the
# interpreter itself keeps a single-phase module's namespace past its
# finalization (the copy of the module's dict that it keeps for a later
# import holds sum, which holds the namespace), so that only the type's
# dict can be required there.
RELEASED_AT_FINALIZATION = ["the type's dict"] + (["the namespace"] if sys.version_info >= (3, 10) else [])


def released_lines(number):
    """What round `number` prints while it is finalized, one line per dict
    that must be freed then, in an order of their own."""
    return sorted(f"round {number}: {what} released" for what in RELEASED_AT_FINALIZATION)


def in_round_order(lines):
    """The output with the lines of each round's finalization sorted: the
    interpreter frees the namespace before or after the module's state,
    by version."""
    ordered = []
    for released, group in itertools.groupby(lines, key=lambda line: line.endswith(" released")):
        group = list(group)
        ordered += sorted(group) if released else group
    return ordered


@pytest.mark.parametrize(
    "count, switched",
    [
        pytest.param(3, (), id="plain rounds"),
        pytest.param(3, (1,), id="switch on in round 1"),
        pytest.param(3, (2,), id="switch on in round 2"),
    ],
)
def test_every_round_behaves_like_the_first(rounds_program, count, switched):
    process = run_rounds(rounds_program, count, switched)
    expected = [line for number in range(1, count + 1) for line in round_lines(number, number in switched)]
    assert in_round_order(process.stdout.splitlines()) == expected, f"exit {process.returncode}:\n{process.stderr}"
    assert (process.returncode, process.stderr) == (0, "")
