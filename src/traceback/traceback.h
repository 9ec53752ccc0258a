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

// What traceback entries need of the module whose failures they report. The
// module fills it at initialisation and passes it to every routine here;
// nothing in this subsystem knows the module otherwise. Each object field is
// null until the module fills it, then holds a reference of the context's
// own, which an initialisation that runs again replaces and never merely
// releases: functions made by an earlier initialisation still report their
// failures through the context.
struct TracebackContext {
    PyObject *runtime_module;  // any object; its attribute `switch_name` is the switch
    PyObject *switch_name;     // an interned str, "cline_in_traceback"
    PyObject *globals;         // a dict: the globals of every entry's frame
    PyObject *empty_tuple;     // the constants, names and cells of every entry's code object
    const char *script_file;          // static text: the file that every entry names
    PyObject *script_filename;        // a str: script_file
    const char *script_source;        // static text: the script's own lines, or null for none
    PyObject *linecache_name;         // an interned str, "linecache"
    PyObject *cache_name;             // an interned str, "cache"
    // The line cache that the script's lines were last registered with and
    // the namespace of its module (dicts, or null before the first entry),
    // and the interpreter whose they are (its ID, never reused): while that
    // cache holds the lines, an entry looks no further.
    PyObject *line_cache;
    PyObject *linecache_namespace;
    int64_t linecache_interpreter;
    const char *implementation_file;  // static text: the file named beside a shown implementation line
    CodeObjectCache code_cache;       // the code objects of the entries made so far
};

// The index of `key` among the first `count` entries (count >= 1), or the
// index at which it belongs.
int code_cache_bisect(const CodeObjectCacheEntry *entries, int count, int key) noexcept;
// A new reference to the code object stored under `key`, or null; never
// raises.
PyCodeObject *code_cache_find(const CodeObjectCache &cache, int key) noexcept;
// Stores `code_object` under `key` with a reference of its own, when memory
// allows; key 0 is never stored. Never raises.
void code_cache_insert(CodeObjectCache &cache, int key, PyCodeObject *code_object) noexcept;

// Registers the script's lines (the context's script_source) with the line
// cache of the interpreter that `thread_state` (the running thread's) runs
// in, under the script file's name, unless that cache holds them already:
// renderers that ask the line cache then show the line an entry cites. Once
// registered this costs a dict lookup. Silent: whatever fails is discarded;
// nothing is registered while the interpreter shuts down. Runs with no
// exception pending.
void register_script_lines(TracebackContext &context, PyThreadState *thread_state) noexcept;

// Adds one entry for the failing function to the traceback of the pending
// exception: a frame at `script_line` of the context's script file, and
// `impl_line` beside the function's name when the switch is on (0: none).
// Reports nothing: a failure while reporting stays silent.
void add_traceback_entry(TracebackContext &context, const char *function_name, int impl_line,
                         int script_line) noexcept;

} // namespace orlask
