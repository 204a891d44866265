"""scripts/check_gpu_kernels.py on a build folder of its own: small modules,
compiled by nvcc the way cmake/gpu_target.cmake compiles the real ones
(--keep into nvcc-keep/<module>/), whose kernels carry the names of real
instances and each break one of the rules, beside instances that keep them.

Needs nvcc and ptxas (a CUDA toolkit), not PyTorch or a GPU."""

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CUDA_HOME = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda"))
NVCC = shutil.which("nvcc") or str(CUDA_HOME / "bin" / "nvcc")

if not Path(NVCC).exists():
    pytest.skip("needs nvcc (a CUDA toolkit)", allow_module_level=True)

_spec = importlib.util.spec_from_file_location("check_gpu_kernels",
                                               ROOT / "scripts" / "check_gpu_kernels.py")
checker = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = checker
_spec.loader.exec_module(checker)

PRELUDE = r"""
#include <cub/block/block_reduce.cuh>
namespace c10 {
struct Half { unsigned short x; };
struct BFloat16 { unsigned short x; };
struct Float8_e4m3fn { unsigned char x; };
}
// External linkage, unlike the real kernels, so that nvcc keeps them without
// launches.
namespace kalo::kernel::cuda {
"""
EPILOGUE = "}  // namespace kalo::kernel::cuda\n"

NORM = PRELUDE + r"""
__device__ __forceinline__ float block_inverse_rms(float sum) {
  using BlockReduce = cub::BlockReduce<float, 1024>;
  __shared__ BlockReduce::TempStorage reduceStore;
  __shared__ float s_variance;
  const float total = BlockReduce(reduceStore).Sum(sum, blockDim.x);
  if (threadIdx.x == 0) s_variance = rsqrtf(total);
  __syncthreads();
  return s_variance;
}

// Keeps every rule: the row core's shared memory and nothing else.
template <typename T>
__global__ void rms_norm_kernel(float* out, const float* in, int n) {
  float s = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) s += in[i] * in[i];
  const float v = block_inverse_rms(s);
  for (int i = threadIdx.x; i < n; i += blockDim.x) out[i] = in[i] * v;
}
template <>
__global__ void rms_norm_kernel<float>(float* out, const float* in, int n) {
  // A scratch array indexed at run time lives in local memory.
  float scratch[64];
  for (int i = 0; i < 64; ++i) scratch[i] = in[i * n];
  out[threadIdx.x] = scratch[threadIdx.x % 64] * block_inverse_rms(1.0f);
}
template <>
__global__ void rms_norm_kernel<c10::Half>(float* out, const float* in, int n) {
  // 96 values live at once: more registers than a 1024-thread block leaves.
  float v[96];
#pragma unroll
  for (int i = 0; i < 96; ++i) v[i] = in[i * n + threadIdx.x];
  float acc = 0.0f;
#pragma unroll
  for (int i = 0; i < 96; ++i) acc = acc * v[95 - i] + v[i] * v[(i * 7) % 96];
#pragma unroll
  for (int i = 0; i < 96; ++i) out[i * n] = v[i] * acc;
  out[0] += block_inverse_rms(acc);
}

// Loads and stores floats one at a time where 16-byte vectors are due.
template <typename T, int width>
__global__ void fused_add_rms_norm_kernel(float* in, float* res, int n) {
  float s = 0.0f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    res[i] += in[i];
    s += res[i] * res[i];
  }
  const float v = block_inverse_rms(s);
  for (int i = threadIdx.x; i < n; i += blockDim.x) in[i] = res[i] * v;
}

// 16-byte vectors, but the eight codes of a vector packed into one 8-byte
// store, which needs an aligned `out`.
template <typename T, int width, typename fp8_type>
__global__ void fused_add_rms_norm_static_fp8_quant_kernel(
    fp8_type* __restrict__ out, float4* __restrict__ res, int n) {
  const float v = block_inverse_rms(1.0f);
  for (int i = threadIdx.x; i < n; i += blockDim.x) {
    float4 a = res[2 * i], b = res[2 * i + 1];
    res[2 * i] = make_float4(a.x * v, a.y * v, a.z * v, a.w * v);
    reinterpret_cast<uint2*>(out)[i] =
        make_uint2(__float_as_uint(a.x * b.x), __float_as_uint(a.y * b.y));
  }
}

// A device function left out of line, with a scratch array of its own.
__device__ __noinline__ float scratch_sum(const float* in, int n) {
  float scratch[32];
  for (int i = 0; i < 32; ++i) scratch[i] = in[i];
  for (int i = 0; i < 32; ++i) scratch[(i * n) % 32] += in[i + 32];
  return scratch[n % 32];
}

// Not an instance of either module.
template <typename T>
__global__ void rms_norm_kernel_with_a_new_name(float* out, const float* in, int n) {
  out[0] = scratch_sum(in, n);
}

template __global__ void rms_norm_kernel<float>(float*, const float*, int);
template __global__ void rms_norm_kernel<c10::Half>(float*, const float*, int);
template __global__ void rms_norm_kernel<c10::BFloat16>(float*, const float*, int);
template __global__ void fused_add_rms_norm_kernel<float, 8>(float*, float*, int);
template __global__ void fused_add_rms_norm_kernel<float, 0>(float*, float*, int);
template __global__ void fused_add_rms_norm_static_fp8_quant_kernel<float, 8, c10::Float8_e4m3fn>(
    c10::Float8_e4m3fn*, float4*, int);
template __global__ void rms_norm_kernel_with_a_new_name<float>(float*, const float*, int);
""" + EPILOGUE

ACTIVATION = PRELUDE + r"""
template <typename T> __device__ T silu_kernel(const T& x) { return x; }
template <typename T> __device__ T gelu_kernel(const T& x) { return x; }

template <typename T, T (*ACT_FN)(const T&), bool act_first>
__global__ void act_and_mul_kernel(T* __restrict__ out, const T* __restrict__ input, int d);

// Keeps the rules: int4 slots through __ldg, a 4-byte __ldg scalar path.
template <>
__global__ void act_and_mul_kernel<float, silu_kernel<float>, true>(
    float* __restrict__ out, const float* __restrict__ input, int d) {
  const int4* x = reinterpret_cast<const int4*>(input + 2 * blockIdx.x * d);
  int4* o = reinterpret_cast<int4*>(out + blockIdx.x * d);
  if (d % 4 == 0) {
    for (int i = threadIdx.x; i < d / 4; i += blockDim.x) {
      int4 a = __ldg(&x[i]), b = __ldg(&x[i + d / 4]);
      o[i] = make_int4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w);
    }
  } else {
    for (int i = threadIdx.x; i < d; i += blockDim.x) out[i] = __ldg(&input[i]) * __ldg(&input[i + d]);
  }
}

// Loads past the read-only cache, and a shared staging area.
template <>
__global__ void act_and_mul_kernel<float, gelu_kernel<float>, true>(
    float* __restrict__ out, const float* __restrict__ input, int d) {
  __shared__ int4 staged[32];
  const int4* x = reinterpret_cast<const int4*>(input + 2 * blockIdx.x * d);
  staged[threadIdx.x % 32] = __ldcg(&x[threadIdx.x]);
  __syncthreads();
  reinterpret_cast<int4*>(out)[threadIdx.x] = staged[(threadIdx.x + 1) % 32];
}
""" + EPILOGUE


def build_module(build_dir: Path, module: str, source: str, archs=("80", "90")):
    """A module as cmake/gpu_target.cmake builds one: machine code and PTX per
    architecture, the intermediates kept in nvcc-keep/<module>/."""
    src = build_dir / f"{module}_src.cu"
    src.write_text(source)
    keep = build_dir / "nvcc-keep" / module
    keep.mkdir(parents=True)
    gencode = [f"--generate-code=arch=compute_{a},code=[compute_{a},sm_{a}]" for a in archs]
    subprocess.run([NVCC, "-std=c++17", "-O3", "-shared", "-Xcompiler", "-fPIC", *gencode,
                    "--keep", f"--keep-dir={keep}", str(src),
                    "-o", str(build_dir / f"{module}.cpython-311-x86_64-linux-gnu.so")],
                   check=True, capture_output=True)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    build_dir = tmp_path_factory.mktemp("gpu")
    build_module(build_dir, "kalo_norm", NORM)
    build_module(build_dir, "kalo_activation", ACTIVATION)
    return build_dir


@pytest.fixture(scope="module")
def outcome(built):
    return checker.run_checks(built)


@pytest.fixture
def norm_only(built, tmp_path):
    """A copy of the build folder with kalo_norm alone, to be spoilt."""
    shutil.copytree(built / "nvcc-keep" / "kalo_norm", tmp_path / "nvcc-keep" / "kalo_norm")
    for so in built.glob("kalo_norm.*.so"):
        shutil.copy(so, tmp_path)
    return tmp_path


def problems(outcome, instance):
    rows = [r for r in outcome.rows if r.instance == instance]
    assert {r.arch for r in rows} == set(checker.ARCHITECTURES), instance
    return " | ".join(p for r in rows for p in r.problems)


@pytest.mark.parametrize("instance,fault", [
    ("rms_norm_kernel<c10::BFloat16>", None),
    ("act_and_mul_kernel<float, silu_kernel<float>, true>", None),
    ("rms_norm_kernel<float>", "bytes stack frame"),
    ("rms_norm_kernel<c10::Half>", "registers > 64"),
    ("fused_add_rms_norm_kernel<float, 8>", "no 16-byte ld.global"),
    ("fused_add_rms_norm_kernel<float, 8>", "no 16-byte st.global"),
    ("fused_add_rms_norm_static_fp8_quant_kernel<float, 8, c10::Float8_e4m3fn>",
     "0 one-byte st.global, fewer than 8"),
    # The width-0 instance runs the scalar body: nothing vector is due.
    ("fused_add_rms_norm_kernel<float, 0>", None),
    ("act_and_mul_kernel<float, gelu_kernel<float>, true>", "no 16-byte ld.global.nc"),
    ("act_and_mul_kernel<float, gelu_kernel<float>, true>", "no 4-byte ld.global.nc"),
    ("act_and_mul_kernel<float, gelu_kernel<float>, true>", "static shared memory"),
])
def test_instance_verdicts(outcome, instance, fault):
    found = problems(outcome, instance)
    if fault is None:
        assert found == ""
    else:
        assert fault in found


def test_registers_and_shared_memory_come_from_ptxas(outcome):
    good = [r for r in outcome.rows if r.instance == "rms_norm_kernel<c10::BFloat16>"]
    for r in good:
        assert 0 < r.report.registers <= checker.MAX_REGISTERS
        assert (r.report.stack, r.report.spill_stores, r.report.spill_loads) == (0, 0, 0)
        # s_variance and CUB's storage for 1024 threads in warps of 32.
        assert r.shared.startswith("reduceStore ") and r.shared.endswith(" + s_variance 4")
        assert r.report.smem == 4 + int(r.shared.split()[1])
    heavy = [r for r in outcome.rows if r.instance == "rms_norm_kernel<c10::Half>"]
    assert all(r.report.registers > 64 for r in heavy)


def test_stack_of_an_out_of_line_device_function_counts_for_its_kernel(outcome):
    assert "bytes stack frame" in problems(outcome, "rms_norm_kernel_with_a_new_name<float>")


def test_unknown_instances_fail_and_missing_ones_are_pending(outcome):
    assert any("unexpected instance rms_norm_kernel_with_a_new_name<float>" in f
               for f in outcome.failures)
    assert "fused_add_rms_norm_kernel<c10::Half, 8>" in outcome.pending["kalo_norm"]
    assert "rms_norm_kernel<float>" not in outcome.pending["kalo_norm"]
    assert len(outcome.pending["kalo_activation"]) == 7
    assert not any("is not built" in f for f in outcome.failures)


def test_require_all_fails_on_pending_instances(tmp_path):
    build_module(tmp_path, "kalo_activation", ACTIVATION, archs=("80",))
    out = checker.run_checks(tmp_path, require_all=True)
    assert "kalo_norm: rms_norm_kernel<float> is not built" in out.failures
    # One architecture of two.
    assert any("not built for sm_90" in f for f in out.failures)


def test_stale_ptx_of_a_module_no_longer_built(norm_only):
    (norm_only / "kalo_norm.cpython-311-x86_64-linux-gnu.so").write_bytes(b"rebuilt without kernels")
    out = checker.run_checks(norm_only)
    assert any("not in kalo_norm.cpython-311-x86_64-linux-gnu.so" in f for f in out.failures)


def test_ptx_that_does_not_give_the_kept_machine_code(norm_only):
    keep = norm_only / "nvcc-keep" / "kalo_norm"
    ptx = next(keep.glob("*.compute_80.ptx"))
    ptx.write_text(ptx.read_text().replace("rsqrt.approx.ftz.f32", "sqrt.approx.ftz.f32")
                   .replace("rsqrt.approx.f32", "sqrt.approx.f32"))
    out = checker.run_checks(norm_only)
    assert any("ptxas gives other machine code than the build kept" in f for f in out.failures)

