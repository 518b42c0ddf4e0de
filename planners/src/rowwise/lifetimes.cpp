#include "ovu/rowwise/lifetimes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "ovu/checked.hpp"

namespace ovu {
namespace {

// A byte range [start, end) of one tile.
struct ByteRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The end of an allocation's bytes, saturating at the top of the 32-bit address space.
std::uint32_t end_of(const Allocation& allocation) {
  return checked_add(allocation.address, allocation.size).value_or(std::numeric_limits<std::uint32_t>::max());
}

// Sorts the ranges and folds every range that starts at or before the end of the previous one into it.
void merge(std::vector<ByteRange>& ranges) {
  std::ranges::sort(ranges, [](const ByteRange& a, const ByteRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::size_t kept = 0;
  for (const ByteRange& range : ranges) {
    if (kept != 0 && range.start <= ranges[kept - 1].end) {
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, range.end);
    } else {
      ranges[kept++] = range;
    }
  }
  ranges.resize(kept);
}

// True when [start, end) lies inside one of the merged `ranges`.
bool inside_one(const std::vector<ByteRange>& ranges, std::uint32_t start, std::uint32_t end) {
  auto after = std::ranges::upper_bound(ranges, start, {}, &ByteRange::start);
  if (after == ranges.begin()) return false;
  return end <= std::prev(after)->end;
}

// The first requested tensor (in request order) that is not in `found`.
const TensorId* first_missing(std::span<const TensorId> tensors, const std::unordered_set<TensorId>& found) {
  const auto missing = std::ranges::find_if(tensors, [&](TensorId tensor) { return !found.contains(tensor); });
  return missing == tensors.end() ? nullptr : &*missing;
}

// True when `inner` is a Home allocation lying wholly inside the bytes of `outer`.
bool aliases(const Allocation& inner, const Allocation& outer) {
  return inner.kind.is_home() && outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

}  // namespace

Status end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::uint64_t phase = schedule.phases.size();
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  std::unordered_set<TensorId> found;
  // The Home bytes of the requested tensors, by tile.
  std::unordered_map<std::uint16_t, std::vector<ByteRange>> regions;
  for (const Allocation& allocation : schedule.allocations) {
    if (!requested.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    if (allocation.kind.is_home()) regions[allocation.tile].push_back({allocation.address, end_of(allocation)});
  }
  if (const TensorId* missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot end unknown tensor {}", missing->value));
  }
  for (auto& [tile, ranges] : regions) merge(ranges);

  // Every resident Home allocation inside those bytes ends; collected first so that an error
  // leaves the schedule as it was.
  std::vector<std::size_t> ending;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home() || allocation.live_until != RESIDENT) continue;
    const auto ranges = regions.find(allocation.tile);
    if (ranges == regions.end() || !inside_one(ranges->second, allocation.address, end_of(allocation))) continue;
    if (allocation.live_from >= phase) return graph_error("tensor cannot end before an alias becomes live");
    ending.push_back(i);
  }
  for (const std::size_t i : ending) schedule.allocations[i].live_until = phase;
  return {};
}

Status make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  std::unordered_set<TensorId> found;
  std::vector<std::size_t> widened;
  std::unordered_map<std::uint16_t, std::vector<std::size_t>> by_tile;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home() || !requested.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    widened.push_back(i);
    by_tile[allocation.tile];
  }
  if (const TensorId* missing = first_missing(tensors, found)) {
    return graph_error(fmt::format("cannot retain unknown tensor {}", missing->value));
  }

  // A region live for the whole program must not share bytes with anything else that is ever
  // live on its tile, unless one of the two is an alias lying inside the other.
  std::vector<bool> is_widened(schedule.allocations.size(), false);
  for (const std::size_t i : widened) is_widened[i] = true;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const auto tile = by_tile.find(schedule.allocations[i].tile);
    if (tile != by_tile.end()) tile->second.push_back(i);
  }
  for (const std::size_t w : widened) {
    const Allocation& kept = schedule.allocations[w];
    for (const std::size_t o : by_tile[kept.tile]) {
      if (o == w) continue;
      const Allocation& other = schedule.allocations[o];
      const bool ever_live = is_widened[o] || other.live_from < other.live_until;
      const bool share_bytes = kept.address < end_of(other) && other.address < end_of(kept);
      if (!ever_live || !share_bytes || aliases(kept, other) || aliases(other, kept)) continue;
      return memory_error(fmt::format("tensor {} cannot stay resident on tile {}: its bytes are reused by tensor {}",
                                      kept.tensor.value, kept.tile, other.tensor.value));
    }
  }
  for (const std::size_t i : widened) {
    schedule.allocations[i].live_from = 0;
    schedule.allocations[i].live_until = RESIDENT;
  }
  return {};
}

}  // namespace ovu
