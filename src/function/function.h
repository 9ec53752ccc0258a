// The module's function type: its record, its constructor, its attribute
// tables and its sharing between the modules of one runtime version.
#pragma once

#include <Python.h>
#include <cstdint>

namespace orlask {

// Binding flags of a function.
enum : int32_t {
    FLAG_STATIC_METHOD = 1,
    FLAG_CLASS_METHOD = 2,
    FLAG_SELF_FROM_ARGS = 4,
};

// The record of one function object. Its layout is shared by every module of
// the runtime version: the registry refuses a type of another size, and every
// field exists in every record.
struct VintraFunction {
    PyObject_HEAD
    PyMethodDef *method_record;  // static, outlives the function
    PyObject *call_self;         // not counted: the function itself
    PyObject *module_name;
    PyObject *weak_references;
    PyObject *attribute_dict;
    PyObject *name;
    PyObject *qualified_name;  // never null while live
    PyObject *doc;
    PyObject *globals;  // never null while live
    PyObject *code;
    PyObject *closure;
    PyObject *owning_class;
    void *defaults_storage;  // from PyObject_Malloc: defaults_slot_count owned slots, then opaque data
    int32_t defaults_slot_count;
    int32_t flags;
    PyObject *positional_defaults;
    PyObject *keyword_defaults;
    PyObject *(*defaults_builder)(PyObject *function);  // a new (defaults, kwdefaults) tuple
    PyObject *annotations;
};

// This module's own copy of the type; used only when it is the one published.
extern PyTypeObject function_type_object;

extern PyGetSetDef function_getset_table[];
extern PyMemberDef function_member_table[];
extern PyMethodDef function_method_table[];

// A new function object of `type`, tracked by the collector; `closure`,
// `module_name` and `code` may be null.
PyObject *VintraFunction_New(PyTypeObject *type, PyMethodDef *method_record, int flags, PyObject *qualname,
                             PyObject *closure, PyObject *module_name, PyObject *globals,
                             PyObject *code) noexcept;

// The function type to use: the one published for this runtime version, or
// `type` itself, readied and published when none is.
PyTypeObject *fetch_shared_type(PyTypeObject *type) noexcept;

} // namespace orlask
