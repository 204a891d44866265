// What device code sees of the simulated GPU: the CUDA C++ spellings of the
// thread and block indices, read-only loads and the single-precision math
// library. A block's threads run one after the other, each to its end, so
// there is no barrier and no block-shared memory: the block-wide sum and
// broadcast is one call, host_gpu::block_sum_broadcast.
#pragma once

#include <cmath>
#include <cstdint>

#include "host_gpu/runtime.h"

namespace host_gpu {

// Threads execute in wavefronts of this many lanes.
inline constexpr int kWavefrontSize = 64;

namespace detail {

struct ThreadContext {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  // A block collective has done the work of every thread: the block ends
  // when the current thread returns from the kernel.
  bool finished;
};

// The indices of the GPU thread that runs on this host thread right now.
// Read on every index access, so it takes the cheapest access there is: plain
// data (no initialisation check) in the static TLS block.
HOST_GPU_API extern __thread ThreadContext current
    __attribute__((tls_model("initial-exec")));

// The number of threads of the running block.
inline unsigned int block_threads() {
  const dim3& b = current.block_dim;
  return b.x * b.y * b.z;
}

// Makes thread t (linear index in its block) the current one.
inline void set_thread(unsigned int t) {
  ThreadContext& c = current;
  if (c.block_dim.y == 1 && c.block_dim.z == 1) {
    c.thread_idx = {t, 0, 0};
  } else {
    c.thread_idx = {t % c.block_dim.x, (t / c.block_dim.x) % c.block_dim.y,
                    t / (c.block_dim.x * c.block_dim.y)};
  }
}

// Calls f(t) with each thread t of the block current, in order, and leaves
// thread 0 current.
template <typename F>
inline void for_each_thread(F&& f) {
  ThreadContext& c = current;
  const unsigned int threads = block_threads();
  if (c.block_dim.y == 1 && c.block_dim.z == 1) {
    c.thread_idx = {0, 0, 0};
    for (unsigned int t = 0; t < threads; ++t) {
      c.thread_idx.x = t;
      f(t);
    }
  } else {
    for (unsigned int t = 0; t < threads; ++t) {
      set_thread(t);
      f(t);
    }
  }
  set_thread(0);
}

inline unsigned int linear_thread_index() {
  const ThreadContext& c = current;
  return c.thread_idx.x +
         c.block_dim.x * (c.thread_idx.y + c.block_dim.y * c.thread_idx.z);
}

// Checks that a block collective may run here: called by thread 0, once per
// block; reports a fault otherwise.
HOST_GPU_API void begin_collective();

// Reports a fault of the running kernel and ends its block: unwinds to the
// runner of the block, which makes it the launch's error.
[[noreturn]] HOST_GPU_API void fault(Error error, const char* what,
                                     const void* address);

}  // namespace detail

// A read through the read-only data cache: the address must be aligned to
// the size of the access, as on the GPU.
template <typename T>
inline T ldg(const T* address) {
  if (reinterpret_cast<std::uintptr_t>(address) % sizeof(T) != 0) {
    detail::fault(Error::misaligned_address,
                  "misaligned read-only load", address);
  }
  return *address;
}

// A plain access of a type aligned beyond its elements, such as a vector of
// floats: the address must be aligned to the type, as on the GPU, where the
// access is one vector load or store.
template <typename T>
inline T load_aligned(const T* address) {
  if (reinterpret_cast<std::uintptr_t>(address) % alignof(T) != 0) {
    detail::fault(Error::misaligned_address, "misaligned vector load", address);
  }
  return *address;
}
template <typename T>
inline void store_aligned(T* address, const T& value) {
  if (reinterpret_cast<std::uintptr_t>(address) % alignof(T) != 0) {
    detail::fault(Error::misaligned_address, "misaligned vector store", address);
  }
  *address = value;
}

// The single-precision math library. Each function is evaluated in double
// precision and rounded once to float, so results are correctly rounded but
// for values within about 2^-29 ulp of a midpoint between two floats; the
// reciprocal square root is correctly rounded for every float.
namespace math {
inline float rsqrtf(float x) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}
inline float expf(float x) {
  return static_cast<float>(std::exp(static_cast<double>(x)));
}
inline float erff(float x) {
  return static_cast<float>(std::erf(static_cast<double>(x)));
}
inline float tanhf(float x) {
  return static_cast<float>(std::tanh(static_cast<double>(x)));
}
inline float fmaf(float a, float b, float c) { return std::fma(a, b, c); }
// IEEE 754 minNum and maxNum: a NaN operand yields the other operand.
inline float fminf(float a, float b) { return std::fmin(a, b); }
inline float fmaxf(float a, float b) { return std::fmax(a, b); }
}  // namespace math

}  // namespace host_gpu

// The CUDA C++ spellings, for device code compiled by the host compiler.
// Inlined into the loop over a block's threads (kernel_stub.h).
#define __global__ __attribute__((always_inline)) inline
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))

// A block's threads run one after the other, so there is no barrier and no
// block-shared memory: device code that uses them does not build for the
// host. (One string literal: a pragma's message takes only the first.)
#define HOST_GPU_USE_BLOCK_COLLECTIVE "the CPU stand-in has no barrier and no __shared__ memory: use the platform's block collective, gpu::block_sum_broadcast(part, finish, rest)"
#define HOST_GPU_PRAGMA(text) _Pragma(#text)
#define HOST_GPU_COMPILE_ERROR(message) HOST_GPU_PRAGMA(GCC error message)
#define __shared__ HOST_GPU_COMPILE_ERROR(HOST_GPU_USE_BLOCK_COLLECTIVE)
#define __syncthreads() HOST_GPU_COMPILE_ERROR(HOST_GPU_USE_BLOCK_COLLECTIVE)
// Nor is __shared__ a thread-local of the module. The module's own
// thread-locals (headers such as pybind11's define some) are dynamic TLS,
// reached through __tls_get_addr, an ordinary call. TLS descriptors
// (-mtls-dialect=gnu2) must not be used for them: glibc before 2.40 does not
// preserve the vector registers in the descriptors' slow path, taken on a
// thread's first access.

#define threadIdx (::host_gpu::detail::current.thread_idx)
#define blockIdx (::host_gpu::detail::current.block_idx)
#define blockDim (::host_gpu::detail::current.block_dim)
#define gridDim (::host_gpu::detail::current.grid_dim)
#define warpSize (::host_gpu::kWavefrontSize)

template <typename T>
inline T __ldg(const T* address) {
  return ::host_gpu::ldg(address);
}

using host_gpu::dim3;
using host_gpu::int4;
using host_gpu::uint3;
using cudaStream_t = host_gpu::stream_t;

// The C library has no rsqrtf; the other float functions of the math library
// are brought into kernel namespaces by the layer that includes this header,
// where they hide the C library's own.
inline float rsqrtf(float x) { return ::host_gpu::math::rsqrtf(x); }
