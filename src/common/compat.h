// Every difference between the supported interpreter versions (3.8 to 3.13)
// that the module meets sits behind the helpers of this file, so that the
// logic elsewhere reads the same on every version.
#pragma once

#include <Python.h>
#include <frameobject.h>  // PyFrame_New, and the frame record before 3.11

namespace orlask::compat {

// The pending exception, taken out of the thread and held aside until
// restore() puts it back, at the latest when the holder goes out of scope.
// 3.8-3.11: the type, value and traceback triple; 3.12 on: the one object.
class PendingException {
  public:
    PendingException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    PendingException(const PendingException &) = delete;
    PendingException &operator=(const PendingException &) = delete;

    // Puts the held exception back as the pending one; an exception raised
    // while it was held aside is released.
    void restore() noexcept {
        if (!held_)
            return;
        held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = traceback_ = nullptr;
#endif
        value_ = nullptr;
    }
    // Releases the held exception, leaving whatever is pending now.
    void discard() noexcept {
        if (!held_)
            return;
        held_ = false;
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(traceback_);
#endif
        Py_CLEAR(value_);
    }
    ~PendingException() { restore(); }

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *traceback_ = nullptr;
#endif
    PyObject *value_ = nullptr;
    bool held_ = true;
};

// A code object that describes a function (its parameters, name and place)
// and holds no executable code. 3.8-3.10 take the fifteen arguments of
// PyCode_New; 3.11 adds the qualified name and the exception table; from 3.12
// the same constructor is named PyUnstable_Code_New.
inline PyCodeObject *code_new(int argcount, int nlocals, int flags, PyObject *code, PyObject *consts,
                              PyObject *names, PyObject *varnames, PyObject *freevars, PyObject *cellvars,
                              PyObject *filename, PyObject *name, int firstlineno,
                              PyObject *linetable) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_New(argcount, 0, nlocals, 0, flags, code, consts, names, varnames, freevars,
                               cellvars, filename, name, name, firstlineno, linetable, linetable);
#elif PY_VERSION_HEX >= 0x030B0000
    return PyCode_New(argcount, 0, nlocals, 0, flags, code, consts, names, varnames, freevars, cellvars,
                      filename, name, name, firstlineno, linetable, linetable);
#else
    return PyCode_New(argcount, 0, nlocals, 0, flags, code, consts, names, varnames, freevars, cellvars,
                      filename, name, firstlineno, linetable);
#endif
}

// A code object for a traceback entry: no parameters and no code, with the
// given file name and name, whose frames report `line`. Before 3.11 a frame
// of a code object without a line table reports its first line. From 3.11 a
// frame of such a code object reports no line at all, so the interpreter's
// own empty code object, whose line table maps its one instruction to the
// first line, takes its place.
inline PyCodeObject *code_new_at_line(PyObject *filename, PyObject *name, int line, PyObject *empty_bytes,
                                      PyObject *empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    (void)empty_bytes;
    (void)empty_tuple;
    const char *filename_text = PyUnicode_AsUTF8(filename);
    if (filename_text == nullptr)
        return nullptr;
    const char *name_text = PyUnicode_AsUTF8(name);
    if (name_text == nullptr)
        return nullptr;
    return PyCode_NewEmpty(filename_text, name_text, line);
#else
    return code_new(0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple, empty_tuple, empty_tuple,
                    filename, name, line, empty_bytes);
#endif
}

// A new frame of `code` with `globals`, reporting `line`. PyFrame_New fails
// when an exception is pending and the globals lack __builtins__ (as during
// module initialisation), so the pending exception is held aside around it.
// Only 3.10 reads the line field of a new frame; 3.8 and 3.9 report the code
// object's first line, and from 3.11 the frame is opaque and reports what the
// code object's line table says.
inline PyFrameObject *frame_new_at_line(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals,
                                        int line) noexcept {
    PendingException pending;
    PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame != nullptr)
        frame->f_lineno = line;
#else
    (void)line;
#endif
    if (frame == nullptr)
        pending.discard();  // the frame's own failure takes the place of the held exception
    return frame;
}

} // namespace orlask::compat

// The declaration of a module's init function, the one exported symbol.
// PyMODINIT_FUNC exports it from 3.9 on; on 3.8 it leaves the visibility to
// the build, which hides every symbol.
#define ORLASK_MODINIT extern "C" __attribute__((visibility("default"))) PyObject *
