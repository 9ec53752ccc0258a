// Forks taken while the module imports the line cache's module or holds the
// code cache's lock. The child of a fork has only the forking thread: an
// import that another thread had in progress stays in progress there for
// ever, its module lock held by a thread that does not exist, and so does a
// lock held by such a thread. Hooks that the interpreter runs around each
// fork (os.register_at_fork) keep both out of the child: before the fork,
// the forking thread waits until no such import by another thread is in
// progress and holds new ones back until the fork is made; in the child the
// code cache's lock is made anew.
#include "common/fork.h"
#include "common/ref.h"
#include "traceback/traceback.h"

#include <atomic>

namespace orlask {

namespace {

// Process-wide, and atomic, as threads change them without a lock: the
// module's imports of the line cache's module in progress, and the forks
// whose before-hook has run and whose after-hook has not.
std::atomic<int> linecache_imports_in_progress{0};
std::atomic<int> forks_in_progress{0};
// This thread's own share of each: an import hook may fork in the middle
// of this thread's import, and a fork hook may fail a call that imports.
thread_local int linecache_imports_here = 0;
thread_local int forks_here = 0;

// The longest that a fork waits for another thread's import: one that
// waits in turn for a lock the forking thread holds (a module's import
// lock) never ends, and then the fork goes ahead.
constexpr double fork_wait_limit_seconds = 2.0;

PyObject *fork_before(PyObject *, PyObject *) noexcept {
    forks_in_progress.fetch_add(1);
    ++forks_here;
    compat::WaitDeadline deadline(fork_wait_limit_seconds);
    while (linecache_imports_in_progress.load() > linecache_imports_here && !deadline.passed())
        compat::pause_detached();
    Py_RETURN_NONE;
}

PyObject *fork_after_in_parent(PyObject *, PyObject *) noexcept {
    if (forks_here > 0) {
        --forks_here;
        forks_in_progress.fetch_sub(1);
    }
    Py_RETURN_NONE;
}

// The child's one thread is the forking one: what it does not hold itself,
// nothing holds.
PyObject *fork_after_in_child(PyObject *self, PyObject *) noexcept {
    forks_here = 0;
    forks_in_progress.store(0);
    linecache_imports_in_progress.store(linecache_imports_here);
    auto *context = static_cast<TracebackContext *>(PyCapsule_GetPointer(self, nullptr));
    if (context == nullptr)
        return nullptr;
    // A thread of the parent may have held it, waiting inside the interning
    // for a lock of the interpreter's; the cache itself is whole, as it
    // changes only between calls that cannot wait.
    context->code_cache_lock = compat::Mutex{};
    Py_RETURN_NONE;
}

PyMethodDef fork_before_record = {
    .ml_name = "before",
    .ml_meth = fork_before,
    .ml_flags = METH_NOARGS,
    .ml_doc = nullptr,
};
PyMethodDef fork_after_in_parent_record = {
    .ml_name = "after_in_parent",
    .ml_meth = fork_after_in_parent,
    .ml_flags = METH_NOARGS,
    .ml_doc = nullptr,
};
PyMethodDef fork_after_in_child_record = {
    .ml_name = "after_in_child",
    .ml_meth = fork_after_in_child,
    .ml_flags = METH_NOARGS,
    .ml_doc = nullptr,
};

}  // namespace

void linecache_import_begin() noexcept {
    for (;;) {
        linecache_imports_in_progress.fetch_add(1);
        if (forks_in_progress.load() <= forks_here)
            break;
        // Another thread is about to fork: its child gets no half-made
        // import.
        linecache_imports_in_progress.fetch_sub(1);
        compat::pause_detached();
    }
    ++linecache_imports_here;
}

void linecache_import_end() noexcept {
    --linecache_imports_here;
    linecache_imports_in_progress.fetch_sub(1);
}

int fork_hooks_register(TracebackContext &context) noexcept {
    if (context.fork_hooks_registered)
        return 0;
    // Always imported where the interpreter can fork at all.
    Ref posix = Ref::steal(PyImport_ImportModule("posix"));
    if (!posix) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(posix.get(), "register_at_fork"));
    if (!register_at_fork)
        return -1;
    Ref capsule = Ref::steal(PyCapsule_New(&context, nullptr, nullptr));
    if (!capsule)
        return -1;
    Ref before = Ref::steal(PyCFunction_New(&fork_before_record, nullptr));
    Ref after_in_parent = Ref::steal(PyCFunction_New(&fork_after_in_parent_record, nullptr));
    Ref after_in_child = Ref::steal(PyCFunction_New(&fork_after_in_child_record, capsule.get()));
    if (!before || !after_in_parent || !after_in_child)
        return -1;
    Ref arguments = Ref::steal(Py_BuildValue("{s:O,s:O,s:O}", "before", before.get(), "after_in_parent",
                                             after_in_parent.get(), "after_in_child", after_in_child.get()));
    if (!arguments)
        return -1;
    Ref registered = Ref::steal(PyObject_Call(register_at_fork.get(), context.empty_tuple, arguments.get()));
    if (!registered)
        return -1;
    context.fork_hooks_registered = true;
    return 0;
}

}  // namespace orlask
