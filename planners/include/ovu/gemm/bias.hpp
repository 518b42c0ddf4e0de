#pragma once
// Bias addition over the 64-column blocks of an FP16 GEMM output (C16 blocks): each 64-column
// slice of the bias row is stored once, on the tile of one output block of that column, sent to
// every other tile holding a block of the column, and added in place to every output block.
#include <cstdint>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Appends one exchange phase (the slices to the tiles that lack them) and one compute phase (one
// "add_bias_f16_c16" per output block) to `schedule`, placing each resident slice in the first of
// `arenas` that has room on its tile. Returns the slices, one per block column in column order,
// for the caller to fill. On error the schedule is left unchanged.
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(
    Schedule& schedule, const std::vector<BlockPlacement>& outputs, const std::vector<MemoryArena>& arenas);

// As `append_bias_f16_c16_in_arenas` with the single arena [data_base, data_limit).
[[nodiscard]] Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                                      const std::vector<BlockPlacement>& outputs,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit);

}  // namespace ovu
