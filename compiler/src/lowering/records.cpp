// Debug forms and small accessors of the lowering records.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "lowering/words_debug.hpp"
#include "ovu/debug.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

std::ostream& operator<<(std::ostream& os, ExchangeAddressing value) {
  switch (value) {
    case ExchangeAddressing::Relative: return os << "Relative";
    case ExchangeAddressing::Absolute: return os << "Absolute";
  }
  // Reached only for a value outside the two named enumerators.
  return os << "ExchangeAddressing(?)";
}

std::ostream& operator<<(std::ostream& os, const ExchangeCost& value) {
  return debug::Record(os, "ExchangeCost")
      .field("launches", value.launches)
      .field("estimated_cycles", value.estimated_cycles)
      .field("payload_words", value.payload_words)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangeGroup& value) {
  return debug::Record(os, "LoweredExchangeGroup")
      .field("source_tile", value.source_tile)
      .field("destination_tiles", value.destination_tiles)
      .field("tensor", value.tensor)
      .field("bytes", value.bytes)
      .field("addressing", value.addressing)
      .field("sender", lowering::HexWords{value.sender})
      .field("receivers", lowering::hex_rows(value.receivers))
      .finish();
}

// Inserting through emplace leaves rows_ sorted by tile, and a repeated tile keeps its first row.
TileRows::TileRows(std::initializer_list<value_type> rows) {
  rows_.reserve(rows.size());
  for (const value_type& row : rows) emplace(row.first, row.second);
}

// rows_ is kept sorted by tile, so a binary search on each pair's tile finds where a tile is or
// would go.
TileRows::const_iterator TileRows::lower_bound(std::uint16_t tile) const {
  return std::ranges::lower_bound(rows_, tile, {}, &value_type::first);
}

TileRows::const_iterator TileRows::find(std::uint16_t tile) const {
  const auto found = lower_bound(tile);
  return found != rows_.end() && found->first == tile ? found : rows_.end();
}

// Throws out_of_range when the tile has no row, unlike find, which returns end().
const ProgramWords& TileRows::at(std::uint16_t tile) const {
  const auto found = find(tile);
  if (found == rows_.end()) throw std::out_of_range("TileRows::at: tile " + std::to_string(tile) + " has no row");
  return found->second;
}

ProgramWords& TileRows::at(std::uint16_t tile) {
  return const_cast<ProgramWords&>(std::as_const(*this).at(tile));  // the rows are this object's own
}

std::pair<TileRows::iterator, bool> TileRows::emplace(std::uint16_t tile, ProgramWords row) {
  // Turns the const position from lower_bound into a mutable one by its offset; an existing tile
  // keeps its row and is reported with false.
  const auto at = rows_.begin() + (lower_bound(tile) - rows_.cbegin());
  if (at != rows_.end() && at->first == tile) return {at, false};
  return {rows_.emplace(at, tile, std::move(row)), true};
}

void TileRows::append(std::uint16_t tile, ProgramWords row) {
  // Tiles arriving in ascending order, as PhaseEncoder::encode supplies them, are pushed at the
  // back; an equal or smaller tile falls back to emplace, which drops a duplicate.
  if (!rows_.empty() && rows_.back().first >= tile) {
    emplace(tile, std::move(row));  // out of order: placed by search, never twice
    return;
  }
  rows_.emplace_back(tile, std::move(row));
}

const ProgramWords& idle_exchange_words() {
  // Never destroyed: steps kept until the process ends may still share it.
  static const ProgramWords* const words = new ProgramWords(IDLE_EXCHANGE_ROW);
  return *words;
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  // A tile without a row in this epoch gets a copy of IDLE_EXCHANGE_ROW, so a row can be asked for
  // any tile.
  if (const auto found = tile_rows.find(tile); found != tile_rows.end()) return found->second.to_vector();
  return {IDLE_EXCHANGE_ROW.begin(), IDLE_EXCHANGE_ROW.end()};
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangeEpoch& value) {
  return debug::Record(os, "LoweredExchangeEpoch")
      .field("groups", value.groups)
      .field("tile_rows", lowering::hex_programs(value.tile_rows))
      .field("cost", value.cost)
      .field("slots", value.slots)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredExchangePhase& value) {
  return debug::Record(os, "LoweredExchangePhase")
      .field("phase", value.phase)
      .field("epochs", value.epochs)
      .field("cost", value.cost)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredComputeCommand& value) {
  return debug::Record(os, "LoweredComputeCommand")
      .field("phase", value.phase)
      .field("command", value.command)
      .field("output_address", value.output_address)
      .field("input_addresses", value.input_addresses)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const LoweredTileStep& value) {
  // Each step kind prints under its own record name, with a Compute step wrapped in Compute(...).
  return std::visit(Overloaded{
                        [&](const LoweredTileStep::Exchange& step) -> std::ostream& {
                          return debug::Record(os, "Exchange")
                              .field("phase", step.phase)
                              .field("epoch", step.epoch)
                              .field("row", lowering::HexWords{step.row})
                              .finish();
                        },
                        [&](const LoweredTileStep::Compute& step) -> std::ostream& {
                          os << "Compute(";
                          return os << step << ')';
                        },
                        [&](const LoweredTileStep::IdleCompute& step) -> std::ostream& {
                          return debug::Record(os, "IdleCompute").field("op", step.op).field("phase", step.phase).finish();
                        },
                    },
                    value.value());
}

std::ostream& operator<<(std::ostream& os, const LoweredTileProgram& value) {
  return debug::Record(os, "LoweredTileProgram").field("tile", value.tile).field("steps", value.steps).finish();
}

}  // namespace ovu
