// Fiber stacks for the blocks that run as fibers, shared by all host
// threads. A block takes the stacks it needs all at once and gives them back
// when it ends, so a block never holds more stacks than it has threads and
// never waits while holding some. The stacks in use stay within a budget
// derived from the kernel's limit on memory mappings (each stack is two: the
// stack and its guard page); a block that would exceed it waits for others
// to give theirs back. Free stacks are kept for reuse while the host threads
// that needed them live, and unmapped when those threads end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace host_gpu {

class StackPool {
 public:
  static constexpr std::size_t kStackSize = 32 * 1024;

  static StackPool& instance();

  // Appends n stacks to `out`, waiting while the budget is in use. Returns
  // false, with the reason, when the memory cannot be mapped, and then
  // keeps nothing of the attempt. A host thread
  // whose blocks now need `retain_more` stacks more than they ever did
  // before says so: that many more free stacks are kept (and mapped at
  // once, within the budget) for reuse until it calls thread_ended(peak), so
  // that the host threads that run blocks find their stacks mapped.
  bool take(std::size_t n, std::size_t retain_more, std::vector<char*>& out,
            std::string* why);
  // Returns the stacks in `stacks` and empties it.
  void give_back(std::vector<char*>& stacks);

  // A host thread's own stack, on which its blocks start; outside the
  // budget, one per thread.
  char* take_home(std::string* why);
  void free_home(char* stack);

  void thread_ended(std::size_t peak);

  long long stacks_made() const;
  long long stacks_mapped() const;

 private:
  StackPool();
  char* map_stack(std::string* why);
  static void unmap_stack(char* stack);
  void trim();

  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<char*> free_;
  std::size_t budget_;       // fiber stacks mapped at most
  std::size_t mapped_ = 0;   // fiber stacks mapped now, in use or free
  std::size_t retained_ = 0; // free fiber stacks to keep
  long long homes_ = 0;
  long long made_ = 0;
};

}  // namespace host_gpu
