#include "ovu/inspect/sram_map.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "map_page.hpp"
#include "ovu/debug.hpp"
#include "ovu/inspect/live_sram.hpp"
#include "ovu/memory/policy.hpp"
#include "ovu/result.hpp"

namespace ovu::inspect {

namespace {

using Json = nlohmann::ordered_json;

using detail::CARD_COLUMNS;

// The length of the well-formed UTF-8 character starting at text[i], or 0 when the bytes there
// are not one (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut off).
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U; };
  const unsigned lead = byte(i);
  const auto continuation = [&](std::size_t k, unsigned low = 0x80, unsigned high = 0xBF) {
    return byte(k) >= low && byte(k) <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(i + 1, low, high) && continuation(i + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(i + 1, low, high) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
  }
  return 0;
}

// Text for the page's markup: the HTML special characters escaped, and every byte that does not
// belong to a well-formed UTF-8 character replaced by U+FFFD, so the page stays valid UTF-8
// whatever the title holds (the embedded JSON is written with the same replacement).
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// JSON text that can sit inside a <script> element: '<' only occurs inside strings, where
// \u003c means the same character, so no "</script>" or "<!--" can end the element early.
std::string script_safe(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

Json phase_json(const Schedule& schedule, std::size_t p, const PlanNames& names) {
  const Phase& phase = schedule.phases[p];
  if (const auto* exchange = phase.exchange()) {
    return Json{{"kind", "exchange"}, {"transfers", exchange->transfers.size()}};
  }
  const Phase::Compute& compute = *phase.compute();
  Json json{{"kind", "compute"}, {"op", compute.op.value}, {"commands", compute.commands.size()}};
  if (const std::string* name = detail::find_name(names, compute.op)) json["name"] = *name;
  if (!compute.commands.empty()) json["kernel"] = compute.commands.front().specialization.operation;
  return json;
}

// One allocation as a row: [tensor, tile, address, size, live_from, live_until or null when
// resident, kind ("home", "staging" or "resident"), staging phase or null].
Json allocation_row(const Allocation& a) {
  const auto staging = a.kind.staging_phase();
  const char* kind = staging ? "staging" : (a.live_until == RESIDENT ? "resident" : "home");
  return Json::array({a.tensor.value, a.tile, a.address, a.size, a.live_from,
                      a.live_until == RESIDENT ? Json(nullptr) : Json(a.live_until), kind,
                      staging ? Json(*staging) : Json(nullptr)});
}

}  // namespace

std::vector<SramBand> ovu21_sram_bands(std::uint32_t exchange_base, std::uint32_t exchange_limit) {
  return {SramBand{"exchange window", exchange_base, exchange_limit},
          SramBand{"ordinary low", LOW_MEMORY_BASE, OVU21_INTERLEAVED_MEMORY_BASE},
          SramBand{"interleaved", OVU21_INTERLEAVED_MEMORY_BASE, OVU21_INTERLEAVED_MEMORY_LIMIT},
          SramBand{"ordinary high", OVU21_INTERLEAVED_MEMORY_LIMIT, OVU21_MAX_DATA_LIMIT}};
}

Result<std::string> sram_map_html(const Schedule& schedule, const exchange::Topology& topology,
                                  const MapOptions& options) {
  if (schedule.tile_count > topology.tile_count()) {
    return graph_error(fmt::format("the schedule has {} tiles, more than the {} tiles of the card", schedule.tile_count,
                                   topology.tile_count()));
  }
  OVU_ASSIGN_OR_RETURN(const std::vector<TileLiveSram> live, live_sram(schedule));

  // The whole card is drawn, so the overview needs its extent, not only the schedule's tiles.
  std::uint32_t card_cells = CARD_COLUMNS;
  for (std::uint16_t physical : topology.logical_to_physical) card_cells = std::max<std::uint32_t>(card_cells, physical + 1U);
  Json tiles = Json::array();
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    OVU_ASSIGN_OR_RETURN(const std::uint16_t physical, topology.physical(tile));
    Json changes = Json::array();
    for (const LiveSramChange& change : live[tile].changes) changes.push_back(Json::array({change.phase, change.bytes}));
    const auto producer_peak = schedule.peak_sram.find(tile);
    tiles.push_back(Json{{"physical", physical},
                         {"peak", live[tile].peak_bytes},
                         {"producer_peak", producer_peak == schedule.peak_sram.end() ? Json(nullptr) : Json(producer_peak->second)},
                         {"live", std::move(changes)}});
  }
  Json phases = Json::array();
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) phases.push_back(phase_json(schedule, p, options.names));
  Json bands = Json::array();
  for (const SramBand& band : options.bands) bands.push_back(Json{{"name", band.name}, {"base", band.base}, {"limit", band.limit}});
  // Landmarks drawn on every tile's address axis, whatever the tile holds: the exchange window and
  // interleaved memory as ranges, the end of tile SRAM as a line.
  Json marks = Json::array();
  for (const SramBand& band : options.bands) {
    if (band.name == "exchange window" || band.name == "interleaved") {
      marks.push_back(Json{{"name", band.name == "interleaved" ? "interleaved memory" : band.name},
                           {"base", band.base},
                           {"limit", band.limit}});
    }
  }
  marks.push_back(Json{{"name", "end of SRAM"}, {"base", OVU21_MAX_DATA_LIMIT}, {"limit", OVU21_MAX_DATA_LIMIT}});
  Json tensor_names = Json::object();
  for (const auto& [id, name] : options.names.tensors) tensor_names[std::to_string(id.value)] = name;
  Json allocations = Json::array();
  for (const Allocation& a : schedule.allocations) allocations.push_back(allocation_row(a));

  const Json data{{"format", 1},
                  {"title", options.title},
                  {"tile_count", schedule.tile_count},
                  {"card_columns", CARD_COLUMNS},
                  {"card_rows", (card_cells + CARD_COLUMNS - 1) / CARD_COLUMNS},
                  {"phases", std::move(phases)},
                  {"bands", std::move(bands)},
                  {"marks", std::move(marks)},
                  {"sram_bytes", OVU21_MAX_DATA_LIMIT},
                  {"tiles", std::move(tiles)},
                  {"tensor_names", std::move(tensor_names)},
                  {"allocation_columns",
                   Json::array({"tensor", "tile", "address", "size", "live_from", "live_until", "kind", "staging_phase"})},
                  {"allocations", std::move(allocations)}};

  std::string page;
  const std::string title = html_escape(options.title);
  const std::string json = script_safe(data);
  page.reserve(detail::MAP_PAGE_HEAD.size() + detail::MAP_PAGE_BODY.size() + detail::MAP_PAGE_SCRIPT.size() +
               json.size() + 2 * title.size() + 256);
  page += detail::MAP_PAGE_HEAD;
  page += "<title>";
  page += title;
  page += "</title>\n";
  page += detail::MAP_PAGE_STYLE;
  page += "</head>\n<body>\n<h1>";
  page += title;
  page += "</h1>\n";
  page += detail::MAP_PAGE_BODY;
  page += "<script type=\"application/json\" id=\"ovu-map-data\">";
  page += json;
  page += "</script>\n<script>\n";
  page += detail::MAP_PAGE_SCRIPT;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

std::ostream& operator<<(std::ostream& os, const SramBand& value) {
  return debug::Record(os, "SramBand")
      .field("name", value.name)
      .field("base", value.base)
      .field("limit", value.limit)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const MapOptions& value) {
  return debug::Record(os, "MapOptions")
      .field("title", value.title)
      .field("bands", value.bands)
      .field("tensor_names", value.names.tensors.size())
      .field("operation_names", value.names.operations.size())
      .finish();
}

}  // namespace ovu::inspect
