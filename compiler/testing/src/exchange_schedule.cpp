/*
 * Builds a test schedule with exactly one exchange phase on 16 tiles. For each transfer in order,
 * it adds a home allocation on the source tile and a phase-0 staging allocation on the destination
 * tile. Each is added at most once per tensor, tile and kind, sized by the first transfer that
 * needs it, and live over phases [0, 1).
 */
#include "ovu/testing/exchange_schedule.hpp"

#include <algorithm>

namespace ovu::testing {

namespace {
// Tensor, tile and kind must all match, so a tile that both sends and receives one tensor gets
// both a home and a staging allocation.
bool has_allocation(const std::vector<Allocation>& allocations, TensorId tensor, std::uint16_t tile,
                    const AllocationKind& kind) {
  return std::ranges::any_of(allocations, [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.kind == kind;
  });
}
}  // namespace

Schedule exchange_schedule(const std::vector<Transfer>& transfers) {
  constexpr std::uint32_t HOME_ADDRESS = 0x62000;
  constexpr std::uint32_t STAGING_ADDRESS = 0x52000;
  Schedule schedule;
  schedule.tile_count = 16;
  for (const Transfer& t : transfers) {
    if (!has_allocation(schedule.allocations, t.tensor, t.source_tile, AllocationKind::home())) {
      schedule.allocations.push_back(
          Allocation{t.tensor, t.source_tile, HOME_ADDRESS, t.bytes, 0, 1, AllocationKind::home()});
    }
    const AllocationKind staging = AllocationKind::exchange_staging(0);
    if (!has_allocation(schedule.allocations, t.tensor, t.destination_tile, staging)) {
      schedule.allocations.push_back(Allocation{t.tensor, t.destination_tile, STAGING_ADDRESS, t.bytes, 0, 1, staging});
    }
  }
  schedule.phases.emplace_back(Phase::Exchange{transfers});
  return schedule;
}

}  // namespace ovu::testing
