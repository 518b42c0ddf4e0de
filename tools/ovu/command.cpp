#include "command.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovu::tool {

namespace {

std::vector<RegisteredCommand>& registry() {
  static std::vector<RegisteredCommand> commands;
  return commands;
}

template <std::unsigned_integral T>
CLI::Validator whole_number(T minimum, std::string_view what) {
  return CLI::Validator(
      [minimum, what = std::string(what)](std::string& text) -> std::string {
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        // The option parser reads the text again after this check, and it takes a leading 0 as
        // octal: a decimal number with a leading zero is refused rather than read as another value.
        const bool leading_zero = !hex && text.size() > 1 && text.front() == '0';
        T value{};
        const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
        if (first == last || leading_zero || error != std::errc{} || end != last || value < minimum) {
          return fmt::format("must be {}, got {}", what, text);
        }
        return {};
      },
      "", "whole number");
}

}  // namespace

CommandRegistration::CommandRegistration(std::string name, std::string description, CommandDefinition define) {
  registry().push_back({std::move(name), std::move(description), std::move(define)});
}

std::vector<RegisteredCommand> registered_commands() {
  auto commands = registry();
  std::ranges::sort(commands, {}, &RegisteredCommand::name);
  return commands;
}

CLI::Validator whole_number_u64(std::uint64_t minimum, std::string_view what) {
  return whole_number<std::uint64_t>(minimum, what);
}

CLI::Validator whole_number_u32(std::uint32_t minimum, std::string_view what) {
  return whole_number<std::uint32_t>(minimum, what);
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

}  // namespace ovu::tool
