/*
 * Turns values into readable text for failing tests. The write overloads pick a form by type:
 * lists, maps and optionals call write again for each element, so nested containers print all the
 * way down. Record writes one brace-delimited line field by field through write. HexWords prints
 * fixed-width hex.
 */
#pragma once
// Debug renderings for records: `Name { field: value, ... }`, lists as `[a, b]`,
// maps as `{k: v}`, text quoted. Every record's operator<< is built from these, so
// a failing test prints values a person can read.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace ovu::debug {

// These are declared before the helpers so that write_list and write_map can find the container
// overloads for nested values such as a vector of vectors; argument-dependent lookup on std types
// would search only namespace std.
template <class T>
void write(std::ostream& os, const T& value);
template <class T>
void write(std::ostream& os, const std::vector<T>& values);
template <class K, class V>
void write(std::ostream& os, const std::map<K, V>& values);
template <class T>
void write(std::ostream& os, const std::optional<T>& value);

// Backslash-escapes quotes and backslashes, so the text a"b is written as "a\"b" with its
// enclosing quotes.
inline void write_text(std::ostream& os, std::string_view text) {
  os << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') os << '\\';
    os << c;
  }
  os << '"';
}

template <class T>
void write_list(std::ostream& os, const std::vector<T>& values) {
  os << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) os << ", ";
    write(os, values[i]);
  }
  os << ']';
}

template <class K, class V>
void write_map(std::ostream& os, const std::map<K, V>& values) {
  os << '{';
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) os << ", ";
    first = false;
    write(os, key);
    os << ": ";
    write(os, value);
  }
  os << '}';
}

template <class T>
void write(std::ostream& os, const T& value) {
  // bool is tested first because it also counts as integral. Integers are widened to 64 bits, so
  // one-byte types such as uint8_t, and char, print as numbers rather than as characters.
  if constexpr (std::is_same_v<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    os << static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    os << static_cast<std::int64_t>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_text(os, std::string_view(value));
  } else {
    os << value;
  }
}

template <class T>
void write(std::ostream& os, const std::vector<T>& values) {
  write_list(os, values);
}

template <class K, class V>
void write(std::ostream& os, const std::map<K, V>& values) {
  write_map(os, values);
}

template <class T>
void write(std::ostream& os, const std::optional<T>& value) {
  if (value) {
    os << "Some(";
    write(os, *value);
    os << ')';
  } else {
    os << "None";
  }
}

// 32-bit words rendered as `[0x41800003, ...]`, the form instruction listings use.
struct HexWords {
  std::span<const std::uint32_t> words;
};

inline std::ostream& operator<<(std::ostream& os, const HexWords& hex) {
  os << '[';
  for (std::size_t i = 0; i < hex.words.size(); ++i) {
    if (i != 0) os << ", ";
    // Always eight uppercase hex digits, zero-padded: 3 prints as 0x00000003.
    os << fmt::format("0x{:08X}", hex.words[i]);
  }
  return os << ']';
}

// Writes `Name { a: 1, b: 2 }` field by field.
class Record {
 public:
  // The name and opening brace go out at construction; the stream is held by reference and must
  // outlive the Record.
  Record(std::ostream& os, std::string_view name) : os_(os) { os_ << name << " {"; }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    // The first field gets a leading space, every later one a comma and space.
    os_ << (first_ ? " " : ", ") << name << ": ";
    write(os_, value);
    first_ = false;
    return *this;
  }
  // Closes with " }" after fields, or with "}" when none were written, giving `Name {}`.
  std::ostream& finish() { return os_ << (first_ ? "}" : " }"); }

 private:
  std::ostream& os_;
  bool first_ = true;
};

}  // namespace ovu::debug
