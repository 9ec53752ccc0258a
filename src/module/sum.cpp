// The module's one function, sum(x, y): its method record, its code object
// and the binding of its arguments.
#include "common/api.h"
#include "common/code_objects.h"
#include "module/module.h"

namespace orlask {

namespace {

// Implementation lines of the failure sites, shown beside the function's
// name in traceback entries when the user switches them on. Fixed texts
// that users see, not positions in this source: they stay as they are when
// this file changes.
constexpr int impl_line_missing_y = 1046;
constexpr int impl_line_keywords = 1050;
constexpr int impl_line_count = 1063;
constexpr int impl_line_add = 1088;

PyObject **const sum_argument_names[] = {&module_state.name_x, &module_state.name_y, nullptr};

[[gnu::cold]] PyObject *sum_fail(int script_line, int impl_line) noexcept {
    record_error_position(module_state.error_position, script_line, impl_line);
    add_traceback_entry(module_state.traceback, "orlask.sum", impl_line, script_line, script_line_sum_def);
    return nullptr;
}

// The addition's entry marks `x + y` in its line and holds the arguments as
// its frame's locals, as a Python function's does. Borrowed: the caller
// keeps both arguments alive.
[[gnu::cold]] PyObject *sum_fail_add(PyObject *x, PyObject *y) noexcept {
    record_error_position(module_state.error_position, script_line_sum_add, impl_line_add);
    PyObject *const values[] = {x, y};
    const EntryLocals locals = {sum_argument_names, values, 2};
    add_traceback_entry(module_state.traceback, "orlask.sum", impl_line_add, script_line_sum_add,
                        script_line_sum_def, script_columns_sum_add, &locals);
    return nullptr;
}

[[gnu::cold]] PyObject *sum_fail_count(Py_ssize_t given, int impl_line) noexcept {
    raise_argument_count_error("sum", given);
    return sum_fail(script_line_sum_def, impl_line);
}

PyObject *sum_body(PyObject *x, PyObject *y) noexcept {
    PyObject *result = PyNumber_Add(x, y);
    if (result == nullptr)
        return sum_fail_add(x, y);
    return result;
}

// Binds what the positional arguments left to the keyword dict. `values`
// holds references of the binding's own: user code (a key's comparison, the
// addition) may empty the caller's dict while the values are in use.
PyObject *sum_bind_keywords_into(PyObject *keywords, Py_ssize_t given, PyObject **values) noexcept {
    Py_ssize_t bound_by_keyword = 0;
    if (given == 0) {
        int found = compat::dict_get_item_ref(keywords, module_state.name_x, &values[0]);
        if (found < 0)
            return sum_fail(script_line_sum_def, impl_line_count);
        if (found == 0)
            return sum_fail_count(given, impl_line_count);
        ++bound_by_keyword;
    }
    if (given < 2) {
        int found = compat::dict_get_item_ref(keywords, module_state.name_y, &values[1]);
        if (found < 0)
            return sum_fail(script_line_sum_def, impl_line_missing_y);
        if (found == 0)
            return sum_fail_count(1, impl_line_missing_y);
        ++bound_by_keyword;
    }
    // Counted after the lookups, whose comparisons may have changed the dict.
    Py_ssize_t remaining = PyDict_GET_SIZE(keywords) - bound_by_keyword;
    if (remaining > 0 && match_keyword_arguments(keywords, sum_argument_names, values, given, "sum") < 0)
        return sum_fail(script_line_sum_def, impl_line_keywords);
    return sum_body(values[0], values[1]);
}

// Apart from sum_entry so that a call without keywords keeps no frame of its
// own.
[[gnu::noinline]] PyObject *sum_bind_keywords(PyObject *args, PyObject *keywords) noexcept {
    // The names are gone with the interpreter that the state belonged to:
    // a finalizer of its very last collection may still call.
    if (!state_is_live(module_state)) {
        PyErr_SetString(PyExc_RuntimeError, "sum() called after its interpreter was finalized");
        return nullptr;
    }
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 2)
        return sum_fail_count(given, impl_line_count);
    PyObject *values[2] = {nullptr, nullptr};
    for (Py_ssize_t i = 0; i < given; ++i)
        values[i] = Py_NewRef(PyTuple_GET_ITEM(args, i));
    PyObject *result = sum_bind_keywords_into(keywords, given, values);
    Py_XDECREF(values[0]);
    Py_XDECREF(values[1]);
    return result;
}

// Borrowed: the caller's tuple keeps both arguments alive.
PyObject *sum_entry(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    if (keywords != nullptr)
        return sum_bind_keywords(args, keywords);
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given != 2)
        return sum_fail_count(given, impl_line_count);
    return sum_body(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
}

}  // namespace

PyMethodDef sum_method_record = {
    .ml_name = "sum",
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_entry)),
    .ml_flags = METH_VARARGS | METH_KEYWORDS,
    .ml_doc = nullptr,
};

int init_cached_constants() noexcept {
    ModuleState &state = module_state;
    PyObject *varnames = PyTuple_Pack(2, state.name_x, state.name_y);
    if (varnames == nullptr)
        return -1;
    Py_XSETREF(state.sum_varnames, varnames);
    PyObject *code = reinterpret_cast<PyObject *>(compat::code_new_raising(
        2, CO_OPTIMIZED | CO_NEWLOCALS, state.sum_varnames, state.text_script_file, state.name_sum,
        script_line_sum_def, script_line_sum_def, compat::no_columns, state.empty_tuple));
    if (code == nullptr)
        return -1;
    Py_XSETREF(state.sum_code, code);
    return 0;
}

}  // namespace orlask
