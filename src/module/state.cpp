// The module's process-global state, the string constants made from the
// string table, and the steps of the initialisation that every module built
// from these sources shares.
#include "common/api.h"
#include "common/lifecycle_shims.h"
#include "common/pending_exception.h"
#include "common/threads.h"
#include "common/ref.h"
#include "function/function.h"
#include "module/module.h"
#include "module/script.h"

namespace orlask {

ModuleState module_state = {};

namespace {

// One string constant to make at initialisation.
struct StringTableEntry {
    PyObject **target;  // null only in the row that ends a table
    const char *text;
    Py_ssize_t size;  // bytes of text, its terminator included
    const char *encoding;
    int8_t unicode_literal;
    int8_t native_literal;
    int8_t interned;
};

// Contact text: 47 characters in three lines; notice: 24 characters.
constexpr char author_text[] = "The orlask team\nteam@orlask.example\nPython, C++";
constexpr char copyright_text[] = "(C) 2026 orlask authors.";

static_assert(sizeof(author_text) == 48);
static_assert(sizeof(copyright_text) == 25);
static_assert(sizeof(script_file_name) == 10);

#define ORLASK_STRING(field, text, interned) \
    {&module_state.field, text, sizeof(text), nullptr, 0, 1, interned}

const StringTableEntry string_table[] = {
    ORLASK_STRING(name_Author, "__Author__", 1),
    ORLASK_STRING(text_author, author_text, 0),
    ORLASK_STRING(name_Copyright, "__Copyright__", 1),
    ORLASK_STRING(text_copyright, copyright_text, 0),
    ORLASK_STRING(name_Version, "__Version__", 1),
    ORLASK_STRING(traceback.switch_name, "cline_in_traceback", 1),
    ORLASK_STRING(name_orlask, "orlask", 1),
    ORLASK_STRING(text_script_file, script_file_name, 0),
    ORLASK_STRING(name_sum, "sum", 1),
    ORLASK_STRING(name_test, "__test__", 1),
    ORLASK_STRING(name_x, "x", 1),
    ORLASK_STRING(name_y, "y", 1),
    ORLASK_STRING(traceback.linecache_name, "linecache", 1),
    ORLASK_STRING(traceback.cache_name, "cache", 1),
    {nullptr, nullptr, 0, nullptr, 0, 0, 0},
};

#undef ORLASK_STRING

PyObject *string_table_make(const StringTableEntry &row) noexcept {
    if (!row.unicode_literal && !row.native_literal)
        return PyBytes_FromStringAndSize(row.text, row.size - 1);
    if (row.interned)
        return PyUnicode_InternFromString(row.text);
    if (row.encoding != nullptr)
        return PyUnicode_Decode(row.text, row.size - 1, row.encoding, nullptr);
    return PyUnicode_FromStringAndSize(row.text, row.size - 1);
}

// Replaces a field of the state with a new reference, releasing the one
// that an earlier initialisation stored; -1 when `made` is null.
template <typename Object>
int init_store(Object **field, Object *made) noexcept {
    if (made == nullptr)
        return -1;
    Py_XSETREF(*field, made);
    return 0;
}

int init_string_table(const StringTableEntry *table) noexcept {
    for (const StringTableEntry *row = table; row->target != nullptr; ++row) {
        PyObject *object = string_table_make(*row);
        if (object == nullptr)
            return -1;
        // Replaces what an earlier initialisation made: its functions hold
        // what they use.
        Py_XSETREF(*row->target, object);
        // The hash is cached now so that lookups never compute it; a failed
        // hash only loses that.
        if (PyObject_Hash(object) == -1)
            PyErr_Clear();
    }
    return 0;
}

// The string constants of the module and float_one.
int init_constants() noexcept {
    if (init_string_table(string_table) < 0)
        return -1;
    PyObject *one = PyFloat_FromDouble(1.0);
    if (one == nullptr)
        return -1;
    Py_XSETREF(module_state.float_one, one);
    Py_XSETREF(module_state.traceback.script_filename, Py_NewRef(module_state.text_script_file));
    return 0;
}

// Releases every object the state holds (unless some are a sub-
// interpreter's) and empties it, so that the next
// initialisation, in the interpreter that the embedding program initialises
// next, builds it afresh. The fields are emptied before anything is
// released: a finalizer that a release runs may call sum, which then finds
// an empty state (no entry is added, keywords are refused).
void state_release() noexcept {
    ModuleState &state = module_state;
    TracebackContext &traceback = state.traceback;
    PyObject *released[] = {
        state.module_dict,
        state.builtins_module,
        reinterpret_cast<PyObject *>(state.function_type),
        state.empty_tuple,
        state.empty_bytes,
        state.name_Author,
        state.text_author,
        state.name_Copyright,
        state.text_copyright,
        state.name_Version,
        state.name_orlask,
        state.text_script_file,
        state.name_sum,
        state.name_test,
        state.name_x,
        state.name_y,
        state.float_one,
        state.sum_varnames,
        state.sum_code,
        traceback.runtime_module,
        traceback.switch_name,
        traceback.globals,
        traceback.empty_tuple,
        traceback.script_filename,
        traceback.linecache_name,
        traceback.cache_name,
    };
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

// Runs when the interpreter's dict is cleared: late in the finalisation of
// the main interpreter, after the last module is gone, while objects can
// still be released (from 3.13 a last collection follows).
void state_guard_destruct(PyObject *) noexcept {
    compat::PendingException pending;
    state_release();
}

// The code points of a UTF-8 text: its bytes that start a sequence.
constexpr Py_ssize_t code_points(const char *text) noexcept {
    Py_ssize_t count = 0;
    for (; *text != '\0'; ++text)
        count += (*text & 0xC0) != 0x80;
    return count;
}

constexpr Py_ssize_t script_length = code_points(script_source);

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
    // use) and the guard would be tracked by that sub-interpreter's
    // collector, whose lists go when it ends: untracked, they are the main
    // interpreter's alone. Neither holds anything a cycle could go through.
    if (compat::current_interpreter() != PyInterpreterState_Main()) {
        PyObject_GC_UnTrack(interpreter_dict);
        if (PyObject_IS_GC(guard.get()))
            PyObject_GC_UnTrack(guard.get());
    }
    return 0;
}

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

} // namespace

int init_begin(PyModuleDef *definition, InitAttempt &attempt) noexcept {
    ModuleState &state = module_state;
    TracebackContext &traceback = state.traceback;
    state.module = nullptr;
    if (compat::interpreter_refuses_single_phase_module(definition->m_name))
        return -1;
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

void init_undo(InitAttempt &attempt) noexcept {
    ModuleState &state = module_state;
    if (state.module == nullptr)
        return;
    // Releases can run finalizers, which must not see the failure pending.
    compat::PendingException pending;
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

} // namespace orlask
