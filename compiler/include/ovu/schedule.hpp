#pragma once
// The schedule model: the static plan every producer writes and every consumer reads.
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "ovu/command_metadata.hpp"
#include "ovu/error.hpp"

namespace ovu::exchange {
struct Topology;
}  // namespace ovu::exchange

namespace ovu {

struct LoweredExchangePhase;
struct LoweredTileProgram;

// A tensor: an index into the graph's tensor list, or a number a planner hands out.
struct TensorId {
  std::uint64_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

// An operation: an index into the graph's operation list, or a planner's phase number.
struct OpId {
  std::uint64_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

std::ostream& operator<<(std::ostream& os, TensorId id);  // TensorId(3)
std::ostream& operator<<(std::ostream& os, OpId id);      // OpId(3)

// `live_until` of a region that is live to the end of the schedule and beyond.
inline constexpr std::uint64_t RESIDENT = std::numeric_limits<std::uint64_t>::max();

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };
std::ostream& operator<<(std::ostream& os, Sharding sharding);

struct Layout {
  TensorId tensor{};
  std::vector<std::uint16_t> tiles{};  // in share order
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

// Copies `bytes` bytes of `tensor` held on the source tile into the destination's staging storage.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor{};
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

// Identifies the kernel variant a command needs.
struct SpecializationKey {
  std::string operation{};
  std::vector<std::uint64_t> shape{};
  std::uint8_t worker_count = 0;
  std::string role{};
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output{};
  std::vector<TensorId> inputs{};  // operand order
  std::vector<std::uint32_t> arguments{};
  SpecializationKey specialization{};
  CommandMetadata metadata{};
  bool operator==(const KernelCommand&) const = default;
};

// One bulk-synchronous step: an exchange of transfers or a compute step of one operation.
class Phase {
 public:
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };
  using Value = std::variant<Exchange, Compute>;

  Phase(Exchange exchange) : value_(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)
  Phase(Compute compute) : value_(std::move(compute)) {}     // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_exchange() const { return std::holds_alternative<Exchange>(value_); }
  [[nodiscard]] bool is_compute() const { return std::holds_alternative<Compute>(value_); }
  // The transfers of an exchange phase; nullptr for a compute phase.
  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value_); }
  [[nodiscard]] Exchange* exchange() { return std::get_if<Exchange>(&value_); }
  // The op and commands of a compute phase; nullptr for an exchange phase.
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value_); }
  [[nodiscard]] Compute* compute() { return std::get_if<Compute>(&value_); }
  [[nodiscard]] const Value& value() const { return value_; }

  bool operator==(const Phase&) const = default;

 private:
  Value value_;
};

// What a region is for: the tensor's own storage, or the receive buffer of one exchange phase.
class AllocationKind {
 public:
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct ExchangeStaging {
    std::uint64_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };
  using Value = std::variant<Home, ExchangeStaging>;

  AllocationKind() = default;  // Home
  AllocationKind(Home home) : value_(home) {}                  // NOLINT(google-explicit-constructor)
  AllocationKind(ExchangeStaging staging) : value_(staging) {}  // NOLINT(google-explicit-constructor)

  static AllocationKind home() { return Home{}; }
  static AllocationKind exchange_staging(std::uint64_t phase) { return ExchangeStaging{phase}; }

  [[nodiscard]] bool is_home() const { return std::holds_alternative<Home>(value_); }
  [[nodiscard]] bool is_staging() const { return std::holds_alternative<ExchangeStaging>(value_); }
  // The exchange phase of a staging buffer; nullopt for a home region.
  [[nodiscard]] std::optional<std::uint64_t> staging_phase() const {
    if (const auto* staging = std::get_if<ExchangeStaging>(&value_)) return staging->phase;
    return std::nullopt;
  }
  [[nodiscard]] const Value& value() const { return value_; }

  bool operator==(const AllocationKind&) const = default;

 private:
  Value value_;
};

// One SRAM region [address, address + size) on one tile, live in phases [live_from, live_until).
struct Allocation {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  AllocationKind kind{};
  // Set on a region that names bytes of another tensor's storage in place (a view of a block, a
  // chunk of an accumulator, read as it stands or received in place): the tensor it aliases. Only a declared alias lying inside its
  // target's region on the same tile may share that region's bytes while both are in use.
  std::optional<TensorId> alias_of{};
  bool operator==(const Allocation&) const = default;
};

// A matrix block stored as its own tensor on one tile.
struct BlockPlacement {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  bool operator==(const BlockPlacement&) const = default;
};

// The half-open byte range [base, limit) of every tile's SRAM.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  bool operator==(const MemoryArena&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts{};
  std::vector<Phase> phases{};
  std::vector<Allocation> allocations{};
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram{};

  // Encodes every exchange phase into timed rows and per-tile exchange programs
  // (declared with the lowering records in ovu/lowering/).
  [[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
  // One program per tile listing its exchange rows and kernel invocations phase by phase; a
  // schedule whose programs would hold more than MAX_TILE_PROGRAM_STEPS steps is refused first.
  [[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology) const;
  // The same from the result of this schedule's `lower_exchanges`, for callers that keep both
  // (whole-card plans spend a good part of their lowering on the exchanges).
  [[nodiscard]] Result<std::vector<LoweredTileProgram>> lower_tile_programs(
      const std::vector<LoweredExchangePhase>& exchanges) const;

  bool operator==(const Schedule&) const = default;
};

// True when [a_start, a_end) and [b_start, b_end) share a phase. An empty lifetime
// (end not greater than start) shares no phase, so it overlaps nothing.
[[nodiscard]] constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                               std::uint64_t b_end) {
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// `value` rounded up to a multiple of `alignment`; nullopt when alignment is 0 or the
// rounded value does not fit in 32 bits (it never wraps).
[[nodiscard]] constexpr std::optional<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return std::nullopt;
  const std::uint64_t rounded = (static_cast<std::uint64_t>(value) + alignment - 1) / alignment * alignment;
  if (rounded > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(rounded);
}

std::ostream& operator<<(std::ostream& os, const Layout& value);
std::ostream& operator<<(std::ostream& os, const Transfer& value);
std::ostream& operator<<(std::ostream& os, const SpecializationKey& value);
std::ostream& operator<<(std::ostream& os, const KernelCommand& value);
std::ostream& operator<<(std::ostream& os, const Phase& value);
std::ostream& operator<<(std::ostream& os, const AllocationKind& value);
std::ostream& operator<<(std::ostream& os, const Allocation& value);
std::ostream& operator<<(std::ostream& os, const BlockPlacement& value);
std::ostream& operator<<(std::ostream& os, const MemoryArena& value);
std::ostream& operator<<(std::ostream& os, const Schedule& value);

}  // namespace ovu

template <>
struct std::hash<ovu::TensorId> {
  std::size_t operator()(ovu::TensorId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
template <>
struct std::hash<ovu::OpId> {
  std::size_t operator()(ovu::OpId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
