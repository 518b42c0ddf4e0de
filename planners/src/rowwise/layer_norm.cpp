/*
 * Appends an FP16 affine layer norm over row shards already placed on tiles, and also plans a
 * standalone one. The append validates the request and puts a two-row affine block resident on the
 * least loaded shard tile. It adds an exchange phase that copies both rows once to each other tile
 * holding shards. It then adds a compute phase that normalizes every shard into a new output in
 * the transient arenas, passing epsilon as the Q30 integer from epsilon_q30. The two in-arena
 * wrappers build a MemoryPolicy from the config, and plan_affine_layer_norm_f16 lays one shard per
 * tile at data_base before appending.
 */
#include "ovu/rowwise/layer_norm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/kernels.hpp"
#include "ovu/memory/allocators.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/memory/tile_map.hpp"
#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "rowwise/appending.hpp"

namespace ovu {
namespace {

// Headline of every Graph error from request_violation; the broken condition goes into the note.
constexpr const char* APPEND_ERROR = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
// Required of shard addresses and data_base, and used for every new allocation and the kernel
// specialization.
constexpr std::uint32_t ALIGNMENT = 8;
// The shard column count must be a non-zero multiple of this.
constexpr std::uint32_t COLUMN_MULTIPLE = 16;
// The kernel takes epsilon below 2^-10 only: its Q30 form must stay below 2^20.
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// Reads the bits as a float and accepts it when it is finite and its Q30 form is 1 through
// 0xfffff. For example, 1e-5 times 2^30 is about 10737.4 and rounds to 10737, which is accepted.
// 2^-10 gives exactly 0x100000 and is rejected. Zero, negative values and anything below 2^-31
// give 0 and are rejected.
bool epsilon_acceptable(std::uint32_t bits) {
  const float epsilon = std::bit_cast<float>(bits);
  if (!std::isfinite(epsilon)) return false;
  const std::uint32_t q30 = epsilon_q30(epsilon);
  return q30 >= 1 && q30 < EPSILON_Q30_LIMIT;
}

// The first condition the request breaks, or empty.
std::string request_violation(const Schedule& schedule, const std::vector<RowShardPlacement>& input,
                              const AppendAffineLayerNormConfig& config) {
  // The column count is taken from the first shard and every other shard must match it; the shard
  // checks come before the config's base, limit and epsilon checks.
  if (input.empty()) return "there are no row shards";
  const std::uint16_t columns = input.front().columns;
  if (columns == 0 || columns % COLUMN_MULTIPLE != 0) {
    return fmt::format("{} columns are not a non-zero multiple of {}", columns, COLUMN_MULTIPLE);
  }
  for (const RowShardPlacement& shard : input) {
    if (shard.columns != columns) {
      return fmt::format("a shard of {} columns differs from the first shard's {}", shard.columns, columns);
    }
    if (shard.rows == 0) return fmt::format("the shard of tensor {} has no rows", shard.tensor.value);
    if (shard.tile >= schedule.tile_count) {
      return fmt::format("a shard on tile {} lies outside the schedule's {} tiles", shard.tile, schedule.tile_count);
    }
    if (shard.address % ALIGNMENT != 0) {
      return fmt::format("a shard at 0x{:x} is not {}-byte aligned", shard.address, ALIGNMENT);
    }
  }
  if (config.data_base % ALIGNMENT != 0) {
    return fmt::format("data base 0x{:x} is not a multiple of {}", config.data_base, ALIGNMENT);
  }
  if (config.data_base >= config.data_limit) {
    return fmt::format("data base 0x{:x} is not below data limit 0x{:x}", config.data_base, config.data_limit);
  }
  if (config.data_limit > OVU21_MAX_DATA_LIMIT) {
    return fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", config.data_limit,
                       OVU21_MAX_DATA_LIMIT);
  }
  if (!epsilon_acceptable(config.epsilon_bits)) {
    return fmt::format("epsilon {} (bits 0x{:08x}) is not a finite value whose multiple of 2^-30 rounds to 1 up to "
                       "0xfffff",
                       std::bit_cast<float>(config.epsilon_bits), config.epsilon_bits);
  }
  return {};
}

// The shard whose tile holds the least resident data (by allocations starting inside a resident
// arena and live at some phase before the compute phase); ties go to the lower tile, then to
// the earlier shard.
const RowShardPlacement& choose_owner(const Schedule& schedule, const std::vector<RowShardPlacement>& input,
                                      const std::vector<MemoryArena>& resident, std::uint64_t compute_phase) {
  // Indexing pressure by shard tile below relies on request_violation having already confirmed
  // that every shard tile is below tile_count.
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= pressure.size() || allocation.live_from >= compute_phase || allocation.live_until == 0) {
      continue;
    }
    const bool in_resident = std::ranges::any_of(resident, [&](const MemoryArena& arena) {
      return arena.base <= allocation.address && allocation.address < arena.limit;
    });
    if (in_resident) pressure[allocation.tile] += allocation.size;
  }
  const RowShardPlacement* owner = &input.front();
  for (const RowShardPlacement& shard : input) {
    // Compared as (pressure, tile) pairs with strict less-than. Tile 3 with 0 bytes beats tile 1
    // with 4096, and tile 1 beats tile 3 at equal pressure. A later shard on the same tile never
    // replaces an earlier one.
    if (std::pair(pressure[shard.tile], shard.tile) < std::pair(pressure[owner->tile], owner->tile)) owner = &shard;
  }
  return *owner;
}

// Only the first affine row is named as an input: on every tile that reads them, the second row
// sits right after it, in the owner's block and in the exchange window alike; the arguments are
// rows, columns and the Q30 epsilon.
KernelCommand normalize_command(const RowShardPlacement& shard, TensorId output, TensorId affine_row_0,
                                std::uint32_t q30) {
  return {.tile = shard.tile,
          .output = output,
          .inputs = {shard.tensor, affine_row_0},
          .arguments = {shard.rows, shard.columns, q30},
          .specialization = {.operation = std::string(kernels::LAYER_NORM_AFFINE_F16),
                             .shape = {shard.rows, shard.columns},
                             .worker_count = kernels::PLANNER_WORKERS,
                             .role = "normalize",
                             .alignment = ALIGNMENT},
          .metadata = {{"row_start", std::to_string(shard.row_start)},
                       {"rows", std::to_string(shard.rows)},
                       {"columns", std::to_string(shard.columns)}}};
}

}  // namespace

std::uint32_t epsilon_q30(float epsilon) {
  // NaN, zero and negative values give 0, which epsilon_acceptable rejects.
  if (std::isnan(epsilon) || epsilon <= 0.0F) return 0;
  // A float times a power of two is exact in double; std::round takes halves away from zero.
  const double scaled = std::round(static_cast<double>(epsilon) * 1073741824.0);
  // Epsilon of 4 or more, including infinity, saturates at 0xffffffff; below that, 1e-5 gives
  // 10737.
  if (scaled >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, const std::vector<RowShardPlacement>& input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  // Policy validation, the request checks and the arena end checks all run before the schedule is
  // touched, so a rejected request leaves it unchanged.
  OVU_TRY(memory.validate());
  if (std::string broken = request_violation(schedule, input, config); !broken.empty()) {
    return graph_error(APPEND_ERROR, std::move(broken));
  }
  // Outputs and the affine block are placed anywhere inside the arenas: none may end past tile SRAM.
  for (const auto& [arenas, name] : {std::pair{&memory.resident, "resident"}, std::pair{&memory.transient, "transient"}}) {
    for (std::size_t i = 0; i < arenas->size(); ++i) {
      const MemoryArena& arena = (*arenas)[i];
      if (arena.limit > OVU21_MAX_DATA_LIMIT) {
        return memory_error("invalid tile-memory policy",
                            fmt::format("{} arena {} [0x{:x}, 0x{:x}) ends past the end of tile SRAM at 0x{:x}", name,
                                        i, arena.base, arena.limit, OVU21_MAX_DATA_LIMIT));
      }
    }
  }
  const std::uint16_t columns = input.front().columns;
  const std::uint32_t q30 = epsilon_q30(std::bit_cast<float>(config.epsilon_bits));
  std::vector<TensorId> named;
  named.reserve(input.size());
  for (const RowShardPlacement& shard : input) named.push_back(shard.tensor);
  // Two numbers for the affine rows and one per shard: affine row 0, then affine row 1, then the
  // outputs in shard order.
  OVU_ASSIGN_OR_RETURN(std::uint64_t next_tensor, rowwise::next_tensor_number(schedule, named, 2 + input.size(),
                                                                              "appended FP16 affine layer norm"));
  const std::size_t first_allocation = schedule.allocations.size();
  planning::AppendTransaction transaction(schedule);
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  // Two bytes per FP16 value: 768 columns give 1536-byte rows and a 3072-byte affine block.
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  const std::uint32_t affine_bytes = 2 * affine_row_bytes;

  // The affine block: resident on the least loaded shard tile, at the top of its free storage.
  const RowShardPlacement& owner = choose_owner(schedule, input, memory.resident, compute_phase);
  const std::uint16_t owner_tile = owner.tile;
  // Searched across all phases from 0 to RESIDENT in the resident arenas, at the high end, 8-byte
  // aligned; the rows become homes live from phase 0 and are pushed before the output occupancy is
  // gathered.
  OVU_ASSIGN_OR_RETURN(const std::uint32_t affine_address,
                       find_free_region_in_arenas(schedule.allocations, owner_tile, affine_bytes, 0, RESIDENT,
                                                  memory.resident, ALIGNMENT, MemoryPlacement::High));
  AppendedAffineLayerNorm result;
  for (std::uint16_t r = 0; r < 2; ++r) {
    // Row r starts r times affine_row_bytes above the block's base, so row 1 directly follows row
    // 0.
    const RowShardPlacement row{.tile = owner_tile,
                                .row_start = r,
                                .rows = 1,
                                .columns = columns,
                                .tensor = TensorId{next_tensor++},
                                .address = affine_address + r * affine_row_bytes};
    result.affine.push_back(row);
    schedule.allocations.push_back({.tensor = row.tensor,
                                    .tile = owner_tile,
                                    .address = row.address,
                                    .size = affine_row_bytes,
                                    .live_from = 0,
                                    .live_until = RESIDENT,
                                    .kind = AllocationKind::home()});
  }

  // Outputs take storage free from the compute phase on; the staged affine rows must keep clear
  // of data live in the exchange window until the compute phase has read them.
  const std::uint32_t transient_base = std::ranges::min(memory.transient, {}, &MemoryArena::base).base;
  // The occupancy window runs from the lowest transient base to the highest transient limit, while
  // the allocator below still receives the arenas themselves.
  const std::uint32_t transient_limit = std::ranges::max(memory.transient, {}, &MemoryArena::limit).limit;
  OVU_ASSIGN_OR_RETURN(std::vector<OccupancyList> occupied,
                       occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, compute_phase, RESIDENT,
                                                  transient_base, transient_limit));
  planning::StagingArea staging = planning::StagingArea::of(schedule.allocations, schedule.tile_count, exchange_phase,
                                                            "appended FP16 affine layer norm");

  Phase::Exchange exchange;
  Phase::Compute compute{.op = OpId{compute_phase}, .commands = {}};
  compute.commands.reserve(input.size());
  result.output.reserve(input.size());
  // A tile receives the affine rows once, however many shards it holds; they all read that copy.
  std::vector<bool> staged(schedule.tile_count, false);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const RowShardPlacement& shard = input[i];
    // Computed in 64 bits: 60000 rows of 60000 columns need 7.2e9 bytes and fail the 32-bit check.
    const std::uint64_t bytes = std::uint64_t{shard.rows} * columns * 2;
    const std::optional<std::uint32_t> activation_bytes = checked_cast<std::uint32_t>(bytes);
    if (!activation_bytes) {
      return memory_error(
          fmt::format("FP16 affine layer norm shard {} of {} bytes exceeds 32-bit SRAM sizes", i, bytes));
    }
    // The owner tile reads the resident rows directly. Each other tile gets them once, at fixed
    // addresses from EXCHANGE_WINDOW_BASE, claimed in the staging area for the exchange phase.
    if (shard.tile != owner_tile && !staged[shard.tile]) {
      staged[shard.tile] = true;
      for (std::uint32_t r = 0; r < 2; ++r) {
        const std::uint32_t address = EXCHANGE_WINDOW_BASE + r * affine_row_bytes;
        OVU_TRY(staging.claim(shard.tile, address, affine_row_bytes));
        exchange.transfers.push_back({.source_tile = owner_tile,
                                      .destination_tile = shard.tile,
                                      .tensor = result.affine[r].tensor,
                                      .bytes = affine_row_bytes});
        schedule.allocations.push_back(
            planning::staging_allocation(result.affine[r].tensor, shard.tile, address, affine_row_bytes, exchange_phase));
      }
      // Adding the staged range to this tile's occupancy makes this shard's output and any later
      // output on the tile avoid it.
      planning::insert_sorted(occupied[shard.tile], {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_BASE + affine_bytes});
    }
    // Placed low in the transient arenas on the shard's own tile and live from the compute phase
    // onward.
    OVU_ASSIGN_OR_RETURN(const std::uint32_t output_address,
                         allocate_from_occupied_arenas(occupied[shard.tile], *activation_bytes, memory.transient,
                                                       ALIGNMENT, MemoryPlacement::Low));
    const RowShardPlacement output{.tile = shard.tile,
                                   .row_start = shard.row_start,
                                   .rows = shard.rows,
                                   .columns = columns,
                                   .tensor = TensorId{next_tensor++},
                                   .address = output_address};
    result.output.push_back(output);
    schedule.allocations.push_back({.tensor = output.tensor,
                                    .tile = shard.tile,
                                    .address = output_address,
                                    .size = *activation_bytes,
                                    .live_from = compute_phase,
                                    .live_until = RESIDENT,
                                    .kind = AllocationKind::home()});
    // Every command names affine row 0's tensor, whether its tile reads the owner's resident copy
    // or a staged copy.
    compute.commands.push_back(normalize_command(shard, output.tensor, result.affine[0].tensor, q30));
  }
  // The exchange is appended even with no transfers, when every shard is on the owner tile, so the
  // compute phase stays at exchange_phase + 1.
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  transaction.commit();
  // Reports both new phases and the allocations from first_allocation onward, after the commit.
  planning::stage_event("appended layer norm", "normalize", schedule, exchange_phase, first_allocation);
  return result;
}

// The caller chooses the resident arenas for the affine block; the outputs use the single
// transient arena [data_base, data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(Schedule& schedule,
                                                                       const std::vector<RowShardPlacement>& input,
                                                                       const AppendAffineLayerNormConfig& config,
                                                                       const std::vector<MemoryArena>& affine_arenas) {
  const MemoryPolicy memory{.resident = affine_arenas,
                            .transient = {MemoryArena{.base = config.data_base, .limit = config.data_limit}}};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

// Uses [data_base, data_limit) both for the affine block and for the outputs.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             const std::vector<RowShardPlacement>& input,
                                                             const AppendAffineLayerNormConfig& config) {
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config,
                                                {MemoryArena{.base = config.data_base, .limit = config.data_limit}});
}

Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  const auto invalid = [](std::string note) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM",
        std::move(note));
  };
  if (config.rows == 0 || config.columns == 0 || config.row_block_dimension == 0 || config.tile_count == 0) {
    return invalid(fmt::format("rows {}, columns {}, row block {} and tiles {} must all be non-zero", config.rows,
                               config.columns, config.row_block_dimension, config.tile_count));
  }
  if (config.columns % COLUMN_MULTIPLE != 0) {
    return invalid(fmt::format("{} columns are not a multiple of {}", config.columns, COLUMN_MULTIPLE));
  }
  if (config.data_base >= config.data_limit) {
    return invalid(
        fmt::format("data base 0x{:x} is not below data limit 0x{:x}", config.data_base, config.data_limit));
  }
  if (config.data_limit > OVU21_MAX_DATA_LIMIT) {
    return invalid(fmt::format("data limit 0x{:x} lies past the end of tile SRAM at 0x{:x}", config.data_limit,
                               OVU21_MAX_DATA_LIMIT));
  }
  if (config.data_base % ALIGNMENT != 0) {
    return invalid(fmt::format("data base 0x{:x} is not a multiple of {}", config.data_base, ALIGNMENT));
  }
  // 100 rows in blocks of 32 give 4 shards of 32, 32, 32 and 4 rows on tiles 0 to 3, each at
  // data_base with a tensor number equal to its index.
  const std::uint32_t shard_count = ceil_div<std::uint32_t>(config.rows, config.row_block_dimension);
  if (config.tile_count < shard_count) {
    return graph_error(fmt::format("FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
                                   shard_count, config.tile_count));
  }
  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shard_count);
  plan.schedule.allocations.reserve(shard_count);
  for (std::uint32_t s = 0; s < shard_count; ++s) {
    // Full shards first; the remainder goes to the last one. Both fit 16 bits: row_start < rows.
    const auto row_start = static_cast<std::uint16_t>(s * config.row_block_dimension);
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    const std::uint64_t activation_bytes = std::uint64_t{rows} * config.columns * 2;
    // Shards never share a tile, so each one starts at data_base and only has to end by
    // data_limit.
    if (config.data_base + activation_bytes > config.data_limit) {
      return memory_error(fmt::format("FP16 affine layer norm shard {} exceeds 0x{:x}", s, config.data_limit));
    }
    const RowShardPlacement shard{.tile = static_cast<std::uint16_t>(s),
                                  .row_start = row_start,
                                  .rows = rows,
                                  .columns = config.columns,
                                  .tensor = TensorId{s},
                                  .address = config.data_base};
    plan.input.push_back(shard);
    plan.schedule.allocations.push_back({.tensor = shard.tensor,
                                         .tile = shard.tile,
                                         .address = shard.address,
                                         .size = static_cast<std::uint32_t>(activation_bytes),
                                         .live_from = 0,
                                         .live_until = RESIDENT,
                                         .kind = AllocationKind::home()});
  }
  // Epsilon is checked only inside the append. The inputs lie in the resident arena, so the owner
  // is the tile with the smallest shard: tile 3 in the 100-row example, or tile 0 when all shards
  // are full. The new tensors number from the shard count upward.
  OVU_ASSIGN_OR_RETURN(AppendedAffineLayerNorm appended,
                       append_affine_layer_norm_f16(plan.schedule, plan.input,
                                                    {.data_base = config.data_base,
                                                     .data_limit = config.data_limit,
                                                     .epsilon_bits = config.epsilon_bits}));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

// Debug output of every config field by name through debug::Record.
std::ostream& operator<<(std::ostream& os, const AffineLayerNormConfig& value) {
  return debug::Record(os, "AffineLayerNormConfig")
      .field("rows", value.rows)
      .field("columns", value.columns)
      .field("row_block_dimension", value.row_block_dimension)
      .field("tile_count", value.tile_count)
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .field("epsilon_bits", value.epsilon_bits)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const AppendAffineLayerNormConfig& value) {
  return debug::Record(os, "AppendAffineLayerNormConfig")
      .field("data_base", value.data_base)
      .field("data_limit", value.data_limit)
      .field("epsilon_bits", value.epsilon_bits)
      .finish();
}

// Debug output of the schedule, the input shards, the affine rows and the output shards.
std::ostream& operator<<(std::ostream& os, const AffineLayerNormPlan& value) {
  return debug::Record(os, "AffineLayerNormPlan")
      .field("schedule", value.schedule)
      .field("input", value.input)
      .field("affine", value.affine)
      .field("output", value.output)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const AppendedAffineLayerNorm& value) {
  return debug::Record(os, "AppendedAffineLayerNorm")
      .field("affine", value.affine)
      .field("output", value.output)
      .finish();
}

}  // namespace ovu
