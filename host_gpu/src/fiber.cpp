#include "fiber.h"

#include <cstdint>

#if defined(__x86_64__)

extern "C" void host_gpu_fiber_switch(void** save, void* load);
extern "C" void host_gpu_fiber_start();

namespace host_gpu::fiber {

void* prepare(char* stack, std::size_t size, Entry entry, void* arg) {
  auto top = reinterpret_cast<std::uintptr_t>(stack + size) & ~std::uintptr_t{15};
  // Six saved registers and the return address; after the final ret the
  // stack pointer is 16-byte aligned, as a call instruction expects.
  auto* frame = reinterpret_cast<void**>(top - 16 - 7 * sizeof(void*));
  frame[0] = nullptr;                                      // r15
  frame[1] = nullptr;                                      // r14
  frame[2] = reinterpret_cast<void*>(entry);               // r13
  frame[3] = arg;                                          // r12
  frame[4] = nullptr;                                      // rbx
  frame[5] = nullptr;                                      // rbp
  frame[6] = reinterpret_cast<void*>(&host_gpu_fiber_start);
  return frame;
}

void switch_to(void** save, void* load) { host_gpu_fiber_switch(save, load); }

}  // namespace host_gpu::fiber

#else
#error "the fiber switch is written for x86-64"
#endif
