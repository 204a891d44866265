// Times the array forms of host_gpu/vector_math.h against a loop of the
// scalar forms, in calls of n = 4, 8 and 16 elements, and prints nanoseconds per
// element. Built and run by hand, from the root of the clone:
//
//   T=.venv/lib/python3.11/site-packages/torch
//   g++ -std=c++17 -O3 -ffp-contract=off -Ihost_gpu/include
//       -isystem $T/include bench/vector_math.cpp host_gpu/src/vector_math.cpp
//       -L$T/lib -ltorch_cpu -lc10 -Wl,-rpath,$T/lib -o /tmp/vector_math_bench
//   taskset -c 2 /tmp/vector_math_bench
//
// (the g++ command on one line).
#include <c10/util/Half.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "host_gpu/device.h"
#include "host_gpu/vector_math.h"

namespace {

namespace hm = host_gpu::math;

constexpr int kElements = 4096;  // stays in the L1 and L2 caches
constexpr int kRepeats = 2000;

template <float (*s)(float)>
__attribute__((noinline)) void scalar_loop(const float* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = s(x[i]);
}

__attribute__((noinline)) void half_loop(const float* x, c10::Half* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = c10::Half(x[i]);
}
__attribute__((noinline)) void from_half_loop(const c10::Half* x, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
}

// The best of several runs, each of kRepeats passes over the inputs in calls
// of n elements, in nanoseconds per element.
template <typename From, typename To, typename Array>
double ns_per_element(Array array, const From* x, To* out, int n) {
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRepeats; ++r) {
      for (int i = 0; i + n <= kElements; i += n) array(x + i, out + i, n);
    }
    const std::chrono::duration<double, std::nano> took =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / (double(kRepeats) * kElements));
  }
  return best;
}

template <typename From, typename To, typename Array, typename Scalar>
void row(const char* name, Array array, Scalar scalar, const From* x, To* out) {
  for (int n : {4, 8, 16}) {
    const double a = ns_per_element(array, x, out, n);
    const double s = ns_per_element(scalar, x, out, n);
    std::printf("%-20s %3d %9.2f %9.2f %8.1fx\n", name, n, a, s, s / a);
  }
}

}  // namespace

int main() {
  std::mt19937 generator(1);
  std::vector<float> wide(kElements), narrow(kElements), out(kElements);
  std::uniform_real_distribution<float> wide_range(-10.0f, 10.0f), narrow_range(-4.0f, 4.0f);
  for (float& v : wide) v = wide_range(generator);
  for (float& v : narrow) v = narrow_range(generator);
  std::vector<c10::Half> halves(kElements);
  for (int i = 0; i < kElements; ++i) halves[i] = c10::Half(wide[i]);

  std::printf("%-20s %3s %9s %9s %9s\n", "ns per element", "n", "array", "scalar", "speed-up");
  row("expf_n [-10, 10]", hm::expf_n, scalar_loop<hm::expf>, wide.data(), out.data());
  row("erff_n [-4, 4]", hm::erff_n, scalar_loop<hm::erff>, narrow.data(), out.data());
  row("tanhf_n [-4, 4]", hm::tanhf_n, scalar_loop<hm::tanhf>, narrow.data(), out.data());
  row("float_to_half_n", hm::float_to_half_n, half_loop, wide.data(), halves.data());
  row("half_to_float_n", hm::half_to_float_n, from_half_loop, halves.data(), out.data());
}
