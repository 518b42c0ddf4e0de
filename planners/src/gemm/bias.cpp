/*
 * Appends an FP16 bias-add stage for output blocks of 64 columns to an existing schedule.
 * validate_bias_inputs checks the arenas and blocks first. append_bias_f16_c16_in_arenas then
 * places one resident bias slice per block column on the tile of that column's first output block.
 * An exchange phase sends each slice once to every other tile that holds a block of its column,
 * and a compute phase runs one add-bias kernel per output block. All new allocations and both
 * phases are added under an AppendTransaction, and commit is reached only after every step has
 * succeeded; append_bias_f16_c16 wraps a single data window as one arena.
 */
#include "ovu/gemm/bias.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <string>

#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "ovu/checked.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/memory/tile_map.hpp"

namespace ovu {

namespace {

// Every output block must have exactly this width, and its slice is one FP16 row of it: 64 * 2 =
// 128 bytes.
constexpr std::uint16_t C16_COLUMNS = 64;

// Returns the first broken condition in this order: outputs and arenas are non-empty; the span
// from the lowest base to the highest limit is 8-aligned, non-empty and inside tile SRAM; no arena
// touches the exchange window; every block has 64 columns; every block lies on a schedule tile.
Status validate_bias_inputs(const Schedule& schedule, const std::vector<BlockPlacement>& outputs,
                            const std::vector<MemoryArena>& arenas) {
  const auto invalid = [](std::string note) {
    return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM", std::move(note));
  };
  if (outputs.empty()) return invalid("there are no output blocks");
  if (arenas.empty()) return invalid("there is no SRAM arena");
  // The bounds span all arenas together: arenas 0x100..0x200 and 0x400..0x500 are checked as
  // 0x100..0x500, so the gap between them is not rejected here.
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  if (base % 8 != 0) return invalid(fmt::format("the lowest arena base 0x{:x} is not a multiple of 8", base));
  if (base >= limit) return invalid(fmt::format("the arenas 0x{:x}..0x{:x} hold nothing", base, limit));
  if (limit > OVU21_MAX_DATA_LIMIT) {
    return invalid(fmt::format("the arenas end at 0x{:x}, past the end of tile SRAM at 0x{:x}", limit,
                               OVU21_MAX_DATA_LIMIT));
  }
  // Received slices are staged in the exchange window, so no slice may be stored in it.
  for (const MemoryArena& arena : arenas) {
    // Half-open overlap test: an arena ending exactly at EXCHANGE_WINDOW_BASE, or starting exactly
    // at EXCHANGE_WINDOW_LIMIT, passes.
    if (arena.base < EXCHANGE_WINDOW_LIMIT && arena.limit > EXCHANGE_WINDOW_BASE) {
      return invalid(fmt::format("arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x} where slices are "
                                 "staged",
                                 arena.base, arena.limit, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT));
    }
  }
  for (const BlockPlacement& b : outputs) {
    if (b.columns != C16_COLUMNS) {
      return invalid(fmt::format("output tensor {} has {} columns, not {}", b.tensor.value, b.columns, C16_COLUMNS));
    }
  }
  // Each receiving tile needs a staging cursor: blocks must lie on the schedule's tiles.
  for (const BlockPlacement& b : outputs) {
    // This error uses its own message rather than the shared 64-column one.
    if (b.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block on tile {} lies outside the schedule's {} tiles", b.tile,
                                     schedule.tile_count));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  const std::vector<BlockPlacement>& outputs,
                                                                  const std::vector<MemoryArena>& arenas) {
  OVU_TRY(validate_bias_inputs(schedule, outputs, arenas));
  // The two phases appended at the end land at these indices because nothing else is appended to
  // schedule.phases before them; compute_phase also serves as the compute op's id.
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // One resident slice per block column, on the tile of the column's first output block.
  const std::uint16_t last_column = std::ranges::max(outputs, {}, &BlockPlacement::block_column).block_column;
  // Indexed by block column. The first block in outputs order wins each column, and a column with
  // no block stays null and is rejected in the loop below.
  std::vector<const BlockPlacement*> owners(static_cast<std::size_t>(last_column) + 1, nullptr);
  for (const BlockPlacement& b : outputs) {
    if (owners[b.block_column] == nullptr) owners[b.block_column] = &b;
  }
  // Reserves one consecutive tensor number per column. The loop below hands them out in column
  // order starting at first_tensor.
  OVU_ASSIGN_OR_RETURN(
      const std::uint64_t first_tensor,
      planning::next_tensor_number(schedule.allocations, {}, owners.size(), "C16 bias tensor ID overflow"));
  // Every slice is resident: what the schedule ever stores on a tile, and the slices placed there.
  const std::uint32_t low = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t high = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  OVU_ASSIGN_OR_RETURN(std::vector<OccupancyList> occupied,
                       occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, RESIDENT, low, high));
  // Taken before anything is appended, so stage_event can report only the allocations this stage
  // adds.
  const std::size_t first_allocation = schedule.allocations.size();
  planning::AppendTransaction transaction(schedule);
  std::vector<BlockPlacement> slices;
  slices.reserve(owners.size());
  TensorId tensor{first_tensor};
  for (std::uint32_t c = 0; c <= last_column; ++c) {
    const BlockPlacement* owner = owners[c];
    if (owner == nullptr) return graph_error("C16 output has a missing column block");
    const std::uint32_t size = std::uint32_t{owner->columns} * 2;
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address,
                         allocate_from_occupied_arenas(occupied[owner->tile], size, arenas, 8, MemoryPlacement::Low));
    schedule.allocations.push_back(planning::home_allocation(tensor, owner->tile, address, size, 0, RESIDENT));
    slices.push_back(BlockPlacement{.tensor = tensor,
                                    .tile = owner->tile,
                                    .address = address,
                                    .block_row = owner->block_row,
                                    .block_column = static_cast<std::uint16_t>(c),
                                    .row_start = 0,
                                    .rows = 1,
                                    .column_start = owner->column_start,
                                    .columns = owner->columns});
    tensor = TensorId{tensor.value + 1};
  }

  // Each slice goes once to every other tile holding a block of its column; every block of the
  // column on that tile reads the one staged copy.
  planning::StagingArea staging =
      planning::StagingArea::of(schedule.allocations, schedule.tile_count, exchange_phase, "C16 bias");
  // Ensures each tile receives a column's slice only once, however many blocks of that column it
  // holds.
  std::set<std::pair<std::uint16_t, std::uint16_t>> received;  // (block column, tile)
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(outputs.size());
  for (const BlockPlacement& b : outputs) {
    // Indexing by block column works because slices were pushed for columns 0..last_column in
    // order.
    const BlockPlacement& slice = slices[b.block_column];
    const std::uint32_t bytes = std::uint32_t{b.columns} * 2;
    // Blocks on the owner tile read the resident slice directly. emplace(...).second is true only
    // the first time a (column, tile) pair is seen, so only that first block triggers a transfer.
    if (slice.tile != b.tile && received.emplace(b.block_column, b.tile).second) {
      // The staged copy takes the next free staging address on the receiving tile for this
      // exchange phase. It is recorded under the slice's own tensor id, so kernels on that tile
      // name the same input.
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, staging.next(b.tile, bytes));
      transfers.push_back(Transfer{slice.tile, b.tile, slice.tensor, bytes});
      schedule.allocations.push_back(
          planning::staging_allocation(slice.tensor, b.tile, address, bytes, exchange_phase));
    }
    // The block is both output and first input, so the bias is added in place. worker_split
    // divides the block's rows among the planner workers.
    commands.push_back(KernelCommand{
        .tile = b.tile,
        .output = b.tensor,
        .inputs = {b.tensor, slice.tensor},
        .arguments = kernels::worker_split(b.rows),
        .specialization = SpecializationKey{.operation = std::string(kernels::ADD_BIAS_F16_C16),
                                            .shape = {b.rows, b.columns},
                                            .worker_count = kernels::PLANNER_WORKERS,
                                            .role = "blocked-bias",
                                            .alignment = 8},
        .metadata = {{"label", "blocked bias add"},
                     {"row_start", std::to_string(b.row_start)},
                     {"column_start", std::to_string(b.column_start)}}});
  }
  // Exchange is pushed before compute so the phases sit at exchange_phase and compute_phase as
  // computed above.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  // Any earlier return skips this call, so a failed stage never reaches commit.
  transaction.commit();
  planning::stage_event("C16 bias", "add", schedule, exchange_phase, first_allocation);
  // Slices come back in block-column order, each one row high and starting at row 0, with its
  // owner's tile and the address it was given.
  return slices;
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, const std::vector<BlockPlacement>& outputs,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  return append_bias_f16_c16_in_arenas(schedule, outputs, {MemoryArena{.base = data_base, .limit = data_limit}});
}

}  // namespace ovu
