// An extension module with nothing in it, built like orlask, so that the
// cost of importing orlask can be set against the cost of importing any
// extension module at all.
#include "compat.hpp"

namespace {

PyModuleDef empty_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_empty",
    .m_size = -1,
};

}  // namespace

BENCH_MODULE_INIT PyInit_bench_empty() noexcept {
    PyObject *module = PyModule_Create(&empty_module);
    if (module != nullptr && bench::declare_gil_free(module) < 0)
        Py_CLEAR(module);
    return module;
}
