#include "block_runner.h"

#include <cstdio>
#include <utility>

namespace host_gpu {

namespace detail {
__thread ThreadContext current __attribute__((tls_model("initial-exec"))){};
}

namespace {
[[noreturn]] void fail(Error error, std::string message) {
  throw BlockFault{error, std::move(message)};
}
}  // namespace

void run_block(BlockBody body, void** args, dim3 grid, dim3 block,
               uint3 block_idx) {
  detail::ThreadContext& context = detail::current;
  context.block_idx = block_idx;
  context.block_dim = block;
  context.grid_dim = grid;
  context.finished = false;
  detail::set_thread(0);
  body(args);
}

namespace detail {

// In the loop over a block's threads, the threads before the current one
// have run to their end: what the current thread reached, they never did.
void begin_collective() {
  if (current.finished) {
    fail(Error::barrier_divergence, "a second block collective in one block");
  }
  const unsigned int t = linear_thread_index();
  if (t > 0) {
    fail(Error::barrier_divergence,
         "thread " + std::to_string(t) +
             " reached a block collective that threads before it exited "
             "without reaching");
  }
}

void fault(Error error, const char* what, const void* address) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at address %p", what, address);
  fail(error, text);
}

}  // namespace detail
}  // namespace host_gpu
