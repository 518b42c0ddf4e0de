// A GEMM appended over distributed A16 blocks, and appending one schedule after another.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <span>
#include <string>

#include "common/append_transaction.hpp"
#include "common/schedule_editing.hpp"
#include "common/stage_event.hpp"
#include "common/staging.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/kernels.hpp"

namespace ovu {

namespace {

// Input blocks by (row_start, rows, column_start, columns); the first of equal blocks wins.
using BlockKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;

// Tuples compare field by field, which gives the map its order; block_row and block_column take no
// part in matching.
BlockKey key_of(const BlockPlacement& b) { return {b.row_start, b.rows, b.column_start, b.columns}; }

// Moves every input block to the tile and address of the A block with the same rows and columns:
// one exchange phase for the blocks on other tiles, then one copy per A block.
Status append_prelude(Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmPlan& plan,
                      std::uint16_t tile_count) {
  // The prelude's phases go at the end of the schedule: with 4 phases already there, the exchange
  // is phase 4 and the copies phase 5.
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  std::map<BlockKey, const BlockPlacement*> by_key;
  // The map holds pointers into `inputs`, used only while this function runs.
  for (const BlockPlacement& b : inputs) by_key.try_emplace(key_of(b), &b);
  // The received blocks land in the exchange window, clear of everything the schedule keeps there.
  planning::StagingArea staging = planning::StagingArea::of(schedule.allocations, tile_count, exchange_phase,
                                                            "distributed A16 GEMM input");
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> copies;
  copies.reserve(plan.left.size());
  for (const BlockPlacement& destination : plan.left) {
    const auto found = by_key.find(key_of(destination));
    if (found == by_key.end()) {
      return graph_error(
          fmt::format("GEMM input block ({}, {}) is missing", destination.block_row, destination.block_column));
    }
    const BlockPlacement& input = *found->second;
    // Two bytes per FP16 element: a 64 × 32 block is 4096 bytes.
    const std::uint32_t bytes = std::uint32_t{destination.rows} * destination.columns * 2;
    // A block already on its destination tile needs no transfer or staging buffer; its copy reads
    // it in place.
    if (input.tile != destination.tile) {
      // Each received block takes the next staging address on the destination tile and is recorded
      // as a staging allocation of the input tensor there.
      OVU_ASSIGN_OR_RETURN(const std::uint32_t address, staging.next(destination.tile, bytes));
      transfers.push_back(Transfer{input.tile, destination.tile, input.tensor, bytes});
      schedule.allocations.push_back(
          planning::staging_allocation(input.tensor, destination.tile, address, bytes, exchange_phase));
    }
    // The copy kernel moves 8-byte units: 4096 bytes make 512 units, split across the planner's
    // workers.
    const std::uint32_t units = bytes / 8;
    copies.push_back(KernelCommand{
        .tile = destination.tile,
        .output = destination.tensor,
        .inputs = {input.tensor, input.tensor},
        .arguments = kernels::worker_split(units),
        .specialization = SpecializationKey{.operation = std::string(kernels::COPY_U64),
                                            .shape = {units},
                                            .worker_count = kernels::PLANNER_WORKERS,
                                            .role = "distributed A16 GEMM input placement",
                                            .alignment = 8},
        .metadata = {{"label", "place distributed GEMM input"},
                     {"row_start", std::to_string(destination.row_start)},
                     {"column_start", std::to_string(destination.column_start)}}});
  }
  // The phases are added only after every block was found, and in this order, so the copy phase
  // lands at `compute_phase`.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(copies)});
  return {};
}

}  // namespace

// The block lists and the plan's schedule pass every tensor ID through the same visitor, so blocks
// and allocations still name the same tensors after renumbering from `base`.
Status remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  return planning::renumber_tensors(base, "GEMM tensor ID overflow", [&](auto visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
      for (BlockPlacement& b : *blocks) visit(b.tensor);
    }
    planning::for_each_tensor(plan.schedule, visit);
  });
}

// Works in the child's own phase numbering, so it must run before the child is appended.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::uint64_t phases = plan.schedule.phases.size();
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor);
  for (const BlockPlacement& b : plan.output) output.insert(b.tensor);
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    // An A home stays live through the child's last phase: with 6 phases, live_until becomes 6.
    if (left.contains(a.tensor)) a.live_until = phases;
    if (output.contains(a.tensor) && a.live_from == 0) a.live_from = 1;
  }
}

// Called after appending, so `live_from` is a phase of the combined schedule.
void set_appended_gemm_left_start(Schedule& schedule, const std::unordered_set<TensorId>& tensors,
                                  std::uint64_t live_from) {
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && tensors.contains(a.tensor)) a.live_from = live_from;
  }
}

Status append_child_schedule(Schedule& parent, Schedule& child) {
  // A tile-count mismatch fails before either schedule is changed.
  if (parent.tile_count != child.tile_count) return graph_error("composed schedules have different tile counts");
  OVU_TRY(planning::append_phases(parent.phases, parent.allocations, child));
  // Per tile the larger peak wins: 1000 bytes in the parent and 2000 in the child leave 2000.
  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [entry, inserted] = parent.peak_sram.emplace(tile, bytes);
    if (!inserted) entry->second = std::max(entry->second, bytes);
  }
  child = Schedule{.layouts = {}, .phases = {}, .allocations = {}, .tile_count = child.tile_count, .peak_sram = {}};
  return {};
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  if (config.data_type == GemmDataType::f32()) return graph_error("A16 block composition requires an FP16 GEMM");
  OVU_TRY(memory.validate());
  // The plan is placed against the schedule as it stands, before the prelude is added.
  OVU_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  OVU_ASSIGN_OR_RETURN(const std::uint64_t tensor_base,
                       planning::next_tensor_number(schedule.allocations, {}, 0, "GEMM tensor ID overflow"));
  // The plan's tensors are renumbered from the number next_tensor_number gives for the schedule's
  // allocations.
  OVU_TRY(remap_gemm_tensors(plan, tensor_base));
  const std::uint64_t first_phase = schedule.phases.size();
  const std::size_t first_allocation = schedule.allocations.size();
  // Every change to `schedule` from here on happens before `commit`; an early return through
  // OVU_TRY leaves the transaction uncommitted.
  planning::AppendTransaction transaction(schedule);
  // The prelude runs just before the GEMM: its copies fill the A blocks.
  OVU_TRY(append_prelude(schedule, inputs, plan, config.tile_count));
  planning::stage_event("appended GEMM", "prelude", schedule, first_phase, first_allocation);
  // The last phase now is the prelude's copy phase, which writes the A blocks.
  const std::uint64_t compute_phase = schedule.phases.size() - 1;
  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left;
  // The A tensor IDs, already renumbered, pick out their homes once the child's allocations have
  // joined the schedule.
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor);
  const std::uint64_t gemm_phase = schedule.phases.size();
  const std::size_t gemm_allocation = schedule.allocations.size();
  OVU_TRY(append_child_schedule(schedule, plan.schedule));
  // The A homes become live from the prelude's copy phase, since those copies write them.
  set_appended_gemm_left_start(schedule, left, compute_phase);
  transaction.commit();
  planning::stage_event("appended GEMM", "gemm", schedule, gemm_phase, gemm_allocation);
  // The A blocks are not returned; only the B and output placements are.
  return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                             const std::vector<BlockPlacement>& inputs,
                                                                             const BlockedGemmConfig& config,
                                                                             const std::vector<MemoryArena>& arenas) {
  // The given arenas hold resident data; transient data goes in the configured data range.
  const MemoryPolicy memory{.resident = arenas,
                            .transient = {MemoryArena{.base = config.data_base, .limit = config.data_limit}}};
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, inputs, config, memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                   const std::vector<BlockPlacement>& inputs,
                                                                   const BlockedGemmConfig& config) {
  // The configured data range serves as the only arena for both resident and transient data.
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(
      schedule, inputs, config, {MemoryArena{.base = config.data_base, .limit = config.data_limit}});
}

std::ostream& operator<<(std::ostream& os, const AppendedBlockedGemm& value) {
  return debug::Record(os, "AppendedBlockedGemm").field("right", value.right).field("output", value.output).finish();
}

}  // namespace ovu
