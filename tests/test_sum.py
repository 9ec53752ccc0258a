import pytest

import orlask
from common import ADD_ERROR


class Added:
    """An operand whose addition is written in Python."""

    def __add__(self, other):
        return ("added", other)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, 5),
        ((2,), {"y": 3}, 5),
        ((), {"x": 2, "y": 3}, 5),
        ((), {"y": 3, "x": 2}, 5),
        (("a", "b"), {}, "ab"),
        ((), {"x": "a", "y": "b"}, "ab"),
        (([1], [2]), {}, [1, 2]),
        ((2.5, 1), {}, 3.5),
    ],
)
def test_sum_binds_by_position_and_keyword(args, kwargs, expected):
    assert orlask.sum(*args, **kwargs) == expected


def test_sum_returns_the_addition_result_itself():
    operand = Added()
    assert orlask.sum(operand, 7) == ("added", 7)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((1,), {}, "sum() takes exactly 2 positional arguments (1 given)"),
        ((1, 2, 3), {}, "sum() takes exactly 2 positional arguments (3 given)"),
        ((1, 2, 3), {"x": 4}, "sum() takes exactly 2 positional arguments (3 given)"),
        ((1, 2, 3, 4), {"q": 4}, "sum() takes exactly 2 positional arguments (4 given)"),
        ((), {"y": 1}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((), {"x": 1}, "sum() takes exactly 2 positional arguments (1 given)"),
        ((1,), {"x": 2}, "sum() takes exactly 2 positional arguments (1 given)"),
        ((), {"z": 1}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((1, 2), {"x": 3}, "sum() got multiple values for keyword argument 'x'"),
        ((1, 2), {"y": 3}, "sum() got multiple values for keyword argument 'y'"),
        ((1,), {"y": 2, "x": 3}, "sum() got multiple values for keyword argument 'x'"),
        ((1, 2), {"z": 3}, "sum() got an unexpected keyword argument 'z'"),
        ((), {"x": 1, "y": 2, "z": 3}, "sum() got an unexpected keyword argument 'z'"),
        ((1,), {"y": 2, "z": 3}, "sum() got an unexpected keyword argument 'z'"),
        ((1, 2), {"z": 3, "x": 4}, "sum() got an unexpected keyword argument 'z'"),
        ((1, 2), {"x": 4, "z": 3}, "sum() got multiple values for keyword argument 'x'"),
        ((1, "a"), {}, ADD_ERROR),
        ((), {"x": 1, "y": "a"}, ADD_ERROR),
    ],
)
def test_sum_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        orlask.sum(*args, **kwargs)
    assert str(caught.value) == message


class KeyText(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, outcome",
    [
        # An empty keyword dict binds by position alone.
        ((2, 3), {}, 5),
        ((1, 2), {1: 3}, "sum() keywords must be strings"),
        ((), {1: 3}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((1, 2), {KeyText("x"): 3}, "sum() got multiple values for keyword argument 'x'"),
        ((1,), {KeyText("y"): 3}, 4),
        ((), {KeyText("x"): 1, KeyText("y"): 3}, 4),
        ((1, 2), {KeyText("zz"): 3}, "sum() got an unexpected keyword argument 'zz'"),
    ],
)
def test_sum_called_through_the_c_api(testing, args, kwargs, outcome):
    if isinstance(outcome, str):
        with pytest.raises(TypeError) as caught:
            testing.call(orlask.sum, args, kwargs)
        assert str(caught.value) == outcome
    else:
        assert testing.call(orlask.sum, args, kwargs) == outcome


def test_sum_keyword_values_are_not_copied():
    marker = object()
    assert orlask.sum(x=[marker], y=[])[0] is marker
