/*
 * Shared back half of the planning commands: it reports planner errors with an exit code, prints
 * plan totals, registers the output flags into a PlannedOutput, and then acts on those flags in
 * lower_verify_and_write. That function builds one AllocationIndex when lowering, showing or
 * verifying needs it, and lowers once for both --lower and --show. It then verifies against the
 * lowered programs when there are any, drops the index, prints the text view, and writes the
 * summary and schedule documents. A lowering or write failure returns EXIT_FAILED at once;
 * otherwise the verification result is returned.
 */
#include "planned_output.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "host_heap.hpp"
#include "lowering_summary.hpp"
#include "schedule_file.hpp"
#include "summary_json.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

void print_compile_error(std::ostream& err, const CompileError& error) {
  fmt::print(err, "error: {}\n", to_string(error));
  if (!error.note().empty()) fmt::print(err, "note: {}\n", error.note());
}

int report_plan_error(const CompileError& error, std::ostream& err) {
  print_compile_error(err, error);
  return error.kind() == CompileErrorKind::Graph ? EXIT_USAGE : EXIT_FAILED;
}

void print_schedule_totals(std::ostream& out, const Schedule& schedule) {
  std::size_t compute = 0;
  std::size_t commands = 0;
  std::size_t transfers = 0;
  // Compute phases are counted here; the exchange figure printed below is the remainder of all
  // phases, and the staging figure likewise the remainder of all allocations after the home ones.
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
  fmt::print(out, "phases: {} ({} compute, {} exchange)\n", schedule.phases.size(), compute,
             schedule.phases.size() - compute);
  fmt::print(out, "allocations: {} ({} home, {} exchange staging)\n", schedule.allocations.size(), homes,
             schedule.allocations.size() - homes);
  fmt::print(out, "transfers: {}, kernel commands: {}\n", transfers, commands);
  std::map<std::uint16_t, std::uint64_t> resident;
  for (const Allocation& a : schedule.allocations) {
    // Only home allocations live from phase 0 to RESIDENT count as resident, summed per tile: two
    // such allocations of 0x100 and 0x80 bytes on tile 3 give tile 3 0x180 bytes.
    if (a.kind.is_home() && a.live_from == 0 && a.live_until == RESIDENT) resident[a.tile] += a.size;
  }
  // The map is ordered by tile and max_element keeps the first maximum, so a tie reports the
  // lowest tile; with no resident data the map is empty and nothing is printed.
  const auto most = std::ranges::max_element(resident, {}, [](const auto& entry) { return entry.second; });
  if (most != resident.end()) {
    fmt::print(out, "largest per-tile resident data: 0x{:x} bytes ({} bytes, tile {})\n", most->second, most->second,
               most->first);
  }
}

std::vector<log::Field> schedule_counts(const Schedule& schedule) {
  return {log::field("phases", schedule.phases.size()), log::field("allocations", schedule.allocations.size()),
          log::field("tiles", schedule.tile_count)};
}

void add_planned_output_options(CLI::App& app, PlannedOutput& output, std::string_view json_help) {
  app.add_flag("--lower", output.lower, "also lower to exchange programs and tile programs");
  add_verify_flag(app, output.verify);
  const std::string_view schedule_help =
      "also write the schedule (and, with --lower, the lowered exchanges and tile programs) as JSON to\n"
      "FILE (format described in docs/schedule-json.md)";
  // An empty json_help falls back to the schedule-only help text.
  app.add_option("--json", output.json_path, std::string(json_help.empty() ? schedule_help : json_help))
      ->type_name("FILE");
  add_summary_json_option(app, output.summary_json_path);
  app.add_flag("--show", output.show,
               "also print the plan as text: phases, allocations per tile and every tile's lowered program with\n"
               "each exchange word decoded (as ovu show does)");
  add_show_filter_options(app, output.show_filter, "--show-tile", "--show-phase");
}

void add_summary_json_option(CLI::App& app, std::optional<std::string>& path) {
  app.add_option("--summary-json", path,
                 "also write the printed figures (phases, allocations, transfers, peak live bytes, lowering and\n"
                 "verification counts) as one JSON object to FILE")
      ->type_name("FILE");
}

int lower_verify_and_write(const Schedule& schedule, const PlannedOutput& output, std::ostream& out,
                           std::ostream& err, const io::DocumentNames& names, const DocumentExtras& extras) {
  std::optional<io::LoweredPrograms> lowered;
  // One allocation index serves lowering and verification.
  std::optional<AllocationIndex> index;
  // --verify alone builds the index without lowering; the verifier then gets a null lowered
  // pointer.
  if (output.lower || output.show || output.verify) index.emplace(schedule.allocations);
  // --show needs the lowered programs too, so it lowers even without --lower, but the programs are
  // printed here only for --lower.
  if (output.lower || output.show) {
    Result<io::LoweredPrograms> result = lower_on_card(schedule, *index);
    if (!result) {
      // A lowering failure returns before verifying, showing or writing anything.
      print_compile_error(err, result.error());
      return EXIT_FAILED;
    }
    lowered = std::move(*result);
    if (output.lower) {
      print_lowered_exchanges(out, lowered->exchange_phases);
      print_tile_programs(out, lowered->tile_programs);
    }
  }
  std::optional<VerifyCounts> counts;
  // Stays EXIT_OK without --verify, so only a failed write can then change the result.
  int verified = EXIT_OK;
  if (output.verify) {
    counts.emplace();
    verified = print_verification(schedule, lowered ? &*lowered : nullptr, out,
                                  VerifyPrinting{.names = names, .index = &*index}, &*counts);
  }
  // The index is released once verification no longer needs it, before the text view and the
  // documents are produced.
  index.reset();
  if (output.show) {
    out << '\n';
    print_show(out, io::ScheduleDocument{schedule, lowered, names}, output.show_filter);
  }
  // The summary gets the lowered programs whenever they were built, including for --show alone,
  // and counts only when --verify ran.
  if (output.summary_json_path &&
      !write_summary_json(*output.summary_json_path, summary_json(schedule, lowered ? &*lowered : nullptr, counts),
                          err)) {
    return EXIT_FAILED;
  }
  // Lowered programs go into the document only when --lower asked for them.
  if (!output.lower) lowered.reset();
  if (output.json_path && !write_json_document(*output.json_path, extras.what, out, err, [&](io::JsonWriter& writer) {
        writer.begin_object();
        io::write_document_members(writer, io::DocumentView(schedule, lowered ? &*lowered : nullptr, &names));
        // The command's own members follow the schedule's inside the same top-level object.
        if (extras.members) extras.members(writer);
        writer.end_object();
      })) {
    return EXIT_FAILED;
  }
  keep_until_exit(std::move(lowered));
  return verified;
}

}  // namespace ovu::tool
