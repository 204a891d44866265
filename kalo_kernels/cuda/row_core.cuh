// The part of a row's RMS normalisation that every normalisation kernel
// shares: one block per token row, and the row's factor
// 1 / sqrt(mean of squares + epsilon), computed once by thread 0.
#pragma once

#include <cstdint>

#include "platform.cuh"

namespace kalo::kernel::cuda {

// The block sum is laid out for at most this many threads.
inline constexpr int kMaxBlockSize = 1024;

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

// Adds the block's partial sums of squares and returns the row's factor to
// every thread. Every thread of the block must call it: it holds the block
// sum's barrier and the barrier that publishes the factor.
__device__ __forceinline__ float block_inverse_rms(float sum_of_squares,
                                                   int hidden_size,
                                                   float epsilon) {
  using BlockReduce = gpu::BlockReduce<float, kMaxBlockSize>;
  __shared__ BlockReduce::TempStorage reduceStore;
  __shared__ float s_variance;

  const float total =
      BlockReduce(reduceStore).Sum(sum_of_squares, blockDim.x);
  if (threadIdx.x == 0) {
    s_variance = rsqrtf(total / static_cast<float>(hidden_size) + epsilon);
  }
  __syncthreads();
  return s_variance;
}

}  // namespace
}  // namespace kalo::kernel::cuda
