// The order of CUB's BlockReduce in its default warp-reductions algorithm,
// on 64-lane wavefronts:
//  - each wavefront adds its lanes as a shuffle-down tree: for offsets 1, 2,
//    4, ..., 32, lane L adds lane L + offset when L + offset is below the
//    wavefront's count of valid items;
//  - thread 0 adds the wavefront totals in wavefront order, starting from the
//    first, taking only wavefronts that hold valid items.
// reduce_items evaluates the same additions, in the same order, that the
// shuffles would, for the block collective (block_collective.h), which does
// the block's sum without a barrier.
#pragma once

#include "host_gpu/device.h"

namespace host_gpu {

namespace detail {
// False for every instance: a static_assert on it fails only where the
// template around it is used.
template <typename...>
inline constexpr bool kNever = false;
}  // namespace detail

template <typename T, int BLOCK_THREADS>
class BlockReduce {
  static_assert(BLOCK_THREADS > 0 && BLOCK_THREADS <= 1024,
                "a block holds at most 1024 threads");

 public:
  // CUB's barrier form, BlockReduce(storage).Sum(input), does not build.
  struct TempStorage {
    static_assert(detail::kNever<T>, HOST_GPU_USE_BLOCK_COLLECTIVE);
  };
  template <typename... Any>
  explicit BlockReduce(Any&&...) {
    static_assert(detail::kNever<Any...>, HOST_GPU_USE_BLOCK_COLLECTIVE);
  }
  template <typename... Any>
  T Sum(Any&&...) {
    static_assert(detail::kNever<Any...>, HOST_GPU_USE_BLOCK_COLLECTIVE);
    return T{};
  }
  template <typename... Any>
  T Reduce(Any&&...) {
    static_assert(detail::kNever<Any...>, HOST_GPU_USE_BLOCK_COLLECTIVE);
    return T{};
  }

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
};

}  // namespace host_gpu
