"""The installed type stubs: a type checker finds them for the top-level
extension module and for the runtime module it creates, and checks calls of
sum and the switch against them."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import orlask

GOOD = """
    from typing import Any, Dict

    import orlask

    total: int = orlask.sum(1, 2)
    joined: str = orlask.sum(x="a", y="b")
    nested = orlask.sum(orlask.sum([1], [2]), y=[3])
    version: float = orlask.__Version__
    author: str = orlask.__Author__
    notice: str = orlask.__Copyright__
    tests: Dict[str, Any] = orlask.__test__
    reveal_type(orlask.sum)
"""

# Each line after the import is one fault.
BAD = """
    import orlask
    orlask.sum(1)
    orlask.sum(1, 2, 3)
    orlask.sum(1, z=2)
    orlask.sum(x=1)
    version: str = orlask.__Version__
    orlask.missing
"""


# What a user writes: the switch takes any value.
USER = """
    import orlask
    import vintra_runtime

    vintra_runtime.cline_in_traceback = True
    vintra_runtime.cline_in_traceback = 0
    vintra_runtime.cline_in_traceback = "yes"
    if vintra_runtime.cline_in_traceback:
        total: int = orlask.sum(1, 2)
"""


@pytest.mark.parametrize("package", ["orlask-stubs", "vintra_runtime-stubs"])
def test_stub_installed_beside_the_module(package):
    stub = pathlib.Path(orlask.__file__).parent / package / "__init__.pyi"
    assert stub.is_file()


def checker_environment():
    return {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}


ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")


def test_stubs_match_the_modules(tmp_path):
    # Compares the stubs' names, types and parameters with the imported
    # modules; the allowlist names the switch, which exists only once read
    # or set.
    process = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "orlask", "vintra_runtime", "--allowlist", str(ALLOWLIST)],
        cwd=tmp_path,
        env=checker_environment(),
        capture_output=True,
        text=True,
    )
    assert process.returncode == 0, process.stdout + process.stderr
    # The allowlist excuses only that: stubtest reports the switch without it.
    process = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "orlask", "vintra_runtime"],
        cwd=tmp_path,
        env=checker_environment(),
        capture_output=True,
        text=True,
    )
    assert process.returncode == 1, process.stdout + process.stderr
    assert re.findall(r"^error: .*$", process.stdout, re.M) == [
        "error: vintra_runtime.cline_in_traceback is not present at runtime"
    ], process.stdout


def test_mypy_checks_against_the_installed_stub(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD).lstrip())
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD).lstrip())
    # From a directory of its own, so that nothing of the source tree is seen.
    process = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-error-summary",
            "good.py",
            "bad.py",
        ],
        cwd=tmp_path,
        env=checker_environment(),
        capture_output=True,
        text=True,
    )
    output = process.stdout + process.stderr
    assert process.returncode == 1, output
    diagnostics = re.findall(r"^(good|bad)\.py:(\d+): (error|note): (.*)$", output, re.MULTILINE)
    assert [d for d in diagnostics if d[0] == "good" and d[2] == "error"] == [], output
    assert ("good", "12", "note", 'Revealed type is "def (x: Any, y: Any) -> Any"') in diagnostics, output
    errors = {int(line): text for name, line, kind, text in diagnostics if name == "bad" and kind == "error"}
    assert sorted(errors) == list(range(2, 8)), output
    assert errors[2].startswith('Missing positional argument "y" in call to "sum"'), output


@pytest.mark.parametrize(
    "checker",
    [
        pytest.param([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "cache"], id="mypy"),
        pytest.param([os.path.join(os.path.dirname(sys.executable), "pyright")], id="pyright"),
    ],
)
def test_user_file_with_the_switch_type_checks(tmp_path, checker):
    (tmp_path / "user.py").write_text(textwrap.dedent(USER).lstrip())
    if checker[0].endswith("pyright"):
        # Strict, and for the interpreter under test, whose site-packages
        # hold the stubs.
        (tmp_path / "pyrightconfig.json").write_text(
            f'{{"typeCheckingMode": "strict", "pythonVersion": "{sys.version_info.major}.{sys.version_info.minor}"}}'
        )
        checker = [*checker, "--pythonpath", sys.executable]
    process = subprocess.run(
        [*checker, "user.py"], cwd=tmp_path, env=checker_environment(), capture_output=True, text=True
    )
    assert process.returncode == 0, process.stdout + process.stderr
