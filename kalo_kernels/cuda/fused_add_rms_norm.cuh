// What the fused residual-add kernels share: the trait and the vector of 8
// floats that select and carry the float vector body, and the first pass of
// both bodies, which adds input to residual and parks the sum in residual.
#pragma once

#include <cstdint>

#include "platform.cuh"

namespace kalo::kernel::cuda {

// Whether scalar_t has the vector body: float only.
template <typename scalar_t>
struct _typeConvert {
  static constexpr bool exists = false;
};
template <>
struct _typeConvert<float> {
  static constexpr bool exists = true;
};

// Eight consecutive floats of a row, moved to and from global memory as one
// 16-byte-aligned vector (gpu::load_aligned, gpu::store_aligned).
struct alignas(16) _f16Vec {
  static constexpr int width = 8;
  float data[width];

  __device__ __forceinline__ _f16Vec& operator+=(const _f16Vec& other) {
#pragma unroll
    for (int j = 0; j < width; ++j) data[j] += other.data[j];
    return *this;
  }
  __device__ __forceinline__ _f16Vec& operator*=(const _f16Vec& other) {
#pragma unroll
    for (int j = 0; j < width; ++j) data[j] *= other.data[j];
    return *this;
  }
  __device__ __forceinline__ _f16Vec& operator*=(float factor) {
#pragma unroll
    for (int j = 0; j < width; ++j) data[j] *= factor;
    return *this;
  }
  // The squares are added in pairs first, and the pair sums in order.
  __device__ __forceinline__ float sum_squares() const {
    float result = 0.0f;
#pragma unroll
    for (int j = 0; j < width; j += 2) {
      result += data[j] * data[j] + data[j + 1] * data[j + 1];
    }
    return result;
  }
};

namespace {

// First pass of the scalar body: residual_row[i] = input_row[i] +
// residual_row[i], rounded to scalar_t, over this thread's columns; returns
// the thread's sum of the squares of the stored (rounded) sums.
template <typename scalar_t>
__device__ __forceinline__ float add_residual(const scalar_t* input_row,
                                              scalar_t* residual_row,
                                              int hidden_size) {
  float sum_of_squares = 0.0f;
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const scalar_t z = static_cast<scalar_t>(static_cast<float>(input_row[i]) +
                                             static_cast<float>(residual_row[i]));
    const float x = static_cast<float>(z);
    sum_of_squares += x * x;
    residual_row[i] = z;
  }
  return sum_of_squares;
}

// First pass of the vector body, on this thread's vectors of the row.
__device__ __forceinline__ float add_residual(const _f16Vec* input_row,
                                              _f16Vec* residual_row,
                                              int vectors) {
  float sum_of_squares = 0.0f;
  for (int v = threadIdx.x; v < vectors; v += blockDim.x) {
    _f16Vec temp = gpu::load_aligned(input_row + v);
    temp += gpu::load_aligned(residual_row + v);
    sum_of_squares += temp.sum_squares();
    gpu::store_aligned(residual_row + v, temp);
  }
  return sum_of_squares;
}

}  // namespace
}  // namespace kalo::kernel::cuda
