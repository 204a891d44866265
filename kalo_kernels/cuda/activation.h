// The exported launcher of kalo_activation.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>

#define KALO_ACTIVATION_API __attribute__((visibility("default")))

namespace kalo::kernel::cuda {

// out[..., i] = act(input[..., i]) * input[..., d + i] for the rows of
// `input`, whose last dimension is 2 * d; `act_mode` is "silu", "gelu",
// "gelu_tanh" or "gelu_pytorch_tanh".
KALO_ACTIVATION_API void act_and_mul(at::Tensor out, at::Tensor input,
                                     const std::string& act_mode);

}  // namespace kalo::kernel::cuda
