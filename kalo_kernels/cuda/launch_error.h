// The error a launcher raises when the runtime refuses its launch: it names
// the kernel instance and the runtime's error, the same on every target.
#pragma once

#include <c10/util/Exception.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kalo::gpu {
namespace detail {

template <auto kernel>
const char* signature_naming() {
  return __PRETTY_FUNCTION__;
}

// The instance as the compiler's signature above names it, "... [with auto
// kernel = NS::{anonymous}::rms_norm_kernel<c10::Half>]", less this
// library's namespaces: "rms_norm_kernel<c10::Half>". nvcc names an unnamed
// namespace _GLOBAL__N__<id>.
inline std::string instance_name(const char* signature) {
  std::string s(signature);
  const std::string key = "kernel = ";
  const std::size_t begin = s.find(key);
  if (begin == std::string::npos) return s;
  s = s.substr(begin + key.size());
  s = s.substr(0, std::min(s.find(';'), s.rfind(']')));
  for (const char* noise : {"kalo::kernel::cuda::", "{anonymous}::"}) {
    for (std::size_t at; (at = s.find(noise)) != std::string::npos;) {
      s.erase(at, std::strlen(noise));
    }
  }
  for (std::size_t at; (at = s.find("_GLOBAL__N_")) != std::string::npos;) {
    s.erase(at, s.find("::", at) + 2 - at);
  }
  return s;
}

}  // namespace detail

// "rms_norm_kernel<float>" for rms_norm_kernel<float>: the GPU target's
// name of an instance, which the CUDA runtime does not give back. (The
// stand-in names its instances when they register.)
template <auto kernel>
std::string kernel_name() {
  return detail::instance_name(detail::signature_naming<kernel>());
}

[[noreturn]] inline void raise_launch_error(const std::string& kernel,
                                            const char* description,
                                            const char* code) {
  TORCH_CHECK(false, "the launch of ", kernel, " failed: ", description, " (",
              code, ")");
}

}  // namespace kalo::gpu
