// Schedule::lower_tile_programs: every tile's steps over all phases, side by side.
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "ovu/log.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/lowering/tile_program.hpp"

#include "encoder/parallel.hpp"

namespace ovu {

namespace {

// Where a lowering in phase order stops: the phase, then the command within it (0 for an exchange
// phase). Workers that each lower some tiles report their first failure; the earliest of them is
// the one a single worker would have met first.
struct Failure {
  std::uint64_t phase = 0;
  std::size_t command = 0;
  CompileError error;
};

void keep_earliest(std::optional<Failure>& kept, std::optional<Failure> found) {
  if (!found) return;
  if (!kept || std::tie(found->phase, found->command) < std::tie(kept->phase, kept->command)) kept = std::move(found);
}

using LoweredByPhase = std::unordered_map<std::uint64_t, const LoweredExchangePhase*>;

// The tiles [first, last) whose programs one worker builds.
struct TileRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

Result<LoweredComputeCommand> resolve_command(std::uint64_t phase, std::size_t position, const KernelCommand& command,
                                              const AllocationIndex& index) {
  OVU_ASSIGN_OR_RETURN(const std::uint32_t output_address, index.home_address(command.output, command.tile));
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (TensorId input : command.inputs) {
    OVU_ASSIGN_OR_RETURN(const std::uint32_t address, index.compute_input_address(input, command.tile, phase));
    input_addresses.push_back(address);
  }
  // A phase holds fewer commands than the programs' step bound, far below 2^32.
  return LoweredComputeCommand{phase, static_cast<std::uint32_t>(position), output_address, std::move(input_addresses)};
}

void append_exchange_steps(std::uint64_t phase, const LoweredExchangePhase& lowered, TileRange tiles,
                           std::vector<LoweredTileProgram>& programs) {
  for (std::uint64_t e = 0; e < lowered.epochs.size(); ++e) {
    const LoweredExchangeEpoch& epoch = lowered.epochs[e];
    // The rows are in tile order: one walk along them instead of a lookup per tile.
    auto row = epoch.tile_rows.lower_bound(tiles.first);
    for (std::uint16_t tile = tiles.first; tile < tiles.last; ++tile) {
      if (row != epoch.tile_rows.end() && row->first == tile) {
        programs[tile].steps.emplace_back(LoweredTileStep::Exchange{phase, e, row->second});
        ++row;
      } else {
        programs[tile].steps.emplace_back(LoweredTileStep::Exchange{phase, e, idle_exchange_words()});
      }
    }
  }
}

// The commands of the range's tiles in command order, then an idle step for every tile of the
// range without one. `active` is scratch space, one flag per tile of the card.
std::optional<Failure> append_compute_steps(std::uint64_t phase, const Phase::Compute& compute,
                                            const AllocationIndex& index, TileRange tiles,
                                            std::vector<bool>& active, std::vector<LoweredTileProgram>& programs) {
  for (std::size_t c = 0; c < compute.commands.size(); ++c) {
    index.prefetch_ahead(compute.commands, c);
    const KernelCommand& command = compute.commands[c];
    if (command.tile < tiles.first || command.tile >= tiles.last) continue;
    active[command.tile] = true;
    Result<LoweredComputeCommand> lowered = resolve_command(phase, c, command, index);
    if (!lowered) return Failure{phase, c, std::move(lowered.error())};
    programs[command.tile].steps.emplace_back(std::move(*lowered));
  }
  for (std::uint16_t tile = tiles.first; tile < tiles.last; ++tile) {
    if (!active[tile]) programs[tile].steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, phase});
    active[tile] = false;
  }
  return std::nullopt;
}

// One worker: every phase's steps for the tiles of its range, stopping at its first failure.
std::optional<Failure> lower_tile_range(const Schedule& schedule, const LoweredByPhase& lowered_by_phase,
                                        const AllocationIndex& index, TileRange tiles,
                                        std::vector<LoweredTileProgram>& programs) {
  std::vector<bool> active(schedule.tile_count, false);
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (schedule.phases[p].exchange() != nullptr) {
      const auto found = lowered_by_phase.find(p);
      if (found == lowered_by_phase.end()) {
        return Failure{p, 0, CompileError::graph("missing lowered exchange phase " + std::to_string(p))};
      }
      append_exchange_steps(p, *found->second, tiles, programs);
    } else if (const Phase::Compute* compute = schedule.phases[p].compute()) {
      if (auto failure = append_compute_steps(p, *compute, index, tiles, active, programs)) return failure;
    }
  }
  return std::nullopt;
}

// The first command placed on a tile beyond the card, which no worker's range holds.
std::optional<Failure> first_command_beyond_the_card(const Schedule& schedule) {
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Compute* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (std::size_t c = 0; c < compute->commands.size(); ++c) {
      const std::uint16_t tile = compute->commands[c].tile;
      if (tile >= schedule.tile_count) {
        return Failure{p, c,
                       CompileError::graph("compute command tile " + std::to_string(tile) + " exceeds tile count " +
                                           std::to_string(schedule.tile_count))};
      }
    }
  }
  return std::nullopt;
}

// Sizes every program's step list up front: a whole-card schedule gives each tile hundreds of
// steps, and growing the lists step by step moves every step several times. A schedule whose
// programs would hold more than MAX_TILE_PROGRAM_STEPS steps in all is refused before any is
// allocated.
Status reserve_steps(const Schedule& schedule, const LoweredByPhase& lowered_by_phase,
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

namespace {

// The compute phase a lowered invocation names, or nullptr.
const Phase::Compute* scheduled_phase(const Schedule& schedule, const LoweredComputeCommand& lowered) {
  return lowered.phase < schedule.phases.size() ? schedule.phases[lowered.phase].compute() : nullptr;
}

}  // namespace

const KernelCommand* scheduled_command(const Schedule& schedule, const LoweredComputeCommand& lowered) {
  const Phase::Compute* compute = scheduled_phase(schedule, lowered);
  if (compute == nullptr || lowered.command >= compute->commands.size()) return nullptr;
  return &compute->commands[lowered.command];
}

std::optional<OpId> scheduled_op(const Schedule& schedule, const LoweredComputeCommand& lowered) {
  const Phase::Compute* compute = scheduled_phase(schedule, lowered);
  return compute != nullptr ? std::optional(compute->op) : std::nullopt;
}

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
                                                            const AllocationIndex& index, unsigned threads) {
  const std::uint16_t tile_count = schedule.tile_count;
  LoweredByPhase lowered_by_phase;
  for (const LoweredExchangePhase& phase : lowered) lowered_by_phase.emplace(phase.phase, &phase);

  std::vector<LoweredTileProgram> programs;
  programs.reserve(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) programs.push_back(LoweredTileProgram{tile, {}});
  OVU_TRY(reserve_steps(schedule, lowered_by_phase, programs));

  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  const unsigned workers = std::clamp<unsigned>(threads, 1U, std::max<unsigned>(1U, tile_count));
  // One task per range of tiles; a thread the system refuses to start leaves its ranges to the
  // others. An exception (out of memory) is carried to the caller's thread.
  std::vector<std::optional<Failure>> failures(workers);
  std::vector<std::exception_ptr> exceptions(workers);
  reference::detail::run_tasks(workers, workers, [&](unsigned /*worker*/, std::size_t task) {
    const TileRange tiles{static_cast<std::uint16_t>(std::size_t{tile_count} * task / workers),
                          static_cast<std::uint16_t>(std::size_t{tile_count} * (task + 1) / workers)};
    try {
      failures[task] = lower_tile_range(schedule, lowered_by_phase, index, tiles, programs);
    } catch (...) {
      exceptions[task] = std::current_exception();
    }
  });
  for (const std::exception_ptr& exception : exceptions) {
    if (exception) std::rethrow_exception(exception);
  }
  std::optional<Failure> first = first_command_beyond_the_card(schedule);
  for (std::optional<Failure>& failure : failures) keep_earliest(first, std::move(failure));
  if (first) return std::unexpected(std::move(first->error));

  OVU_EVENT(log::Level::Info, "ovu_compiler", "lowered per-tile programs", log::field("tiles", programs.size()),
            log::field("threads", workers));
  return programs;
}

}  // namespace ovu
