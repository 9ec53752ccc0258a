// Traceback entries: a frame of a synthetic code object that names the
// script file, the script line and the failing function.
#include "common/compat.h"
#include "module/module.h"
#include "traceback/traceback.h"

namespace orlask {

namespace {

// The switch's value, or null when it is absent or cannot be read. Runs
// with no exception pending.
PyObject *switch_read(PyObject *runtime_module, PyObject *name) noexcept {
    // No public call reads an instance dict without running attribute
    // lookup, and the switch must never run user code beyond its truth test.
    PyObject **dict = _PyObject_GetDictPtr(runtime_module);
    if (dict != nullptr) {
        if (*dict == nullptr)
            return nullptr;
        PyObject *value = PyDict_GetItem(*dict, name);
        Py_XINCREF(value);
        return value;
    }
    getattrofunc getattro = Py_TYPE(runtime_module)->tp_getattro;
    PyObject *attribute =
        getattro != nullptr ? getattro(runtime_module, name) : PyObject_GetAttr(runtime_module, name);
    if (attribute == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *value = PyObject_Not(attribute) ? Py_False : Py_True;
    Py_DECREF(attribute);
    Py_INCREF(value);
    return value;
}

} // namespace

int implementation_line_for_traceback(PyThreadState *, int impl_line) noexcept {
    compat::PendingException pending;
    PyObject *runtime_module = module_state.runtime_module;
    PyObject *name = module_state.name_cline_in_traceback;
    PyObject *value = switch_read(runtime_module, name);
    int shown = 0;
    if (value == nullptr)
        PyObject_SetAttr(runtime_module, name, Py_False);
    else if (!PyObject_Not(value))
        shown = impl_line;
    Py_XDECREF(value);
    return shown;
}

PyCodeObject *make_traceback_code(const char *function_name, int impl_line, int script_line,
                                  const char *script_file) noexcept {
    PyObject *filename = PyUnicode_FromString(script_file);
    if (filename == nullptr)
        return nullptr;
    PyObject *name = impl_line != 0 ? PyUnicode_FromFormat("%s (%s:%d)", function_name,
                                                           implementation_file_name, impl_line)
                                    : PyUnicode_FromString(function_name);
    if (name == nullptr) {
        Py_DECREF(filename);
        return nullptr;
    }
    PyCodeObject *code = compat::code_new_at_line(filename, name, script_line, module_state.empty_bytes,
                                                  module_state.empty_tuple);
    Py_DECREF(filename);
    Py_DECREF(name);
    return code;
}

void add_traceback_entry(const char *function_name, int impl_line, int script_line,
                         const char *script_file) noexcept {
    PyThreadState *thread_state = PyThreadState_Get();
    int shown = impl_line != 0 ? implementation_line_for_traceback(thread_state, impl_line) : 0;
    int key = shown != 0 ? -shown : script_line;
    PyCodeObject *code = code_cache_find(key);
    if (code == nullptr) {
        code = make_traceback_code(function_name, shown, script_line, script_file);
        if (code == nullptr)
            return;
        code_cache_insert(key, code);
    }
    PyFrameObject *frame = compat::frame_new_at_line(thread_state, code, module_state.module_dict, script_line);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
    Py_DECREF(code);
}

} // namespace orlask
