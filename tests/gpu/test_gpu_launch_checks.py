"""The gpu build's check of each launch, as far as a machine without a GPU
can show it: the modules take the runtime's last error, and an error names
the kernel instance as nvcc's host code spells it.

Runs in the gpu venv only (scripts/gpu_check.sh; see conftest.py)."""

import importlib
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import torch

ROOT = Path(__file__).resolve().parents[2]
MODULES = re.findall(r"^kalo_add_module\((\w+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
NVCC = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")) / "bin" / "nvcc"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
@pytest.mark.parametrize("module_name", MODULES)
def test_modules_take_the_runtimes_last_error_after_their_launches(module_name):
    module = importlib.import_module(module_name)
    imported = subprocess.run(["nm", "-D", "--undefined-only", module.__file__],
                              capture_output=True, text=True, check=True).stdout
    for symbol in ("cudaGetLastError", "cudaGetErrorString", "cudaGetErrorName"):
        assert re.search(rf"\b{symbol}\b", imported), (module_name, symbol)


NAMES_SOURCE = r"""
#include <c10/util/Half.h>
#include <cstdio>
#include "kalo_kernels/cuda/launch_error.h"

namespace kalo::kernel::cuda {
namespace {
template <typename scalar_t, int width>
__global__ void demo_kernel(scalar_t* out, int n) { if (n > 0) out[0] = out[n]; }
template <typename T>
__device__ T identity(const T& x) { return x; }
template <typename scalar_t, scalar_t (*FN)(const scalar_t&), bool flag>
__global__ void with_function_kernel(scalar_t* out) { out[0] = FN(out[0]); }
}  // namespace

void print_names() {
  std::puts(kalo::gpu::kernel_name<demo_kernel<c10::Half, 8>>().c_str());
  constexpr auto kernel = with_function_kernel<float, identity<float>, true>;
  std::puts(kalo::gpu::kernel_name<kernel>().c_str());
}
}  // namespace kalo::kernel::cuda

int main() { kalo::kernel::cuda::print_names(); }
"""


@pytest.mark.skipif(not NVCC.exists(), reason="needs nvcc")
def test_launch_errors_name_the_instance_as_nvccs_host_code_has_it(tmp_path):
    source = tmp_path / "names.cu"
    source.write_text(NAMES_SOURCE)
    binary = tmp_path / "names"
    include = Path(torch.__file__).parent / "include"
    subprocess.run([str(NVCC), "-std=c++20", "--expt-relaxed-constexpr",
                    "-D__CUDA_NO_HALF_OPERATORS__", "-D__CUDA_NO_HALF_CONVERSIONS__",
                    "-I", str(ROOT), "-isystem", str(include), str(source), "-o", str(binary)],
                   check=True, capture_output=True, text=True)
    printed = subprocess.run([str(binary)], check=True, capture_output=True, text=True).stdout
    assert printed.splitlines() == ["demo_kernel<c10::Half, 8>",
                                    "with_function_kernel<float, identity<float>, true>"]
