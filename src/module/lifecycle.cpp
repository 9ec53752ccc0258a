// The life of the module's state, from the first import to the finalisation
// of the interpreter that owns it. The state (module_state) is process-global
// and owned by the main interpreter, whichever interpreter imports first.
//
//   empty         Every field null or zero: before the first initialisation,
//                 and again once released. Nothing is owned. A function that
//                 outlives its interpreter finds it so: a call of sum with
//                 keywords raises RuntimeError (state_is_live), and a
//                 failure adds no traceback entry (traceback_context_is_live).
//   initialising  From init_begin to init_finish or init_undo. Each owned
//                 field is filled, or replaced with the old reference
//                 released (an initialisation that runs again: functions of
//                 the earlier one hold what they use). `module` holds the new
//                 module's reference, and the InitAttempt the namespace of an
//                 earlier initialisation, for a failure to put back.
//   live          After init_finish. Each owned field holds a reference of
//                 the state's own; `module` is borrowed, its reference gone
//                 to the import. A capsule in the main interpreter's dict
//                 (the guard) ties the state to that interpreter's life. A
//                 failed initialisation leaves what it made in the fields,
//                 owned as here, with no module (init_undo).
//   released      The guard's destructor ran, late in the main interpreter's
//                 finalisation: the fields were emptied, then every owned
//                 object and the code cache released, then this module's
//                 copy of the function type restored to what it was before
//                 its first readying. The state is empty again, and the next
//                 interpreter that an embedding program initialises builds
//                 it afresh.
//
// Made in a sub-interpreter (made_elsewhere): an initialisation ran in an
// interpreter other than the main one, so some owned objects are that
// interpreter's, and the collector of a destroyed interpreter leaves them in
// no state to be released. At the main interpreter's finalisation the state
// is then emptied and its objects forgotten, not released.
#include "common/api.h"
#include "common/interpreters.h"
#include "common/lifecycle_shims.h"
#include "common/pending_exception.h"
#include "common/ref.h"
#include "common/threads.h"
#include "function/function.h"
#include "module/module.h"
#include "module/script.h"

namespace orlask {

ModuleState module_state = {};

namespace {

// Replaces a field of the state with a new reference, releasing the one
// that an earlier initialisation stored; -1 when `made` is null.
template <typename Object>
int init_store(Object **field, Object *made) noexcept {
    if (made == nullptr)
        return -1;
    Py_XSETREF(*field, made);
    return 0;
}

// Runs when the interpreter's dict is cleared: late in the finalisation of
// the main interpreter, after the last module is gone, while objects can
// still be released (from 3.13 a last collection follows).
void state_guard_destruct(PyObject *) noexcept {
    compat::PendingException pending;
    state_release();
}

// Ties the state to the main interpreter's life: a capsule in its dict
// whose destruction releases the state. The state is process-global and
// the main interpreter owns it, whichever interpreter initialised the
// module first: a legacy sub-interpreter shares its allocator.
int state_guard_register(PyModuleDef *definition) noexcept {
    // Null only when the dict could not be made, and then with no exception.
    PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (interpreter_dict == nullptr) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return -1;
    }
    // Each copy of the library has a state of its own.
    Ref key = Ref::steal(PyUnicode_FromFormat("%s state at %p", definition->m_name, &module_state));
    if (!key)
        return -1;
    Ref guard = Ref::steal(PyCapsule_New(&module_state, nullptr, nullptr));
    if (!guard)
        return -1;
    // An initialisation that runs again finds the guard of the first. Only
    // the guard in place releases the state: one that could not be stored
    // goes without a word.
    PyObject *stored = nullptr;
    int present = compat::dict_set_default_ref(interpreter_dict, key.get(), guard.get(), &stored);
    Py_XDECREF(stored);
    if (present < 0)
        return -1;
    if (present == 0)
        PyCapsule_SetDestructor(guard.get(), state_guard_destruct);
    // Made in a sub-interpreter, the main interpreter's dict (made on first
    // use, and tracked once it holds a tracked object, as another library's
    // state may be) and the guard (tracked where capsules are) would be in
    // that sub-interpreter's collector's lists, which go when it ends:
    // untracked, they are the main interpreter's alone. Neither holds
    // anything a cycle could go through.
    if (compat::current_interpreter() != PyInterpreterState_Main()) {
        PyObject_GC_UnTrack(interpreter_dict);
        if (PyObject_IS_GC(guard.get()))
            PyObject_GC_UnTrack(guard.get());
    }
    return 0;
}

// The code points of a UTF-8 text: its bytes that start a sequence.
constexpr Py_ssize_t code_points(const char *text) noexcept {
    Py_ssize_t count = 0;
    for (; *text != '\0'; ++text)
        count += (*text & 0xC0) != 0x80;
    return count;
}

constexpr Py_ssize_t script_length = code_points(script_source);

// The interpreter's builtins: the module of that name in the module table,
// or, when that entry was removed, the builtins dict that the import runs
// with (a module's __builtins__ may be either). Nothing is added to the
// module table.
PyObject *builtins_find() noexcept {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    Ref name = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!modules || !name)
        return nullptr;
    PyObject *found = nullptr;
    if (compat::dict_get_item_ref(modules.get(), name.get(), &found) != 0)
        return found;
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins == nullptr && !PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, "init orlask");
    return Py_XNewRef(builtins);
}

}  // namespace

// The fields are emptied before anything is released: a finalizer that a
// release runs may call sum, which then finds an empty state (no entry is
// added, keywords are refused). A state made elsewhere is forgotten.
void state_release() noexcept {
    ModuleState &state = module_state;
    TracebackContext &traceback = state.traceback;
#define ORLASK_STATE_FIELD(field) reinterpret_cast<PyObject *>(state.field),
#define ORLASK_TRACEBACK_FIELD(field) traceback.field,
    PyObject *released[] = {ORLASK_MODULE_STATE_OWNED(ORLASK_STATE_FIELD)
                                ORLASK_TRACEBACK_CONTEXT_OWNED(ORLASK_TRACEBACK_FIELD)};
#undef ORLASK_STATE_FIELD
#undef ORLASK_TRACEBACK_FIELD
    line_cache_forget(traceback);
    CodeObjectCache cache = code_cache_take(traceback);
    bool release = !state.made_elsewhere;
    state = {};
    if (release) {
        for (PyObject *object : released)
            Py_XDECREF(object);
        code_cache_release(cache);
    } else {
        PyMem_Free(cache.entries);
    }
    // Last, after the releases above, which can run Python code (a code
    // object's weak-reference callbacks) that would ready the type again: a
    // static type that this module readied goes back to its state before
    // the readying, and the next interpreter readies it again.
    function_type_release(&function_type_object, release);
}

int init_begin(PyModuleDef *definition, InitAttempt &attempt) noexcept {
    ModuleState &state = module_state;
    TracebackContext &traceback = state.traceback;
    state.module = nullptr;
    if (compat::interpreter_refuses_single_phase_module(definition->m_name))
        return -1;
    attempt.for_another_interpreter = compat::initialising_for_another_interpreter();
    if (state_guard_register(definition) < 0)
        return -1;
    if (compat::current_interpreter() != PyInterpreterState_Main())
        state.made_elsewhere = true;
    traceback.script_file = script_file_name;
    traceback.implementation_file = implementation_file_name;
    traceback.script_source = script_source;
    // Written once per interpreter's state: functions of an earlier
    // initialisation may read it on other threads.
    if (traceback.script_length != script_length)
        traceback.script_length = script_length;
    if (check_interpreter_version() < 0)
        return -1;
    if (init_store(&state.empty_tuple, PyTuple_New(0)) < 0)
        return -1;
    Py_XSETREF(traceback.empty_tuple, Py_NewRef(state.empty_tuple));
    // The hooks are the main interpreter's, whose forks meet the module's
    // threads; a legacy sub-interpreter that forks (3.12 on) runs hooks of
    // its own, and its imports after the first run no initialisation.
    if (compat::current_interpreter() == PyInterpreterState_Main() && fork_hooks_register(traceback) < 0)
        return -1;
    if (init_store(&state.empty_bytes, PyBytes_FromStringAndSize("", 0)) < 0)
        return -1;
    if (init_store(&state.function_type, fetch_shared_type(&function_type_object)) < 0)
        return -1;
    if ((state.module = PyModule_Create2(definition, PYTHON_API_VERSION)) == nullptr)
        return -1;
    if (compat::module_declare_gil_free(state.module) < 0)
        return -1;
    PyObject *dict = PyModule_GetDict(state.module);
    if (dict == nullptr)
        return -1;
    attempt.previous_dict = state.module_dict;
    attempt.dict_taken = true;
    state.module_dict = Py_NewRef(dict);
    Py_XSETREF(traceback.globals, Py_NewRef(dict));
    if (init_store(&state.builtins_module, builtins_find()) < 0)
        return -1;
    if (init_store(&traceback.runtime_module, compat::import_add_module(runtime_module_name)) < 0)
        return -1;
    if (PyObject_SetAttrString(state.module, "__builtins__", state.builtins_module) < 0)
        return -1;
    return init_constants();
}

int init_enter_module_table(InitAttempt &attempt) noexcept {
    ModuleState &state = module_state;
    // For another interpreter, the main interpreter's table is left as it
    // was: its own later import gets a module made from the interpreter's
    // copy of the namespace, with its __spec__.
    if (attempt.for_another_interpreter)
        return 0;
    Ref table = Ref::borrow(PyImport_GetModuleDict());
    if (!table)
        return -1;
    PyObject *found = nullptr;
    int present = compat::dict_get_item_ref(table.get(), state.name_orlask, &found);
    Py_XDECREF(found);
    if (present != 0)
        return present < 0 ? -1 : 0;
    if (PyDict_SetItem(table.get(), state.name_orlask, state.module) < 0)
        return -1;
    attempt.entered_module_table = true;
    return 0;
}

void init_undo(InitAttempt &attempt) noexcept {
    ModuleState &state = module_state;
    if (state.module == nullptr)
        return;
    // Releases can run finalizers, which must not see the failure pending.
    compat::PendingException pending;
    if (attempt.entered_module_table) {
        attempt.entered_module_table = false;
        Ref table = Ref::borrow(PyImport_GetModuleDict());
        PyObject *entry = nullptr;
        if (table && compat::dict_get_item_ref(table.get(), state.name_orlask, &entry) > 0) {
            if (entry == state.module && PyDict_DelItem(table.get(), state.name_orlask) < 0)
                PyErr_Clear();
            Py_DECREF(entry);
        }
    }
    if (attempt.dict_taken) {
        Py_XSETREF(state.traceback.globals, Py_XNewRef(attempt.previous_dict));
        Py_XSETREF(state.module_dict, attempt.previous_dict);
        attempt.previous_dict = nullptr;
        attempt.dict_taken = false;
    }
    PyObject *module = state.module;
    state.module = nullptr;
    Py_DECREF(module);
}

PyObject *init_finish(InitAttempt &attempt) noexcept {
    Py_XDECREF(attempt.previous_dict);
    attempt.previous_dict = nullptr;
    return module_state.module;
}

}  // namespace orlask
