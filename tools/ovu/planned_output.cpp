#include "planned_output.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "lowering_summary.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

void add_planned_output_options(CLI::App& app, PlannedOutput& output) {
  app.add_flag("--lower", output.lower, "also lower to exchange programs and tile programs");
  add_verify_flag(app, output.verify);
  app.add_option("--json", output.json_path,
                 "also write the schedule (and, with --lower, the lowered exchanges and tile programs) as JSON to\n"
                 "FILE (format described in docs/schedule-json.md)")
      ->type_name("FILE");
}

int lower_verify_and_write(const Schedule& schedule, const PlannedOutput& output, std::ostream& out,
                           std::ostream& err) {
  std::optional<io::LoweredPrograms> lowered;
  if (output.lower) {
    Result<io::LoweredPrograms> result = lower_on_card(schedule);
    if (!result) {
      fmt::print(err, "error: {}\n", to_string(result.error()));
      return EXIT_FAILED;
    }
    lowered = std::move(*result);
    print_lowered_exchanges(out, lowered->exchange_phases);
    print_tile_programs(out, lowered->tile_programs);
  }
  const int verified = output.verify ? print_verification(schedule, lowered ? &*lowered : nullptr, out) : EXIT_OK;
  if (output.json_path &&
      !write_schedule_file(*output.json_path, io::ScheduleDocument{schedule, std::move(lowered)}, out, err)) {
    return EXIT_FAILED;
  }
  return verified;
}

}  // namespace ovu::tool
