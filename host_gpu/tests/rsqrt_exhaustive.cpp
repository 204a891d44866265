// Checks host_gpu's rsqrtf against the exact reciprocal square root for
// every positive float: the result must be the float nearest to 1/sqrt(v).
// With neighbours lo < r < hi of the result r, that holds when the midpoints
// m1 = (lo + r) / 2 and m2 = (r + hi) / 2 bracket 1/sqrt(v), that is when
// m1 * m1 * v < 1 < m2 * m2 * v, which is decided in exact integer
// arithmetic. Prints the number of floats that fail and exits 1 if any do.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host_gpu/device.h"

namespace {

using u128 = unsigned __int128;

// f = mantissa * 2^exponent, for a positive finite float.
void decompose(float f, std::uint64_t& mantissa, int& exponent) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const std::uint32_t biased = (bits >> 23) & 0xff;
  mantissa = biased ? (bits & 0x7fffff) | 0x800000 : bits & 0x7fffff;
  exponent = biased ? static_cast<int>(biased) - 150 : -149;
}

// Whether ((a + b) / 2)^2 * v < 1.
bool midpoint_square_times_below_one(float a, float b, float v) {
  std::uint64_t ma, mb, mv;
  int ea, eb, ev;
  decompose(a, ma, ea);
  decompose(b, mb, eb);
  decompose(v, mv, ev);
  int e = ea < eb ? ea : eb;
  const std::uint64_t m = (ma << (ea - e)) + (mb << (eb - e));
  e -= 1;
  const u128 product = static_cast<u128>(m) * m * mv;  // below 2^76
  const int power = -(2 * e + ev);                      // compare with 2^power
  if (power >= 127) return true;
  if (power < 0) return false;
  return product < (static_cast<u128>(1) << power);
}

}  // namespace

int main() {
  long failures = 0;
#pragma omp parallel for reduction(+ : failures) schedule(dynamic, 1 << 16)
  for (long bits = 1; bits < 0x7f800000L; ++bits) {
    const std::uint32_t b = static_cast<std::uint32_t>(bits);
    float v;
    std::memcpy(&v, &b, sizeof v);
    const float r = host_gpu::math::rsqrtf(v);
    const float lo = std::nextafter(r, 0.0f);
    const float hi = std::nextafter(r, INFINITY);
    if (!midpoint_square_times_below_one(lo, r, v) ||
        midpoint_square_times_below_one(r, hi, v)) {
      ++failures;
    }
  }
  std::printf("%ld floats with an incorrectly rounded rsqrtf\n", failures);
  return failures == 0 ? 0 : 1;
}
