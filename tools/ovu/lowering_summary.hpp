#pragma once
// Text summary of lowered exchange phases and tile programs.
#include <ostream>
#include <vector>

#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"

namespace ovu::tool {

// Per exchange phase: groups, slots, launches, horizon cycles and payload words.
void print_lowered_exchanges(std::ostream& out, const std::vector<LoweredExchangePhase>& phases);
// Number of tile programs and of their steps by kind.
void print_tile_programs(std::ostream& out, const std::vector<LoweredTileProgram>& programs);

}  // namespace ovu::tool
