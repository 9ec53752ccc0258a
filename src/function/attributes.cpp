// The attributes of the function type: names, doc, dict, globals, code,
// closure, defaults, annotations, the __module__ member and __reduce__.
#include "common/compat.h"
#include "function/function.h"

#include <structmember.h>  // T_OBJECT and PY_WRITE_RESTRICTED on every version

namespace orlask {

namespace {

VintraFunction *as_function(PyObject *object) noexcept {
    return reinterpret_cast<VintraFunction *>(object);
}

// A setter stores the new value with a reference of the record's own
// through Py_XSETREF: the old value is released only once the new one is in
// place, so that code run by the release finds it there.

int refuse(const char *message) noexcept {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
}

// Stores the value that a getter made and returns it with a reference for
// the caller; null stays null. Making it may have run a finalizer that
// filled the field meanwhile: that value is replaced like any other.
PyObject *field_fill(PyObject **field, PyObject *made) noexcept {
    if (made == nullptr)
        return nullptr;
    Py_XSETREF(*field, Py_NewRef(made));  // both references taken before a release can run code
    return made;
}

PyObject *function_get_doc(PyObject *self, void *) noexcept {
    VintraFunction *function = as_function(self);
    if (function->doc != nullptr)
        return Py_NewRef(function->doc);
    const char *doc = function->method_record->ml_doc;
    if (doc == nullptr)
        Py_RETURN_NONE;
    return field_fill(&function->doc, PyUnicode_FromString(doc));
}

int function_set_doc(PyObject *self, PyObject *value, void *) noexcept {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject *function_get_name(PyObject *self, void *) noexcept {
    VintraFunction *function = as_function(self);
    if (function->name != nullptr)
        return Py_NewRef(function->name);
    return field_fill(&function->name, PyUnicode_InternFromString(function->method_record->ml_name));
}

int function_set_name(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value))
        return refuse("__name__ must be set to a string object");
    Py_XSETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject *function_get_qualname(PyObject *self, void *) noexcept {
    return Py_NewRef(as_function(self)->qualified_name);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyUnicode_Check(value))
        return refuse("__qualname__ must be set to a string object");
    Py_XSETREF(as_function(self)->qualified_name, Py_NewRef(value));
    return 0;
}

PyObject *function_get_self(PyObject *self, void *) noexcept {
    PyObject *closure = as_function(self)->closure;
    return Py_NewRef(closure != nullptr ? closure : Py_None);
}

PyObject *function_get_dict(PyObject *self, void *) noexcept {
    VintraFunction *function = as_function(self);
    if (function->attribute_dict != nullptr)
        return Py_NewRef(function->attribute_dict);
    return field_fill(&function->attribute_dict, PyDict_New());
}

int function_set_dict(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr)
        return refuse("function's dictionary may not be deleted");
    if (!PyDict_Check(value))
        return refuse("setting function's dictionary to a non-dict");
    Py_XSETREF(as_function(self)->attribute_dict, Py_NewRef(value));
    return 0;
}

PyObject *function_get_globals(PyObject *self, void *) noexcept {
    return Py_NewRef(as_function(self)->globals);
}

PyObject *function_get_closure(PyObject *, void *) noexcept {
    Py_RETURN_NONE;
}

PyObject *function_get_code(PyObject *self, void *) noexcept {
    PyObject *code = as_function(self)->code;
    return Py_NewRef(code != nullptr ? code : Py_None);
}

// Fills both defaults fields from the builder's (defaults, kwdefaults).
int fill_defaults(PyObject *self) noexcept {
    VintraFunction *function = as_function(self);
    PyObject *built = function->defaults_builder(self);
    if (built == nullptr)
        return -1;
    Py_XSETREF(function->positional_defaults, Py_XNewRef(PyTuple_GET_ITEM(built, 0)));
    Py_XSETREF(function->keyword_defaults, Py_XNewRef(PyTuple_GET_ITEM(built, 1)));
    Py_DECREF(built);
    return 0;
}

PyObject *defaults_get(PyObject *self, PyObject *VintraFunction::*field) noexcept {
    VintraFunction *function = as_function(self);
    if (function->*field == nullptr) {
        if (function->defaults_builder == nullptr)
            Py_RETURN_NONE;
        if (fill_defaults(self) < 0)
            return nullptr;
    }
    return Py_NewRef(function->*field);
}

PyObject *function_get_defaults(PyObject *self, void *) noexcept {
    return defaults_get(self, &VintraFunction::positional_defaults);
}

int function_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr)
        value = Py_None;
    if (value != Py_None && !PyTuple_Check(value))
        return refuse("__defaults__ must be set to a tuple object");
    Py_XSETREF(as_function(self)->positional_defaults, Py_NewRef(value));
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
    Py_XSETREF(as_function(self)->keyword_defaults, Py_NewRef(value));
    return 0;
}

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
    VintraFunction *function = as_function(self);
    if (function->annotations != nullptr)
        return Py_NewRef(function->annotations);
    return field_fill(&function->annotations, PyDict_New());
}

int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None)
        value = nullptr;
    if (value != nullptr && !PyDict_Check(value))
        return refuse("__annotations__ must be set to a dict object");
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return PyUnicode_FromString(as_function(self)->method_record->ml_name);
}

} // namespace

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
    {.name = nullptr},
};

PyMemberDef function_member_table[] = {
    {.name = "__module__",
     .type = T_OBJECT,
     .offset = offsetof(VintraFunction, module_name),
     .flags = PY_WRITE_RESTRICTED,
     .doc = nullptr},
    {.name = nullptr},
};

PyMethodDef function_method_table[] = {
    {.ml_name = "__reduce__", .ml_meth = function_reduce, .ml_flags = METH_VARARGS, .ml_doc = nullptr},
    {.ml_name = nullptr},
};

} // namespace orlask
