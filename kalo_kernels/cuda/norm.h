// The exported launchers of kalo_norm.
#pragma once

#include <ATen/core/Tensor.h>

#define KALO_NORM_API __attribute__((visibility("default")))

namespace kalo::kernel::cuda {

KALO_NORM_API void rms_norm(at::Tensor output, at::Tensor input,
                            at::Tensor weight, double eps);

KALO_NORM_API void fused_add_rms_norm(at::Tensor& input, at::Tensor& residual,
                                      at::Tensor& weight, double epsilon);

}  // namespace kalo::kernel::cuda
