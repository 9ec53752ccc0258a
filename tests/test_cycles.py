"""Every field of the function record that holds a reference is visited by
the collector: a function in a cycle through any one of them is freed."""

import gc

import pytest

from cycles import CYCLES, Str, collected


@pytest.mark.parametrize("close_cycle", CYCLES.values(), ids=CYCLES.keys())
def test_function_in_a_cycle_through_the_field_is_collected(testing, close_cycle):
    assert collected(close_cycle, testing.make_function)


def test_back_references_of_str_fields_are_tracked():
    # Otherwise the rows for name and qualified_name would prove nothing.
    name = Str("probe")
    name.back = None
    assert gc.is_tracked(name)
