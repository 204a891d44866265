// The host side that every normalisation launcher shares: the derived sizes
// and launch geometry, the choice of the vector instance, and the refusals
// of calls whose tensors the kernels would address outside their memory.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "fused_add_rms_norm.cuh"
#include "overlap_checks.h"
#include "platform.cuh"
#include "row_core.cuh"
#include "tensor_checks.h"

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
    s.input_stride = row_stride(input);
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

  // The distance from one token row to the next: the stride of the
  // second-to-last dimension, or, when that dimension holds a single row,
  // of the innermost dimension that holds more. A dimension of size 1 may
  // carry any stride, even in a contiguous tensor, so its own stride says
  // nothing about where the next row is.
  static std::int64_t row_stride(const at::Tensor& input) {
    const std::int64_t stride = input.stride(-2);
    for (std::int64_t d = input.dim() - 2; d >= 0; --d) {
      if (input.size(d) != 1) return input.stride(d);
    }
    return stride;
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

  // What the kernels address of input, and of a tensor of dense rows.
  AddressedMemory input_rows(const at::Tensor& input) const {
    return AddressedMemory::rows_of(input, num_tokens, hidden_size,
                                    input_stride);
  }
  AddressedMemory dense_rows(const at::Tensor& tensor) const {
    return AddressedMemory::dense(tensor, dense_elements());
  }
  AddressedMemory one_row(const at::Tensor& tensor) const {
    return AddressedMemory::dense(tensor, hidden_size);
  }
};

// Launches `kernel` with a block per row and checks the launch; a call
// without rows launches nothing. The arguments are values taken before: an
// error in taking them must come before the launch is configured.
template <auto kernel, typename... Args>
void launch_over_rows(const NormSizes& sizes, dim3 block, cudaStream_t stream,
                      const Args&... args) {
  if (sizes.num_tokens == 0) return;
  KALO_LAUNCH(kernel, sizes.grid(), block, 0, stream)(args...);
  gpu::check_launch<kernel>();
}

// The block cap of the fused and quantising launches: many rows are served
// better by smaller blocks.
inline int block_cap_for_rows(std::int32_t num_tokens) {
  return num_tokens < 256 ? kMaxBlockSize : 256;
}

// Whether the width-8 instance may run: it moves the rows of input and
// residual and the weights as _f16Vec vectors, which must start on their
// alignment and cover the rows whole.
inline bool rows_fit_vectors(const at::Tensor& input, const at::Tensor& residual,
                             const at::Tensor& weight, const NormSizes& sizes) {
  const void* const addresses[] = {input.data_ptr(), residual.data_ptr(),
                                   weight.data_ptr()};
  for (const void* address : addresses) {
    if (reinterpret_cast<std::uintptr_t>(address) % alignof(_f16Vec) != 0) {
      return false;
    }
  }
  return sizes.hidden_size % _f16Vec::width == 0 &&
         sizes.input_stride % _f16Vec::width == 0;
}

// Calls launch(width) with the width of the branch the width test picks:
// std::integral_constant<int, 8> or std::integral_constant<int, 0>.
template <typename Launch>
void in_width_branch(const at::Tensor& input, const at::Tensor& residual,
                     const at::Tensor& weight, const NormSizes& sizes,
                     Launch&& launch) {
  if (rows_fit_vectors(input, residual, weight, sizes)) {
    launch(std::integral_constant<int, _f16Vec::width>{});
  } else {
    launch(std::integral_constant<int, 0>{});
  }
}

// The kernels address token row r of `input` as the hidden_size elements,
// one apart, that begin r * input_stride elements after its first element.
// An input laid out otherwise (a last stride other than 1, row dimensions
// that do not nest, such as a transposed three-dimensional view) is refused:
// the kernels would read, or write, outside it or in the wrong places.
inline void check_rows_addressable(const at::Tensor& input,
                                   const NormSizes& sizes,
                                   const char* launcher) {
  if (sizes.num_tokens == 0) return;
  bool addressable = sizes.hidden_size == 1 || input.stride(-1) == 1;
  std::int64_t next_stride = sizes.input_stride;
  for (std::int64_t d = input.dim() - 2; addressable && d >= 0; --d) {
    if (input.size(d) == 1) continue;
    addressable = input.stride(d) == next_stride;
    next_stride *= input.size(d);
  }
  TORCH_CHECK(addressable, launcher, ": the rows of input (sizes ",
              input.sizes(), ", strides ", input.strides(),
              ") are not rows of unit stride evenly spaced in memory");
}

// A tensor of a launch besides input, and how many consecutive elements of
// it the kernel reads or writes.
struct AddressedTensor {
  const at::Tensor& tensor;
  const char* name;
  std::int64_t elements;
};

// Every tensor of a launch lives where `input` does, holds the elements the
// kernel addresses and starts on its element alignment; and that is a device
// whose memory the kernels address. Devices are compared first, for all
// tensors.
inline void check_addressed_tensors(
    const at::Tensor& input, std::initializer_list<AddressedTensor> tensors,
    const char* launcher) {
  for (const AddressedTensor& t : tensors) {
    TORCH_CHECK(t.tensor.device() == input.device(), launcher, ": ", t.name,
                " is on ", t.tensor.device(), " but input is on ",
                input.device());
  }
  for (const AddressedTensor& t : tensors) {
    TORCH_CHECK(t.tensor.numel() >= t.elements, launcher, ": ", t.name,
                " holds ", t.tensor.numel(), " elements, fewer than the ",
                t.elements, " the kernel addresses");
  }
  check_element_aligned(input, "input", launcher);
  for (const AddressedTensor& t : tensors) {
    check_element_aligned(t.tensor, t.name, launcher);
  }
  check_addressable_device(input, "input", launcher);
}

}  // namespace kalo::kernel::cuda
