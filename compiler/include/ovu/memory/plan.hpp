#pragma once
// Whole-graph memory planning: a home region per tensor share and a staging buffer per
// received tensor and exchange phase, each with the lifetime derived from the phase list.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/graph.hpp"
#include "ovu/options.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Allocations already placed, by tile, in placement order.
using AllocationsByTile = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// All home regions (tensor order, layout order), then all staging regions (phase order).
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                                          const std::vector<Phase>& phases,
                                                          const CompilerOptions& options);

// First fit by address over `arenas` in priority order: places a region of `size` bytes at
// the lowest aligned address whose bytes no lifetime-overlapping region on `tile` uses, and
// appends it to `allocations` and `by_tile`. On failure nothing is appended.
[[nodiscard]] Status allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile, TensorId tensor,
                                     std::uint16_t tile, std::uint32_t size, std::uint64_t live_from,
                                     std::uint64_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                                     const std::vector<MemoryArena>& arenas, std::string_view label);

// Bytes of one tile's share: ceil(elements * element size / tiles in the layout).
[[nodiscard]] Result<std::uint32_t> local_bytes(const Tensor& tensor, const Layout& layout);

}  // namespace ovu
