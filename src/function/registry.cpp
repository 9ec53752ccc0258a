// Sharing one function type between all modules of the runtime version,
// through the registry module in the interpreter's module table.
#include "common/api.h"
#include "common/lifecycle_shims.h"
#include "common/ref.h"
#include "function/function.h"

#include <cstddef>
#include <cstring>  // std::memcpy
#include <utility>  // std::move

namespace orlask {

namespace {

constexpr char registry_module_name[] = "_vintra_" ORLASK_LAYOUT_VERSION;

// This module's own type object as it was before its first readying, and
// whether a readying has touched it since: readying keeps what it makes (the
// type's dict, bases and MRO) in the type object. Written only by this
// module's initialisation and by the finalisation of the interpreter, which
// the interpreter never runs at once.
PyTypeObject function_type_pristine;
bool function_type_touched = false;

// Whether a registered type can be the type of this record: another module's
// static copy of it, whose routines read the same layout. A class made in
// Python, or any heap type, may have the record's size and still not be one.
bool shared_type_fits(PyTypeObject *found) noexcept {
    return !(found->tp_flags & Py_TPFLAGS_HEAPTYPE) && (found->tp_flags & Py_TPFLAGS_HAVE_GC) &&
           found->tp_dictoffset == offsetof(VintraFunction, attribute_dict) &&
           found->tp_weaklistoffset == offsetof(VintraFunction, weak_references) && found->tp_call != nullptr;
}

// The registered type `found` (a new reference, which this takes over) when
// it can be the type of this record; null with TypeError when not.
PyTypeObject *shared_type_adopt(PyTypeObject *type, Ref found) noexcept {
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "Shared Vintra type %.200s is not a type object", type->tp_name);
        return nullptr;
    }
    auto *found_type = reinterpret_cast<PyTypeObject *>(found.get());
    if (found_type->tp_basicsize != type->tp_basicsize) {
        PyErr_Format(PyExc_TypeError, "Shared Vintra type %.200s has the wrong size, try recompiling",
                     type->tp_name);
        return nullptr;
    }
    if (!shared_type_fits(found_type)) {
        PyErr_Format(PyExc_TypeError, "Shared Vintra type %.200s has an incompatible layout, try recompiling",
                     type->tp_name);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(found.release());
}

// The registry's attribute `name`: a new reference; null with no exception
// when it has none, or with the exception its lookup raised. A module of
// the module type itself with no __getattr__ of its own has its attributes
// in its dict, where an absent one is found absent without raising (the
// type's own attributes are no type's name); any other registry is asked
// for the attribute, and an AttributeError says it is absent.
Ref registry_lookup(PyObject *registry, PyObject *name) noexcept {
    if (PyModule_CheckExact(registry)) {
        PyObject *dict = PyModule_GetDict(registry);
        PyObject *found = nullptr;
        if (compat::dict_get_item_ref(dict, name, &found) != 0)
            return Ref::steal(found);
        Ref hook = Ref::steal(PyUnicode_InternFromString("__getattr__"));
        if (!hook)
            return Ref();
        int hooked = compat::dict_get_item_ref(dict, hook.get(), &found);
        Py_XDECREF(found);
        if (hooked <= 0)
            return Ref();
    }
    return Ref::steal(PyObject_GetAttr(registry, name));
}

}  // namespace

PyTypeObject *fetch_shared_type(PyTypeObject *type) noexcept {
    Ref registry = Ref::steal(compat::import_add_module(registry_module_name));
    if (!registry)
        return nullptr;
    Ref name = Ref::steal(PyUnicode_InternFromString(type->tp_name));
    if (!name)
        return nullptr;
    Ref found = registry_lookup(registry.get(), name.get());
    if (found)
        return shared_type_adopt(type, std::move(found));
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
    }
    if (!function_type_touched) {
        function_type_pristine = *type;
        function_type_touched = true;
    }
    if (PyType_Ready(type) < 0)
        return nullptr;
    // Stored only where no module of the version stored one meanwhile: on a
    // free-threaded build modules import at once, and all of them adopt the
    // one type stored first.
    PyObject *stored = nullptr;
    int present = compat::dict_set_default_ref(PyModule_GetDict(registry.get()), name.get(),
                                               reinterpret_cast<PyObject *>(type), &stored);
    if (present < 0)
        return nullptr;
    if (present > 0)
        return shared_type_adopt(type, Ref::steal(stored));
    return reinterpret_cast<PyTypeObject *>(stored);
}

void function_type_release(PyTypeObject *type, bool release) noexcept {
    if (!function_type_touched)
        return;
    function_type_touched = false;
    compat::type_leave_base(type);
    PyObject *made[] = {type->tp_dict, type->tp_bases, type->tp_mro, type->tp_cache,
                        reinterpret_cast<PyObject *>(type->tp_subclasses)};
    // Everything but the object header, whose reference count stays the one
    // that the modules holding the type count on.
    constexpr size_t header = offsetof(PyTypeObject, tp_name);
    std::memcpy(reinterpret_cast<char *>(type) + header,
                reinterpret_cast<const char *>(&function_type_pristine) + header, sizeof(PyTypeObject) - header);
    if (!release)
        return;
    for (PyObject *object : made)
        Py_XDECREF(object);
}

}  // namespace orlask
