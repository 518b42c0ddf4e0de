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

// The option parser reads integers with a leading 0 as octal. Every integer option of every
// command refuses that form, whichever validators the command itself declares, so numbers are
// decimal or 0x-hexadecimal throughout.
CLI::Validator refuses_leading_zero() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        std::string_view digits = text;
        if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9') {
          return fmt::format("must be decimal without a leading zero, or 0x-hexadecimal, got {}", text);
        }
        return {};
      },
      "", "no leading zero");
}

void refuse_octal_numbers(CLI::App& app) {
  for (CLI::Option* option : app.get_options()) {
    // The full type name carries the descriptions of the option's validators after a colon.
    const std::string type = option->get_type_name();
    const std::string_view base = std::string_view(type).substr(0, type.find(':'));
    if (base == "UINT" || base == "INT") option->check(refuses_leading_zero());
  }
}

}  // namespace

CommandRegistration::CommandRegistration(std::string name, std::string description, CommandDefinition define) {
  registry().push_back({std::move(name), std::move(description), [define = std::move(define)](CLI::App& app) {
                          CommandRunner runner = define(app);
                          refuse_octal_numbers(app);
                          return runner;
                        }});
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

CLI::Validator window_address(std::uint32_t alignment, std::uint32_t maximum) {
  const CLI::Validator number = whole_number_u32(0, "a byte address from 0x0 to 0xffffffff");
  return CLI::Validator(
      [number, alignment, maximum](std::string& text) -> std::string {
        if (std::string failed = number(text); !failed.empty()) return failed;
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        std::uint32_t value = 0;
        std::from_chars(text.data() + (hex ? 2 : 0), text.data() + text.size(), value, hex ? 16 : 10);
        if (value % alignment != 0) {
          return fmt::format("must be a multiple of {} (the window is {}-byte aligned), got {}", alignment, alignment,
                             text);
        }
        if (value > maximum) return fmt::format("must be at most 0x{:x} (the end of tile SRAM), got {}", maximum, text);
        return {};
      },
      "", "window address");
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

}  // namespace ovu::tool
