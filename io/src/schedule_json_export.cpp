// Export of a schedule and its lowered programs, streamed through a JsonWriter: keys in a fixed
// order, lists in schedule order, so two documents compare with diff. Nothing of the document is
// held beyond the writer's buffer.
#include <span>

#include "ovu/debug.hpp"
#include "ovu/io/schedule_json.hpp"

namespace ovu::io {

namespace {

// Each name must match an entry in the import's sharding table exactly, so renaming one here means
// changing that table as well.
std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated: return "Replicated";
    case Sharding::Rows: return "Rows";
    case Sharding::Columns: return "Columns";
    case Sharding::Heads: return "Heads";
  }
  // Every case returns, so this is reached only for a value that is none of the four enumerators.
  // The import has no entry for this text and fails at the layout's "sharding".
  return "Sharding(?)";
}

// Ids are written as bare numbers in list order. The import reads each one back as an unsigned
// 64-bit tensor id.
void write_tensors(JsonWriter& w, const std::vector<TensorId>& ids) {
  w.begin_array();
  for (const TensorId id : ids) w.value(id.value);
  w.end_array();
}

void write_specialization(JsonWriter& w, const SpecializationKey& k) {
  // These five keys are the whole set the import's specialization reader accepts. A member added
  // here must also be added to its known keys, or every exported file fails with "unknown key".
  w.begin_object();
  w.member("operation", k.operation);
  w.key("shape");
  w.numbers(k.shape);
  w.member("worker_count", k.worker_count);
  w.member("role", k.role);
  w.member("alignment", k.alignment);
  w.end_object();
}

// An object of text values in key order.
void write_metadata(JsonWriter& w, const CommandMetadata& metadata) {
  w.begin_object();
  // Each value is written as a JSON string. The import reads this object with no fixed key set but
  // refuses any member that is not a string.
  for (const auto& [key, value] : metadata) w.member(key, value);
  w.end_object();
}

// The members a command and a compute step running it both end with.
void write_kernel_members(JsonWriter& w, const KernelCommand& c) {
  w.key("arguments");
  w.numbers(c.arguments);
  w.key("specialization");
  write_specialization(w, c.specialization);
  w.key("metadata");
  write_metadata(w, c.metadata);
}

void write_command(JsonWriter& w, const KernelCommand& c) {
  // These six keys are exactly the ones the import accepts for a command. The members from
  // write_kernel_members close the object, just as they close a compute step.
  w.begin_object();
  w.member("tile", c.tile);
  w.member("output", c.output.value);
  w.key("inputs");
  write_tensors(w, c.inputs);
  write_kernel_members(w, c);
  w.end_object();
}

void write_phase(JsonWriter& w, std::size_t index, const Phase& phase) {
  w.begin_object();
  // The import fails unless "index" equals the phase's position in "phases", so this must always
  // be the loop counter from write_schedule_members.
  w.member("index", std::uint64_t{index});
  // A phase whose exchange() is null is taken to be compute, and compute() is then dereferenced
  // without a check.
  if (const auto* exchange = phase.exchange()) {
    w.member("kind", "exchange");
    w.key("transfers");
    w.begin_array();
    for (const Transfer& t : exchange->transfers) {
      w.begin_object();
      w.member("source_tile", t.source_tile);
      w.member("destination_tile", t.destination_tile);
      w.member("tensor", t.tensor.value);
      w.member("bytes", t.bytes);
      w.end_object();
    }
    w.end_array();
  } else {
    const auto* compute = phase.compute();
    w.member("kind", "compute");
    w.member("op", compute->op.value);
    w.key("commands");
    w.begin_array();
    for (const KernelCommand& c : compute->commands) write_command(w, c);
    w.end_array();
  }
  w.end_object();
}

void write_allocation(JsonWriter& w, const Allocation& a) {
  w.begin_object();
  w.member("tensor", a.tensor.value);
  w.member("tile", a.tile);
  w.member("address", a.address);
  w.member("size", a.size);
  w.member("live_from", a.live_from);
  // A resident region's end does not fit a JSON number consumers read as double: spell it out.
  if (a.live_until == RESIDENT) {
    w.member("live_until", "resident");
  } else {
    w.member("live_until", a.live_until);
  }
  w.key("kind");
  w.begin_object();
  // A home region has only "type". A staging region also carries the phase it stages for, and
  // staging_phase() is read only on this branch.
  if (a.kind.is_home()) {
    w.member("type", "home");
  } else {
    w.member("type", "exchange_staging");
    w.member("phase", *a.kind.staging_phase());
  }
  w.end_object();
  // Written only for an alias, so documents of plans without aliases keep their form.
  if (a.alias_of) w.member("alias_of", a.alias_of->value);
  w.end_object();
}

// Instruction words as "0x41800003": the form the exchange format is read in.
void write_words(JsonWriter& w, std::span<const std::uint32_t> words) {
  w.begin_array();
  for (const std::uint32_t word : words) w.word(word);
  w.end_array();
}

void write_cost(JsonWriter& w, const ExchangeCost& cost) {
  w.begin_object();
  w.member("launches", cost.launches);
  w.member("estimated_cycles", cost.estimated_cycles);
  w.member("payload_words", cost.payload_words);
  w.end_object();
}

void write_group(JsonWriter& w, const LoweredExchangeGroup& g) {
  w.begin_object();
  w.member("source_tile", g.source_tile);
  w.key("destination_tiles");
  w.numbers(g.destination_tiles);
  w.member("tensor", g.tensor.value);
  w.member("bytes", g.bytes);
  // Any addressing other than Absolute is written "relative". The import maps these two strings
  // back and refuses any other text.
  w.member("addressing", g.addressing == ExchangeAddressing::Absolute ? "absolute" : "relative");
  w.key("sender");
  // The import requires the sender and each receiver row to hold exactly as many words as an
  // exchange::Row.
  write_words(w, g.sender);
  w.key("receivers");
  w.begin_array();
  for (const auto& row : g.receivers) write_words(w, row);
  w.end_array();
  w.end_object();
}

void write_epoch(JsonWriter& w, const LoweredExchangeEpoch& epoch) {
  w.begin_object();
  w.key("groups");
  w.begin_array();
  for (const auto& g : epoch.groups) write_group(w, g);
  w.end_array();
  w.key("tile_rows");
  w.begin_array();
  // Rows are written as {tile, words} objects rather than an object keyed by tile, which keeps
  // tiles numeric. The import refuses a tile that is listed twice in one epoch.
  for (const auto& [tile, words] : epoch.tile_rows) {
    w.begin_object();
    w.member("tile", tile);
    w.key("words");
    write_words(w, words);
    w.end_object();
  }
  w.end_array();
  w.key("cost");
  write_cost(w, epoch.cost);
  w.member("slots", epoch.slots);
  w.end_object();
}

// A compute step is written with the command it runs, so a reader of the file sees the kernel,
// its tensors and arguments beside the addresses. A step naming no command of the schedule (only a
// hand-built program can) is written with an empty command, which the import refuses.
void write_compute_step(JsonWriter& w, const Schedule& schedule, const LoweredComputeCommand& c) {
  // The function-local static is built once and outlives every call, so the reference taken below
  // stays valid. Its empty kernel name is what makes the import refuse such a step.
  static const KernelCommand NO_COMMAND;
  const KernelCommand* found = scheduled_command(schedule, c);
  const KernelCommand& command = found != nullptr ? *found : NO_COMMAND;
  w.member("kind", "compute");
  w.member("phase", c.phase);
  // An op that cannot be resolved is written as a default OpId's value. The import compares the
  // step's op with the phase's op and fails on a mismatch.
  w.member("op", scheduled_op(schedule, c).value_or(OpId{}).value);
  // "operation" repeats the specialization's kernel name where a reader scanning steps looks first.
  w.member("operation", command.specialization.operation);
  w.member("output", command.output.value);
  w.member("output_address", c.output_address);
  w.key("inputs");
  // The import rebuilds a command from the step's output, inputs, arguments, specialization,
  // metadata and the program's tile. It then requires that command to equal the schedule command
  // the step runs.
  write_tensors(w, command.inputs);
  w.key("input_addresses");
  w.numbers(c.input_addresses);
  write_kernel_members(w, command);
}

void write_step(JsonWriter& w, const Schedule& schedule, const LoweredTileStep& step) {
  w.begin_object();
  // Steps are tested as exchange, then idle. Anything else is assumed to be compute and its
  // compute() is dereferenced.
  if (const auto* exchange = step.exchange()) {
    w.member("kind", "exchange");
    w.member("phase", exchange->phase);
    w.member("epoch", exchange->epoch);
    w.key("row");
    // The full row is written even when it equals the epoch's row for this tile. On import,
    // identical rows are shared again.
    write_words(w, exchange->row);
  } else if (const auto* idle = step.idle_compute()) {
    w.member("kind", "idle");
    w.member("phase", idle->phase);
    w.member("op", idle->op.value);
  } else {
    write_compute_step(w, schedule, *step.compute());
  }
  w.end_object();
}

}  // namespace

void write_lowered_exchanges(JsonWriter& w, const std::vector<LoweredExchangePhase>& phases) {
  w.begin_array();
  for (const auto& phase : phases) {
    w.begin_object();
    // The phase number is written explicitly because the import finds a step's exchange phase by
    // this number after sorting, not by list position.
    w.member("phase", phase.phase);
    w.key("epochs");
    w.begin_array();
    for (const auto& epoch : phase.epochs) write_epoch(w, epoch);
    w.end_array();
    w.key("cost");
    write_cost(w, phase.cost);
    w.end_object();
  }
  w.end_array();
}

void write_tile_programs(JsonWriter& w, const Schedule& schedule, const std::vector<LoweredTileProgram>& programs) {
  // The command a compute step runs is not written. The import recovers it from order: a tile's
  // k-th compute step in a phase runs that tile's k-th command there. Steps must therefore keep
  // that order.
  w.begin_array();
  for (const auto& program : programs) {
    w.begin_object();
    w.member("tile", program.tile);
    w.key("steps");
    w.begin_array();
    for (const auto& step : program.steps) write_step(w, schedule, step);
    w.end_array();
    w.end_object();
  }
  w.end_array();
}

void write_schedule_members(JsonWriter& w, const Schedule& schedule) {
  // Members are written without enclosing braces so that write_document_members can add further
  // members to the same object.
  w.member("tile_count", schedule.tile_count);
  w.key("layouts");
  w.begin_array();
  for (const Layout& l : schedule.layouts) {
    w.begin_object();
    w.member("tensor", l.tensor.value);
    w.key("tiles");
    w.numbers(l.tiles);
    w.member("sharding", sharding_name(l.sharding));
    w.member("alignment", l.alignment);
    w.end_object();
  }
  w.end_array();
  w.key("phases");
  w.begin_array();
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) write_phase(w, p, schedule.phases[p]);
  w.end_array();
  w.key("allocations");
  w.begin_array();
  for (const Allocation& a : schedule.allocations) write_allocation(w, a);
  w.end_array();
  w.key("peak_sram");
  w.begin_array();
  // Each tile becomes a {tile, bytes} object. The import refuses a tile that has an earlier entry.
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    w.begin_object();
    w.member("tile", tile);
    w.member("bytes", bytes);
    w.end_object();
  }
  w.end_array();
}

// `list` as an array of {id_key: id, "name": name}, ascending by id.
template <typename Id>
void write_named(JsonWriter& w, std::string_view list, std::string_view id_key, const std::map<Id, std::string>& names) {
  w.key(list);
  w.begin_array();
  for (const auto& [id, name] : names) {
    w.begin_object();
    w.member(id_key, id.value);
    w.member("name", name);
    w.end_object();
  }
  w.end_array();
}

void write_names(JsonWriter& w, const DocumentNames& names) {
  // Both lists are always written, even when one is empty, because the import requires both keys
  // inside "names".
  w.begin_object();
  write_named(w, "tensors", "tensor", names.tensors);
  write_named(w, "operations", "op", names.operations);
  w.end_object();
}

void write_document_members(JsonWriter& w, const DocumentView& document) {
  write_schedule_members(w, document.schedule);
  // "names" is left out when absent or empty, and the import treats the key as optional.
  if (document.names != nullptr && !document.names->empty()) {
    w.key("names");
    write_names(w, *document.names);
  }
  // Both lowered sections are written together. The import fails when only one is present, and it
  // matches steps to commands only after the schedule's phases are read.
  if (document.lowered != nullptr) {
    w.key("lowered_exchange_phases");
    write_lowered_exchanges(w, document.lowered->exchange_phases);
    w.key("tile_programs");
    write_tile_programs(w, document.schedule, document.lowered->tile_programs);
  }
}

void write_schedule_json(JsonWriter& w, const DocumentView& document) {
  w.begin_object();
  write_document_members(w, document);
  w.end_object();
  // finish() comes after the top-level object is closed, so nothing may be written to this writer
  // afterwards.
  w.finish();
}

std::string export_schedule_json(const DocumentView& document) {
  // The writer appends into `text`, which holds the whole document once write_schedule_json has
  // returned.
  std::string text;
  JsonWriter writer(text);
  write_schedule_json(writer, document);
  return text;
}

std::ostream& operator<<(std::ostream& os, const LoweredPrograms& value) {
  return debug::Record(os, "LoweredPrograms")
      .field("exchange_phases", value.exchange_phases)
      .field("tile_programs", value.tile_programs)
      .finish();
}

std::ostream& operator<<(std::ostream& os, const DocumentNames& value) {
  // Only the counts of named tensors and operations are printed, not the names themselves.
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
