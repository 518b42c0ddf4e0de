#pragma once
// Running a lowered schedule on a simulated card: every exchange epoch executed from its
// instruction words, every kernel invocation run through the model of the kernel library, phase
// by phase as the tiles would, with the modeled device time of every phase.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"
#include "ovu/sim/card.hpp"

namespace ovu::sim {

struct PhaseRun {
  std::uint64_t phase = 0;
  bool exchange = false;
  // Modeled cycles: an exchange phase lasts its epochs' words; a compute phase as long as its
  // busiest tile's kernels, run one after another (0 when no tile runs one).
  std::uint64_t cycles = 0;
  std::optional<std::uint16_t> busiest_tile;  // the slowest tile, or the one moving the most bytes
  std::uint64_t multiply_adds = 0;            // useful multiply-adds of the phase's kernels
  std::uint64_t payload_bytes = 0;            // bytes delivered, each receiver counted
  bool operator==(const PhaseRun&) const = default;
};
std::ostream& operator<<(std::ostream& os, const PhaseRun& value);

struct RunReport {
  std::vector<PhaseRun> phases;  // every phase the programs run, in order (not exchange phases without epochs)
  std::uint64_t total_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t compute_cycles = 0;
  std::uint64_t f32_multiply_adds = 0;
  std::uint64_t f16_multiply_adds = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t kernel_invocations = 0;
  // Useful multiply-adds against the card's modeled peak over the total modeled time: the
  // fraction of the run the multiply-add units of every tile would be busy.
  double utilisation = 0;
  bool operator==(const RunReport&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RunReport& value);

// Runs the tile programs of `schedule` (as `Schedule::lower_tile_programs` gives them on
// `topology`) on `card`, which holds the inputs the host placed and keeps every result.
// The programs run step by step as they stand (the verifier, not the simulator, holds them to the
// schedule). Fails at the first problem, naming it: a compiled graph's kernel whose tile does not
// hold an operand it reads (checked for the whole schedule before anything runs), tile programs
// out of step with each other, an exchange word that does not execute, a kernel
// with no model or whose operands do not fit.
// Host time a run spent, kept apart from the report so that the report stays a pure function of
// its inputs.
struct RunTimings {
  double exchange_seconds = 0;  // executing exchange epochs
  double compute_seconds = 0;   // running kernel models
};

struct RunSettings {
  // Worker threads for the kernels of a compute phase (0: one per hardware thread). The tiles of a
  // phase are independent, so the result never depends on it.
  unsigned threads = 0;
  RunTimings* timings = nullptr;  // filled when given
};

[[nodiscard]] Result<RunReport> run(Card& card, const Schedule& schedule, const std::vector<LoweredTileProgram>& programs,
                                    const exchange::Topology& topology, const RunSettings& settings = {});

// The modeled length of every compute phase, by phase index, for timelines.
[[nodiscard]] std::map<std::uint64_t, std::uint64_t> compute_phase_cycles(const RunReport& report);

}  // namespace ovu::sim
