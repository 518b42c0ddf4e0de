#pragma once
// Per-tile programs: every tile's steps over all phases, with exchange programs and kernel
// invocations whose operand addresses are resolved. Produced by `Schedule::lower_tile_programs`.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ovu/lowering/exchange.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// One kernel invocation on one tile, with its operand addresses.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;  // operand order
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;  // one per input
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  CommandMetadata metadata;  // shared with the schedule's command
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
    std::vector<std::uint32_t> row;  // the composed program, or the idle row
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
  LoweredTileStep(Compute compute) : value_(std::move(compute)) {}     // NOLINT(google-explicit-constructor)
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

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // execution order
  bool operator==(const LoweredTileProgram&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredTileProgram& value);

}  // namespace ovu
