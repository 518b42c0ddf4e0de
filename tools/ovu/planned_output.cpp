#include "planned_output.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "lowering_summary.hpp"
#include "schedule_file.hpp"
#include "verify_option.hpp"

namespace ovu::tool {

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
