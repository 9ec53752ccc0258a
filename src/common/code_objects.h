// The code objects and frames of traceback entries: a code object whose
// bytecode raises, describing a function and reporting a line of its body,
// and a frame of it that stands at that line. Each version's way of making
// them is one flat path, chosen once below.
#pragma once

#include <Python.h>
#include <frameobject.h>  // PyFrame_New, and the frame record before 3.11
#if PY_VERSION_HEX < 0x030B0000
#include <opcode.h>  // the opcodes of the raising bytecode before 3.11
#endif

#include "api.h"          // Py_NewRef before 3.10
#include "frame_start.h"  // the first instruction of a new frame, 3.15 on
#include "ref.h"          // the owning reference, beside this file

namespace orlask::compat {

// The columns of an expression in its line, as a Python code object's
// positions give them: offsets of UTF-8 bytes from the line's start, `end`
// past the expression's last; `start` -1 for none.
struct LineColumns {
    int start;
    int end;
};
inline constexpr LineColumns no_columns = {-1, -1};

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
//        offset from the first line, or a table of long-form entries over
//        the whole bytecode where there are columns; the same constructor
//        takes the qualified name and the exception table
//        (PyUnstable_Code_New from 3.12).
// From 3.11 its positions give every instruction the `columns` of that line
// as well, when it has any, as a Python function's positions give the
// expression that fails; before 3.11 line tables carry no columns. A code
// object of no parameters at its first line, without columns, is
// PyCode_NewEmpty's own from 3.11.
PyCodeObject *code_new_raising(int argcount, int flags, PyObject *varnames, PyObject *filename, PyObject *name,
                               int firstlineno, int line, LineColumns columns, PyObject *empty_tuple) noexcept;

// The offset of `line` below `firstlineno` that a raising code object's line
// table gives, 0 to 31; a line outside that range becomes the first line
// itself. Every version.
inline int raising_code_line_offset(int &firstlineno, int line) noexcept {
    int offset = line - firstlineno;
    if (offset < 0 || offset > 31) {
        firstlineno = line;
        offset = 0;
    }
    return offset;
}

#if PY_VERSION_HEX >= 0x030B0000
// 3.11 on: PyCode_NewEmpty's code object of `name` in `filename` at
// `firstlineno`, whose bytecode raises.
inline PyCodeObject *code_new_empty(PyObject *filename, PyObject *name, int firstlineno) noexcept {
    const char *filename_text = PyUnicode_AsUTF8(filename);
    if (filename_text == nullptr)
        return nullptr;
    const char *name_text = PyUnicode_AsUTF8(name);
    if (name_text == nullptr)
        return nullptr;
    return PyCode_NewEmpty(filename_text, name_text, firstlineno);
}

// 3.11 on: whether the line table of PyCode_NewEmpty's code object is the
// one entry, of two bytes and no columns, whose line offset can be moved.
inline bool line_table_is_one_entry(PyCodeObject *empty) noexcept {
    return PyBytes_GET_SIZE(empty->co_linetable) == 2 && PyBytes_AS_STRING(empty->co_linetable)[1] == 0;
}

// 3.11 on: that one entry, giving the line `offset` (1 to 31) below the
// first: its first byte, then the offset as a signed varint, shifted left by
// one, in one byte below 64.
inline PyObject *line_table_for(PyCodeObject *empty, int offset) noexcept {
    const char shifted[] = {PyBytes_AS_STRING(empty->co_linetable)[0], static_cast<char>(offset << 1)};
    return PyBytes_FromStringAndSize(shifted, sizeof(shifted));
}

// 3.11 on: the bytes of one code unit, an instruction or a cache entry.
inline constexpr Py_ssize_t code_unit_size = 2;

// 3.11 on: the bytes of `value` as a varint of the location table, six bits
// a byte from the lowest, 0x40 on every byte but the last; `out` null counts
// them only.
inline int location_varint(unsigned value, unsigned char *out) noexcept {
    int size = 0;
    for (; value >= 0x40; value >>= 6, ++size) {
        if (out != nullptr)
            out[size] = static_cast<unsigned char>(0x40 | (value & 0x3F));
    }
    if (out != nullptr)
        out[size] = static_cast<unsigned char>(value);
    return size + 1;
}

// 3.11 on: one long-form entry of the location table for `units` (1 to 8)
// code units, written to `out` unless it is null; its size. The first byte
// holds the kind and the units less one; then the line's offset from the
// entry before (a signed varint, the magnitude shifted left by one), the end
// line's offset from the line (0), and each column plus one, 0 being none.
inline int location_long_entry(int units, int line_offset, LineColumns columns, unsigned char *out) noexcept {
    unsigned char first = static_cast<unsigned char>(0x80 | (PY_CODE_LOCATION_INFO_LONG << 3) | (units - 1));
    unsigned signed_offset =
        line_offset < 0 ? (static_cast<unsigned>(-line_offset) << 1) | 1 : static_cast<unsigned>(line_offset) << 1;
    int size = 0;
    if (out != nullptr)
        out[size] = first;
    ++size;
    size += location_varint(signed_offset, out != nullptr ? out + size : nullptr);
    size += location_varint(0, out != nullptr ? out + size : nullptr);
    size += location_varint(static_cast<unsigned>(columns.start) + 1, out != nullptr ? out + size : nullptr);
    size += location_varint(static_cast<unsigned>(columns.end) + 1, out != nullptr ? out + size : nullptr);
    return size;
}

// 3.11 on: a location table that gives each of `code_units` code units (the
// whole bytecode, its caches included) the line `offset` below the first and
// the columns, in entries of up to 8 units: wherever a frame of the code
// stands, it reports them.
inline PyObject *line_table_with_columns(Py_ssize_t code_units, int offset, LineColumns columns) noexcept {
    Py_ssize_t size = 0;
    for (Py_ssize_t done = 0; done < code_units; done += 8) {
        int units = static_cast<int>(code_units - done < 8 ? code_units - done : 8);
        size += location_long_entry(units, done == 0 ? offset : 0, columns, nullptr);
    }
    PyObject *table = PyBytes_FromStringAndSize(nullptr, size);
    if (table == nullptr)
        return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(table));
    for (Py_ssize_t done = 0; done < code_units; done += 8) {
        int units = static_cast<int>(code_units - done < 8 ? code_units - done : 8);
        out += location_long_entry(units, done == 0 ? offset : 0, columns, out);
    }
    return table;
}

// 3.11 on: a code object like PyCode_NewEmpty's `empty` (its stack size and
// exception table) with the given parameters, bytecode and line table. 3.11:
// PyCode_New; 3.12 on: the same constructor as PyUnstable_Code_New.
inline PyCodeObject *code_new_like(PyCodeObject *empty, int argcount, int nlocals, int flags, PyObject *bytecode,
                                   PyObject *varnames, PyObject *filename, PyObject *name, int firstlineno,
                                   PyObject *line_table, PyObject *empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_New(argcount, 0, nlocals, empty->co_stacksize, flags, bytecode, empty_tuple,
                               empty_tuple, varnames, empty_tuple, empty_tuple, filename, name, name, firstlineno,
                               line_table, empty->co_exceptiontable);
#else
    return PyCode_New(argcount, 0, nlocals, empty->co_stacksize, flags, bytecode, empty_tuple, empty_tuple,
                      varnames, empty_tuple, empty_tuple, filename, name, name, firstlineno, line_table,
                      empty->co_exceptiontable);
#endif
}
#else
// 3.8: LOAD_CONST of AssertionError; 3.9, 3.10: LOAD_ASSERTION_ERROR.
inline constexpr unsigned char raising_bytecode[] = {
#if PY_VERSION_HEX >= 0x03090000
    LOAD_ASSERTION_ERROR, 0, RAISE_VARARGS, 1
#else
    LOAD_CONST, 0, RAISE_VARARGS, 1
#endif
};

// A new reference to the constants of raising_bytecode. 3.8: AssertionError,
// which its LOAD_CONST loads; 3.9, 3.10: none, the empty tuple.
inline PyObject *raising_consts(PyObject *empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return Py_NewRef(empty_tuple);
#else
    (void)empty_tuple;
    return PyTuple_Pack(1, PyExc_AssertionError);
#endif
}

// The line table that maps raising_bytecode to the line `offset` (0 to 31)
// below the first. 3.10: the bytecode's length, then the line's offset;
// 3.8, 3.9: no step for the first line, else none of the bytecode, then the
// offset.
inline PyObject *line_table_for(int offset) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    const char table[] = {sizeof(raising_bytecode), static_cast<char>(offset)};
    Py_ssize_t size = sizeof(table);
#else
    const char table[] = {0, static_cast<char>(offset)};
    Py_ssize_t size = offset != 0 ? sizeof(table) : 0;
#endif
    return PyBytes_FromStringAndSize(table, size);
}
#endif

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

// A new frame of `code` with `globals` and `locals` (a dict, or null for
// none), reporting `line`: the line its code object's table gives the first
// instruction, where a frame that had run it would stand. `code` has no fast
// locals and is not optimized: on every version the frame holds `locals`
// with a reference of its own, and its f_locals is that very dict.
//   3.8-3.10: a frame of a code object without fast locals takes the globals
//        as its locals when given none; the frame drops them again, and
//        reading its locals then gives a new empty dict, as for a frame of a
//        function (PyFrame_FastToLocals makes one where there is none). 3.8
//        and 3.9 read the line at the last instruction, which is set to the
//        first; 3.10 reads the line field;
//   3.11, 3.12: the frame is opaque; its line field is set through the
//        record's prefix above;
//   3.13, 3.14: a new frame stands at its first instruction;
//   3.15 on: a new frame stands in RESUME's inline cache, with no line in
//        the instrumented line lookup, and is moved to its first
//        instruction (frame_start.h).
inline PyFrameObject *frame_new_at_line(PyThreadState *thread_state, PyCodeObject *code, PyObject *globals,
                                        PyObject *locals, int line) noexcept {
    PyFrameObject *frame = PyFrame_New(thread_state, code, globals, locals);
    if (frame == nullptr)
        return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    if (locals == nullptr)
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

}  // namespace orlask::compat
