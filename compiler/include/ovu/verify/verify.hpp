#pragma once
// The schedule and program verifier: an independent second opinion on any `Schedule` and its
// lowered programs. It re-derives from the records alone that every byte is where it is read,
// that nothing live is overwritten, and that the exchange programs deliver every transfer at
// the cycle, word count and address the receiver expects. It shares the address rules of the
// lowering (`AllocationIndex`) but decodes instruction words itself.
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// Names of the checks; a finding carries one of them.
namespace checks {
// Tiles below tile_count, allocations inside tile SRAM, peak_sram consistent with the allocations.
inline constexpr std::string_view BOUNDS = "bounds";
// Every operand, transfer source and destination resolves to an allocation by the address rules.
inline constexpr std::string_view REACHABILITY = "reachability";
// Every allocation's use lies inside its lifetime; an address binding lies inside a live allocation.
inline constexpr std::string_view LIVENESS = "liveness";
// Two allocations in use at the same time share bytes without one being a declared alias
// (`Allocation::alias_of`) of the other lying inside it.
inline constexpr std::string_view CLOBBER = "clobber";
// Information: an allocation declared an alias of a tensor lies wholly inside that tensor's
// allocation in use at the same time.
inline constexpr std::string_view ALIAS = "alias";
// Transfers: distinct tiles, whole words within the transfer limit, one delivery per tensor,
// tile and phase, sizes matching the buffers they read and fill, sources at word addresses and
// staging buffers starting at a word of the receive window [0x50000, 0x58000).
inline constexpr std::string_view EXCHANGE = "exchange";
// Lowered exchange phases correspond one to one to the schedule's exchange phases.
inline constexpr std::string_view LOWERED_STRUCTURE = "lowered_structure";
// A tile's exchange program does not decode as a sequence of sends and receives.
inline constexpr std::string_view EXCHANGE_PROGRAM = "exchange_program";
// A receiver listens at a cycle where no send of its source arrives, or a send reaches nobody.
inline constexpr std::string_view EXCHANGE_TIMING = "exchange_timing";
// A receiver expects a different number of words than the sender sends or the transfer carries.
inline constexpr std::string_view EXCHANGE_COUNT = "exchange_count";
// A send reads from, or a receive lands at, another address than the resolved allocation.
inline constexpr std::string_view EXCHANGE_ADDRESS = "exchange_address";
// A tile sends and receives, or receives twice, in one cycle.
inline constexpr std::string_view EXCHANGE_ROLES = "exchange_roles";
// A tile's exchange program does not last exactly its epoch's horizon.
inline constexpr std::string_view EXCHANGE_HORIZON = "exchange_horizon";
// A tile program's steps do not follow the phases, or a command reads or writes a dead region.
inline constexpr std::string_view TILE_PROGRAM = "tile_program";
// Every check, schedule checks first.
inline constexpr std::array<std::string_view, 14> ALL = {
    BOUNDS,           REACHABILITY,   LIVENESS,         CLOBBER,        ALIAS,
    EXCHANGE,         LOWERED_STRUCTURE, EXCHANGE_PROGRAM, EXCHANGE_TIMING, EXCHANGE_COUNT,
    EXCHANGE_ADDRESS, EXCHANGE_ROLES, EXCHANGE_HORIZON, TILE_PROGRAM};
}  // namespace checks

enum class Severity : std::uint8_t { Error, Info };
std::ostream& operator<<(std::ostream& os, Severity severity);

// One problem (or, with Severity::Info, one noteworthy fact) found by a check. The location
// fields are filled as far as they apply, coarse to fine.
struct Finding {
  std::string check;
  Severity severity = Severity::Error;
  std::optional<std::uint64_t> phase;
  std::optional<std::uint16_t> tile;
  std::vector<TensorId> tensors;
  std::vector<std::uint32_t> addresses;  // first bytes of the regions concerned
  std::string message;
  bool operator==(const Finding&) const = default;
};
// Debug form naming every field.
std::ostream& operator<<(std::ostream& os, const Finding& finding);
// One line: "clobber: phase 3, tile 5, tensors 7 9, 0x58000 0x58200: <message>".
[[nodiscard]] std::string to_string(const Finding& finding);

// Every finding of one verification, sorted by (phase, tile, check, addresses, tensors, message).
struct VerifyReport {
  std::vector<Finding> findings;

  // True when no finding is an error (information findings do not count).
  [[nodiscard]] bool sound() const;
  [[nodiscard]] std::size_t error_count() const;
  // The findings of one check.
  [[nodiscard]] std::vector<Finding> of(std::string_view check) const;
  // Every error finding, one per line; "" when sound.
  [[nodiscard]] std::string error_text() const;

  bool operator==(const VerifyReport&) const = default;
};
std::ostream& operator<<(std::ostream& os, const VerifyReport& report);

// Checks a schedule on its own: bounds, reachability, liveness, clobbering and exchange sanity.
// Never fails: a malformed schedule yields findings. When a record names a tile beyond
// `tile_count`, only the bounds and exchange checks run, since the rest would echo that error.
[[nodiscard]] VerifyReport verify(const Schedule& schedule);
// The same with the schedule's allocation index built by the caller (`AllocationIndex(schedule.allocations)`),
// who may share it with lowering and `verify_lowered`: a whole-card index is tens of megabytes.
[[nodiscard]] VerifyReport verify(const Schedule& schedule, const AllocationIndex& index);

// Checks the lowered exchange phases and tile programs of `schedule` on `topology`: decodes every
// tile's exchange program, replays each epoch on the fabric timing model and compares every
// receive with the send that reaches it and the transfer it implements; checks every tile
// program's steps against the phases and the address rules.
[[nodiscard]] VerifyReport verify_lowered(const Schedule& schedule, const exchange::Topology& topology,
                                          const std::vector<LoweredExchangePhase>& exchange_phases,
                                          const std::vector<LoweredTileProgram>& tile_programs);
// The same with the schedule's allocation index built by the caller, as for `verify`.
[[nodiscard]] VerifyReport verify_lowered(const Schedule& schedule, const exchange::Topology& topology,
                                          const std::vector<LoweredExchangePhase>& exchange_phases,
                                          const std::vector<LoweredTileProgram>& tile_programs,
                                          const AllocationIndex& index);

// `verify` and `verify_lowered` together: the findings of `verify`, then those of `verify_lowered`,
// each as that call returns them. Every transfer's and command's regions are resolved once for
// both checks: on a whole card the lookups are a large part of verifying.
[[nodiscard]] VerifyReport verify_plan(const Schedule& schedule, const exchange::Topology& topology,
                                       const std::vector<LoweredExchangePhase>& exchange_phases,
                                       const std::vector<LoweredTileProgram>& tile_programs,
                                       const AllocationIndex& index);

}  // namespace ovu
