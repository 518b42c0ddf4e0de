#pragma once
// `--summary-json FILE`: the figures a command prints, as one JSON object for scripts.
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "ovu/io/schedule_json.hpp"
#include "ovu/schedule.hpp"

namespace ovu::tool {

// What the verifier found, for the summary.
struct VerifyCounts {
  std::size_t errors = 0;
  std::size_t information = 0;
};

// The schedule's totals (the lines print_schedule_totals prints), its peak live bytes (the most bytes
// live at once on one tile, as the SRAM map colours it), with `lowered` the lowering's totals and with
// `verified` the verifier's counts.
[[nodiscard]] nlohmann::ordered_json summary_json(const Schedule& schedule, const io::LoweredPrograms* lowered,
                                                  const std::optional<VerifyCounts>& verified);

// Writes `summary` to `path`; false, with the reason on `err`, when it cannot be written.
bool write_summary_json(const std::string& path, const nlohmann::ordered_json& summary, std::ostream& err);

}  // namespace ovu::tool
