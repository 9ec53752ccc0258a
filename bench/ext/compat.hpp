// Small helpers that hide the CPython version and build differences the
// benchmark extensions meet: setting the exception in flight aside, making a
// code object that names one source line for a traceback entry, and
// declaring a module free of the GIL on a free-threaded build.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

// PyMODINIT_FUNC only sets default visibility from 3.9 on; the modules are
// built with -fvisibility=hidden, so their init function says it itself.
#define BENCH_MODULE_INIT extern "C" __attribute__((visibility("default"))) PyObject *

// 3.8-3.12: the critical section of free-threaded builds is nothing.
#if PY_VERSION_HEX < 0x030D0000
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace bench {

// The interpreter that the running thread runs in (PyInterpreterState_Get
// from 3.9).
inline PyInterpreterState *current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// The exception in flight, held while other C API calls run.
struct PendingError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = nullptr;
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
#endif
};

// Takes the exception in flight out of the thread state (it is then unset).
inline PendingError set_aside_pending() noexcept {
    PendingError e;
#if PY_VERSION_HEX >= 0x030C0000
    e.exc = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
#endif
    return e;
}

// Puts an exception taken by set_aside_pending() back in flight.
inline void restore_pending(PendingError &e) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e.exc);
    e.exc = nullptr;
#else
    PyErr_Restore(e.type, e.value, e.traceback);
    e = PendingError{};
#endif
}

// A code object without bytecode whose frames report `line` of `file`.
// From 3.11 an empty-bytecode PyCode_New gives a traceback entry no line,
// so PyCode_NewEmpty (which carries a line table) is used there.
inline PyCodeObject *new_line_code(const char *file, const char *name, int line) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return PyCode_NewEmpty(file, name, line);
#else
    PyObject *filename = PyUnicode_FromString(file);
    PyObject *funcname = PyUnicode_FromString(name);
    PyObject *no_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    PyObject *no_items = PyTuple_New(0);
    PyCodeObject *code = nullptr;
    if (filename && funcname && no_bytes && no_items) {
        code = PyCode_New(0, 0, 0, 0, 0, no_bytes, no_items, no_items, no_items, no_items, no_items, filename,
                          funcname, line, no_bytes);
    }
    Py_XDECREF(no_items);
    Py_XDECREF(no_bytes);
    Py_XDECREF(funcname);
    Py_XDECREF(filename);
    return code;
#endif
}

// Declares that `module` runs without the GIL. A free-threaded build (3.13t
// and later, Py_GIL_DISABLED) enables the GIL when it imports a module that
// does not say so; a build with the GIL has nothing to declare.
inline int declare_gil_free(PyObject *module) noexcept {
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
    return 0;
#endif
}

// Casts a fastcall-with-keywords function to the PyCFunction slot type.
template <typename F>
inline PyCFunction as_cfunction(F *fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace bench
