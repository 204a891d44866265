// Gated activations of token rows: the launchers and kernels of
// kalo_activation. A row of the input holds 2 * d elements; the first d go
// through the activation and are multiplied by the next d.
#include "activation.h"

#include <ATen/DeviceGuard.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "activation_launch.h"
#include "dispatch.h"
#include "platform.cuh"

namespace kalo::kernel::cuda {
namespace {

// The activations, each of one element, computed in float in the order
// written. The constants are the floats nearest to 1/sqrt(2), 0.044715 and
// sqrt(2/pi), written out exactly. Written over the element type T, they
// also serve the targets that compute several elements at once (T a pack of
// elements, see gpu::map_lanes).

template <typename T>
__device__ __forceinline__ T silu_kernel(const T& x) {
  const auto v = gpu::to_float(x);
  return gpu::from_float<T>(v / (expf(-v) + 1.0f));
}

template <typename T>
__device__ __forceinline__ T gelu_kernel(const T& x) {
  constexpr float kInvSqrt2 = 0.707106769084930419921875f;
  const auto v = gpu::to_float(x);
  const auto f = erff(v * kInvSqrt2);
  return gpu::from_float<T>((v * 0.5f) * (f + 1.0f));
}

template <typename T>
__device__ __forceinline__ T gelu_tanh_kernel(const T& x) {
  constexpr float kCubeCoefficient = 0.0447149984538555145263671875f;
  constexpr float kSqrt2OverPi = 0.79788458347320556640625f;
  const auto v = gpu::to_float(x);
  const auto cube = (v * v) * v;
  const auto th = tanhf((v + cube * kCubeCoefficient) * kSqrt2OverPi);
  return gpu::from_float<T>((v * 0.5f) * (th + 1.0f));
}

// ACT_FN on a value of type V: ACT_FN itself on an element, the same
// activation's instance for V on a pack of elements.
template <typename scalar_t, scalar_t (*ACT_FN)(const scalar_t&), typename V>
__device__ __forceinline__ V activation(const V& x) {
  if constexpr (std::is_same_v<V, scalar_t>) {
    return ACT_FN(x);
  } else if constexpr (ACT_FN == &silu_kernel<scalar_t>) {
    return silu_kernel<V>(x);
  } else if constexpr (ACT_FN == &gelu_kernel<scalar_t>) {
    return gelu_kernel<V>(x);
  } else {
    static_assert(ACT_FN == &gelu_tanh_kernel<scalar_t>);
    return gelu_tanh_kernel<V>(x);
  }
}

// One output element. For half and bfloat16 it is rounded twice: the
// activation returns an element, and the product is rounded again.
template <typename scalar_t, scalar_t (*ACT_FN)(const scalar_t&),
          bool act_first, typename V>
__device__ __forceinline__ V gated(const V& x, const V& y) {
  const V& gate = act_first ? x : y;
  const V& multiplier = act_first ? y : x;
  return gpu::from_float<V>(
      gpu::to_float(activation<scalar_t, ACT_FN>(gate)) *
      gpu::to_float(multiplier));
}

// Floats go through the read-only cache; the GPU has no such load for
// c10::Half or c10::BFloat16.
template <typename scalar_t>
__device__ __forceinline__ scalar_t load_element(const scalar_t* p) {
  if constexpr (std::is_same_v<scalar_t, float>) {
    return __ldg(p);
  } else {
    return *p;
  }
}

__device__ __forceinline__ bool is_16_byte_aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 16 == 0;
}

// Block r computes row r. When the row's halves and its output are 16-byte
// aligned, it moves them through 16-byte slots; otherwise element by
// element. Both give the same results.
template <typename scalar_t, scalar_t (*ACT_FN)(const scalar_t&),
          bool act_first>
__global__ void act_and_mul_kernel(scalar_t* __restrict__ out,
                                   const scalar_t* __restrict__ input,
                                   const int d) {
  constexpr int kSlotElements = 16 / sizeof(scalar_t);
  const std::int64_t row = blockIdx.x;
  const scalar_t* x = input + 2 * row * d;
  const scalar_t* y = x + d;
  scalar_t* out_row = out + row * d;

  if (is_16_byte_aligned(x) && is_16_byte_aligned(y) &&
      is_16_byte_aligned(out_row) && d >= kSlotElements) {
    // y lies d elements after x, both aligned: d is a multiple of the slot.
    const int slots = d / kSlotElements;
    const int4* x_slots = reinterpret_cast<const int4*>(x);
    const int4* y_slots = reinterpret_cast<const int4*>(y);
    int4* out_slots = reinterpret_cast<int4*>(out_row);
    for (int i = threadIdx.x; i < slots; i += blockDim.x) {
      const int4 x_slot = __ldg(x_slots + i);
      const int4 y_slot = __ldg(y_slots + i);
      scalar_t xs[kSlotElements], ys[kSlotElements], results[kSlotElements];
      memcpy(xs, &x_slot, sizeof xs);
      memcpy(ys, &y_slot, sizeof ys);
      gpu::map_lanes<kSlotElements>(
          xs, ys, results, [](const auto& xk, const auto& yk) {
            return gated<scalar_t, ACT_FN, act_first>(xk, yk);
          });
      int4 out_slot;
      memcpy(&out_slot, results, sizeof results);
      out_slots[i] = out_slot;
    }
  } else {
    for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
      out_row[i] = gated<scalar_t, ACT_FN, act_first>(
          load_element(x + i), load_element(y + i));
    }
  }
}

enum class Activation { silu, gelu, gelu_tanh };

template <typename scalar_t, Activation activation>
inline constexpr scalar_t (*kActFn)(const scalar_t&) =
    activation == Activation::silu   ? &silu_kernel<scalar_t>
    : activation == Activation::gelu ? &gelu_kernel<scalar_t>
                                     : &gelu_tanh_kernel<scalar_t>;

// What each of the launchers below does with its activation.
template <Activation activation>
void launch_act_and_mul(at::Tensor& out, at::Tensor& input,
                        const char* launcher) {
  const auto rows = GatedRows::of(out, input, launcher);
  if (!rows) return;
  const gpu::DeviceGuard device_guard(at::device_of(input));
  const cudaStream_t stream = gpu::current_stream();
  KALO_DISPATCH_FLOATING_TYPES(input.scalar_type(), "act_and_mul_kernel", [&] {
    scalar_t* const out_data = out.data_ptr<scalar_t>();
    const scalar_t* const input_data = input.data_ptr<scalar_t>();
    constexpr auto kernel =
        act_and_mul_kernel<scalar_t, kActFn<scalar_t, activation>, true>;
    KALO_LAUNCH(kernel, rows->grid(), rows->block(), 0, stream)(
        out_data, input_data, rows->d);
    gpu::check_launch<kernel>();
  });
}

void silu_and_mul(at::Tensor out, at::Tensor input) {
  launch_act_and_mul<Activation::silu>(out, input, "silu_and_mul");
}

void gelu_and_mul(at::Tensor& out, at::Tensor& input) {
  launch_act_and_mul<Activation::gelu>(out, input, "gelu_and_mul");
}

void gelu_tanh_and_mul(at::Tensor& out, at::Tensor& input) {
  launch_act_and_mul<Activation::gelu_tanh>(out, input, "gelu_tanh_and_mul");
}

}  // namespace

void act_and_mul(at::Tensor out, at::Tensor input,
                 const std::string& act_mode) {
  TORCH_CHECK(act_mode == "silu" || act_mode == "gelu" ||
                  act_mode == "gelu_tanh" || act_mode == "gelu_pytorch_tanh",
              "Unsupported act mode: ", act_mode,
              ", only support silu, gelu, gelu_tanh, gelu_pytorch_tanh");
  if (act_mode == "silu") {
    silu_and_mul(out, input);
  } else if (act_mode == "gelu") {
    gelu_and_mul(out, input);
  } else {
    gelu_tanh_and_mul(out, input);
  }
}

}  // namespace kalo::kernel::cuda
