// The function type vintra_function_or_method: construction, the call path,
// binding as a method, the representation, and the collector's part.
#include "common/api.h"
#include "common/threads.h"
#include "function/function.h"

#include <cstddef>

namespace orlask {

// Makes function objects of the shared type and serves the interpreter's calls on them. A call
// enters at function_call, which picks the self to pass, and call_method_entry then checks the
// arguments by the method record's convention and runs the entry. Binding only wraps the function,
// so a bound call comes back through function_call with the object as first argument. Traversal,
// clearing and construction take their fields from one owned list, and deallocation reuses the
// clearing. `qualname` and `globals` must not be null, while the constructor takes its own
// references to the objects it stores.
PyObject *VintraFunction_New(PyTypeObject *type, PyMethodDef *method_record, int flags, PyObject *qualname,
                             PyObject *closure, PyObject *module_name, PyObject *globals,
                             PyObject *code) noexcept {
    // The allocation sets up only the object header; the other fields hold garbage until written
    // below, so the object stays untracked until then.
    VintraFunction *function = PyObject_GC_New(VintraFunction, type);
    if (function == nullptr)
        return nullptr;
    // Every owned field empty first, then the record in its order.
#define ORLASK_FIELD_EMPTY(field) function->field = nullptr;
    ORLASK_FUNCTION_OWNED(ORLASK_FIELD_EMPTY)
#undef ORLASK_FIELD_EMPTY
    function->method_record = method_record;
    // A counted reference to itself would be a cycle that the traversal does not report, and the
    // function would never be freed.
    function->call_self = reinterpret_cast<PyObject *>(function);
    function->module_name = Py_XNewRef(module_name);
    function->weak_references = nullptr;
    function->qualified_name = Py_NewRef(qualname);
    function->globals = Py_NewRef(globals);
    function->code = Py_XNewRef(code);
    function->closure = Py_XNewRef(closure);
    function->defaults_storage = nullptr;
    function->defaults_slot_count = 0;
    function->flags = flags;
    function->defaults_builder = nullptr;
    // No failure from here on: the collector may see the object after tracking.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject *>(function);
}

namespace {

VintraFunction *as_function(PyObject *object) noexcept {
    return reinterpret_cast<VintraFunction *>(object);
}

// The detour through `void (*)()` keeps compilers from warning about a cast between unlike
// function types. `Entry` must be the type the routine was really defined with, since calling
// through another one is undefined.
template <typename Entry>
Entry entry_as(PyCFunction entry) noexcept {
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(entry));
}

PyObject *raise_no_keywords(const PyMethodDef *record) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", record->ml_name);
    return nullptr;
}

// An empty dict counts as no keywords, so a call written `f(**{})` passes where keywords are
// refused.
bool has_keywords(PyObject *keywords) noexcept {
    return keywords != nullptr && PyDict_GET_SIZE(keywords) != 0;
}

// The conventions that test their arguments; apart from call_method_entry
// so that the common convention's call keeps no frame of its own.
[[gnu::noinline]] PyObject *call_method_entry_checked(const PyMethodDef *record, PyObject *self, PyObject *args,
                                                      PyObject *keywords) noexcept {
    PyCFunction entry = record->ml_meth;
    // Only the convention bits decide: METH_O | METH_STATIC is 0x28, and masked with 0xF it leaves
    // 8, METH_O. METH_KEYWORDS alone, or no convention bit, falls to the default.
    switch (record->ml_flags & calling_convention_mask) {
    case METH_VARARGS:
        if (has_keywords(keywords))
            return raise_no_keywords(record);
        return entry(self, args);
    case METH_NOARGS:
        if (has_keywords(keywords))
            return raise_no_keywords(record);
        if (PyTuple_GET_SIZE(args) == 0)
            return entry(self, nullptr);
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", record->ml_name,
                     PyTuple_GET_SIZE(args));
        return nullptr;
    case METH_O:
        if (has_keywords(keywords))
            return raise_no_keywords(record);
        if (PyTuple_GET_SIZE(args) == 1)
            return entry(self, PyTuple_GET_ITEM(args, 0));
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", record->ml_name,
                     PyTuple_GET_SIZE(args));
        return nullptr;
    default:
        // A fixed text that users see: the routine it names is none of this
        // source.
        PyErr_SetString(PyExc_SystemError,
                        "Bad call flags in __Xeb_VintraFunction_Call. METH_OLDARGS is no longer supported!");
        return nullptr;
    }
}

// Hands the call to the method record's entry by its calling convention:
// METH_VARARGS | METH_KEYWORDS gets the tuple and the dict as received.
PyObject *call_method_entry(PyObject *function, PyObject *self, PyObject *args, PyObject *keywords) noexcept {
    const PyMethodDef *record = as_function(function)->method_record;
    if ((record->ml_flags & calling_convention_mask) == (METH_VARARGS | METH_KEYWORDS))
        return entry_as<PyCFunctionWithKeywords>(record->ml_meth)(self, args, keywords);
    return call_method_entry_checked(record, self, args, keywords);
}

// Self is the first positional argument, the entry gets the rest.
[[gnu::noinline]] PyObject *function_call_self_from_args(PyObject *function, PyObject *args,
                                                         PyObject *keywords) noexcept {
    // For (a, b, c) the rest is (b, c) and self is a. For an empty tuple the slice is simply
    // empty, and it is PyTuple_GetItem below that fails, with IndexError, so `rest` must be
    // released there.
    PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest == nullptr)
        return nullptr;
    // Borrowed: the caller's tuple keeps it alive.
    PyObject *self = PyTuple_GetItem(args, 0);
    if (self == nullptr) {
        Py_DECREF(rest);
        return nullptr;
    }
    PyObject *result = call_method_entry(function, self, rest, keywords);
    Py_DECREF(rest);
    return result;
}

// FLAG_STATIC_METHOD overrides FLAG_SELF_FROM_ARGS: flags 5 masked with 5 give 5, not 4, and the
// arguments stay whole. Flags 4 or 6 give 4 and split off the first argument. Without the split
// the entry's self is `call_self`, and a bound object stays in `args`.
PyObject *function_call(PyObject *function, PyObject *args, PyObject *keywords) noexcept {
    VintraFunction *record = as_function(function);
    if ((record->flags & (FLAG_STATIC_METHOD | FLAG_SELF_FROM_ARGS)) == FLAG_SELF_FROM_ARGS)
        return function_call_self_from_args(function, args, keywords);
    return call_method_entry(function, record->call_self, args, keywords);
}

// The order of tests matters: static wins over class, and class over the instance. A class method
// binds to `type`, or to the type of `obj` when `type` is null, so both must not be null at once.
// None as `obj` is treated like no instance.
PyObject *function_descr_get(PyObject *function, PyObject *obj, PyObject *type) noexcept {
    int32_t flags = as_function(function)->flags;
    if (flags & FLAG_STATIC_METHOD)
        return Py_NewRef(function);
    if (flags & FLAG_CLASS_METHOD)
        return PyMethod_New(function, type != nullptr ? type : reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    if (obj == nullptr || obj == Py_None)
        return PyInstanceMethod_New(function);
    return PyMethod_New(function, obj);
}

PyObject *function_repr(PyObject *function) noexcept {
    // Held: a finalizer run by the formatting's allocations, or another
    // thread, may replace it.
    // Null only after the collector cleared the function.
    PyObject *qualified_name = nullptr;
    Py_BEGIN_CRITICAL_SECTION(function);
    qualified_name = Py_XNewRef(as_function(function)->qualified_name);
    Py_END_CRITICAL_SECTION();
    if (qualified_name == nullptr)
        return PyUnicode_FromFormat("<vintrafunction at %p>", function);
    // Formatting can run other code, so it happens after the critical section, on the reference
    // taken inside it.
    PyObject *text = PyUnicode_FromFormat("<vintrafunction %U at %p>", qualified_name, function);
    Py_DECREF(qualified_name);
    return text;
}

PyObject **function_defaults_slots(VintraFunction *record) noexcept {
    return static_cast<PyObject **>(record->defaults_storage);
}

// `call_self` is left out because it is not counted: reporting it would make the collector
// subtract a reference that nobody holds.
int function_traverse(PyObject *function, visitproc visit, void *arg) noexcept {
    VintraFunction *record = as_function(function);
#define ORLASK_FIELD_VISIT(field) Py_VISIT(record->field);
    ORLASK_FUNCTION_OWNED(ORLASK_FIELD_VISIT)
#undef ORLASK_FIELD_VISIT
    if (record->defaults_storage != nullptr) {
        PyObject **slots = function_defaults_slots(record);
        for (int32_t i = 0; i < record->defaults_slot_count; ++i)
            Py_VISIT(slots[i]);
    }
    return 0;
}

// Runs from the collector and again from deallocation, so it must be repeatable: cleared fields
// are null, and the null `defaults_storage` keeps the block from being freed twice.
int function_clear(PyObject *function) noexcept {
    VintraFunction *record = as_function(function);
#define ORLASK_FIELD_CLEAR(field) Py_CLEAR(record->field);
    ORLASK_FUNCTION_OWNED(ORLASK_FIELD_CLEAR)
#undef ORLASK_FIELD_CLEAR
    if (record->defaults_storage != nullptr) {
        PyObject **slots = function_defaults_slots(record);
        for (int32_t i = 0; i < record->defaults_slot_count; ++i)
            Py_XDECREF(slots[i]);
        PyObject_Free(record->defaults_storage);
        record->defaults_storage = nullptr;
    }
    return 0;
}

// Untracking comes first so that the collector never visits a record being torn down. Weak
// references are cleared while the fields are still intact, since their callbacks can run code.
void function_dealloc(PyObject *function) noexcept {
    PyObject_GC_UnTrack(function);
    if (as_function(function)->weak_references != nullptr)
        PyObject_ClearWeakRefs(function);
    function_clear(function);
    PyObject_GC_Del(function);
}

}  // namespace

// The null type pointer, the base and the inherited slots are filled in by PyType_Ready, which
// must run before use. With no tp_new, Python code cannot create instances by calling the type.
// The registry compares the size, both offsets, the collector flag and tp_call before adopting a
// copy, so changing these here makes modules refuse each other's type.
PyTypeObject function_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "vintra_function_or_method",
    .tp_basicsize = sizeof(VintraFunction),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_repr = function_repr,
    .tp_call = function_call,
#ifdef Py_GIL_DISABLED
    .tp_getattro = function_getattro,
#endif
    .tp_setattro = function_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(VintraFunction, weak_references),
    .tp_methods = function_method_table,
    .tp_members = function_member_table,
    .tp_getset = function_getset_table,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(VintraFunction, attribute_dict),
};

}  // namespace orlask
