// Array forms of the single-precision math library of device.h and of c10's
// half conversions, evaluated several elements at a time. Each
// out[i] has the bits that the scalar form gives for x[i], NaNs included.
// x and out must not overlap, except that the math functions may write over
// their own input (x == out).
#pragma once

#include <cstdint>

#include "host_gpu/runtime.h"

namespace c10 {
struct Half;
}  // namespace c10

namespace host_gpu::math {

// out[i] = expf(x[i]), erff(x[i]), tanhf(x[i]) of device.h.
HOST_GPU_API void expf_n(const float* x, float* out, int n);
HOST_GPU_API void erff_n(const float* x, float* out, int n);
HOST_GPU_API void tanhf_n(const float* x, float* out, int n);

// out[i] = static_cast<float>(x[i]) and c10::Half(x[i]), as c10 converts
// one value. (c10's bfloat16 conversions are a shift and a rounding on the
// bits, which the compiler vectorises as they are.)
HOST_GPU_API void half_to_float_n(const c10::Half* x, float* out, int n);
HOST_GPU_API void float_to_half_n(const float* x, c10::Half* out, int n);

namespace detail {
// The same as expf_n, erff_n and tanhf_n, returning how many of the n
// elements were computed by the scalar form: the ones whose vector result
// could round to another float than the scalar form's, or all of them where
// the processor lacks AVX2 or FMA or libtorch_cpu lacks SLEEF's routines.
HOST_GPU_API int expf_n_scalar_count(const float* x, float* out, int n);
HOST_GPU_API int erff_n_scalar_count(const float* x, float* out, int n);
HOST_GPU_API int tanhf_n_scalar_count(const float* x, float* out, int n);

// For tests: from now on, in this process, the math functions above compute
// every element by the scalar form, as where the vector routines are
// unavailable. Call it while no kernel runs.
HOST_GPU_API void disable_vector_math();
}  // namespace detail

}  // namespace host_gpu::math
