import json

import pytest

from conftest import fresh_python

REGISTRY = "_vintra_0_27_3"
TYPE_NAME = "vintra_function_or_method"


def run(code):
    return json.loads(fresh_python(code).stdout)


def test_first_import_publishes_its_type():
    result = run(
        f"""
        import json, sys
        import orlask
        registry = sys.modules["{REGISTRY}"]
        print(json.dumps({{
            "published": getattr(registry, "{TYPE_NAME}") is type(orlask.sum),
            "names": sorted(n for n in vars(registry) if not n.startswith("__")),
        }}))
        """
    )
    assert result == {"published": True, "names": [TYPE_NAME]}


@pytest.mark.parametrize("first", ["orlask", "_orlask_testing"])
def test_the_module_imported_second_adopts_the_published_type(first):
    result = run(
        f"""
        import importlib, json, sys
        importlib.import_module("{first}")
        import orlask, _orlask_testing
        shared = _orlask_testing.function_type()
        f = _orlask_testing.make_function()
        print(json.dumps({{
            "same": type(orlask.sum) is shared is type(f),
            "registry": getattr(sys.modules["{REGISTRY}"], "{TYPE_NAME}") is shared,
            "testing_type_readied": _orlask_testing.own_type_ready(),
            "calls": [orlask.sum(2, 3), f(1)[0]],
        }}))
        """
    )
    assert result["same"] and result["registry"]
    # A module that adopts the published type never readies its own.
    assert result["testing_type_readied"] == (first == "_orlask_testing")
    assert result["calls"] == [5, "keywords"]


def test_deleting_the_published_type_makes_the_next_module_publish_its_own():
    result = run(
        f"""
        import json, sys
        import orlask
        kind = type(orlask.sum)
        delattr(sys.modules["{REGISTRY}"], "{TYPE_NAME}")
        import _orlask_testing
        f = _orlask_testing.make_function()
        print(json.dumps({{
            "sum_kept": type(orlask.sum) is kind,
            "different": type(f) is not kind,
            "republished": getattr(sys.modules["{REGISTRY}"], "{TYPE_NAME}") is type(f),
            "both_work": [orlask.sum(2, 3), f(1)[0], repr(f).startswith("<vintrafunction probe")],
        }}))
        """
    )
    assert result == {"sum_kept": True, "different": True, "republished": True, "both_work": [5, "keywords", True]}


def test_registry_without_the_attribute_gets_the_type_published():
    result = run(
        f"""
        import json, sys, types
        registry = types.ModuleType("{REGISTRY}")
        sys.modules["{REGISTRY}"] = registry
        import orlask
        print(json.dumps({{"published": getattr(registry, "{TYPE_NAME}") is type(orlask.sum)}}))
        """
    )
    assert result == {"published": True}


# Each prepared registry value, the exception it makes the import fail with,
# and the registry's attribute after the failure.
@pytest.mark.parametrize(
    "setup, error",
    [
        ("registry.{name} = 5", "TypeError: Shared Vintra type vintra_function_or_method is not a type object"),
        ("registry.{name} = 'text'", "TypeError: Shared Vintra type vintra_function_or_method is not a type object"),
        (
            "registry.{name} = int",
            "TypeError: Shared Vintra type vintra_function_or_method has the wrong size, try recompiling",
        ),
        (
            "registry.{name} = type('Big', (), {{}})",
            "TypeError: Shared Vintra type vintra_function_or_method has the wrong size, try recompiling",
        ),
        (
            "class Registry(types.ModuleType):\n"
            "    def __getattr__(self, name): raise LookupError('lookup failed')\n"
            "registry = Registry('{registry}')",
            "LookupError: lookup failed",
        ),
    ],
)
def test_prepared_registry_makes_the_import_fail(setup, error):
    result = run(
        f"""
        import json, sys, traceback, types
        registry = types.ModuleType("{REGISTRY}")
        {setup.format(name=TYPE_NAME, registry=REGISTRY).replace(chr(10), chr(10) + " " * 8)}
        sys.modules["{REGISTRY}"] = registry
        before = vars(registry).get("{TYPE_NAME}")
        try:
            import orlask
            outcome = "imported"
        except Exception as exc:
            outcome = type(exc).__name__ + ": " + str(exc)
            names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
        print(json.dumps({{
            "outcome": outcome,
            "entries": names,
            "unchanged": vars(registry).get("{TYPE_NAME}") is before,
            "in_table": "orlask" in sys.modules,
        }}))
        """
    )
    assert result["outcome"] == error
    assert "init orlask" not in result["entries"]
    assert result["unchanged"] and not result["in_table"]


def test_a_lookup_failing_with_an_attribute_error_subclass_publishes():
    result = run(
        f"""
        import json, sys, types
        class Missing(AttributeError):
            pass
        class Registry(types.ModuleType):
            def __getattr__(self, name):
                raise Missing(name)
        registry = Registry("{REGISTRY}")
        sys.modules["{REGISTRY}"] = registry
        import orlask
        print(json.dumps({{"published": vars(registry)["{TYPE_NAME}"] is type(orlask.sum)}}))
        """
    )
    assert result == {"published": True}


# Types that pass the size check and are still no type of this record,
# whose routines would read their instances as records: classes made in
# Python with slots that give them the record's size, and a heap type made
# by PyType_FromSpec (as another build's extension could make one) with
# every mark of the record's layout that a type object shows. Each program
# binds `forged`; only the record's own static type is adopted.
SLOTTED = """
size = _orlask_testing.function_type().__basicsize__
base = type("Probe", (), {{"__slots__": {extra!r}}}).__basicsize__
names = {extra!r} + tuple(f"s{{i}}" for i in range((size - base) // 8))
forged = type("Forged", (), {{"__slots__": names, "__call__": lambda self, *a: None}})
assert forged.__basicsize__ == size, (forged.__basicsize__, size)
"""
HEAP_TYPE = """
forged = _orlask_testing.heap_type_of_record_layout()
genuine = _orlask_testing.function_type()
marks = ("__basicsize__", "__dictoffset__", "__weakrefoffset__")
shown = lambda cls: [getattr(cls, mark) for mark in marks] + [bool(cls.__flags__ & (1 << 14))]
assert shown(forged) == shown(genuine), (shown(forged), shown(genuine))
"""


# Puts the type that a program bound to `forged` in the registry, once the
# test-only extension has published or adopted the shared type and the
# program has made `forged`, then imports orlask.
REGISTER_AND_IMPORT = f"""
registry = sys.modules["{REGISTRY}"]
setattr(registry, "{TYPE_NAME}", forged)
try:
    import orlask
    outcome = "imported"
    adopted = type(orlask.sum) is forged
except TypeError as error:
    outcome = str(error)
    adopted = False
print(json.dumps({{
    "outcome": outcome,
    "adopted": adopted,
    "unchanged": getattr(registry, "{TYPE_NAME}") is forged,
    "in_table": "orlask" in sys.modules,
}}))
"""
INCOMPATIBLE = "Shared Vintra type vintra_function_or_method has an incompatible layout, try recompiling"


@pytest.mark.parametrize(
    "make_forged",
    [SLOTTED.format(extra=()), SLOTTED.format(extra=("__dict__", "__weakref__")), HEAP_TYPE],
    ids=["plain slots", "dict and weakref slots", "heap type from PyType_FromSpec"],
)
def test_forged_type_is_refused(make_forged):
    result = run("import json, sys\nimport _orlask_testing\n" + make_forged + REGISTER_AND_IMPORT)
    assert result == {"outcome": INCOMPATIBLE, "adopted": False, "unchanged": True, "in_table": False}


# Static (non-heap) types of the record's size, as another build's static
# copy of the type could be readied, each with every mark of the record's
# layout but one: the registry refuses each for its one mark. The program
# checks that exactly that mark differs from the genuine type's, so that a
# check dropped from the registry lets exactly its row through. The genuine
# static type itself is adopted.
STATIC_TYPE = """
mark = {mark!r}
genuine = _orlask_testing.function_type()
forged = _orlask_testing.static_type_of_record_layout(mark) if mark else genuine
reads = {{
    "static": lambda cls: not cls.__flags__ & (1 << 9),
    "size": lambda cls: cls.__basicsize__,
    "not collected": lambda cls: bool(cls.__flags__ & (1 << 14)),
    "dict offset": lambda cls: cls.__dictoffset__,
    "weaklist offset": lambda cls: cls.__weakrefoffset__,
    "no call": lambda cls: "__call__" in vars(cls),
}}
differ = [name for name, read in reads.items() if read(forged) != read(genuine)]
assert differ == ([mark] if mark else []), differ
"""


@pytest.mark.parametrize(
    "mark, expected",
    [
        ("not collected", {"outcome": INCOMPATIBLE, "adopted": False}),
        ("dict offset", {"outcome": INCOMPATIBLE, "adopted": False}),
        ("weaklist offset", {"outcome": INCOMPATIBLE, "adopted": False}),
        ("no call", {"outcome": INCOMPATIBLE, "adopted": False}),
        (None, {"outcome": "imported", "adopted": True}),
    ],
    ids=["not collected", "another dict offset", "another weaklist offset", "no call", "genuine"],
)
def test_static_type_is_refused_for_each_mark_of_the_layout(mark, expected):
    # The test-only extension comes first: it makes the forged type, and
    # publishes the genuine one.
    result = run("import json, sys\nimport _orlask_testing\n" + STATIC_TYPE.format(mark=mark) + REGISTER_AND_IMPORT)
    assert result == {**expected, "unchanged": True, "in_table": expected["adopted"]}


def test_a_module_that_publishes_during_the_lookup_has_its_type_adopted():
    """A registry with a __getattr__ of its own is asked for the type, which
    runs user code between the lookup and the store: here it imports the
    other module of the runtime version, which publishes its type first.
    The module that asked adopts that type instead of storing its own over
    it."""
    result = run(
        f"""
        import json, sys, types
        registry = types.ModuleType("{REGISTRY}")
        asked = []

        def lookup(name):
            asked.append(name)
            if len(asked) == 1:
                import _orlask_testing
            raise AttributeError(name)

        registry.__getattr__ = lookup
        sys.modules["{REGISTRY}"] = registry
        import orlask
        import _orlask_testing
        shared = _orlask_testing.function_type()
        print(json.dumps({{
            "asked": asked,
            "adopted": type(orlask.sum) is shared,
            "registry": vars(registry)["{TYPE_NAME}"] is shared,
            "testing_type_readied": _orlask_testing.own_type_ready(),
            "calls": [orlask.sum(2, 3), _orlask_testing.make_function()(1)[0]],
        }}))
        """
    )
    assert result == {
        "asked": [TYPE_NAME, TYPE_NAME],
        "adopted": True,
        "registry": True,
        "testing_type_readied": True,
        "calls": [5, "keywords"],
    }
