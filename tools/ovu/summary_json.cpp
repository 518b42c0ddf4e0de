/*
 * Builds the JSON object of figures that scripts read after a planning command, and writes it to a
 * file. summary_json counts phases, kernel commands, transfers and allocations, then adds the
 * largest whole-schedule resident footprint, the peak live bytes from inspect::live_sram and the
 * largest peak_sram entry. With lowered programs it adds their totals, and with verifier counts a
 * verification block. nlohmann::ordered_json keeps the keys in insertion order, and
 * write_summary_json dumps them with two-space indentation.
 */
#include "summary_json.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "ovu/inspect/live_sram.hpp"

namespace ovu::tool {

using Json = nlohmann::ordered_json;

Json summary_json(const Schedule& schedule, const io::LoweredPrograms* lowered,
                  const std::optional<VerifyCounts>& verified) {
  std::size_t compute = 0;
  std::size_t commands = 0;
  std::size_t transfers = 0;
  // Only compute phases are counted directly; exchange_phases is the rest, so any phase that is
  // not compute counts as an exchange.
  for (const Phase& phase : schedule.phases) {
    if (const auto* p = phase.compute()) {
      ++compute;
      commands += p->commands.size();
    } else if (const auto* p = phase.exchange()) {
      transfers += p->transfers.size();
    }
  }
  const auto homes = static_cast<std::size_t>(
      std::ranges::count_if(schedule.allocations, [](const Allocation& a) { return a.kind.is_home(); }));
  Json summary{{"tiles", schedule.tile_count},
               {"phases", schedule.phases.size()},
               {"compute_phases", compute},
               {"exchange_phases", schedule.phases.size() - compute},
               {"allocations", schedule.allocations.size()},
               {"home_allocations", homes},
               {"staging_allocations", schedule.allocations.size() - homes},
               {"transfers", transfers},
               {"kernel_commands", commands}};
  // Only home allocations live from phase 0 until RESIDENT are summed per tile. Two of 4096 and
  // 1024 bytes on tile 2 give resident[2] = 5120. The map orders tiles, so on a tie max_element
  // keeps the lowest tile.
  std::map<std::uint16_t, std::uint64_t> resident;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && a.live_from == 0 && a.live_until == RESIDENT) resident[a.tile] += a.size;
  }
  const auto most = std::ranges::max_element(resident, {}, [](const auto& entry) { return entry.second; });
  // With no such allocation both fields are JSON null rather than zero, so a script can tell an
  // absent figure from an empty one.
  summary["largest_resident_bytes"] = most == resident.end() ? Json(nullptr) : Json(most->second);
  summary["largest_resident_tile"] = most == resident.end() ? Json(nullptr) : Json(most->first);
  // The peak live keys appear only when live_sram yields a result; otherwise they are left out of
  // the object entirely.
  if (const auto live = inspect::live_sram(schedule)) {
    const inspect::PeakLiveSram peak = inspect::peak_live_sram(*live);
    summary["peak_live_bytes"] = peak.bytes;
    summary["peak_live_tile"] = peak.tile;
  }
  const auto producer = std::ranges::max_element(schedule.peak_sram, {}, [](const auto& e) { return e.second; });
  summary["largest_producer_peak_bytes"] =
      producer == schedule.peak_sram.end() ? Json(nullptr) : Json(producer->second);
  if (lowered != nullptr) {
    std::uint64_t launches = 0;
    std::uint64_t cycles = 0;
    std::uint64_t payload = 0;
    // Launches, cycles and payload words are summed over every exchange phase; the sum of
    // estimated cycles is what horizon_cycles reports.
    for (const LoweredExchangePhase& phase : lowered->exchange_phases) {
      launches += phase.cost.launches;
      cycles += phase.cost.estimated_cycles;
      payload += phase.cost.payload_words;
    }
    std::size_t steps = 0;
    std::size_t exchange = 0;
    std::size_t invocations = 0;
    std::size_t idle = 0;
    for (const LoweredTileProgram& program : lowered->tile_programs) {
      steps += program.steps.size();
      for (const LoweredTileStep& step : program.steps) {
        // Each accessor is tested on its own, so the three tallies count independently and need
        // not add up to steps.
        exchange += step.exchange() != nullptr ? 1 : 0;
        invocations += step.compute() != nullptr ? 1 : 0;
        idle += step.idle_compute() != nullptr ? 1 : 0;
      }
    }
    summary["lowered"] = Json{{"exchange_phases", lowered->exchange_phases.size()},
                              {"launches", launches},
                              {"horizon_cycles", cycles},
                              {"payload_words", payload},
                              {"tile_programs", lowered->tile_programs.size()},
                              {"steps", steps},
                              {"exchange_steps", exchange},
                              {"kernel_invocations", invocations},
                              {"idle_compute_steps", idle}};
  }
  if (verified) {
    // "sound" is true exactly when there are no errors; information findings never change it.
    summary["verification"] = Json{{"sound", verified->errors == 0},
                                   {"errors", verified->errors},
                                   {"information", verified->information}};
  }
  return summary;
}

bool write_summary_json(const std::string& path, const Json& summary, std::ostream& err) {
  std::ofstream file(path);
  // The object is written only when the file opened. close() flushes the stream, so a failure to
  // open, write or flush sets the state checked next, and each case gives the same message and
  // false.
  if (file) file << summary.dump(2) << '\n';
  file.close();
  if (!file) {
    fmt::print(err, "error: cannot write the summary to {}\n", path);
    return false;
  }
  return true;
}

}  // namespace ovu::tool
