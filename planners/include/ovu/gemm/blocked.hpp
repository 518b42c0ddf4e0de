#pragma once
// The blocked GEMM planner: C = A x B planned straight into a schedule on `tile_count` tiles.
// A is cut into row blocks x inner blocks, B into inner blocks x column blocks and C into row
// blocks x column blocks; every block gets a home tile and a resident address, then waves of up
// to `tile_count` output blocks stream their operands to the computing tiles, accumulate over
// the inner dimension and store each finished block back to its home tile.
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/gemm/config.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

struct BlockedGemmPlan {
  // No layouts and an empty peak_sram; tile_count is the configuration's.
  Schedule schedule{};
  std::vector<BlockPlacement> left{};    // blocks of A, in placement order
  std::vector<BlockPlacement> right{};   // blocks of B, in placement order
  std::vector<BlockPlacement> output{};  // blocks of C, in placement order
  bool operator==(const BlockedGemmPlan&) const = default;
};

// Validates the configuration, places every block and emits the wave schedule. Equal
// configurations give equal plans. Errors: Graph for unsupported shapes and blocking, Memory for
// address arithmetic leaving 32 bits and operands that do not fit the tile memory map.
[[nodiscard]] Result<BlockedGemmPlan> plan_blocked_gemm(BlockedGemmConfig config);

std::ostream& operator<<(std::ostream& os, const BlockedGemmPlan& value);

}  // namespace ovu
