"""The attributes of the function type: that the table of common.py names
every one, what each getter makes and keeps, what each store accepts or
refuses as the table says, the func_ aliases, the read-only rows, the
__module__ member and __reduce__."""

import gc
import re
import types

import pytest

import orlask
from common import (
    ALIASES,
    ATTRIBUTES,
    DELETE,
    EMPTIED,
    EMPTIED_AND_REMADE,
    READ_ONLY,
    READ_ONLY_ATTRIBUTES,
    REFUSED,
    STORED,
    VALUE_KINDS,
    described_store,
    example_of,
    labelled,
    outcome_of_store,
    refusal_of_store,
    stores_of,
)


def referents(function):
    """What the function's record holds, as its traversal reports it."""
    return gc.get_referents(function)


def same_referents(before, after):
    return len(before) == len(after) and all(a is b for a, b in zip(before, after))


def store(function, attribute, value):
    if value is DELETE:
        delattr(function, attribute)
    else:
        setattr(function, attribute, value)


@pytest.fixture
def probe(testing):
    """A function of the shared type that nobody else uses: free to mutate."""
    return testing.make_function(name=b"probe", module="probe_module")


def test_table_names_every_attribute_of_the_type():
    """The data descriptors in the type's own dict (its getsets and members)
    are the table's rows: an attribute added without a row, or a row left
    for one removed, fails here. A static type gets no generic __dict__ or
    __weakref__ descriptor, and object's own (__class__) stay in object's
    dict."""
    kind = type(orlask.sum)
    exposed = {
        name
        for name, member in vars(kind).items()
        if isinstance(member, (types.GetSetDescriptorType, types.MemberDescriptorType))
    }
    assert exposed == set(ATTRIBUTES)


@pytest.mark.parametrize("attribute", ATTRIBUTES)
def test_table_row_reads_its_kind_on_sum(attribute):
    row = ATTRIBUTES[attribute]
    value = getattr(orlask.sum, attribute)
    assert value is None or isinstance(value, row.kind), (attribute, value)
    assert getattr(orlask.sum, row.canonical) is value


def outcome(function, attribute, action, value=None):
    """What an action on the attribute comes to: the exception type it
    raises, or what the attribute reads afterwards."""
    try:
        if action == "assign":
            setattr(function, attribute, value)
        elif action == "delete":
            delattr(function, attribute)
        read = getattr(function, attribute)
    except (AttributeError, TypeError) as error:
        return type(error)
    if action == "read":
        return "reads"
    return "reads the value assigned" if read is value else repr(read)


# Attributes that answer as a builtin function's __self__ does, read-only,
# where a Python function's can be replaced (the table's answers_as).
@pytest.mark.parametrize("attribute", ATTRIBUTES)
@pytest.mark.parametrize("action", ["read", "assign of its kind", "assign of another kind", "delete"])
def test_attribute_answers_as_a_python_function(probe, attribute, action):
    def python_function(x, y):
        return x + y

    row = ATTRIBUTES[attribute]
    field = row.canonical
    value = {"assign of its kind": example_of(row.kind), "assign of another kind": 5}.get(action)
    act = action.split()[0]
    if row.answers_as == "builtin __self__":
        expected = outcome(len, "__self__", act, value)
    else:
        expected = outcome(python_function, field, act, value)
    assert outcome(probe, attribute, act, value) == expected


# sum as the module made it


def test_sum_names_are_the_interned_text():
    s = orlask.sum
    assert s.__name__ == "sum"
    assert s.__name__ is s.__name__ is s.func_name
    # Both fields hold the interned "sum" until one of them is reassigned.
    assert s.__name__ is s.__qualname__


@pytest.mark.parametrize(
    "attribute, expected",
    [
        ("__doc__", None),
        ("func_doc", None),
        ("__defaults__", None),
        ("func_defaults", None),
        ("__kwdefaults__", None),
        ("__self__", None),
        ("__closure__", None),
        ("func_closure", None),
        ("__module__", "orlask"),
    ],
)
def test_sum_reads(attribute, expected):
    assert getattr(orlask.sum, attribute) == expected


def test_sum_namespace_and_code():
    s = orlask.sum
    assert s.__globals__ is vars(orlask) is s.func_globals
    code = s.__code__
    assert code is s.func_code
    assert code.co_name == "sum"
    assert code.co_varnames[: code.co_argcount] == ("x", "y")


@pytest.mark.parametrize("attribute", ["__dict__", "func_dict", "__annotations__"])
def test_sum_containers_are_empty_and_kept(attribute):
    first = getattr(orlask.sum, attribute)
    assert first == {} and type(first) is dict
    assert getattr(orlask.sum, attribute) is first


def test_doc_read_without_text_keeps_nothing(probe):
    for f in (orlask.sum, probe):
        before = referents(f)
        assert f.__doc__ is None and f.func_doc is None
        assert same_referents(before, referents(f))


@pytest.mark.parametrize("attribute", READ_ONLY_ATTRIBUTES)
@pytest.mark.parametrize("value", [5, None, DELETE])
def test_read_only_rows_refused(attribute, value):
    before = getattr(orlask.sum, attribute)
    with pytest.raises(AttributeError):
        store(orlask.sum, attribute, value)
    assert getattr(orlask.sum, attribute) is before


# made on first read, then kept


@pytest.mark.parametrize(
    "attribute, check",
    [
        ("__name__", lambda v: v == "probe"),
        ("func_name", lambda v: v == "probe"),
        ("__dict__", lambda v: v == {}),
        ("func_dict", lambda v: v == {}),
        ("__annotations__", lambda v: v == {}),
    ],
)
def test_made_on_first_read_and_kept(probe, attribute, check):
    before = referents(probe)
    first = getattr(probe, attribute)
    assert check(first)
    after = referents(probe)
    assert len(after) == len(before) + 1 and any(r is first for r in after)
    assert getattr(probe, attribute) is first
    assert same_referents(after, referents(probe))


def test_doc_text_made_once(testing):
    f = testing.make_function(doc=b"adds two things \xc3\xa9")
    first = f.__doc__
    assert first == "adds two things \u00e9"
    assert f.__doc__ is first is f.func_doc


@pytest.mark.parametrize(
    "options, attributes",
    [
        ({"name": b"\xff\xfe"}, ["__name__", "func_name"]),
        ({"doc": b"bad \xff"}, ["__doc__", "func_doc"]),
    ],
)
def test_text_not_utf8_fails_and_keeps_nothing(testing, options, attributes):
    f = testing.make_function(**options)
    before = referents(f)
    for attribute in attributes * 2:  # and the next read tries again
        with pytest.raises(UnicodeDecodeError):
            getattr(f, attribute)
        assert same_referents(before, referents(f))


def test_reduce_of_name_not_utf8_fails(testing):
    f = testing.make_function(name=b"\xff\xfe")
    before = referents(f)
    with pytest.raises(UnicodeDecodeError):
        f.__reduce__()
    assert same_referents(before, referents(f))


def test_closure_object_is_self_not_closure(testing):
    marker = object()
    f = testing.make_function(closure=marker)
    assert f.__self__ is marker
    assert f.__closure__ is None and f.func_closure is None


def test_function_without_code_reads_none(probe):
    assert probe.__code__ is None and probe.func_code is None


# stores, as the table says


STORES = [(attribute, value) for attribute in ATTRIBUTES for value in stores_of(attribute)]


@pytest.mark.parametrize("attribute, value", STORES, ids=[described_store(*store) for store in STORES])
def test_store_does_what_the_table_says(probe, attribute, value):
    row = ATTRIBUTES[attribute]
    expected = outcome_of_store(attribute, value)
    if expected == REFUSED:
        # A value of the row's own kind is in place first, so that
        # "unchanged" means the very same object.
        setattr(probe, row.canonical, labelled(VALUE_KINDS[row.kind], "kept"))
    earlier = getattr(probe, attribute)
    if expected in (READ_ONLY, REFUSED):
        error, message = (
            (AttributeError, None) if expected == READ_ONLY else (TypeError, refusal_of_store(attribute, value))
        )
        with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
            store(probe, attribute, value)
        assert getattr(probe, attribute) is earlier
        return
    store(probe, attribute, value)
    got = getattr(probe, attribute)
    if expected == STORED:
        assert got is value
    elif expected == EMPTIED_AND_REMADE:
        assert got == {} and type(got) is dict and got is not earlier
        assert getattr(probe, attribute) is got
    else:
        assert expected == EMPTIED and got is None


@pytest.mark.parametrize("attribute", [name for name in ALIASES if ATTRIBUTES[name].writable])
def test_alias_shares_partner_field(probe, attribute):
    row = ATTRIBUTES[attribute]
    first, second = example_of(row.kind), labelled(VALUE_KINDS[row.kind], "again")
    setattr(probe, attribute, first)
    assert getattr(probe, row.canonical) is first
    setattr(probe, row.canonical, second)
    assert getattr(probe, attribute) is second


GIVEN = object()  # in a table: reads as the object the function was made with


# The partners of the read-only aliases are set when the function is made.
@pytest.mark.parametrize(
    "alias, option, given, expected",
    [
        ("func_globals", "globals", {"g": 1}, GIVEN),
        ("func_code", "code", compile("0", "<probe>", "eval"), GIVEN),
        # The closure pointer is __self__; __closure__ is always None.
        ("func_closure", "closure", object(), None),
    ],
)
def test_read_only_alias_reads_what_its_partner_reads(testing, alias, option, given, expected):
    f = testing.make_function(**{option: given})
    partner = getattr(f, ALIASES[alias])
    assert partner is (given if expected is GIVEN else expected)
    assert getattr(f, alias) is partner


def test_attributes_live_in_the_dict(probe):
    probe.a = 1
    assert probe.__dict__ == {"a": 1}
    probe.__dict__ = {"b": 2}
    assert probe.b == 2
    assert not hasattr(probe, "a")


def test_setter_stores_before_releasing(probe):
    seen = []

    class Spy:
        def __del__(self):
            seen.append(probe.__doc__)

    probe.__doc__ = Spy()
    probe.__doc__ = "new"
    assert seen == ["new"]


# defaults from a builder


@pytest.mark.parametrize("first, second", [("__kwdefaults__", "__defaults__"), ("__defaults__", "__kwdefaults__")])
def test_builder_fills_both_fields_once(testing, first, second):
    positional, keyword = (1,), {"y": 2}
    f = testing.make_function(defaults=(positional, keyword))
    assert testing.builder_calls(f) == 0
    expected = {"__defaults__": positional, "__kwdefaults__": keyword}
    assert getattr(f, first) is expected[first]
    assert testing.builder_calls(f) == 1
    assert getattr(f, second) is expected[second]
    assert f.func_defaults is positional
    assert testing.builder_calls(f) == 1


def test_builder_replaces_earlier_assignment(testing):
    positional = (1,)
    f = testing.make_function(defaults=(positional, {}))
    f.__defaults__ = (7,)
    f.__kwdefaults__
    assert testing.builder_calls(f) == 1
    assert f.__defaults__ is positional


def test_builder_not_called_after_assignment_of_none(testing):
    f = testing.make_function(defaults=((1,), {}))
    del f.__defaults__
    assert f.__defaults__ is None
    f.__kwdefaults__ = None
    assert f.__kwdefaults__ is None
    assert testing.builder_calls(f) == 0


def test_failing_builder_changes_nothing(testing):
    f = testing.make_function(defaults=LookupError("no defaults"))
    f.__defaults__ = kept = (7,)
    for calls in (1, 2):  # and the next read calls it again
        with pytest.raises(LookupError, match="^no defaults$"):
            f.__kwdefaults__
        assert testing.builder_calls(f) == calls
    assert f.__defaults__ is kept
    assert testing.builder_calls(f) == 2


def test_failing_builder_retried_from_either_attribute(testing):
    f = testing.make_function(defaults=LookupError("no defaults"))
    for attribute in ["__defaults__", "func_defaults", "__kwdefaults__"]:
        with pytest.raises(LookupError):
            getattr(f, attribute)
    assert testing.builder_calls(f) == 3


# __reduce__


@pytest.mark.parametrize("args", [(), ("a", "b")])
def test_reduce_gives_method_record_name(args):
    assert orlask.sum.__reduce__(*args) == "sum"


def test_reduce_refuses_keywords():
    with pytest.raises(TypeError, match="keyword"):
        orlask.sum.__reduce__(protocol=2)


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_reduce_ignores_reassigned_names(probe, attribute):
    setattr(probe, attribute, "renamed")
    assert probe.__reduce__() == "probe"
