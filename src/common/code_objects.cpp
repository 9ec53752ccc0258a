// The raising code objects of traceback entries: one flat path for each
// version, built from the helpers of code_objects.h.
#include "common/code_objects.h"

namespace orlask::compat {

#if PY_VERSION_HEX >= 0x030B0000
// 3.11 on: from PyCode_NewEmpty's code object.
PyCodeObject *code_new_raising(int argcount, int flags, PyObject *varnames, PyObject *filename, PyObject *name,
                               int firstlineno, int line, LineColumns columns, PyObject *empty_tuple) noexcept {
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    int offset = raising_code_line_offset(firstlineno, line);
    Ref empty = Ref::steal(reinterpret_cast<PyObject *>(code_new_empty(filename, name, firstlineno)));
    if (!empty)
        return nullptr;
    auto *empty_code = reinterpret_cast<PyCodeObject *>(empty.get());
    bool has_columns = columns.start >= 0;
    // With columns the whole table is built anew from the bytecode's length, so the form of the
    // existing one matters only without them.
    if (offset != 0 && !has_columns && !line_table_is_one_entry(empty_code)) {
        // A table of another form: the code object begins at the line.
        firstlineno = line;
        offset = 0;
        empty = Ref::steal(reinterpret_cast<PyObject *>(code_new_empty(filename, name, firstlineno)));
        if (!empty)
            return nullptr;
        empty_code = reinterpret_cast<PyCodeObject *>(empty.get());
    }
    // Tested after the fallback above, which may have just brought the offset to 0.
    if (argcount == 0 && nlocals == 0 && flags == 0 && offset == 0 && !has_columns)
        return reinterpret_cast<PyCodeObject *>(empty.release());
    Ref bytecode = Ref::steal(PyCode_GetCode(empty_code));
    if (!bytecode)
        return nullptr;
    // Counts the inline caches too, since the location table has to cover the whole bytecode: 8
    // bytes are 4 units.
    Py_ssize_t code_units = PyBytes_GET_SIZE(bytecode.get()) / code_unit_size;
    Ref line_table = has_columns   ? Ref::steal(line_table_with_columns(code_units, offset, columns))
                     : offset != 0 ? Ref::steal(line_table_for(empty_code, offset))
                                   : Ref::borrow(empty_code->co_linetable);
    if (!line_table)
        return nullptr;
    // The empty code object stays owned until this returns, because its stack size and exception
    // table are read here.
    return code_new_like(empty_code, argcount, nlocals, flags, bytecode.get(), varnames, filename, name,
                         firstlineno, line_table.get(), empty_tuple);
}
#else
// 3.8-3.10: from the bytecode and line table made here; no line table of
// theirs carries columns.
PyCodeObject *code_new_raising(int argcount, int flags, PyObject *varnames, PyObject *filename, PyObject *name,
                               int firstlineno, int line, LineColumns columns, PyObject *empty_tuple) noexcept {
    (void)columns;
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    // As on 3.11, this may move firstlineno to the line, so it comes before PyCode_New reads it.
    int offset = raising_code_line_offset(firstlineno, line);
    Ref consts = Ref::steal(raising_consts(empty_tuple));
    if (!consts)
        return nullptr;
    Ref line_table = Ref::steal(line_table_for(offset));
    Ref bytecode = Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(raising_bytecode), sizeof(raising_bytecode)));
    if (!line_table || !bytecode)
        return nullptr;
    // A stack of 1 is enough: the bytecode pushes just the exception class, which RAISE_VARARGS
    // then takes.
    return PyCode_New(argcount, 0, nlocals, 1, flags, bytecode.get(), consts.get(), empty_tuple, varnames,
                      empty_tuple, empty_tuple, filename, name, firstlineno, line_table.get());
}
#endif

}  // namespace orlask::compat
