// The streaming JSON writer: text appended to a buffer that goes to the stream in large pieces.
#include "ovu/io/json_writer.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

namespace ovu::io {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// True for a byte a string can hold as it is: printable ASCII other than '"' and '\\'.
constexpr bool plain(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// The range the second byte of a sequence starting with `lead` must fall in, and the number of
// continuation bytes in all; 0 continuation bytes for a byte that cannot start a sequence.
struct Sequence {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t continuation = 0;
};

constexpr Sequence sequence_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {0x80, 0xBF, 1};
  if (lead == 0xE0) return {0xA0, 0xBF, 2};
  if (lead == 0xED) return {0x80, 0x9F, 2};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {0x80, 0xBF, 2};
  if (lead == 0xF0) return {0x90, 0xBF, 3};
  if (lead == 0xF4) return {0x80, 0x8F, 3};  // nothing past U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {0x80, 0xBF, 3};
  return {0, 0, 0};
}

void append_control(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      const std::array<char, 6> text{'\\', 'u', '0', '0', HEX_DIGITS[byte >> 4U], HEX_DIGITS[byte & 0xFU]};
      out.append(text.data(), text.size());
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run of bytes that need nothing.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      append_control(out, byte);
      ++i;
      continue;
    }
    // A multi-byte character, copied when whole and valid. A sequence broken off at byte j is
    // replaced by one U+FFFD and reading resumes at byte j, which may start a character itself;
    // a byte that cannot start a character is replaced alone.
    const Sequence sequence = sequence_of(byte);
    if (sequence.continuation == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (std::size_t k = 0; k < sequence.continuation; ++k, ++j) {
      const unsigned char low = k == 0 ? sequence.low : 0x80;
      const unsigned char high = k == 0 ? sequence.high : 0xBF;
      if (j == text.size() || static_cast<unsigned char>(text[j]) < low || static_cast<unsigned char>(text[j]) > high) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(text.data() + i, j - i);
    } else {
      out += REPLACEMENT;
    }
    i = j;
  }
  out += '"';
}

JsonWriter::JsonWriter(std::ostream& out) : out_(&out), text_(&buffer_) { buffer_.reserve(FLUSH_BYTES + 4096); }

JsonWriter::JsonWriter(std::string& text) : text_(&text) {}

JsonWriter::~JsonWriter() {
  if (out_ != nullptr) flush();
}

void JsonWriter::new_line() {
  text_->push_back('\n');
  text_->append(2 * open_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;  // the document's own value
  if (open_.back()) text_->push_back(',');
  open_.back() = true;
  new_line();
}

void JsonWriter::begin_object() {
  before_value();
  text_->push_back('{');
  open_.push_back(false);
}

void JsonWriter::end_object() {
  const bool any = open_.back();
  open_.pop_back();
  if (any) new_line();
  text_->push_back('}');
  maybe_flush();
}

void JsonWriter::begin_array() {
  before_value();
  text_->push_back('[');
  open_.push_back(false);
}

void JsonWriter::end_array() {
  const bool any = open_.back();
  open_.pop_back();
  if (any) new_line();
  text_->push_back(']');
  maybe_flush();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(*text_, name);
  text_->append(": ");
  after_key_ = true;
}

void JsonWriter::value(std::uint64_t number) {
  before_value();
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  text_->append(digits.data(), end);
}

void JsonWriter::value(std::int64_t number) {
  before_value();
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  text_->append(digits.data(), end);
}

void JsonWriter::value(bool flag) {
  before_value();
  raw(flag ? "true" : "false");
}

void JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(*text_, text);
  maybe_flush();
}

void JsonWriter::word(std::uint32_t word) {
  before_value();
  std::array<char, 12> text{'"', '0', 'x'};
  for (int digit = 0; digit < 8; ++digit) text[3 + digit] = HEX_DIGITS[(word >> (28 - 4 * digit)) & 0xFU];
  text[11] = '"';
  text_->append(text.data(), text.size());
}

void JsonWriter::value(const nlohmann::ordered_json& json) {
  using Json = nlohmann::ordered_json;
  switch (json.type()) {
    case Json::value_t::object:
      begin_object();
      for (const auto& [name, member] : json.items()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    case Json::value_t::array:
      begin_array();
      for (const Json& element : json) value(element);
      end_array();
      return;
    case Json::value_t::string: value(std::string_view(json.get_ref<const std::string&>())); return;
    case Json::value_t::number_unsigned: value(json.get<std::uint64_t>()); return;
    case Json::value_t::number_integer: value(json.get<std::int64_t>()); return;
    case Json::value_t::boolean: value(json.get<bool>()); return;
    default:
      // null, floating point and binary values: the library's own form, which has no line breaks.
      before_value();
      raw(json.dump());
      return;
  }
}

void JsonWriter::finish() {
  text_->push_back('\n');
  flush();
}

void JsonWriter::flush() {
  if (out_ == nullptr || buffer_.empty()) return;
  out_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace ovu::io
