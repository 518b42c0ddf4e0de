#include "ovu/gemm/bias.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <utility>
#include <string>

#include "gemm/geometry.hpp"
#include "ovu/checked.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"

namespace ovu {

namespace {

// Received slices are packed upwards from the start of the exchange window.
constexpr std::uint32_t BIAS_STAGING_LIMIT = 0x58000;
constexpr std::uint16_t C16_COLUMNS = 64;

Status validate_bias_inputs(const Schedule& schedule, const std::vector<BlockPlacement>& outputs,
                            const std::vector<MemoryArena>& arenas) {
  const auto invalid = [](std::string note) {
    return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM", std::move(note));
  };
  if (outputs.empty()) return invalid("there are no output blocks");
  if (arenas.empty()) return invalid("there is no SRAM arena");
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  if (base % 8 != 0) return invalid(fmt::format("the lowest arena base 0x{:x} is not a multiple of 8", base));
  if (base >= limit) return invalid(fmt::format("the arenas 0x{:x}..0x{:x} hold nothing", base, limit));
  if (limit > OVU21_MAX_DATA_LIMIT) {
    return invalid(fmt::format("the arenas end at 0x{:x}, past the end of tile SRAM at 0x{:x}", limit,
                               OVU21_MAX_DATA_LIMIT));
  }
  // Received slices are staged from the start of the exchange window without looking at what
  // lies there, so no slice may be stored in it.
  for (const MemoryArena& arena : arenas) {
    if (arena.base < BIAS_STAGING_LIMIT && arena.limit > gemm::EXCHANGE_LANDING_ADDRESS) {
      return invalid(fmt::format("arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x} where slices are "
                                 "staged",
                                 arena.base, arena.limit, gemm::EXCHANGE_LANDING_ADDRESS, BIAS_STAGING_LIMIT));
    }
  }
  for (const BlockPlacement& b : outputs) {
    if (b.columns != C16_COLUMNS) {
      return invalid(fmt::format("output tensor {} has {} columns, not {}", b.tensor.value, b.columns, C16_COLUMNS));
    }
  }
  // Each receiving tile needs a staging cursor: blocks must lie on the schedule's tiles.
  for (const BlockPlacement& b : outputs) {
    if (b.tile >= schedule.tile_count) {
      return graph_error(fmt::format("C16 output block on tile {} lies outside the schedule's {} tiles", b.tile,
                                     schedule.tile_count));
    }
  }
  return {};
}

TensorId next_free_tensor(const Schedule& schedule) {
  if (schedule.allocations.empty()) return TensorId{1};
  return TensorId{std::ranges::max(schedule.allocations, {}, &Allocation::tensor).tensor.value + 1};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  const std::vector<BlockPlacement>& outputs,
                                                                  const std::vector<MemoryArena>& arenas) {
  OVU_TRY(validate_bias_inputs(schedule, outputs, arenas));
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;

  // One resident slice per block column, on the tile of the column's first output block.
  const std::uint16_t last_column = std::ranges::max(outputs, {}, &BlockPlacement::block_column).block_column;
  std::vector<BlockPlacement> slices;
  slices.reserve(static_cast<std::size_t>(last_column) + 1);
  TensorId tensor = next_free_tensor(schedule);
  for (std::uint32_t c = 0; c <= last_column; ++c) {
    const auto owner = std::ranges::find(outputs, c, &BlockPlacement::block_column);
    if (owner == outputs.end()) return graph_error("C16 output has a missing column block");
    const std::uint32_t size = std::uint32_t{owner->columns} * 2;
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address,
                         find_free_region_in_arenas(schedule.allocations, owner->tile, size, 0, RESIDENT, arenas, 8,
                                                    MemoryPlacement::Low));
    schedule.allocations.push_back(Allocation{.tensor = tensor,
                                              .tile = owner->tile,
                                              .address = address,
                                              .size = size,
                                              .live_from = 0,
                                              .live_until = RESIDENT,
                                              .kind = AllocationKind::home()});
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
  const std::size_t first_staging = schedule.allocations.size();
  std::vector<std::uint32_t> cursors(schedule.tile_count, gemm::EXCHANGE_LANDING_ADDRESS);
  std::set<std::pair<std::uint16_t, std::uint16_t>> received;  // (block column, tile)
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(outputs.size());
  for (const BlockPlacement& b : outputs) {
    const BlockPlacement& slice = slices[b.block_column];
    const std::uint32_t bytes = std::uint32_t{b.columns} * 2;
    if (slice.tile != b.tile && received.emplace(b.block_column, b.tile).second) {
      const std::uint32_t address = cursors[b.tile];
      const auto end = checked_add<std::uint32_t>(address, bytes);
      const auto next = end ? align_u32(*end, 32) : std::nullopt;
      if (!next) return memory_error("C16 bias staging address overflow");
      if (*next > BIAS_STAGING_LIMIT) {
        return memory_error(fmt::format("C16 bias staging exhausts tile {} exchange window", b.tile));
      }
      cursors[b.tile] = *next;
      transfers.push_back(Transfer{slice.tile, b.tile, slice.tensor, bytes});
      schedule.allocations.push_back(Allocation{.tensor = slice.tensor,
                                                .tile = b.tile,
                                                .address = address,
                                                .size = bytes,
                                                .live_from = exchange_phase,
                                                .live_until = compute_phase,
                                                .kind = AllocationKind::exchange_staging(exchange_phase)});
    }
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
  // The staged slices land in the exchange window: nothing of the schedule may be live there.
  const std::span<const Allocation> all(schedule.allocations);
  OVU_TRY(gemm::check_staging_clear(all.first(first_staging), schedule.tile_count, exchange_phase,
                                    all.subspan(first_staging)));
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return slices;
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule, const std::vector<BlockPlacement>& outputs,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  return append_bias_f16_c16_in_arenas(schedule, outputs, {MemoryArena{.base = data_base, .limit = data_limit}});
}

}  // namespace ovu
