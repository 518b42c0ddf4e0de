#include "ovu/lowering/allocation_index.hpp"

#include <algorithm>
#include <string>

#include "ovu/debug.hpp"

namespace ovu {

std::ostream& operator<<(std::ostream& os, const TensorTile& value) {
  return debug::Record(os, "TensorTile").field("tensor", value.tensor).field("tile", value.tile).finish();
}

namespace {

std::string location_text(TensorId tensor, std::uint16_t tile) {
  return "tensor " + std::to_string(tensor.value) + " on tile " + std::to_string(tile);
}

}  // namespace

AllocationIndex::AllocationIndex(const std::vector<Allocation>& allocations) {
  by_location_.reserve(allocations.size());
  for (const Allocation& allocation : allocations) {
    by_location_[TensorTile{allocation.tensor, allocation.tile}].push_back(&allocation);
  }
}

const std::vector<const Allocation*>& AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  static const std::vector<const Allocation*> none;
  const auto found = by_location_.find(TensorTile{tensor, tile});
  return found == by_location_.end() ? none : found->second;
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  if (const Allocation* found = home(tensor, tile)) return found->address;
  return memory_error("missing home allocation for " + location_text(tensor, tile));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::uint64_t phase) const {
  // A staging buffer of exchange phase q - 1 lives in [q - 1, q); the compute phase q that
  // reads it lies just past its counted lifetime, hence `phase <= live_until`.
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_staging() && allocation->live_from < phase && phase <= allocation->live_until) {
      return allocation->address;
    }
  }
  return home_address(tensor, tile);
}

const Allocation* AllocationIndex::same_phase_staging(TensorId tensor, std::uint16_t tile,
                                                      std::uint64_t phase) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.staging_phase() == phase) return allocation;
  }
  return nullptr;
}

const Allocation* AllocationIndex::earlier_staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    const auto staged_in = allocation->kind.staging_phase();
    if (staged_in && *staged_in < phase && allocation->live_from <= phase && phase < allocation->live_until) {
      return allocation;
    }
  }
  return nullptr;
}

const Allocation* AllocationIndex::home(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation* allocation : at(tensor, tile)) {
    if (allocation->kind.is_home()) return allocation;
  }
  return nullptr;
}

bool AllocationIndex::location_available(const TensorTileSet& available, TensorId tensor, std::uint16_t tile) const {
  return available.contains(TensorTile{tensor, tile}) || has_home(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::exchange_source_address(TensorId tensor, std::uint16_t tile,
                                                               std::uint64_t phase,
                                                               const TensorTileSet& available_before_phase) const {
  const Allocation* chosen = nullptr;
  if (location_available(available_before_phase, tensor, tile)) {
    chosen = earlier_staging(tensor, tile, phase);
    if (chosen == nullptr) chosen = home(tensor, tile);
    if (chosen == nullptr) chosen = same_phase_staging(tensor, tile, phase);
  } else {
    chosen = same_phase_staging(tensor, tile, phase);
    if (chosen == nullptr) chosen = earlier_staging(tensor, tile, phase);
    if (chosen == nullptr) chosen = home(tensor, tile);
  }
  if (chosen == nullptr) return memory_error("missing source allocation for " + location_text(tensor, tile));
  return chosen->address;
}

Result<std::uint32_t> AllocationIndex::exchange_destination_address(TensorId tensor, std::uint16_t tile,
                                                                    std::uint64_t phase) const {
  if (const Allocation* found = same_phase_staging(tensor, tile, phase)) return found->address;
  return memory_error("missing staging allocation for " + location_text(tensor, tile));
}

bool exchange_groups_conflict(std::uint16_t left_source, const std::vector<std::uint16_t>& left_destinations,
                              std::uint16_t right_source, const std::vector<std::uint16_t>& right_destinations) {
  if (left_source == right_source) return true;
  if (std::ranges::find(left_destinations, right_source) != left_destinations.end()) return true;
  if (std::ranges::find(right_destinations, left_source) != right_destinations.end()) return true;
  return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) {
    return std::ranges::find(right_destinations, tile) != right_destinations.end();
  });
}

}  // namespace ovu
