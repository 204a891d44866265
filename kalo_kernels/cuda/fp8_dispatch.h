// The FP8 output dispatch of the quantising launchers: e4m3fn only; any other
// type of `out` raises "... not implemented for FP8 type '...'".
#pragma once

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/Float8_e4m3fn.h>

// Expands to a lambda that is called on the spot, so TYPE is evaluated once and the whole macro
// yields what the callable returns. The callable is pasted inside the case, where its body can
// name fp8_type and, through the reference capture, the caller's locals. It comes last and
// variadic so that commas in its body do not split it.
#define KALO_DISPATCH_FP8_TYPES(TYPE, NAME, ...)                          \
  [&] {                                                                   \
    const at::ScalarType kalo_fp8_type = (TYPE);                          \
    switch (kalo_fp8_type) {                                              \
      case at::ScalarType::Float8_e4m3fn: {                               \
        using fp8_type [[maybe_unused]] = c10::Float8_e4m3fn;             \
        return __VA_ARGS__();                                             \
      }                                                                   \
      default:                                                            \
        TORCH_CHECK_NOT_IMPLEMENTED(false, '"', NAME,                     \
                                    "\" not implemented for FP8 type '",  \
                                    c10::toString(kalo_fp8_type), "'");   \
    }                                                                     \
  }()
