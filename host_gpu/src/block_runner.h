// Runs the threads of one block on the calling host thread.
//
// Threads run one after the other as a plain loop until one of them reaches
// the block-wide barrier. If thread 0 does, the block turns into fibers: each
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

  BlockOutcome run(ThreadBody body, void** args, dim3 grid, dim3 block,
                   uint3 block_idx);

  // Called by device code of the block this runner is running.
  void barrier();
  [[noreturn]] void fail(Error error, std::string message);

  static long long stacks_allocated();

 private:
  enum class State : std::uint8_t { unstarted, running, waiting, done };

  static void plain_loop(void* self);
  static void fiber_main(void* self);
  void enter_thread(int t);
  [[noreturn]] void exit_thread();
  void yield_to_next();
  [[noreturn]] void back_to_host();
  char* stack(int index);

  std::vector<char*> stacks_;
  std::vector<void*> saved_;
  std::vector<State> state_;
  void* host_context_ = nullptr;

  ThreadBody body_ = nullptr;
  void** args_ = nullptr;
  int threads_ = 0;
  int current_ = 0;
  int done_ = 0;
  int arrived_ = 0;
  bool fibers_ = false;
  BlockOutcome outcome_;
};

}  // namespace host_gpu
