"""The standard library's own tools on orlask.sum, as on a Python function:
pickle, copy, functools, weakref, inspect, pydoc and doctest."""

import copy
import doctest
import functools
import gc
import inspect
import pickle
import pydoc
import weakref

import pytest

import orlask
from common import DATA_NAMES
from conftest import fresh_python


def python_sum(x, y):
    return x + y


@pytest.fixture(params=["__name__", "__qualname__", None])
def renamed_sum(request):
    """orlask.sum, with one of its names reassigned for the test's length."""
    attribute = request.param
    if attribute is None:
        yield orlask.sum
        return
    original = getattr(orlask.sum, attribute)
    setattr(orlask.sum, attribute, "renamed")
    try:
        yield orlask.sum
    finally:
        setattr(orlask.sum, attribute, original)


@pytest.mark.parametrize("dumps", [pickle.dumps, pickle._dumps], ids=["c", "python"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_by_reference(renamed_sum, dumps, protocol):
    data = dumps(renamed_sum, protocol)
    assert b"orlask" in data and b"sum" in data and b"renamed" not in data
    assert pickle.loads(data) is orlask.sum
    assert pickle._loads(data) is orlask.sum


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copy_gives_the_same_function(renamed_sum, copier):
    assert copier(renamed_sum) is orlask.sum
    assert copier([renamed_sum, {"f": renamed_sum}]) == [orlask.sum, {"f": orlask.sum}]
    assert copier([renamed_sum])[0] is orlask.sum


def test_partial():
    add_one = functools.partial(orlask.sum, 1)
    assert add_one(2) == 3
    assert functools.partial(orlask.sum, y=[2])([1]) == [1, 2]
    assert str(inspect.signature(add_one)) == "(y)"
    assert pickle.loads(pickle.dumps(add_one)).func is orlask.sum


def test_wraps():
    @functools.wraps(orlask.sum)
    def wrapper(*args, **kwargs):
        return orlask.sum(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == ("sum", "sum", "orlask")
    assert wrapper.__doc__ is None
    assert wrapper.__wrapped__ is orlask.sum
    assert str(inspect.signature(wrapper)) == "(x, y)"
    assert wrapper(1, y=2) == 3


def test_update_wrapper_onto_function(testing):
    def described(a):
        """Described."""

    described.marker = 1
    f = testing.make_function()
    assert functools.update_wrapper(f, described) is f
    assert (f.__name__, f.__qualname__, f.__doc__) == ("described", described.__qualname__, "Described.")
    assert f.__module__ == __name__
    assert f.__wrapped__ is described and f.marker == 1


def test_weakref(testing):
    assert weakref.ref(orlask.sum)() is orlask.sum
    assert weakref.ref(orlask.sum) is weakref.ref(orlask.sum)
    died = []
    f = testing.make_function()
    reference = weakref.ref(f, died.append)
    assert reference() is f
    del f
    gc.collect()
    assert reference() is None and died == [reference]


def test_signature():
    signature = inspect.signature(orlask.sum)
    assert str(signature) == "(x, y)"
    assert signature == inspect.signature(python_sum)
    assert [p.kind for p in signature.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2), {}),
        ((1,), {"y": 2}),
        ((), {"x": 1, "y": 2}),
        ((), {"y": 2, "x": 1}),
        ((), {}),
        ((1,), {}),
        ((), {"x": 1}),
        ((), {"y": 2}),
        ((1, 2, 3), {}),
        ((1,), {"x": 2}),
        ((1, 2), {"y": 3}),
        ((1, 2), {"z": 3}),
        ((), {"x": 1, "y": 2, "z": 3}),
    ],
)
def test_signature_binds_as_the_function(args, kwargs):
    signature = inspect.signature(orlask.sum)
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError:
        bound = None
    try:
        result = orlask.sum(*args, **kwargs)
    except TypeError:
        result = None
    if bound is None:
        assert result is None
        with pytest.raises(TypeError):
            python_sum(*args, **kwargs)
    else:
        assert result is not None
        assert result == orlask.sum(*bound.args, **bound.kwargs) == python_sum(*args, **kwargs)
        assert bound.arguments == {"x": 1, "y": 2}


def test_help(monkeypatch):
    pages = []
    monkeypatch.setattr(pydoc, "pager", lambda text, *rest: pages.append(text))
    help(orlask)
    help(orlask.sum)
    module_page, function_page = (pydoc.plain(page) for page in pages)
    assert module_page == pydoc.plain(pydoc.render_doc(orlask, "Help on %s:"))
    assert "sum(x, y)" in function_page.splitlines()[2:]


def module_page(renderer):
    return pydoc.render_doc(orlask, renderer=renderer)


def test_render_module_text():
    lines = [line.strip() for line in pydoc.plain(module_page(pydoc.plaintext)).splitlines()]
    assert "FUNCTIONS" in lines and "DATA" in lines
    functions = lines[lines.index("FUNCTIONS") + 1 : lines.index("DATA")]
    assert "sum(x, y)" in functions
    for name in DATA_NAMES:
        assert f"{name} = {getattr(orlask, name)!r}" in lines
    assert "__builtins__" not in " ".join(lines)


def test_render_module_html():
    page = module_page(pydoc.html)
    assert "sum</strong></a>(x, y)" in page
    for name in DATA_NAMES:
        assert f"<strong>{name}</strong>" in page


def test_doctest_runs_over_the_module():
    assert tuple(doctest.testmod(orlask)) == (0, 0)
    found = doctest.DocTestFinder(exclude_empty=False).find(orlask)
    assert sorted(test.name for test in found) == ["orlask", "orlask.sum"]
    assert all(not test.examples for test in found)


def test_doctest_reads_the_test_dict():
    process = fresh_python(
        """
        import doctest, orlask
        orlask.__test__["probe"] = ">>> sum(2, 3)\\n5\\n"
        print(tuple(doctest.testmod(orlask)))
        """
    )
    assert process.stdout.strip() == "(0, 1)"
