#pragma once
// Execution of one lowered exchange epoch from its instruction words.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ovu/exchange/topology.hpp"
#include "ovu/sim/card.hpp"

namespace ovu::sim::detail {

struct EpochRows {
  std::uint64_t phase = 0;
  std::uint64_t epoch = 0;
  // The composed program of every tile that takes part, ascending by tile.
  std::vector<std::pair<std::uint16_t, std::span<const std::uint32_t>>> programs;
};

struct EpochOutcome {
  std::uint64_t cycles = 0;         // the longest program's cycles: the epoch's length
  std::uint64_t payload_bytes = 0;  // bytes delivered, each receiver counted
  std::uint16_t busiest_tile = 0;   // the tile that sends and receives the most bytes (lowest on ties)
};

// Physical tile ids of the card's logical tiles, and back.
struct TileMap {
  explicit TileMap(const exchange::Topology& topology);
  std::vector<std::uint16_t> physical;  // by logical tile
  std::vector<std::uint32_t> logical;   // by physical id; NO_TILE where no logical tile runs
  static constexpr std::uint32_t NO_TILE = 0xFFFFFFFF;
};

// Runs the epoch's sends and receives on the fabric timing model, event by event: a send takes
// the bytes at its address when it fires, every receive it reaches stores them at the receive's
// address, and a tile's later sends read what it received earlier in the epoch.
[[nodiscard]] Result<EpochOutcome> execute_epoch(Card& card, const TileMap& tiles, const EpochRows& rows);

}  // namespace ovu::sim::detail
