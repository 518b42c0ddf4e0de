#pragma once
// Subcommands of the ovu program. Each lives in its own file and registers itself at start-up
// with a static `CommandRegistration`, so adding a command touches no shared file.
#include <concepts>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace ovu::tool {

// Exit codes of the command-line program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// Runs a parsed subcommand, printing results to `out` and errors to `err`; returns the exit code.
using CommandRunner = std::function<int(std::ostream& out, std::ostream& err)>;

// Declares the subcommand's options on `app` (the subcommand itself) and returns the runner that
// executes it once the options are parsed. Captured state must outlive the parse: keep it in the
// runner (e.g. a shared_ptr) rather than on the caller's stack.
using CommandDefinition = std::function<CommandRunner(CLI::App& app)>;

struct CommandRegistration {
  CommandRegistration(std::string name, std::string description, CommandDefinition define);
};

struct RegisteredCommand {
  std::string name;
  std::string description;
  CommandDefinition define;
};

// Every registered subcommand, sorted by name (deterministic help output whatever the link order).
std::vector<RegisteredCommand> registered_commands();

// Validator for whole numbers in decimal or 0x-prefixed hexadecimal; rejects values that do not fit T
// or lie below `minimum` instead of wrapping them, and decimal numbers with a leading zero ("064"),
// which the option parser would otherwise read as octal.
CLI::Validator whole_number_u64(std::uint64_t minimum, std::string_view what);
CLI::Validator whole_number_u32(std::uint32_t minimum, std::string_view what);
// A whole number as above that is a byte address of a data window: a multiple of `alignment` and
// at most `maximum`, each refusal naming its bound.
CLI::Validator window_address(std::uint32_t alignment, std::uint32_t maximum);

std::string hex(std::uint32_t value);

}  // namespace ovu::tool
