#pragma once
// The logical-to-physical tile map of the card, the static fabric timing model, and
// the plan builders that use both.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/exchange/error.hpp"
#include "ovu/exchange/plan.hpp"

namespace ovu::exchange {

// Physical id of a logical tile on the 1472-tile card (physical id = row * 64 + column).
[[nodiscard]] std::uint16_t k770_logical_to_physical(std::uint16_t logical);

struct Topology {
  // Physical tile id indexed by logical tile number.
  std::vector<std::uint16_t> logical_to_physical;

  // The 1472-tile card.
  [[nodiscard]] static Topology k770();

  [[nodiscard]] std::size_t tile_count() const { return logical_to_physical.size(); }
  // Fails with Tile(logical) when the tile is beyond the table.
  [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const;

  // Sender and patchable receiver rows moving `count` words between two distinct tiles.
  [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                            std::uint32_t count) const;
  // One sender row and one executable row per receiver; `schedule_offset` delays the
  // whole multicast by that many cycles.
  [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical,
                                                const std::vector<std::uint16_t>& receiver_logical,
                                                std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Topology& topology);

// Timing on physical ids.
// Signed fabric displacement from `source` to `destination`.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the displacement is at least 1, otherwise 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles after a send at which the data reaches the destination's multiplexer (may be negative).
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace ovu::exchange
