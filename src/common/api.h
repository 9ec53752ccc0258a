// Shims of the interpreter's C API: where a call that the module uses is
// missing from an older version, or replaced in a newer one, the helper here
// takes its place, and says which versions it covers. The logic elsewhere
// reads the same on every version.
#pragma once

#include <Python.h>

// 3.8, 3.9: the reference helpers that 3.10 added.
#if PY_VERSION_HEX < 0x030A0000
static inline PyObject *Py_NewRef(PyObject *object) {
    Py_INCREF(object);
    return object;
}
static inline PyObject *Py_XNewRef(PyObject *object) {
    Py_XINCREF(object);
    return object;
}
#endif

namespace orlask::compat {

// A new reference to the module `name` of the interpreter's module table,
// which creates an empty one there when it has none. 3.13 on:
// PyImport_AddModuleRef; before, the borrowed result of PyImport_AddModule,
// which the table keeps alive until the reference is taken.
inline PyObject *import_add_module(const char *name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyImport_AddModuleRef(name);
#else
    return Py_XNewRef(PyImport_AddModule(name));
#endif
}

// Looks `key` up in `dict`: 1 with a new reference in *value when found, 0
// with null when not, -1 with null and the exception that hashing or
// comparing a key raised. 3.13 on: PyDict_GetItemRef.
inline int dict_get_item_ref(PyObject *dict, PyObject *key, PyObject **value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    PyObject *found = PyDict_GetItemWithError(dict, key);
    *value = Py_XNewRef(found);
    if (found != nullptr)
        return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Stores `value` under `key` in `dict` unless a value is there already: 1
// with a new reference in *result to the value found, 0 with one to `value`
// when it was stored, -1 with null and an exception. Threads storing at once
// store one value. 3.13 on: PyDict_SetDefaultRef; before, PyDict_SetDefault
// under the GIL, whose borrowed result the dict keeps alive until the
// reference is taken.
inline int dict_set_default_ref(PyObject *dict, PyObject *key, PyObject *value, PyObject **result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_SetDefaultRef(dict, key, value, result);
#else
    PyObject *stored = PyDict_SetDefault(dict, key, value);
    *result = Py_XNewRef(stored);
    if (stored == nullptr)
        return -1;
    return stored == value ? 0 : 1;
#endif
}

// The interpreter that the running thread runs in. 3.9 on:
// PyInterpreterState_Get; 3.8: the thread state's own field.
inline PyInterpreterState *current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

}  // namespace orlask::compat

// The declaration of a module's init function, the one exported symbol.
// PyMODINIT_FUNC exports it from 3.9 on; on 3.8 it leaves the visibility to
// the build, which hides every symbol.
#define ORLASK_MODINIT extern "C" __attribute__((visibility("default"))) PyObject *
