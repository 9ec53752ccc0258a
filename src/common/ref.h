// A move-only owning reference for temporaries: every early return releases
// what the routine holds. Record fields stay raw PyObject pointers.
#pragma once

#include <Python.h>

namespace orlask {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference (or null).
    static Ref steal(PyObject *object) noexcept { return Ref(object); }
    // Takes a reference of its own to a borrowed object (or null).
    static Ref borrow(PyObject *object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject *get() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject *release() noexcept {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

}  // namespace orlask
