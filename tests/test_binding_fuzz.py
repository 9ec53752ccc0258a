"""A differential fuzz of sum's binding: a small model in Python of how sum
binds its arguments (the count rules, the exact lookups of x and y, the
keyword matcher and its messages), against the module, over generated
calls. Both must come to the same result, or to the same exception type and
message."""

import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orlask
from common import count_error

NAMES = ("x", "y")


def match_keywords(keywords, values, positional_count):
    """The matcher: the first key in the dict's order that binds nothing
    decides the error."""
    for key, value in keywords.items():
        free = range(positional_count, len(NAMES))
        # The identity search comes first: the interned names bind even
        # before the key's type is looked at.
        bound = next((i for i in free if key is sys.intern(NAMES[i])), None)
        if bound is None:
            if not isinstance(key, str):
                raise TypeError("sum() keywords must be strings")
            text = str.__str__(key)
            bound = next((i for i in free if text == NAMES[i]), None)
        if bound is not None:
            values[bound] = value
        elif text in NAMES[:positional_count]:
            raise TypeError(f"sum() got multiple values for keyword argument '{text}'")
        else:
            raise TypeError(f"sum() got an unexpected keyword argument '{text}'")


def model_sum(args, keywords):
    """sum(*args, **keywords), keywords None standing for no keyword dict."""
    given_count = len(args)
    if keywords is None:
        if given_count != 2:
            raise TypeError(count_error(given_count))
        return args[0] + args[1]
    if given_count > 2:
        raise TypeError(count_error(given_count))
    values = list(args) + [None] * (2 - given_count)
    remaining = len(keywords)
    # The exact lookups: by hash and equality, so an equal str subclass key
    # is found too.
    if given_count == 0:
        if "x" not in keywords:
            raise TypeError(count_error(0))
        values[0] = keywords["x"]
        remaining -= 1
    if given_count < 2:
        if "y" not in keywords:
            raise TypeError(count_error(1))  # 1 whatever the positional count
        values[1] = keywords["y"]
        remaining -= 1
    if remaining > 0:
        match_keywords(keywords, values, given_count)
    return values[0] + values[1]


class Raises:
    def __add__(self, other):
        raise ValueError("the addition raised")

    __radd__ = __add__

    def __repr__(self):
        return "Raises()"


class Declines:
    def __add__(self, other):
        return NotImplemented

    __radd__ = __add__

    def __repr__(self):
        return "Declines()"


class Name(str):
    """A str subclass: found by the exact lookups when equal, but never by
    identity."""


VALUES = [0, 7, 2**70, -1, "", "a", "bc", 0.5, float("inf"), None, (), (1,), [2], Raises(), Declines()]
# x and y come up more often than the other keys, and so do the positional
# counts that can bind, so that calls reach the matcher and the addition
# often; a zero byte, which Hypothesis favours, picks the first of a pool.
KEYS = ["y", "x"] * 6 + ["z", "xx", "X", "", Name("x"), Name("y"), Name("w"), 1, 2.5, b"x"]
POSITIONAL_COUNTS = [2, 1, 0, 2, 1, 0, 2, 1, 3, 4]
KEYWORD_SIZES = [None, 1, 2, 0, 3, 4]


def decode_call(data):
    """A call from bytes, so that generating one stays cheap. The bytes pick
    from the pools above in turn: the positional count, each positional
    value, the keyword dict's size (or no dict), then each entry's key and
    value; missing bytes read as zero."""
    data = iter(data)

    def pick(pool):
        return pool[next(data, 0) % len(pool)]

    args = tuple(pick(VALUES) for _ in range(pick(POSITIONAL_COUNTS)))
    size = pick(KEYWORD_SIZES)
    keywords = None if size is None else {pick(KEYS): pick(VALUES) for _ in range(size)}
    return args, keywords


calls = st.binary(max_size=14).map(decode_call)


def outcome(function, args, keywords):
    try:
        return ("result", function(args, keywords))
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("exception", type(error), str(error))


@settings(
    derandomize=True,
    max_examples=1000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(call=calls)
def test_sum_binds_as_the_model(testing, call):
    args, keywords = call

    def module_sum(args, keywords):
        return testing.call(orlask.sum, args, keywords)

    assert outcome(module_sum, args, keywords) == outcome(model_sum, args, keywords)


# The quirks the model has to get right, which random calls meet rarely.
@pytest.mark.parametrize(
    "args, keywords, expected",
    [
        ((1,), {"x": 2}, "sum() takes exactly 2 positional arguments (1 given)"),
        ((), {"y": 1, "z": 2}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((1, 2), {1: 2}, "sum() keywords must be strings"),
        ((), {1: 2}, "sum() takes exactly 2 positional arguments (0 given)"),
        ((1,), {"y": 2, Name("x"): 3}, "sum() got multiple values for keyword argument 'x'"),
        ((1, 2), {"z": 1, "x": 2}, "sum() got an unexpected keyword argument 'z'"),
        ((1, 2), {"x": 1, 3: 2}, "sum() got multiple values for keyword argument 'x'"),
    ],
)
def test_model_and_module_agree_on_quirks(testing, args, keywords, expected):
    got = outcome(lambda a, k: testing.call(orlask.sum, a, k), args, keywords)
    assert got == outcome(model_sum, args, keywords) == ("exception", TypeError, expected)
