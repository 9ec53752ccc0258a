// 3.15 on: a new frame made by PyFrame_New stands one code unit past its
// code object's RESUME, which is RESUME's inline cache there: the plain line
// lookup gives the line of that cache entry, the instrumented one (once the
// code object has had LINE events: sys.monitoring, sys.settrace, coverage)
// gives none, and so tb_lineno and f_lineno are None. The frame is moved
// back to its first instruction, where both lookups give the line, as on
// every earlier version.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

namespace orlask::compat {

#if PY_VERSION_HEX >= 0x030F0000
// The frame record up to its interpreter frame, and that frame up to its
// instruction pointer, as Include/internal/pycore_frame.h and
// pycore_interpframe_structs.h of 3.15 declare them: no public call moves a
// frame's instruction.
struct InterpreterFramePrefix {
    uintptr_t f_executable;
    void *previous;
    uintptr_t f_funcobj;
    PyObject *f_globals;
    PyObject *f_builtins;
    PyObject *f_locals;
    PyFrameObject *frame_obj;
    uint16_t *instr_ptr;
};
struct FrameObjectPrefix {
    PyObject_HEAD
    PyFrameObject *f_back;
    InterpreterFramePrefix *f_frame;
};
static_assert(sizeof(uint16_t) == 2, "a code unit is two bytes");
#endif

// Makes a frame that no code has run stand at its first instruction.
// 3.15 on: moved back by the offset it stands at (relative, so that a
// thread's own copy of the bytecode stays the one it points into); before,
// a new frame stands there already (3.13, 3.14) or reports its line through
// other fields, and this does nothing.
inline void frame_stand_at_first_instruction(PyFrameObject *frame) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    int offset = PyFrame_GetLasti(frame);
    if (offset <= 0)
        return;
    reinterpret_cast<FrameObjectPrefix *>(frame)->f_frame->instr_ptr -= offset / 2;
#else
    (void)frame;
#endif
}

}  // namespace orlask::compat
