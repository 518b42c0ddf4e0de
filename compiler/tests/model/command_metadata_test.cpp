#include "ovu/command_metadata.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovu {
namespace {

using Map = std::map<std::string, std::string>;

std::string printed(const CommandMetadata& metadata) {
  std::ostringstream os;
  os << metadata;
  return os.str();
}

TEST(CommandMetadata, ActsAsAMapOfText) {
  // Keys given out of order, one repeated: iteration is by key and the first value wins.
  const CommandMetadata metadata = {{"wave", "2"}, {"label", "GEMM \"block\""}, {"wave", "3"}, {"bytes", "64"}};
  EXPECT_EQ(metadata, (Map{{"bytes", "64"}, {"label", "GEMM \"block\""}, {"wave", "2"}}));
  EXPECT_EQ(metadata.size(), 3U);
  EXPECT_EQ(metadata.at("wave"), "2");
  EXPECT_THROW((void)metadata.at("rows"), std::out_of_range);
  EXPECT_TRUE(metadata.contains("bytes"));
  EXPECT_EQ(metadata.find("row"), metadata.end());
  // The form maps of text print in, quotes escaped.
  EXPECT_EQ(printed(metadata), R"({"bytes": "64", "label": "GEMM \"block\"", "wave": "2"})");
  EXPECT_EQ(printed(CommandMetadata{}), "{}");
  EXPECT_EQ(CommandMetadata(Map{}), CommandMetadata{});
  EXPECT_EQ(CommandMetadata(Map{{"a", "1"}}).to_map(), (Map{{"a", "1"}}));
}

TEST(CommandMetadata, ChangingACopyLeavesTheOriginal) {
  const CommandMetadata original = {{"label", "store"}, {"rows", "4"}};
  struct Case {
    const char* name;
    void (*change)(CommandMetadata&);
    Map expected;
  };
  const Case cases[] = {
      {"set inserts", [](CommandMetadata& m) { m.set("layer", "1"); },
       Map{{"label", "store"}, {"layer", "1"}, {"rows", "4"}}},
      {"set overwrites", [](CommandMetadata& m) { m.set("rows", "8"); }, Map{{"label", "store"}, {"rows", "8"}}},
      {"emplace keeps an existing key", [](CommandMetadata& m) { EXPECT_FALSE(m.emplace("rows", "8").second); },
       Map{{"label", "store"}, {"rows", "4"}}},
      {"set from its own value", [](CommandMetadata& m) { m.set("layer", m.at("label")); },
       Map{{"label", "store"}, {"layer", "store"}, {"rows", "4"}}},
      {"value edited from its old text", [](CommandMetadata& m) { m.set("label", "MLP layer 0: " + std::string(m.at("label"))); },
       Map{{"label", "MLP layer 0: store"}, {"rows", "4"}}},
      // Text of 255 bytes and more is stored behind a longer length.
      {"long value", [](CommandMetadata& m) { m.set("rows", std::string(300, 'x')); },
       Map{{"label", "store"}, {"rows", std::string(300, 'x')}}},
      {"long key from its own value", [](CommandMetadata& m) {
         m.set("label", std::string(255, 'k'));
         m.emplace(m.at("label"), m.at("label"));
       },
       Map{{"label", std::string(255, 'k')}, {"rows", "4"}, {std::string(255, 'k'), std::string(255, 'k')}}},
  };
  for (const Case& c : cases) {
    CommandMetadata copy = original;
    c.change(copy);
    EXPECT_EQ(copy, c.expected) << c.name;
    EXPECT_EQ(original, (Map{{"label", "store"}, {"rows", "4"}})) << c.name;
  }
}

TEST(CommandMetadata, GrowsEntryByEntryInKeyOrder) {
  // Inserted backwards, past any room reserved up front; copies taken on the way keep their entries.
  CommandMetadata metadata;
  std::vector<CommandMetadata> copies;
  Map expected;
  for (int i = 99; i >= 0; --i) {
    const std::string key = "key" + std::to_string(1000 + i);
    metadata.emplace(key, std::to_string(i));
    expected.emplace(key, std::to_string(i));
    if (i % 25 == 0) copies.push_back(metadata);
  }
  // Keys the planners use often are stored apart from the others and still sort among them.
  metadata.set("rows", "7");
  metadata.set("axis", "1");
  expected.emplace("rows", "7");
  expected.emplace("axis", "1");
  EXPECT_EQ(metadata, expected);
  EXPECT_EQ(metadata.at("key1042"), "42");
  EXPECT_EQ(metadata.begin()->first, "axis");
  EXPECT_EQ(copies.front().size(), 25U);
  EXPECT_EQ(copies.back().size(), 100U);  // taken before the last two keys
}

}  // namespace
}  // namespace ovu
