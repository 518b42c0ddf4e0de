#pragma once
// Lowered exchange phases: the encoded groups of each exchange phase, the composed exchange
// program of every participating tile, and the phase's cost. Produced by
// `Schedule::lower_exchanges`.
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <ostream>
#include <vector>

#include "ovu/exchange/instruction.hpp"
#include "ovu/lowering/program_words.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

class AllocationIndex;

// The program of a tile that takes no part in an epoch. No word is timed, so it lasts 0 cycles
// and is never padded to the horizon.
inline constexpr exchange::Row IDLE_EXCHANGE_ROW = {0x40C00000, 0x41800001, exchange::ROW_RETURN, 0, 0, 0, 0, 0, 0};
// IDLE_EXCHANGE_ROW as shared words: every idle step of every program holds this one block.
[[nodiscard]] const ProgramWords& idle_exchange_words();

// How the rows address SRAM. Lowering produces only Absolute.
enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };
std::ostream& operator<<(std::ostream& os, ExchangeAddressing value);

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 for a phase with at least one group, else 0
  std::uint64_t estimated_cycles = 0;  // the horizon every program of the epoch lasts
  std::uint64_t payload_words = 0;     // words per group, a multicast counted once
  bool operator==(const ExchangeCost&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExchangeCost& value);

// One multicast (or point-to-point) send, with address-patched rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor;
  std::uint32_t bytes = 0;  // delivered to each destination
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  // one per destination, in destination order
  bool operator==(const LoweredExchangeGroup&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangeGroup& value);

// The composed programs of an epoch's tiles, ascending by tile, looked up like a map. One sorted
// list rather than a tree: a whole-card lowering holds hundreds of thousands of rows, and a tree
// node per row cost more memory than most rows hold. Each program's words are shared with the
// tile-program steps that run it.
class TileRows {
 public:
  using value_type = std::pair<std::uint16_t, ProgramWords>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  TileRows() = default;
  // Rows in any order; of two rows for one tile the first is kept, as a map would.
  TileRows(std::initializer_list<value_type> rows);

  [[nodiscard]] const_iterator begin() const { return rows_.begin(); }
  [[nodiscard]] const_iterator end() const { return rows_.end(); }
  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool empty() const { return rows_.empty(); }

  // The first row of a tile at or above `tile`.
  [[nodiscard]] const_iterator lower_bound(std::uint16_t tile) const;
  [[nodiscard]] const_iterator find(std::uint16_t tile) const;
  [[nodiscard]] bool contains(std::uint16_t tile) const { return find(tile) != end(); }
  // The tile's row; throws std::out_of_range when it has none, as a map would.
  [[nodiscard]] const ProgramWords& at(std::uint16_t tile) const;
  [[nodiscard]] ProgramWords& at(std::uint16_t tile);

  // Adds the tile's row in its place; false, changing nothing, when the tile has one.
  std::pair<iterator, bool> emplace(std::uint16_t tile, ProgramWords row);
  // Adds a row for a tile above every tile held: lowering composes rows in tile order.
  void append(std::uint16_t tile, ProgramWords row);
  void reserve(std::size_t rows) { rows_.reserve(rows); }

  bool operator==(const TileRows&) const = default;

 private:
  std::vector<value_type> rows_;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slots in order, groups within a slot in order
  // The composed program of every tile that sends or receives, ascending by tile.
  TileRows tile_rows;
  ExchangeCost cost;
  // Number of time slots the groups run in: groups of one slot touch disjoint tiles.
  std::uint32_t slots = 0;

  // A copy of the tile's program, or the idle row when the tile takes no part.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangeEpoch& value);

struct LoweredExchangePhase {
  std::uint64_t phase = 0;                    // index of the exchange phase in the schedule
  std::vector<LoweredExchangeEpoch> epochs;  // one when the phase has a group, else none
  ExchangeCost cost;                          // equal to the epoch's cost
  bool operator==(const LoweredExchangePhase&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LoweredExchangePhase& value);

// `schedule.lower_exchanges(topology)` with the schedule's allocation index built by the caller
// (`AllocationIndex(schedule.allocations)`), who may hand the same index to the tile-program
// lowering after it instead of building a second one.
[[nodiscard]] Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                                        const exchange::Topology& topology,
                                                                        const AllocationIndex& index);

}  // namespace ovu
