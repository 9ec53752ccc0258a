// _orlask_testing: a test-only extension built from the module's own
// sources. It is a second module of the same runtime version (it fetches
// the shared function type like orlask does), makes function objects with
// any method record, binding flags and optional fields, drives the code
// object cache and traceback entries of its own copy of the module state,
// and runs the interpreter version check on given texts.
#include "common/api.h"
#include "common/ref.h"
#include "common/threads.h"
#include "failing_allocator.h"
#include "function/function.h"
#include "module/module.h"

#include <cerrno>
#include <cstddef>  // offsetof
#include <cstdio>   // the probes' report
#include <cstring>
#include <ctime>           // nanosleep
#include <structmember.h>  // T_PYSSIZET, READONLY

namespace orlask::testing {

namespace {

FailingAllocator failing_allocator;

// Method records live as long as the process: one per distinct
// (ml_flags, name, doc), kept in `records` so that repeated makes reuse them.
PyObject *records = nullptr;

PyObject *describe(const char *convention, PyObject *self, PyObject *args, PyObject *extra) noexcept {
    return Py_BuildValue("(sOOO)", convention, self, args != nullptr ? args : Py_None,
                         extra != nullptr ? extra : Py_None);
}

PyObject *probe_varargs(PyObject *self, PyObject *args) noexcept {
    return describe("varargs", self, args, nullptr);
}
PyObject *probe_keywords(PyObject *self, PyObject *args, PyObject *keywords) noexcept {
    return describe("keywords", self, args, keywords);
}
PyObject *probe_noargs(PyObject *self, PyObject *arg) noexcept {
    return describe("noargs", self, arg, nullptr);
}
PyObject *probe_o(PyObject *self, PyObject *arg) noexcept {
    return describe("o", self, arg, nullptr);
}

PyCFunction probe_for(int ml_flags) noexcept {
    switch (ml_flags & calling_convention_mask) {
    case METH_VARARGS | METH_KEYWORDS:
        return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_keywords));
    case METH_NOARGS:
        return probe_noargs;
    case METH_O:
        return probe_o;
    default:
        return probe_varargs;
    }
}

char *copy_text(const char *text, Py_ssize_t size) noexcept {
    char *copy = static_cast<char *>(PyMem_RawMalloc(static_cast<size_t>(size) + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, static_cast<size_t>(size));
    copy[size] = '\0';
    return copy;
}

// name and doc: bytes, or doc None.
PyMethodDef *method_record_for(int ml_flags, PyObject *name, PyObject *doc) noexcept {
    Ref key = Ref::steal(Py_BuildValue("(iOO)", ml_flags, name, doc));
    if (!key)
        return nullptr;
    PyObject *found = PyDict_GetItemWithError(records, key.get());
    if (found != nullptr)
        return static_cast<PyMethodDef *>(PyCapsule_GetPointer(found, nullptr));
    if (PyErr_Occurred())
        return nullptr;
    auto *record = static_cast<PyMethodDef *>(PyMem_RawMalloc(sizeof(PyMethodDef)));
    char *name_text = copy_text(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name));
    char *doc_text = doc == Py_None ? nullptr : copy_text(PyBytes_AS_STRING(doc), PyBytes_GET_SIZE(doc));
    if (record == nullptr || name_text == nullptr || (doc != Py_None && doc_text == nullptr)) {
        PyMem_RawFree(record);
        PyMem_RawFree(name_text);
        PyMem_RawFree(doc_text);
        PyErr_NoMemory();
        return nullptr;
    }
    *record = {name_text, probe_for(ml_flags), ml_flags, doc_text};
    Ref capsule = Ref::steal(PyCapsule_New(record, nullptr, nullptr));
    if (!capsule || PyDict_SetItem(records, key.get(), capsule.get()) < 0)
        return nullptr;  // the record stays allocated: records are never freed
    return record;
}

// The defaults block of a function made with a builder: slot 0 holds what
// the builder returns (a tuple), or the exception it raises; after the
// slots, the number of builder calls.
struct DefaultsBlock {
    PyObject *slots[1];
    long builder_calls;
};

PyObject *defaults_builder(PyObject *function) noexcept {
    auto *block = static_cast<DefaultsBlock *>(reinterpret_cast<VintraFunction *>(function)->defaults_storage);
    // Threads filling at once count each call.
    __atomic_fetch_add(&block->builder_calls, 1, __ATOMIC_RELAXED);
    PyObject *built = block->slots[0];
    if (PyExceptionInstance_Check(built)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(built)), built);
        return nullptr;
    }
    Py_INCREF(built);
    return built;
}

PyObject *make_function(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"ml_flags", "flags",        "name",    "doc",      "closure",
                                          "module",   "code",         "globals", "qualname", "defaults",
                                          "storage",  "owning_class", nullptr};
    int ml_flags = METH_VARARGS | METH_KEYWORDS;
    int flags = 0;
    PyObject *name = nullptr, *doc = Py_None, *closure = nullptr, *module = nullptr, *code = nullptr;
    PyObject *globals = nullptr, *qualname = nullptr, *defaults = nullptr, *storage = nullptr;
    PyObject *owning_class = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "|iiSOOOOO!UOO!O", const_cast<char **>(keyword_names),
                                     &ml_flags, &flags, &name, &doc, &closure, &module, &code, &PyDict_Type,
                                     &globals, &qualname, &defaults, &PyList_Type, &storage, &owning_class))
        return nullptr;
    Ref default_name;
    if (name == nullptr) {
        default_name = Ref::steal(PyBytes_FromString("probe"));
        if (!default_name)
            return nullptr;
        name = default_name.get();
    }
    if (doc != Py_None && !PyBytes_Check(doc)) {
        PyErr_SetString(PyExc_TypeError, "doc must be bytes or None");
        return nullptr;
    }
    PyMethodDef *record = method_record_for(ml_flags, name, doc);
    if (record == nullptr)
        return nullptr;
    Ref default_qualname;
    if (qualname == nullptr) {
        default_qualname =
            Ref::steal(PyUnicode_DecodeUTF8(record->ml_name, std::strlen(record->ml_name), "replace"));
        if (!default_qualname)
            return nullptr;
        qualname = default_qualname.get();
    }
    if (globals == nullptr)
        globals = module_state.module_dict;

    void *block = nullptr;
    int32_t slot_count = 0;
    if (defaults != nullptr) {
        auto *defaults_block = static_cast<DefaultsBlock *>(PyObject_Malloc(sizeof(DefaultsBlock)));
        if (defaults_block == nullptr)
            return PyErr_NoMemory();
        Py_INCREF(defaults);
        defaults_block->slots[0] = defaults;
        defaults_block->builder_calls = 0;
        block = defaults_block;
        slot_count = 1;
    } else if (storage != nullptr) {
        Py_ssize_t size = PyList_GET_SIZE(storage);
        auto **slots = static_cast<PyObject **>(PyObject_Malloc(sizeof(PyObject *) * (size + 1)));
        if (slots == nullptr)
            return PyErr_NoMemory();
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PyList_GET_ITEM(storage, i);
            slots[i] = item == Py_None ? nullptr : item;
            Py_XINCREF(slots[i]);
        }
        block = slots;
        slot_count = static_cast<int32_t>(size);
    }

    PyObject *function =
        VintraFunction_New(module_state.function_type, record, flags, qualname, closure, module, globals, code);
    if (function == nullptr) {
        if (block != nullptr) {
            PyObject **slots = static_cast<PyObject **>(block);
            for (int32_t i = 0; i < slot_count; ++i)
                Py_XDECREF(slots[i]);
            PyObject_Free(block);
        }
        return nullptr;
    }
    // The collector may already see the function: every field set below is
    // complete before the next call that can run it.
    auto *record_fields = reinterpret_cast<VintraFunction *>(function);
    record_fields->defaults_storage = block;
    record_fields->defaults_slot_count = slot_count;
    if (defaults != nullptr)
        record_fields->defaults_builder = defaults_builder;
    Py_XINCREF(owning_class);
    record_fields->owning_class = owning_class;
    return function;
}

PyObject *builder_calls(PyObject *, PyObject *function) noexcept {
    if (!PyObject_TypeCheck(function, module_state.function_type) ||
        reinterpret_cast<VintraFunction *>(function)->defaults_builder != defaults_builder) {
        PyErr_SetString(PyExc_TypeError, "not a function with a test defaults builder");
        return nullptr;
    }
    auto *block = static_cast<DefaultsBlock *>(reinterpret_cast<VintraFunction *>(function)->defaults_storage);
    return PyLong_FromLong(__atomic_load_n(&block->builder_calls, __ATOMIC_RELAXED));
}

PyObject *call(PyObject *, PyObject *args) noexcept {
    PyObject *callable = nullptr, *positional = nullptr, *keywords = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &positional, &keywords))
        return nullptr;
    return PyObject_Call(callable, positional, keywords == Py_None ? nullptr : keywords);
}

PyObject *function_type(PyObject *, PyObject *) noexcept {
    PyObject *type = reinterpret_cast<PyObject *>(module_state.function_type);
    Py_INCREF(type);
    return type;
}

PyObject *record_layout_call(PyObject *, PyObject *, PyObject *) noexcept {
    Py_RETURN_NONE;
}

int record_layout_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    // From 3.9 a heap type's instances own a reference to it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// A heap type made by PyType_FromSpec, as the extension of another build
// could make one, with every mark of the function record's layout that a
// type object shows (the size, collected, the dict and weak-list offsets, a
// call slot), and still no type of this record.
PyObject *heap_type_of_record_layout(PyObject *, PyObject *) noexcept {
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(VintraFunction, attribute_dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(VintraFunction, weak_references), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(record_layout_call)},
        {Py_tp_traverse, reinterpret_cast<void *>(record_layout_traverse)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec layout_spec = {
        .name = "_orlask_testing.RecordLayout",
        .basicsize = static_cast<int>(sizeof(VintraFunction)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .slots = slots,
    };
    PyObject *type = PyType_FromSpec(&layout_spec);
#if PY_VERSION_HEX < 0x03090000
    // 3.8 reads no offsets from the members given: they are set as it would.
    if (type != nullptr) {
        auto *heap_type = reinterpret_cast<PyTypeObject *>(type);
        heap_type->tp_dictoffset = offsetof(VintraFunction, attribute_dict);
        heap_type->tp_weaklistoffset = offsetof(VintraFunction, weak_references);
        PyType_Modified(heap_type);
    }
#endif
    return type;
}

// Static types of the function record's size, as another build's static
// copy of the record's type could be readied, each with every mark of the
// record's layout that a type object shows but the one it is named after.
// Readied on first use; they live as long as the process.
struct StaticLayoutType {
    const char *mark;
    PyTypeObject type;
};

int static_layout_traverse(PyObject *, visitproc, void *) noexcept {
    return 0;
}

int static_layout_clear(PyObject *) noexcept {
    return 0;
}

PyTypeObject static_layout_type(const char *name, unsigned long flags, ternaryfunc call, Py_ssize_t weaklistoffset,
                                Py_ssize_t dictoffset) noexcept {
    bool collected = (flags & Py_TPFLAGS_HAVE_GC) != 0;
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = name,
        .tp_basicsize = sizeof(VintraFunction),
        .tp_itemsize = 0,
        .tp_call = call,
        .tp_flags = flags,
        .tp_traverse = collected ? static_layout_traverse : nullptr,
        .tp_clear = collected ? static_layout_clear : nullptr,
        .tp_weaklistoffset = weaklistoffset,
        .tp_dictoffset = dictoffset,
    };
}

constexpr unsigned long static_layout_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
constexpr Py_ssize_t record_weaklistoffset = offsetof(VintraFunction, weak_references);
constexpr Py_ssize_t record_dictoffset = offsetof(VintraFunction, attribute_dict);

StaticLayoutType static_layout_types[] = {
    {"not collected", static_layout_type("_orlask_testing.NotCollected", Py_TPFLAGS_DEFAULT, record_layout_call,
                                         record_weaklistoffset, record_dictoffset)},
    {"dict offset", static_layout_type("_orlask_testing.OtherDictOffset", static_layout_flags, record_layout_call,
                                       record_weaklistoffset, 0)},
    {"weaklist offset", static_layout_type("_orlask_testing.OtherWeaklistOffset", static_layout_flags,
                                           record_layout_call, 0, record_dictoffset)},
    {"no call", static_layout_type("_orlask_testing.NoCall", static_layout_flags, nullptr, record_weaklistoffset,
                                   record_dictoffset)},
};

// The static type whose mark ("not collected", "dict offset", "weaklist
// offset", "no call") differs from the record's layout.
PyObject *static_type_of_record_layout(PyObject *, PyObject *mark) noexcept {
    const char *text = PyUnicode_AsUTF8(mark);
    if (text == nullptr)
        return nullptr;
    for (StaticLayoutType &row : static_layout_types) {
        if (std::strcmp(row.mark, text) != 0)
            continue;
        if (!PyType_HasFeature(&row.type, Py_TPFLAGS_READY) && PyType_Ready(&row.type) < 0)
            return nullptr;
        return Py_NewRef(reinterpret_cast<PyObject *>(&row.type));
    }
    PyErr_Format(PyExc_ValueError, "no static type differs in %R", mark);
    return nullptr;
}

PyObject *own_type_ready(PyObject *, PyObject *) noexcept {
    return PyBool_FromLong(PyType_HasFeature(&function_type_object, Py_TPFLAGS_READY));
}

PyObject *check_versions(PyObject *, PyObject *args) noexcept {
    const char *compiled = nullptr, *running = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &compiled, &running))
        return nullptr;
    if (check_version_texts(compiled, running) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The cache of this module's own state.
// A snapshot of the cache, taken under its lock, then handed out as lists.
PyObject *cache_state(PyObject *, PyObject *) noexcept {
    TracebackContext &context = module_state.traceback;
    CodeObjectCacheEntry *entries = nullptr;
    int count = 0, capacity = 0;
    bool storage = false, copied = true;
    {
        compat::MutexGuard guard(context.code_cache_lock);
        const CodeObjectCache &cache = context.code_cache;
        count = cache.count;
        capacity = cache.capacity;
        storage = cache.entries != nullptr;
        if (count > 0) {
            entries = static_cast<CodeObjectCacheEntry *>(
                PyMem_RawMalloc(sizeof(CodeObjectCacheEntry) * static_cast<size_t>(count)));
            copied = entries != nullptr;
            for (int i = 0; copied && i < count; ++i) {
                entries[i] = cache.entries[i];
                Py_INCREF(entries[i].code_object);
            }
        }
    }
    if (!copied)
        return PyErr_NoMemory();
    Ref keys = Ref::steal(PyList_New(count));
    Ref codes = Ref::steal(PyList_New(count));
    for (int i = 0; i < count; ++i) {
        PyObject *code = reinterpret_cast<PyObject *>(entries[i].code_object);
        PyObject *key = keys ? PyLong_FromLong(entries[i].key) : nullptr;
        if (key != nullptr && codes) {
            PyList_SET_ITEM(keys.get(), i, key);
            PyList_SET_ITEM(codes.get(), i, code);
        } else {
            Py_XDECREF(key);
            Py_DECREF(code);
            keys = Ref();
        }
    }
    PyMem_RawFree(entries);
    if (!keys || !codes)
        return nullptr;
    return Py_BuildValue("{s:i,s:i,s:O,s:O,s:O}", "count", count, "capacity", capacity, "keys", keys.get(),
                         "codes", codes.get(), "storage", storage ? Py_True : Py_False);
}

// Test-only: empties the cache so that a test starts from no storage.
PyObject *cache_reset(PyObject *, PyObject *) noexcept {
    CodeObjectCache taken = code_cache_take(module_state.traceback);
    code_cache_release(taken);
    Py_RETURN_NONE;
}

PyObject *cache_insert(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"key", "code", "fail_allocation", nullptr};
    int key = 0, fail_allocation = 0;
    PyObject *code = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "iO!|p", const_cast<char **>(keyword_names), &key,
                                     &PyCode_Type, &code, &fail_allocation))
        return nullptr;
    TracebackContext &context = module_state.traceback;
    if (fail_allocation)
        failing_allocator.arm(1, domain_mem | domain_obj);
    PyCodeObject *displaced = nullptr;
    {
        compat::MutexGuard guard(context.code_cache_lock);
        displaced = code_cache_insert(context.code_cache, key, reinterpret_cast<PyCodeObject *>(code));
    }
    failing_allocator.disarm();
    Py_XDECREF(displaced);
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(failing_allocator.failed());
}

PyObject *cache_find(PyObject *, PyObject *args) noexcept {
    int key = 0;
    if (!PyArg_ParseTuple(args, "i", &key))
        return nullptr;
    TracebackContext &context = module_state.traceback;
    PyObject *code = nullptr;
    {
        compat::MutexGuard guard(context.code_cache_lock);
        code = reinterpret_cast<PyObject *>(code_cache_find(context.code_cache, key));
    }
    if (PyErr_Occurred()) {
        Py_XDECREF(code);
        return nullptr;
    }
    if (code == nullptr)
        Py_RETURN_NONE;
    return code;
}

// Holds the code cache's lock for `seconds`, detached from the interpreter
// meanwhile, as a thread does that waits inside the interning for a lock of
// the interpreter's with the cache's lock held: a fork meanwhile leaves the
// child with the lock taken by a thread that it does not have.
PyObject *hold_cache_lock(PyObject *, PyObject *arg) noexcept {
    double seconds = PyFloat_AsDouble(arg);
    if (seconds == -1.0 && PyErr_Occurred())
        return nullptr;
    if (!(seconds >= 0.0 && seconds < 3600.0)) {
        PyErr_SetString(PyExc_ValueError, "hold_cache_lock() takes seconds from 0 to an hour");
        return nullptr;
    }
    auto whole = static_cast<time_t>(seconds);
    timespec pause = {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    TracebackContext &context = module_state.traceback;
    {
        compat::MutexGuard guard(context.code_cache_lock);
        Py_BEGIN_ALLOW_THREADS;
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        Py_END_ALLOW_THREADS;
    }
    Py_RETURN_NONE;
}

PyObject *cache_bisect(PyObject *, PyObject *args) noexcept {
    PyObject *keys = nullptr;
    int key = 0;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &keys, &key))
        return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(keys);
    auto *entries = static_cast<CodeObjectCacheEntry *>(PyMem_Malloc(sizeof(CodeObjectCacheEntry) * (count + 1)));
    if (entries == nullptr)
        return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < count; ++i) {
        entries[i] = {nullptr, static_cast<int32_t>(PyLong_AsLong(PyList_GET_ITEM(keys, i)))};
    }
    int index = code_cache_bisect(entries, static_cast<int>(count), key);
    PyMem_Free(entries);
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(index);
}

// Raises TypeError(message) and adds the entry of a failure at the given
// position (the failing function's code beginning at first_line, by default
// the script line), as a failure site of the module does; with
// fail_cache_allocation, every MEM-domain allocation fails meanwhile (the
// cache's storage comes from there, code objects and frames do not).
// The names that raise_with_entry was given, each copied once and never
// freed: entries take a function's name as static text, remembered by its
// address, as the module's own names are. Guarded by name_table_lock.
compat::Mutex name_table_lock;
const char *name_table[256];
int name_table_count = 0;

// The static copy of `text`; null when memory fails.
const char *static_name(const char *text) noexcept {
    compat::MutexGuard guard(name_table_lock);
    for (int i = 0; i < name_table_count; ++i)
        if (std::strcmp(name_table[i], text) == 0)
            return name_table[i];
    size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(PyMem_RawMalloc(size));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, size);
    // Beyond the table's room a name is copied every time, and kept.
    if (name_table_count < static_cast<int>(sizeof(name_table) / sizeof(name_table[0])))
        name_table[name_table_count++] = copy;
    return copy;
}

PyObject *raise_with_entry(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"function_name",         "impl_line",  "script_line", "message",
                                          "fail_cache_allocation", "first_line", nullptr};
    const char *function_name = nullptr, *message = "probe";
    int impl_line = 0, script_line = 0, fail = 0, first_line = 0;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "sii|spi", const_cast<char **>(keyword_names), &function_name,
                                     &impl_line, &script_line, &message, &fail, &first_line))
        return nullptr;
    if (first_line == 0)
        first_line = script_line;
    function_name = static_name(function_name);
    if (function_name == nullptr)
        return PyErr_NoMemory();
    PyErr_SetString(PyExc_TypeError, message);
    record_error_position(module_state.error_position, script_line, impl_line);
    if (fail)
        failing_allocator.arm(-1, domain_mem);
    add_traceback_entry(module_state.traceback, function_name, impl_line, script_line, first_line);
    failing_allocator.disarm();
    return nullptr;
}

// One field of a record, as its lists declare it.
struct RecordField {
    const char *name;
    size_t offset;
    size_t size;
};

#define ORLASK_FIELD_ROW(Record, field) {#field, offsetof(Record, field), sizeof(Record::field)},
#define ORLASK_STATE_ROW(field) ORLASK_FIELD_ROW(ModuleState, field)
#define ORLASK_CONTEXT_ROW(field) ORLASK_FIELD_ROW(TracebackContext, field)
#define ORLASK_FUNCTION_ROW(field) ORLASK_FIELD_ROW(VintraFunction, field)

const RecordField module_state_owned[] = {ORLASK_MODULE_STATE_OWNED(ORLASK_STATE_ROW)};
const RecordField module_state_other[] = {ORLASK_MODULE_STATE_OTHER(ORLASK_STATE_ROW)};
const RecordField context_owned[] = {ORLASK_TRACEBACK_CONTEXT_OWNED(ORLASK_CONTEXT_ROW)};
const RecordField context_other[] = {ORLASK_TRACEBACK_CONTEXT_OTHER(ORLASK_CONTEXT_ROW)};
const RecordField function_owned[] = {ORLASK_FUNCTION_OWNED(ORLASK_FUNCTION_ROW)};
const RecordField function_other[] = {ORLASK_FUNCTION_OTHER(ORLASK_FUNCTION_ROW)};

#undef ORLASK_FIELD_ROW
#undef ORLASK_STATE_ROW
#undef ORLASK_CONTEXT_ROW
#undef ORLASK_FUNCTION_ROW

// A list of (name, offset, size) tuples.
template <size_t count>
PyObject *record_field_list(const RecordField (&fields)[count]) noexcept {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (const RecordField &field : fields) {
        Ref row = Ref::steal(Py_BuildValue("(snn)", field.name, static_cast<Py_ssize_t>(field.offset),
                                           static_cast<Py_ssize_t>(field.size)));
        if (!row || PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    return list.release();
}

template <size_t owned_count, size_t other_count>
int record_fields_add(PyObject *records, const char *record, size_t size, const RecordField (&owned)[owned_count],
                      const RecordField (&other)[other_count]) noexcept {
    Ref owned_list = Ref::steal(record_field_list(owned));
    Ref other_list = Ref::steal(record_field_list(other));
    if (!owned_list || !other_list)
        return -1;
    Ref row = Ref::steal(Py_BuildValue("{s:n,s:O,s:O}", "size", static_cast<Py_ssize_t>(size), "owned",
                                       owned_list.get(), "other", other_list.get()));
    if (!row)
        return -1;
    return PyDict_SetItemString(records, record, row.get());
}

// Each record's fields as its lists declare them: {record: {"size": its
// size, "owned": [(name, offset, size)], "other": [...]}}, the owned ones in
// the order their release walks them.
PyObject *record_fields(PyObject *, PyObject *) noexcept {
    Ref records = Ref::steal(PyDict_New());
    if (!records ||
        record_fields_add(records.get(), "ModuleState", sizeof(ModuleState), module_state_owned,
                          module_state_other) < 0 ||
        record_fields_add(records.get(), "TracebackContext", sizeof(TracebackContext), context_owned,
                          context_other) < 0 ||
        record_fields_add(records.get(), "VintraFunction", sizeof(VintraFunction), function_owned,
                          function_other) < 0)
        return nullptr;
    return records.release();
}

// Says on stderr that the probe named `record.field` was released, at
// whatever point of the finalisation that happens: C, with no Python code.
void probe_destruct(PyObject *probe) noexcept {
    const char *name = PyCapsule_GetName(probe);
    std::fprintf(stderr, "probe released: %s\n", name != nullptr ? name : "?");
    std::fflush(stderr);
}

// Replaces the object of an owned field with a probe named `name`, a capsule
// whose destruction says so, and releases the object it held.
template <typename Object>
int probe_plant(Object *&field, const char *name) noexcept {
    PyObject *probe = PyCapsule_New(&module_state, name, probe_destruct);
    if (probe == nullptr)
        return -1;
    PyObject *old = reinterpret_cast<PyObject *>(field);
    field = reinterpret_cast<Object *>(probe);
    Py_XDECREF(old);
    return 0;
}

// Puts a probe in every owned field of this module's state, as the lists
// declare them, for a fresh interpreter to see which the finalisation
// releases. The module's state is of no use afterwards: nothing may run
// there but the finalisation.
PyObject *plant_state_probes(PyObject *, PyObject *) noexcept {
    ModuleState &state = module_state;
    TracebackContext &traceback = state.traceback;
#define ORLASK_STATE_PROBE(field)                            \
    if (probe_plant(state.field, "ModuleState." #field) < 0) \
        return nullptr;
#define ORLASK_CONTEXT_PROBE(field)                                   \
    if (probe_plant(traceback.field, "TracebackContext." #field) < 0) \
        return nullptr;
    ORLASK_MODULE_STATE_OWNED(ORLASK_STATE_PROBE)
    ORLASK_TRACEBACK_CONTEXT_OWNED(ORLASK_CONTEXT_PROBE)
#undef ORLASK_STATE_PROBE
#undef ORLASK_CONTEXT_PROBE
    Py_RETURN_NONE;
}

template <typename Entry>
PyCFunction as_entry(Entry entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef testing_method_table[] = {
    {"make_function", as_entry(make_function), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"builder_calls", builder_calls, METH_O, nullptr},
    {"call", call, METH_VARARGS, nullptr},
    {"function_type", function_type, METH_NOARGS, nullptr},
    {"heap_type_of_record_layout", heap_type_of_record_layout, METH_NOARGS, nullptr},
    {"static_type_of_record_layout", static_type_of_record_layout, METH_O, nullptr},
    {"own_type_ready", own_type_ready, METH_NOARGS, nullptr},
    {"check_versions", check_versions, METH_VARARGS, nullptr},
    {"cache_state", cache_state, METH_NOARGS, nullptr},
    {"cache_reset", cache_reset, METH_NOARGS, nullptr},
    {"cache_insert", as_entry(cache_insert), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"cache_find", cache_find, METH_VARARGS, nullptr},
    {"cache_bisect", cache_bisect, METH_VARARGS, nullptr},
    {"hold_cache_lock", hold_cache_lock, METH_O, nullptr},
    {"raise_with_entry", as_entry(raise_with_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"record_fields", record_fields, METH_NOARGS, nullptr},
    {"plant_state_probes", plant_state_probes, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef testing_module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_orlask_testing",
    .m_doc = "Test-only access to the module's internals.",
    .m_size = -1,
    .m_methods = testing_method_table,
};

// The values that make_function's ml_flags and flags take, under their C
// names: the calling conventions the call knows, a bit above them that it
// ignores, the mask that selects them, and the binding flags.
int add_flag_constants(PyObject *module) noexcept {
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"METH_VARARGS", METH_VARARGS},
        {"METH_KEYWORDS", METH_KEYWORDS},
        {"METH_NOARGS", METH_NOARGS},
        {"METH_O", METH_O},
        {"METH_CLASS", METH_CLASS},
        {"CALLING_CONVENTION_MASK", calling_convention_mask},
        {"FLAG_STATIC_METHOD", FLAG_STATIC_METHOD},
        {"FLAG_CLASS_METHOD", FLAG_CLASS_METHOD},
        {"FLAG_SELF_FROM_ARGS", FLAG_SELF_FROM_ARGS},
    };
    for (const auto &constant : constants) {
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0)
            return -1;
    }
    return 0;
}

// The module's own initialisation steps, then the cached constants, as
// orlask makes them, then the flag values; this module enters no module
// table itself.
PyObject *testing_init() noexcept {
    if ((records = PyDict_New()) == nullptr)
        return nullptr;
    InitAttempt attempt;
    if (init_begin(&testing_module_definition, attempt) < 0 || init_cached_constants() < 0 ||
        add_flag_constants(module_state.module) < 0) {
        init_undo(attempt);
        return nullptr;
    }
    return init_finish(attempt);
}

}  // namespace

}  // namespace orlask::testing

ORLASK_MODINIT PyInit__orlask_testing() {
    return orlask::testing::testing_init();
}
