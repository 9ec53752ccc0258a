"""The package as installed from its wheel: the module imported is the file
the wheel holds, byte for byte, and the wheel's metadata is what the
project declares. A run that installs from source skips these."""

import base64
import hashlib
import os
import zipfile
from importlib import metadata

import pytest

import orlask

WHEELHOUSE = os.environ.get("ORLASK_WHEELHOUSE")
pytestmark = pytest.mark.skipif(not WHEELHOUSE, reason="orlask was installed from source, not from a wheel")


def record_hash(path):
    """A file's hash as a wheel's RECORD writes it."""
    with open(path, "rb") as file:
        digest = hashlib.sha256(file.read()).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


@pytest.fixture(scope="module")
def wheel():
    """The wheel in the folder that holds this interpreter's module: its
    RECORD (name to hash), its METADATA and its WHEEL file."""
    module = os.path.basename(orlask.__file__)
    for name in sorted(os.listdir(WHEELHOUSE)):
        if not name.endswith(".whl"):
            continue
        with zipfile.ZipFile(os.path.join(WHEELHOUSE, name)) as archive:
            info = "orlask-%s.dist-info/" % metadata.version("orlask")
            record = {}
            for line in archive.read(info + "RECORD").decode().splitlines():
                path, digest, _ = line.rsplit(",", 2)
                record[path] = digest
            if module in record:
                return {
                    "name": name,
                    "record": record,
                    "metadata": archive.read(info + "METADATA").decode(),
                    "wheel": archive.read(info + "WHEEL").decode(),
                }
    pytest.fail("no wheel in %s holds %s" % (WHEELHOUSE, module))


def test_the_module_imported_is_the_file_the_wheel_installed(wheel):
    module = os.path.basename(orlask.__file__)
    assert record_hash(orlask.__file__) == wheel["record"][module]
    # pip's own record of the installation names the same file and hash.
    installed = {str(file): file.hash for file in metadata.files("orlask")}
    assert "sha256=" + installed[module].value == wheel["record"][module]
    assert os.path.samefile(str(metadata.distribution("orlask").locate_file(module)), orlask.__file__)


def test_the_wheel_is_tagged_manylinux_and_declares_its_metadata(wheel):
    tags = [line.split(": ", 1)[1] for line in wheel["wheel"].splitlines() if line.startswith("Tag: ")]
    assert tags and all("-manylinux" in tag and tag.endswith("_x86_64") for tag in tags), tags
    assert "manylinux" in wheel["name"]
    fields = [line for line in wheel["metadata"].splitlines()]
    for field in ("License-Expression: MIT", "License-File: LICENSE", "Classifier: Typing :: Typed"):
        assert field in fields
    assert not any(line.startswith("License: ") for line in fields)
    assert "orlask-%s.dist-info/licenses/LICENSE" % metadata.version("orlask") in wheel["record"]
