/*
 * Formats simulator errors for streams: a kind prints as its name and an error as Kind("message"),
 * while to_string yields only the message.
 */
#include "ovu/sim/error.hpp"

#include <fmt/format.h>

namespace ovu::sim {

std::ostream& operator<<(std::ostream& os, SimErrorKind kind) {
  switch (kind) {
    case SimErrorKind::Host:
      return os << "Host";
    case SimErrorKind::Program:
      return os << "Program";
    case SimErrorKind::Exchange:
      return os << "Exchange";
    case SimErrorKind::Kernel:
      return os << "Kernel";
    case SimErrorKind::Incomplete:
      return os << "Incomplete";
  }
  // A value outside the named kinds prints as its integer.
  return os << "SimErrorKind(" << static_cast<int>(kind) << ")";
}

std::string to_string(const SimError& error) { return error.message; }

std::ostream& operator<<(std::ostream& os, const SimError& error) {
  return os << error.kind << "(\"" << error.message << "\")";
}

}  // namespace ovu::sim
