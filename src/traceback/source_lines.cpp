// The script's own lines in the interpreter's line cache, so that every
// renderer that asks the line cache (the traceback module, inspect, pytest,
// IPython, and the interpreter's own printer from 3.13) shows the line that
// an entry cites, and never a file of the same name that happens to lie on
// sys.path.
#include "common/api.h"
#include "common/dict_watch.h"
#include "common/lifecycle_shims.h"
#include "common/ref.h"
#include "traceback/traceback.h"

#include <atomic>
#include <initializer_list>

namespace orlask {

namespace {

// The marks' slots: the dicts in the order a failure reads them.
enum LineCacheSlot : int { slot_modules, slot_namespace, slot_cache };

// The context whose marks the watcher advances: set before its watcher is
// added, to the one context of this copy of the library. Atomic: threads
// that fail at once may all set it.
std::atomic<TracebackContext *> watched_context{nullptr};

// Whether a key that a change of a watched dict touches may be one that a
// failure looked up: the names are exact str, and a key of another type
// may equal one of them. Runs no Python code.
bool line_cache_key_looked_up(const TracebackContext &context, PyObject *key) noexcept {
    if (key == nullptr || !PyUnicode_CheckExact(key))
        return true;
    for (PyObject *name : {context.linecache_name, context.cache_name, context.script_filename})
        if (key == name || (name != nullptr && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
                            PyUnicode_Compare(key, name) == 0))
            return true;
    return false;
}

// The watcher of the module table, the line cache's namespace and its
// cache: a change that may touch what a failure found there ends the marks.
// Never fails.
int line_cache_changed(compat::DictEvent, PyObject *, PyObject *key, PyObject *) noexcept {
    TracebackContext *context = watched_context.load(std::memory_order_acquire);
    if (context != nullptr && line_cache_key_looked_up(*context, key))
        context->line_cache_marks.advance();
    return 0;
}

// 1 when the line cache's entry for the script is the one the module
// stores: a tuple (size, None, lines, name) as the line cache keeps for
// sources that are not files, which its checks leave alone, whose size is
// the script's and whose lines are a list. Another entry (a file of the same
// name read from disk, a lazy entry still to be loaded, another source
// registered under the name) is to be replaced: 0, as for none. -1 when the
// lookup raised.
int holds_script_entry(TracebackContext &context, PyObject *cache) noexcept {
    PyObject *found = nullptr;
    int present = compat::dict_get_item_ref(cache, context.script_filename, &found);
    if (present <= 0)
        return present;
    Ref entry = Ref::steal(found);
    if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 4 ||
        PyTuple_GET_ITEM(entry.get(), 1) != Py_None || !PyList_Check(PyTuple_GET_ITEM(entry.get(), 2)))
        return 0;
    PyObject *size = PyTuple_GET_ITEM(entry.get(), 0);
    if (!PyLong_CheckExact(size))
        return 0;
    // An exact int compares without running user code; one too large for a
    // Py_ssize_t is no size of the script's.
    Py_ssize_t value = PyLong_AsSsize_t(size);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return value == context.script_length;
}

// The line cache's module of the running interpreter, imported when
// nothing has imported it yet; null when there is none to be had.
PyObject *linecache_module(TracebackContext &context, UserCodeSteps &steps, bool import_linecache) noexcept {
    // A key's comparison in the module table can run user code.
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    if (!modules)
        return nullptr;
    PyObject *found = nullptr;
    compat::dict_get_item_ref(modules.get(), context.linecache_name, &found);
    if (!steps.settle())
        return nullptr;
    if (found == nullptr) {
        if (!import_linecache || !steps.may_run() || compat::interpreter_finalizing())
            return nullptr;
        linecache_import_begin();
        found = PyImport_Import(context.linecache_name);
        linecache_import_end();
        if (!steps.settle()) {
            Py_XDECREF(found);
            return nullptr;
        }
    }
    return found;
}

}  // namespace

void register_script_lines(TracebackContext &context, UserCodeSteps &steps, bool import_linecache) noexcept {
    // A failure early in the initialisation is reported before the context
    // is filled.
    if (context.script_source == nullptr || context.script_filename == nullptr ||
        context.linecache_name == nullptr || context.cache_name == nullptr)
        return;
    compat::DictMarks &marks = context.line_cache_marks;
    PyInterpreterState *interpreter = compat::current_interpreter();
    if (marks.hold(interpreter) || !steps.may_run())
        return;
    // Each dict is marked before it is read; what was found is published
    // only when every dict on the way was marked and the lines were there
    // already: a store of the lines changes the cache, and the next failure
    // marks it again.
    watched_context.store(&context, std::memory_order_release);
    bool marking = marks.open(interpreter, line_cache_changed);
    uint64_t begun = marking ? marks.begin() : 0;
    auto mark = [&](PyObject *dict, LineCacheSlot slot) noexcept {
        if (marking && dict != nullptr && PyDict_Check(dict))
            marks.mark(dict, slot);
        else
            marking = false;
    };
    mark(PyImport_GetModuleDict(), slot_modules);
    Ref linecache = Ref::steal(linecache_module(context, steps, import_linecache));
    if (!linecache || !PyModule_Check(linecache.get()) || !steps.may_run())
        return;
    // The cache that the module holds now: rebinding linecache.cache, a
    // reload and a new import of the module all bind another dict.
    Ref namespace_ = Ref::borrow(PyModule_GetDict(linecache.get()));
    mark(namespace_.get(), slot_namespace);
    PyObject *found = nullptr;
    compat::dict_get_item_ref(namespace_.get(), context.cache_name, &found);
    Ref cache = Ref::steal(found);
    if (!steps.settle() || !cache || !PyDict_Check(cache.get()) || !steps.may_run())
        return;
    mark(cache.get(), slot_cache);
    int held = holds_script_entry(context, cache.get());
    if (!steps.settle())
        return;
    if (held > 0 && marking)
        marks.publish(begun);
    if (held != 0 || !steps.may_run() || compat::interpreter_finalizing())
        return;
    Ref text = Ref::steal(PyUnicode_FromString(context.script_source));
    Ref lines = Ref::steal(text ? PyUnicode_Splitlines(text.get(), 1) : nullptr);
    Ref entry = Ref::steal(lines ? Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None, lines.get(),
                                                 context.script_filename)
                                 : nullptr);
    if (entry)
        PyDict_SetItem(cache.get(), context.script_filename, entry.get());
    steps.settle();
}

int register_script_lines_at_import(TracebackContext &context) noexcept {
    UserCodeSteps steps;
    register_script_lines(context, steps, false);
    steps.raise_held();
    return PyErr_Occurred() ? -1 : 0;
}

void line_cache_forget(TracebackContext &context) noexcept {
    context.line_cache_marks.close();
    context.line_cache_marks = {};
}

}  // namespace orlask
