/*
 * Runs lowered tile programs on a simulated card phase by phase and builds a RunReport of cycles,
 * multiply-adds, payload bytes and utilisation. run() first checks the schedule's shape and graph
 * operands. It then keeps one cursor per tile into its program: tile 0's next step picks the next
 * exchange or compute phase, and every other tile must be at that same phase (and epoch) or the
 * run fails with a program error. Exchange epochs go to execute_epoch with their non-idle rows.
 * Compute phases check every tile's commands first, then run the kernel models over worker threads
 * with one scratch each, reducing results in tile order before finish() totals them.
 */
#include "ovu/sim/run.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "exchange_execution.hpp"
#include "graph_operands.hpp"
#include "kernel_models.hpp"
#include "ovu/debug.hpp"
#include "ovu/sim/kernels.hpp"

namespace ovu::sim {

std::ostream& operator<<(std::ostream& os, const PhaseRun& value) {
  return debug::Record(os, "PhaseRun")
      .field("phase", value.phase)
      .field("exchange", value.exchange)
      .field("cycles", value.cycles)
      .field("busiest_tile", value.busiest_tile)
      .field("multiply_adds", value.multiply_adds)
      .field("payload_bytes", value.payload_bytes)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const RunReport& value) {
  return debug::Record(os, "RunReport")
      .field("phases", value.phases)
      .field("total_cycles", value.total_cycles)
      .field("exchange_cycles", value.exchange_cycles)
      .field("compute_cycles", value.compute_cycles)
      .field("f32_multiply_adds", value.f32_multiply_adds)
      .field("f16_multiply_adds", value.f16_multiply_adds)
      .field("payload_bytes", value.payload_bytes)
      .field("kernel_invocations", value.kernel_invocations)
      .field("utilisation", value.utilisation)
      .finish();
}

namespace {

// Builds a Program-kind error; phase and tile stay empty unless the caller knows them.
SimError program_error(std::string message, std::optional<std::uint64_t> phase = std::nullopt,
                       std::optional<std::uint16_t> tile = std::nullopt) {
  return SimError{SimErrorKind::Program, std::move(message), phase, tile};
}

// Rows equal to IDLE_EXCHANGE_ROW element for element are left out of an epoch's program list.
bool is_idle_row(std::span<const std::uint32_t> row) {
  return std::ranges::equal(row, IDLE_EXCHANGE_ROW);
}

class Runner {
 public:
  // The runner keeps references to the card, schedule and programs, so they must outlive it. A
  // thread setting of 0 means hardware_concurrency, clamped to at least 1 because that call may
  // report 0, and there is one scratch per thread.
  Runner(Card& card, const Schedule& schedule, const std::vector<LoweredTileProgram>& programs,
         const exchange::Topology& topology, const RunSettings& settings)
      : card_(card),
        schedule_(schedule),
        programs_(programs),
        tiles_(topology),
        timings_(settings.timings),
        threads_(settings.threads != 0 ? settings.threads : std::max(1U, std::thread::hardware_concurrency())),
        scratch_(threads_) {}

  Result<RunReport> run() {
    OVU_TRY(check_shape());
    OVU_TRY(detail::check_graph_operands(schedule_));
    // The tiles advance together phase by phase: an exchange phase epoch by epoch, every tile
    // taking one step per epoch; a compute phase with as many steps per tile as it has commands
    // there (or one idle step). The next phase is the one tile 0's next step belongs to.
    cursor_.assign(programs_.size(), 0);
    // Each phase call moves tile 0's cursor forward at least one step, so the loop ends once tile
    // 0's program is used up; an empty program list runs no phase.
    while (!programs_.empty() && cursor_[0] < programs_[0].steps.size()) {
      const LoweredTileStep& first = programs_[0].steps[cursor_[0]];
      const auto start = std::chrono::steady_clock::now();
      const auto* exchange = first.exchange();
      if (exchange != nullptr) {
        OVU_TRY(run_exchange(exchange->phase));
      } else {
        OVU_TRY(run_compute(compute_phase_of(first)));
      }
      // Wall-clock time is added only when timings were requested, to the exchange or the compute
      // bucket by the kind of phase just run.
      if (timings_ != nullptr) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (exchange != nullptr ? timings_->exchange_seconds : timings_->compute_seconds) += seconds;
      }
    }
    // Tile 0's end ends the run, so any tile with steps left over is a program error.
    for (const LoweredTileProgram& program : programs_) {
      if (cursor_[program.tile] < program.steps.size()) {
        return std::unexpected(program_error(
            fmt::format("tile {} has {} steps after tile 0's last", program.tile, program.steps.size() - cursor_[program.tile]),
            std::nullopt, program.tile));
      }
    }
    finish();
    return std::move(report_);
  }

 private:
  // Called only for a step that is not an exchange, so it is either an idle compute step or a
  // compute command.
  static std::uint64_t compute_phase_of(const LoweredTileStep& step) {
    if (const auto* idle = step.idle_compute()) return idle->phase;
    return step.compute()->phase;
  }

  // The tile's next step, or nullptr when its program has ended.
  const LoweredTileStep* next(const LoweredTileProgram& program) const {
    const std::size_t at = cursor_[program.tile];
    return at < program.steps.size() ? &program.steps[at] : nullptr;
  }

  // Programs must be exactly one per tile in tile order, so programs_[t].tile == t; cursor_, the
  // TileWork vector and the lookups by tile all rely on this.
  Status check_shape() {
    const std::uint16_t tiles = schedule_.tile_count;
    if (card_.tile_count() < tiles) {
      return std::unexpected(program_error(
          fmt::format("the card has {} tiles, fewer than the schedule's {}", card_.tile_count(), tiles)));
    }
    if (tiles_.physical.size() < tiles) {
      return std::unexpected(program_error(
          fmt::format("the topology has {} tiles, fewer than the schedule's {}", tiles_.physical.size(), tiles)));
    }
    if (programs_.size() != tiles) {
      return std::unexpected(program_error(fmt::format("{} tile programs for {} tiles", programs_.size(), tiles)));
    }
    for (std::uint16_t t = 0; t < tiles; ++t) {
      if (programs_[t].tile != t) {
        return std::unexpected(program_error(fmt::format("program at position {} is for tile {}", t, programs_[t].tile)));
      }
    }
    return {};
  }

  // Runs the epochs of exchange phase p while tile 0's next step is one of them; every tile
  // takes one step per epoch.
  Status run_exchange(std::uint64_t p) {
    // The phase starts with no cycles, no payload and no busiest tile; `most` tracks the largest
    // payload of any epoch so far.
    PhaseRun phase{p, true, 0, std::nullopt, 0, 0};
    std::uint64_t most = 0;
    for (;;) {
      const LoweredTileStep* lead = next(programs_[0]);
      const auto* first = lead == nullptr ? nullptr : lead->exchange();
      // The phase ends when tile 0's next step is absent, not an exchange, or belongs to another
      // exchange phase.
      if (first == nullptr || first->phase != p) break;
      detail::EpochRows rows{p, first->epoch, {}};
      for (const LoweredTileProgram& program : programs_) {
        const LoweredTileStep* step = next(program);
        const auto* exchange = step == nullptr ? nullptr : step->exchange();
        if (exchange == nullptr || exchange->phase != p || exchange->epoch != first->epoch) {
          return std::unexpected(program_error(
              fmt::format("tile {}: step {} is not epoch {} of exchange phase {}, which tile 0 runs", program.tile,
                          cursor_[program.tile], first->epoch, p),
              p, program.tile));
        }
        // Every tile must be at the same epoch as tile 0, but only non-idle rows go to
        // execute_epoch, so an epoch may carry no rows at all.
        if (!is_idle_row(exchange->row)) rows.programs.emplace_back(program.tile, exchange->row);
      }
      OVU_ASSIGN_OR_RETURN(const detail::EpochOutcome outcome, detail::execute_epoch(card_, tiles_, rows));
      // Cursors move only after the epoch has run without error, all tiles together.
      for (std::size_t& c : cursor_) ++c;
      // Epochs run one after another, so their cycles and payload bytes add up.
      phase.cycles += outcome.cycles;
      phase.payload_bytes += outcome.payload_bytes;
      // The busiest tile comes from the epoch with the most payload bytes; the first epoch always
      // sets it, and a tie keeps the earlier epoch.
      if (!phase.busiest_tile || outcome.payload_bytes > most) {
        most = outcome.payload_bytes;
        phase.busiest_tile = outcome.busiest_tile;
      }
    }
    report_.phases.push_back(phase);
    return {};
  }

  // Runs compute phase p: each tile runs its kernel invocations of p one after another (their
  // modeled cycles add up), or idles.
  Status run_compute(std::uint64_t p) {
    // First the steps of p on every tile (checked in tile order), then the kernels, tiles spread
    // over worker threads: a kernel touches only its own tile's SRAM.
    std::vector<TileWork> work(programs_.size());
    // Each tile's run of steps in phase p ends at its first step of another phase or an exchange
    // step (for which compute() is null). Idle steps of p count as steps, and each command is
    // checked here so that run_tile need not check it.
    for (const LoweredTileProgram& program : programs_) {
      TileWork& w = work[program.tile];
      w.first = cursor_[program.tile];
      for (const LoweredTileStep* step = next(program); step != nullptr; step = next(program)) {
        if (const auto* idle = step->idle_compute()) {
          if (idle->phase != p) break;
        } else if (const LoweredComputeCommand* command = step->compute(); command == nullptr || command->phase != p) {
          break;
        } else {
          OVU_TRY(check_invocation(program.tile, cursor_[program.tile], *command));
        }
        ++cursor_[program.tile];
      }
      w.last = cursor_[program.tile];
      // Every tile must have at least one step in p, even if only an idle one.
      if (w.first == w.last) {
        return std::unexpected(program_error(
            fmt::format("tile {}: step {} is not in compute phase {}, which tile 0 runs", program.tile, w.first, p), p,
            program.tile));
      }
    }
    // The cursors already point past phase p here, so a failing kernel returns its error with the
    // cursors moved.
    run_tiles(work);
    PhaseRun phase{p, false, 0, std::nullopt, 0, 0};
    // Tiles run in parallel, so the phase takes as many cycles as its slowest tile. The strict
    // comparison keeps the lowest such tile, and leaves the busiest tile empty when every tile has
    // zero cycles.
    for (std::size_t t = 0; t < work.size(); ++t) {  // reduced in tile order: the first error is the lowest tile's
      const TileWork& w = work[t];
      if (w.error) return std::unexpected(*w.error);
      if (w.cycles > phase.cycles) {
        phase.cycles = w.cycles;
        phase.busiest_tile = static_cast<std::uint16_t>(t);
      }
      phase.multiply_adds += w.f32_multiply_adds + w.f16_multiply_adds;
      report_.f32_multiply_adds += w.f32_multiply_adds;
      report_.f16_multiply_adds += w.f16_multiply_adds;
      report_.kernel_invocations += w.invocations;
    }
    report_.phases.push_back(phase);
    return {};
  }

  // A compute step must run one of its own tile's commands, with an address for each input.
  Status check_invocation(std::uint16_t tile, std::size_t step, const LoweredComputeCommand& lowered) const {
    const KernelCommand* command = scheduled_command(schedule_, lowered);
    if (command == nullptr || command->tile != tile) {
      return std::unexpected(program_error(fmt::format("tile {}: step {} runs command {} of compute phase {}, which "
                                                       "is not one of the tile's commands",
                                                       tile, step, lowered.command, lowered.phase),
                                           lowered.phase, tile));
    }
    if (lowered.input_addresses.size() != command->inputs.size()) {
      return std::unexpected(program_error(fmt::format("tile {}: step {} has {} input addresses for {} inputs", tile,
                                                       step, lowered.input_addresses.size(), command->inputs.size()),
                                           lowered.phase, tile));
    }
    return {};
  }

  // One tile's share of a compute phase: its steps [first, last) and what running them gave.
  struct TileWork {
    std::size_t first = 0;
    std::size_t last = 0;
    std::uint64_t cycles = 0;
    std::uint64_t f32_multiply_adds = 0;
    std::uint64_t f16_multiply_adds = 0;
    std::uint64_t invocations = 0;
    std::optional<SimError> error;
  };

  // Idle steps count as invocations too. One thread is used per 8 invocations, capped by the
  // setting: 20 invocations give 2 threads, and fewer than 16 give a single thread on scratch 0.
  void run_tiles(std::vector<TileWork>& work) {
    std::uint64_t invocations = 0;
    for (const TileWork& w : work) invocations += w.last - w.first;
    const std::size_t threads = std::min<std::size_t>(threads_, std::max<std::uint64_t>(invocations / 8, 1));
    if (threads <= 1) {
      for (std::size_t t = 0; t < work.size(); ++t) run_tile(static_cast<std::uint16_t>(t), work[t], scratch_[0]);
      return;
    }
    // Contiguous ranges of tiles, one a thread; the caller's thread takes the first.
    const std::size_t per_thread = (work.size() + threads - 1) / threads;
    const auto run_range = [&](std::size_t index) {
      const std::size_t end = std::min(work.size(), (index + 1) * per_thread);
      // Each thread uses its own scratch, and each TileWork is written by one thread only.
      for (std::size_t t = index * per_thread; t < end; ++t) run_tile(static_cast<std::uint16_t>(t), work[t], scratch_[index]);
    };
    // The jthreads join when they go out of scope, so every tile's work has finished when
    // run_tiles returns.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t index = 1; index < threads; ++index) helpers.emplace_back(run_range, index);
    run_range(0);
  }

  // Runs one tile's steps of the phase. The tile stops at its first error, which is kept in its
  // TileWork, while other tiles carry on.
  void run_tile(std::uint16_t tile, TileWork& w, detail::Scratch& scratch) {
    for (std::size_t i = w.first; i < w.last; ++i) {
      const LoweredComputeCommand* lowered = programs_[tile].steps[i].compute();
      if (lowered == nullptr) continue;  // the tile idles
      const KernelCommand& command = *scheduled_command(schedule_, *lowered);  // checked before the phase runs
      const std::string& name = command.specialization.operation;
      const detail::KernelModel model = detail::find_kernel_model(name);
      if (model == nullptr) {
        w.error = SimError{SimErrorKind::Kernel,
                           fmt::format("phase {}, tile {}: kernel \"{}\" has no model", lowered->phase, tile, name),
                           lowered->phase, tile};
        return;
      }
      if (auto ran = model(detail::KernelCall{card_, tile, command, *lowered, scratch}); !ran) {
        w.error = std::move(ran.error());
        return;
      }
      // The cost comes from the specialization and arguments, not from the run, and is counted
      // only after the model succeeds. A precision other than F32 or F16 adds cycles but no
      // multiply-adds.
      const KernelCost cost = modeled_kernel_cost(command.specialization, command.arguments);
      w.cycles += cost.cycles;
      if (cost.precision == MultiplyAddPrecision::F32) w.f32_multiply_adds += cost.multiply_adds;
      if (cost.precision == MultiplyAddPrecision::F16) w.f16_multiply_adds += cost.multiply_adds;
      ++w.invocations;
    }
  }

  // Splits phase cycles into exchange and compute totals. With zero total cycles, utilisation is
  // left as the report holds it.
  void finish() {
    for (const PhaseRun& phase : report_.phases) {
      (phase.exchange ? report_.exchange_cycles : report_.compute_cycles) += phase.cycles;
      report_.payload_bytes += phase.payload_bytes;
    }
    report_.total_cycles = report_.exchange_cycles + report_.compute_cycles;
    if (report_.total_cycles == 0) return;
    // Cycles the card would need at peak for the useful work, against the modeled total.
    double peak_cycles = 0;
    // A precision with a peak rate of 0 adds nothing. For example, 1,000,000 F16 multiply-adds at
    // 1,000 per cycle add 1,000 peak cycles, which against 4,000 total cycles gives a utilisation
    // of 0.25.
    const auto add = [&](MultiplyAddPrecision precision, std::uint64_t multiply_adds) {
      const std::uint64_t rate = card_peak_multiply_adds_per_cycle(precision, schedule_.tile_count);
      if (rate != 0) peak_cycles += static_cast<double>(multiply_adds) / static_cast<double>(rate);
    };
    add(MultiplyAddPrecision::F32, report_.f32_multiply_adds);
    add(MultiplyAddPrecision::F16, report_.f16_multiply_adds);
    report_.utilisation = peak_cycles / static_cast<double>(report_.total_cycles);
  }

  Card& card_;
  const Schedule& schedule_;
  const std::vector<LoweredTileProgram>& programs_;
  detail::TileMap tiles_;
  RunTimings* timings_ = nullptr;
  std::size_t threads_ = 1;
  std::vector<detail::Scratch> scratch_;  // one a worker thread
  RunReport report_;
  // Indexed by tile number, which check_shape makes equal to the program's position.
  std::vector<std::size_t> cursor_;  // next step of every tile
};

}  // namespace

// Each call builds a fresh runner, so no state carries over between runs.
Result<RunReport> run(Card& card, const Schedule& schedule, const std::vector<LoweredTileProgram>& programs,
                      const exchange::Topology& topology, const RunSettings& settings) {
  return Runner(card, schedule, programs, topology, settings).run();
}

// Maps each compute phase number to its cycles; exchange phases are skipped, and emplace keeps the
// first entry if a phase number repeats.
std::map<std::uint64_t, std::uint64_t> compute_phase_cycles(const RunReport& report) {
  std::map<std::uint64_t, std::uint64_t> cycles;
  for (const PhaseRun& phase : report.phases) {
    if (!phase.exchange) cycles.emplace(phase.phase, phase.cycles);
  }
  return cycles;
}

}  // namespace ovu::sim
