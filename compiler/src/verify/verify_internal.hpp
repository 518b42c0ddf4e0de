#pragma once
// Helpers shared by the verifier's checks; not installed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ovu/schedule.hpp"
#include "ovu/verify/decode.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::verify_detail {

void sort_findings(std::vector<Finding>& findings);

// "resident" for the all-ones end, the number otherwise.
std::string phase_text(std::uint64_t phase);

// Allocations of each tile, ordered by (address, allocation index), answering "which allocation
// holds these bytes live at this phase" for address bindings. The order is built on the first
// query: only address bindings ask, and most schedules have none.
class TileRegions {
 public:
  TileRegions(const std::vector<Allocation>& allocations, std::uint16_t tile_count)
      : allocations_(allocations), tile_count_(tile_count) {}
  // The first allocation (by address, then list order) on `tile` with a non-empty lifetime
  // covering `phase` whose bytes contain [address, address + size); nullptr when none.
  [[nodiscard]] const Allocation* live_container(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                                 std::uint64_t phase) const;

 private:
  void build() const;

  const std::vector<Allocation>& allocations_;
  std::uint16_t tile_count_ = 0;
  mutable bool built_ = false;
  mutable std::vector<std::vector<std::uint32_t>> by_tile_;  // allocation indices sorted by address
};

// True when the lifetime [live_from, live_until) is empty: the allocation only binds an address.
[[nodiscard]] constexpr bool is_binding(const Allocation& a) { return a.live_until <= a.live_from; }

// The word decoder is public (ovu/verify/decode.hpp) so that the card simulator executes the
// words the verifier checks; the checks use it under these names.
using ovu::DecodedProgram;
using ovu::DecodedReceive;
using ovu::DecodedSend;
using ovu::DecodeFailure;
using ovu::decode_exchange_program;

}  // namespace ovu::verify_detail
