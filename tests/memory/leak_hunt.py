"""The leak hunt: run by a debug interpreter (one that counts its references)
with orlask built against that interpreter's own headers. Each scenario of
scenarios.py is warmed up, then repeated; after every run the caches are
cleared and the collector runs before the total reference count and the
number of allocated memory blocks are read. A scenario leaks when every one
of its deltas, of either count, is at least 1.

    python3-dbg leak_hunt.py [warmups runs]
"""

import gc
import importlib.machinery
import os
import sys

if not hasattr(sys, "gettotalrefcount"):
    sys.exit("leak hunt: this interpreter does not count its references (not a debug build)")

import _orlask_testing  # noqa: E402
import orlask  # noqa: E402
import scenarios  # noqa: E402

# 3.13 on: the type cache is cleared with the interpreter's other internal
# caches, and the old name is deprecated.
clear_internal_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def clear_caches():
    clear_internal_caches()
    gc.collect()


def measure(run, warmups, runs):
    """The deltas of the reference total and the block count over `runs`
    runs that follow `warmups` runs. The lists are made before the first
    reading and the readings replace each other, so the measurement holds
    the same objects at every reading."""
    ref_deltas = [0] * runs
    block_deltas = [0] * runs
    refs_before = blocks_before = 0
    get_refs = sys.gettotalrefcount
    get_blocks = sys.getallocatedblocks
    for index in range(-warmups, runs):
        run()
        clear_caches()
        blocks_after = get_blocks()
        refs_after = get_refs()
        if index >= 0:
            ref_deltas[index] = refs_after - refs_before
            block_deltas[index] = blocks_after - blocks_before
        refs_before = refs_after
        blocks_before = blocks_after
    return ref_deltas, block_deltas


def leaks(deltas):
    return all(delta >= 1 for delta in deltas)


KEPT = []


def planted_leak():
    """Keeps one new object per run: the hunt must report it."""
    KEPT.append(object())


def references_of_the_module_counted():
    """A release build loads in a debug interpreter too, but its own
    reference operations are not counted: the interpreter's release of what
    a getter returns would then lower the total by one per read."""
    before = sys.gettotalrefcount()
    for _ in range(1000):
        orlask.sum.__globals__
    return abs(sys.gettotalrefcount() - before) < 100


def built_for_this_interpreter(module):
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return module.__file__.endswith(suffix), suffix


def main():
    warmups, runs = (int(value) for value in sys.argv[1:3]) if len(sys.argv) >= 3 else (3, 6)
    for module in (orlask, _orlask_testing):
        matches, suffix = built_for_this_interpreter(module)
        if not matches:
            sys.exit(f"leak hunt: {module.__file__} is not built for this interpreter's ABI ({suffix})")
    if not references_of_the_module_counted():
        sys.exit("leak hunt: orlask does not count its references: built without the debug interpreter's pyconfig.h")
    print(
        f"leak hunt on {sys.executable} {sys.version.split()[0]} (abiflags '{sys.abiflags}'), "
        f"{warmups} warm-up and {runs} counted runs per scenario"
    )
    print(f"  orlask from {os.path.relpath(orlask.__file__)}")

    ref_deltas, block_deltas = measure(planted_leak, warmups, runs)
    if not (leaks(ref_deltas) and leaks(block_deltas)):
        sys.exit(f"leak hunt: the planted leak went unseen (refs {ref_deltas}, blocks {block_deltas})")
    print(f"  control: a planted leak of one object per run is seen: refs {ref_deltas} blocks {block_deltas}")
    KEPT.clear()

    leaking = []
    width = max(len(name) for name, _ in scenarios.SCENARIOS)
    for name, run in scenarios.SCENARIOS:
        ref_deltas, block_deltas = measure(run, warmups, runs)
        verdict = "LEAK" if leaks(ref_deltas) or leaks(block_deltas) else "ok"
        if verdict != "ok":
            leaking.append(name)
        print(f"  {verdict:4} {name:{width}}  refs {ref_deltas}  blocks {block_deltas}")
    if leaking:
        print(f"leak hunt: {len(leaking)} scenario(s) leak: {', '.join(leaking)}")
        return 1
    print(f"leak hunt: {len(scenarios.SCENARIOS)} scenarios, no reference or memory block leaks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
