// The pybind11 peer of orlask.sum: add(x, y) with named arguments, declared
// free of the GIL (which only a free-threaded build reads).
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(bench_pybind, m, py::mod_gil_not_used()) {
    m.doc() = "pybind11 peer of orlask.sum";
    m.def("add", [](py::object x, py::object y) { return x + y; }, py::arg("x"), py::arg("y"));
}
