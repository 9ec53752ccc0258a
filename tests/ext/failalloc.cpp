// _orlask_failalloc: a failing allocator in a module of its own, carrying no
// function type, so that installing it never publishes or adopts one.
#include "../../src/common/compat.h"
#include "failing_allocator.h"

namespace {

orlask::testing::FailingAllocator failing_allocator;

PyObject *failalloc_arm(PyObject *, PyObject *args) noexcept {
    long fail_at = 0;
    unsigned domains = orlask::testing::domain_mem | orlask::testing::domain_obj;
    if (!PyArg_ParseTuple(args, "l|I", &fail_at, &domains))
        return nullptr;
    failing_allocator.arm(fail_at, domains);
    Py_RETURN_NONE;
}

PyObject *failalloc_disarm(PyObject *, PyObject *) noexcept {
    failing_allocator.disarm();
    return Py_BuildValue("(ll)", failing_allocator.seen(), failing_allocator.failed());
}

PyMethodDef failalloc_method_table[] = {
    {"arm", failalloc_arm, METH_VARARGS, "arm(n, domains=3): fail the n-th allocation from now (-1: all)."},
    {"disarm", failalloc_disarm, METH_NOARGS, "disarm() -> (allocations seen, allocations failed)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef failalloc_module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_orlask_failalloc",
    .m_doc = "A failing allocator for tests.",
    .m_size = -1,
    .m_methods = failalloc_method_table,
};

} // namespace

ORLASK_MODINIT PyInit__orlask_failalloc() {
    PyObject *module = PyModule_Create(&failalloc_module_definition);
    if (module == nullptr)
        return nullptr;
    if (PyModule_AddIntConstant(module, "MEM", orlask::testing::domain_mem) < 0 ||
        PyModule_AddIntConstant(module, "OBJ", orlask::testing::domain_obj) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
