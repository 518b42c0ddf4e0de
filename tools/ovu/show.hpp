#pragma once
// A schedule document as text an engineer reads: phases with their commands and transfers, the
// allocations of every tile, and every tile's lowered program with each exchange word decoded
// next to its hex. Shared by `ovu show` and the planning commands' --show.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "ovu/io/schedule_json.hpp"

namespace ovu::tool {

// What to show: one tile and a closed range of phases, or everything.
struct ShowFilter {
  std::optional<std::uint16_t> tile;
  std::uint64_t first_phase = 0;
  std::uint64_t last_phase = UINT64_MAX;  // inclusive
  bool operator==(const ShowFilter&) const = default;
};

// Reads "A..B", "A.." (to the end), "..B" or "A" (one phase) into `filter`; the text of the
// refusal otherwise.
[[nodiscard]] std::string parse_phase_range(const std::string& text, ShowFilter& filter);

// Declares the tile and phase filters on `app` under the names given ("--tile", "--phase").
void add_show_filter_options(CLI::App& app, ShowFilter& filter, const std::string& tile_option,
                             const std::string& phase_option);

// Prints `document` as text to `out`, limited by `filter`.
void print_show(std::ostream& out, const io::ScheduleDocument& document, const ShowFilter& filter);

}  // namespace ovu::tool
