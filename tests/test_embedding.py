"""An application that embeds the interpreter and starts and ends it again
and again (tests/embed/rounds.c, built against this interpreter's own
library): each round imports orlask afresh and must see what the first
round sees, a module with its own type from the round's registry, its code
objects, the script's lines in the round's line cache, and a switch that
no earlier round set."""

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
    for the interpreter it was made from), or None and why there are none.

    A shared library is linked by its path, with its directory as the run
    path. A static one goes in whole, and the program exports its symbols
    (LINKFORSHARED), so that an extension module it loads finds the C API."""
    var = sysconfig.get_config_var
    includes = list(dict.fromkeys(filter(None, (var("INCLUDEPY"), var("CONFINCLUDEPY")))))
    if not includes or not os.path.exists(os.path.join(includes[0], "Python.h")):
        return None, f"no Python.h among {includes} (no development files)"
    libraries = [var("LIBDIR"), var("LIBPL")]
    if var("Py_ENABLE_SHARED"):
        found = [os.path.join(d, var("LDLIBRARY")) for d in libraries if d]
        found = [path for path in found if os.path.exists(path)]
        link = found and [found[0], f"-Wl,-rpath,{os.path.dirname(found[0])}"]
    else:
        found = [os.path.join(d, var("LIBRARY")) for d in libraries if d]
        found = [path for path in found if os.path.exists(path)]
        link = found and [
            "-Wl,--whole-archive", found[0], "-Wl,--no-whole-archive", *shlex.split(var("LINKFORSHARED") or "")
        ]
    if not found:
        kind = "shared" if var("Py_ENABLE_SHARED") else "static"
        return None, f"no {kind} library {var('LDLIBRARY')} in {libraries} (an interpreter without one to embed)"
    system = shlex.split(var("LIBS") or "") + shlex.split(var("SYSLIBS") or "")
    return ([f"-I{d}" for d in includes], link + system), None


@pytest.fixture(scope="session")
def rounds_program(tmp_path_factory):
    """The embedding program, built once for the session with the
    environment's C compiler."""
    flags, reason = embedding_flags()
    if flags is None:
        pytest.skip(f"CPython {sys.version.split()[0]} at {sys.base_prefix}: {reason}")
    cflags, ldflags = flags
    compiler = shlex.split(os.environ.get("CC", "")) or [shutil.which("cc") or shutil.which("gcc") or "cc"]
    program = tmp_path_factory.mktemp("embed") / "rounds"
    command = [*compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", *cflags, "-o", str(program), SOURCE, *ldflags]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.fail(f"the embedding program does not build:\n{shlex.join(command)}\n{built.stdout}{built.stderr}")
    return program


def run_rounds(program, count, switched):
    """Runs the program for `count` rounds, the switch set in the rounds
    `switched`, with this interpreter's standard library and the directory
    of the orlask under test."""
    arguments = [str(program), str(count)]
    for number in switched:
        arguments += ["--switch", str(number)]
    arguments.append(os.path.dirname(orlask.__file__))
    environment = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    home = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else f"{sys.base_prefix}:{sys.base_exec_prefix}"
    environment.update(PYTHONHOME=home, PYTHONNOUSERSITE="1", PYTHONDEVMODE="1")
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
        "finalized",
    ]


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
    assert process.stdout.splitlines() == expected, f"exit {process.returncode}:\n{process.stderr}"
    assert (process.returncode, process.stderr) == (0, "")
