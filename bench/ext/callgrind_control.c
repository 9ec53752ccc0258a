/* Callgrind client requests for the benchmark: zero the counters before a
 * measured stretch and dump them after it, so that each dump holds exactly
 * that stretch. Outside valgrind these are no-ops. Written in C, so that
 * importing it loads no C++ runtime: an import measured after it still pays
 * for loading libstdc++ as a first C++ extension does. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *zero(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *dump(PyObject *self, PyObject *label) {
    (void)self;
    const char *text = PyUnicode_AsUTF8(label);
    if (text == NULL)
        return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyObject *running(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0);
}

static PyMethodDef methods[] = {
    {.ml_name = "zero", .ml_meth = zero, .ml_flags = METH_NOARGS, .ml_doc = "zero the callgrind counters"},
    {.ml_name = "dump", .ml_meth = dump, .ml_flags = METH_O, .ml_doc = "dump(label): write the counters"},
    {.ml_name = "running", .ml_meth = running, .ml_flags = METH_NOARGS, .ml_doc = "True under valgrind"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_callgrind",
    .m_size = -1,
    .m_methods = methods,
};

__attribute__((visibility("default"))) PyObject *PyInit_bench_callgrind(void) {
    PyObject *m = PyModule_Create(&module);
#ifdef Py_GIL_DISABLED
    /* compat.hpp's declare_gil_free, for this C module */
    if (m != NULL && PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED) < 0)
        Py_CLEAR(m);
#endif
    return m;
}
