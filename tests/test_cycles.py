"""Every field of the function record that holds a reference is visited by
the collector: a function in a cycle through any one of them is freed."""

import gc

import pytest

from common import makes_deferred_objects_immortal
from conftest import fresh_python_before_threads
from cycles import CYCLES, THROUGH_A_CLASS, Str, collected


@pytest.mark.parametrize("field", CYCLES)
def test_function_in_a_cycle_through_the_field_is_collected(testing, field):
    if field in THROUGH_A_CLASS and makes_deferred_objects_immortal():
        # This process would never free the class: a fresh one frees it.
        fresh_python_before_threads(f"""
            import _orlask_testing
            from cycles import CYCLES, collected
            assert collected(CYCLES[{field!r}], _orlask_testing.make_function)
        """)
    else:
        assert collected(CYCLES[field], testing.make_function)


def test_back_references_of_str_fields_are_tracked():
    # Otherwise the rows for name and qualified_name would prove nothing.
    name = Str("probe")
    name.back = None
    assert gc.is_tracked(name)
