// The simulated GPU as PyTorch tensors see it: its global memory is host
// memory, so a tensor on the CPU is a tensor on its device 0.
#pragma once

#include <c10/core/Device.h>
#include <c10/util/Exception.h>

#include <optional>

#include "host_gpu/runtime.h"

namespace host_gpu {

// Makes the tensor's device current until the guard goes out of scope, like
// PyTorch's OptionalCUDAGuard; refuses a device the simulated GPU cannot
// address.
class OptionalDeviceGuard {
 public:
  explicit OptionalDeviceGuard(std::optional<c10::Device> device) {
    if (!device.has_value()) return;
    TORCH_CHECK(device->is_cpu(),
                "the simulated GPU addresses host memory only, so a tensor "
                "on device '", device->str(), "' cannot be used");
    previous_ = get_device();
    set_device(0);
    active_ = true;
  }
  ~OptionalDeviceGuard() {
    if (active_) set_device(previous_);
  }
  OptionalDeviceGuard(const OptionalDeviceGuard&) = delete;
  OptionalDeviceGuard& operator=(const OptionalDeviceGuard&) = delete;

 private:
  int previous_ = 0;
  bool active_ = false;
};

}  // namespace host_gpu
