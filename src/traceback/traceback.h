// Traceback entries for failures inside the module, and the cache of the
// synthetic code objects that those entries' frames run.
#pragma once

#include <Python.h>
#include <cstdint>
#include <optional>

#include "common/code_objects.h"       // the columns an entry's positions give
#include "common/dict_watch.h"         // the marks of the line cache
#include "common/pending_exception.h"  // held by UserCodeSteps
#include "common/threads.h"            // the lock of the code cache

namespace orlask {

struct CodeObjectCacheEntry {
    PyCodeObject *code_object;  // owned
    int32_t key;                // a negated implementation line, or a script line; never 0
};

// Entries sorted by ascending key; storage grows by 64 entries. The cache
// holds a reference to each code object; they and the storage are released
// together once the cache is taken from its context (code_cache_take, then
// code_cache_release), at the module's finalisation.
struct CodeObjectCache {
    int32_t count;
    int32_t capacity;
    CodeObjectCacheEntry *entries;
    // The code object that the last failure found, with the key and the
    // function name (static text, compared by address) it was found for:
    // the next failure of that function and key takes it without a search.
    // Borrowed from the entries; null until a failure finds one, and again
    // once its entry is replaced.
    PyCodeObject *last_found;
    int32_t last_key;
    const char *last_function;
};

// What traceback entries need of the module whose failures they report. The
// module fills it at initialisation and passes it to every routine here;
// nothing in this subsystem knows the module otherwise. Each object field is
// null until the module fills it, then holds a reference of the context's
// own, which an initialisation that runs again replaces, never leaving it
// empty: functions made by an earlier initialisation still report their
// failures through the context. The module's finalisation empties the
// context and then releases what it held, the code cache included.
//
// Guard: `code_cache` is read and written under `code_cache_lock`, by the
// failures of any thread; `line_cache_marks` under its own guards (the
// watched dicts' critical sections and atomic fields, dict_watch.h). Every
// other field is written only by the module's initialisation and
// finalisation, as the module's own state is, and only read by the failures.
struct TracebackContext {
    PyObject *runtime_module;         // any object; its attribute `switch_name` is the switch
    PyObject *switch_name;            // an interned str, "cline_in_traceback"
    PyObject *globals;                // a dict: the globals of every entry's frame; null: add no entry
    PyObject *empty_tuple;            // the constants, names and cells of every entry's code object
    const char *script_file;          // static text: the file that every entry names
    PyObject *script_filename;        // a str: script_file
    const char *script_source;        // static text: the script's own lines, or null for none
    Py_ssize_t script_length;         // the code points of script_source
    PyObject *linecache_name;         // an interned str, "linecache"
    PyObject *cache_name;             // an interned str, "cache"
    const char *implementation_file;  // static text: the file named beside a shown implementation line
    // Guards code_cache on free-threaded builds, and the interning of the
    // names of the code objects made for it. Never held while Python code
    // runs: what the cache drops is released after it is let go, since a code
    // object's weak-reference callbacks are Python code.
    compat::Mutex code_cache_lock;
    CodeObjectCache code_cache;  // the code objects of the entries made so far
    bool fork_hooks_registered;  // written by the main interpreter's initialisation only
    // Whether the module table, the line cache's namespace and its cache are
    // unchanged since a failure found the script's lines in that cache: a
    // failure then looks none of them up. Holds no reference; emptied (its
    // watcher cleared) by line_cache_forget at the finalisation.
    compat::DictMarks line_cache_marks;
};

// The context's fields that hold a reference of its own, released by the
// module's finalisation: the one list that the release walks. The code
// cache's entries are owned too, and released apart (code_cache_release).
#define ORLASK_TRACEBACK_CONTEXT_OWNED(X) \
    X(runtime_module)                     \
    X(switch_name)                        \
    X(globals)                            \
    X(empty_tuple)                        \
    X(script_filename)                    \
    X(linecache_name)                     \
    X(cache_name)
// The context's other fields: with the list above they make the whole
// record, which the test-only extension shows a test.
#define ORLASK_TRACEBACK_CONTEXT_OTHER(X) \
    X(script_file)                        \
    X(script_source)                      \
    X(script_length)                      \
    X(implementation_file)                \
    X(code_cache_lock)                    \
    X(code_cache)                         \
    X(fork_hooks_registered)              \
    X(line_cache_marks)

// Whether the module has filled the context: false before its first
// initialisation and once its finalisation has emptied the context, when a
// function that outlived its interpreter may still fail.
inline bool traceback_context_is_live(const TracebackContext &context) noexcept {
    return context.globals != nullptr;
}

// The user code that making one entry runs: the line cache's import and
// lookups, the switch's lookup and truth test. Each step settles what it
// raised: an instance of Exception is discarded, as the entry's work is
// silent, and a RecursionError also stops the steps after it; any other
// exception (KeyboardInterrupt, SystemExit) stops them too and is what the
// failing call raises in the end, with the failure as its context. A failure
// inside user code that an entry runs on the same thread makes its entry
// without running user code at all, so that nested failures do bounded work.
class UserCodeSteps {
  public:
    UserCodeSteps() noexcept;
    UserCodeSteps(const UserCodeSteps &) = delete;
    UserCodeSteps &operator=(const UserCodeSteps &) = delete;
    ~UserCodeSteps();

    // Whether another step may run.
    bool may_run() const noexcept { return !stopped_; }
    // Settles what the step that just ran left pending; false when the
    // step raised.
    bool settle() noexcept;
    // Makes the exception that a step held back the pending one, with the
    // exception pending now as its context; nothing when none was held.
    void raise_held() noexcept;

  private:
    bool stopped_;
    bool nested_;
    std::optional<compat::PendingException> held_;
};

// The index of `key` among the first `count` entries (count >= 1), or the
// index at which it belongs.
int code_cache_bisect(const CodeObjectCacheEntry *entries, int count, int key) noexcept;
// The code object stored under `key`, borrowed from the cache (valid while
// its lock is held), or null; never raises.
PyCodeObject *code_cache_lookup(const CodeObjectCache &cache, int key) noexcept;
// A new reference to the code object stored under `key`, or null; never
// raises.
PyCodeObject *code_cache_find(const CodeObjectCache &cache, int key) noexcept;
// Stores `code_object` under `key` with a reference of its own, when memory
// allows; key 0 is never stored. Never raises. Returns the code object that
// the entry held before (its reference is the caller's to release), or null.
PyCodeObject *code_cache_insert(CodeObjectCache &cache, int key, PyCodeObject *code_object) noexcept;

// Empties the context's cache under its lock and returns what it held.
CodeObjectCache code_cache_take(TracebackContext &context) noexcept;
// Releases the code objects of a cache taken from its context, and its
// storage.
void code_cache_release(CodeObjectCache &cache) noexcept;

// Registers the script's lines (the context's script_source) with the line
// cache that the running interpreter's `linecache` module holds now, under
// the script file's name, unless that cache holds them already (known with
// no lookup while the context's marks hold): renderers
// that ask the line cache then show the line an entry cites. The module is
// imported when nothing has imported it yet, if `import_linecache` says so.
// Each lookup, the import and the store are steps of `steps`; nothing is
// imported or stored while the interpreter shuts down. Runs with no
// exception pending.
void register_script_lines(TracebackContext &context, UserCodeSteps &steps, bool import_linecache) noexcept;
// The same for the module's import, with no import of the line cache made
// for it: -1 with the exception pending when user code on the way raised
// one that is not an Exception (KeyboardInterrupt), else 0.
int register_script_lines_at_import(TracebackContext &context) noexcept;
// Forgets what failures found of the line cache and clears the watcher
// that told its changes: at the finalisation of the interpreter that owns
// the context.
void line_cache_forget(TracebackContext &context) noexcept;

// Brackets the module's import of the line cache's module, which waits
// while another thread is about to fork.
void linecache_import_begin() noexcept;
void linecache_import_end() noexcept;
// Registers with the running interpreter, once per life of the context, the
// hooks that keep the module's import of the line cache's module and the
// code cache's lock out of a fork's child (os.register_at_fork). -1 with an
// exception when a step fails; nothing where the interpreter cannot fork.
int fork_hooks_register(TracebackContext &context) noexcept;

// The values that an entry's frame holds as its locals, under their names,
// as a Python function's frame holds its arguments: `count` names (each a
// pointer to the field that holds an interned str) and values, borrowed
// from the caller while the entry is made.
struct EntryLocals {
    PyObject **const *names;
    PyObject *const *values;
    int count;
};

// Adds one entry for the failing function to the traceback of the pending
// exception: a frame at `script_line` of the context's script file, and
// `impl_line` beside the function's name when the switch is on (0: none).
// `first_line` is where the failing function's code begins (its `def` line;
// for the script's own statements, the statement's line): the entry's code
// object describes the function from there on, and its frame reports the
// script line, as a Python function's does. `function_name` is static text,
// never freed: the code object found for it is remembered by its address.
// From 3.11 the entry's positions give the failing expression's `columns`
// in the script line, where it has any, so that renderers mark it as they
// mark a Python function's: they are the script line's own, the same in
// every entry that cites it, as the code objects are cached by line. With
// `locals`, the frame's locals are a new dict of them, which the frame owns
// (the code object stays the line's); without, it has none. Reports
// nothing: a failure while reporting stays silent.
void add_traceback_entry(TracebackContext &context, const char *function_name, int impl_line, int script_line,
                         int first_line, compat::LineColumns columns = compat::no_columns,
                         const EntryLocals *locals = nullptr) noexcept;

}  // namespace orlask
