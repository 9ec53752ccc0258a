// Workarounds of the interpreter's own lifecycle: what a module of
// single-phase initialisation has to do itself, on some versions, to be
// initialised, refused or finalised soundly.
#pragma once

#include <Python.h>

#include "ref.h"  // the owning reference, beside this file

namespace orlask::compat {

// Takes `type` out of its base's list of subclasses, where readying put a
// weak reference to it. 3.8-3.11 keep that list in the base's
// tp_subclasses (a dict by the subclass's address), which for a static base
// outlives the interpreter's finalisation: the next interpreter would
// release a weak reference that the collector of the last one tracked.
// From 3.12 a static base's list is the interpreter's own and goes with it.
inline void type_leave_base(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyTypeObject *base = type->tp_base;
    if (base == nullptr || base->tp_subclasses == nullptr || !PyDict_Check(base->tp_subclasses))
        return;
    Ref key = Ref::steal(PyLong_FromVoidPtr(type));
    if (!key || PyDict_DelItem(base->tp_subclasses, key.get()) < 0)
        PyErr_Clear();
#else
    (void)type;
#endif
}

// Whether the running interpreter refuses modules of single-phase
// initialisation, as an isolated sub-interpreter does; true with the
// interpreter's own ImportError raised. 3.12 runs such a module's
// initialisation in the sub-interpreter before refusing it, so the module
// asks first (no public call tells: _PyInterpreterState_HasFeature). 3.13 on
// runs the initialisation in the main interpreter on the sub-interpreter's
// behalf and then refuses the module there: what it made is the main
// interpreter's, and initialising_for_another_interpreter (interpreters.h)
// tells the initialisation not to enter the module in that interpreter's
// module table.
// Before 3.12 no interpreter refuses.
inline bool interpreter_refuses_single_phase_module(const char *name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (_PyInterpreterState_HasFeature(PyInterpreterState_Get(), Py_RTFLAGS_MULTI_INTERP_EXTENSIONS)) {
        PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", name);
        return true;
    }
#endif
    (void)name;
    return false;
}

// Whether the interpreter is shutting down, when importing a module is no
// longer sound. 3.13 on: Py_IsFinalizing; before, its private forerunner.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace orlask::compat
