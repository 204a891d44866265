// Runs the threads of one block on the calling host thread.
//
// The block starts as a plain loop over its threads, compiled with the kernel
// (KernelBodies::block), on this host thread's own stack. A block collective
// called by thread 0 does the work of every thread and ends the block. If
// thread 0 reaches a bare barrier instead, the block turns into fibers: each
// thread suspends at a barrier and yields straight to the next, and the last
// to arrive releases them all. A barrier that some thread of the block never
// reaches (because it has exited) is an error, reported and never waited on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_gpu/device.h"

namespace host_gpu {

struct BlockOutcome {
  Error error = Error::success;
  std::string message;
};

class BlockRunner {
 public:
  // The runner of the calling host thread.
  static BlockRunner& of_this_thread();
  ~BlockRunner();

  BlockOutcome run(const KernelBodies& bodies, void** args, dim3 grid,
                   dim3 block, uint3 block_idx);

  // Called by device code of the block this runner is running.
  void barrier();
  void begin_collective();
  [[noreturn]] void exit_thread();
  [[noreturn]] void fail(Error error, std::string message);

 private:
  enum class State : std::uint8_t { unstarted, running, waiting, done };

  BlockRunner() = default;
  static void plain_main(void* self);
  static void fiber_main(void* self);
  void require_first_thread(const char* what);
  void start_fibers();
  void enter_thread(int t);
  void yield_to_next();
  [[noreturn]] void back_to_host();

  char* home_stack_ = nullptr;
  std::vector<char*> fiber_stacks_;  // of threads 1, 2, ... while fibers run
  std::size_t peak_stacks_ = 0;
  std::vector<void*> saved_;
  std::vector<State> state_;
  void* host_context_ = nullptr;

  KernelBodies bodies_{};
  void** args_ = nullptr;
  int threads_ = 0;
  int current_ = 0;
  int done_ = 0;
  int arrived_ = 0;
  BlockOutcome outcome_;
};

}  // namespace host_gpu
