/*
 * Checks that JsonWriter and append_json_string produce the same bytes as nlohmann's ordered_json
 * dump, taken as the reference form. String escaping and invalid UTF-8 replacement are compared on
 * hand-picked and random inputs. Whole documents are compared against the two-space indented dump
 * plus a final newline, whether written from a tree or by direct begin/key/member/end calls. A
 * recording stream buffer checks that output sent to a std::ostream arrives in many pieces of
 * bounded size.
 */
#include "ovu/io/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovu::io {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The form documents have always been written in: the library's indented dump, invalid UTF-8
// replaced.
std::string library_form(const OrderedJson& json, int indent) {
  // An indent of -1 gives the compact one-line form, false keeps non-ASCII bytes unescaped, and
  // the replace handler substitutes U+FFFD for each invalid UTF-8 sequence instead of throwing.
  return json.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// Starts from an empty string, so the result is just the quoted, escaped string that
// append_json_string appended.
std::string written(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, StringsAreEscapedAndRepairedAsTheLibraryDoes) {
  // The NUL case is built by concatenation because a string literal would end at the embedded
  // zero. The later cases cover truncated sequences, bytes that can never lead, surrogates,
  // overlong forms and code points past U+10FFFF, followed by the valid boundary code points next
  // to each of those ranges.
  const std::vector<std::string> cases = {
      "",
      "plain label A[0,3]",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f\x7f and nul ") + '\0' + " end",
      "two \xC3\xA9 three \xE2\x82\xAC four \xF0\x9F\x98\x80",
      "lone continuation \x80 and \xBF",
      "never leads \xC0\xAF \xC1\xBF \xF5\x80\x80\x80 \xFF",
      "cut at the end \xE2\x82",
      "\xF0\x9F\x98",
      "cut by ascii \xE2\x82x and by a lead \xE2\xC3\xA9",
      "surrogate \xED\xA0\x80 overlong \xE0\x80\x80 \xF0\x80\x80\x80 past the top \xF4\x90\x80\x80",
      "edges \xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF \xE0\xA0\x80 \xF0\x90\x80\x80",
  };
  for (const std::string& text : cases) {
    // On a mismatch the ASCII-escaped dump is printed, so the invalid bytes of the failing case
    // show up as readable escapes.
    EXPECT_EQ(written(text), library_form(OrderedJson(text), -1)) << OrderedJson(text).dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
  }
}

TEST(JsonWriter, RandomBytesAreEscapedAsTheLibraryDoes) {
  // A fixed seed makes every run draw the same strings, and the round number printed on failure
  // points at the input.
  std::mt19937 random(24);
  // Bytes drawn mostly from the ranges where UTF-8 sequences start, continue and break.
  const std::vector<unsigned char> palette = {'a',  '"',  '\\', '\n', 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                              0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4,
                                              0xF5, 0xFF};
  for (int round = 0; round < 4000; ++round) {
    // Lengths run from 0 to 11, so empty strings and sequences cut at either end both occur.
    std::string text(random() % 12, ' ');
    for (char& c : text) c = static_cast<char>(palette[random() % palette.size()]);
    // ASSERT stops at the first mismatching round instead of reporting thousands of failures.
    ASSERT_EQ(written(text), library_form(OrderedJson(text), -1)) << round;
  }
}

TEST(JsonWriter, NestingAndEmptyContainersMatchTheIndentedForm) {
  // Covers empty containers at several depths, the largest uint64, a negative number, an empty key
  // and a fraction. ordered_json keeps keys in the written order, so the writer must keep member
  // order too.
  const OrderedJson document = OrderedJson::parse(R"({
    "empty_list": [], "empty_object": {}, "numbers": [0, 1, 18446744073709551615, -5],
    "nested": [[], [{}], [[1, [2]]], {"a": {"b": []}, "": "empty key"}],
    "flags": [true, false, null], "text": "x\ty", "fraction": 0.5
  })");
  std::string text;
  {
    // The writer lives in its own scope, and finish is called before it is destroyed, so the text
    // is complete when compared.
    JsonWriter writer(text);
    writer.value(document);
    writer.finish();
  }
  // The writer's form is the two-space indented dump followed by a single newline.
  EXPECT_EQ(text, library_form(document, 2) + '\n');
}

TEST(JsonWriter, DirectCallsWriteTheSameAsATree) {
  std::string text;
  JsonWriter writer(text);
  writer.begin_object();
  writer.member("count", std::uint64_t{3});
  writer.key("words");
  writer.begin_array();
  // Words are written as strings of "0x" and eight hexadecimal digits, zero included, as the
  // expected tree shows.
  writer.word(0x41800003);
  writer.word(0);
  writer.end_array();
  writer.key("tiles");
  // An empty vector is written as an empty array.
  writer.numbers(std::vector<std::uint16_t>{});
  writer.member("name", "a\"b");
  writer.end_object();
  writer.finish();
  const OrderedJson expected{{"count", 3}, {"words", {"0x41800003", "0x00000000"}}, {"tiles", OrderedJson::array()}, {"name", "a\"b"}};
  EXPECT_EQ(text, library_form(expected, 2) + '\n');
  // bytes_written must count exactly the bytes that reached the string.
  EXPECT_EQ(writer.bytes_written(), text.size());
}

// A stream that records how much each write hands it.
class RecordingBuffer : public std::streambuf {
 public:
  std::string text;
  std::size_t writes = 0;
  std::size_t largest = 0;

 protected:
  // Each bulk write appends its bytes and records its size, so the test can bound the largest
  // piece.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    text.append(data, static_cast<std::size_t>(count));
    ++writes;
    largest = std::max(largest, static_cast<std::size_t>(count));
    return count;
  }
  // Single-character writes arrive here; they are kept in the text but are not counted as writes.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return c;
  }
};

TEST(JsonWriter, LargeDocumentsLeaveInPiecesOfBoundedSize) {
  RecordingBuffer buffer;
  std::ostream stream(&buffer);
  std::string expected;
  std::uint64_t bytes = 0;
  {
    JsonWriter to_stream(stream);
    JsonWriter to_text(expected);
    // Both writers receive the same calls, so the string writer's text is the expected stream
    // output.
    for (JsonWriter* writer : {&to_stream, &to_text}) {
      writer->begin_array();
      for (std::uint32_t i = 0; i < 400000; ++i) {
        writer->begin_object();
        writer->member("step", std::uint64_t{i});
        writer->key("row");
        // The product wraps modulo 2^32, giving words of varied digits.
        writer->word(i * 2654435761U);
        writer->end_object();
      }
      writer->end_array();
      writer->finish();
    }
    // Read while the writer is still alive, after finish has flushed everything to the stream.
    bytes = to_stream.bytes_written();
  }
  EXPECT_EQ(buffer.text, expected);
  EXPECT_EQ(bytes, expected.size());
  // Some 20 MB went out in many writes, none much larger than the writer's buffer.
  EXPECT_GT(buffer.writes, 20U);
  EXPECT_LT(buffer.largest, std::size_t{1} << 20);
}

}  // namespace
}  // namespace ovu::io
