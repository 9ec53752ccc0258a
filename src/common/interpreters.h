// An initialisation that runs in the main interpreter on another
// interpreter's behalf. From 3.13, when a sub-interpreter imports a module
// of single-phase initialisation, the interpreter runs the module's init
// function in the main interpreter first (on a thread state of the main
// interpreter made for it), keeps a copy of the module's namespace, and
// then, back in the sub-interpreter, refuses the module (an isolated one)
// or gives it a module made from that copy; a later import in the main
// interpreter gets a module made from the copy too, with its __spec__, unless
// the main interpreter's module table holds one of the name already.
#pragma once

#include <Python.h>

namespace orlask::compat {

// Whether the running initialisation is such a one. 3.13 on: it runs in
// the main interpreter on a thread state made for it, with no Python frame
// below it, where an import of the main interpreter's own runs under the
// frames of its import system. (The thread's own thread state,
// PyGILState_GetThisThreadState, does not tell: activating the one made
// for the initialisation makes it the thread's own.) Before 3.13: never, as
// each interpreter runs its own.
inline bool initialising_for_another_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *running = PyThreadState_Get();
    if (PyThreadState_GetInterpreter(running) != PyInterpreterState_Main())
        return false;
    PyFrameObject *frame = PyThreadState_GetFrame(running);
    Py_XDECREF(frame);
    return frame == nullptr;
#else
    return false;
#endif
}

}  // namespace orlask::compat
