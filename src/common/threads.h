// The free-threading primitives: what guards state that several threads may
// write at once on free-threaded builds (Py_GIL_DISABLED, 3.13 on). With the
// GIL, which serialises all of it, every guard here compiles to nothing.
#pragma once

#include <Python.h>

#include <atomic>  // std::atomic_ref, for fields that threads write without a lock

// An object's critical section guards its fields. 3.13 on: the
// interpreter's own macros, empty with the GIL; 3.8-3.12: these empty forms.
#if PY_VERSION_HEX < 0x030D0000
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace orlask::compat {

// A lock of shared state, never held while Python code runs: a PyMutex on
// free-threaded builds, nothing with the GIL.
class Mutex {
  public:
    void lock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Lock(&mutex_);
#endif
    }
    void unlock() noexcept {
#ifdef Py_GIL_DISABLED
        PyMutex_Unlock(&mutex_);
#endif
    }

  private:
#ifdef Py_GIL_DISABLED
    PyMutex mutex_ = {};
#endif
};

// Holds a Mutex for its scope.
class MutexGuard {
  public:
    explicit MutexGuard(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    ~MutexGuard() { mutex_.unlock(); }

  private:
    Mutex &mutex_;
};

// Stores a field that threads may write at once without a lock: atomic,
// with no ordering (a plain store where the GIL serialises the writers).
template <typename Field>
inline void store_relaxed(Field &field, Field value) noexcept {
    std::atomic_ref<Field>(field).store(value, std::memory_order_relaxed);
}

// Declares that a single-phase module runs without the GIL. Free-threaded
// builds only, where PyUnstable_Module_SetGIL exists; elsewhere nothing.
inline int module_declare_gil_free(PyObject *module) noexcept {
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
    return 0;
#endif
}

}  // namespace orlask::compat
