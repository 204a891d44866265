// Static FP8 quantisation of one normalised value: scaled by the inverse of
// the caller's scale, limited to the e4m3fn range, encoded.
#pragma once

#include <c10/util/Float8_e4m3fn.h>

#include "platform.cuh"

namespace kalo::kernel::cuda {
namespace {

// The largest finite e4m3fn magnitude.
inline constexpr float kFp8E4m3Max = 448.0f;

// Every thread of a block computes it once, after the row's factor is known;
// the elements are then multiplied by it, never divided by the scale.
__device__ __forceinline__ float inverse_scale_of(const float* scale) {
  return 1.0f / *scale;
}

// fminf and fmaxf are IEEE minNum and maxNum, so a NaN becomes +448; in the
// range the conversion rounds to the nearest code, ties to even.
template <typename fp8_type>
__device__ __forceinline__ fp8_type static_fp8_quant(float value,
                                                     float inverse_scale) {
  const float scaled = inverse_scale * value;
  const float clamped = fmaxf(fminf(scaled, kFp8E4m3Max), -kFp8E4m3Max);
  return static_cast<fp8_type>(clamped);
}

// The second pass of the quantising kernels' element-by-element bodies:
// out[i] = code of float(scalar_t(src[i] * s)) * weight[i], the weighted
// value not rounded to scalar_t, over this thread's columns.
template <typename scalar_t, typename fp8_type>
__device__ __forceinline__ void quantise_row(
    const scalar_t* __restrict__ src, fp8_type* __restrict__ out,
    const scalar_t* __restrict__ weight, float s_variance,
    float inverse_scale, int hidden_size) {
  for (int i = threadIdx.x; i < hidden_size; i += blockDim.x) {
    const float x = static_cast<float>(src[i]);
    const scalar_t y = static_cast<scalar_t>(x * s_variance);
    out[i] = static_fp8_quant<fp8_type>(
        static_cast<float>(y) * static_cast<float>(weight[i]), inverse_scale);
  }
}

}  // namespace
}  // namespace kalo::kernel::cuda
