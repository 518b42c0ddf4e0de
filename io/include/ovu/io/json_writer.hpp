#pragma once
// A streaming JSON writer: values go out as they are written, through a buffer of fixed size, so
// writing a document never holds more than that buffer whatever the document's size. The text is
// indented by two spaces, one member or element per line, empty lists and objects as "[]" and
// "{}", and strings escaped as the schedule documents have always been written: '"', '\\' and the
// control characters escaped (\b \t \n \f \r, others as \u00xx), other text passed through as
// UTF-8, and every byte sequence that is not valid UTF-8 written as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ovu::io {

class JsonWriter {
 public:
  // Writes to `out`, through a buffer flushed whenever it fills and by `flush()`.
  explicit JsonWriter(std::ostream& out);
  // Appends to `text` directly (no further buffer).
  explicit JsonWriter(std::string& text);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  // Flushes what is buffered.
  ~JsonWriter();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  void value(std::uint64_t number);
  void value(std::int64_t number);
  void value(std::uint32_t number) { value(std::uint64_t{number}); }
  void value(std::uint16_t number) { value(std::uint64_t{number}); }
  void value(std::uint8_t number) { value(std::uint64_t{number}); }
  void value(bool flag);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  // A 32-bit instruction word as the text "0x" and eight lower-case hexadecimal digits.
  void word(std::uint32_t word);
  // A value built as a tree elsewhere (a command's small extra sections), written in the same form.
  void value(const nlohmann::ordered_json& json);

  // `key(name)` then `value(v)`.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  // A list of numbers.
  template <class Number>
  void numbers(const std::vector<Number>& list) {
    begin_array();
    for (const Number n : list) value(n);
    end_array();
  }

  // Ends the document with a newline and flushes it.
  void finish();
  // Passes what is buffered to the stream.
  void flush();
  // Bytes written so far, buffered or not.
  [[nodiscard]] std::uint64_t bytes_written() const { return flushed_ + text_->size(); }

 private:
  // Starts a value: a comma and a new line in a list, nothing after a key.
  void before_value();
  void new_line();
  void raw(std::string_view text) { text_->append(text); }
  void escaped(std::string_view text);
  void maybe_flush() {
    if (out_ != nullptr && text_->size() >= FLUSH_BYTES) flush();
  }

  static constexpr std::size_t FLUSH_BYTES = std::size_t{1} << 18;

  std::ostream* out_ = nullptr;  // null when writing into a caller's string
  std::string buffer_;           // the buffer when writing to a stream
  std::string* text_;            // where text is appended: `buffer_` or the caller's string
  std::uint64_t flushed_ = 0;
  // One entry per open list or object: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Appends `text` to `out` as the writer writes strings, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ovu::io
