#pragma once
// Per-tile programs: every tile's steps over all phases, with exchange programs and kernel
// invocations whose operand addresses are resolved. Produced by `Schedule::lower_tile_programs`.
#include <cstdint>
#include <map>
#include <memory>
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
// compute phase. A kernel invocation is kept out of line: most steps of a whole-card program
// are idle or exchange steps, and each step is only as large as those.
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
  // A kernel invocation held on the heap, copied and compared by value.
  class BoxedCompute {
   public:
    explicit BoxedCompute(Compute compute) : compute_(std::make_unique<Compute>(std::move(compute))) {}
    BoxedCompute(const BoxedCompute& other) : compute_(std::make_unique<Compute>(*other.compute_)) {}
    BoxedCompute(BoxedCompute&&) noexcept = default;
    BoxedCompute& operator=(const BoxedCompute& other) {
      if (this != &other) compute_ = std::make_unique<Compute>(*other.compute_);
      return *this;
    }
    BoxedCompute& operator=(BoxedCompute&&) noexcept = default;
    ~BoxedCompute() = default;
    [[nodiscard]] const Compute& get() const { return *compute_; }
    bool operator==(const BoxedCompute& other) const { return *compute_ == *other.compute_; }

   private:
    std::unique_ptr<Compute> compute_;  // never null, except after a move
  };
  using Value = std::variant<Exchange, BoxedCompute, IdleCompute>;

  LoweredTileStep(Exchange exchange) : value_(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)
  LoweredTileStep(Compute compute) : value_(BoxedCompute(std::move(compute))) {}  // NOLINT(google-explicit-constructor)
  LoweredTileStep(IdleCompute idle) : value_(idle) {}                  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value_); }
  [[nodiscard]] const Compute* compute() const {
    const auto* boxed = std::get_if<BoxedCompute>(&value_);
    return boxed == nullptr ? nullptr : &boxed->get();
  }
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
