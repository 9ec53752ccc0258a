"""Each record's fields are declared in two lists beside it, the fields that
hold a reference of the record's own and the others, and the module walks
the first to release, traverse and clear them. The test-only extension
shows both lists with each field's offset and size: together they must make
the whole record, so that a field declared in neither fails here, and the
finalisation must release every owned field of the state."""

import ctypes
import re

import pytest

from conftest import TESTING_PATH, WITHOUT_TESTING, fresh_python

POINTER = ctypes.sizeof(ctypes.c_void_p)

# The rows come from the test-only extension, at collection: without it,
# plain pytest skips them, and tests/run, which builds it, fails.
try:
    import _orlask_testing
except ImportError:
    if TESTING_PATH:
        raise
    pytest.skip(WITHOUT_TESTING, allow_module_level=True)
RECORDS = _orlask_testing.record_fields()
STATE_RECORDS = ("ModuleState", "TracebackContext")


def test_every_record_is_shown():
    assert sorted(RECORDS) == ["ModuleState", "TracebackContext", "VintraFunction"]


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_declared_fields_make_the_whole_record(record):
    layout = RECORDS[record]
    fields = sorted(layout["owned"] + layout["other"], key=lambda field: field[1])
    end = 0
    previous = "the record's start"
    for name, offset, size in fields:
        assert offset >= end, f"{record}.{name} at {offset} overlaps {previous}, which ends at {end}"
        assert offset - end < POINTER, (
            f"{record}: the {offset - end} bytes between {previous} and {name} (offsets {end} to {offset})"
            " are no declared field: a field missing from both of the record's lists"
        )
        end = offset + size
        previous = name
    assert layout["size"] - end < POINTER, (
        f"{record}: the {layout['size'] - end} bytes after {previous} (offsets {end} to {layout['size']})"
        " are no declared field: a field missing from both of the record's lists"
    )


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_owned_fields_are_object_pointers_declared_once(record):
    layout = RECORDS[record]
    names = [name for name, _, _ in layout["owned"] + layout["other"]]
    assert len(names) == len(set(names)), f"{record}: a field in both lists, or twice in one: {names}"
    assert all(size == POINTER for _, _, size in layout["owned"]), layout["owned"]


def test_finalisation_releases_every_owned_field_of_the_state():
    owned = [f"{record}.{name}" for record in STATE_RECORDS for name, _, _ in RECORDS[record]["owned"]]
    process = fresh_python("""
        import _orlask_testing
        _orlask_testing.plant_state_probes()
        print("planted", flush=True)
    """)
    assert process.stdout == "planted\n"
    released = re.findall(r"^probe released: (\S+)$", process.stderr, re.MULTILINE)
    assert released == owned, process.stderr
