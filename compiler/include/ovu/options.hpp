#pragma once
// Options of the graph compiler: tile count, exchange window and data arenas.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

struct CompilerOptions {
  std::uint16_t tile_count = 64;          // layouts never use more tiles
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;    // start of the exchange window (staging buffers)
  std::uint32_t exchange_limit = EXCHANGE_WINDOW_LIMIT;  // end (exclusive) of the exchange window
  // Where home regions go, in priority order; the default skips the interleaved region.
  std::vector<MemoryArena> data_arenas = {{LOW_MEMORY_BASE, LOW_MEMORY_LIMIT}, {HIGH_MEMORY_BASE, 0xE0000}};

  bool operator==(const CompilerOptions&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CompilerOptions& options);

}  // namespace ovu
