/*
 * Renders a CompileError, which holds one of a graph, memory or exchange failure plus an optional
 * note, as text in two forms. text returns the bare message of whichever alternative is held, and
 * to_string prefixes it with a phrase for the failure's kind. operator<< writes a debug form that
 * names the alternative, writes its text through debug::write_text and appends the note only when
 * it is not empty.
 */
#include "ovu/error.hpp"

#include <fmt/format.h>

#include "ovu/debug.hpp"
#include "ovu/overloaded.hpp"

namespace ovu {

std::string CompileError::text() const {
  return std::visit(Overloaded{
                        [](const Graph& e) { return e.text; },
                        [](const Memory& e) { return e.text; },
                        [](const Exchange& e) { return exchange::to_string(e.error); },
                    },
                    value_);
}

std::string to_string(const CompileError& error) {
  switch (error.kind()) {
    case CompileErrorKind::Graph: return "invalid graph: " + error.text();
    case CompileErrorKind::Memory: return "SRAM allocation failed: " + error.text();
    case CompileErrorKind::Exchange: return "exchange lowering failed: " + error.text();
  }
  // Reached only when kind() returns a value outside the three enumerators; the bare text is then
  // returned with no prefix.
  return error.text();
}

std::ostream& operator<<(std::ostream& os, const CompileError& error) {
  const auto note = [&] {
    if (error.note().empty()) return;
    os << ", note: ";
    debug::write_text(os, error.note());
  };
  std::visit(Overloaded{
                 [&](const CompileError::Graph& e) {
                   os << "Graph(";
                   debug::write_text(os, e.text);
                   note();
                   os << ')';
                 },
                 [&](const CompileError::Memory& e) {
                   os << "Memory(";
                   debug::write_text(os, e.text);
                   note();
                   os << ')';
                 },
                 [&](const CompileError::Exchange& e) {
                   // The exchange error is written with its own operator<< rather than through
                   // debug::write_text, unlike the text of the other two alternatives.
                   os << "Exchange(" << e.error;
                   note();
                   os << ')';
                 },
             },
             error.value());
  return os;
}

}  // namespace ovu
