import gc
import re
import sys
import weakref

import pytest

import orlask
from common import makes_deferred_objects_immortal
from conftest import fresh_python_before_threads, made_with

# The tables name make_function's flags ("METH_O | FLAG_SELF_FROM_ARGS"):
# their values are the test-only extension's, looked up by `make`.


@pytest.fixture
def make(testing):
    def make_function(**options):
        return testing.make_function(**made_with(testing, options))

    return make_function


def renamed(testing, qualname):
    f = testing.make_function(name=b"probe")
    f.__qualname__ = qualname
    return f


@pytest.mark.parametrize(
    "function_of, shown",
    [
        (lambda testing: orlask.sum, "sum"),
        (lambda testing: testing.make_function(name=b"probe"), "probe"),
        (lambda testing: testing.make_function(name=b"probe", qualname="Made.probe"), "Made.probe"),
        (lambda testing: renamed(testing, "Outer.probe"), "Outer.probe"),
    ],
    ids=["sum", "made", "made with a qualified name", "renamed"],
)
def test_repr_shows_qualified_name_and_address(testing, function_of, shown):
    f = function_of(testing)
    text = repr(f)
    match = re.fullmatch(r"<vintrafunction (.+) at (0x[0-9a-f]+)>", text)
    assert match and match.group(1) == shown and int(match.group(2), 16) == id(f)
    assert str(f) == text


def test_type_cannot_be_called_or_subclassed():
    kind = type(orlask.sum)
    assert kind.__name__ == "vintra_function_or_method"
    assert kind.__module__ == "builtins"
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        type("Derived", (kind,), {})


def test_identity_hash_equality_and_weak_references(make):
    f, g = make(), make()
    assert f == f and f != g and hash(f) == hash(f)
    reference = weakref.ref(f)
    assert reference() is f
    del f
    assert reference() is None


def test_calls_pass_the_function_and_arguments_as_received(make, testing):
    f = make(ml_flags="METH_VARARGS | METH_KEYWORDS")
    assert f(1, 2) == ("keywords", f, (1, 2), None)
    assert f(1, a=2) == ("keywords", f, (1,), {"a": 2})
    assert testing.call(f, (), {}) == ("keywords", f, (), {})


@pytest.mark.parametrize(
    "ml_flags, args, kwargs, outcome",
    [
        ("METH_VARARGS", (1, 2), None, ("varargs", (1, 2))),
        ("METH_VARARGS", (), {}, ("varargs", ())),
        ("METH_VARARGS", (1,), {"a": 1}, "probe() takes no keyword arguments"),
        ("METH_VARARGS | METH_CLASS", (1,), None, ("varargs", (1,))),
        ("METH_VARARGS | METH_CLASS", (), {"a": 1}, "probe() takes no keyword arguments"),
        ("METH_NOARGS", (), None, ("noargs", None)),
        ("METH_NOARGS", (), {}, ("noargs", None)),
        ("METH_NOARGS", (1,), None, "probe() takes no arguments (1 given)"),
        ("METH_NOARGS", (1,), {"a": 1}, "probe() takes no keyword arguments"),
        ("METH_O", (7,), None, ("o", 7)),
        ("METH_O", (7,), {}, ("o", 7)),
        ("METH_O", (), None, "probe() takes exactly one argument (0 given)"),
        ("METH_O", (1, 2), None, "probe() takes exactly one argument (2 given)"),
        ("METH_O", (1,), {"a": 2}, "probe() takes no keyword arguments"),
    ],
)
def test_dispatch_by_calling_convention(make, testing, ml_flags, args, kwargs, outcome):
    f = make(ml_flags=ml_flags)
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as caught:
            testing.call(f, args, kwargs)
        assert str(caught.value) == outcome
    else:
        convention, received = outcome
        result = testing.call(f, args, kwargs)
        assert result[:3] == (convention, f, received)


def test_metho_hands_over_the_item_without_a_reference(make):
    f = make(ml_flags="METH_O")
    item = object()
    assert f(item)[2] is item


@pytest.mark.parametrize(
    "ml_flags",
    [
        0,
        "METH_KEYWORDS",
        "METH_VARARGS | METH_NOARGS",
        "METH_KEYWORDS | METH_NOARGS",
        "METH_VARARGS | METH_KEYWORDS | METH_NOARGS",
        "METH_VARARGS | METH_O",
        "METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O",
        "METH_CLASS",
    ],
)
def test_unsupported_conventions_raise_system_error(make, ml_flags):
    with pytest.raises(SystemError) as caught:
        make(ml_flags=ml_flags)(1)
    assert str(caught.value) == ("Bad call flags in __Xeb_VintraFunction_Call. METH_OLDARGS is no longer supported!")


def test_long_names_are_cut_in_messages(make):
    name = b"n" * 250
    with pytest.raises(TypeError) as caught:
        make(ml_flags="METH_NOARGS", name=name)(1)
    assert str(caught.value) == "n" * 200 + "() takes no arguments (1 given)"


def test_self_from_arguments(make):
    f = make(flags="FLAG_SELF_FROM_ARGS")
    a, b = object(), object()
    assert f(a, b) == ("keywords", a, (b,), None)
    assert f(a, k=1) == ("keywords", a, (), {"k": 1})
    with pytest.raises(IndexError, match="tuple index out of range"):
        f()
    # The count errors see the arguments after the split.
    with pytest.raises(TypeError, match=r"takes exactly one argument \(2 given\)"):
        make(ml_flags="METH_O", flags="FLAG_SELF_FROM_ARGS")(a, 1, 2)


def test_static_flag_overrides_self_from_arguments(make):
    f = make(flags="FLAG_STATIC_METHOD | FLAG_SELF_FROM_ARGS")
    assert f(1, 2) == ("keywords", f, (1, 2), None)


class Operand:
    def __add__(self, other):
        return ("added", other)


def test_sum_binds_as_a_method():
    class Holder(Operand):
        add = orlask.sum

    holder = Holder()
    assert type(Holder.__dict__["add"]) is type(orlask.sum)
    assert type(Holder.add).__name__ == "instancemethod"
    assert Holder.add(2, 3) == 5
    bound = holder.add
    assert bound.__self__ is holder and bound.__func__ is orlask.sum
    assert bound(3) == ("added", 3)
    assert type(orlask.sum.__get__(None, Holder)).__name__ == "instancemethod"
    assert orlask.sum.__get__(holder).__self__ is holder


@pytest.mark.parametrize("flags", ["FLAG_STATIC_METHOD", "FLAG_STATIC_METHOD | FLAG_CLASS_METHOD"])
def test_static_binding_gives_the_function(make, flags):
    f = make(flags=flags)
    Holder = type("Holder", (), {"f": f})
    assert Holder.f is f and Holder().f is f


def test_class_binding(make):
    f = make(flags="FLAG_CLASS_METHOD")
    Base = type("Base", (), {"f": f})
    Derived = type("Derived", (Base,), {})
    assert Base.f.__self__ is Base
    assert Derived().f.__self__ is Derived
    assert Base().f(1) == ("keywords", f, (Base, 1), None)


@pytest.mark.parametrize(
    "cycle",
    [
        lambda f: f.__dict__.__setitem__("me", f),
        lambda f: setattr(f, "me", f),
        lambda f: f.__annotations__.__setitem__("return", f),
        lambda f: setattr(f, "__defaults__", (f,)),
        lambda f: setattr(f, "__kwdefaults__", {"k": f}),
        lambda f: setattr(f, "__doc__", [f]),
    ],
)
def test_functions_in_reference_cycles_are_collected(make, cycle):
    f = make()
    cycle(f)
    reference = weakref.ref(f)
    del f
    gc.collect()
    assert reference() is None


def freed_through_a_class(make, through):
    """Whether a function that holds a class through one field of its
    constructor, the class holding the function, is freed."""
    holder = type("Holder", (), {})
    values = {
        "closure": holder,
        "storage": [None, holder, None],
        "owning_class": holder,
        "globals": {"holder": holder},
        "module": holder,
    }
    f = make(**{through: values[through]})
    holder.f = f
    reference = weakref.ref(f)
    del f, holder, values
    gc.collect()
    return reference() is None


@pytest.mark.parametrize("through", ["closure", "storage", "owning_class", "globals", "module"])
def test_cycles_through_constructor_fields_are_collected(make, through):
    if makes_deferred_objects_immortal():
        # This process would never free the class: a fresh one frees it.
        fresh_python_before_threads(f"""
            import _orlask_testing
            from test_function_type import freed_through_a_class
            assert freed_through_a_class(_orlask_testing.make_function, {through!r})
        """)
    else:
        assert freed_through_a_class(make, through)


def test_weak_references_are_cleared_before_fields_are_released(make):
    events = []

    class Field:
        def __del__(self):
            events.append(("field", reference()))

    f = make()
    f.payload = Field()
    reference = weakref.ref(f, lambda ref: events.append(("callback", ref())))
    del f
    assert events == [("callback", None), ("field", None)]


@pytest.mark.parametrize("storage", [[], [None], [1, None, "x"], [1, 1]])
def test_defaults_storage_is_released_with_the_function(make, storage):
    item = object()
    slots = [item if s is not None else None for s in storage]
    held = sys.getrefcount(item)
    f = make(storage=slots)
    stored = sum(slot is item for slot in slots)
    assert sys.getrefcount(item) == held + stored
    del f
    assert sys.getrefcount(item) == held
