// Cooperative fibers with a minimal context switch: only the callee-saved
// registers and the stack pointer change hands.
#pragma once

#include <cstddef>

namespace host_gpu::fiber {

using Entry = void (*)(void* arg);

// Prepares a stack so that the first switch to the returned stack pointer
// calls entry(arg). entry must never return: it switches away instead.
void* prepare(char* stack, std::size_t size, Entry entry, void* arg);

// Saves the current context into *save and resumes the context at load.
void switch_to(void** save, void* load);

}  // namespace host_gpu::fiber
