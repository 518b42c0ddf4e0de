/*
 * Provides builders for the allocations and schedules the row-wise operator tests start from and
 * compare against.
 */
#pragma once
// Small schedule fixtures shared by the row-wise operator tests.
#include <cstdint>

#include "ovu/schedule.hpp"

namespace ovu::rowwise_test {

// Defaults make a home allocation live from phase 0 with no end; passing live_until lets a test
// mark storage as dead before a later phase.
inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                       std::uint64_t live_from = 0, std::uint64_t live_until = RESIDENT) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = live_from,
          .live_until = live_until,
          .kind = AllocationKind::home()};
}

// A staging allocation lives exactly one phase, from phase up to phase + 1, and its kind is tied
// to that same exchange phase.
inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                          std::uint64_t phase) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = phase,
          .live_until = phase + 1,
          .kind = AllocationKind::exchange_staging(phase)};
}

// A schedule of `tile_count` tiles with `compute_phases` empty compute phases.
inline Schedule empty_schedule(std::uint16_t tile_count, std::uint64_t compute_phases = 0) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // Op ids equal phase indices, so after n empty phases the next phase a planner appends is phase
  // n and tests expect op n.
  for (std::uint64_t p = 0; p < compute_phases; ++p) {
    schedule.phases.emplace_back(Phase::Compute{.op = OpId{p}, .commands = {}});
  }
  return schedule;
}

}  // namespace ovu::rowwise_test
