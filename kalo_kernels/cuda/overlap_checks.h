// Refusals of calls whose written tensors share memory: with themselves (more
// than one element at one address), or with another argument. The kernels
// take their pointers as restrict-qualified and let the threads of a block,
// and the blocks of a grid, write in any order, so either would give wrong
// results. These are the tests of at::assert_no_internal_overlap and
// at::assert_no_partial_overlap, made exact for the memory the kernels
// address: PyTorch's own give up ("too hard") on a strided tensor, such as
// the column slice that a normalisation's input may be.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace kalo::kernel::cuda {

// The bytes a kernel addresses in a tensor: `rows` rows of `row_bytes`
// bytes, the first at `begin`, each `pitch` bytes after the one before. Rows
// that follow each other without a gap are kept as one row.
struct AddressedMemory {
  std::int64_t begin = 0;
  std::int64_t rows = 0;
  std::int64_t row_bytes = 0;
  std::int64_t pitch = 0;

  // `rows` rows of `row_elements` elements, `stride` elements apart.
  static AddressedMemory rows_of(const at::Tensor& tensor, std::int64_t rows,
                                 std::int64_t row_elements,
                                 std::int64_t stride) {
    const std::int64_t size = tensor.element_size();
    AddressedMemory m{reinterpret_cast<std::int64_t>(tensor.const_data_ptr()),
                      rows, row_elements * size, stride * size};
    if (m.rows == 1 || m.pitch == m.row_bytes) {
      m.row_bytes *= m.rows;
      m.rows = 1;
      m.pitch = 0;
    }
    if (m.row_bytes == 0) m.rows = 0;
    return m;
  }

  // The first `elements` elements, one after the other.
  static AddressedMemory dense(const at::Tensor& tensor, std::int64_t elements) {
    return rows_of(tensor, 1, elements, 0);
  }

  bool empty() const { return rows == 0; }
  bool one_range() const { return rows == 1; }
  std::int64_t end() const { return begin + (rows - 1) * pitch + row_bytes; }

  // Some byte lies in two rows: the rows overlap or repeat.
  bool overlaps_itself() const { return rows > 1 && pitch < row_bytes; }

  bool operator==(const AddressedMemory& o) const {
    return begin == o.begin && rows == o.rows && row_bytes == o.row_bytes &&
           pitch == o.pitch;
  }

  bool shares_bytes_with(const AddressedMemory& o) const {
    if (empty() || o.empty()) return false;
    if (one_range()) return o.meets_range(begin, end());
    if (o.one_range()) return meets_range(o.begin, o.end());
    // Two strided tensors: their extents. No kernel of this library takes
    // two, so this only has to be safe.
    return begin < o.end() && o.begin < end();
  }

 private:
  // Some row meets [lo, hi). The first row that ends after lo is the one to
  // test: the rows after it start later.
  bool meets_range(std::int64_t lo, std::int64_t hi) const {
    const std::int64_t before = lo - begin - row_bytes;
    const std::int64_t first =
        before < 0 ? 0 : pitch == 0 ? rows : before / pitch + 1;
    return first < rows && begin + first * pitch < hi;
  }
};

enum class Access { read, written };

// A tensor of a launch, the memory the kernel addresses in it and whether
// the kernel writes it.
struct LaunchArgument {
  const char* name;
  const at::Tensor& tensor;
  AddressedMemory memory;
  Access access;
};

// Two arguments that may be exactly the same memory: the kernel reads each
// element of the second only in the thread that writes that element of the
// first, before it writes it.
using SameMemoryAllowed = std::pair<const char*, const char*>;

inline bool same_memory_allowed(
    const char* a, const char* b,
    std::initializer_list<SameMemoryAllowed> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const auto& pair) {
    return (std::strcmp(pair.first, a) == 0 && std::strcmp(pair.second, b) == 0) ||
           (std::strcmp(pair.first, b) == 0 && std::strcmp(pair.second, a) == 0);
  });
}

// Every written argument has memory of its own: none of its bytes lies in
// two of its elements, and none lies in another argument, unless the two
// are exactly the same memory and `allowed` lists them.
inline void check_written_memory(std::initializer_list<LaunchArgument> arguments,
                                 std::initializer_list<SameMemoryAllowed> allowed,
                                 const char* launcher) {
  for (const LaunchArgument& w : arguments) {
    if (w.access != Access::written) continue;
    TORCH_CHECK(!w.memory.overlaps_itself(), launcher, ": ", w.name,
                " is written, but some of its elements share an address (sizes ",
                w.tensor.sizes(), ", strides ", w.tensor.strides(),
                "); give it memory of its own, such as a clone()");
    for (const LaunchArgument& other : arguments) {
      if (&other == &w || !w.memory.shares_bytes_with(other.memory)) continue;
      const bool same = w.memory == other.memory;
      TORCH_CHECK(same && same_memory_allowed(w.name, other.name, allowed),
                  launcher, ": ", w.name, ", which is written, ",
                  same ? "is the same memory as " : "overlaps ", other.name,
                  same ? ", which this operation cannot take in place"
                       : " in memory",
                  "; give each memory of its own, such as a clone()");
    }
  }
}

}  // namespace kalo::kernel::cuda
