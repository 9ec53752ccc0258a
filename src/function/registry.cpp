// Sharing one function type between all modules of the runtime version,
// through the registry module in the interpreter's module table.
#include "common/ref.h"
#include "function/function.h"

namespace orlask {

namespace {

constexpr const char *registry_module_name = "_vintra_0_27_3";

} // namespace

PyTypeObject *fetch_shared_type(PyTypeObject *type) noexcept {
    Ref registry = Ref::borrow(PyImport_AddModule(registry_module_name));
    if (!registry)
        return nullptr;
    Ref found = Ref::steal(PyObject_GetAttrString(registry.get(), type->tp_name));
    if (found) {
        if (!PyType_FastSubclass(Py_TYPE(found.get()), Py_TPFLAGS_TYPE_SUBCLASS)) {
            PyErr_Format(PyExc_TypeError, "Shared Vintra type %.200s is not a type object", type->tp_name);
            return nullptr;
        }
        if (reinterpret_cast<PyTypeObject *>(found.get())->tp_basicsize != type->tp_basicsize) {
            PyErr_Format(PyExc_TypeError, "Shared Vintra type %.200s has the wrong size, try recompiling",
                         type->tp_name);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject *>(found.release());
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return nullptr;
    PyErr_Clear();
    if (PyType_Ready(type) < 0)
        return nullptr;
    if (PyObject_SetAttrString(registry.get(), type->tp_name, reinterpret_cast<PyObject *>(type)) < 0)
        return nullptr;
    Py_INCREF(type);
    return type;
}

} // namespace orlask
