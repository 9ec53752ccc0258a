"""Every field of the function record that holds a reference is visited by
the collector: a function in a cycle through any one of them is freed. The
rows are the record's owned fields as the test-only extension shows its one
list, so that a field added to the list fails here until its recipe is
added to tests/cycles.py."""

import gc

import pytest

from common import makes_deferred_objects_immortal
from conftest import TESTING_PATH, WITHOUT_TESTING, fresh_python_before_threads
from cycles import CYCLES, THROUGH_A_CLASS, Str, collected, recipe, rows

# The rows come from the test-only extension, at collection: without it,
# plain pytest skips them, and tests/run, which builds it, fails.
try:
    import _orlask_testing
except ImportError:
    if TESTING_PATH:
        raise
    pytest.skip(WITHOUT_TESTING, allow_module_level=True)
ROWS = rows(_orlask_testing)


@pytest.mark.parametrize("field", ROWS)
def test_function_in_a_cycle_through_the_field_is_collected(testing, field):
    close_cycle = recipe(field)
    if field in THROUGH_A_CLASS and makes_deferred_objects_immortal():
        # This process would never free the class: a fresh one frees it.
        fresh_python_before_threads(f"""
            import _orlask_testing
            from cycles import recipe, collected
            assert collected(recipe({field!r}), _orlask_testing.make_function)
        """)
    else:
        assert collected(close_cycle, testing.make_function)


def test_every_recipe_is_a_row():
    # A recipe for a field that the record no longer owns tests nothing.
    assert sorted(set(CYCLES) - set(ROWS)) == []


def test_back_references_of_str_fields_are_tracked():
    # Otherwise the rows for name and qualified_name would prove nothing.
    name = Str("probe")
    name.back = None
    assert gc.is_tracked(name)
