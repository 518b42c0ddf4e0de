/*
 * Builds a timeline of a schedule in the Chrome trace-event JSON format, with one trace
 * microsecond standing for one cycle. It first checks that the lowered exchange phases match the
 * schedule's exchange phases one to one. It then lays the phases end to end on a cycle clock: an
 * exchange phase lasts the sum of its epochs' estimated cycles, and a compute phase lasts a
 * modeled or nominal length. Next it writes metadata naming the processes and threads, one slice
 * per phase on the schedule track, and per-tile exchange and kernel slices taken from the lowered
 * tile programs. It adds live-SRAM counters and send arrows up to a limit. Each event is
 * serialized into EventList text as it is added, and that text is wrapped into the final document
 * only after every event is in.
 */
#include "ovu/inspect/trace.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/inspect/live_sram.hpp"
#include "ovu/result.hpp"

namespace ovu::inspect {

namespace {

using Json = nlohmann::ordered_json;

// Track layout: process 0 holds the schedule's own phase track; tile row r of the card is
// process r + 1, and a tile's thread id is its logical number.
constexpr int SCHEDULE_PID = 0;
// The schedule process has a single thread, which carries the phase track.
constexpr int PHASES_TID = 0;
using detail::CARD_COLUMNS;

// Rows are cut by CARD_COLUMNS: physical tile CARD_COLUMNS + 3 lies in row 1 and so goes to
// process 2, which leaves process 0 for the schedule track.
int row_pid(std::uint16_t physical) { return static_cast<int>(physical / CARD_COLUMNS) + 1; }

// Appends events to the "traceEvents" list one by one, so the whole document is never held as a
// JSON tree.
class EventList {
 public:
  // Each event except the first is preceded by a comma, so the list never ends in a stray
  // separator when the document is closed.
  void add(const Json& event) {
    text_ += count_ == 0 ? "\n" : ",\n";
    // Names come from callers and may hold invalid UTF-8: replace it rather than throw.
    text_ += event.dump(-1, ' ', false, Json::error_handler_t::replace);
    ++count_;
  }
  // Reported as TimelineTrace::events.
  [[nodiscard]] std::uint64_t count() const { return count_; }
  // Returned mutable so timeline_trace can add the document's opening and closing around the
  // events in place and then move the text out; no event may be added after that.
  [[nodiscard]] std::string& text() { return text_; }

 private:
  std::string text_;
  std::uint64_t count_ = 0;
};

// Start and length are in trace cycles. For an exchange phase, epoch_starts has one entry per
// lowered epoch, indexed by epoch number.
struct PhaseTime {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::vector<std::uint64_t> epoch_starts{};  // exchange phases only
};

// What one tile does in one epoch, gathered from the epoch's groups.
struct TileTraffic {
  // sends counts one per destination of every group the tile sources; bytes_sent is the group's
  // bytes times that count, and receives counts one per group that names the tile.
  std::uint64_t sends = 0;
  std::uint64_t receives = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// Every disagreement between the schedule, its lowered phases and the tile programs is reported as
// a graph error.
CompileError mismatch(std::string text) { return CompileError::graph(std::move(text)); }

// Labels fall back in order: an exchange, the op's name, the first command's kernel, then the op
// id, e.g. "phase 3: op 7".
std::string phase_label(const Schedule& schedule, std::uint64_t p, const PlanNames& names) {
  const Phase& phase = schedule.phases[p];
  if (phase.is_exchange()) return fmt::format("phase {}: exchange", p);
  const Phase::Compute& compute = *phase.compute();
  if (const std::string* name = detail::find_name(names, compute.op)) return fmt::format("phase {}: {}", p, *name);
  if (!compute.commands.empty()) return fmt::format("phase {}: {}", p, compute.commands.front().specialization.operation);
  return fmt::format("phase {}: op {}", p, compute.op.value);
}

Json tensor_list(const std::vector<TensorId>& tensors) {
  Json list = Json::array();
  for (TensorId id : tensors) list.push_back(id.value);
  return list;
}

// Addresses are shown as hex text rather than numbers.
Json address_list(const std::vector<std::uint32_t>& addresses) {
  Json list = Json::array();
  for (std::uint32_t a : addresses) list.push_back(detail::hex_address(a));
  return list;
}

// Metadata events ("M") name a process or thread, or set its sort position; they carry no time.
Json metadata_event(const char* name, int pid, int tid, Json args) {
  return Json{{"name", name}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", std::move(args)}};
}

}  // namespace

Result<TimelineTrace> timeline_trace(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges,
                                     const std::vector<LoweredTileProgram>& programs,
                                     const exchange::Topology& topology, const TraceOptions& options) {
  // Every compute phase must take at least one cycle; modeled lengths are clamped to 1 below by
  // the same rule.
  if (options.compute_phase_cycles == 0) return std::unexpected(mismatch("compute phase length must be at least 1 cycle"));
  // Checked before topology.physical is asked for every schedule tile.
  if (schedule.tile_count > topology.tile_count()) {
    return graph_error(fmt::format("the schedule has {} tiles, more than the {} tiles of the card", schedule.tile_count,
                                   topology.tile_count()));
  }
  const std::uint64_t phase_count = schedule.phases.size();
  const PlanNames& names = options.names;

  // The lowered record of every exchange phase, by phase index.
  std::vector<const LoweredExchangePhase*> lowered(phase_count, nullptr);
  // The pointers refer to elements of exchanges, which outlives this function's use of them.
  // Out-of-range indices, compute phases and duplicates are all rejected, so each slot holds at
  // most one record.
  for (const LoweredExchangePhase& phase : exchanges) {
    if (phase.phase >= phase_count || !schedule.phases[phase.phase].is_exchange()) {
      return std::unexpected(mismatch(fmt::format("lowered exchange phase {} is not an exchange phase of the schedule", phase.phase)));
    }
    if (lowered[phase.phase] != nullptr) {
      return std::unexpected(mismatch(fmt::format("exchange phase {} is lowered twice", phase.phase)));
    }
    lowered[phase.phase] = &phase;
  }

  // Where every phase and epoch sits on the timeline.
  std::vector<PhaseTime> times(phase_count);
  // Running end of the timeline in cycles; its final value becomes total_cycles.
  std::uint64_t clock = 0;
  const auto overflow = [] { return mismatch("timeline length overflows 64 bits"); };
  // Example: compute (nominal 10), exchange with epochs of 4 and 6 cycles, then compute modeled at
  // 0 gives starts 0, 10 and 20. The exchange has epoch_starts 10 and 14 and length 10, and the
  // last phase is clamped to 1, for 21 cycles in all.
  for (std::uint64_t p = 0; p < phase_count; ++p) {
    PhaseTime& time = times[p];
    time.start = clock;
    if (schedule.phases[p].is_exchange()) {
      // Every exchange phase of the schedule must have a lowered record; later code reads
      // lowered[p] for exchange phases without testing it again.
      if (lowered[p] == nullptr) return std::unexpected(mismatch(fmt::format("missing lowered exchange phase {}", p)));
      // An exchange phase with no epochs gets length 0.
      for (const LoweredExchangeEpoch& epoch : lowered[p]->epochs) {
        time.epoch_starts.push_back(clock);
        const auto next = checked_add<std::uint64_t>(clock, epoch.cost.estimated_cycles);
        if (!next) return std::unexpected(overflow());
        clock = *next;
      }
    } else {
      const auto modeled = options.modeled_compute_cycles.find(p);
      const std::uint64_t length = modeled == options.modeled_compute_cycles.end()
                                       ? options.compute_phase_cycles
                                       : std::max<std::uint64_t>(modeled->second, 1);
      const auto next = checked_add<std::uint64_t>(clock, length);
      if (!next) return std::unexpected(overflow());
      clock = *next;
    }
    // Taken from the clock, so an exchange phase's length is the sum of its epochs.
    time.length = clock - time.start;
  }

  // Tracks: the card row of every tile.
  std::vector<std::uint16_t> physical(schedule.tile_count);
  // Looked up once here; a failure from the topology ends the whole trace.
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    OVU_ASSIGN_OR_RETURN(physical[tile], topology.physical(tile));
  }

  EventList events;
  events.add(metadata_event("process_name", SCHEDULE_PID, PHASES_TID, Json{{"name", "schedule"}}));
  events.add(metadata_event("process_sort_index", SCHEDULE_PID, PHASES_TID, Json{{"sort_index", 0}}));
  events.add(metadata_event("thread_name", SCHEDULE_PID, PHASES_TID, Json{{"name", "phases"}}));
  // Sized by the highest card row among the schedule's tiles, indexed by pid - 1, and empty when
  // there are no tiles.
  std::vector<bool> row_named(physical.empty() ? 0 : *std::max_element(physical.begin(), physical.end()) / CARD_COLUMNS + 1);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    const int pid = row_pid(physical[tile]);
    // A row's process is named and ordered once, at the first tile found in that row.
    if (!row_named[static_cast<std::size_t>(pid - 1)]) {
      row_named[static_cast<std::size_t>(pid - 1)] = true;
      events.add(metadata_event("process_name", pid, 0, Json{{"name", fmt::format("tile row {}", pid - 1)}}));
      events.add(metadata_event("process_sort_index", pid, 0, Json{{"sort_index", pid}}));
    }
    // Thread ids and sort order are logical tile numbers, so tiles within a row are listed by
    // logical number.
    events.add(metadata_event("thread_name", pid, tile, Json{{"name", fmt::format("tile {}", tile)}}));
    events.add(metadata_event("thread_sort_index", pid, tile, Json{{"sort_index", tile}}));
  }

  // The schedule's own track: one slice per phase.
  for (std::uint64_t p = 0; p < phase_count; ++p) {
    const Phase& phase = schedule.phases[p];
    Json args{{"phase", p}};
    if (const auto* exchange = phase.exchange()) {
      // These sums cannot meet a null record, because the loop above returned early for any
      // exchange phase that lacked one.
      std::uint64_t groups = 0;
      std::uint64_t slots = 0;
      for (const LoweredExchangeEpoch& epoch : lowered[p]->epochs) {
        groups += epoch.groups.size();
        slots += epoch.slots;
      }
      args["kind"] = "exchange";
      args["transfers"] = exchange->transfers.size();
      args["epochs"] = lowered[p]->epochs.size();
      args["groups"] = groups;
      args["slots"] = slots;
      // For an exchange phase, this equals the sum of its epochs' estimated cycles.
      args["horizon_cycles"] = times[p].length;
      args["payload_words"] = lowered[p]->cost.payload_words;
    } else {
      const Phase::Compute& compute = *phase.compute();
      args["kind"] = "compute";
      args["op"] = compute.op.value;
      args["commands"] = compute.commands.size();
      // The key's name records whether the length came from the model or from the nominal option.
      args[options.modeled_compute_cycles.contains(p) ? "modeled_cycles" : "nominal_cycles"] = times[p].length;
    }
    // A complete event ("X") spanning the phase on the timeline.
    events.add(Json{{"name", phase_label(schedule, p, names)},
                    {"cat", phase.is_exchange() ? "exchange" : "compute"},
                    {"ph", "X"},
                    {"ts", times[p].start},
                    {"dur", times[p].length},
                    {"pid", SCHEDULE_PID},
                    {"tid", PHASES_TID},
                    {"args", std::move(args)}});
  }

  // Who sends and receives how much in every epoch.
  std::vector<std::vector<std::unordered_map<std::uint16_t, TileTraffic>>> traffic(phase_count);
  // traffic[p] holds one map per epoch, in epoch order; phases without a lowered record stay
  // empty.
  for (std::uint64_t p = 0; p < phase_count; ++p) {
    if (lowered[p] == nullptr) continue;
    for (const LoweredExchangeEpoch& epoch : lowered[p]->epochs) {
      auto& by_tile = traffic[p].emplace_back();
      for (const LoweredExchangeGroup& group : epoch.groups) {
        // operator[] creates a zeroed entry on first use.
        TileTraffic& source = by_tile[group.source_tile];
        source.sends += group.destination_tiles.size();
        // The value is widened before the multiply, so the product is formed in 64 bits.
        source.bytes_sent += static_cast<std::uint64_t>(group.bytes) * group.destination_tiles.size();
        for (std::uint16_t destination : group.destination_tiles) {
          TileTraffic& receiver = by_tile[destination];
          receiver.receives += 1;
          receiver.bytes_received += group.bytes;
        }
      }
    }
  }

  // Every tile's track: its exchange programs and kernel invocations.
  for (const LoweredTileProgram& program : programs) {
    // The tile is checked before physical[tile] is read.
    const std::uint16_t tile = program.tile;
    if (tile >= schedule.tile_count) {
      return std::unexpected(mismatch(fmt::format("tile program {} is beyond the schedule's {} tiles", tile, schedule.tile_count)));
    }
    const int pid = row_pid(physical[tile]);
    const auto& steps = program.steps;
    // These persist across steps, so a run of commands is measured once and reused by its later
    // members.
    std::size_t run_first = 0;  // the run of compute steps of one phase that step i belongs to
    std::size_t run_last = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (const auto* exchange = steps[i].exchange()) {
        const std::uint64_t p = exchange->phase;
        // Each exchange step must name an existing lowered phase and epoch before times and
        // traffic are indexed with them.
        if (p >= phase_count || lowered[p] == nullptr || exchange->epoch >= lowered[p]->epochs.size()) {
          return std::unexpected(mismatch(fmt::format("tile {} steps through exchange phase {} epoch {}, which the lowered schedule does not have",
                                                      tile, p, exchange->epoch)));
        }
        const LoweredExchangeEpoch& epoch = lowered[p]->epochs[exchange->epoch];
        // No slice is drawn for an idle tile.
        if (!epoch.tile_rows.contains(tile)) continue;  // the idle row: the tile waits out the epoch
        // program_cycles is the tile's own row cost, while the slice spans the epoch's full
        // estimate.
        OVU_ASSIGN_OR_RETURN(const std::uint32_t program_cycles, exchange::plan_event_cycles(exchange->row));
        // A tile that has a row but takes part in no group reads zero counts from a newly inserted
        // entry.
        const TileTraffic& moved = traffic[p][exchange->epoch][tile];
        events.add(Json{{"name", "exchange"},
                        {"cat", "exchange"},
                        {"ph", "X"},
                        {"ts", times[p].epoch_starts[exchange->epoch]},
                        {"dur", epoch.cost.estimated_cycles},
                        {"pid", pid},
                        {"tid", tile},
                        {"args", Json{{"phase", p},
                                      {"epoch", exchange->epoch},
                                      {"horizon_cycles", epoch.cost.estimated_cycles},
                                      {"program_cycles", program_cycles},
                                      {"program_words", exchange->row.size()},
                                      {"sends", moved.sends},
                                      {"receives", moved.receives},
                                      {"bytes_sent", moved.bytes_sent},
                                      {"bytes_received", moved.bytes_received}}}});
        continue;
      }
      const auto* command = steps[i].compute();
      // Idle compute steps are only checked; they draw nothing.
      if (command == nullptr) {
        const std::uint64_t p = steps[i].idle_compute()->phase;
        if (p >= phase_count || !schedule.phases[p].is_compute()) {
          return std::unexpected(mismatch(fmt::format("tile {} idles in phase {}, which is not a compute phase of the schedule", tile, p)));
        }
        continue;
      }
      const std::uint64_t p = command->phase;
      if (p >= phase_count || !schedule.phases[p].is_compute()) {
        return std::unexpected(mismatch(fmt::format("tile {} computes in phase {}, which is not a compute phase of the schedule", tile, p)));
      }
      // A null result means the step names a command that the phase's schedule entry lacks.
      const KernelCommand* scheduled = scheduled_command(schedule, *command);
      if (scheduled == nullptr) {
        return std::unexpected(mismatch(
            fmt::format("tile {} runs command {} of phase {}, which the schedule does not have", tile, command->command, p)));
      }
      const OpId op = schedule.phases[p].compute()->op;
      // A tile running several commands in one phase shares the phase's length among them, in order.
      // The run of consecutive commands of the phase is found once, at its first command.
      if (i >= run_last || steps[run_first].compute() == nullptr || steps[run_first].compute()->phase != p) {
        run_first = i;
        run_last = i + 1;
        while (run_last < steps.size() && steps[run_last].compute() != nullptr && steps[run_last].compute()->phase == p) {
          ++run_last;
        }
      }
      const std::size_t first = run_first;
      const std::size_t last = run_last;
      // share is at least 1, because i lies in [first, last).
      const std::uint64_t share = last - first;
      const std::uint64_t k = i - first;
      const std::uint64_t length = times[p].length;
      // floor(length * j / share) without overflowing the product: j <= share.
      const auto part = [&](std::uint64_t j) { return length / share * j + length % share * j / share; };
      const std::uint64_t offset = part(k);
      const SpecializationKey& key = scheduled->specialization;
      const std::string* op_name = detail::find_name(names, op);
      Json args{{"phase", p},
                {"op", op.value},
                {"kernel", key.operation},
                {"shape", key.shape},
                {"workers", key.worker_count},
                {"role", key.role},
                {"alignment", key.alignment},
                {"output", scheduled->output.value}};
      if (const std::string* output_name = detail::find_name(names, scheduled->output)) args["output_name"] = *output_name;
      args["inputs"] = tensor_list(scheduled->inputs);
      args["output_address"] = detail::hex_address(command->output_address);
      args["input_addresses"] = address_list(command->input_addresses);
      args["arguments"] = scheduled->arguments;
      if (!scheduled->metadata.empty()) {
        Json metadata = Json::object();
        for (const auto& [key, value] : scheduled->metadata) metadata[std::string(key)] = std::string(value);
        args["metadata"] = std::move(metadata);
      }
      // When the op has no name, the event falls back to the kernel's operation.
      events.add(Json{{"name", op_name != nullptr ? *op_name : key.operation},
                      {"cat", "compute"},
                      {"ph", "X"},
                      {"ts", times[p].start + offset},
                      {"dur", part(k + 1) - offset},
                      {"pid", pid},
                      {"tid", tile},
                      {"args", std::move(args)}});
    }
  }

  // Live SRAM per tile, written where it changes.
  OVU_ASSIGN_OR_RETURN(const std::vector<TileLiveSram> live, live_sram(schedule));
  // Counter events ("C") are placed at the start of the phase in which each change takes effect,
  // so the counter steps at phase boundaries.
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    const std::string name = fmt::format("tile {} live SRAM", tile);
    for (const LiveSramChange& change : live[tile].changes) {
      events.add(Json{{"name", name},
                      {"ph", "C"},
                      {"ts", times[change.phase].start},
                      {"pid", row_pid(physical[tile])},
                      {"tid", tile},
                      {"args", Json{{"bytes", change.bytes}}}});
    }
  }

  // Sends as arrows from the sender's exchange slice to each receiver's, up to the limit.
  TimelineTrace trace;
  // flows_total counts every destination, whatever the limit; only the first flow_limit get arrows
  // and ids.
  for (const LoweredExchangePhase& phase : exchanges) {
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      const LoweredExchangeEpoch& epoch = phase.epochs[e];
      const std::uint64_t start = times[phase.phase].epoch_starts[e];
      for (const LoweredExchangeGroup& group : epoch.groups) {
        // receivers must run parallel to destination_tiles, since receivers[d] gives the arrival
        // time for destination d.
        if (group.source_tile >= schedule.tile_count || group.receivers.size() != group.destination_tiles.size()) {
          return std::unexpected(mismatch(fmt::format("exchange phase {} has a group from tile {} that does not fit the schedule",
                                                      phase.phase, group.source_tile)));
        }
        for (std::size_t d = 0; d < group.destination_tiles.size(); ++d) {
          ++trace.flows_total;
          if (trace.flows_written >= options.flow_limit) continue;
          const std::uint16_t destination = group.destination_tiles[d];
          if (destination >= schedule.tile_count) {
            return std::unexpected(mismatch(fmt::format("exchange phase {} sends to tile {}, beyond the schedule's {} tiles",
                                                        phase.phase, destination, schedule.tile_count)));
          }
          // The arrow ends where the receiver's row has finished, inside its exchange slice.
          OVU_ASSIGN_OR_RETURN(const std::uint32_t received, exchange::plan_event_cycles(group.receivers[d]));
          const std::uint64_t arrival =
              start + std::min<std::uint64_t>(received, epoch.cost.estimated_cycles > 0 ? epoch.cost.estimated_cycles - 1 : 0);
          const std::string* tensor_name = detail::find_name(names, group.tensor);
          const std::string name = tensor_name != nullptr ? fmt::format("send {}", *tensor_name)
                                                          : fmt::format("send tensor {}", group.tensor.value);
          // The start ("s") and finish ("f") events share this id; "bp": "e" binds the finish to
          // the slice enclosing it.
          const std::uint64_t id = trace.flows_written++;
          events.add(Json{{"name", name}, {"cat", "exchange"}, {"ph", "s"}, {"id", id}, {"ts", start},
                          {"pid", row_pid(physical[group.source_tile])}, {"tid", group.source_tile},
                          {"args", Json{{"tensor", group.tensor.value}, {"bytes", group.bytes}, {"to", destination}}}});
          events.add(Json{{"name", name}, {"cat", "exchange"}, {"ph", "f"}, {"bp", "e"}, {"id", id}, {"ts", arrival},
                          {"pid", row_pid(physical[destination])}, {"tid", destination},
                          {"args", Json{{"tensor", group.tensor.value}, {"bytes", group.bytes}, {"from", group.source_tile}}}});
        }
      }
    }
  }
  // Written as a global instant event ("i", scope "g") at time 0, and also kept in trace.note and
  // otherData.
  if (trace.flows_written < trace.flows_total) {
    trace.note = fmt::format("send arrows: {} of {} drawn (flow limit {}); raise the limit to draw them all",
                             trace.flows_written, trace.flows_total, options.flow_limit);
    events.add(Json{{"name", trace.note}, {"ph", "i"}, {"s", "g"}, {"ts", 0}, {"pid", SCHEDULE_PID}, {"tid", PHASES_TID}});
  }

  // The clock here stands after the last phase.
  trace.total_cycles = clock;
  trace.events = events.count();
  Json other{{"generator", "ovu"},
             {"time_unit", "1 trace microsecond = 1 cycle"},
             {"compute_phase_cycles", options.compute_phase_cycles},
             {"tiles", schedule.tile_count},
             {"phases", phase_count},
             {"total_cycles", clock},
             {"flows_written", trace.flows_written},
             {"flows_total", trace.flows_total}};
  if (!trace.note.empty()) other["note"] = trace.note;
  if (!options.modeled_compute_cycles.empty()) other["compute_lengths"] = "modeled by a run on the simulated card";
  // The events become the traceEvents array, and otherData follows with the run's summary.
  std::string& text = events.text();
  text.insert(0, "{\"traceEvents\":[");
  text += "\n],\n\"otherData\":";
  text += other.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += "}\n";
  trace.json = std::move(text);
  return trace;
}

// Shows counts of the names and modeled phases, not their contents.
std::ostream& operator<<(std::ostream& os, const TraceOptions& value) {
  return debug::Record(os, "TraceOptions")
      .field("compute_phase_cycles", value.compute_phase_cycles)
      .field("flow_limit", value.flow_limit)
      .field("modeled_compute_phases", value.modeled_compute_cycles.size())
      .field("tensor_names", value.names.tensors.size())
      .field("operation_names", value.names.operations.size())
      .finish();
}

// Shows the JSON's size, not its text.
std::ostream& operator<<(std::ostream& os, const TimelineTrace& value) {
  return debug::Record(os, "TimelineTrace")
      .field("bytes", value.json.size())
      .field("total_cycles", value.total_cycles)
      .field("events", value.events)
      .field("flows_written", value.flows_written)
      .field("flows_total", value.flows_total)
      .field("note", value.note)
      .finish();
}

}  // namespace ovu::inspect
