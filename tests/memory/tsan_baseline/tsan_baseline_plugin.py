"""pytest plugin of the ThreadSanitizer check's baseline run (-p
tsan_baseline_plugin): the rows that use the test-only extensions, which
are built from the module's sources, are left out; the stand-in takes the
module's place in all others."""

import inspect


def uses_test_only_extensions(item):
    function = getattr(item, "function", None)
    source = inspect.getsource(function) if function is not None else ""
    return bool({"testing", "cache"} & set(item.fixturenames)) or "_orlask_testing" in source


def pytest_collection_modifyitems(config, items):
    left_out = [item for item in items if uses_test_only_extensions(item)]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if item not in left_out]
