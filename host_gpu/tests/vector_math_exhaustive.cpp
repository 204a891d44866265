// Checks the array forms of vector_math.h against the scalar forms, bit for
// bit: every float through expf_n, erff_n, tanhf_n (against device.h's expf,
// erff, tanhf) and float_to_half_n (against c10's own conversion of one
// value), and every half through the conversion back to float. The arrays are cut into calls of many lengths,
// so that every tail length is seen, the math functions' also into calls of
// four, and half of the blocks are computed in place. Prints, for each function, how many results differ and how many
// elements the scalar form recomputed; exits 1 if any result differs.
#include <c10/util/Half.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_gpu/device.h"
#include "host_gpu/vector_math.h"

namespace {

namespace hm = host_gpu::math;

constexpr long kBlock = 1 << 16;
// The lengths of successive calls within a block, cycled through.
constexpr int kLengths[] = {16, 5, 8, 1, 32, 7, 16, 3, 13, 24, 2, 9, 4, 6, 31, 11, 15, 10, 12, 14};

struct MathFunction {
  const char* name;
  int (*array)(const float*, float*, int);
  float (*scalar)(float);
};

const MathFunction kMath[] = {
    {"expf_n", hm::detail::expf_n_scalar_count, hm::expf},
    {"erff_n", hm::detail::erff_n_scalar_count, hm::erff},
    {"tanhf_n", hm::detail::tanhf_n_scalar_count, hm::tanhf},
};
constexpr int kMathCount = sizeof kMath / sizeof kMath[0];

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Calls array(x + i, out + i, length) over [0, n) with the cycled lengths.
template <typename From, typename To, typename Array>
void walk(Array array, const From* x, To* out, long n) {
  int k = 0;
  for (long i = 0; i < n; k = (k + 1) % (sizeof kLengths / sizeof kLengths[0])) {
    const int length = static_cast<int>(n - i < kLengths[k] ? n - i : kLengths[k]);
    array(x + i, out + i, length);
    i += length;
  }
}

// The same in calls of four, the length that has a path of its own (one
// 16-byte slot of floats); n is a multiple of four.
template <typename Array>
void walk_in_fours(Array array, const float* x, float* out, long n) {
  for (long i = 0; i < n; i += 4) array(x + i, out + i, 4);
}

// The first few differing inputs, printed as they are found.
void note_mismatch(const char* name, std::uint32_t x, std::uint32_t scalar,
                   std::uint32_t array) {
  static int printed = 0;
#pragma omp critical(note)
  if (printed < 20) {
    ++printed;
    std::printf("  %s(0x%08x): scalar 0x%08x, array 0x%08x\n", name, x, scalar, array);
  }
}

}  // namespace

int main() {
  long math_mismatches[kMathCount] = {};
  long math_scalar[kMathCount] = {};
  long half_mismatches = 0;

#pragma omp parallel
  {
    std::vector<float> x(kBlock), out(kBlock);
    std::vector<std::uint32_t> want(kBlock);
    std::vector<c10::Half> half(kBlock);

#pragma omp for schedule(dynamic) reduction(+ : math_mismatches[:kMathCount], math_scalar[:kMathCount], half_mismatches)
    for (long block = 0; block < (1L << 32) / kBlock; ++block) {
      for (long i = 0; i < kBlock; ++i) {
        x[i] = float_of(static_cast<std::uint32_t>(block * kBlock + i));
      }
      const bool in_place = block % 2 == 1;
      for (int f = 0; f < kMathCount; ++f) {
        for (long i = 0; i < kBlock; ++i) want[i] = bits_of(kMath[f].scalar(x[i]));
        for (const bool in_fours : {false, true}) {
          long scalar = 0;
          const auto counted = [&](const float* in, float* result, int n) {
            scalar += kMath[f].array(in, result, n);
          };
          const float* in = x.data();
          if (in_place) {
            out = x;
            in = out.data();
          }
          if (in_fours) {
            walk_in_fours(counted, in, out.data(), kBlock);
          } else {
            walk(counted, in, out.data(), kBlock);
            math_scalar[f] += scalar;
          }
          for (long i = 0; i < kBlock; ++i) {
            if (bits_of(out[i]) != want[i]) {
              ++math_mismatches[f];
              note_mismatch(kMath[f].name, bits_of(x[i]), want[i], bits_of(out[i]));
            }
          }
        }
      }

      walk(hm::float_to_half_n, x.data(), half.data(), kBlock);
      for (long i = 0; i < kBlock; ++i) {
        const std::uint16_t want_half = c10::Half(x[i]).x;
        if (half[i].x != want_half) {
          ++half_mismatches;
          note_mismatch("float_to_half_n", bits_of(x[i]), want_half, half[i].x);
        }
      }
    }
  }

  // Every half back to float.
  std::vector<c10::Half> halves(1 << 16);
  for (std::uint32_t b = 0; b < (1u << 16); ++b) {
    halves[b].x = static_cast<std::uint16_t>(b);
  }
  std::vector<float> from_half(1 << 16);
  walk(hm::half_to_float_n, halves.data(), from_half.data(), 1 << 16);
  long half_to_float_mismatches = 0;
  for (std::uint32_t b = 0; b < (1u << 16); ++b) {
    const std::uint32_t want_half = bits_of(static_cast<float>(halves[b]));
    if (bits_of(from_half[b]) != want_half) {
      ++half_to_float_mismatches;
      note_mismatch("half_to_float_n", b, want_half, bits_of(from_half[b]));
    }
  }

  long total = half_mismatches + half_to_float_mismatches;
  for (int f = 0; f < kMathCount; ++f) {
    std::printf("%-20s %ld of 2^32 differ, %ld recomputed by the scalar form\n",
                kMath[f].name, math_mismatches[f], math_scalar[f]);
    total += math_mismatches[f];
  }
  std::printf("%-20s %ld of 2^32 differ\n", "float_to_half_n", half_mismatches);
  std::printf("%-20s %ld of 2^16 differ\n", "half_to_float_n", half_to_float_mismatches);
  return total == 0 ? 0 : 1;
}
