// _orlask_failalloc: a failing allocator in a module of its own, carrying no
// function type, so that installing it never publishes or adopts one.
//
// It can count only the allocations whose call stack passes through one
// shared library (say the module's), so that a sweep over an import counts
// the library's own allocations and not those of the import system around
// it, and it can arm itself around a single call, so that nothing the
// interpreter does between arming and calling counts either.
#include "../../src/common/api.h"
#include "../../src/common/threads.h"
#include "failing_allocator.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>     // dladdr, dlopen
#include <execinfo.h>  // backtrace
#include <iterator>
#include <link.h>    // dl_iterate_phdr
#include <unistd.h>  // write

namespace {

using orlask::testing::domain_mem;
using orlask::testing::domain_obj;

orlask::testing::FailingAllocator failing_allocator;

// Which allocations count: with a library, those whose call stack passes
// through it (found by a fragment of its file name; its address range is
// taken once it is loaded, and libraries are never unloaded while the
// interpreter lives); never those whose stack holds a spared call site, a
// return address inside an interpreter routine whose own handling of a
// failed allocation is broken on some version.
struct StackFilter {
    char fragment[256];
    bool by_library;
    uintptr_t low;
    uintptr_t high;
    uintptr_t spared[16];
    int spared_count;
};

StackFilter stack_filter;

// The stack of the latest failed allocation, innermost first.
void *failed_frames[64];
int failed_depth = 0;

// The load address of a library, found by the exact file name or by a
// fragment of it; with its address range.
struct LibraryQuery {
    const char *name;
    bool exact;
    uintptr_t base;
    uintptr_t low;
    uintptr_t high;
};

int library_find(dl_phdr_info *info, size_t, void *context) noexcept {
    auto *query = static_cast<LibraryQuery *>(context);
    if (info->dlpi_name == nullptr || (query->exact ? std::strcmp(info->dlpi_name, query->name) != 0
                                                    : std::strstr(info->dlpi_name, query->name) == nullptr))
        return 0;
    query->base = info->dlpi_addr;
    query->low = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        query->low = start < query->low ? start : query->low;
        query->high = start + segment.p_memsz > query->high ? start + segment.p_memsz : query->high;
    }
    return 1;
}

// Runs inside the allocator: backtrace and dl_iterate_phdr take their memory
// from the C library, never from the interpreter's domains.
bool stack_filter_counts(void *context) noexcept {
    auto *filter = static_cast<StackFilter *>(context);
    if (filter->by_library && filter->high == 0) {
        LibraryQuery query = {filter->fragment, false, 0, 0, 0};
        dl_iterate_phdr(library_find, &query);
        if (query.high == 0)
            return false;  // not loaded yet: no frame can be in it
        filter->low = query.low;
        filter->high = query.high;
    }
    void *frames[128];
    int depth = backtrace(frames, 128);
    bool in_library = !filter->by_library;
    for (int i = 0; i < depth; ++i) {
        auto address = reinterpret_cast<uintptr_t>(frames[i]);
        for (int j = 0; j < filter->spared_count; ++j)
            if (filter->spared[j] == address)
                return false;
        in_library = in_library || (address >= filter->low && address < filter->high);
    }
    return in_library;
}

// Keeps the stack of the failed allocation; with ORLASK_FAILALLOC_STACK in
// the environment, also prints it, for a sweep run that went wrong.
bool print_failed_stack = false;

void failalloc_record_stack() noexcept {
    failed_depth = backtrace(failed_frames, static_cast<int>(std::size(failed_frames)));
    if (!print_failed_stack)
        return;
    static const char header[] = "_orlask_failalloc: failing this allocation:\n";
    if (write(2, header, sizeof(header) - 1) >= 0)
        backtrace_symbols_fd(failed_frames, failed_depth, 2);
}

// A spared call site: (library file name, offset from its load address), as
// failed_stack() reports it.
bool spared_address(PyObject *site, uintptr_t &address) noexcept {
    const char *name = nullptr;
    unsigned long long offset = 0;
    if (!PyArg_ParseTuple(site, "sK;a spared call site is (library file name, offset)", &name, &offset))
        return false;
    LibraryQuery query = {name, true, 0, 0, 0};
    if (dl_iterate_phdr(library_find, &query) == 0) {
        PyErr_Format(PyExc_ValueError, "no library %s is loaded", name);
        return false;
    }
    address = query.base + static_cast<uintptr_t>(offset);
    return true;
}

// library: None, or a fragment of the library's file name such as "/orlask.";
// spare: null, or a tuple of call sites.
bool failalloc_arm_with(long fail_at, unsigned domains, PyObject *library, PyObject *spare) noexcept {
    Py_ssize_t spare_count = spare != nullptr ? PyTuple_GET_SIZE(spare) : 0;
    StackFilter filter = {};
    if (library != Py_None) {
        Py_ssize_t size = 0;
        const char *fragment = PyUnicode_AsUTF8AndSize(library, &size);
        if (fragment == nullptr)
            return false;
        if (size == 0 || static_cast<size_t>(size) >= sizeof(filter.fragment)) {
            PyErr_SetString(PyExc_ValueError, "library must be a non-empty fragment of a file name");
            return false;
        }
        std::memcpy(filter.fragment, fragment, static_cast<size_t>(size) + 1);
        filter.by_library = true;
    }
    if (spare_count > static_cast<Py_ssize_t>(std::size(filter.spared))) {
        PyErr_SetString(PyExc_ValueError, "too many call sites to spare");
        return false;
    }
    for (Py_ssize_t i = 0; i < spare_count; ++i)
        if (!spared_address(PyTuple_GET_ITEM(spare, i), filter.spared[filter.spared_count++]))
            return false;
    // The first backtrace loads the unwinder; that must not happen inside
    // the allocator.
    void *frames[1];
    backtrace(frames, 1);
    print_failed_stack = std::getenv("ORLASK_FAILALLOC_STACK") != nullptr;
    failed_depth = 0;
    failing_allocator.disarm();
    failing_allocator.set_failure_hook(failalloc_record_stack);
    if (library == Py_None && spare_count == 0) {
        failing_allocator.arm(fail_at, domains);
        return true;
    }
    stack_filter = filter;
    failing_allocator.arm(fail_at, domains, stack_filter_counts, &stack_filter);
    return true;
}

PyObject *failalloc_arm(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"n", "domains", "library", "spare", nullptr};
    long fail_at = 0;
    unsigned domains = domain_mem | domain_obj;
    PyObject *library = Py_None, *spare = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "l|IOO!", const_cast<char **>(keyword_names), &fail_at,
                                     &domains, &library, &PyTuple_Type, &spare))
        return nullptr;
    if (!failalloc_arm_with(fail_at, domains, library, spare))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *failalloc_disarm(PyObject *, PyObject *) noexcept {
    failing_allocator.disarm();
    return Py_BuildValue("(ll)", failing_allocator.seen(), failing_allocator.failed());
}

// The stack of the latest failed allocation, innermost first, as
// (library file name, offset from its load address), leaving out this
// module's own frames.
PyObject *failalloc_failed_stack(PyObject *, PyObject *) noexcept {
    Dl_info own;
    if (dladdr(reinterpret_cast<void *>(failalloc_record_stack), &own) == 0)
        own.dli_fbase = nullptr;
    PyObject *stack = PyList_New(0);
    if (stack == nullptr)
        return nullptr;
    for (int i = 0; i < failed_depth; ++i) {
        Dl_info info;
        if (dladdr(failed_frames[i], &info) == 0 || info.dli_fname == nullptr || info.dli_fbase == own.dli_fbase)
            continue;
        auto offset = reinterpret_cast<uintptr_t>(failed_frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
        PyObject *site = Py_BuildValue("(sK)", info.dli_fname, static_cast<unsigned long long>(offset));
        if (site == nullptr || PyList_Append(stack, site) < 0) {
            Py_XDECREF(site);
            Py_DECREF(stack);
            return nullptr;
        }
        Py_DECREF(site);
    }
    return stack;
}

PyObject *failalloc_counts(PyObject *, PyObject *) noexcept {
    return Py_BuildValue("(ll)", failing_allocator.seen(), failing_allocator.failed());
}

// The interpreter's own check of what a C routine returns: null with an
// exception set, or a result without one; anything else is reported as an
// AssertionError, which no code under test raises.
PyObject *failalloc_checked_result(PyObject *result) noexcept {
    if (result == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "the call returned NULL without setting an exception");
        return nullptr;
    }
    if (result != nullptr && PyErr_Occurred()) {
        Py_DECREF(result);
        PyErr_Clear();
        PyErr_SetString(PyExc_AssertionError, "the call returned a result with an exception set");
        return nullptr;
    }
    return result;
}

// Calls the callable's call slot itself, armed only around that call, and
// disarms before anything else runs. The interpreter's own result check is
// not on this path, so a broken result is reported here as an
// AssertionError, which no code under test raises.
PyObject *failalloc_call_failing(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"n",       "callable", "args",  "kwargs",
                                          "domains", "library",  "spare", nullptr};
    long fail_at = 0;
    PyObject *callable = nullptr, *call_args = nullptr, *call_keywords = Py_None, *library = Py_None;
    PyObject *spare = nullptr;
    unsigned domains = domain_mem | domain_obj;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "lOO!|OIOO!", const_cast<char **>(keyword_names), &fail_at,
                                     &callable, &PyTuple_Type, &call_args, &call_keywords, &domains, &library,
                                     &PyTuple_Type, &spare))
        return nullptr;
    if (call_keywords != Py_None && !PyDict_Check(call_keywords)) {
        PyErr_SetString(PyExc_TypeError, "kwargs must be a dict or None");
        return nullptr;
    }
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return nullptr;
    }
    // Held for the call: the call may drop the caller's references.
    Py_INCREF(callable);
    Py_INCREF(call_args);
    Py_INCREF(call_keywords);
    if (!failalloc_arm_with(fail_at, domains, library, spare)) {
        Py_DECREF(callable);
        Py_DECREF(call_args);
        Py_DECREF(call_keywords);
        return nullptr;
    }
    PyObject *result = call(callable, call_args, call_keywords == Py_None ? nullptr : call_keywords);
    failing_allocator.disarm();
    Py_DECREF(callable);
    Py_DECREF(call_args);
    Py_DECREF(call_keywords);
    return failalloc_checked_result(result);
}

// Runs the initialisation of the extension module `name` in the shared
// library at `path` as the import system runs it, by calling its init
// function, with the allocator armed around just that call. The library
// stays loaded. A copy of a module's library at a path of its own is a
// second instance with module state of its own, whose initialisation can
// run and fail again and again in one process: the import system runs an
// initialisation once per library and process after it succeeds.
PyObject *failalloc_run_init(PyObject *, PyObject *args, PyObject *keywords) noexcept {
    static const char *keyword_names[] = {"path", "name", "n", "domains", "spare", nullptr};
    PyObject *path = nullptr, *spare = nullptr;
    const char *name = nullptr;
    long fail_at = 0;
    unsigned domains = domain_mem | domain_obj;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O&sl|IO!", const_cast<char **>(keyword_names),
                                     PyUnicode_FSConverter, &path, &name, &fail_at, &domains, &PyTuple_Type,
                                     &spare))
        return nullptr;
    char symbol[256];
    PyOS_snprintf(symbol, sizeof(symbol), "PyInit_%s", name);
    // Never unloaded: objects the initialisation made point into it.
    void *library = dlopen(PyBytes_AS_STRING(path), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    Py_DECREF(path);
    if (library == nullptr) {
        PyErr_Format(PyExc_ImportError, "dlopen: %s", dlerror());
        return nullptr;
    }
    auto init = reinterpret_cast<PyObject *(*)()>(dlsym(library, symbol));
    dlclose(library);
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "the library has no %s", symbol);
        return nullptr;
    }
    if (!failalloc_arm_with(fail_at, domains, Py_None, spare))
        return nullptr;
    PyObject *module = init();
    failing_allocator.disarm();
    return failalloc_checked_result(module);
}

template <typename Entry>
PyCFunction as_entry(Entry entry) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef failalloc_method_table[] = {
    {"arm", as_entry(failalloc_arm), METH_VARARGS | METH_KEYWORDS,
     "arm(n, domains=3, library=None, spare=()): fail the n-th allocation from now (-1: all), counting\n"
     "only allocations whose call stack passes through the shared library whose file name contains\n"
     "`library`, and none whose stack holds one of the call sites in `spare` (as failed_stack() gives)."},
    {"disarm", failalloc_disarm, METH_NOARGS, "disarm() -> (allocations seen, allocations failed)."},
    {"failed_stack", failalloc_failed_stack, METH_NOARGS,
     "failed_stack() -> [(library file name, offset)] of the latest failed allocation, innermost first."},
    {"counts", failalloc_counts, METH_NOARGS,
     "counts() -> (allocations seen, allocations failed) of the last run."},
    {"call_failing", as_entry(failalloc_call_failing), METH_VARARGS | METH_KEYWORDS,
     "call_failing(n, callable, args, kwargs=None, domains=3, library=None, spare=()): callable(*args,\n"
     "**kwargs) with the allocator armed as arm() does around just that call; counts() tells what it saw."},
    {"run_init", as_entry(failalloc_run_init), METH_VARARGS | METH_KEYWORDS,
     "run_init(path, name, n, domains=3, spare=()) -> module: the init function of the extension module\n"
     "`name` in the library at `path`, called with its n-th allocation failing as arm() counts them;\n"
     "the library stays loaded."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef failalloc_module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_orlask_failalloc",
    .m_doc = "A failing allocator for tests.",
    .m_size = -1,
    .m_methods = failalloc_method_table,
};

}  // namespace

ORLASK_MODINIT PyInit__orlask_failalloc() {
    PyObject *module = PyModule_Create(&failalloc_module_definition);
    if (module == nullptr)
        return nullptr;
    if (orlask::compat::module_declare_gil_free(module) < 0 ||
        PyModule_AddIntConstant(module, "MEM", domain_mem) < 0 ||
        PyModule_AddIntConstant(module, "OBJ", domain_obj) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
