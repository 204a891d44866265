#include "block_runner.h"

#include <cstdio>
#include <cstdlib>

#include "fiber.h"
#include "stack_pool.h"

namespace host_gpu {

namespace detail {
__thread ThreadContext current __attribute__((tls_model("initial-exec"))){};
}

namespace {
__thread BlockRunner* t_running __attribute__((tls_model("initial-exec"))) = nullptr;

// The tops of the stacks are staggered by a cache line each: at one offset
// in every page, the context frames of all fibers would fall into the same
// few cache sets.
std::size_t usable_size(int index) {
  return StackPool::kStackSize - static_cast<std::size_t>(index % 64) * 64;
}

BlockRunner& running() {
  if (t_running == nullptr) {
    std::fprintf(stderr, "host_gpu: device code called outside a kernel\n");
    std::abort();
  }
  return *t_running;
}
}  // namespace

BlockRunner& BlockRunner::of_this_thread() {
  thread_local BlockRunner runner;
  return runner;
}

BlockRunner::~BlockRunner() {
  StackPool& pool = StackPool::instance();
  if (home_stack_ != nullptr) pool.free_home(home_stack_);
  pool.thread_ended(peak_stacks_);
}

BlockOutcome BlockRunner::run(const KernelBodies& bodies, void** args,
                              dim3 grid, dim3 block, uint3 block_idx) {
  if (home_stack_ == nullptr) {
    std::string why;
    home_stack_ = StackPool::instance().take_home(&why);
    if (home_stack_ == nullptr) return {Error::memory_allocation, why};
  }
  bodies_ = bodies;
  args_ = args;
  threads_ = static_cast<int>(block.x * block.y * block.z);
  current_ = 0;
  done_ = 0;
  arrived_ = 0;
  outcome_ = BlockOutcome{};
  detail::ThreadContext& context = detail::current;
  context.block_idx = block_idx;
  context.block_dim = block;
  context.grid_dim = grid;
  context.mode = detail::BlockMode::plain;
  detail::set_thread(0);

  BlockRunner* outer = t_running;
  t_running = this;
  // The plain loop runs on a stack of its own, so that thread 0 can be
  // suspended there if it reaches a barrier.
  void* start = fiber::prepare(home_stack_, usable_size(0), &plain_main, this);
  fiber::switch_to(&host_context_, start);
  t_running = outer;
  if (!fiber_stacks_.empty()) StackPool::instance().give_back(fiber_stacks_);
  return std::move(outcome_);
}

void BlockRunner::plain_main(void* self) {
  auto* r = static_cast<BlockRunner*>(self);
  r->bodies_.block(r->args_);
  r->back_to_host();
}

void BlockRunner::fiber_main(void* self) {
  auto* r = static_cast<BlockRunner*>(self);
  r->bodies_.thread(r->args_);
  r->exit_thread();
}

// Thread 0 has reached the block's first barrier; the others have not run.
void BlockRunner::start_fibers() {
  const auto others = static_cast<std::size_t>(threads_ - 1);
  if (others > 0) {
    const std::size_t more = others > peak_stacks_ ? others - peak_stacks_ : 0;
    std::string why;
    if (!StackPool::instance().take(others, more, fiber_stacks_, &why)) {
      fail(Error::memory_allocation, std::move(why));
    }
    peak_stacks_ += more;
  }
  saved_.resize(static_cast<std::size_t>(threads_));
  state_.assign(static_cast<std::size_t>(threads_), State::unstarted);
  state_[0] = State::running;
  current_ = 0;
  detail::current.mode = detail::BlockMode::fibers;
}

void BlockRunner::enter_thread(int t) {
  current_ = t;
  state_[t] = State::running;
  detail::set_thread(static_cast<unsigned int>(t));
}

void BlockRunner::barrier() {
  switch (detail::current.mode) {
    case detail::BlockMode::plain:
      require_first_thread("a barrier");
      start_fibers();
      break;
    case detail::BlockMode::finished:
      fail(Error::barrier_divergence,
           "a barrier after the block collective that ended the block");
    case detail::BlockMode::fibers:
      break;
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

void BlockRunner::begin_collective() {
  const detail::BlockMode mode = detail::current.mode;
  if (mode != detail::BlockMode::plain) {
    fail(Error::barrier_divergence,
         mode == detail::BlockMode::fibers
             ? "a block collective in a block that has passed a barrier"
             : "a second block collective in one block");
  }
  require_first_thread("a block collective");
}

// In a block that runs as a plain loop, the threads before the current one
// have run to their end: what the current thread reached, they never did.
void BlockRunner::require_first_thread(const char* what) {
  const unsigned int t = detail::linear_thread_index();
  if (t > 0) {
    fail(Error::barrier_divergence,
         "thread " + std::to_string(t) + " reached " + what +
             " that threads before it exited without reaching");
  }
}

void BlockRunner::yield_to_next() {
  const int from = current_;
  int next = from;
  do {
    next = next + 1 == threads_ ? 0 : next + 1;
  } while (state_[next] == State::done);
  if (state_[next] == State::unstarted) {
    saved_[next] = fiber::prepare(fiber_stacks_[next - 1], usable_size(next),
                                  &fiber_main, this);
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

void barrier() { running().barrier(); }

void exit_fiber_thread() { running().exit_thread(); }

void begin_collective() { running().begin_collective(); }

void fault(Error error, const char* what, const void* address) {
  char text[160];
  std::snprintf(text, sizeof text, "%s at address %p", what, address);
  running().fail(error, text);
}

}  // namespace detail
}  // namespace host_gpu
