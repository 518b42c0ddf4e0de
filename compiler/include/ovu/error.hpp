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

  [[nodiscard]] CompileErrorKind kind() const { return static_cast<CompileErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  // The payload text of Graph and Memory, the exchange error's display text for Exchange.
  [[nodiscard]] std::string text() const;

  bool operator==(const CompileError&) const = default;

 private:
  Value value_;
};

// Display text: "invalid graph: …", "SRAM allocation failed: …" or "exchange lowering failed: …".
[[nodiscard]] std::string to_string(const CompileError& error);
// Debug form: `Graph("…")`, `Memory("…")`, `Exchange(Count(5000))`.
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

}  // namespace ovu
