// The host side that the gated-activation launchers share: the derived sizes
// and launch geometry, and the refusals of calls whose tensors the kernel
// would address outside their memory or split into the wrong rows.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "overlap_checks.h"
#include "platform.cuh"
#include "tensor_checks.h"

namespace kalo::kernel::cuda {

struct GatedRows {
  std::int32_t d = 0;            // elements per output row
  std::int64_t num_tokens = 0;   // rows

  // The rows of `input` (last dimension 2 * d) and their results in `out`;
  // nullopt when there is no row to compute, whatever the tensors are like.
  // The kernel takes both tensors as dense rows from their data pointers and
  // knows nothing else of them, so anything that would make it address
  // another tensor's memory or read rows that are not the input's own is
  // refused here.
  static std::optional<GatedRows> of(const at::Tensor& out,
                                     const at::Tensor& input,
                                     const char* launcher) {
    const std::int64_t last = input.size(-1);
    if (last == 0) return std::nullopt;
    const std::int64_t num_tokens = input.numel() / last;
    if (num_tokens == 0) return std::nullopt;

    TORCH_CHECK(last % 2 == 0, launcher, ": the last dimension of input is ",
                last, ", an odd length that does not split into two halves");
    const std::int64_t d = last / 2;
    TORCH_CHECK(d <= INT32_MAX, launcher, ": rows of ", last,
                " elements are longer than the ", std::int64_t{INT32_MAX} * 2,
                " the kernel can index");
    TORCH_CHECK(num_tokens <= INT32_MAX, launcher, ": ", num_tokens,
                " rows are more than the ", INT32_MAX, " a launch can hold");
    TORCH_CHECK(input.is_contiguous(), launcher,
                ": input is not contiguous (sizes ", input.sizes(),
                ", strides ", input.strides(), ")");
    TORCH_CHECK(out.is_contiguous(), launcher,
                ": out is not contiguous (sizes ", out.sizes(), ", strides ",
                out.strides(), ")");
    TORCH_CHECK(out.device() == input.device(), launcher, ": out is on ",
                out.device(), " but input is on ", input.device());
    TORCH_CHECK(out.numel() >= num_tokens * d, launcher, ": out holds ",
                out.numel(), " elements, fewer than the ", num_tokens * d,
                " the kernel writes");
    check_element_aligned(input, "input", launcher);
    check_element_aligned(out, "out", launcher);
    check_addressable_device(input, "input", launcher);
    check_written_memory(
        {{"out", out, AddressedMemory::dense(out, num_tokens * d), Access::written},
         {"input", input, AddressedMemory::dense(input, num_tokens * last),
          Access::read}},
        {}, launcher);

    GatedRows rows;
    rows.d = static_cast<std::int32_t>(d);
    rows.num_tokens = num_tokens;
    return rows;
  }

  // One block per row.
  dim3 grid() const { return dim3(static_cast<unsigned int>(num_tokens)); }

  // A thread per output element, up to the cap; longer rows are strided.
  dim3 block() const {
    return dim3(static_cast<unsigned int>(std::min(d, std::int32_t{kMaxBlockSize})));
  }
};

}  // namespace kalo::kernel::cuda
