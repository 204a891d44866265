// The host side that every normalisation launcher shares: the derived sizes
// and launch geometry, and the refusals of calls whose tensors the kernels
// would address outside their memory.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>

#include "platform.cuh"
#include "row_core.cuh"

namespace kalo::kernel::cuda {

// The column index of the kernels is 32-bit and steps past the row's end by
// at most one block.
inline constexpr std::int64_t kMaxHiddenSize = 2147483647 - kMaxBlockSize + 1;

struct NormSizes {
  std::int32_t hidden_size = 0;
  std::int32_t num_tokens = 0;
  std::int64_t input_stride = 0;

  // hidden_size, num_tokens and input_stride of `input`; sizes the kernels
  // cannot index are refused rather than cut to 32 bits.
  static NormSizes of(const at::Tensor& input, const char* launcher) {
    NormSizes s;
    s.input_stride = input.stride(-2);
    const std::int64_t hidden = input.size(-1);
    TORCH_CHECK(hidden <= kMaxHiddenSize, launcher, ": rows of ", hidden,
                " elements are longer than the ", kMaxHiddenSize,
                " the kernels can index");
    s.hidden_size = static_cast<std::int32_t>(hidden);
    if (hidden == 0) return s;
    const std::int64_t tokens = input.numel() / hidden;
    TORCH_CHECK(tokens <= INT32_MAX, launcher, ": ", tokens,
                " rows are more than the ", INT32_MAX, " a launch can hold");
    s.num_tokens = static_cast<std::int32_t>(tokens);
    return s;
  }

  // One block per token row.
  dim3 grid() const { return dim3(static_cast<unsigned int>(num_tokens)); }

  // A thread per column, up to the cap; longer rows are strided.
  dim3 block(int cap) const {
    return dim3(static_cast<unsigned int>(std::min(hidden_size, cap)));
  }

  std::int64_t dense_elements() const {
    return std::int64_t{num_tokens} * hidden_size;
  }
};

// The kernel writes or reads `elements` consecutive elements of `tensor`.
inline void check_holds(const at::Tensor& tensor, const char* name,
                        std::int64_t elements, const char* launcher) {
  TORCH_CHECK(tensor.numel() >= elements, launcher, ": ", name, " holds ",
              tensor.numel(), " elements, fewer than the ", elements,
              " the kernel addresses");
}

// Every tensor of a launch lives where `input` does.
inline void check_same_device(const at::Tensor& tensor, const char* name,
                              const at::Tensor& input, const char* launcher) {
  TORCH_CHECK(tensor.device() == input.device(), launcher, ": ", name,
              " is on ", tensor.device(), " but input is on ", input.device());
}

}  // namespace kalo::kernel::cuda
