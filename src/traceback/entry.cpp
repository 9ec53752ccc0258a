// Traceback entries: a frame of a synthetic code object that names the
// script file, the script line and the failing function.
#include "common/api.h"
#include "common/code_objects.h"
#include "common/pending_exception.h"
#include "common/recursion.h"
#include "common/ref.h"
#include "common/threads.h"
#include "traceback/traceback.h"

#include <cstring>

namespace orlask {

namespace {

// Whether this thread is running user code for an entry. Per thread, and
// not per interpreter: an entry runs on one thread from start to end.
thread_local bool entry_running_user_code = false;

}  // namespace

UserCodeSteps::UserCodeSteps() noexcept : stopped_(entry_running_user_code), nested_(entry_running_user_code) {
    entry_running_user_code = true;
}

UserCodeSteps::~UserCodeSteps() {
    raise_held();
    entry_running_user_code = nested_;
}

bool UserCodeSteps::settle() noexcept {
    if (!PyErr_Occurred())
        return true;
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        // The interpreter is at its recursion limit: whatever runs next
        // would only fail there again, deeper.
        if (PyErr_ExceptionMatches(PyExc_RecursionError))
            stopped_ = true;
        PyErr_Clear();
        return false;
    }
    stopped_ = true;
    if (held_)
        PyErr_Clear();
    else
        held_.emplace();
    return false;
}

void UserCodeSteps::raise_held() noexcept {
    if (!held_)
        return;
    compat::PendingException failure;
    held_->restore();
    held_.reset();
    failure.chain();
}

namespace {

// The switch's value, or null when it is absent or cannot be read. Runs
// with no exception pending; whatever it raises is the caller's to settle.
PyObject *switch_read(PyObject *runtime_module, PyObject *name) noexcept {
    // No public call reads an instance dict without running attribute
    // lookup, and the switch must never run user code beyond its truth test.
    PyObject **dict = _PyObject_GetDictPtr(runtime_module);
    if (dict != nullptr) {
        if (*dict == nullptr)
            return nullptr;
        // A key's comparison can run user code that replaces the dict.
        Ref held = Ref::borrow(*dict);
        PyObject *value = nullptr;
        compat::dict_get_item_ref(held.get(), name, &value);
        return value;
    }
    getattrofunc getattro = Py_TYPE(runtime_module)->tp_getattro;
    Ref attribute =
        Ref::steal(getattro != nullptr ? getattro(runtime_module, name) : PyObject_GetAttr(runtime_module, name));
    if (!attribute)
        return nullptr;
    return Py_NewRef(PyObject_Not(attribute.get()) ? Py_False : Py_True);
}

// Whether a cached code object was made for `function_name`: failure sites
// of different functions can share a key. The names made here are ASCII;
// any other is no match. Reads only the code object's name, which never
// changes.
bool code_names_function(PyCodeObject *code, const char *function_name, int shown) noexcept {
    PyObject *name = code->co_name;
    if (!PyUnicode_IS_COMPACT_ASCII(name))
        return false;
    size_t length = std::strlen(function_name);
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    const char *text = static_cast<const char *>(PyUnicode_DATA(name));
    if (size < length || std::memcmp(text, function_name, length) != 0)
        return false;
    // With the implementation line shown, " (file:line)" follows the name.
    return shown != 0 ? size > length && text[length] == ' ' : size == length;
}

// `impl_line` when the switch is on, else 0. Reading it is user code in
// steps: the lookup, the store of False when it is absent, the truth test.
int implementation_line_for_traceback(TracebackContext &context, UserCodeSteps &steps, int impl_line) noexcept {
    // The truth test is user code: it may drop every other reference.
    Ref runtime_module = Ref::borrow(context.runtime_module);
    Ref name = Ref::borrow(context.switch_name);
    Ref value = Ref::steal(switch_read(runtime_module.get(), name.get()));
    if (!steps.settle() || !value) {
        if (!value && steps.may_run()) {
            PyObject_SetAttr(runtime_module.get(), name.get(), Py_False);
            steps.settle();
        }
        return 0;
    }
    // A bool, as the switch usually is, answers without user code.
    if (value.get() == Py_True || value.get() == Py_False)
        return value.get() == Py_True ? impl_line : 0;
    int is_false = PyObject_Not(value.get());
    if (!steps.settle())
        return 0;
    return is_false ? 0 : impl_line;
}

// `impl_line` when the switch is True itself, else 0, with no user code
// run: only the runtime module's own dict is read, whose lookup of the
// interned name compares keys by identity and as str, unless a key of
// another type hashes like the name.
int implementation_line_without_user_code(TracebackContext &context, int impl_line) noexcept {
    PyObject **dict = _PyObject_GetDictPtr(context.runtime_module);
    if (dict == nullptr || *dict == nullptr)
        return 0;
    PyObject *value = PyDict_GetItemWithError(*dict, context.switch_name);
    if (value == nullptr) {
        PyErr_Clear();
        return 0;
    }
    return value == Py_True ? impl_line : 0;
}

// A new code object for an entry; `impl_line` is the shown one, 0 for none.
PyCodeObject *make_traceback_code(TracebackContext &context, const char *function_name, int impl_line,
                                  int script_line, int first_line, compat::LineColumns columns) noexcept {
    PyObject *filename_text = PyUnicode_FromString(context.script_file);
    if (filename_text == nullptr)
        return nullptr;
    PyObject *name_text =
        impl_line != 0 ? PyUnicode_FromFormat("%s (%s:%d)", function_name, context.implementation_file, impl_line)
                       : PyUnicode_FromString(function_name);
    if (name_text == nullptr) {
        Py_DECREF(filename_text);
        return nullptr;
    }
#ifdef Py_GIL_DISABLED
    // The free-threaded 3.13 interns a new string in two steps: it stores it
    // in its table of interned strings, then marks it immortal, and a thread
    // that finds it in the table in between reads what the other writes.
    // The code object's constructor interns its names: interned here first,
    // one thread at a time, they are immortal before another thread can
    // find them, and the constructor only finds them.
    {
        compat::MutexGuard guard(context.code_cache_lock);
        PyUnicode_InternInPlace(&filename_text);
        PyUnicode_InternInPlace(&name_text);
    }
#endif
    Ref filename = Ref::steal(filename_text);
    Ref name = Ref::steal(name_text);
    return compat::code_new_raising(0, 0, context.empty_tuple, filename.get(), name.get(), first_line, script_line,
                                    columns, context.empty_tuple);
}

// The cached code object of the key, when it was made for this function: a
// new reference, or null. The last one found is taken again without a
// search; the name check reads only the code object's name, and runs under
// the lock as the search does, so that the one remembered is still the
// cache's.
PyCodeObject *traceback_code_find(TracebackContext &context, int key, const char *function_name,
                                  int shown) noexcept {
    compat::MutexGuard guard(context.code_cache_lock);
    CodeObjectCache &cache = context.code_cache;
    if (cache.last_found != nullptr && cache.last_key == key && cache.last_function == function_name)
        return reinterpret_cast<PyCodeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(cache.last_found)));
    PyCodeObject *code = code_cache_lookup(cache, key);
    if (code == nullptr || !code_names_function(code, function_name, shown))
        return nullptr;
    cache.last_found = code;
    cache.last_key = key;
    cache.last_function = function_name;
    return reinterpret_cast<PyCodeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(code)));
}

// Keeps the code object made for a failure in the cache, unless another
// thread kept one for this function and key meanwhile, and returns the one
// to use: a new reference, where `made` is the caller's. What the cache
// drops is released once the lock is let go.
PyCodeObject *traceback_code_keep(TracebackContext &context, int key, PyCodeObject *made,
                                  const char *function_name, int shown) noexcept {
    PyCodeObject *found = nullptr;
    PyCodeObject *displaced = nullptr;
    bool use_found = false;
    {
        compat::MutexGuard guard(context.code_cache_lock);
        found = code_cache_find(context.code_cache, key);
        use_found = found != nullptr && code_names_function(found, function_name, shown);
        if (!use_found)
            displaced = code_cache_insert(context.code_cache, key, made);
    }
    Py_XDECREF(displaced);
    if (use_found) {
        Py_DECREF(made);
        return found;
    }
    Py_XDECREF(found);
    return made;
}

// A new dict of the entry's locals, or null with the exception. Its keys
// are interned str and its values are not hashed: no user code runs.
PyObject *entry_locals_new(const EntryLocals &locals) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    for (int i = 0; i < locals.count; ++i) {
        if (PyDict_SetItem(dict.get(), *locals.names[i], locals.values[i]) < 0)
            return nullptr;
    }
    return dict.release();
}

}  // namespace

void add_traceback_entry(TracebackContext &context, const char *function_name, int impl_line, int script_line,
                         int first_line, compat::LineColumns columns, const EntryLocals *locals) noexcept {
    // The context of a finalised interpreter is empty: the failure goes on
    // without its entry.
    if (!traceback_context_is_live(context))
        return;
    // Held aside while the entry is made: an exception raised on the way
    // takes its place, with it as its context.
    compat::PendingException pending;
    PyThreadState *thread_state = PyThreadState_Get();
    // Made before any user code runs: from here the dict holds the values
    // with references of its own.
    Ref frame_locals;
    if (locals != nullptr) {
        frame_locals = Ref::steal(entry_locals_new(*locals));
        if (!frame_locals) {
            pending.chain();
            return;
        }
    }
    int shown = 0;
    UserCodeSteps steps;
    if (compat::thread_in_recursion_margin(thread_state)) {
        // Any Python code may recurse past the margin: no line cache, and a
        // switch that is not True is off.
        if (impl_line != 0)
            shown = implementation_line_without_user_code(context, impl_line);
    } else {
        register_script_lines(context, steps, true);
        if (impl_line != 0 && steps.may_run())
            shown = implementation_line_for_traceback(context, steps, impl_line);
    }
    int key = shown != 0 ? -shown : script_line;
    PyCodeObject *code = traceback_code_find(context, key, function_name, shown);
    if (code == nullptr) {
        code = make_traceback_code(context, function_name, shown, script_line, first_line, columns);
        if (code == nullptr) {
            pending.chain();
            return;
        }
        code = traceback_code_keep(context, key, code, function_name, shown);
    }
    Ref code_held = Ref::steal(reinterpret_cast<PyObject *>(code));
    // Looking up the globals' __builtins__ can run a key's comparison.
    Ref globals = Ref::borrow(context.globals);
    PyFrameObject *frame =
        compat::frame_new_at_line(thread_state, code, globals.get(), frame_locals.get(), script_line);
    if (frame == nullptr) {
        pending.chain();
        return;
    }
    pending.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace orlask
