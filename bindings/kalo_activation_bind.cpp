// The Python module kalo_activation.
#include <torch/python.h>

#include "kalo_kernels/cuda/activation.h"

namespace py = pybind11;

// Three Python names reach one function, act_and_mul: two wrappers fix its mode string, and the
// third passes the caller's act_mode through.
PYBIND11_MODULE(kalo_activation, m) {
  m.def(
      "silu_and_mul",
      [](at::Tensor out, at::Tensor input) {
        // The tensors are handles that share the caller's storage; the lambda returns nothing, so
        // Python gets None.
        kalo::kernel::cuda::act_and_mul(out, input, "silu");
      },
      "SiLU and Mul", py::arg("out"), py::arg("input"));
  m.def(
      "gelu_and_mul",
      [](at::Tensor out, at::Tensor input) {
        kalo::kernel::cuda::act_and_mul(out, input, "gelu");
      },
      "GELU and Mul", py::arg("out"), py::arg("input"));
  m.def("act_and_mul", &kalo::kernel::cuda::act_and_mul, "Activation and Mul",
        py::arg("out"), py::arg("input"), py::arg("act_mode"));
}
