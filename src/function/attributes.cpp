// The attributes of the function type: names, doc, dict, globals, code,
// closure, defaults, annotations, the __module__ member and __reduce__.
#include "common/api.h"
#include "common/threads.h"
#include "function/function.h"

#include <structmember.h>  // T_OBJECT and PY_WRITE_RESTRICTED on every version

namespace orlask {

namespace {

VintraFunction *as_function(PyObject *object) noexcept {
    return reinterpret_cast<VintraFunction *>(object);
}

// The record's fields are read and written here under their guard, the
// function's critical section (function.h). A setter releases the old value
// only after the section ends, so that code run by the release finds the new
// value in place and runs with no section held.

using Field = PyObject *VintraFunction::*;

int refuse(const char *message) noexcept {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
}

// The field's value with a reference for the caller, or null when empty.
PyObject *field_get(PyObject *self, Field field) noexcept {
    PyObject *value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    value = Py_XNewRef(as_function(self)->*field);
    Py_END_CRITICAL_SECTION();
    return value;
}

// Stores `value` (borrowed, or null to empty the field).
void field_set(PyObject *self, Field field, PyObject *value) noexcept {
    PyObject *old = nullptr;
    Py_XINCREF(value);
    Py_BEGIN_CRITICAL_SECTION(self);
    old = as_function(self)->*field;
    as_function(self)->*field = value;
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

// Fills the empty field with `made` (a new reference, or null for a failure
// to make it) and returns the field's value with a reference for the
// caller. When another thread, or a finalizer that making the value ran,
// filled the field first, that value stays and `made` is released: every
// read sees one object.
PyObject *field_fill(PyObject *self, Field field, PyObject *made) noexcept {
    if (made == nullptr)
        return nullptr;
    PyObject *value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    PyObject *&slot = as_function(self)->*field;
    if (slot == nullptr) {
        slot = made;
        made = nullptr;
    }
    value = Py_NewRef(slot);
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(made);
    return value;
}

PyObject *function_get_doc(PyObject *self, void *) noexcept {
    if (PyObject *doc = field_get(self, &VintraFunction::doc))
        return doc;
    const char *doc = as_function(self)->method_record->ml_doc;
    if (doc == nullptr)
        Py_RETURN_NONE;
    return field_fill(self, &VintraFunction::doc, PyUnicode_FromString(doc));
}

int function_set_doc(PyObject *self, PyObject *value, void *) noexcept {
    field_set(self, &VintraFunction::doc, value != nullptr ? value : Py_None);
    return 0;
}

PyObject *function_get_name(PyObject *self, void *) noexcept {
    if (PyObject *name = field_get(self, &VintraFunction::name))
        return name;
    return field_fill(self, &VintraFunction::name,
                      PyUnicode_InternFromString(as_function(self)->method_record->ml_name));
}

int function_set_name(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value))
        return refuse("__name__ must be set to a string object");
    field_set(self, &VintraFunction::name, value);
    return 0;
}

// A value, or None for an empty field (a field that the collector cleared).
PyObject *field_get_or_none(PyObject *self, Field field) noexcept {
    PyObject *value = field_get(self, field);
    return value != nullptr ? value : Py_NewRef(Py_None);
}

PyObject *function_get_qualname(PyObject *self, void *) noexcept {
    return field_get_or_none(self, &VintraFunction::qualified_name);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value))
        return refuse("__qualname__ must be set to a string object");
    field_set(self, &VintraFunction::qualified_name, value);
    return 0;
}

PyObject *function_get_self(PyObject *self, void *) noexcept {
    return field_get_or_none(self, &VintraFunction::closure);
}

PyObject *function_get_dict(PyObject *self, void *) noexcept {
    if (PyObject *dict = field_get(self, &VintraFunction::attribute_dict))
        return dict;
    return field_fill(self, &VintraFunction::attribute_dict, PyDict_New());
}

int function_set_dict(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr)
        return refuse("function's dictionary may not be deleted");
    if (!PyDict_Check(value))
        return refuse("setting function's dictionary to a non-dict");
    field_set(self, &VintraFunction::attribute_dict, value);
    return 0;
}

PyObject *function_get_globals(PyObject *self, void *) noexcept {
    return field_get_or_none(self, &VintraFunction::globals);
}

PyObject *function_get_closure(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}

PyObject *function_get_code(PyObject *self, void *) noexcept {
    return field_get_or_none(self, &VintraFunction::code);
}

// Fills both defaults fields from the builder's (defaults, kwdefaults). The
// builder, another module's code, runs with no section held.
int fill_defaults(PyObject *self) noexcept {
    VintraFunction *function = as_function(self);
    PyObject *built = function->defaults_builder(self);
    if (built == nullptr)
        return -1;
    PyObject *old_defaults = nullptr;
    PyObject *old_kwdefaults = nullptr;
    Py_BEGIN_CRITICAL_SECTION(self);
    old_defaults = function->positional_defaults;
    old_kwdefaults = function->keyword_defaults;
    function->positional_defaults = Py_XNewRef(PyTuple_GET_ITEM(built, 0));
    function->keyword_defaults = Py_XNewRef(PyTuple_GET_ITEM(built, 1));
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old_defaults);
    Py_XDECREF(old_kwdefaults);
    Py_DECREF(built);
    return 0;
}

PyObject *defaults_get(PyObject *self, Field field) noexcept {
    if (PyObject *value = field_get(self, field))
        return value;
    if (as_function(self)->defaults_builder == nullptr)
        Py_RETURN_NONE;
    if (fill_defaults(self) < 0)
        return nullptr;
    return field_get_or_none(self, field);
}

PyObject *function_get_defaults(PyObject *self, void *) noexcept {
    return defaults_get(self, &VintraFunction::positional_defaults);
}

int function_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr)
        value = Py_None;
    if (value != Py_None && !PyTuple_Check(value))
        return refuse("__defaults__ must be set to a tuple object");
    field_set(self, &VintraFunction::positional_defaults, value);
    return 0;
}

PyObject *function_get_kwdefaults(PyObject *self, void *) noexcept {
    return defaults_get(self, &VintraFunction::keyword_defaults);
}

int function_set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr)
        value = Py_None;
    if (value != Py_None && !PyDict_Check(value))
        return refuse("__kwdefaults__ must be set to a dict object");
    field_set(self, &VintraFunction::keyword_defaults, value);
    return 0;
}

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
    if (PyObject *annotations = field_get(self, &VintraFunction::annotations))
        return annotations;
    return field_fill(self, &VintraFunction::annotations, PyDict_New());
}

int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None)
        value = nullptr;
    if (value != nullptr && !PyDict_Check(value))
        return refuse("__annotations__ must be set to a dict object");
    field_set(self, &VintraFunction::annotations, value);
    return 0;
}

#ifdef Py_GIL_DISABLED
// __module__ as a computed attribute with the rules of a T_OBJECT member (an
// empty field reads None, any object is stored, a deletion empties it): the
// interpreter's member access reads such a field without the object's lock.
PyObject *function_get_module(PyObject *self, void *) noexcept {
    return field_get_or_none(self, &VintraFunction::module_name);
}

int function_set_module(PyObject *self, PyObject *value, void *) noexcept {
    field_set(self, &VintraFunction::module_name, value);
    return 0;
}
#endif

PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return PyUnicode_FromString(as_function(self)->method_record->ml_name);
}

}  // namespace

PyGetSetDef function_getset_table[] = {
    {.name = "func_doc", .get = function_get_doc, .set = function_set_doc},
    {.name = "__doc__", .get = function_get_doc, .set = function_set_doc},
    {.name = "func_name", .get = function_get_name, .set = function_set_name},
    {.name = "__name__", .get = function_get_name, .set = function_set_name},
    {.name = "__qualname__", .get = function_get_qualname, .set = function_set_qualname},
    {.name = "__self__", .get = function_get_self},
    {.name = "func_dict", .get = function_get_dict, .set = function_set_dict},
    {.name = "__dict__", .get = function_get_dict, .set = function_set_dict},
    {.name = "func_globals", .get = function_get_globals},
    {.name = "__globals__", .get = function_get_globals},
    {.name = "func_closure", .get = function_get_closure},
    {.name = "__closure__", .get = function_get_closure},
    {.name = "func_code", .get = function_get_code},
    {.name = "__code__", .get = function_get_code},
    {.name = "func_defaults", .get = function_get_defaults, .set = function_set_defaults},
    {.name = "__defaults__", .get = function_get_defaults, .set = function_set_defaults},
    {.name = "__kwdefaults__", .get = function_get_kwdefaults, .set = function_set_kwdefaults},
    {.name = "__annotations__", .get = function_get_annotations, .set = function_set_annotations},
#ifdef Py_GIL_DISABLED
    {.name = "__module__", .get = function_get_module, .set = function_set_module},
#endif
    {.name = nullptr},
};

PyMemberDef function_member_table[] = {
#ifndef Py_GIL_DISABLED
    {.name = "__module__",
     .type = T_OBJECT,
     .offset = offsetof(VintraFunction, module_name),
     .flags = PY_WRITE_RESTRICTED,
     .doc = nullptr},
#endif
    {.name = nullptr},
};

#ifdef Py_GIL_DISABLED
// The interpreter's generic attribute access reads the record's dict slot
// and takes its reference without the object's lock, so a __dict__ replaced
// meanwhile could be freed under it. This hands it the dict instead, taken
// with a reference under the function's critical section, or an empty dict
// of its own while the function has none. No public call takes the dict
// to use: _PyObject_GenericGetAttrWithDict and its setter are the
// interpreter's own.
PyObject *function_getattro(PyObject *self, PyObject *name) noexcept {
    PyObject *dict = field_get(self, &VintraFunction::attribute_dict);
    if (dict == nullptr && (dict = PyDict_New()) == nullptr)
        return nullptr;
    PyObject *value = _PyObject_GenericGetAttrWithDict(self, name, dict, 0);
    Py_DECREF(dict);
    return value;
}
#endif

// A first attribute makes the function's dict. The interpreter's generic
// setter makes it while the slot is empty and stores it after, and making a
// dict can run a collection, whose finalizers let another thread in (with
// the GIL too) to make and fill a dict of its own, which the store then
// drops with that thread's attribute. Here the dict that holds the
// attribute becomes the function's only when the slot is still empty, on
// every build; on a free-threaded one the dict is also taken with a
// reference under the function's critical section, as the getter does.
int function_setattro(PyObject *self, PyObject *name, PyObject *value) noexcept {
    PyObject *dict = field_get(self, &VintraFunction::attribute_dict);
    if (dict != nullptr) {
        int result = _PyObject_GenericSetAttrWithDict(self, name, value, dict);
        Py_DECREF(dict);
        return result;
    }
    // Without a dict yet: one is kept only when the attribute went there,
    // not to a computed attribute of the type.
    PyObject *made = PyDict_New();
    if (made == nullptr)
        return -1;
    int result = _PyObject_GenericSetAttrWithDict(self, name, value, made);
    if (result < 0 || PyDict_GET_SIZE(made) == 0) {
        Py_DECREF(made);
        return result;
    }
    dict = field_fill(self, &VintraFunction::attribute_dict, Py_NewRef(made));
    // Another thread gave the function its dict first: the value goes there.
    if (dict != made)
        result = _PyObject_GenericSetAttrWithDict(self, name, value, dict);
    Py_DECREF(dict);
    Py_DECREF(made);
    return result;
}

PyMethodDef function_method_table[] = {
    {.ml_name = "__reduce__", .ml_meth = function_reduce, .ml_flags = METH_VARARGS, .ml_doc = nullptr},
    {.ml_name = nullptr},
};

}  // namespace orlask
