// The module's process-global state and constants, its initialisation, and
// its one function `sum` with the argument binding it uses.
#pragma once

#include <Python.h>
#include <cstdint>

#include "common/threads.h"
#include "traceback/traceback.h"

namespace orlask {

// The script that the module stands for, and the source named as its
// implementation in traceback entries: fixed texts that users see, not the
// names of files here.
inline constexpr char script_file_name[] = "orlask.py";
inline constexpr char implementation_file_name[] = "orlask.cpp";
inline constexpr const char *module_name_text = "orlask";
inline constexpr const char *runtime_module_name = "vintra_runtime";

// Script lines of the statements that can fail.
inline constexpr int script_line_setup = 1;
inline constexpr int script_line_author = 11;
inline constexpr int script_line_copyright = 14;
inline constexpr int script_line_version = 15;
inline constexpr int script_line_sum_def = 18;
inline constexpr int script_line_sum_add = 19;
// The columns of the addition, `x + y`, in its line `    return x + y`.
inline constexpr compat::LineColumns script_columns_sum_add = {11, 16};

// The position of the latest failure. Threads that fail at once write it
// at once, each field atomically; no entry is made from what it holds.
struct ErrorPosition {
    const char *script_file;  // null before the first failure, then script_file_name
    int32_t script_line;
    int32_t impl_line;  // 0 for a failure of the initialisation
};

inline void record_error_position(ErrorPosition &position, int script_line, int impl_line) noexcept {
    compat::store_relaxed<const char *>(position.script_file, script_file_name);
    compat::store_relaxed<int32_t>(position.script_line, script_line);
    compat::store_relaxed<int32_t>(position.impl_line, impl_line);
}

// Every field is null or zero until initialisation runs. Every object field
// but `module` holds a reference of its own, kept for the life of the
// interpreter that owns the state and released at its finalisation
// (lifecycle.cpp, which opens with the state's states): the module table may
// drop the runtime module, and a sub-interpreter the namespace it made, while
// functions still report failures through them. An initialisation that runs
// again replaces each constant, releasing the one it replaces. `traceback` is
// what the traceback entries read; where it holds an object that this state
// holds too (the namespace, the empty tuple, the script's name), it holds a
// reference of its own.
//
// Guard: written only by an initialisation and by the finalisation, each run
// by the one thread that imports the module (the import holds the module's
// import lock) or finalises the interpreter; functions of an earlier
// initialisation may read the fields meanwhile on other threads, so that a
// field is replaced by one store. Two exceptions: `error_position` is written
// by the failures of any thread, each field atomically, and the traceback
// context's code cache is guarded by its own lock (traceback.h).
struct ModuleState {
    PyObject *module;  // borrowed once initialisation has returned it
    PyObject *module_dict;
    PyObject *builtins_module;
    PyTypeObject *function_type;
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *name_Author;
    PyObject *text_author;
    PyObject *name_Copyright;
    PyObject *text_copyright;
    PyObject *name_Version;
    PyObject *name_orlask;
    PyObject *text_script_file;
    PyObject *name_sum;
    PyObject *name_test;
    PyObject *name_x;
    PyObject *name_y;
    PyObject *float_one;
    PyObject *sum_varnames;
    PyObject *sum_code;
    ErrorPosition error_position;
    TracebackContext traceback;
    // An initialisation ran in a sub-interpreter: some objects here are that
    // interpreter's, and the collector of a destroyed interpreter leaves
    // them in no state to be released. The state is then forgotten, not
    // released, when the main interpreter is finalised.
    bool made_elsewhere;
};

// The state's fields that hold a reference of its own, released by the
// finalisation: the one list that the release walks (the traceback
// context's are its own list, ORLASK_TRACEBACK_CONTEXT_OWNED).
#define ORLASK_MODULE_STATE_OWNED(X) \
    X(module_dict)                   \
    X(builtins_module)               \
    X(function_type)                 \
    X(empty_tuple)                   \
    X(empty_bytes)                   \
    X(name_Author)                   \
    X(text_author)                   \
    X(name_Copyright)                \
    X(text_copyright)                \
    X(name_Version)                  \
    X(name_orlask)                   \
    X(text_script_file)              \
    X(name_sum)                      \
    X(name_test)                     \
    X(name_x)                        \
    X(name_y)                        \
    X(float_one)                     \
    X(sum_varnames)                  \
    X(sum_code)
// The state's other fields: with the list above they make the whole record,
// which the test-only extension shows a test.
#define ORLASK_MODULE_STATE_OTHER(X) \
    X(module)                        \
    X(error_position)                \
    X(traceback)                     \
    X(made_elsewhere)

extern ModuleState module_state;

// The steps of the import sequence and the state's finalisation:
// lifecycle.cpp, which opens with the states of module_state and what is
// owned in each. Every module built from these sources runs init_begin,
// then its own steps, then init_finish, or init_undo when a step fails.

// What one run of an initialisation has changed so far, for init_undo.
struct InitAttempt {
    // The namespace of an earlier initialisation, whose functions still
    // report failures with it: back in place if this one fails.
    PyObject *previous_dict = nullptr;
    bool dict_taken = false;
    bool entered_module_table = false;
    // Run in the main interpreter on a sub-interpreter's behalf (3.13 on):
    // the module enters no module table of its own accord.
    bool for_another_interpreter = false;
};

// The steps that begin the initialisation of every module built from these
// sources, in this order: the interpreter version check, the empty tuple
// and bytes, the shared function type, the module of `definition` and its
// namespace, the builtins and runtime modules, the module's __builtins__,
// the constants, and the traceback context beside them. -1 when a step
// fails, with `attempt` and `module_state.module` saying what init_undo has
// to undo (nothing before the module exists).
int init_begin(PyModuleDef *definition, InitAttempt &attempt) noexcept;
// Enters the module in the interpreter's module table unless an entry of
// its name is there, noting in `attempt` that it did.
int init_enter_module_table(InitAttempt &attempt) noexcept;
// Undoes what a failed initialisation changed: the module table entry that
// it made goes, the earlier namespace goes back in place and the module is
// released. The pending exception stays as it is.
void init_undo(InitAttempt &attempt) noexcept;
// Ends a successful initialisation: the module, whose reference goes to the
// caller.
PyObject *init_finish(InitAttempt &attempt) noexcept;
// Empties the state and releases what it held, as the finalisation of the
// main interpreter does through the state's guard.
void state_release() noexcept;
// The string constants of the string table and float_one (constants.cpp).
int init_constants() noexcept;
// sum_varnames and sum_code (sum.cpp).
int init_cached_constants() noexcept;

// Whether the state holds the constants of an initialisation: false before
// the first and once finalisation has released them, when a function that
// outlived its interpreter may still be called.
inline bool state_is_live(const ModuleState &state) noexcept {
    return state.name_x != nullptr;
}

// Warns (RuntimeWarning) when the running interpreter's major.minor differs
// from the one compiled against; -1 when the warning filters turned the
// warning into the pending exception.
int check_interpreter_version() noexcept;
// The same check for given texts: `compiled` is "major.minor", `running`
// begins with "major.minor" as Py_GetVersion() does.
int check_version_texts(const char *compiled, const char *running) noexcept;

extern PyMethodDef sum_method_record;

// Binding: names are pointers to interned-name fields, the list ends with
// null; `values` has one slot per name, each null or a reference of the
// caller's own, and a bound value replaces the slot's reference with one of
// its own.
using ArgumentNames = PyObject **const *;

int match_keyword_arguments(PyObject *keywords, ArgumentNames argument_names, PyObject **values,
                            Py_ssize_t positional_count, const char *function_name) noexcept;
void raise_argument_count_error(const char *function_name, Py_ssize_t given) noexcept;

}  // namespace orlask
