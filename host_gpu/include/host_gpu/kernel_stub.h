// Launch stubs and load-time registration, the part of a GPU compiler's
// output that the host compiler cannot generate: kernel_stub<kernel>::launch
// is the instance's launch stub, and instantiating it registers the instance
// with the image of the shared object being loaded.
#pragma once

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "host_gpu/device.h"
#include "host_gpu/runtime.h"

namespace host_gpu {
namespace {

// The device image of this shared object: registered at load, before the
// module's entry point runs, and unregistered when the object is unloaded or
// the process exits. Each shared object has its own, since it lives in an
// unnamed namespace of a translation unit of that object.
class ModuleImage {
 public:
  static ModuleImage& get() {
    static ModuleImage image;
    return image;
  }
  bool add(const void* stub, const char* name, BlockBody body) {
    register_function(handle_, stub, name, body);
    return true;
  }

 private:
  ModuleImage() : handle_(register_image(HOST_GPU_MODULE_NAME)) {}
  ~ModuleImage() { unregister_image(handle_); }
  ImageHandle handle_;
};

// From the compiler's signature of kernel_stub<kernel>::name(), the kernel's
// own name: "... Kernel)(Params ...) = ns::{anonymous}::k<float>; ..." gives
// "k<float>".
inline std::string kernel_name_from(const char* pretty) {
  std::string s(pretty);
  const std::string key = "(Params ...) = ";
  std::size_t begin = s.find(key);
  if (begin == std::string::npos) return s;
  begin += key.size();
  std::string name = s.substr(begin, s.find(';', begin) - begin);
  for (const char* noise : {"{anonymous}::", "kalo::kernel::cuda::"}) {
    for (std::size_t at; (at = name.find(noise)) != std::string::npos;) {
      name.erase(at, std::strlen(noise));
    }
  }
  return name;
}

template <auto Kernel>
struct kernel_stub;

template <typename... Params, void (*Kernel)(Params...)>
struct kernel_stub<Kernel> {
  static void launch(Params... args) {
    (void)registered;
    dim3 grid, block;
    std::size_t shared_mem = 0;
    stream_t stream = nullptr;
    pop_call_configuration(&grid, &block, &shared_mem, &stream);
    void* argv[sizeof...(Params) + 1] = {
        const_cast<void*>(static_cast<const void*>(&args))..., nullptr};
    launch_kernel(reinterpret_cast<const void*>(&launch), grid, block, argv,
                  shared_mem, stream);
  }

  static void run_block(void** argv) {
    run_threads(argv, std::index_sequence_for<Params...>{});
  }

  static const std::string& name() {
    static const std::string n = kernel_name_from(__PRETTY_FUNCTION__);
    return n;
  }

  static inline const bool registered = ModuleImage::get().add(
      reinterpret_cast<const void*>(&launch), name().c_str(), &run_block);

 private:
  using Arguments = std::tuple<std::remove_cv_t<std::remove_reference_t<Params>>...>;

  template <std::size_t... I>
  static Arguments unpack(void** argv, std::index_sequence<I...>) {
    return Arguments(*static_cast<std::tuple_element_t<I, Arguments>*>(argv[I])...);
  }

  // The simulated threads as iterations of a loop that calls the kernel
  // directly, so that the kernel's body is compiled into it.
  template <std::size_t... I>
  static void run_threads(void** argv, std::index_sequence<I...> seq) {
    const Arguments args = unpack(argv, seq);
    const detail::ThreadContext& context = detail::current;
    const unsigned int threads = detail::block_threads();
    for (unsigned int t = 0; t < threads; ++t) {
      detail::set_thread(t);
      Kernel(std::get<I>(args)...);
      if (context.finished) return;
    }
  }
};

}  // namespace
}  // namespace host_gpu

// kernel<<<grid, block, shared_mem, stream>>>(args...) of CUDA C++: the
// configuration is pushed first; only when that succeeds are the arguments
// evaluated and the stub called.
#define HOST_GPU_LAUNCH(kernel, grid, block, shared_mem, stream)          \
  (::host_gpu::push_call_configuration((grid), (block), (shared_mem),     \
                                       (stream)) != 0)                    \
      ? (void)0                                                           \
      : ::host_gpu::kernel_stub<kernel>::launch
