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
// still to be loaded) is replaced.
bool holds_script_entry(PyObject *cache, PyObject *filename) {
    PyObject *entry = nullptr;
    if (compat::dict_get_item_ref(cache, filename, &entry) <= 0)
        return false;
    Ref held = Ref::steal(entry);
    return PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 4 && PyTuple_GET_ITEM(entry, 1) == Py_None;
}

// Registers the script's lines in the line cache of the running
// interpreter, importing the line cache's module when nothing has yet. May
// leave an exception set.
void register_lines(const TracebackContext &context) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *found = nullptr;
    if (compat::dict_get_item_ref(modules, context.linecache_name, &found) < 0)
        return;
    Ref linecache = Ref::steal(found != nullptr ? found : PyImport_Import(context.linecache_name));
    if (!linecache)
        return;
    Ref cache = Ref::steal(PyObject_GetAttr(linecache.get(), context.cache_name));
    if (!cache || !PyDict_Check(cache.get()))
        return;
    if (holds_script_entry(cache.get(), context.script_filename) || PyErr_Occurred())
        return;
    Ref text = Ref::steal(PyUnicode_FromString(context.script_source));
    if (!text)
        return;
    Ref lines = Ref::steal(PyUnicode_Splitlines(text.get(), 1));
    if (!lines)
        return;
    Ref entry = Ref::steal(Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text.get()), Py_None, lines.get(),
                                         context.script_filename));
    if (!entry)
        return;
    PyDict_SetItem(cache.get(), context.script_filename, entry.get());
}

} // namespace

void register_script_lines(const TracebackContext &context) noexcept {
    // A failure early in the initialisation is reported before the context
    // is filled.
    if (context.script_source == nullptr || context.script_filename == nullptr ||
        context.linecache_name == nullptr || context.cache_name == nullptr || compat::interpreter_finalizing())
        return;
    register_lines(context);
    PyErr_Clear();
}

} // namespace orlask
