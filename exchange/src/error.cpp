/*
 * Renders an ExchangeError in two ways: as a sentence for users through to_string, and as a
 * constructor-like debug form through operator<<. Both dispatch on the variant with std::visit and
 * an Overloaded set of lambdas, so each alternative of ExchangeError::Value needs its own lambda
 * in both functions, or the visit does not compile.
 */
#include "ovu/exchange/error.hpp"

#include <fmt/format.h>

#include "ovu/debug.hpp"
#include "ovu/exchange/limits.hpp"
#include "ovu/overloaded.hpp"

namespace ovu::exchange {

std::string to_string(const ExchangeError& error) {
  using E = ExchangeError;
  return std::visit(
      Overloaded{
          [](const E::Tile& e) { return fmt::format("logical tile {} is out of range", e.tile); },
          [](const E::DuplicateTile&) { return std::string("exchange endpoints must be distinct"); },
          [](const E::Count& e) {
            // The upper bound is taken from MAX_TRANSFER_WORDS, so the message follows the limit
            // that validate_count enforces.
            return fmt::format("exchange count {} is outside 1..={}", e.count, MAX_TRANSFER_WORDS);
          },
          [](const E::ReceiverSet&) { return std::string("invalid multicast receiver set"); },
          [](const E::Schedule& e) { return fmt::format("exchange schedule is not encodable: {}", e.constraint); },
          [](const E::Address& e) { return fmt::format("tile address 0x{:x} is not encodable", e.address); },
          [](const E::HostPacket&) { return std::string("host exchange address or length is not encodable"); },
      },
      error.value());
}

std::ostream& operator<<(std::ostream& os, const ExchangeError& error) {
  using E = ExchangeError;
  std::visit(Overloaded{
                 [&](const E::Tile& e) { os << "Tile(" << e.tile << ')'; },
                 [&](const E::DuplicateTile&) { os << "DuplicateTile"; },
                 [&](const E::Count& e) { os << "Count(" << e.count << ')'; },
                 [&](const E::ReceiverSet&) { os << "ReceiverSet"; },
                 [&](const E::Schedule& e) {
                   // The constraint is written through debug::write_text rather than streamed raw.
                   os << "Schedule(";
                   debug::write_text(os, e.constraint);
                   os << ')';
                 },
                 [&](const E::Address& e) { os << "Address(" << e.address << ')'; },
                 [&](const E::HostPacket&) { os << "HostPacket"; },
             },
             error.value());
  return os;
}

}  // namespace ovu::exchange
