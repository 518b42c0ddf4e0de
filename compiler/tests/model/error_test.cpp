/*
 * Tests the two ways compile errors are written out. to_string gives a human message: each
 * ExchangeError variant has its own text, and a CompileError adds a prefix chosen by its kind.
 * operator<< gives a debug form of variant name and payload, which also shows any note. A note
 * changes the debug form and equality but not the message. An exchange::Result failure passed
 * through OVU_ASSIGN_OR_RETURN reaches compiler code as a CompileError wrapping the same
 * ExchangeError.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ovu/error.hpp"

namespace ovu {
namespace {

using exchange::ExchangeError;

// Works for any type that has operator<<.
std::string debug_form(const auto& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(ExchangeErrorText, EveryVariantRendersItsDocumentedText) {
  // Counts are checked against 1..=4148, and addresses are printed in lowercase hexadecimal.
  const std::vector<std::pair<ExchangeError, std::string>> cases = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set"},
      {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay"},
      {ExchangeError::address(0x4F000), "tile address 0x4f000 is not encodable"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable"},
  };
  // Streaming the error on failure shows its debug form next to the text.
  for (const auto& [error, text] : cases) EXPECT_EQ(exchange::to_string(error), text) << error;
}

TEST(ExchangeErrorText, DebugFormNamesVariantAndPayload) {
  EXPECT_EQ(debug_form(ExchangeError::count(5000)), "Count(5000)");
  EXPECT_EQ(debug_form(ExchangeError::schedule("sender delay")), "Schedule(\"sender delay\")");
  EXPECT_EQ(debug_form(ExchangeError::duplicate_tile()), "DuplicateTile");
  EXPECT_EQ(ExchangeError::tile(3).kind(), exchange::ExchangeErrorKind::Tile);
}

TEST(CompileErrorText, DisplayPrefixesByVariant) {
  EXPECT_EQ(to_string(CompileError::graph("graph has no outputs")), "invalid graph: graph has no outputs");
  EXPECT_EQ(to_string(CompileError::memory("address overflow")), "SRAM allocation failed: address overflow");
  // An ExchangeError converts to a CompileError of kind Exchange, whose message keeps the exchange
  // text after its own prefix.
  const CompileError wrapped = ExchangeError::tile(1472);
  EXPECT_EQ(wrapped.kind(), CompileErrorKind::Exchange);
  EXPECT_EQ(to_string(wrapped), "exchange lowering failed: logical tile 1472 is out of range");
}

TEST(CompileErrorText, DebugFormWrapsPayload) {
  EXPECT_EQ(debug_form(CompileError::graph("x")), "Graph(\"x\")");
  EXPECT_EQ(debug_form(CompileError::memory("y")), "Memory(\"y\")");
  EXPECT_EQ(debug_form(CompileError(ExchangeError::count(0))), "Exchange(Count(0))");
}

TEST(CompileErrorText, NoteNamesTheConditionWithoutChangingTheMessage) {
  const CompileError plain = CompileError::graph("invalid compiler options");
  // with_note returns a new error, and plain keeps an empty note.
  const CompileError noted = plain.with_note("the tile count is 0");
  EXPECT_EQ(to_string(noted), "invalid graph: invalid compiler options");
  EXPECT_EQ(noted.text(), "invalid compiler options");
  EXPECT_EQ(noted.note(), "the tile count is 0");
  EXPECT_EQ(plain.note(), "");
  EXPECT_NE(noted, plain);
  EXPECT_EQ(debug_form(noted), "Graph(\"invalid compiler options\", note: \"the tile count is 0\")");
  // A second argument to memory_error becomes the note of the error it returns.
  EXPECT_EQ(debug_form(memory_error("m", "why").error()), "Memory(\"m\", note: \"why\")");
}

exchange::Result<int> failing_exchange_step() { return std::unexpected(ExchangeError::receiver_set()); }

Result<int> propagates_exchange_error() {
  // On failure the macro returns at once, so value + 1 is never reached.
  OVU_ASSIGN_OR_RETURN(int value, failing_exchange_step());
  return value + 1;
}

TEST(CompileErrorText, ExchangeErrorPropagatesUnchangedThroughCompilerCode) {
  const auto result = propagates_exchange_error();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError(ExchangeError::receiver_set()));
}

}  // namespace
}  // namespace ovu
