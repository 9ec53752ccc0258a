// 3.8's margin past the recursion limit. A thread that meets the limit gets
// RecursionError and is marked as overflowed (tstate->overflowed); until it
// has unwound 50 frames below the limit, it may run 50 frames past it
// without a RecursionError, and past that the interpreter gives up: "Fatal
// Python error: Cannot recover from stack overflow". From 3.9 on a thread
// meets RecursionError there again, and there is no such margin.
#pragma once

#include <Python.h>

namespace orlask::compat {

// Whether the thread is unwinding within 3.8's margin, where user code
// that recurses can end the process. 3.8: the thread state's public field;
// later versions: never.
inline bool thread_in_recursion_margin(PyThreadState *thread_state) noexcept {
#if PY_VERSION_HEX < 0x03090000
    return thread_state->overflowed != 0;
#else
    (void)thread_state;
    return false;
#endif
}

}  // namespace orlask::compat
