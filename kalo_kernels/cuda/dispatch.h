// The element-type dispatch of every launcher: Float, Half and BFloat16;
// any other type raises PyTorch's "... not implemented for '...'" error.
#pragma once

#include <ATen/Dispatch.h>

#define KALO_DISPATCH_FLOATING_TYPES(TYPE, NAME, ...)                 \
  AT_DISPATCH_SWITCH(TYPE, NAME,                                      \
                     AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__) \
                     AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__)  \
                     AT_DISPATCH_CASE(at::ScalarType::BFloat16, __VA_ARGS__))
