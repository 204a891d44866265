#include "block_runner.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "fiber.h"

namespace host_gpu {

namespace detail {
__thread ThreadContext current __attribute__((tls_model("initial-exec"))){};
}

namespace {
constexpr std::size_t kStackSize = 32 * 1024;
constexpr std::size_t kGuardSize = 4096;
std::atomic<long long> g_stacks{0};
__thread BlockRunner* t_running __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

// The tops of the stacks are staggered by a cache line each: at one offset
// in every page, the context frames of all fibers would fall into the same
// few cache sets.
std::size_t usable_size(int index) {
  return kStackSize - static_cast<std::size_t>(index % 64) * 64;
}

BlockRunner& BlockRunner::of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

long long BlockRunner::stacks_allocated() { return g_stacks.load(); }

char* BlockRunner::stack(int index) {
  while (static_cast<int>(stacks_.size()) <= index) {
    void* p = mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // The lowest page catches a stack overflow instead of corrupting memory.
    mprotect(p, kGuardSize, PROT_NONE);
    stacks_.push_back(static_cast<char*>(p) + kGuardSize);
    ++g_stacks;
  }
  return stacks_[index];
}

BlockOutcome BlockRunner::run(ThreadBody body, void** args, dim3 grid,
                              dim3 block, uint3 block_idx) {
  body_ = body;
  args_ = args;
  threads_ = static_cast<int>(block.x * block.y * block.z);
  current_ = 0;
  done_ = 0;
  arrived_ = 0;
  fibers_ = false;
  outcome_ = BlockOutcome{};
  detail::current.block_idx = block_idx;
  detail::current.block_dim = block;
  detail::current.grid_dim = grid;
  if (static_cast<int>(saved_.size()) < threads_) {
    saved_.resize(threads_);
    state_.resize(threads_);
  }
  for (int t = 0; t < threads_; ++t) state_[t] = State::unstarted;

  BlockRunner* outer = t_running;
  t_running = this;
  // Even the plain loop runs on a fiber, so that the thread that first
  // reaches a barrier can be suspended there.
  saved_[0] = fiber::prepare(stack(0), usable_size(0), &plain_loop, this);
  fiber::switch_to(&host_context_, saved_[0]);
  t_running = outer;
  return std::move(outcome_);
}

void BlockRunner::enter_thread(int t) {
  current_ = t;
  state_[t] = State::running;
  const dim3 b = detail::current.block_dim;
  const unsigned u = static_cast<unsigned>(t);
  if (b.y == 1 && b.z == 1) {
    detail::current.thread_idx = {u, 0, 0};
  } else {
    detail::current.thread_idx = {u % b.x, (u / b.x) % b.y, u / (b.x * b.y)};
  }
}

void BlockRunner::plain_loop(void* self) {
  auto* r = static_cast<BlockRunner*>(self);
  for (int t = 0; t < r->threads_; ++t) {
    r->enter_thread(t);
    r->body_(r->args_);
    if (r->fibers_) r->exit_thread();
    r->state_[t] = State::done;
    ++r->done_;
  }
  r->back_to_host();
}

void BlockRunner::fiber_main(void* self) {
  auto* r = static_cast<BlockRunner*>(self);
  r->body_(r->args_);
  r->exit_thread();
}

void BlockRunner::barrier() {
  if (!fibers_) {
    if (current_ > 0) {
      fail(Error::barrier_divergence,
           "thread " + std::to_string(current_) +
               " reached a barrier that threads before it exited without "
               "reaching");
    }
    fibers_ = true;
  }
  if (done_ > 0) {
    fail(Error::barrier_divergence,
         "thread " + std::to_string(current_) +
             " reached a barrier that " + std::to_string(done_) +
             " exited threads never reached");
  }
  if (++arrived_ == threads_) {
    arrived_ = 0;
    return;
  }
  state_[current_] = State::waiting;
  yield_to_next();
}

void BlockRunner::yield_to_next() {
  const int from = current_;
  int next = from;
  do {
    next = next + 1 == threads_ ? 0 : next + 1;
  } while (state_[next] == State::done);
  if (state_[next] == State::unstarted) {
    saved_[next] = fiber::prepare(stack(next), usable_size(next), &fiber_main, this);
  }
  enter_thread(next);
  fiber::switch_to(&saved_[from], saved_[next]);
}

void BlockRunner::exit_thread() {
  state_[current_] = State::done;
  ++done_;
  if (arrived_ > 0) {
    fail(Error::barrier_divergence,
         "thread " + std::to_string(current_) + " exited while " +
             std::to_string(arrived_) + " threads wait at a barrier");
  }
  if (done_ == threads_) back_to_host();
  yield_to_next();
  __builtin_unreachable();
}

void BlockRunner::fail(Error error, std::string message) {
  outcome_.error = error;
  outcome_.message = std::move(message);
  back_to_host();
}

void BlockRunner::back_to_host() {
  void* abandoned = nullptr;
  fiber::switch_to(&abandoned, host_context_);
  __builtin_unreachable();
}

namespace detail {

void barrier() {
  if (t_running == nullptr) {
    std::fprintf(stderr, "host_gpu: __syncthreads() outside a kernel\n");
    std::abort();
  }
  t_running->barrier();
}

void fault(Error error, const char* what, const void* address) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at address %p", what, address);
  if (t_running == nullptr) {
    std::fprintf(stderr, "host_gpu: %s outside a kernel\n", text);
    std::abort();
  }
  t_running->fail(error, text);
}

}  // namespace detail
}  // namespace host_gpu
