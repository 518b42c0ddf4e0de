#pragma once
// Pieces the run tests share: the staging window their appended planners use and a resident home.
#include <cstdint>

#include "ovu/schedule.hpp"

namespace ovu::runs::fixtures {

// The window the tests give appended planners for staging, in high memory.
inline constexpr std::uint32_t WINDOW_BASE = 0xa0000;
inline constexpr std::uint32_t WINDOW_LIMIT = 0xe8000;

inline Allocation resident_home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{.tensor = TensorId{tensor}, .tile = tile, .address = address, .size = size, .live_from = 0,
                    .live_until = RESIDENT, .kind = AllocationKind::home()};
}

}  // namespace ovu::runs::fixtures
