"""The package as installed: the module needs no symbol version of the C
and C++ libraries newer than the oldest system its wheels are tagged for,
however it was built. As installed from its wheel, the module imported is
the file the wheel holds, byte for byte, and the wheel's metadata is what
the project declares; a run that installs from source skips these."""

import base64
import hashlib
import os
import re
import struct
import sys
import zipfile
from importlib import metadata

import pytest

import orlask
from common import FREE_THREADED

WHEELHOUSE = os.environ.get("ORLASK_WHEELHOUSE")
from_wheel = pytest.mark.skipif(not WHEELHOUSE, reason="orlask was installed from source, not from a wheel")

# The newest version of each family of symbol versions that the oldest
# system of the newest wheel policy (manylinux2014) provides in libstdc++ and
# libgcc_s; the C library's is the one the README's table of wheels names
# for this interpreter. A newer C library renames some functions to versions
# of its own (strtol to __isoc23_strtol@GLIBC_2.38 for C++ and C23 code, and
# clock_gettime is glibc 2.17's), which would raise the wheel's tag past it.
NEWEST_RUNTIME_VERSIONS = {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
INTERPRETER = "%d.%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")


def readme_wheel():
    """The README's row of wheels for this interpreter: its tag and the
    version of glibc it needs."""
    from test_matrix import expand, readme_section

    row = re.compile(r"^\| (3\.[^|]*?) \| `(manylinux[^`]*)` \| glibc ([\d.]+) \|", re.M)
    found = [
        (tag, tuple(int(part) for part in glibc.split(".")))
        for versions, tag, glibc in row.findall(readme_section("Installing"))
        if INTERPRETER in expand(versions)
    ]
    assert len(found) == 1, f"the README's wheel table names {INTERPRETER} in {len(found)} rows"
    return found[0]


SHT_GNU_VERNEED = 0x6FFFFFFE


def needed_symbol_versions(path):
    """The symbol versions that an ELF shared object (64-bit, little-endian)
    needs of the libraries it links, as their names ("GLIBC_2.17"): the
    entries of its version-needs section, whose names lie in the string
    table its header links."""
    with open(path, "rb") as file:
        image = file.read()
    assert image[:6] == b"\x7fELF\x02\x01", f"{path}: not a 64-bit little-endian ELF file"
    (table,) = struct.unpack_from("<Q", image, 0x28)
    entry_size, count = struct.unpack_from("<HH", image, 0x3A)
    # Each: name, type, flags, address, offset, size, link, info, alignment, entry size.
    sections = [struct.unpack_from("<IIQQQQIIQQ", image, table + i * entry_size) for i in range(count)]

    def text(strings, at):
        start = sections[strings][4] + at
        return image[start : image.index(b"\0", start)].decode()

    names = set()
    for _, kind, _, _, offset, _, strings, needs, _, _ in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        for _ in range(needs):
            _, aux_count, _, aux, following = struct.unpack_from("<HHIII", image, offset)
            at = offset + aux
            for _ in range(aux_count):
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", image, at)
                names.add(text(strings, name))
                at += next_aux
            offset += following
    return names


def newer_than_the_policy(name, glibc):
    family, _, number = name.partition("_")
    newest = glibc if family == "GLIBC" else NEWEST_RUNTIME_VERSIONS.get(family)
    if newest is None or not number.replace(".", "").isdigit():
        return True
    return tuple(int(part) for part in number.split(".")) > newest


def test_the_module_needs_no_symbol_version_newer_than_the_wheel_policy():
    tag, glibc = readme_wheel()
    needed = needed_symbol_versions(orlask.__file__)
    assert any(name.startswith("GLIBC_") for name in needed), needed
    too_new = sorted(name for name in needed if newer_than_the_policy(name, glibc))
    assert not too_new, f"{orlask.__file__} needs {too_new}: newer than {tag} provides"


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


@from_wheel
def test_the_module_imported_is_the_file_the_wheel_installed(wheel):
    module = os.path.basename(orlask.__file__)
    assert record_hash(orlask.__file__) == wheel["record"][module]
    # pip's own record of the installation names the same file and hash.
    installed = {str(file): file.hash for file in metadata.files("orlask")}
    assert "sha256=" + installed[module].value == wheel["record"][module]
    assert os.path.samefile(str(metadata.distribution("orlask").locate_file(module)), orlask.__file__)


@from_wheel
def test_the_wheel_carries_the_tag_the_readme_names_for_its_interpreter(wheel):
    """A wheel's tag is the oldest policy that auditwheel confirms, so a
    call that needs a newer C library raises it without a word: the README's
    table of tags holds it where it is."""
    tag, _ = readme_wheel()
    assert wheel["name"].endswith("-%s.whl" % tag), (wheel["name"], tag)


@from_wheel
def test_the_wheel_is_tagged_manylinux_and_declares_its_metadata(wheel):
    tags = [line.split(": ", 1)[1] for line in wheel["wheel"].splitlines() if line.startswith("Tag: ")]
    assert tags and all("-manylinux" in tag and tag.endswith("_x86_64") for tag in tags), tags
    assert "manylinux" in wheel["name"]
    fields = [line for line in wheel["metadata"].splitlines()]
    for field in ("License-Expression: MIT", "License-File: LICENSE", "Classifier: Typing :: Typed"):
        assert field in fields
    assert not any(line.startswith("License: ") for line in fields)
    assert "orlask-%s.dist-info/licenses/LICENSE" % metadata.version("orlask") in wheel["record"]
