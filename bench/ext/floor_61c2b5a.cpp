// The floor as it was at commit 61c2b5a, kept beside the floor of today
// (floor.cpp) so that the benchmark shows the failing call against both: a
// floor grown to match the module shows. Its failing call adds the entry
// and nothing else: it leaves the line cache alone.
#include <atomic>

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

// Adds one entry (floor.py, line 19, floor.add) to the traceback of the
// exception in flight.
[[gnu::cold]] void add_traceback_entry() noexcept {
    bench::PendingError pending = bench::set_aside_pending();
    const bool show_cline = cline_in_traceback();
    PyCodeObject *code = (show_cline ? s_code_cline : s_code).load(std::memory_order_acquire);
    if (code == nullptr)
        code = publish_entry_code(show_cline);
    PyFrameObject *frame = nullptr;
    if (code != nullptr)
        frame = PyFrame_New(PyThreadState_Get(), code, s_globals, nullptr);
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
        add_traceback_entry();
    return sum;
}

void floor_dealloc(PyObject *self) noexcept {
    PyObject_Free(self);
}

PyTypeObject FloorAddType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "bench_floor_61c2b5a.FloorAdd",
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
    return s_x && s_y && s_runtime && s_cline;
}

PyModuleDef floor_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_floor_61c2b5a",
    .m_doc = "The floor of commit 61c2b5a.",
    .m_size = -1,
};

}  // namespace

BENCH_MODULE_INIT PyInit_bench_floor_61c2b5a() noexcept {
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
