// The part of a row's RMS normalisation that every normalisation kernel
// shares: one block per token row, and the row's factor
// 1 / sqrt(mean of squares + epsilon), computed once by thread 0.
#pragma once

#include <cstdint>

#include "platform.cuh"

namespace kalo::kernel::cuda {

namespace {

// Offsets of this block's row, in 64 bits so that no tensor size wraps them.
__device__ __forceinline__ std::int64_t strided_row_offset(std::int64_t stride) {
  return static_cast<std::int64_t>(blockIdx.x) * stride;
}
__device__ __forceinline__ std::int64_t dense_row_offset(int hidden_size) {
  return static_cast<std::int64_t>(blockIdx.x) * hidden_size;
}

// The first pass of the plain kernels: this thread's sum of the squares of
// its columns of the row.
template <typename scalar_t>
__device__ __forceinline__ float sum_of_squares(const scalar_t* row,
                                                int hidden_size) {
  float sum = 0.0f;
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const float x = static_cast<float>(row[i]);
    sum += x * x;
  }
  return sum;
}

// The second pass of the plain and fused kernels: dst[i] = (src[i] * s,
// rounded to scalar_t) * weight[i], rounded again, over this thread's
// columns.
template <typename scalar_t>
__device__ __forceinline__ void normalise_row(
    const scalar_t* __restrict__ src, scalar_t* __restrict__ dst,
    const scalar_t* __restrict__ weight, float s_variance, int hidden_size) {
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const float x = static_cast<float>(src[i]);
    dst[i] = static_cast<scalar_t>(x * s_variance) * weight[i];
  }
}

// The row's two passes around its factor: each thread's first_pass()
// returns its sum of squares; the block adds them, thread 0 makes the factor
// s_variance = rsqrt(sum / hidden_size + epsilon), and every thread then
// runs second_pass(s_variance). Every thread of the block must call it, as
// the last thing it does.
template <typename FirstPass, typename SecondPass>
__device__ __forceinline__ void around_row_factor(int hidden_size,
                                                  float epsilon,
                                                  FirstPass&& first_pass,
                                                  SecondPass&& second_pass) {
  gpu::block_sum_broadcast(
      first_pass,
      [&](float total) {
        return rsqrtf(total / static_cast<float>(hidden_size) + epsilon);
      },
      second_pass);
}

}  // namespace
}  // namespace kalo::kernel::cuda
