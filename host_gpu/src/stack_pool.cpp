#include "stack_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace host_gpu {
namespace {

constexpr std::size_t kGuardSize = 4096;
// A block of 1024 threads runs its threads 1 to 1023 on pool stacks.
constexpr std::size_t kMinBudget = 1024;

// A quarter of the process's mapping limit, two mappings a stack.
std::size_t budget_from_map_limit() {
  std::size_t limit = 65530;
  std::ifstream in("/proc/sys/vm/max_map_count");
  in >> limit;
  return std::max(kMinBudget, limit / 4 / 2);
}

}  // namespace

StackPool& StackPool::instance() {
  // Never destroyed: host threads may end after static destructors ran.
  static StackPool* pool = new StackPool;
  return *pool;
}

StackPool::StackPool() : budget_(budget_from_map_limit()) {}

char* StackPool::map_stack(std::string* why) {
  void* p = mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    *why = std::string("cannot map a fiber stack: ") + std::strerror(errno);
    return nullptr;
  }
  // The lowest page catches a stack overflow instead of corrupting memory.
  if (mprotect(p, kGuardSize, PROT_NONE) != 0) {
    *why = std::string("cannot protect a fiber stack's guard page: ") +
           std::strerror(errno);
    munmap(p, kStackSize + kGuardSize);
    return nullptr;
  }
  ++made_;
  return static_cast<char*>(p) + kGuardSize;
}

void StackPool::unmap_stack(char* stack) {
  munmap(stack - kGuardSize, kStackSize + kGuardSize);
}

bool StackPool::take(std::size_t n, std::size_t retain_more,
                     std::vector<char*>& out, std::string* why) {
  std::unique_lock<std::mutex> lock(mutex_);
  retained_ += retain_more;
  returned_.wait(lock, [&] { return free_.size() + (budget_ - mapped_) >= n; });
  const std::size_t reused = std::min(n, free_.size());
  out.insert(out.end(), free_.end() - static_cast<std::ptrdiff_t>(reused), free_.end());
  free_.resize(free_.size() - reused);
  for (std::size_t i = reused; i < n; ++i) {
    char* stack = map_stack(why);
    if (stack == nullptr) {
      // Nothing of the attempt is kept: the stacks mapped for it are
      // unmapped, the reused ones are free again.
      for (std::size_t k = reused; k < i; ++k) {
        unmap_stack(out.back());
        out.pop_back();
        --mapped_;
      }
      free_.insert(free_.end(), out.end() - static_cast<std::ptrdiff_t>(reused), out.end());
      out.resize(out.size() - reused);
      retained_ -= retain_more;
      returned_.notify_all();
      return false;
    }
    ++mapped_;
    out.push_back(stack);
  }
  while (mapped_ < std::min(retained_, budget_)) {
    char* stack = map_stack(why);
    if (stack == nullptr) break;  // only kept for later; not needed now
    ++mapped_;
    free_.push_back(stack);
  }
  return true;
}

void StackPool::give_back(std::vector<char*>& stacks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.insert(free_.end(), stacks.begin(), stacks.end());
    trim();
  }
  stacks.clear();
  returned_.notify_all();
}

char* StackPool::take_home(std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  char* stack = map_stack(why);
  if (stack != nullptr) ++homes_;
  return stack;
}

void StackPool::free_home(char* stack) {
  unmap_stack(stack);
  std::lock_guard<std::mutex> lock(mutex_);
  --homes_;
}

void StackPool::thread_ended(std::size_t peak) {
  std::lock_guard<std::mutex> lock(mutex_);
  retained_ -= std::min(retained_, peak);
  trim();
}

// Unmaps free stacks beyond those kept for reuse; called with mutex_ held.
void StackPool::trim() {
  while (free_.size() > retained_) {
    unmap_stack(free_.back());
    free_.pop_back();
    --mapped_;
  }
}

long long StackPool::stacks_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

long long StackPool::stacks_mapped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<long long>(mapped_) + homes_;
}

}  // namespace host_gpu
