"""Device code compiled for the host has no barrier and no block-shared
memory: a kernel that uses either does not build, and the compiler's message
names the platform's block collective instead."""

import shutil
import subprocess
from pathlib import Path

import pytest
import torch

ROOT = Path(__file__).resolve().parents[2]
ADVICE = "use the platform's block collective, gpu::block_sum_broadcast"

# A kernel of kalo's shape (a template over the element type, launched
# through the platform layer) around each body.
SOURCE = """
#include "kalo_kernels/cuda/platform.cuh"

namespace kalo::kernel::cuda {{
template <typename scalar_t>
__global__ void tiny_kernel(const scalar_t* in, scalar_t* out) {{
{body}
}}

void launch(const float* in, float* out) {{
  KALO_LAUNCH(tiny_kernel<float>, dim3(1), dim3(64), 0, gpu::current_stream())(in, out);
}}
}}  // namespace kalo::kernel::cuda
"""

BODIES = {
    "the block collective": """
  gpu::block_sum_broadcast([&] { return in[threadIdx.x]; },
                           [](float total) { return total; },
                           [&](float total) { out[threadIdx.x] = total; });""",
    "a bare __syncthreads()": """
  out[threadIdx.x] = in[threadIdx.x];
  __syncthreads();
  out[threadIdx.x] += out[63 - threadIdx.x];""",
    "a __shared__ variable": """
  __shared__ scalar_t staged[64];
  staged[threadIdx.x] = in[threadIdx.x];
  out[threadIdx.x] = staged[63 - threadIdx.x];""",
    "a barrier-based block reduction": """
  using BlockReduce = host_gpu::BlockReduce<float, 1024>;
  typename BlockReduce::TempStorage storage;
  const float total = BlockReduce(storage).Sum(in[threadIdx.x], blockDim.x);
  if (threadIdx.x == 0) out[0] = total;""",
}


def compile_kernel(tmp_path, body):
    """Compiles one kernel as the modules' kernels are compiled, syntax only."""
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "tiny_kernel.cu"
    source.write_text(SOURCE.format(body=body))
    torch_include = Path(torch.__file__).resolve().parent / "include"
    return subprocess.run(
        [compiler, "-x", "c++", "-std=c++17", "-fsyntax-only", "-ffp-contract=off",
         f"-D_GLIBCXX_USE_CXX11_ABI={int(torch.compiled_with_cxx11_abi())}",
         '-DHOST_GPU_MODULE_NAME="tiny"', f"-I{ROOT}", f"-I{ROOT / 'host_gpu' / 'include'}",
         "-isystem", str(torch_include), str(source)],
        capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("uses", BODIES)
def test_only_the_block_collective_builds_for_the_host(uses, tmp_path):
    result = compile_kernel(tmp_path, BODIES[uses])
    if uses == "the block collective":
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert f"tiny_kernel.cu" in result.stderr and ADVICE in result.stderr, result.stderr
