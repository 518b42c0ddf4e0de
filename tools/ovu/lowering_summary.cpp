/*
 * Prints plain-text summaries of lowering results: a table with one row per lowered exchange
 * phase, and one line with the tile programs' step totals by kind. The table's group, slot and
 * tile columns are sums over each phase's epochs, while launches, horizon and payload come
 * straight from the phase's cost. Both functions only read their input and write to the given
 * stream, so they can be called in either order.
 */
#include "lowering_summary.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace ovu::tool {

void print_lowered_exchanges(std::ostream& out, const std::vector<LoweredExchangePhase>& phases) {
  fmt::print(out, "\nexchange lowering: {} exchange phases\n", phases.size());
  fmt::print(out, "{:>5}  {:>6}  {:>5}  {:>8}  {:>14}  {:>13}  {:>5}\n", "phase", "groups", "slots", "launches",
             "horizon cycles", "payload words", "tiles");
  for (const LoweredExchangePhase& phase : phases) {
    // Totals over all epochs of the phase. `tiles` adds up each epoch's `tile_rows` sizes, so it
    // is a sum per epoch rather than a count of distinct tiles.
    std::size_t groups = 0;
    std::size_t slots = 0;
    std::size_t tiles = 0;
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      groups += epoch.groups.size();
      slots += epoch.slots;
      tiles += epoch.tile_rows.size();
    }
    // Launches, horizon cycles and payload words are taken from the phase's own cost, not summed
    // from the epochs.
    fmt::print(out, "{:>5}  {:>6}  {:>5}  {:>8}  {:>14}  {:>13}  {:>5}\n", phase.phase, groups, slots,
               phase.cost.launches, phase.cost.estimated_cycles, phase.cost.payload_words, tiles);
  }
}

void print_tile_programs(std::ostream& out, const std::vector<LoweredTileProgram>& programs) {
  std::size_t steps = 0;
  std::size_t exchange = 0;
  std::size_t compute = 0;
  std::size_t idle = 0;
  for (const LoweredTileProgram& program : programs) {
    steps += program.steps.size();
    for (const LoweredTileStep& step : program.steps) {
      // Three separate checks rather than an else chain, so one step can count under several kinds
      // or under none. The three counts therefore need not add up to `steps`.
      if (step.exchange() != nullptr) ++exchange;
      if (step.compute() != nullptr) ++compute;
      if (step.idle_compute() != nullptr) ++idle;
    }
  }
  fmt::print(out, "\ntile programs: {} programs, {} steps ({} exchange, {} kernel invocations, {} idle compute)\n",
             programs.size(), steps, exchange, compute, idle);
}

}  // namespace ovu::tool
