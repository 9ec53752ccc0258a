// The module's function type: its record, its constructor, its attribute
// tables and its sharing between the modules of one runtime version.
#pragma once

#include <Python.h>
#include <cstdint>

namespace orlask {

// The version of the record's layout, shared by every module that carries
// this runtime version: the registry's name is made from it, so that modules
// of another version never adopt this type nor hand it records it cannot
// read. Change it with any change to VintraFunction (a field added, removed,
// moved or given another domain), to the binding flags, or to what a slot
// or attribute routine expects of a field.
#define ORLASK_LAYOUT_VERSION "0_27_3"

// Binding flags of a function.
enum : int32_t {
    FLAG_STATIC_METHOD = 1,
    FLAG_CLASS_METHOD = 2,
    FLAG_SELF_FROM_ARGS = 4,
};

// The bits of a method record's ml_flags that select its calling convention
// here: the four conventions that the call knows. The bits above them
// (METH_CLASS, METH_STATIC, METH_COEXIST, METH_FASTCALL and on) take no part.
inline constexpr int calling_convention_mask = METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O;

// The record of one function object. Its layout is shared by every module of
// the runtime version: the registry refuses a type of another size, and every
// field exists in every record. Fields marked "layout" are set by no routine
// of this module; they are kept because functions made by another module of
// the version may carry them, and this module's routines may serve those.
//
// Guard: on free-threaded builds the object fields that attributes read and
// write (ORLASK_FUNCTION_OWNED below) are read and written under the
// function's own critical section, since another thread may replace a value
// and release the old one meanwhile; a new value is stored with a reference
// of the record's own and the old one released after the section ends.
// `weak_references` is the interpreter's, written by its weak references
// under their own guard. The other fields are written only while the
// function is made, before any other thread can see it. With the GIL the
// section is nothing.
struct VintraFunction {
    PyObject_HEAD
    PyMethodDef *method_record;     // the entry, name and doc; static, outlives the function
    PyObject *call_self;            // the self of an unbound call: the function itself, not counted
    PyObject *module_name;          // the __module__ attribute: NULL or any object
    PyObject *weak_references;      // NULL or the list of weak references
    PyObject *attribute_dict;       // the __dict__ attribute: NULL or a dict
    PyObject *name;                 // the __name__ attribute: NULL until first read or set, then a str
    PyObject *qualified_name;       // the __qualname__ attribute: a str, never NULL while live
    PyObject *doc;                  // the __doc__ attribute: NULL until first read or set, then any object
    PyObject *globals;              // the __globals__ attribute: a dict, never NULL while live
    PyObject *code;                 // the __code__ attribute: NULL or a code object
    PyObject *closure;              // the __self__ attribute, not handed to the entry: NULL or any object
    PyObject *owning_class;         // layout: NULL or the class that defines the function
    void *defaults_storage;         // layout: NULL or a block from PyObject_Malloc, defaults_slot_count
                                    // slots (each NULL or an owned object), then data opaque to the type
    int32_t defaults_slot_count;    // layout: the owned slots at the start of defaults_storage, >= 0
    int32_t flags;                  // FLAG_ bits
    PyObject *positional_defaults;  // the __defaults__ attribute: NULL until filled, then None or a tuple
    PyObject *keyword_defaults;     // the __kwdefaults__ attribute: NULL until filled, then None or a dict
    // layout: NULL, or what fills both defaults fields on first read: a new
    // (defaults, kwdefaults) tuple, or NULL with an exception
    PyObject *(*defaults_builder)(PyObject *function);
    PyObject *annotations;  // the __annotations__ attribute: NULL or a dict
};

// The record's fields that hold a reference of the function's own, in the
// order the clearing releases them: the one list from which the
// constructor's emptying, the traversal and the clearing are made. The
// defaults block's slots are owned too, and walked apart (their number is
// in the record).
#define ORLASK_FUNCTION_OWNED(X) \
    X(closure)                   \
    X(module_name)               \
    X(attribute_dict)            \
    X(name)                      \
    X(qualified_name)            \
    X(doc)                       \
    X(globals)                   \
    X(code)                      \
    X(owning_class)              \
    X(positional_defaults)       \
    X(keyword_defaults)          \
    X(annotations)
// The record's other fields, none holding a reference of its own that the
// collector should see: with the list above they make the whole record,
// which the test-only extension shows a test.
#define ORLASK_FUNCTION_OTHER(X) \
    X(ob_base)                   \
    X(method_record)             \
    X(call_self)                 \
    X(weak_references)           \
    X(defaults_storage)          \
    X(defaults_slot_count)       \
    X(flags)                     \
    X(defaults_builder)

// This module's own copy of the type; used only when it is the one published.
extern PyTypeObject function_type_object;

extern PyGetSetDef function_getset_table[];
#ifdef Py_GIL_DISABLED
// Attribute reads with the function's own dict, taken under its critical
// section (free-threaded builds).
PyObject *function_getattro(PyObject *self, PyObject *name) noexcept;
#endif
// Attribute stores that give the function one dict however threads race.
int function_setattro(PyObject *self, PyObject *name, PyObject *value) noexcept;
extern PyMemberDef function_member_table[];
extern PyMethodDef function_method_table[];

// A new function object of `type`, tracked by the collector; `closure`,
// `module_name` and `code` may be null.
PyObject *VintraFunction_New(PyTypeObject *type, PyMethodDef *method_record, int flags, PyObject *qualname,
                             PyObject *closure, PyObject *module_name, PyObject *globals, PyObject *code) noexcept;

// The function type to use: the one published for this runtime version, or
// `type` itself, readied and published when none is.
PyTypeObject *fetch_shared_type(PyTypeObject *type) noexcept;
// Brings `type`, this module's own copy, back to what it was before
// fetch_shared_type first readied it: the interpreter that readied it is
// being finalised, and the next one readies it again. What the readying made
// is released when `release` says so, else forgotten. Nothing when it was
// never readied.
void function_type_release(PyTypeObject *type, bool release) noexcept;

}  // namespace orlask
