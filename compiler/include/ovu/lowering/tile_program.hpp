#pragma once
// Per-tile programs: every tile's steps over all phases, with exchange programs and kernel
// invocations whose operand addresses are resolved. Produced by `Schedule::lower_tile_programs`.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ovu/lowering/exchange.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// One kernel invocation on one tile: which of the schedule's commands it runs and the operand
// addresses lowering resolved for it. The kernel, its tensors, arguments and notes are the
// command's own (`scheduled_command`); the step holds only what lowering adds, so a whole-card
// program does not repeat the schedule.
struct LoweredComputeCommand {
  std::uint64_t phase = 0;
  std::uint32_t command = 0;  // index among the phase's commands
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;  // one per input, in operand order
  bool operator==(const LoweredComputeCommand&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredComputeCommand& value);

// One step of a tile: its exchange program of one epoch, one kernel invocation, or an idle
// compute phase.
class LoweredTileStep {
 public:
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    ProgramWords row;  // the composed program, shared with the epoch's rows, or the idle row
    bool operator==(const Exchange&) const = default;
  };
  using Compute = LoweredComputeCommand;
  struct IdleCompute {
    OpId op;
    std::uint64_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };
  using Value = std::variant<Exchange, Compute, IdleCompute>;

  LoweredTileStep(Exchange exchange) : value_(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)
  LoweredTileStep(Compute compute) : value_(std::move(compute)) {}  // NOLINT(google-explicit-constructor)
  LoweredTileStep(IdleCompute idle) : value_(idle) {}                  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value_); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value_); }
  [[nodiscard]] const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value_); }
  [[nodiscard]] const Value& value() const { return value_; }

  bool operator==(const LoweredTileStep&) const = default;

 private:
  Value value_;
};
std::ostream& operator<<(std::ostream& os, const LoweredTileStep& value);

// The most steps all tile programs of one schedule may hold together (every tile takes one step
// per compute phase and exchange epoch, and one more per further command in a phase);
// `Schedule::lower_tile_programs` refuses a schedule needing more before it allocates them.
// A whole encoder layer on the whole card needs about 0.6 million, an 8-layer MLP 0.8 million;
// 2^22 steps hold about 400 MB of programs and keep their JSON form within a few GB.
inline constexpr std::uint64_t MAX_TILE_PROGRAM_STEPS = std::uint64_t{1} << 22;

// The schedule's command a lowered invocation runs, or nullptr when the schedule has no such
// command (its phase is not a compute phase, or has fewer commands).
[[nodiscard]] const KernelCommand* scheduled_command(const Schedule& schedule, const LoweredComputeCommand& lowered);
// The operation of the compute phase a lowered invocation belongs to, if the phase is one.
[[nodiscard]] std::optional<OpId> scheduled_op(const Schedule& schedule, const LoweredComputeCommand& lowered);

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // execution order
  bool operator==(const LoweredTileProgram&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredTileProgram& value);

// `schedule.lower_tile_programs(exchanges)` with the schedule's allocation index built by the caller
// (the one its exchange lowering used). `threads` workers (0: one per hardware thread) each build
// the programs of a contiguous range of tiles; the programs, and the error of a schedule that does
// not lower, are the same for any number of them.
[[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
    const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges, const AllocationIndex& index,
    unsigned threads = 1);

}  // namespace ovu
