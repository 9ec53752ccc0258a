// The pending exception held aside while the module runs code that may
// raise or clear one of its own, and put back or chained afterwards.
#pragma once

#include <Python.h>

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
    // Leaves the exception raised while this one was held aside pending,
    // with the held one as its context, as the interpreter chains an
    // exception raised while another was being handled. With nothing raised
    // meanwhile, the held exception is put back.
    void chain() noexcept {
        if (!held_)
            return;
        if (!PyErr_Occurred()) {
            restore();
            return;
        }
        held_ = false;
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *raised = PyErr_GetRaisedException();
        if (value_ != nullptr && value_ != raised)
            PyException_SetContext(raised, value_);  // steals the held one
        else
            Py_XDECREF(value_);
        value_ = nullptr;
        PyErr_SetRaisedException(raised);
#else
        // Normalizing calls the exception classes: nothing may be pending.
        PyObject *type = nullptr, *raised = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &raised, &traceback);
        PyErr_NormalizeException(&type, &raised, &traceback);
        if (type_ != nullptr) {
            PyErr_NormalizeException(&type_, &value_, &traceback_);
            if (traceback_ != nullptr && value_ != nullptr)
                PyException_SetTraceback(value_, traceback_);
        }
        if (raised != nullptr && value_ != nullptr && raised != value_ && PyExceptionInstance_Check(raised) &&
            PyExceptionInstance_Check(value_)) {
            PyException_SetContext(raised, value_);  // steals the held one
            value_ = nullptr;
        }
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
        PyErr_Restore(type, raised, traceback);
#endif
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

}  // namespace orlask::compat
