#pragma once
// Planning half of exchange lowering: transfers become multicast groups, groups are coloured
// so that each colour class touches every tile at most once, and the classes are ordered into
// time slots in which every relay already holds what it sends.
#include <cstdint>
#include <map>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/schedule.hpp"

namespace ovu::lowering {

// Transfers of one tensor from one tile with one size, merged into a single send.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;  // ascending, without repeats
  bool operator==(const PendingGroup&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PendingGroup& value);

// Fan-out coalescing: a transfer joins the first group with its source, tensor and byte count.
[[nodiscard]] std::vector<PendingGroup> group_transfers(const std::vector<Transfer>& transfers);

// Saturation-first greedy colouring of the conflict graph (two groups conflict when they touch a
// common tile). The next group coloured has the greatest (saturation, degree, smaller source,
// smaller tensor, higher index); it takes the smallest colour none of its neighbours holds.
// The graph stays implicit, one clique per tile, so memory grows with the groups, not the conflicts.
[[nodiscard]] Result<std::vector<std::uint32_t>> color_groups(const std::vector<PendingGroup>& groups);

// Colour classes: the indices of the groups of colour c, in group order, at position c.
[[nodiscard]] std::vector<std::vector<std::uint32_t>> color_classes(const std::vector<std::uint32_t>& colors);

// Orders the classes into slots: repeatedly the lowest remaining class whose every source
// holds its tensor, the destinations of which then hold it too.
[[nodiscard]] Result<std::vector<std::vector<PendingGroup>>> order_slots(
    std::uint64_t phase, const std::vector<PendingGroup>& groups, const std::vector<std::vector<std::uint32_t>>& classes,
    const AllocationIndex& index, const TensorTileSet& available_staging);

// The slots of one exchange phase. The staged copies live when it began are the
// `available_staging` the phase was planned with.
struct PhaseSlots {
  std::vector<std::vector<PendingGroup>> slots;
};

// Check, grouping, conflict graph, colouring, classes and slot order of exchange phase `phase`.
[[nodiscard]] Result<PhaseSlots> plan_exchange_slots(std::uint64_t phase, const std::vector<Transfer>& transfers,
                                                     const AllocationIndex& index,
                                                     const TensorTileSet& available_staging);

// Which tensors each tile holds as a staged copy from an earlier exchange phase, phase by
// phase. Counts let two staging buffers of one pair overlap in time.
class StagingAvailability {
 public:
  explicit StagingAvailability(const Schedule& schedule);

  // Applies the removals and additions that take effect at phase `phase`; call for every
  // phase index in order.
  [[nodiscard]] Status advance_to(std::uint64_t phase);
  [[nodiscard]] const TensorTileSet& available() const { return available_; }

 private:
  std::vector<std::vector<TensorTile>> additions_;
  std::vector<std::vector<TensorTile>> removals_;
  TensorTileSet available_;
  std::unordered_map<TensorTile, std::uint64_t> counts_;
};

}  // namespace ovu::lowering
