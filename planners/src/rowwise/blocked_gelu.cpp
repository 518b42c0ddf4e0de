/*
 * Appends to a schedule one compute phase that applies the FP16 C16-to-A16 GeLU to each 64-column
 * source block on that block's own tile, writing it into a fresh block. Every requirement is
 * checked before the schedule changes. Fresh tensor numbers are then reserved and each tile's
 * occupied ranges gathered, and each output gets a resident home low in the [data_base,
 * data_limit) window. The pushed allocations and the phase sit inside an AppendTransaction that is
 * committed only once everything has succeeded.
 */
#include "ovu/rowwise/blocked_gelu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/append_transaction.hpp"
#include "common/stage_event.hpp"
#include "rowwise/appending.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu {
namespace {

// The only block width accepted for a source block.
constexpr std::uint16_t C16_BLOCK_COLUMNS = 64;
// Required of data_base, used for every output address and passed to the kernel specialization.
constexpr std::uint32_t ALIGNMENT = 8;

// The command reads the block's tensor as both inputs and splits the block's rows among the
// planner's workers; its notes record the block's first row and column.
KernelCommand gelu_command(const BlockPlacement& block, TensorId output) {
  return {.tile = block.tile,
          .output = output,
          .inputs = {block.tensor, block.tensor},
          .arguments = kernels::worker_split(block.rows),
          .specialization = {.operation = std::string(kernels::GELU_F16_C16_TO_A16),
                             .shape = {block.rows, block.columns},
                             .worker_count = kernels::PLANNER_WORKERS,
                             .role = "blocked-gelu",
                             .alignment = ALIGNMENT},
          .metadata = {{"label", "blocked GeLU"},
                       {"row_start", std::to_string(block.row_start)},
                       {"column_start", std::to_string(block.column_start)}}};
}

}  // namespace

// Returns one output block per source block, in source order, with the source's tile and geometry
// but a new tensor and address.
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      const std::vector<BlockPlacement>& source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit) {
  const auto invalid = [](std::string note) {
    return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM", std::move(note));
  };
  if (source.empty()) return invalid("there are no source blocks");
  if (data_base % ALIGNMENT != 0) {
    return invalid(fmt::format("data base 0x{:x} is not a multiple of {}", data_base, ALIGNMENT));
  }
  if (data_base >= data_limit) {
    return invalid(fmt::format("data base 0x{:x} is not below data limit 0x{:x}", data_base, data_limit));
  }
  if (data_limit > OVU21_MAX_DATA_LIMIT) {
    return invalid(
        fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", data_limit, OVU21_MAX_DATA_LIMIT));
  }
  for (const BlockPlacement& block : source) {
    if (block.columns != C16_BLOCK_COLUMNS || block.rows == 0) {
      return invalid(fmt::format("source tensor {} is {} rows of {} columns, not a non-empty block of {} columns",
                                 block.tensor.value, block.rows, block.columns, C16_BLOCK_COLUMNS));
    }
  }
  // Tile range is checked in its own pass, with a plain Graph message instead of the shared
  // headline.
  for (const BlockPlacement& block : source) {
    if (block.tile >= schedule.tile_count) {
      return graph_error(fmt::format("blocked C16-to-A16 GeLU block on tile {} is outside the schedule's {} tiles",
                                     block.tile, schedule.tile_count));
    }
  }
  const std::uint64_t phase = schedule.phases.size();
  std::vector<TensorId> named;
  named.reserve(source.size());
  for (const BlockPlacement& block : source) named.push_back(block.tensor);
  // Source tensors are passed as used so that the new numbers rise above them even when no
  // allocation names them; one number is reserved per output.
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor,
                       rowwise::next_tensor_number(schedule, named, source.size(), "blocked C16-to-A16 GeLU"));
  // Occupancy covers the span from the new phase to RESIDENT, which is the lifetime the outputs
  // below are given.
  OVU_ASSIGN_OR_RETURN(std::vector<OccupancyList> occupied,
                       occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase, RESIDENT,
                                                  data_base, data_limit));

  const MemoryConstraint window{
      .base = data_base, .limit = data_limit, .alignment = ALIGNMENT, .placement = MemoryPlacement::Low};
  const std::size_t first_allocation = schedule.allocations.size();
  // Created before the first allocation is pushed and committed only after the phase is appended,
  // so an allocation failure inside the loop returns with the transaction uncommitted.
  planning::AppendTransaction transaction(schedule);
  Phase::Compute compute{.op = OpId{phase}, .commands = {}};
  compute.commands.reserve(source.size());
  std::vector<BlockPlacement> result;
  result.reserve(source.size());
  for (const BlockPlacement& block : source) {
    // At most 65535 rows of 64 two-byte values: the size fits 32 bits.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    // Searched in the block's own tile list, placed low and 8-byte aligned; a 32-row block needs
    // 4096 bytes.
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address, allocate_from_occupied(occupied[block.tile], bytes, window));
    BlockPlacement output = block;
    output.tensor = TensorId{next_tensor++};
    output.address = address;
    schedule.allocations.push_back({.tensor = output.tensor,
                                    .tile = block.tile,
                                    .address = address,
                                    .size = bytes,
                                    .live_from = phase,
                                    .live_until = RESIDENT,
                                    .kind = AllocationKind::home()});
    compute.commands.push_back(gelu_command(block, output.tensor));
    result.push_back(output);
  }
  schedule.phases.emplace_back(std::move(compute));
  transaction.commit();
  // Reports the new phase and the allocations from first_allocation onward.
  planning::stage_event("blocked GeLU", "gelu", schedule, phase, first_allocation);
  return result;
}

}  // namespace ovu
