// Test-only module: kalo_norm's quantising launchers, which have no Python
// function of their own, called through the symbols that kalo_norm exports.
#include <torch/python.h>

#include "kalo_kernels/cuda/norm.h"

namespace py = pybind11;

PYBIND11_MODULE(_kalo_norm_native, m) {
  m.def("rms_norm_static_fp8_quant",
        &kalo::kernel::cuda::rms_norm_static_fp8_quant, py::arg("out"),
        py::arg("input"), py::arg("weight"), py::arg("scale"),
        py::arg("epsilon"));
  m.def("fused_add_rms_norm_static_fp8_quant",
        &kalo::kernel::cuda::fused_add_rms_norm_static_fp8_quant,
        py::arg("out"), py::arg("input"), py::arg("residual"),
        py::arg("weight"), py::arg("scale"), py::arg("epsilon"));
}
