// A block-wide reduction with the order of CUB's BlockReduce in its default
// warp-reductions algorithm, on 64-lane wavefronts:
//  - each wavefront adds its lanes as a shuffle-down tree: for offsets 1, 2,
//    4, ..., 32, lane L adds lane L + offset when L + offset is below the
//    wavefront's count of valid items;
//  - thread 0 adds the wavefront totals in wavefront order, starting from the
//    first, taking only wavefronts that hold valid items.
// Every thread publishes its item and passes one barrier; thread 0 then
// evaluates the same additions, in the same order, that the shuffles would.
// As with CUB, only thread 0's result is defined.
#pragma once

#include <functional>

#include "host_gpu/device.h"

namespace host_gpu {

template <typename T, int BLOCK_THREADS>
class BlockReduce {
  static_assert(BLOCK_THREADS > 0 && BLOCK_THREADS <= 1024,
                "a block holds at most 1024 threads");

 public:
  struct TempStorage {
    T items[BLOCK_THREADS];
  };

  explicit BlockReduce(TempStorage& storage) : storage_(storage) {}

  template <typename ReductionOp>
  T Reduce(T input, ReductionOp op, int num_valid) {
    const unsigned int t = detail::linear_thread_index();
    if (static_cast<int>(t) < num_valid && t < BLOCK_THREADS) {
      storage_.items[t] = input;
    }
    __syncthreads();
    if (t != 0) return input;
    return reduce_items(storage_.items, op,
                        num_valid < BLOCK_THREADS ? num_valid : BLOCK_THREADS);
  }

  T Sum(T input, int num_valid) { return Reduce(input, std::plus<>(), num_valid); }

  // The reduction order itself, on items[0 .. num_valid), which it
  // overwrites.
  template <typename ReductionOp>
  static T reduce_items(T* items, ReductionOp op, int num_valid) {
    T total{};
    for (int first = 0; first < num_valid; first += kWavefrontSize) {
      T* lanes = items + first;
      const int valid = num_valid - first < kWavefrontSize
                            ? num_valid - first
                            : kWavefrontSize;
      // Only the lanes whose sums reach lane 0 are computed: at each step
      // the multiples of 2 * offset, which read lane L + offset as the
      // previous step left it, as a simultaneous shuffle would.
      for (int offset = 1; offset < kWavefrontSize; offset *= 2) {
        for (int lane = 0; lane + offset < valid; lane += 2 * offset) {
          lanes[lane] = op(lanes[lane], lanes[lane + offset]);
        }
      }
      total = first == 0 ? lanes[0] : op(total, lanes[0]);
    }
    return total;
  }

 private:
  TempStorage& storage_;
};

}  // namespace host_gpu
