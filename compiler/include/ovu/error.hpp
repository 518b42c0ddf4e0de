#pragma once
// CompileError: the single error type of every fallible compiler operation.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "ovu/exchange/error.hpp"
#include "ovu/result.hpp"

namespace ovu {

enum class CompileErrorKind : std::uint8_t { Graph, Memory, Exchange };

class CompileError {
 public:
  // Malformed graphs, options, configurations and transfers.
  struct Graph {
    std::string text;
    bool operator==(const Graph&) const = default;
  };
  // Failure to place data in tile SRAM, including address arithmetic leaving 32 bits.
  struct Memory {
    std::string text;
    bool operator==(const Memory&) const = default;
  };
  // An exchange-encoding failure, carried unchanged.
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  using Value = std::variant<Graph, Memory, Exchange>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  CompileError(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // An exchange error converts implicitly, so it propagates through OVU_TRY unchanged.
  CompileError(exchange::ExchangeError error) : value_(Exchange{error}) {}  // NOLINT(google-explicit-constructor)

  static CompileError graph(std::string text) { return Graph{std::move(text)}; }
  static CompileError memory(std::string text) { return Memory{std::move(text)}; }

  // The same error carrying `note`: the particular condition that failed, for a message whose
  // fixed text covers several causes ("data limit 0x200000 lies past tile SRAM, which ends at
  // 0xe8000"). The display text stays the documented message; the command line prints the note on
  // a line of its own.
  [[nodiscard]] CompileError with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }
  [[nodiscard]] CompileError with_note(std::string note) const& { return CompileError(*this).with_note(std::move(note)); }

  [[nodiscard]] CompileErrorKind kind() const { return static_cast<CompileErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  // The payload text of Graph and Memory, the exchange error's display text for Exchange.
  [[nodiscard]] std::string text() const;
  // The failing condition, or empty when the message says everything.
  [[nodiscard]] const std::string& note() const { return note_; }

  bool operator==(const CompileError&) const = default;

 private:
  Value value_;
  std::string note_;
};

// Display text: "invalid graph: …", "SRAM allocation failed: …" or "exchange lowering failed: …";
// the note is not part of it.
[[nodiscard]] std::string to_string(const CompileError& error);
// Debug form: `Graph("…")`, `Memory("…")`, `Exchange(Count(5000))`; with a note
// `Graph("…", note: "…")`.
std::ostream& operator<<(std::ostream& os, const CompileError& error);

template <class T>
using Result = std::expected<T, CompileError>;
using Status = std::expected<void, CompileError>;

// Shorthands for returning an error from a function that returns Result or Status.
inline std::unexpected<CompileError> graph_error(std::string text) {
  return std::unexpected(CompileError::graph(std::move(text)));
}
inline std::unexpected<CompileError> memory_error(std::string text) {
  return std::unexpected(CompileError::memory(std::move(text)));
}
// The same with the failing condition as the error's note.
inline std::unexpected<CompileError> graph_error(std::string text, std::string note) {
  return std::unexpected(CompileError::graph(std::move(text)).with_note(std::move(note)));
}
inline std::unexpected<CompileError> memory_error(std::string text, std::string note) {
  return std::unexpected(CompileError::memory(std::move(text)).with_note(std::move(note)));
}

}  // namespace ovu
