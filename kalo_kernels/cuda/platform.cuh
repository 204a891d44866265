// The few spellings that differ between a real GPU and the CPU stand-in:
// launch syntax and the check of a launch, the block-wide sum and broadcast,
// the devices a build can address, device guard and current stream, and the
// math library. Kernels and launchers otherwise read as plain CUDA C++.
#pragma once

#include <c10/core/Device.h>

#include "launch_error.h"

namespace kalo::kernel::cuda {
// Threads per block, at most: the block sum adds the parts of no more.
inline constexpr int kMaxBlockSize = 1024;
}  // namespace kalo::kernel::cuda

#if defined(__CUDACC__)

#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <cuda_runtime.h>

#include <cub/block/block_reduce.cuh>

// kernel<<<grid, block, shared_mem, stream>>>(args...)
#define KALO_LAUNCH(kernel, grid, block, shared_mem, stream) \
  kernel<<<(grid), (block), (shared_mem), (stream)>>>

namespace kalo::gpu {

// Every thread's part() is added into the block's sum (CUB's block reduction
// of up to 1024 threads); thread 0 turns the sum into one value,
// finish(sum), which every thread then passes to its rest(value). Every
// thread of the block must call it. The value is held in the shared
// s_variance, as the normalisation kernels name their row factor.
template <typename Part, typename Finish, typename Rest>
__device__ __forceinline__ void block_sum_broadcast(Part&& part,
                                                    Finish&& finish,
                                                    Rest&& rest) {
  using BlockReduce = cub::BlockReduce<float, 1024>;
  __shared__ typename BlockReduce::TempStorage reduceStore;
  __shared__ float s_variance;

  const float total = BlockReduce(reduceStore).Sum(part(), blockDim.x);
  if (threadIdx.x == 0) {
    s_variance = finish(total);
  }
  __syncthreads();
  rest(s_variance);
}

// The element type's value as float, and a float rounded to the element
// type.
template <typename T>
__device__ __forceinline__ float to_float(const T& x) {
  return static_cast<float>(x);
}
template <typename T>
__device__ __forceinline__ T from_float(float x) {
  return static_cast<T>(x);
}

// results[k] = f(xs[k], ys[k]) for the N elements of a slot.
template <int N, typename T, typename F>
__device__ __forceinline__ void map_lanes(const T* xs, const T* ys,
                                          T* results, F&& f) {
#pragma unroll
  for (int k = 0; k < N; ++k) {
    results[k] = f(xs[k], ys[k]);
  }
}

// Right after a launch, as C10_CUDA_KERNEL_LAUNCH_CHECK: raises, naming the
// kernel, if the runtime refused it. Taking the last error clears it, so no
// error is left for the next operation to report as its own. It does not
// wait for the kernel.
template <auto kernel>
inline void check_launch() {
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    raise_launch_error(kernel_name<kernel>(), cudaGetErrorString(error),
                       cudaGetErrorName(error));
  }
}

// The devices whose memory the kernels can address, and how errors name them.
inline bool can_address(const c10::Device& device) { return device.is_cuda(); }
inline constexpr const char* kAddressableDevices = "CUDA devices";

using DeviceGuard = c10::cuda::OptionalCUDAGuard;

inline cudaStream_t current_stream() {
  return c10::cuda::getCurrentCUDAStream(-1);
}

// One access of a vector type; a misaligned address faults.
template <typename T>
__device__ __forceinline__ T load_aligned(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ void store_aligned(T* address, const T& value) {
  *address = value;
}

}  // namespace kalo::gpu

namespace kalo::kernel::cuda {
// The GPU's own rsqrtf is an estimate, good to 2 ulp. The row factor of the
// normalisation kernels is the correctly rounded reciprocal square root:
// double precision square root and division are correctly rounded, and one
// rounding of their result to float is then correct for every float
// (checked exhaustively). It is computed once per row.
__device__ __forceinline__ float rsqrtf(float x) {
  return __double2float_rn(1.0 / sqrt(static_cast<double>(x)));
}
}  // namespace kalo::kernel::cuda

#else  // the CPU stand-in

#include <host_gpu/block_collective.h>
#include <host_gpu/device.h>
#include <host_gpu/kernel_stub.h>
#include <host_gpu/lanes.h>
#include <host_gpu/torch_device.h>

#define KALO_LAUNCH(kernel, grid, block, shared_mem, stream) \
  HOST_GPU_LAUNCH(kernel, grid, block, shared_mem, stream)

namespace kalo::gpu {

// The same as three plain loops over the block's threads, with no barrier.
using host_gpu::block_sum_broadcast;

// The same on all N elements of a slot at once, through host_gpu::Lanes.
using host_gpu::from_float;
using host_gpu::map_lanes;
using host_gpu::to_float;

// Right after a launch: raises, naming the kernel as the stand-in registered
// it, if the stand-in refused it, and clears the error.
template <auto kernel>
inline void check_launch() {
  const host_gpu::Error error = host_gpu::get_last_error();
  if (error != host_gpu::Error::success) {
    raise_launch_error(host_gpu::kernel_stub<kernel>::name(),
                       host_gpu::error_string(error),
                       ("error " + std::to_string(static_cast<int>(error))).c_str());
  }
}

// The simulated GPU's global memory is host memory.
inline bool can_address(const c10::Device& device) { return device.is_cpu(); }
inline constexpr const char* kAddressableDevices =
    "the simulated GPU, which addresses host memory only";

using DeviceGuard = host_gpu::OptionalDeviceGuard;

inline cudaStream_t current_stream() { return host_gpu::current_stream(-1); }

using host_gpu::load_aligned;
using host_gpu::store_aligned;

}  // namespace kalo::gpu

// Device code in this namespace calls the stand-in's math library, which
// hides the C library's functions of the same names.
namespace kalo::kernel::cuda {
using host_gpu::math::erff;
using host_gpu::math::expf;
using host_gpu::math::fmaf;
using host_gpu::math::fmaxf;
using host_gpu::math::fminf;
using host_gpu::math::tanhf;
}  // namespace kalo::kernel::cuda

#endif
