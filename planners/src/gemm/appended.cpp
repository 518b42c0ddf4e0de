// A GEMM appended over distributed A16 blocks, and appending one schedule after another.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

#include "gemm/geometry.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/gemm/appended.hpp"
#include "ovu/kernels.hpp"

namespace ovu {

namespace {

constexpr std::uint32_t A16_STAGING_LIMIT = 0x58000;

TensorId next_tensor_after(const Schedule& schedule) {
  if (schedule.allocations.empty()) return TensorId{1};
  return TensorId{std::ranges::max(schedule.allocations, {}, &Allocation::tensor).tensor.value + 1};
}

Status shift(TensorId& tensor, std::uint64_t base) {
  const auto value = checked_add<std::uint64_t>(tensor.value, base);
  if (!value) return graph_error("GEMM tensor ID overflow");
  tensor = TensorId{*value};
  return {};
}

// Moves every input block to the tile and address of the A block with the same rows and columns:
// one exchange phase for the blocks on other tiles, then one copy per A block.
Status append_prelude(Schedule& schedule, const std::vector<BlockPlacement>& inputs, const BlockedGemmPlan& plan,
                      std::uint16_t tile_count) {
  const std::uint64_t exchange_phase = schedule.phases.size();
  const std::uint64_t compute_phase = exchange_phase + 1;
  const std::size_t first_staging = schedule.allocations.size();
  std::vector<std::uint32_t> cursors(tile_count, gemm::EXCHANGE_LANDING_ADDRESS);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> copies;
  copies.reserve(plan.left.size());
  for (const BlockPlacement& destination : plan.left) {
    const auto input = std::ranges::find_if(inputs, [&](const BlockPlacement& b) {
      return b.row_start == destination.row_start && b.rows == destination.rows &&
             b.column_start == destination.column_start && b.columns == destination.columns;
    });
    if (input == inputs.end()) {
      return graph_error(
          fmt::format("GEMM input block ({}, {}) is missing", destination.block_row, destination.block_column));
    }
    const std::uint32_t bytes = std::uint32_t{destination.rows} * destination.columns * 2;
    if (input->tile != destination.tile) {
      const std::uint32_t address = cursors[destination.tile];
      const auto end = checked_add<std::uint32_t>(address, bytes);
      const auto next = end ? align_u32(*end, 32) : std::nullopt;
      if (!next) return memory_error("A16 staging address overflow");
      if (*next > A16_STAGING_LIMIT) {
        return memory_error(fmt::format("distributed A16 GEMM input staging exhausts tile {} exchange window",
                                        destination.tile));
      }
      cursors[destination.tile] = *next;
      transfers.push_back(Transfer{input->tile, destination.tile, input->tensor, bytes});
      schedule.allocations.push_back(Allocation{.tensor = input->tensor,
                                                .tile = destination.tile,
                                                .address = address,
                                                .size = bytes,
                                                .live_from = exchange_phase,
                                                .live_until = compute_phase,
                                                .kind = AllocationKind::exchange_staging(exchange_phase)});
    }
    const std::uint32_t units = bytes / 8;
    copies.push_back(KernelCommand{
        .tile = destination.tile,
        .output = destination.tensor,
        .inputs = {input->tensor, input->tensor},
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
  // The received blocks land in the exchange window: nothing of the schedule may be live there.
  const std::span<const Allocation> all(schedule.allocations);
  OVU_TRY(gemm::check_staging_clear(all.first(first_staging), schedule.tile_count, exchange_phase,
                                    all.subspan(first_staging)));
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(copies)});
  return {};
}

}  // namespace

Status remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t base) {
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& b : *blocks) OVU_TRY(shift(b.tensor, base));
  }
  for (Allocation& a : plan.schedule.allocations) {
    OVU_TRY(shift(a.tensor, base));
    if (a.alias_of) OVU_TRY(shift(*a.alias_of, base));
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& t : exchange->transfers) OVU_TRY(shift(t.tensor, base));
    } else if (auto* compute = phase.compute()) {
      for (KernelCommand& c : compute->commands) {
        OVU_TRY(shift(c.output, base));
        for (TensorId& input : c.inputs) OVU_TRY(shift(input, base));
      }
    }
  }
  return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::uint64_t phases = plan.schedule.phases.size();
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor);
  for (const BlockPlacement& b : plan.output) output.insert(b.tensor);
  for (Allocation& a : plan.schedule.allocations) {
    if (!a.kind.is_home()) continue;
    if (left.contains(a.tensor)) a.live_until = phases;
    if (output.contains(a.tensor) && a.live_from == 0) a.live_from = 1;
  }
}

void set_appended_gemm_left_start(Schedule& schedule, const std::unordered_set<TensorId>& tensors,
                                  std::uint64_t live_from) {
  for (Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && tensors.contains(a.tensor)) a.live_from = live_from;
  }
}

Status append_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) return graph_error("composed schedules have different tile counts");
  const std::uint64_t phase_base = parent.phases.size();
  for (Allocation& a : child.allocations) {
    if (a.live_from != 0) {
      const auto from = checked_add<std::uint64_t>(a.live_from, phase_base);
      if (!from) return graph_error("allocation phase overflow");
      a.live_from = *from;
    }
    if (a.live_until != RESIDENT) {
      const auto until = checked_add<std::uint64_t>(a.live_until, phase_base);
      if (!until) return graph_error("allocation phase overflow");
      a.live_until = *until;
    }
    if (const auto phase = a.kind.staging_phase()) {
      const auto moved = checked_add<std::uint64_t>(*phase, phase_base);
      if (!moved) return graph_error("staging phase overflow");
      a.kind = AllocationKind::exchange_staging(*moved);
    }
  }
  for (Phase& phase : child.phases) {
    if (auto* compute = phase.compute()) {
      const auto op = checked_add<std::uint64_t>(compute->op.value, phase_base);
      if (!op) return graph_error("operation ID overflow");
      compute->op = OpId{*op};
    }
  }
  parent.allocations.reserve(parent.allocations.size() + child.allocations.size());
  std::ranges::move(child.allocations, std::back_inserter(parent.allocations));
  parent.phases.reserve(parent.phases.size() + child.phases.size());
  std::ranges::move(child.phases, std::back_inserter(parent.phases));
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
  OVU_ASSIGN_OR_RETURN(BlockedGemmPlan plan, plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  OVU_TRY(remap_gemm_tensors(plan, next_tensor_after(schedule).value));
  // The prelude runs just before the GEMM: its copies fill the A blocks.
  OVU_TRY(append_prelude(schedule, inputs, plan, config.tile_count));
  const std::uint64_t compute_phase = schedule.phases.size() - 1;
  prepare_appended_gemm_lifetimes(plan);
  std::unordered_set<TensorId> left;
  for (const BlockPlacement& b : plan.left) left.insert(b.tensor);
  OVU_TRY(append_child_schedule(schedule, plan.schedule));
  set_appended_gemm_left_start(schedule, left, compute_phase);
  return AppendedBlockedGemm{.right = std::move(plan.right), .output = std::move(plan.output)};
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                             const std::vector<BlockPlacement>& inputs,
                                                                             const BlockedGemmConfig& config,
                                                                             const std::vector<MemoryArena>& arenas) {
  const MemoryPolicy memory{.resident = arenas,
                            .transient = {MemoryArena{.base = config.data_base, .limit = config.data_limit}}};
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, inputs, config, memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                   const std::vector<BlockPlacement>& inputs,
                                                                   const BlockedGemmConfig& config) {
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(
      schedule, inputs, config, {MemoryArena{.base = config.data_base, .limit = config.data_limit}});
}

std::ostream& operator<<(std::ostream& os, const AppendedBlockedGemm& value) {
  return debug::Record(os, "AppendedBlockedGemm").field("right", value.right).field("output", value.output).finish();
}

}  // namespace ovu
