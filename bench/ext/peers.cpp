// Hand-written peers of orlask.sum as ordinary builtin functions:
// add_varargs parses with PyArg_ParseTupleAndKeywords (METH_VARARGS |
// METH_KEYWORDS), add_fastcall takes the vectorcall arguments and kwnames
// (METH_FASTCALL | METH_KEYWORDS) and binds them by hand.
#include "compat.hpp"

namespace {

// Interned by the init function before the module exists, so keyword_index can compare pointers
// first.
PyObject *s_x = nullptr;  // interned "x"
PyObject *s_y = nullptr;  // interned "y"

PyObject *add_varargs(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"x", "y", nullptr};
    PyObject *x;
    PyObject *y;
    // OO stores borrowed references, which args and kwargs keep alive through the addition.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:add_varargs", const_cast<char **>(keywords), &x, &y)) {
        return nullptr;
    }
    return PyNumber_Add(x, y);
}

// Index of keyword `name` among (x, y), or -1 (with no exception set).
int keyword_index(PyObject *name) noexcept {
    // Keyword names written in Python source are normally interned, so identity usually settles
    // it; equal but distinct strings reach the comparisons below.
    if (name == s_x)
        return 0;
    if (name == s_y)
        return 1;
    if (!PyUnicode_Check(name))
        return -1;
    if (PyUnicode_Compare(name, s_x) == 0)
        return 0;
    if (PyUnicode_Compare(name, s_y) == 0)
        return 1;
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so an exception it may
    // have left is dropped here.
    PyErr_Clear();
    return -1;
}

PyObject *add_fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Borrowed references by parameter position; null means not yet bound.
    PyObject *bound[2] = {nullptr, nullptr};
    // Must come before the copy below, which would otherwise overrun the two slots.
    if (nargs > 2)
        goto bad;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        bound[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const int at = keyword_index(PyTuple_GET_ITEM(kwnames, k));
            // Refuses unknown names and repeats: in add_fastcall(1, x=2) slot 0 is already filled
            // when x maps to it.
            if (at < 0 || bound[at] != nullptr)
                goto bad;
            // Keyword values follow the positional ones in args: for add_fastcall(1, y=2), nargs
            // is 1 and k is 0, so args[1] goes to bound[1].
            bound[at] = args[nargs + k];
        }
    }
    if (bound[0] == nullptr || bound[1] == nullptr)
        goto bad;
    return PyNumber_Add(bound[0], bound[1]);
bad:
    PyErr_SetString(PyExc_TypeError, "add_fastcall() takes exactly two arguments (x, y)");
    return nullptr;
}

// Each entry's flags must match its function's real signature, since as_cfunction casts the type
// away.
PyMethodDef peer_methods[] = {
    {.ml_name = "add_varargs",
     .ml_meth = bench::as_cfunction(add_varargs),
     .ml_flags = METH_VARARGS | METH_KEYWORDS,
     .ml_doc = "add_varargs(x, y): x + y, parsed by PyArg_ParseTupleAndKeywords"},
    {.ml_name = "add_fastcall",
     .ml_meth = bench::as_cfunction(add_fastcall),
     .ml_flags = METH_FASTCALL | METH_KEYWORDS,
     .ml_doc = "add_fastcall(x, y): x + y, vectorcall arguments bound by hand"},
    {},
};

PyModuleDef peer_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "bench_peers",
    .m_doc = "Hand-written builtin-function peers of orlask.sum.",
    .m_size = -1,
    .m_methods = peer_methods,
};

}  // namespace

BENCH_MODULE_INIT PyInit_bench_peers() noexcept {
    s_x = PyUnicode_InternFromString("x");
    s_y = PyUnicode_InternFromString("y");
    if (s_x == nullptr || s_y == nullptr)
        return nullptr;
    PyObject *module = PyModule_Create(&peer_module);
    // On failure Py_CLEAR nulls module, so the import sees null with the exception set.
    if (module != nullptr && bench::declare_gil_free(module) < 0)
        Py_CLEAR(module);
    return module;
}
