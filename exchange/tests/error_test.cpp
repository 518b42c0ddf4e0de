/*
 * Checks both text forms of ExchangeError: to_string gives a sentence naming the bad quantity, and
 * operator<< gives the variant name with its payload.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ovu/exchange/error.hpp"

namespace ovu::exchange {
namespace {

// Each error is paired with its exact sentence. Addresses print in lower-case hex, and the count
// range reads 1..=4148.
TEST(ExchangeErrorText, display_forms_name_the_quantity) {
  const struct {
    ExchangeError error;
    const char* text;
  } cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148"},
      {ExchangeError::address(0x4F000), "tile address 0x4f000 is not encodable"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text) << c.error;
}

TEST(ExchangeErrorText, debug_form_names_variant_and_payload) {
  std::ostringstream os;
  // Two errors streamed back to back show that the debug form adds nothing around itself and that
  // string payloads are quoted.
  os << ExchangeError::count(5000) << ' ' << ExchangeError::schedule("sender delay");
  EXPECT_EQ(os.str(), "Count(5000) Schedule(\"sender delay\")");
}

}  // namespace
}  // namespace ovu::exchange
