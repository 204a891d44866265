// A block-wide sum followed by a broadcast, as one call:
//  1. every thread computes its part;
//  2. the parts are added in the block reduction's order (BlockReduce);
//  3. thread 0 makes one value of the total;
//  4. every thread runs its rest with that value.
// On a GPU this is a block reduction, a shared variable and a barrier. Here
// each step is a plain loop over the block's threads: the call, made by
// thread 0, does the whole block's work, and the block ends when thread 0
// returns from the kernel. It must therefore be the last thing the kernel
// does, reached by every thread, and only parts and rests may depend on the
// thread index. A thread after the first reaching it (the threads before it
// exited without), or a second call in the block, is a fault of the launch.
#pragma once

#include <functional>

#include "host_gpu/block_reduce.h"
#include "host_gpu/device.h"

namespace host_gpu {

template <typename Part, typename Finish, typename Rest>
inline void block_sum_broadcast(Part&& part, Finish&& finish, Rest&& rest) {
  using T = decltype(part());
  detail::begin_collective();
  const unsigned int threads = detail::block_threads();
  T items[1024];
  detail::for_each_thread([&](unsigned int t) { items[t] = part(); });
  const auto value = finish(BlockReduce<T, 1024>::reduce_items(
      items, std::plus<>(), static_cast<int>(threads)));
  detail::for_each_thread([&](unsigned int) { rest(value); });
  detail::current.finished = true;
}

}  // namespace host_gpu
