// The module's entry point: orlask's own steps of the initialisation, between
// the shared beginning and end of lifecycle.cpp: the module table entry, the
// cached constants, the namespace's entries and the script's lines.
#include "common/api.h"
#include "function/function.h"
#include "module/module.h"

namespace orlask {

namespace {

PyMethodDef module_method_table[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "orlask",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = module_method_table,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Where a failed initialisation leaves: adds the entry "init orlask" once
// the namespace exists, then undoes what the sequence changed
// (lifecycle.cpp), so that a later import runs the initialisation again and
// holds what one import holds.
PyObject *init_fail(InitAttempt &attempt, int script_line) noexcept {
    ModuleState &state = module_state;
    record_error_position(state.error_position, script_line, 0);
    if (state.module == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "init orlask");
        return nullptr;
    }
    if (attempt.dict_taken)
        add_traceback_entry(state.traceback, "init orlask", 0, script_line, script_line);
    init_undo(attempt);
    return nullptr;
}

// Stores a namespace entry, releasing the caller's reference to the value
// whether or not the store succeeded.
int init_store_new(PyObject *name, PyObject *value) noexcept {
    int result = PyDict_SetItem(module_state.module_dict, name, value);
    Py_DECREF(value);
    return result;
}

PyObject *init_module() noexcept {
    ModuleState &state = module_state;
    InitAttempt attempt;
    if (init_begin(&module_definition, attempt) < 0)
        return init_fail(attempt, script_line_setup);
    if (init_enter_module_table(attempt) < 0)
        return init_fail(attempt, script_line_setup);
    if (init_cached_constants() < 0)
        return init_fail(attempt, script_line_setup);
    if (PyDict_SetItem(state.module_dict, state.name_Author, state.text_author) < 0)
        return init_fail(attempt, script_line_author);
    if (PyDict_SetItem(state.module_dict, state.name_Copyright, state.text_copyright) < 0)
        return init_fail(attempt, script_line_copyright);
    if (PyDict_SetItem(state.module_dict, state.name_Version, state.float_one) < 0)
        return init_fail(attempt, script_line_version);
    PyObject *sum = VintraFunction_New(state.function_type, &sum_method_record, 0, state.name_sum, nullptr,
                                       state.name_orlask, state.module_dict, state.sum_code);
    if (sum == nullptr)
        return init_fail(attempt, script_line_sum_def);
    if (init_store_new(state.name_sum, sum) < 0)
        return init_fail(attempt, script_line_sum_def);
    PyObject *test = PyDict_New();
    if (test == nullptr)
        return init_fail(attempt, script_line_setup);
    if (init_store_new(state.name_test, test) < 0)
        return init_fail(attempt, script_line_setup);
    // Renderers find the script's lines from now on, where a line cache is
    // there to hold them: a traceback carried from another process shows
    // them before any failure here.
    if (register_script_lines_at_import(state.traceback) < 0)
        return init_fail(attempt, script_line_setup);
    return init_finish(attempt);
}

}  // namespace

}  // namespace orlask

ORLASK_MODINIT PyInit_orlask() {
    return orlask::init_module();
}
