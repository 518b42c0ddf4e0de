#include "ovu/command_metadata.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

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
  };
  for (const Case& c : cases) {
    CommandMetadata copy = original;
    c.change(copy);
    EXPECT_EQ(copy, c.expected) << c.name;
    EXPECT_EQ(original, (Map{{"label", "store"}, {"rows", "4"}})) << c.name;
  }
}

}  // namespace
}  // namespace ovu
