#pragma once
// The error of every fallible exchange-encoding operation.
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ovu::exchange {

enum class ExchangeErrorKind : std::uint8_t { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

class ExchangeError {
 public:
  struct Tile {
    std::uint16_t tile = 0;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count = 0;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // Names the constraint that could not be encoded; always a string literal.
  struct Schedule {
    std::string_view constraint;
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    std::uint32_t address = 0;
    bool operator==(const Address&) const = default;
  };
  // Reserved for host-transfer encoding; no operation returns it.
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };
  using Value = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  ExchangeError(T value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  static ExchangeError tile(std::uint16_t tile) { return Tile{tile}; }
  static ExchangeError duplicate_tile() { return DuplicateTile{}; }
  static ExchangeError count(std::uint32_t count) { return Count{count}; }
  static ExchangeError receiver_set() { return ReceiverSet{}; }
  // `constraint` must be a string literal: the error keeps only a view of it.
  template <std::size_t N>
  static ExchangeError schedule(const char (&constraint)[N]) {
    return Schedule{std::string_view(constraint, N - 1)};
  }
  static ExchangeError address(std::uint32_t address) { return Address{address}; }
  static ExchangeError host_packet() { return HostPacket{}; }

  [[nodiscard]] ExchangeErrorKind kind() const { return static_cast<ExchangeErrorKind>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }

  bool operator==(const ExchangeError&) const = default;

 private:
  Value value_;
};

// The display text, for example "logical tile 1472 is out of range".
[[nodiscard]] std::string to_string(const ExchangeError& error);
// The debug form, for example `Count(5000)` or `Schedule("sender delay")`.
std::ostream& operator<<(std::ostream& os, const ExchangeError& error);

template <class T>
using Result = std::expected<T, ExchangeError>;
using Status = std::expected<void, ExchangeError>;

}  // namespace ovu::exchange
