// The script's own lines in the interpreter's line cache, so that every
// renderer that asks the line cache (the traceback module, inspect, pytest,
// IPython, and the interpreter's own printer from 3.13) shows the line that
// an entry cites, and never a file of the same name that happens to lie on
// sys.path.
#include "common/compat.h"
#include "common/ref.h"
#include "traceback/traceback.h"

namespace orlask {

namespace {

// Whether the line cache's entry for the script is one that holds lines
// not read from a file: a tuple (size, None, lines, name), as the line cache
// keeps for sources that are not files, and which its checks leave alone.
// Another entry (a file of the same name, read from disk, or a lazy entry
// still to be loaded) is replaced. The entry is borrowed only while it is
// looked at, with no code run meanwhile.
bool holds_script_entry(PyObject *cache, PyObject *filename) {
    PyObject *entry = PyDict_GetItemWithError(cache, filename);
    return entry != nullptr && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 4 &&
           PyTuple_GET_ITEM(entry, 1) == Py_None;
}

// The line cache's dict in the namespace of its module, or null.
PyObject *line_cache_in(PyObject *namespace_, PyObject *name) {
    PyObject *cache = nullptr;
    if (compat::dict_get_item_ref(namespace_, name, &cache) <= 0)
        return nullptr;
    if (!PyDict_Check(cache))
        Py_CLEAR(cache);
    return cache;
}

// Registers the script's lines in the line cache of the running
// interpreter, importing the line cache's module when nothing has yet, and
// remembers that cache and its module's namespace. May leave an exception set.
void register_lines(TracebackContext &context, int64_t interpreter) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *found = nullptr;
    if (compat::dict_get_item_ref(modules, context.linecache_name, &found) < 0)
        return;
    Ref linecache = Ref::steal(found != nullptr ? found : PyImport_Import(context.linecache_name));
    if (!linecache || !PyModule_Check(linecache.get()))
        return;
    Ref namespace_ = Ref::borrow(PyModule_GetDict(linecache.get()));
    Ref cache = Ref::steal(line_cache_in(namespace_.get(), context.cache_name));
    if (!cache)
        return;
    if (!holds_script_entry(cache.get(), context.script_filename)) {
        if (PyErr_Occurred())
            return;
        Ref text = Ref::steal(PyUnicode_FromString(context.script_source));
        if (!text)
            return;
        Ref lines = Ref::steal(PyUnicode_Splitlines(text.get(), 1));
        if (!lines)
            return;
        Ref entry = Ref::steal(Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None, lines.get(),
                                             context.script_filename));
        if (!entry || PyDict_SetItem(cache.get(), context.script_filename, entry.get()) < 0)
            return;
    }
    Py_XSETREF(context.line_cache, cache.release());
    Py_XSETREF(context.linecache_namespace, namespace_.release());
    context.linecache_interpreter = interpreter;
}

// Whether the line cache the lines were registered with still holds them,
// and is still the line cache: where clearcache binds a new dict, the
// namespace of the line cache's module names the current one.
bool registered(const TracebackContext &context, int64_t interpreter) {
    if (context.line_cache == nullptr || context.linecache_interpreter != interpreter)
        return false;
    // A key's comparison in either dict can run user code.
    Ref cache = Ref::borrow(context.line_cache);
    if constexpr (!compat::line_cache_cleared_in_place) {
        Ref namespace_ = Ref::borrow(context.linecache_namespace);
        Ref current = Ref::steal(line_cache_in(namespace_.get(), context.cache_name));
        if (current.get() != cache.get())
            return false;
    }
    return holds_script_entry(cache.get(), context.script_filename);
}

} // namespace

void register_script_lines(TracebackContext &context, PyThreadState *thread_state) noexcept {
    // A failure early in the initialisation is reported before the context
    // is filled.
    if (context.script_source == nullptr || context.script_filename == nullptr ||
        context.linecache_name == nullptr || context.cache_name == nullptr)
        return;
    int64_t interpreter = compat::interpreter_id(thread_state);
    if (registered(context, interpreter))
        return;
    PyErr_Clear();
    if (!compat::interpreter_finalizing())
        register_lines(context, interpreter);
    PyErr_Clear();
}

} // namespace orlask
