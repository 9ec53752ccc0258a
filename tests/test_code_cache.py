"""The sorted cache of synthetic code objects, driven through the test-only
extension's own copy of it, and the entries that use it."""

import sys

import pytest

from common import ADDITION_LINE, DEFINITION_LINE, IMPL_ADDITION, IMPL_MISSING_Y, last_entry


def new_code(tag=0):
    return compile(repr(tag), f"<cache test {tag}>", "eval")


def fill(cache, keys):
    codes = [new_code(key) for key in keys]
    for key, code in zip(keys, codes):
        cache.cache_insert(key, code)
    return codes


@pytest.mark.parametrize(
    "keys, key, index",
    [
        ([10, 20, 30], 5, 0),
        ([10, 20, 30], 10, 0),
        ([10, 20, 30], 15, 1),
        ([10, 20, 30], 20, 1),
        ([10, 20, 30], 25, 2),
        ([10, 20, 30], 30, 2),
        ([10, 20, 30], 35, 3),
        ([10], 5, 0),
        ([10], 10, 0),
        ([10], 15, 1),
    ],
)
def test_bisect(testing, keys, key, index):
    assert testing.cache_bisect(keys, key) == index


def test_insert_keeps_keys_sorted(cache):
    keys = [ADDITION_LINE, -IMPL_ADDITION, DEFINITION_LINE, -IMPL_MISSING_Y]
    codes = dict(zip(keys, fill(cache, keys)))
    state = cache.cache_state()
    assert state["keys"] == [-IMPL_ADDITION, -IMPL_MISSING_Y, DEFINITION_LINE, ADDITION_LINE]
    assert (state["count"], state["capacity"]) == (4, 64)
    assert all(code is codes[key] for key, code in zip(state["keys"], state["codes"]))
    for key, code in codes.items():
        assert cache.cache_find(key) is code
    assert cache.cache_find(17) is None
    assert cache.cache_find(-1) is None
    assert cache.cache_find(20) is None


@pytest.mark.parametrize("distinct_keys, capacity", [(64, 64), (65, 128), (128, 128), (129, 192)])
def test_storage_grows_by_64_entries(cache, distinct_keys, capacity):
    # Descending keys: every insert moves all entries behind it.
    keys = list(range(distinct_keys, 0, -1))
    codes = fill(cache, keys)
    state = cache.cache_state()
    assert (state["count"], state["capacity"]) == (distinct_keys, capacity)
    assert state["keys"] == sorted(keys)
    assert all(a is b for a, b in zip(state["codes"], codes[::-1]))


def test_replacing_a_present_key_moves_the_reference(cache):
    keys = [-IMPL_ADDITION, DEFINITION_LINE, ADDITION_LINE]
    fill(cache, keys)
    old, new = new_code("old"), new_code("new")
    cache.cache_insert(DEFINITION_LINE, old)
    old_count, new_count = sys.getrefcount(old), sys.getrefcount(new)
    cache.cache_insert(DEFINITION_LINE, new)
    assert (sys.getrefcount(old), sys.getrefcount(new)) == (old_count - 1, new_count + 1)
    state = cache.cache_state()
    assert (state["keys"], state["count"]) == (keys, 3)
    assert state["codes"][1] is new


def test_find_returns_a_new_reference(cache):
    (code,) = fill(cache, [19])
    before = sys.getrefcount(code)
    found = cache.cache_find(19)
    assert found is code
    assert sys.getrefcount(code) == before + 1
    del found
    assert sys.getrefcount(code) == before


def test_key_zero_is_never_stored(cache):
    code = new_code()
    cache.cache_insert(0, code)
    assert cache.cache_state()["storage"] is False
    assert cache.cache_find(0) is None
    fill(cache, [-1, 1])
    before = cache.cache_state()
    references = sys.getrefcount(code)
    cache.cache_insert(0, code)
    assert cache.cache_state() == before
    assert sys.getrefcount(code) == references
    assert cache.cache_find(0) is None


def test_find_without_storage(cache):
    assert cache.cache_state() == {"count": 0, "capacity": 0, "keys": [], "codes": [], "storage": False}
    assert cache.cache_find(19) is None
    assert cache.cache_find(-IMPL_ADDITION) is None


def test_failed_first_allocation_leaves_no_storage(cache):
    code = new_code()
    references = sys.getrefcount(code)
    assert cache.cache_insert(19, code, fail_allocation=True) == 1
    assert cache.cache_state()["storage"] is False
    assert cache.cache_find(19) is None
    assert sys.getrefcount(code) == references
    cache.cache_insert(19, code)
    assert cache.cache_find(19) is code


def test_failed_growth_keeps_the_full_cache(cache):
    keys = [2 * i for i in range(1, 65)]
    fill(cache, keys)
    before = cache.cache_state()
    assert (before["count"], before["capacity"]) == (64, 64)
    code = new_code("65th")
    references = sys.getrefcount(code)
    assert cache.cache_insert(3, code, fail_allocation=True) == 1
    after = cache.cache_state()
    assert after == before
    assert all(a is b for a, b in zip(after["codes"], before["codes"]))
    assert cache.cache_find(3) is None
    assert sys.getrefcount(code) == references
    cache.cache_insert(3, code)
    state = cache.cache_state()
    assert (state["count"], state["capacity"]) == (65, 128)
    assert state["keys"] == sorted(keys + [3])
    assert cache.cache_find(3) is code


@pytest.mark.parametrize("impl_line, script_line, name", [(0, 7, "probe.f"), (777, 7, "probe.f (orlask.cpp:777)")])
def test_entries_without_cache_storage_get_new_code_objects(cache, switch, impl_line, script_line, name):
    switch(True)
    codes = []
    for _ in range(3):
        with pytest.raises(TypeError, match="^probe$") as info:
            cache.raise_with_entry("probe.f", impl_line, script_line, fail_cache_allocation=True)
        tb = info.value.__traceback__.tb_next
        assert tb.tb_next is None and tb.tb_lineno == script_line
        codes.append(tb.tb_frame.f_code)
    assert [(code.co_name, code.co_filename, code.co_firstlineno) for code in codes] == [
        (name, "orlask.py", script_line)
    ] * 3
    assert len({id(code) for code in codes}) == 3
    assert cache.cache_state()["storage"] is False


@pytest.mark.parametrize("impl_line, value, shown", [(0, False, ""), (900, True, " (orlask.cpp:900)")])
def test_sites_sharing_a_key_name_their_own_function(cache, switch, impl_line, value, shown):
    # Failure sites of different functions can share a key (the module's
    # initialisation and sum share script line 18): each entry still names the
    # function that failed, and a site that fails again reuses its code object.
    switch(value)
    codes = []
    for function_name in ["first.site", "second.site", "second.site", "first.site"]:
        with pytest.raises(TypeError) as info:
            cache.raise_with_entry(function_name, impl_line, 40)
        codes.append(last_entry(info.value).tb_frame.f_code)
    assert [code.co_name for code in codes] == [
        name + shown for name in ["first.site", "second.site", "second.site", "first.site"]
    ]
    assert codes[1] is codes[2] and codes[0] is not codes[1]
    assert cache.cache_state()["codes"] == [codes[3]]


# A failure takes the code object that the last one found for its function
# and key without a search, until that entry is replaced: then the
# replacement when it names the function, else a code object of its own.
@pytest.mark.parametrize("replacement_name, taken", [("probe.g", "replacement"), ("other.h", "new")])
def test_the_last_code_object_found_until_its_entry_is_replaced(cache, switch, replacement_name, taken):
    switch(False)

    def failing_code():
        try:
            cache.raise_with_entry("probe.g", 0, 41)
        except TypeError as error:
            return last_entry(error).tb_frame.f_code
        pytest.fail("no failure")

    first = failing_code()
    assert failing_code() is first
    replacement = first.replace(co_name=replacement_name)
    cache.cache_insert(41, replacement)
    del first
    code = failing_code()
    assert code.co_name == "probe.g"
    assert (code is replacement) == (taken == "replacement")
    assert failing_code() is code
