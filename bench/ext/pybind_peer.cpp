// The pybind11 peer of orlask.sum: add(x, y) with named arguments.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(bench_pybind, m) {
    m.doc() = "pybind11 peer of orlask.sum";
    m.def("add", [](py::object x, py::object y) { return x + y; }, py::arg("x"), py::arg("y"));
}
