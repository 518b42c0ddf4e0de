// ovu: command-line front end of the compiler library. Each subcommand registers itself
// (see command.hpp); this file parses the command line and runs the one chosen.
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.hpp"
#include "host_heap.hpp"
#include "schedule_file.hpp"
#include "ovu/log.hpp"

namespace {

// With `--json -` the schedule document is standard output, so the command's readable report goes
// to standard error: a script reads the document alone.
bool writes_document_to_standard_output(const CLI::App& sub) {
  const CLI::Option* json = sub.get_option_no_throw("--json");
  return json != nullptr && json->count() > 0 && json->as<std::string>() == "-";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovu::tool;
  prepare_host_heap();
  CLI::App app{
      "ovu: ahead-of-time compiler back end for a many-tile accelerator.\n"
      "Compiles tensor graphs and operators into static schedules and lowers them to per-tile programs."};
  app.footer("\nRun 'ovu COMMAND --help' for a command's options. Log events go to standard error,\n"
             "for example: ovu --log info encoder (or ovu encoder --log info)");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("ovu ") + OVU_VERSION);
  // Options of the program itself (--log) are accepted after the subcommand too.
  app.fallthrough();
  std::string log_level = "off";
  app.add_option("--log", log_level, "print log events at this level and above")
      ->check(CLI::IsMember({"off", "trace", "debug", "info", "warn", "error"}))
      ->capture_default_str();
  // One by default: the tile programs' lowering mostly allocates and first-touches memory, which
  // the heap and the kernel serialise, so a second thread made it slower on a 2-core machine.
  unsigned threads = 1;
  app.add_option("--threads", threads,
                 "threads that build the tile programs when lowering, 0 for one per core (the programs are the same "
                 "for any number)")
      ->check(whole_number_u32(0, "a number of threads"))
      ->capture_default_str();

  std::vector<std::pair<CLI::App*, CommandRunner>> commands;
  for (const auto& command : registered_commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.description);
    commands.emplace_back(sub, command.define(*sub));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return EXIT_USAGE;
  }

  static const std::map<std::string, ovu::log::Level> LEVELS = {
      {"trace", ovu::log::Level::Trace}, {"debug", ovu::log::Level::Debug}, {"info", ovu::log::Level::Info},
      {"warn", ovu::log::Level::Warn},   {"error", ovu::log::Level::Error}};
  std::unique_ptr<ovu::log::PrintingSubscriber> printer;
  std::unique_ptr<ovu::log::ScopedSubscriber> scope;
  if (auto level = LEVELS.find(log_level); level != LEVELS.end()) {
    printer = std::make_unique<ovu::log::PrintingSubscriber>(std::cerr, level->second);
    scope = std::make_unique<ovu::log::ScopedSubscriber>(*printer);
  }

  set_lowering_threads(threads);

  for (auto& [sub, run] : commands) {
    if (!sub->parsed()) continue;
    // A plan too large for the host's memory ends with a message and exit 1, not an abort.
    try {
      return writes_document_to_standard_output(*sub) ? run(std::cerr, std::cerr) : run(std::cout, std::cerr);
    } catch (const std::bad_alloc&) {
      std::cout.flush();
      std::fputs("error: out of host memory: the request needs more memory than this machine allows\n", stderr);
      return EXIT_FAILED;
    }
  }
  return EXIT_USAGE;
}
