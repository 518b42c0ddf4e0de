#pragma once
// Errors of the card simulator. A run stops at its first error; the error names where it
// happened (phase, epoch, cycle, tile, word or kernel) as far as that applies.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "ovu/result.hpp"

namespace ovu::sim {

enum class SimErrorKind : std::uint8_t {
  Host,        // a host access or placement the card cannot serve
  Program,     // tile programs that do not fit the schedule or each other
  Exchange,    // exchange words that do not execute: nothing arrives, nobody listens, SRAM overrun
  Kernel,      // a kernel with no model, or whose operands or arguments do not fit
  Incomplete,  // a kernel whose tile does not hold all of an operand it reads
};
std::ostream& operator<<(std::ostream& os, SimErrorKind kind);

struct SimError {
  SimErrorKind kind = SimErrorKind::Host;
  std::string message;  // the whole display text, location included
  std::optional<std::uint64_t> phase;
  std::optional<std::uint16_t> tile;
  bool operator==(const SimError&) const = default;
};

[[nodiscard]] std::string to_string(const SimError& error);
// Debug form: Exchange("…").
std::ostream& operator<<(std::ostream& os, const SimError& error);

template <typename T>
using Result = std::expected<T, SimError>;
using Status = std::expected<void, SimError>;

}  // namespace ovu::sim
