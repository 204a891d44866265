// ThreadSanitizer cannot see the fork and join of libgomp's parallel
// regions: they synchronise through futexes in code that is not
// instrumented. A build under it announces them, so that its reports show
// the races of the stand-in's own code rather than the regions' hand-offs.
// Elsewhere these do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace host_gpu {

// What the calling thread did before is seen by a later announce_acquire on
// the same address.
inline void announce_release([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(sync);
#endif
}

inline void announce_acquire([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(sync);
#endif
}

}  // namespace host_gpu
