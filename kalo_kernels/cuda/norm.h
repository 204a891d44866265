// The exported launchers of kalo_norm.
#pragma once

#include <ATen/core/Tensor.h>

#define KALO_NORM_API __attribute__((visibility("default")))

namespace kalo::kernel::cuda {

KALO_NORM_API void rms_norm(at::Tensor output, at::Tensor input,
                            at::Tensor weight, double eps);

KALO_NORM_API void fused_add_rms_norm(at::Tensor& input, at::Tensor& residual,
                                      at::Tensor& weight, double epsilon);

// Writes into `out` the e4m3fn codes of the normalised rows of `input`,
// scaled by the inverse of scale[0].
KALO_NORM_API void rms_norm_static_fp8_quant(at::Tensor& out,
                                             at::Tensor& input,
                                             at::Tensor& weight,
                                             at::Tensor& scale,
                                             double epsilon);

// residual += input; then `out` receives the e4m3fn codes of the normalised
// rows of residual, scaled by the inverse of scale[0]. input is only read.
KALO_NORM_API void fused_add_rms_norm_static_fp8_quant(
    at::Tensor& out, at::Tensor& input, at::Tensor& residual,
    at::Tensor& weight, at::Tensor& scale, double epsilon);

}  // namespace kalo::kernel::cuda
