// The module's entry point: the initialisation sequence that makes the
// module, its constants and its namespace.
#include "common/compat.h"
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
// the namespace exists, and undoes the module table entry that the
// sequence made, so that a later import runs the initialisation again.
PyObject *init_fail(int script_line, bool entered_module_table) noexcept {
    ModuleState &state = module_state;
    state.error_position = {script_file_name, script_line, 0};
    if (state.module == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "init orlask");
        return nullptr;
    }
    if (state.module_dict != nullptr)
        add_traceback_entry("init orlask", 0, script_line, script_file_name);
    if (entered_module_table) {
        compat::PendingException pending;
        PyObject *table = PyImport_GetModuleDict();
        if (table != nullptr && PyDict_GetItemString(table, module_name_text) == state.module &&
            PyDict_DelItemString(table, module_name_text) < 0)
            PyErr_Clear();
    }
    PyObject *module = state.module;
    state.module = nullptr;
    Py_DECREF(module);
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
    if (check_interpreter_version() < 0)
        return init_fail(script_line_setup, false);
    if ((state.empty_tuple = PyTuple_New(0)) == nullptr)
        return init_fail(script_line_setup, false);
    if ((state.empty_bytes = PyBytes_FromStringAndSize("", 0)) == nullptr)
        return init_fail(script_line_setup, false);
    if ((state.function_type = fetch_shared_type(&function_type_object)) == nullptr)
        return init_fail(script_line_setup, false);
    if ((state.module = PyModule_Create2(&module_definition, PYTHON_API_VERSION)) == nullptr)
        return init_fail(script_line_setup, false);
    PyObject *dict = PyModule_GetDict(state.module);
    if (dict == nullptr)
        return init_fail(script_line_setup, false);
    Py_INCREF(dict);
    state.module_dict = dict;
    if ((state.builtins_module = PyImport_AddModule("builtins")) == nullptr)
        return init_fail(script_line_setup, false);
    if ((state.runtime_module = PyImport_AddModule(runtime_module_name)) == nullptr)
        return init_fail(script_line_setup, false);
    if (PyObject_SetAttrString(state.module, "__builtins__", state.builtins_module) < 0)
        return init_fail(script_line_setup, false);
    if (init_constants() < 0)
        return init_fail(script_line_setup, false);

    bool entered = false;
    PyObject *table = PyImport_GetModuleDict();
    if (table == nullptr)
        return init_fail(script_line_setup, false);
    if (PyDict_GetItemString(table, module_name_text) == nullptr) {
        if (PyDict_SetItemString(table, module_name_text, state.module) < 0)
            return init_fail(script_line_setup, false);
        entered = true;
    }

    if (init_cached_constants() < 0)
        return init_fail(script_line_setup, entered);
    if (PyDict_SetItem(state.module_dict, state.name_Author, state.text_author) < 0)
        return init_fail(script_line_author, entered);
    if (PyDict_SetItem(state.module_dict, state.name_Copyright, state.text_copyright) < 0)
        return init_fail(script_line_copyright, entered);
    if (PyDict_SetItem(state.module_dict, state.name_Version, state.float_one) < 0)
        return init_fail(script_line_version, entered);
    PyObject *sum = VintraFunction_New(state.function_type, &sum_method_record, 0, state.name_sum, nullptr,
                                       state.name_orlask, state.module_dict, state.sum_code);
    if (sum == nullptr)
        return init_fail(script_line_sum_def, entered);
    if (init_store_new(state.name_sum, sum) < 0)
        return init_fail(script_line_sum_def, entered);
    PyObject *test = PyDict_New();
    if (test == nullptr)
        return init_fail(script_line_setup, entered);
    if (init_store_new(state.name_test, test) < 0)
        return init_fail(script_line_setup, entered);
    return state.module;
}

} // namespace

} // namespace orlask

ORLASK_MODINIT PyInit_orlask() {
    return orlask::init_module();
}
