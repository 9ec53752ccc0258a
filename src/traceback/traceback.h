// Traceback entries for failures inside the module, and the cache of the
// synthetic code objects that those entries' frames run.
#pragma once

#include <Python.h>
#include <cstdint>

namespace orlask {

struct CodeObjectCacheEntry {
    PyCodeObject *code_object;  // owned
    int32_t key;                // a negated implementation line, or a script line; never 0
};

// Entries sorted by ascending key; storage grows by 64 entries and is never
// released, nor are the code objects it holds.
struct CodeObjectCache {
    int32_t count;
    int32_t capacity;
    CodeObjectCacheEntry *entries;
};

inline constexpr int32_t code_cache_growth = 64;

// The index of `key` among the first `count` entries (count >= 1), or the
// index at which it belongs.
int code_cache_bisect(const CodeObjectCacheEntry *entries, int count, int key) noexcept;
// A new reference to the code object stored under `key`, or null; never
// raises.
PyCodeObject *code_cache_find(int key) noexcept;
// Stores `code_object` under `key` with a reference of its own, when memory
// allows; key 0 is never stored. Never raises.
void code_cache_insert(int key, PyCodeObject *code_object) noexcept;

// Adds one entry for the failing function to the traceback of the pending
// exception. Reports nothing: a failure while reporting stays silent.
void add_traceback_entry(const char *function_name, int impl_line, int script_line,
                         const char *script_file) noexcept;
// `impl_line` when the switch vintra_runtime.cline_in_traceback is on, else
// 0. Leaves the pending exception as it found it.
int implementation_line_for_traceback(PyThreadState *thread_state, int impl_line) noexcept;
// A new code object for an entry; `impl_line` is the shown one, 0 for none.
PyCodeObject *make_traceback_code(const char *function_name, int impl_line, int script_line,
                                  const char *script_file) noexcept;

} // namespace orlask
