#pragma once
// Gathering values through strides: the copy behind transposes and broadcasts.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovu {

// The row-major tensor of `shape` whose element at multi-index i is source[sum of i[axis] ×
// strides[axis]]. A stride of 0 repeats the source along that axis (a broadcast); strides that
// permute the source's own give its transpose. `source` must hold every element the strides reach.
template <class T>
std::vector<T> gather_strided(const std::vector<T>& source, const std::vector<std::uint64_t>& shape,
                              const std::vector<std::uint64_t>& strides) {
  std::uint64_t total = 1;
  for (std::uint64_t extent : shape) total *= extent;
  std::vector<T> result(total);
  const std::size_t rank = shape.size();
  std::vector<std::uint64_t> index(rank, 0);
  std::uint64_t offset = 0;
  for (T& value : result) {
    value = source[offset];
    // Advance the multi-index, last axis fastest, keeping the source offset in step.
    for (std::size_t axis = rank; axis-- > 0;) {
      offset += strides[axis];
      if (++index[axis] < shape[axis]) break;
      offset -= strides[axis] * shape[axis];
      index[axis] = 0;
    }
  }
  return result;
}

}  // namespace ovu
