#pragma once
// Helpers shared by the verifier's checks; not installed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ovu/lowering/allocation_index.hpp"
#include "ovu/schedule.hpp"
#include "ovu/verify/decode.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::verify_detail {

void sort_findings(std::vector<Finding>& findings);

// "resident" for the all-ones end, the number otherwise.
std::string phase_text(std::uint64_t phase);

// The allocations of each tile with a non-empty lifetime, for the clobber sweep and for "which
// allocation holds these bytes live at this phase" of address bindings. Built on the first query,
// in two counting passes into one array of positions (no per-tile lists, no sorting): a whole
// card has about a million allocations.
class TileRegions {
 public:
  TileRegions(const std::vector<Allocation>& allocations, std::uint16_t tile_count)
      : allocations_(allocations), tile_count_(tile_count) {}
  // An allocation on `tile` with a non-empty lifetime covering `phase` whose bytes contain
  // [address, address + size); nullptr when none.
  [[nodiscard]] const Allocation* live_container(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                                 std::uint64_t phase) const;
  // The positions of the tile's allocations with a non-empty lifetime, in list order.
  [[nodiscard]] std::span<const std::uint32_t> on_tile(std::uint16_t tile) const;

 private:
  void build() const;

  const std::vector<Allocation>& allocations_;
  std::uint16_t tile_count_ = 0;
  mutable bool built_ = false;
  mutable std::vector<std::uint32_t> start_;    // tile t's members are members_[start_[t], start_[t + 1])
  mutable std::vector<std::uint32_t> members_;  // allocation indices, tile after tile, in list order
};

// True when the lifetime [live_from, live_until) is empty: the allocation only binds an address.
[[nodiscard]] constexpr bool is_binding(const Allocation& a) { return a.live_until <= a.live_from; }

// Where every operand of a schedule lies by the lowering's address rules, resolved once and read
// by both verifiers in phase order: for each transfer of an exchange phase, in order, the staging
// buffer its destination receives into (the first of exactly that phase) and the region its
// source sends from (`AllocationIndex::sending_source`); for each command of a compute phase, in
// order, where each input is read (a staged copy received for it, marked STAGED, else home) and
// then its output's first Home allocation. Entries are positions in the schedule's allocation
// list, NONE where the rules find nothing. A whole card resolves about three million operands,
// each a lookup in a table far larger than the caches: done once instead of once per verifier.
struct ResolvedOperands {
  static constexpr std::uint32_t NONE = 0xFFFFFFFFU;
  static constexpr std::uint32_t STAGED = 0x80000000U;  // positions fit 31 bits (AllocationRun)
  std::vector<std::uint32_t> transfers;  // two per transfer: staging, then source
  std::vector<std::uint32_t> operands;   // per command: its inputs, then its output
  // Per phase, where its entries start and end in `transfers` (exchange) or `operands` (compute).
  std::vector<std::size_t> phase_start;
  std::vector<std::size_t> phase_end;

  // The allocation an entry names, or nullptr for NONE.
  [[nodiscard]] static const Allocation* region(const Schedule& schedule, std::uint32_t entry) {
    return entry == NONE ? nullptr : &schedule.allocations[entry & ~STAGED];
  }
  [[nodiscard]] static bool staged(std::uint32_t entry) { return entry != NONE && (entry & STAGED) != 0; }
};

[[nodiscard]] ResolvedOperands resolve_operands(const Schedule& schedule, const AllocationIndex& index);

// The findings of `verify` and of `verify_lowered`, unsorted, from operands already resolved.
[[nodiscard]] std::vector<Finding> check_schedule(const Schedule& schedule, const ResolvedOperands& resolved);
[[nodiscard]] std::vector<Finding> check_lowered(const Schedule& schedule, const exchange::Topology& topology,
                                                 const std::vector<LoweredExchangePhase>& exchange_phases,
                                                 const std::vector<LoweredTileProgram>& tile_programs,
                                                 const ResolvedOperands& resolved);

// Starts loading the allocation an entry names, for a loop reading entries in order. Inlined by
// force: the compiler drops calls to a function that does nothing but prefetch.
[[gnu::always_inline]] inline void prefetch_region(const Schedule& schedule, std::uint32_t entry) {
  if (entry != ResolvedOperands::NONE) __builtin_prefetch(&schedule.allocations[entry & ~ResolvedOperands::STAGED]);
}

// The word decoder is public (ovu/verify/decode.hpp) so that the card simulator executes the
// words the verifier checks; the checks use it under these names.
using ovu::DecodedProgram;
using ovu::DecodedReceive;
using ovu::DecodedSend;
using ovu::DecodeFailure;
using ovu::decode_exchange_program;

}  // namespace ovu::verify_detail
