// The floor of the design: a bare static type whose tp_call binds (x, y)
// without allocating and adds them, and whose failing call adds one
// traceback entry the minimal way, with what the entry needs: the script's
// lines in the line cache that linecache holds at that moment, remembered
// until that cache, linecache's namespace or the module table changes (dict
// watchers from 3.12, version tags before), and a frame holding the
// arguments as its locals. `add` adds the entry, `add_noentry` is the same
// object without it, so that the entry's own cost can be shown.
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "compat.hpp"

namespace {

constexpr const char *kFile = "floor.py";
constexpr const char *kName = "floor.add";
constexpr const char *kNameWithCLine = "floor.add (floor.cpp)";
constexpr int kLine = 19;

struct FloorAdd {
    PyObject_HEAD
    bool adds_entry;
};

PyObject *s_x = nullptr;             // interned "x"
PyObject *s_y = nullptr;             // interned "y"
PyObject *s_runtime = nullptr;       // interned "vintra_runtime"
PyObject *s_cline = nullptr;         // interned "cline_in_traceback"
PyObject *s_globals = nullptr;       // this module's dict, the entry's globals
PyObject *s_runtime_dict = nullptr;  // the runtime module's dict
// Cached entry codes, made by the first failing call that needs one and
// kept for the life of the process. Published by compare-exchange: on a
// free-threaded build two threads may both make one; the later drops its own.
std::atomic<PyCodeObject *> s_code{nullptr};        // C line hidden
std::atomic<PyCodeObject *> s_code_cline{nullptr};  // C line shown

PyObject *s_linecache = nullptr;  // interned "linecache"
PyObject *s_cache = nullptr;      // interned "cache"
PyObject *s_file = nullptr;       // interned kFile
constexpr char kSource[] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"
                           "def add(x, y):\n    return x + y\n";

// Whether the line cache (sys.modules, linecache's namespace, its cache) is
// unchanged since a failure found kFile's lines there. Made in the main
// interpreter only.
PyInterpreterState *s_marked_in = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
// A watcher advances the generation on a change that may touch a key looked
// up; the marks hold while it is the one published (plus one).
int s_watcher = -1;
std::atomic<uint64_t> s_generation{0};
std::atomic<uint64_t> s_published{0};

bool looked_up(PyObject *key) noexcept {
    if (key == nullptr || !PyUnicode_CheckExact(key))
        return true;
    for (PyObject *name : {s_linecache, s_cache, s_file})
        if (key == name ||
            (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(key, name) == 0))
            return true;
    return false;
}

int lines_changed(PyDict_WatchEvent, PyObject *, PyObject *key, PyObject *) noexcept {
    if (looked_up(key))
        s_generation.fetch_add(1);
    return 0;
}

bool marks_hold(PyInterpreterState *interp) noexcept {
    return interp == s_marked_in && s_published.load() == s_generation.load() + 1;
}
#else
PyObject *s_marked[3];
uint64_t s_versions[3];

bool marks_hold(PyInterpreterState *interp) noexcept {
    if (interp != s_marked_in)
        return false;
    for (int i = 0; i < 3; ++i)
        if (reinterpret_cast<PyDictObject *>(s_marked[i])->ma_version_tag != s_versions[i])
            return false;
    return true;
}
#endif

// Looks `key` up in `dict` after marking it: a new reference or null, errors
// cleared.
PyObject *marked_lookup(PyObject *dict, int slot, PyObject *key, bool &marking) noexcept {
    if (!PyDict_Check(dict)) {
        marking = false;
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    (void)slot;
    if (marking) {
        Py_BEGIN_CRITICAL_SECTION(dict);
        PyDict_Watch(s_watcher, dict);
        Py_END_CRITICAL_SECTION();
    }
#else
    s_marked[slot] = dict;
    s_versions[slot] = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#endif
    PyObject *found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr)
        PyErr_Clear();
    Py_XINCREF(found);
    return found;
}

// Whether a cache entry is the one register_lines stores: (size, None,
// lines, name) with the source's size and a list of lines.
bool is_our_entry(PyObject *entry) noexcept {
    if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4 ||
        PyTuple_GET_ITEM(entry, 1) != Py_None || !PyList_Check(PyTuple_GET_ITEM(entry, 2)) ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(entry, 0)))
        return false;
    const Py_ssize_t size = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 0));
    if (size == -1 && PyErr_Occurred())
        PyErr_Clear();
    return size == static_cast<Py_ssize_t>(sizeof(kSource) - 1);
}

// Puts kFile's lines in the line cache that linecache holds now, unless it
// holds them (known without a lookup while the marks hold). Errors cleared.
void register_lines() noexcept {
    PyInterpreterState *interp = bench::current_interpreter();
    if (marks_hold(interp))
        return;
    bool marking = interp == PyInterpreterState_Main();
#if PY_VERSION_HEX >= 0x030C0000
    if (marking && s_watcher < 0) {
        s_watcher = PyDict_AddWatcher(lines_changed);
        if (s_watcher < 0)
            PyErr_Clear();
    }
    marking = marking && s_watcher >= 0;
    const uint64_t begun = s_generation.load();
#else
    s_marked_in = nullptr;
#endif
    PyObject *linecache = marked_lookup(PyImport_GetModuleDict(), 0, s_linecache, marking);
    if (linecache == nullptr) {
        linecache = PyImport_Import(s_linecache);
        if (linecache == nullptr)
            PyErr_Clear();
    }
    if (linecache == nullptr || !PyModule_Check(linecache)) {
        Py_XDECREF(linecache);
        return;
    }
    PyObject *cache = marked_lookup(PyModule_GetDict(linecache), 1, s_cache, marking);
    Py_DECREF(linecache);
    if (cache == nullptr)
        return;
    PyObject *entry = marked_lookup(cache, 2, s_file, marking);
    if (is_our_entry(entry)) {
        if (marking) {
#if PY_VERSION_HEX >= 0x030C0000
            s_published.store(begun + 1);
#endif
            s_marked_in = interp;
        }
    } else if (PyDict_Check(cache)) {
        PyObject *text = PyUnicode_FromString(kSource);
        PyObject *lines = text ? PyUnicode_Splitlines(text, 1) : nullptr;
        PyObject *made =
            lines ? Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text), Py_None, lines, s_file) : nullptr;
        if (made == nullptr || PyDict_SetItem(cache, s_file, made) < 0)
            PyErr_Clear();
        Py_XDECREF(made);
        Py_XDECREF(lines);
        Py_XDECREF(text);
    }
    Py_XDECREF(entry);
    Py_DECREF(cache);
}

PyObject *bad_arguments() noexcept {
    PyErr_SetString(PyExc_TypeError, "add() takes exactly two arguments (x, y)");
    return nullptr;
}

// The runtime module's dict, sys.modules["vintra_runtime"].__dict__, found
// (or the module made) when this module is imported.
PyObject *runtime_dict() noexcept {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *runtime = PyDict_GetItem(modules, s_runtime);
    if (runtime == nullptr) {
        runtime = PyModule_NewObject(s_runtime);
        if (runtime == nullptr)
            return nullptr;
        const int stored = PyDict_SetItem(modules, s_runtime, runtime);
        Py_DECREF(runtime);  // sys.modules holds it
        if (stored < 0)
            return nullptr;
    }
    PyObject *dict = PyModule_GetDict(runtime);
    Py_XINCREF(dict);
    return dict;
}

// The runtime module's cline_in_traceback, made False when missing. Runs
// with no exception in flight; errors count as False and are cleared.
bool cline_in_traceback() noexcept {
    PyObject *flag = PyDict_GetItem(s_runtime_dict, s_cline);
    if (flag == nullptr) {
        if (PyDict_SetItem(s_runtime_dict, s_cline, Py_False) < 0)
            PyErr_Clear();
        return false;
    }
    const int truth = PyObject_IsTrue(flag);
    if (truth < 0)
        PyErr_Clear();
    return truth > 0;
}

// Makes the entry code for the switch's setting and publishes it unless
// another thread did first. Returns the published one (borrowed: the cache
// holds it), or nullptr with an exception set. Out of line: it runs once
// per setting, and inlined into floor_call it would cost every call, failing
// or not, one more saved register (4 instructions).
[[gnu::cold, gnu::noinline]] PyCodeObject *publish_entry_code(bool show_cline) noexcept {
    std::atomic<PyCodeObject *> &cache = show_cline ? s_code_cline : s_code;
    PyCodeObject *made = bench::new_line_code(kFile, show_cline ? kNameWithCLine : kName, kLine);
    if (made == nullptr)
        return nullptr;
    PyCodeObject *published = nullptr;
    if (cache.compare_exchange_strong(published, made, std::memory_order_acq_rel))
        return made;
    Py_DECREF(made);
    return published;
}

// A new dict {"x": x, "y": y}: the entry frame's locals, as orlask's
// addition entry holds them. Null, with no exception, when it cannot be made.
PyObject *new_entry_locals(PyObject *x, PyObject *y) noexcept {
    PyObject *locals = PyDict_New();
    if (locals != nullptr && (PyDict_SetItem(locals, s_x, x) < 0 || PyDict_SetItem(locals, s_y, y) < 0)) {
        Py_CLEAR(locals);
    }
    if (locals == nullptr)
        PyErr_Clear();
    return locals;
}

// Adds one entry (floor.py, line 19, floor.add) to the traceback of the
// exception in flight, its frame holding the arguments as its locals.
[[gnu::cold]] void add_traceback_entry(PyObject *x, PyObject *y) noexcept {
    bench::PendingError pending = bench::set_aside_pending();
    register_lines();
    PyObject *locals = new_entry_locals(x, y);
    const bool show_cline = cline_in_traceback();
    PyCodeObject *code = (show_cline ? s_code_cline : s_code).load(std::memory_order_acquire);
    if (code == nullptr)
        code = publish_entry_code(show_cline);
    PyFrameObject *frame = nullptr;
    if (code != nullptr && locals != nullptr)
        frame = PyFrame_New(PyThreadState_Get(), code, s_globals, locals);
    Py_XDECREF(locals);  // the frame holds its own
    if (frame == nullptr)
        PyErr_Clear();  // the addition's error matters more
    bench::restore_pending(pending);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

PyObject *floor_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    PyObject *x;
    PyObject *y;
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        if (npos != 2)
            return bad_arguments();
        x = PyTuple_GET_ITEM(args, 0);
        y = PyTuple_GET_ITEM(args, 1);
    } else {
        if (npos + PyDict_GET_SIZE(kwargs) != 2)
            return bad_arguments();
        x = npos > 0 ? PyTuple_GET_ITEM(args, 0) : PyDict_GetItem(kwargs, s_x);
        y = npos > 1 ? PyTuple_GET_ITEM(args, 1) : PyDict_GetItem(kwargs, s_y);
        if (x == nullptr || y == nullptr)
            return bad_arguments();
    }
    PyObject *sum = PyNumber_Add(x, y);
    if (sum == nullptr && reinterpret_cast<FloorAdd *>(self)->adds_entry)
        add_traceback_entry(x, y);
    return sum;
}

void floor_dealloc(PyObject *self) noexcept {
    PyObject_Free(self);
}

PyTypeObject FloorAddType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "bench_floor.FloorAdd",
    .tp_basicsize = sizeof(FloorAdd),
    .tp_dealloc = floor_dealloc,
    .tp_call = floor_call,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "add(x, y): x + y through a bare tp_call",
};

PyObject *new_floor_add(bool adds_entry) noexcept {
    FloorAdd *obj = PyObject_New(FloorAdd, &FloorAddType);
    if (obj != nullptr)
        obj->adds_entry = adds_entry;
    return reinterpret_cast<PyObject *>(obj);
}

bool intern_names() noexcept {
    s_x = PyUnicode_InternFromString("x");
    s_y = PyUnicode_InternFromString("y");
    s_runtime = PyUnicode_InternFromString("vintra_runtime");
    s_cline = PyUnicode_InternFromString("cline_in_traceback");
    s_linecache = PyUnicode_InternFromString("linecache");
    s_cache = PyUnicode_InternFromString("cache");
    s_file = PyUnicode_InternFromString(kFile);
    return s_x && s_y && s_runtime && s_cline && s_linecache && s_cache && s_file;
}

PyModuleDef floor_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_floor",
    .m_doc = "The floor the benchmark measures orlask.sum against.",
    .m_size = -1,
};

}  // namespace

BENCH_MODULE_INIT PyInit_bench_floor() noexcept {
    if (!intern_names() || PyType_Ready(&FloorAddType) < 0)
        return nullptr;
    PyObject *module = PyModule_Create(&floor_module);
    if (module == nullptr)
        return nullptr;
    if (bench::declare_gil_free(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The entry frames' globals: with __builtins__, so that PyFrame_New
    // finds them there and makes up no builtins dict of its own (3.8, 3.9).
    s_globals = PyModule_GetDict(module);
    Py_INCREF(s_globals);
    s_runtime_dict = runtime_dict();
    if (s_runtime_dict == nullptr || PyDict_SetItemString(s_globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *add = new_floor_add(true);
    if (add == nullptr || PyModule_AddObject(module, "add", add) < 0) {
        Py_XDECREF(add);
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *add_noentry = new_floor_add(false);
    if (add_noentry == nullptr || PyModule_AddObject(module, "add_noentry", add_noentry) < 0) {
        Py_XDECREF(add_noentry);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
