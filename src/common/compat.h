// Every difference between the supported interpreter versions (3.8 to 3.15)
// that the module meets sits behind the helpers of this file, so that the
// logic elsewhere reads the same on every version.
#pragma once

#include <Python.h>
#include <frameobject.h>  // PyFrame_New, and the frame record before 3.11
#if PY_VERSION_HEX < 0x030B0000
#include <opcode.h>  // the opcodes of the raising bytecode before 3.11
#endif

#include "frame_start.h"  // the first instruction of a new frame, 3.15 on
#include "ref.h"          // the owning reference, beside this file

#include <atomic>  // std::atomic_ref, for fields that threads write without a lock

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

// Free-threaded builds (Py_GIL_DISABLED, 3.13 on) guard what several threads
// may write at once with the object's critical section or with a Mutex
// below; with the GIL, which serialises all of it, both are nothing. 3.13
// on: the interpreter's own macros, empty with the GIL; 3.8-3.12: these
// empty forms.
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
// initialisation in the refusing interpreter before refusing it, so the
// module asks first (no public call tells: _PyInterpreterState_HasFeature);
// 3.13 on runs it in the main interpreter on the sub-interpreter's behalf
// and refuses after it returns (interpreters.h), and before 3.12 no
// interpreter refuses.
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

// A code object that describes a function (its parameters, name and place)
// and whose bytecode raises AssertionError when it is run, as the bytecode of
// the interpreter's own empty code objects does from 3.11. Its line table
// maps that bytecode to `line`, which is `firstlineno` or up to 31 lines
// below it, so that its frames report that line: an entry inside a
// function's body describes the function from its `def` line on and reports
// the line of the failing statement, as the code of a Python function does.
//   3.8: LOAD_CONST of AssertionError (there is no LOAD_ASSERTION_ERROR yet);
//        the line-number table is empty, or one step from the first line;
//   3.9: LOAD_ASSERTION_ERROR, and the same table;
//   3.10: the same bytecode, and a line table of one entry for it;
//   3.11 on: the bytecode, line table and exception table of
//        PyCode_NewEmpty, whose one entry (no columns) gives the line as an
//        offset from the first line; the same constructor takes the
//        qualified name and the exception table (PyUnstable_Code_New from
//        3.12).
// A code object of no parameters at its first line is PyCode_NewEmpty's own
// from 3.11.
inline PyCodeObject *code_new_raising(int argcount, int flags, PyObject *varnames, PyObject *filename,
                                      PyObject *name, int firstlineno, int line, PyObject *empty_tuple) noexcept {
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    int offset = line - firstlineno;
    if (offset < 0 || offset > 31) {
        firstlineno = line;
        offset = 0;
    }
#if PY_VERSION_HEX >= 0x030B0000
    const char *filename_text = PyUnicode_AsUTF8(filename);
    if (filename_text == nullptr)
        return nullptr;
    const char *name_text = PyUnicode_AsUTF8(name);
    if (name_text == nullptr)
        return nullptr;
    PyCodeObject *empty = PyCode_NewEmpty(filename_text, name_text, firstlineno);
    if (empty == nullptr || (argcount == 0 && nlocals == 0 && flags == 0 && offset == 0))
        return empty;
    Ref empty_code = Ref::steal(reinterpret_cast<PyObject *>(empty));
    Ref bytecode = Ref::steal(PyCode_GetCode(empty));
    if (!bytecode)
        return nullptr;
    Ref line_table = Ref::borrow(empty->co_linetable);
    if (offset != 0) {
        // The entry's first byte, then the offset as a signed varint: shifted
        // left by one, in one byte below 64.
        const char *entry = PyBytes_AS_STRING(empty->co_linetable);
        if (PyBytes_GET_SIZE(empty->co_linetable) != 2 || entry[1] != 0)
            return code_new_raising(argcount, flags, varnames, filename, name, line, line, empty_tuple);
        const char shifted[] = {entry[0], static_cast<char>(offset << 1)};
        line_table = Ref::steal(PyBytes_FromStringAndSize(shifted, sizeof(shifted)));
        if (!line_table)
            return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_New(argcount, 0, nlocals, empty->co_stacksize, flags, bytecode.get(), empty_tuple,
                               empty_tuple, varnames, empty_tuple, empty_tuple, filename, name, name,
                               firstlineno, line_table.get(), empty->co_exceptiontable);
#else
    return PyCode_New(argcount, 0, nlocals, empty->co_stacksize, flags, bytecode.get(), empty_tuple, empty_tuple,
                      varnames, empty_tuple, empty_tuple, filename, name, name, firstlineno, line_table.get(),
                      empty->co_exceptiontable);
#endif
#else
#if PY_VERSION_HEX >= 0x03090000
    static const unsigned char bytecode_text[] = {LOAD_ASSERTION_ERROR, 0, RAISE_VARARGS, 1};
    Ref consts = Ref::borrow(empty_tuple);
#else
    static const unsigned char bytecode_text[] = {LOAD_CONST, 0, RAISE_VARARGS, 1};
    Ref consts = Ref::steal(PyTuple_Pack(1, PyExc_AssertionError));
    if (!consts)
        return nullptr;
#endif
#if PY_VERSION_HEX >= 0x030A0000
    // The bytecode's length, then the line's offset.
    const char line_table_text[] = {sizeof(bytecode_text), static_cast<char>(offset)};
    Py_ssize_t line_table_size = sizeof(line_table_text);
#else
    // No step: the first line; else none of the bytecode, then the offset.
    const char line_table_text[] = {0, static_cast<char>(offset)};
    Py_ssize_t line_table_size = offset != 0 ? sizeof(line_table_text) : 0;
#endif
    Ref line_table = Ref::steal(PyBytes_FromStringAndSize(line_table_text, line_table_size));
    Ref bytecode = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytecode_text), sizeof(bytecode_text)));
    if (!line_table || !bytecode)
        return nullptr;
    return PyCode_New(argcount, 0, nlocals, 1, flags, bytecode.get(), consts.get(), empty_tuple, varnames,
                      empty_tuple, empty_tuple, filename, name, firstlineno, line_table.get());
#endif
}

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
// 3.11 and 3.12: the frame record up to its line field, as
// Include/internal/pycore_frame.h of both declares it. A new frame's
// instruction pointer stands before its first instruction, where it reports
// its code object's first line unless that field says otherwise, and no
// public call sets it.
struct FrameRecordPrefix {
    PyObject_HEAD
    PyFrameObject *f_back;
    void *f_frame;
    PyObject *f_trace;
    int f_lineno;
};
#endif

// A new frame of `code` with `globals` and no locals, reporting `line`: the
// line its code object's table gives the first instruction, where a frame
// that had run it would stand.
//   3.8-3.10: a frame of a code object without fast locals takes the globals
//        as its locals when given none; the frame drops them again, and
//        reading its locals then gives a new empty dict, as for a frame of a
//        function (PyFrame_FastToLocals makes one where there is none). 3.8
//        and 3.9 read the line at the last instruction, which is set to the
//        first; 3.10 reads the line field;
//   3.11, 3.12: the frame is opaque and has no locals; its line field is set
//        through the record's prefix above;
//   3.13, 3.14: a new frame stands at its first instruction;
//   3.15 on: a new frame stands in RESUME's inline cache, with no line in
//        the instrumented line lookup, and is moved to its first
//        instruction (frame_start.h).
inline PyFrameObject *frame_new_at_line(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals,
                                        int line) noexcept {
    PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
    if (frame == nullptr)
        return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    Py_CLEAR(frame->f_locals);
    frame->f_lasti = 0;
    frame->f_lineno = line;
#elif PY_VERSION_HEX < 0x030D0000
    reinterpret_cast<FrameRecordPrefix *>(frame)->f_lineno = line;
#else
    (void)line;
    frame_stand_at_first_instruction(frame);
#endif
    return frame;
}

} // namespace orlask::compat

// The declaration of a module's init function, the one exported symbol.
// PyMODINIT_FUNC exports it from 3.9 on; on 3.8 it leaves the visibility to
// the build, which hides every symbol.
#define ORLASK_MODINIT extern "C" __attribute__((visibility("default"))) PyObject *
