// A dict that other threads may change while the module reads it, on
// free-threaded builds (3.13 on): read from a copy of its own.
#pragma once

#include <Python.h>

namespace orlask::compat {

// A new reference to `dict` (a dict) to read from: with the GIL, `dict`
// itself; on free-threaded builds, when a reference other than the
// caller's exists (a C caller's keyword dict that other threads clear and
// refill), a copy made under its lock, so that no lookup reads a key that
// another thread's change frees meanwhile. Null with the exception when
// the copy fails.
inline PyObject *dict_held_alone(PyObject *dict) noexcept {
#ifdef Py_GIL_DISABLED
    if (Py_REFCNT(dict) > 1)
        return PyDict_Copy(dict);
#endif
    return Py_NewRef(dict);
}

} // namespace orlask::compat
