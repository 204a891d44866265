// The Python module kalo_norm.
#include <torch/python.h>

#include "kalo_kernels/cuda/norm.h"

namespace py = pybind11;

// Binds two functions directly, so their C++ signatures decide how arguments convert.
PYBIND11_MODULE(kalo_norm, m) {
  m.def("rms_norm", &kalo::kernel::cuda::rms_norm,
        "RMS Norm (kalo CUDA kernel)", py::arg("output"), py::arg("input"),
        py::arg("weight"), py::arg("eps") = 1e-6);
  // Keyword callers must write epsilon here but eps for rms_norm; positionally, input comes first,
  // not output.
  m.def("fused_add_rms_norm", &kalo::kernel::cuda::fused_add_rms_norm,
        "Fused Add + RMS Norm (kalo CUDA kernel)", py::arg("input"),
        py::arg("residual"), py::arg("weight"), py::arg("epsilon") = 1e-6);
}
