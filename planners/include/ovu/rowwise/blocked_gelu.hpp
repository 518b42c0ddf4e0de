#pragma once
// GELU over the blocks of a blocked FP16 GEMM output, each result written as a new block on the
// same tile in the form a following GEMM takes as its left operand, so the blocks stay distributed.
#include <cstdint>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Appends one compute phase with one "gelu_f16_c16_to_a16" command per source block (a C16 block,
// exactly 64 columns wide). Each result is a new resident tensor at the lowest free address of
// [data_base, data_limit) on the block's tile: storage still live at the phase is avoided, storage
// whose lifetime has ended is reused. Returns the new blocks, one per source block in order, each
// the source block with the new tensor and address.
// Errors (the schedule is then unchanged):
//   Graph "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM" (no blocks, a block
//   not 64 columns wide or without rows, a misaligned or empty window);
//   Graph "blocked C16-to-A16 GeLU block on tile {t} is outside the schedule's {n} tiles";
//   the region allocator's Memory error when a tile has no room.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, const std::vector<BlockPlacement>& source, std::uint32_t data_base, std::uint32_t data_limit);

}  // namespace ovu
