// Schedule::lower_tile_programs: every tile's steps over all phases, side by side.
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "ovu/log.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/lowering/tile_program.hpp"

namespace ovu {

namespace {

Status append_exchange_steps(std::uint64_t phase, const LoweredExchangePhase* lowered,
                             std::vector<LoweredTileProgram>& programs) {
  if (lowered == nullptr) return graph_error("missing lowered exchange phase " + std::to_string(phase));
  for (std::uint64_t e = 0; e < lowered->epochs.size(); ++e) {
    const LoweredExchangeEpoch& epoch = lowered->epochs[e];
    for (LoweredTileProgram& program : programs) {
      program.steps.emplace_back(LoweredTileStep::Exchange{phase, e, epoch.row_for(program.tile)});
    }
  }
  return {};
}

Result<LoweredComputeCommand> resolve_command(std::uint64_t phase, OpId op, const KernelCommand& command,
                                              const AllocationIndex& index) {
  OVU_ASSIGN_OR_RETURN(const std::uint32_t output_address, index.home_address(command.output, command.tile));
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (TensorId input : command.inputs) {
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address, index.compute_input_address(input, command.tile, phase));
    input_addresses.push_back(address);
  }
  return LoweredComputeCommand{op,
                               phase,
                               command.output,
                               command.inputs,
                               output_address,
                               std::move(input_addresses),
                               command.arguments,
                               command.specialization,
                               command.metadata};
}

Status append_compute_steps(std::uint64_t phase, const Phase::Compute& compute, std::uint16_t tile_count,
                            const AllocationIndex& index, std::vector<LoweredTileProgram>& programs) {
  std::vector<bool> active(tile_count, false);
  for (const KernelCommand& command : compute.commands) {
    if (command.tile >= tile_count) {
      return graph_error("compute command tile " + std::to_string(command.tile) + " exceeds tile count " +
                         std::to_string(tile_count));
    }
    active[command.tile] = true;
    OVU_ASSIGN_OR_RETURN(LoweredComputeCommand lowered, resolve_command(phase, compute.op, command, index));
    programs[command.tile].steps.emplace_back(std::move(lowered));
  }
  for (LoweredTileProgram& program : programs) {
    if (!active[program.tile]) program.steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, phase});
  }
  return {};
}

// Sizes every program's step list up front: a whole-card schedule gives each tile hundreds of
// steps, and growing the lists step by step moves every step several times. A schedule whose
// programs would hold more than MAX_TILE_PROGRAM_STEPS steps in all is refused before any is
// allocated.
Status reserve_steps(const Schedule& schedule,
                     const std::unordered_map<std::uint64_t, const LoweredExchangePhase*>& lowered_by_phase,
                     std::vector<LoweredTileProgram>& programs) {
  std::size_t shared = 0;  // steps every tile takes: exchange epochs and idle-or-busy compute phases
  std::vector<std::size_t> extra(programs.size(), 0);  // further commands of a tile within one phase
  std::vector<std::uint64_t> last_phase(programs.size(), std::numeric_limits<std::uint64_t>::max());
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].exchange() != nullptr) {
      const auto found = lowered_by_phase.find(p);
      if (found != lowered_by_phase.end()) shared += found->second->epochs.size();
    } else if (const Phase::Compute* compute = schedule.phases[p].compute()) {
      ++shared;
      for (const KernelCommand& command : compute->commands) {
        if (command.tile >= programs.size()) continue;  // refused while lowering
        if (last_phase[command.tile] == p) ++extra[command.tile];
        last_phase[command.tile] = p;
      }
    }
  }
  std::uint64_t total = 0;
  for (const LoweredTileProgram& program : programs) total += shared + extra[program.tile];
  if (total > MAX_TILE_PROGRAM_STEPS) {
    return graph_error(fmt::format("the tile programs would hold {} steps ({} phase steps on each of {} tiles), more "
                                   "than the bound of {} steps",
                                   total, shared, programs.size(), MAX_TILE_PROGRAM_STEPS));
  }
  for (LoweredTileProgram& program : programs) program.steps.reserve(shared + extra[program.tile]);
  return {};
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const exchange::Topology& topology) const {
  OVU_ASSIGN_OR_RETURN(const std::vector<LoweredExchangePhase> lowered, lower_exchanges(topology));
  return lower_tile_programs(lowered);
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const std::vector<LoweredExchangePhase>& lowered) const {
  return ovu::lower_tile_programs(*this, lowered, AllocationIndex(allocations));
}

Result<std::vector<LoweredTileProgram>> lower_tile_programs(const Schedule& schedule,
                                                            const std::vector<LoweredExchangePhase>& lowered,
                                                            const AllocationIndex& index) {
  const std::uint16_t tile_count = schedule.tile_count;
  const std::vector<Phase>& phases = schedule.phases;
  std::unordered_map<std::uint64_t, const LoweredExchangePhase*> lowered_by_phase;
  for (const LoweredExchangePhase& phase : lowered) lowered_by_phase.emplace(phase.phase, &phase);

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) programs.push_back(LoweredTileProgram{tile, {}});
  OVU_TRY(reserve_steps(schedule, lowered_by_phase, programs));

  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    if (phases[p].exchange() != nullptr) {
      const auto found = lowered_by_phase.find(p);
      OVU_TRY(append_exchange_steps(p, found == lowered_by_phase.end() ? nullptr : found->second, programs));
    } else if (const Phase::Compute* compute = phases[p].compute()) {
      OVU_TRY(append_compute_steps(p, *compute, tile_count, index, programs));
    }
  }
  OVU_EVENT(log::Level::Info, "ovu_compiler", "lowered per-tile programs", log::field("tiles", programs.size()));
  return programs;
}

}  // namespace ovu
