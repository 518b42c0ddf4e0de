// Export of a schedule and its lowered programs as ordered JSON: keys in a fixed order, lists in
// schedule order, so two documents compare with diff.
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "ovu/debug.hpp"
#include "ovu/io/schedule_json.hpp"

namespace ovu::io {

namespace {

using Json = nlohmann::ordered_json;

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

Json tensors_json(const std::vector<TensorId>& ids) {
  Json list = Json::array();
  for (TensorId id : ids) list.push_back(id.value);
  return list;
}

Json specialization_json(const SpecializationKey& k) {
  return Json{{"operation", k.operation},
              {"shape", k.shape},
              {"worker_count", k.worker_count},
              {"role", k.role},
              {"alignment", k.alignment}};
}

// An object of text values in key order.
Json metadata_json(const CommandMetadata& metadata) {
  Json object = Json::object();
  for (const auto& [key, value] : metadata) object[key] = value;
  return object;
}

Json command_json(const KernelCommand& c) {
  return Json{{"tile", c.tile},
              {"output", c.output.value},
              {"inputs", tensors_json(c.inputs)},
              {"arguments", c.arguments},
              {"specialization", specialization_json(c.specialization)},
              {"metadata", metadata_json(c.metadata)}};
}

Json phase_json(std::size_t index, const Phase& phase) {
  if (const auto* exchange = phase.exchange()) {
    Json transfers = Json::array();
    for (const Transfer& t : exchange->transfers) transfers.push_back(transfer_json(t));
    return Json{{"index", index}, {"kind", "exchange"}, {"transfers", transfers}};
  }
  const auto* compute = phase.compute();
  Json commands = Json::array();
  for (const KernelCommand& c : compute->commands) commands.push_back(command_json(c));
  return Json{{"index", index}, {"kind", "compute"}, {"op", compute->op.value}, {"commands", commands}};
}

Json allocation_json(const Allocation& a) {
  Json kind = a.kind.is_home() ? Json{{"type", "home"}}
                               : Json{{"type", "exchange_staging"}, {"phase", *a.kind.staging_phase()}};
  // A resident region's end does not fit a JSON number consumers read as double: spell it out.
  Json until = a.live_until == RESIDENT ? Json("resident") : Json(a.live_until);
  Json json{{"tensor", a.tensor.value}, {"tile", a.tile},           {"address", a.address},
            {"size", a.size},           {"live_from", a.live_from}, {"live_until", until},
            {"kind", kind}};
  // Written only for an alias, so documents of plans without aliases keep their form.
  if (a.alias_of) json["alias_of"] = a.alias_of->value;
  return json;
}

// Instruction words as "0x41800003": the form the exchange format is read in.
Json words_json(std::span<const std::uint32_t> words) {
  Json list = Json::array();
  for (std::uint32_t word : words) list.push_back(fmt::format("0x{:08x}", word));
  return list;
}

Json cost_json(const ExchangeCost& cost) {
  return Json{{"launches", cost.launches},
              {"estimated_cycles", cost.estimated_cycles},
              {"payload_words", cost.payload_words}};
}

Json group_json(const LoweredExchangeGroup& g) {
  Json receivers = Json::array();
  for (const auto& row : g.receivers) receivers.push_back(words_json(row));
  return Json{{"source_tile", g.source_tile},
              {"destination_tiles", g.destination_tiles},
              {"tensor", g.tensor.value},
              {"bytes", g.bytes},
              {"addressing", g.addressing == ExchangeAddressing::Absolute ? "absolute" : "relative"},
              {"sender", words_json(g.sender)},
              {"receivers", receivers}};
}

Json epoch_json(const LoweredExchangeEpoch& epoch) {
  Json groups = Json::array();
  for (const auto& g : epoch.groups) groups.push_back(group_json(g));
  Json rows = Json::array();
  for (const auto& [tile, words] : epoch.tile_rows) rows.push_back(Json{{"tile", tile}, {"words", words_json(words)}});
  return Json{{"groups", groups}, {"tile_rows", rows}, {"cost", cost_json(epoch.cost)}, {"slots", epoch.slots}};
}

Json step_json(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) {
    return Json{{"kind", "exchange"}, {"phase", exchange->phase}, {"epoch", exchange->epoch},
                {"row", words_json(exchange->row)}};
  }
  if (const auto* idle = step.idle_compute()) return Json{{"kind", "idle"}, {"phase", idle->phase}, {"op", idle->op.value}};
  const LoweredComputeCommand& c = *step.compute();
  // "operation" repeats the specialization's kernel name where a reader scanning steps looks first.
  return Json{{"kind", "compute"},
              {"phase", c.phase},
              {"op", c.op.value},
              {"operation", c.specialization.operation},
              {"output", c.output.value},
              {"output_address", c.output_address},
              {"inputs", tensors_json(c.inputs)},
              {"input_addresses", c.input_addresses},
              {"arguments", c.arguments},
              {"specialization", specialization_json(c.specialization)},
              {"metadata", metadata_json(c.metadata)}};
}

}  // namespace

Json lowered_exchanges_json(const std::vector<LoweredExchangePhase>& phases) {
  Json list = Json::array();
  for (const auto& phase : phases) {
    Json epochs = Json::array();
    for (const auto& epoch : phase.epochs) epochs.push_back(epoch_json(epoch));
    list.push_back(Json{{"phase", phase.phase}, {"epochs", epochs}, {"cost", cost_json(phase.cost)}});
  }
  return list;
}

Json tile_programs_json(const std::vector<LoweredTileProgram>& programs) {
  Json list = Json::array();
  for (const auto& program : programs) {
    Json steps = Json::array();
    for (const auto& step : program.steps) steps.push_back(step_json(step));
    list.push_back(Json{{"tile", program.tile}, {"steps", steps}});
  }
  return list;
}

Json schedule_json(const Schedule& schedule) {
  Json layouts = Json::array();
  for (const Layout& l : schedule.layouts) {
    layouts.push_back(Json{{"tensor", l.tensor.value},
                           {"tiles", l.tiles},
                           {"sharding", sharding_name(l.sharding)},
                           {"alignment", l.alignment}});
  }
  Json phases = Json::array();
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) phases.push_back(phase_json(p, schedule.phases[p]));
  Json allocations = Json::array();
  for (const Allocation& a : schedule.allocations) allocations.push_back(allocation_json(a));
  Json peaks = Json::array();
  for (const auto& [tile, bytes] : schedule.peak_sram) peaks.push_back(Json{{"tile", tile}, {"bytes", bytes}});
  return Json{{"tile_count", schedule.tile_count},
              {"layouts", layouts},
              {"phases", phases},
              {"allocations", allocations},
              {"peak_sram", peaks}};
}

Json names_json(const DocumentNames& names) {
  Json tensors = Json::array();
  for (const auto& [tensor, name] : names.tensors) tensors.push_back(Json{{"tensor", tensor.value}, {"name", name}});
  Json operations = Json::array();
  for (const auto& [op, name] : names.operations) operations.push_back(Json{{"op", op.value}, {"name", name}});
  return Json{{"tensors", tensors}, {"operations", operations}};
}

Json document_json(const ScheduleDocument& document) {
  Json json = schedule_json(document.schedule);
  if (!document.names.empty()) json["names"] = names_json(document.names);
  if (document.lowered) {
    json["lowered_exchange_phases"] = lowered_exchanges_json(document.lowered->exchange_phases);
    json["tile_programs"] = tile_programs_json(document.lowered->tile_programs);
  }
  return json;
}

std::string export_schedule_json(const ScheduleDocument& document) {
  // Text that is not valid UTF-8 (kernel names and metadata are free text) is written with
  // replacement characters rather than refused.
  return document_json(document).dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

std::ostream& operator<<(std::ostream& os, const LoweredPrograms& value) {
  return debug::Record(os, "LoweredPrograms")
      .field("exchange_phases", value.exchange_phases)
      .field("tile_programs", value.tile_programs)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const DocumentNames& value) {
  return debug::Record(os, "DocumentNames")
      .field("tensors", value.tensors.size())
      .field("operations", value.operations.size())
      .finish();
}

std::ostream& operator<<(std::ostream& os, const ScheduleDocument& value) {
  return debug::Record(os, "ScheduleDocument")
      .field("schedule", value.schedule)
      .field("lowered", value.lowered)
      .field("names", value.names)
      .finish();
}

}  // namespace ovu::io
