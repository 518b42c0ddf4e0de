/*
 * Builds the JSON export of a schedule as ordered JSON, so each object's members appear in the
 * order they are inserted here. schedule_json walks the layouts, phases, allocations and per-tile
 * peak SRAM in turn. Each phase becomes either an exchange object listing its transfers or a
 * compute object listing its kernel commands, with their specialization keys nested. Allocations
 * carry their kind and their live range. Tensor ids are written as their raw numeric values, and
 * shardings as the text their stream operator prints.
 */
#include "json.hpp"

#include <sstream>

namespace ovu::tool {

namespace {

using Json = nlohmann::ordered_json;

// Goes through the Sharding stream operator, so the JSON spells a sharding exactly as printed
// output does.
std::string sharding_name(Sharding sharding) {
  std::ostringstream os;
  os << sharding;
  return os.str();
}

Json transfer_json(const Transfer& t) {
  return Json{{"source_tile", t.source_tile},
              {"destination_tile", t.destination_tile},
              {"tensor", t.tensor.value},
              {"bytes", t.bytes}};
}

Json command_json(const KernelCommand& c) {
  Json inputs = Json::array();
  for (TensorId id : c.inputs) inputs.push_back(id.value);
  const SpecializationKey& k = c.specialization;
  return Json{{"tile", c.tile},
              {"output", c.output.value},
              {"inputs", inputs},
              {"arguments", c.arguments},
              {"specialization",
               Json{{"operation", k.operation},
                    {"shape", k.shape},
                    {"worker_count", k.worker_count},
                    {"role", k.role},
                    {"alignment", k.alignment}}},
              {"metadata", c.metadata}};
}

Json phase_json(std::size_t index, const Phase& phase) {
  if (const auto* exchange = phase.exchange()) {
    Json transfers = Json::array();
    for (const Transfer& t : exchange->transfers) transfers.push_back(transfer_json(t));
    return Json{{"index", index}, {"kind", "exchange"}, {"transfers", transfers}};
  }
  // Any phase that is not an exchange is written as a compute phase.
  const auto* compute = phase.compute();
  Json commands = Json::array();
  for (const KernelCommand& c : compute->commands) commands.push_back(command_json(c));
  return Json{{"index", index}, {"kind", "compute"}, {"op", compute->op.value}, {"commands", commands}};
}

Json allocation_json(const Allocation& a) {
  // A staging allocation also records the phase whose exchange it stages; a home allocation
  // records only its type.
  Json kind = a.kind.is_home() ? Json{{"type", "home"}}
                               : Json{{"type", "exchange_staging"}, {"phase", *a.kind.staging_phase()}};
  // A resident region's end does not fit a JSON number consumers read as double: spell it out.
  Json until = a.live_until == RESIDENT ? Json("resident") : Json(a.live_until);
  return Json{{"tensor", a.tensor.value}, {"tile", a.tile},           {"address", a.address},
              {"size", a.size},           {"live_from", a.live_from}, {"live_until", until},
              {"kind", kind}};
}

}  // namespace

Json schedule_json(const Schedule& schedule) {
  Json layouts = Json::array();
  for (const Layout& l : schedule.layouts) {
    layouts.push_back(Json{{"tensor", l.tensor.value},
                           {"tiles", l.tiles},
                           {"sharding", sharding_name(l.sharding)},
                           {"alignment", l.alignment}});
  }
  Json phases = Json::array();
  // Each phase's index is its position in schedule.phases, written into its own object so that
  // consumers need not count.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) phases.push_back(phase_json(p, schedule.phases[p]));
  Json allocations = Json::array();
  for (const Allocation& a : schedule.allocations) allocations.push_back(allocation_json(a));
  Json peaks = Json::array();
  // peak_sram becomes a list of tile and byte pairs rather than an object keyed by tile.
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks.push_back(Json{{"tile", tile}, {"bytes", bytes}});
  return Json{{"tile_count", schedule.tile_count},
              {"layouts", layouts},
              {"phases", phases},
              {"allocations", allocations},
              {"peak_sram", peaks}};
}

}  // namespace ovu::tool
