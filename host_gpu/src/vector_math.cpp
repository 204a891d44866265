#include "host_gpu/vector_math.h"

#include <c10/util/Half.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "host_gpu/device.h"

// SLEEF's double routines for AVX2, exported by libtorch_cpu, declared as in
// its sleef.h, which declares them only where the whole file is compiled for
// AVX. Their errors are within 1 ulp (u10) and 3.5 ulps (u35). They are not
// part of PyTorch's API: weak, so that a libtorch_cpu without them still
// loads, leaving them null, and the scalar forms are used. They bind to
// libtorch_cpu's definitions because libhost_gpu.so needs that library
// anyway, for ATen's parallel_for: weak references alone would not keep it
// linked under --as-needed.
extern "C" {
#define HOST_GPU_SLEEF_AVX2 __attribute__((weak, const, target("avx2,fma")))
HOST_GPU_SLEEF_AVX2 __m256d Sleef_expd4_u10avx2(__m256d);
HOST_GPU_SLEEF_AVX2 __m256d Sleef_erfd4_u10avx2(__m256d);
HOST_GPU_SLEEF_AVX2 __m256d Sleef_tanhd4_u35avx2(__m256d);
#undef HOST_GPU_SLEEF_AVX2
}

namespace host_gpu::math {
namespace {

struct Cpu {
  // AVX2, FMA and SLEEF's routines; cleared by detail::disable_vector_math.
  std::atomic<bool> vector_math;
  bool avx2_f16c;
  // Out of line, so that every evaluation inlines cpu() as a load and a
  // test of its guard.
  __attribute__((noinline, cold)) Cpu() {
    // In case a constructor that runs before libgcc's own calls in.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool sleef = Sleef_expd4_u10avx2 != nullptr &&
                       Sleef_erfd4_u10avx2 != nullptr &&
                       Sleef_tanhd4_u35avx2 != nullptr;
    vector_math = avx2 && __builtin_cpu_supports("fma") && sleef;
    avx2_f16c = avx2 && __builtin_cpu_supports("f16c");
  }
};

Cpu& cpu() {
  static Cpu detected;
  return detected;
}

using Scalar = float (*)(float);

template <Scalar s>
int scalar_loop(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = s(x[i]);
  return n;
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")

using Double4 = __m256d (*)(__m256d);

// SLEEF's double d and libm's are a few ulps apart: at most 1 for exp and
// erf and 4 for tanh's u35, over all floats. Scaled by 1 -/+ 2^-44, d moves
// 256 to 512 ulps either way, to lo and hi. When both round to the same
// float, so does everything between them: no rounding boundary of float (a
// midpoint between two floats, whatever their spacing, subnormals and the
// step to infinity included) lies there, and libm's double, like d, rounds
// to that float.
constexpr double kWindow = 0x1p-44;

// The scalar form for the lanes of v set in redo, into out; returns how
// many. Out of line, so that the common case needs no aligned stack.
template <Scalar s>
__attribute__((noinline)) int recompute(__m256 v, float* out, unsigned redo) {
  // out may be x: the inputs come from the register.
  alignas(32) float in[8];
  _mm256_store_ps(in, v);
  int count = 0;
  for (; redo != 0; redo &= redo - 1, ++count) {
    const int i = __builtin_ctz(redo);
    out[i] = s(in[i]);
  }
  return count;
}

// Evaluates the first `lanes` (1 to 8) elements of x: writes them to out and
// returns how many the scalar form had to recompute.
template <Double4 f, Scalar s, bool whole>
inline int eight(const float* x, float* out, int lanes) {
  const __m256i live = _mm256_cmpgt_epi32(
      _mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 v = whole ? _mm256_loadu_ps(x) : _mm256_maskload_ps(x, live);
  const __m256d a = f(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  const __m256d b = f(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  const __m256d down = _mm256_set1_pd(1.0 - kWindow);
  const __m256d up = _mm256_set1_pd(1.0 + kWindow);
  const __m256 lo = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(b, down)),
                                    _mm256_cvtpd_ps(_mm256_mul_pd(a, down)));
  const __m256 hi = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(b, up)),
                                    _mm256_cvtpd_ps(_mm256_mul_pd(a, up)));
  // Settled: lo and hi are the same float, which is d's, and not a NaN,
  // whose payload is libm's business.
  const __m256 same = _mm256_castsi256_ps(_mm256_cmpeq_epi32(
      _mm256_castps_si256(lo), _mm256_castps_si256(hi)));
  const __m256 nan = _mm256_cmp_ps(lo, lo, _CMP_UNORD_Q);
  unsigned redo = ~_mm256_movemask_ps(_mm256_andnot_ps(nan, same)) &
                  ((1u << lanes) - 1);
  if (whole) {
    _mm256_storeu_ps(out, lo);
  } else {
    _mm256_maskstore_ps(out, live, lo);
  }
  if (__builtin_expect(redo == 0, 1)) return 0;
  return recompute<s>(v, out, redo);
}

// Four elements, one 16-byte slot of floats: one evaluation, and plain
// 16-byte loads and stores (masked ones are slow on some processors, and a
// 32-byte load of a 16-byte store cannot be forwarded).
template <Double4 f, Scalar s>
inline int four(const float* x, float* out) {
  const __m128 v = _mm_loadu_ps(x);
  const __m256d d = f(_mm256_cvtps_pd(v));
  const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(d, _mm256_set1_pd(1.0 - kWindow)));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(d, _mm256_set1_pd(1.0 + kWindow)));
  const __m128 same = _mm_castsi128_ps(
      _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
  const __m128 nan = _mm_cmpunord_ps(lo, lo);
  const unsigned redo = ~_mm_movemask_ps(_mm_andnot_ps(nan, same)) & 0xfu;
  _mm_storeu_ps(out, lo);
  if (__builtin_expect(redo == 0, 1)) return 0;
  return recompute<s>(_mm256_castps128_ps256(v), out, redo);
}

template <Double4 f, Scalar s>
int vector_loop(const float* x, float* out, int n) {
  if (n == 4) return four<f, s>(x, out);
  int count = 0;
  int i = 0;
  for (; i + 8 <= n; i += 8) count += eight<f, s, true>(x + i, out + i, 8);
  if (i < n) count += eight<f, s, false>(x + i, out + i, n - i);
  return count;
}

#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2,f16c")

// c10 turns every NaN into the half with its sign, all exponent bits and
// only the top mantissa bit (0x7e00), where the processor keeps the payload.
inline void half_from_eight(const float* x, std::uint16_t* out) {
  const __m256 v = _mm256_loadu_ps(x);
  const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
  const __m256i nan32 = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  const __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan32),
                                        _mm256_extracti128_si256(nan32, 1));
  const __m128i c10_nan =
      _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))),
                   _mm_set1_epi16(0x7e00));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_blendv_epi8(h, c10_nan, nan16));
}

// vcvtph2ps quiets a signalling NaN and keeps its payload, as does c10's
// multiplication of the widened bits.
inline void float_from_eight_halves(const std::uint16_t* x, float* out) {
  _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(
                            reinterpret_cast<const __m128i*>(x))));
}

// The rest of a conversion, fewer than eight, through buffers: kept out of
// line so that the common whole groups need no aligned stack.
template <typename From, typename To, void (*group)(const From*, To*)>
__attribute__((noinline)) void convert_rest(const From* x, To* out, int n) {
  From in[8] = {};
  To result[8];
  std::memcpy(in, x, n * sizeof(From));
  group(in, result);
  std::memcpy(out, result, n * sizeof(To));
}

// Runs group(x, out) over whole groups of eight, then the rest; From and To
// are the element types of x and out.
template <typename From, typename To, void (*group)(const From*, To*)>
void convert_loop(const From* x, To* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) group(x + i, out + i);
  if (i < n) convert_rest<From, To, group>(x + i, out + i, n - i);
}

#pragma GCC pop_options

template <Double4 f, Scalar s>
int evaluate(const float* x, float* out, int n) {
  return cpu().vector_math.load(std::memory_order_relaxed)
             ? vector_loop<f, s>(x, out, n)
             : scalar_loop<s>(x, out, n);
}

const std::uint16_t* bits(const c10::Half* x) {
  return reinterpret_cast<const std::uint16_t*>(x);
}
std::uint16_t* bits(c10::Half* x) { return reinterpret_cast<std::uint16_t*>(x); }

}  // namespace

namespace detail {
int expf_n_scalar_count(const float* x, float* out, int n) {
  return evaluate<Sleef_expd4_u10avx2, expf>(x, out, n);
}
int erff_n_scalar_count(const float* x, float* out, int n) {
  return evaluate<Sleef_erfd4_u10avx2, erff>(x, out, n);
}
int tanhf_n_scalar_count(const float* x, float* out, int n) {
  return evaluate<Sleef_tanhd4_u35avx2, tanhf>(x, out, n);
}
void disable_vector_math() {
  cpu().vector_math.store(false, std::memory_order_relaxed);
}
}  // namespace detail

// Not through the exported counting forms, whose calls from here would go
// through the PLT.
void expf_n(const float* x, float* out, int n) {
  evaluate<Sleef_expd4_u10avx2, expf>(x, out, n);
}
void erff_n(const float* x, float* out, int n) {
  evaluate<Sleef_erfd4_u10avx2, erff>(x, out, n);
}
void tanhf_n(const float* x, float* out, int n) {
  evaluate<Sleef_tanhd4_u35avx2, tanhf>(x, out, n);
}

void half_to_float_n(const c10::Half* x, float* out, int n) {
  if (cpu().avx2_f16c) {
    convert_loop<std::uint16_t, float, float_from_eight_halves>(bits(x), out, n);
  } else {
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
  }
}

void float_to_half_n(const float* x, c10::Half* out, int n) {
  if (cpu().avx2_f16c) {
    convert_loop<float, std::uint16_t, half_from_eight>(x, bits(out), n);
  } else {
    for (int i = 0; i < n; ++i) out[i] = c10::Half(x[i]);
  }
}

}  // namespace host_gpu::math
