#pragma once
// Options of the graph compiler: tile count, exchange window and data arenas.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/schedule.hpp"

namespace ovu {

struct CompilerOptions {
  std::uint16_t tile_count = 64;          // layouts never use more tiles
  std::uint32_t exchange_base = 0x50000;  // start of the exchange window (staging buffers)
  std::uint32_t exchange_limit = 0x58000;  // end (exclusive) of the exchange window
  // Where home regions go, in priority order; the default skips the interleaved region.
  std::vector<MemoryArena> data_arenas = {{0x58000, 0x80000}, {0x88000, 0xE0000}};

  [[nodiscard]] static CompilerOptions defaults() { return CompilerOptions{}; }
  bool operator==(const CompilerOptions&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CompilerOptions& options);

// Lowest byte the exchange window may start at, and highest it may end at.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;

}  // namespace ovu
