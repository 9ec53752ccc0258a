// Callgrind client requests for the benchmark: zero the counters before a
// measured loop and dump them after it, so that each dump holds exactly one
// loop. Outside valgrind these are no-ops.
#include "compat.hpp"
#include <valgrind/callgrind.h>

namespace {

PyObject* zero(PyObject*, PyObject*) noexcept {
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

PyObject* dump(PyObject*, PyObject* label) noexcept {
    const char* text = PyUnicode_AsUTF8(label);
    if (text == nullptr) return nullptr;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

PyObject* running(PyObject*, PyObject*) noexcept {
    return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0);
}

PyMethodDef methods[] = {
    {.ml_name = "zero", .ml_meth = zero, .ml_flags = METH_NOARGS, .ml_doc = "zero the callgrind counters"},
    {.ml_name = "dump", .ml_meth = dump, .ml_flags = METH_O, .ml_doc = "dump(label): write the counters"},
    {.ml_name = "running", .ml_meth = running, .ml_flags = METH_NOARGS, .ml_doc = "True under valgrind"},
    {},
};

PyModuleDef module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_callgrind",
    .m_size = -1,
    .m_methods = methods,
};

}  // namespace

BENCH_MODULE_INIT PyInit_bench_callgrind() noexcept {
    return PyModule_Create(&module);
}
