#pragma once
// Instruction words in hexadecimal, as they appear in listings, for debug forms and log fields.
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ovu/debug.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/lowering/exchange.hpp"

namespace ovu::lowering {

using debug::HexWords;

inline std::vector<HexWords> hex_rows(const std::vector<exchange::Row>& rows) {
  std::vector<HexWords> hex;
  hex.reserve(rows.size());
  for (const exchange::Row& row : rows) hex.push_back(HexWords{row});
  return hex;
}

inline std::map<std::uint16_t, HexWords> hex_programs(const TileRows& rows) {
  std::map<std::uint16_t, HexWords> hex;
  for (const auto& [tile, words] : rows) hex.emplace(tile, HexWords{words});
  return hex;
}

// The debug form of any printable value, for log fields.
template <class T>
std::string debug_text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace ovu::lowering
