#pragma once
// Helpers shared by the verifier's checks; not installed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ovu/schedule.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::verify_detail {

void sort_findings(std::vector<Finding>& findings);

// "resident" for the all-ones end, the number otherwise.
std::string phase_text(std::uint64_t phase);

// Allocations of each tile, ordered by (address, allocation index), answering "which allocation
// holds these bytes live at this phase" for address bindings.
class TileRegions {
 public:
  TileRegions(const std::vector<Allocation>& allocations, std::uint16_t tile_count);
  // The first allocation (by address, then list order) on `tile` with a non-empty lifetime
  // covering `phase` whose bytes contain [address, address + size); nullptr when none.
  [[nodiscard]] const Allocation* live_container(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                                 std::uint64_t phase) const;

 private:
  const std::vector<Allocation>& allocations_;
  std::vector<std::vector<std::uint32_t>> by_tile_;  // allocation indices sorted by address
};

// True when the lifetime [live_from, live_until) is empty: the allocation only binds an address.
[[nodiscard]] constexpr bool is_binding(const Allocation& a) { return a.live_until <= a.live_from; }

// One run of words a tile sends: starting cycle, words, and source byte address.
struct DecodedSend {
  std::uint64_t cycle = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::uint32_t direction = 0;
  std::size_t word = 0;  // index of the send word
  bool operator==(const DecodedSend&) const = default;
};

// One receive: the cycle at which the tile listens at its multiplexer, the physical id of the
// tile it listens to, the words it takes and the byte address they land at.
struct DecodedReceive {
  std::uint64_t listen_cycle = 0;
  std::uint32_t source_physical = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  std::size_t word = 0;  // index of the source-select word
  // Empty when the receive-buffer word's timing agrees with the count; otherwise why not.
  std::string inconsistency;
  bool operator==(const DecodedReceive&) const = default;
};

struct DecodedProgram {
  std::vector<DecodedSend> sends;
  std::vector<DecodedReceive> receives;
  std::uint64_t cycles = 0;  // sum of the advances of all words
  bool operator==(const DecodedProgram&) const = default;
};

struct DecodeFailure {
  std::size_t word = 0;
  std::string message;
  bool operator==(const DecodeFailure&) const = default;
};

// Decodes one composed exchange program (entry word, bodies of sender and receiver rows, an
// optional padding delay, return word, then only zero words). `receiver_phase` is twice the
// physical row of the tile running it, which the receive-buffer word's timing depends on.
[[nodiscard]] std::expected<DecodedProgram, DecodeFailure> decode_exchange_program(
    std::span<const std::uint32_t> words, std::uint32_t receiver_phase);

}  // namespace ovu::verify_detail
