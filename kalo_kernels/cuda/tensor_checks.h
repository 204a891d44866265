// Refusals that every launcher makes of the tensors its kernel addresses.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "platform.cuh"

namespace kalo::kernel::cuda {

// The tensor is on a device whose memory this build's kernels address.
inline void check_addressable_device(const at::Tensor& tensor, const char* name,
                                     const char* launcher) {
  TORCH_CHECK(gpu::can_address(tensor.device()), launcher, ": ", name,
              " is on ", tensor.device(), ", but the kernels run on ",
              gpu::kAddressableDevices, ", so it cannot be used");
}

// The kernels take a tensor's data pointer as an array of its elements, so
// it must be a multiple of the element size. PyTorch's allocators always
// give one, but a view over a foreign buffer may not; the kernel's loads
// would then fault. A tensor without elements has a null data pointer.
inline void check_element_aligned(const at::Tensor& tensor, const char* name,
                                  const char* launcher) {
  const void* const address = tensor.const_data_ptr();
  TORCH_CHECK(
      reinterpret_cast<std::uintptr_t>(address) % tensor.element_size() == 0,
      launcher, ": ", name, " starts at ", address,
      ", not a multiple of its element size of ", tensor.element_size(),
      " bytes");
}

}  // namespace kalo::kernel::cuda
