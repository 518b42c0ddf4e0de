#pragma once
// Debug rendering of instruction words in hexadecimal, as they appear in listings.
#include <cstdint>
#include <ostream>
#include <span>

#include <fmt/format.h>

namespace ovu::exchange::detail {

struct HexWords {
  std::span<const std::uint32_t> words;
};

inline std::ostream& operator<<(std::ostream& os, const HexWords& hex) {
  os << '[';
  for (std::size_t i = 0; i < hex.words.size(); ++i) {
    if (i != 0) os << ", ";
    os << fmt::format("0x{:08X}", hex.words[i]);
  }
  return os << ']';
}

}  // namespace ovu::exchange::detail
