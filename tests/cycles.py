"""Reference cycles through the function record, one recipe per field that
holds a reference of the record's own. Each recipe makes a function of the
test-only extension whose only way back to itself is through that one
field, so that the collector frees it only when the type's traversal visits
the field. Fields that take only a str or a dict get a subclass instance
carrying the back-reference; the others get a plain holder object.

The rows to run are the record's owned fields as the test-only extension
shows its one list (rows()), then the slots of the defaults block, which
have a list of their own: an owned field with no recipe here is a row that
fails, naming the field.

Imported by the test suite and by the memory scenarios: one table for both.
"""

import gc
import weakref


class Holder:
    """Any object, carrying `back` to the function."""


class Str(str):
    """A str carrying `back`, for the fields that take only a str."""


class Dict(dict):
    """A dict carrying `back`, for the fields that take only a dict."""


def through_closure(make):
    holder = Holder()
    function = make(closure=holder)
    holder.back = function
    return function


def through_module_name(make):
    holder = Holder()
    function = make(module=holder)
    holder.back = function
    return function


def through_attribute_dict(make):
    function = make()
    attributes = Dict()
    attributes.back = function
    function.__dict__ = attributes
    return function


def through_name(make):
    function = make()
    name = Str("probe")
    name.back = function
    function.__name__ = name
    return function


def through_qualified_name(make):
    qualified_name = Str("Outer.probe")
    function = make(qualname=qualified_name)
    qualified_name.back = function
    return function


def through_doc(make):
    function = make()
    doc = Holder()
    doc.back = function
    function.__doc__ = doc
    return function


def through_globals(make):
    namespace = Dict()
    function = make(globals=namespace)
    namespace.back = function
    return function


def through_code(make):
    # The test-only extension stores any object as the code; the module's
    # own code objects are never collected and hold nothing that could lead
    # back.
    holder = Holder()
    function = make(code=holder)
    holder.back = function
    return function


def through_owning_class(make):
    owner = type("Owner", (), {})
    function = make(owning_class=owner)
    owner.method = function
    return function


def through_positional_defaults(make):
    function = make()
    holder = Holder()
    holder.back = function
    function.__defaults__ = (holder,)
    return function


def through_keyword_defaults(make):
    function = make()
    defaults = Dict()
    defaults.back = function
    function.__kwdefaults__ = defaults
    return function


def through_annotations(make):
    function = make()
    annotations = Dict()
    annotations.back = function
    function.__annotations__ = annotations
    return function


def through_defaults_storage_last_slot(make):
    holder = Holder()
    function = make(storage=[None, "kept", holder])
    holder.back = function
    return function


def through_defaults_storage_builder_slot(make):
    # The builder's slot holds the (defaults, kwdefaults) pair it hands out,
    # read by no attribute until the defaults are first asked for.
    keyword_defaults = {}
    function = make(defaults=((), keyword_defaults))
    keyword_defaults["back"] = function
    return function


# field of the record, or slot of its defaults block -> a maker of a
# function in a cycle through it
CYCLES = {
    "closure": through_closure,
    "module_name": through_module_name,
    "attribute_dict": through_attribute_dict,
    "name": through_name,
    "qualified_name": through_qualified_name,
    "doc": through_doc,
    "globals": through_globals,
    "code": through_code,
    "owning_class": through_owning_class,
    "positional_defaults": through_positional_defaults,
    "keyword_defaults": through_keyword_defaults,
    "annotations": through_annotations,
    "defaults_storage[2]": through_defaults_storage_last_slot,
    "defaults_storage[0] (builder)": through_defaults_storage_builder_slot,
}

# The rows through the slots of the defaults block, which the record's list
# of owned fields does not name.
DEFAULTS_BLOCK_ROWS = ["defaults_storage[2]", "defaults_storage[0] (builder)"]


def rows(testing):
    """The fields to run a cycle through: the function record's owned fields
    as `testing` (the test-only extension) shows its list, then the
    defaults block's slots."""
    owned = [name for name, _, _ in testing.record_fields()["VintraFunction"]["owned"]]
    return owned + DEFAULTS_BLOCK_ROWS


def recipe(field):
    """The maker of a function in a cycle through `field`; an AssertionError
    naming the field when it has none."""
    assert field in CYCLES, (
        f"the function record's owned field {field!r} has no cycle recipe: add one to CYCLES in tests/cycles.py"
    )
    return CYCLES[field]


# The rows whose cycle passes through a class of their own, which an
# interpreter may keep forever (common.makes_deferred_objects_immortal).
THROUGH_A_CLASS = {"owning_class"}


def collected(close_cycle, make):
    """Whether the collector frees a function left in the cycle that
    close_cycle(make) makes."""
    alive = weakref.ref(close_cycle(make))
    gc.collect()
    return alive() is None
