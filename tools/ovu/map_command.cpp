// `ovu map`: the SRAM map of a schedule JSON file as one self-contained HTML page.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "command.hpp"
#include "ovu/options.hpp"
#include "schedule_file.hpp"
#include "views.hpp"

namespace ovu::tool {

namespace {

// Options of `ovu map`. The exchange window defaults to the EXCHANGE_WINDOW constants and is used
// only to draw a band on the page.
struct MapCommand {
  std::string schedule_path;
  std::string output_path;
  std::optional<std::string> title;
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = EXCHANGE_WINDOW_LIMIT;
};

// The window check comes before the file is read, so bad options exit 2 without touching the
// schedule. Equal base and limit count as invalid, because the window would be empty.
int run_map(const MapCommand& command, std::ostream& out, std::ostream& err) {
  if (command.exchange_base >= command.exchange_limit) {
    fmt::print(err, "error: the exchange window must satisfy --exchange-base < --exchange-limit\n");
    return EXIT_USAGE;
  }
  const auto document = read_schedule_file(command.schedule_path, err);
  if (!document) return EXIT_USAGE;
  inspect::MapOptions options;
  // The default title uses only the file's last path component, for example `out/schedule.json`
  // gives "ovu SRAM map: schedule.json".
  options.title = command.title.value_or(
      fmt::format("ovu SRAM map: {}", std::filesystem::path(command.schedule_path).filename().string()));
  options.bands = inspect::ovu21_sram_bands(command.exchange_base, command.exchange_limit);
  // Tensor names stored in the document, so the page can show them for allocations.
  options.names = plan_names(document->names);
  // A failed build or write of the page gives EXIT_FAILED; the document's own errors were already
  // mapped to EXIT_USAGE above.
  return write_map(command.output_path, document->schedule, options, out, err) ? EXIT_OK : EXIT_FAILED;
}

CommandRunner define_map_command(CLI::App& app) {
  auto command = std::make_shared<MapCommand>();
  app.footer(
      "\nThe page needs no network and no other file. It shows a heat map of every tile's peak live SRAM\n"
      "at its place on the card and, for the tile picked, address against phase with every allocation\n"
      "a rectangle (home, exchange staging, resident) over the exchange window and the named SRAM\n"
      "regions; hovering shows tensor, address, size and lifetime. Open FILE#tile=N to start on tile N.\n"
      "\n"
      "Exit status: 0 done; 1 the page cannot be built or written; 2 invalid options or an unreadable\n"
      "schedule file.\n"
      "\n"
      "Example: ovu encoder --json schedule.json && ovu map schedule.json -o schedule-sram.html");
  app.add_option("SCHEDULE", command->schedule_path, "schedule JSON file (docs/schedule-json.md)")
      ->required()
      ->type_name("FILE");
  app.add_option("-o,--output", command->output_path, "where to write the HTML page")->required()->type_name("FILE");
  app.add_option("--title", command->title, "page title (default: the schedule file's name)");
  // One validator serves both window options and accepts any 32-bit address. CLI11 checks each
  // option on its own, so base < limit is checked in run_map.
  const auto address = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  app.add_option("--exchange-base", command->exchange_base, "start of the exchange window drawn as a band")
      ->default_str(hex(command->exchange_base))
      ->check(address);
  // The limit is exclusive: base 0x1000 and limit 0x2000 draw bytes 0x1000 to 0x1fff.
  app.add_option("--exchange-limit", command->exchange_limit, "end (exclusive) of the exchange window drawn as a band")
      ->default_str(hex(command->exchange_limit))
      ->check(address);
  return [command](std::ostream& out, std::ostream& err) { return run_map(*command, out, err); };
}

const CommandRegistration map_registration{
    "map", "Write the SRAM map of a schedule JSON file as one self-contained HTML page.", define_map_command};

}  // namespace

}  // namespace ovu::tool
