#pragma once
// A plan's SRAM as one self-contained HTML page: per tile, address against phase with every
// allocation a rectangle, the exchange window and named SRAM regions as bands, a tile picker and
// a heat map of peak use over the whole card. The page needs no network and no other file.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/inspect/names.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu::inspect {

// A named address range drawn behind the allocations.
struct SramBand {
  std::string name{};
  std::uint32_t base = 0;
  std::uint32_t limit = 0;  // exclusive
  bool operator==(const SramBand&) const = default;
};

// The tile SRAM map: the exchange window [exchange_base, exchange_limit), ordinary low memory up to
// 0x80000, interleaved memory [0x80000, 0x88000) and ordinary high memory up to 0xE8000.
[[nodiscard]] std::vector<SramBand> ovu21_sram_bands(std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE,
                                                     std::uint32_t exchange_limit = EXCHANGE_WINDOW_LIMIT);

struct MapOptions {
  std::string title = "ovu SRAM map";
  std::vector<SramBand> bands = ovu21_sram_bands();
  PlanNames names{};
  bool operator==(const MapOptions&) const = default;
};

// The page for `schedule`, tiles placed on the card by `topology`. The data behind the drawing is
// embedded as JSON in the element with id "ovu-map-data". Fails when an allocation names a tile at
// or beyond `tile_count`, or a tile is not on the topology.
[[nodiscard]] Result<std::string> sram_map_html(const Schedule& schedule, const exchange::Topology& topology,
                                                const MapOptions& options);

std::ostream& operator<<(std::ostream& os, const SramBand& value);
std::ostream& operator<<(std::ostream& os, const MapOptions& value);

}  // namespace ovu::inspect
