#include "ovu/inspect/sram_map.hpp"

#include <gtest/gtest.h>

#include "ovu/inspect/live_sram.hpp"
#include "ovu/testing/verified.hpp"
#include "plan_fixture.hpp"

namespace ovu::inspect {
namespace {

using Json = nlohmann::json;

// The data block of a page, parsed as a browser would read it.
Json page_data(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"ovu-map-data\">";
  const auto begin = page.find(open);
  if (begin == std::string::npos) return Json{};
  const auto start = begin + open.size();
  const auto end = page.find("</script>", start);
  if (end == std::string::npos) return Json{};
  return Json::parse(page.substr(start, end - start));
}

TEST(SramMap, EmbeddedDataAgreesWithTheAllocations) {
  const Schedule s = test::small_plan();
  ASSERT_EQ(testing::verification_failures(s), "");
  const auto page = sram_map_html(s, test::card(), MapOptions{});
  ASSERT_TRUE(page) << page.error();
  const Json data = page_data(*page);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data["tile_count"], 4);
  EXPECT_EQ(data["card_columns"], 64);
  EXPECT_EQ(data["card_rows"], 23);

  const Json& rows = data["allocations"];
  ASSERT_EQ(rows.size(), s.allocations.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Allocation& a = s.allocations[i];
    const Json& row = rows[i];
    EXPECT_EQ(row[0], a.tensor.value) << i;
    EXPECT_EQ(row[1], a.tile) << i;
    EXPECT_EQ(row[2], a.address) << i;
    EXPECT_EQ(row[3], a.size) << i;
    EXPECT_EQ(row[4], a.live_from) << i;
    EXPECT_EQ(row[5], a.live_until == RESIDENT ? Json(nullptr) : Json(a.live_until)) << i;
    const std::string kind = a.kind.is_staging() ? "staging" : (a.live_until == RESIDENT ? "resident" : "home");
    EXPECT_EQ(row[6], kind) << i;
    EXPECT_EQ(row[7], a.kind.is_staging() ? Json(*a.kind.staging_phase()) : Json(nullptr)) << i;
  }

  // Per tile: card position, peak live bytes (the heat map) and the producer's own figure.
  ASSERT_EQ(data["tiles"].size(), 4U);
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const Json& t = data["tiles"][tile];
    EXPECT_EQ(t["physical"], test::card().logical_to_physical[tile]);
    std::uint64_t peak = 0;
    for (std::uint64_t p = 0; p < s.phases.size(); ++p) peak = std::max(peak, test::live_bytes_brute_force(s, tile, p));
    EXPECT_EQ(t["peak"], peak) << "tile " << tile;
    EXPECT_EQ(t["producer_peak"], s.peak_sram.at(tile));
  }
  EXPECT_EQ(data["tiles"][2]["peak"], 256);  // the alias adds nothing

  ASSERT_EQ(data["phases"].size(), 3U);
  EXPECT_EQ(data["phases"][0]["kind"], "exchange");
  EXPECT_EQ(data["phases"][0]["transfers"], 3);
  EXPECT_EQ(data["phases"][1]["kind"], "compute");
  EXPECT_EQ(data["phases"][1]["kernel"], "scale");

  // The exchange window and the named regions, in address order.
  const Json bands = data["bands"];
  ASSERT_EQ(bands.size(), 4U);
  EXPECT_EQ(bands[0], (Json{{"name", "exchange window"}, {"base", 0x50000}, {"limit", 0x58000}}));
  EXPECT_EQ(bands[2], (Json{{"name", "interleaved"}, {"base", 0x80000}, {"limit", 0x88000}}));
  EXPECT_EQ(bands[3]["limit"], 0xE8000);
}

TEST(SramMap, PageIsSelfContainedAndSafeForAnyName) {
  const Schedule s = test::small_plan();
  MapOptions options;
  options.title = "plan <b>&</b>";
  options.names.tensors = {{TensorId{0}, "x</script><script>alert(1)</script>"}, {TensorId{1}, "bad \xff byte"}};
  const auto page = sram_map_html(s, test::card(), options);
  ASSERT_TRUE(page) << page.error();
  // Nothing is fetched: no source attributes, links or addresses but the SVG namespace.
  for (const char* outside : {"src=", "href=", "@import", "url("}) {
    EXPECT_EQ(page->find(outside), std::string::npos) << outside;
  }
  std::string rest = *page;
  for (std::size_t at = rest.find("http"); at != std::string::npos; at = rest.find("http", at + 1)) {
    EXPECT_EQ(rest.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << rest.substr(at, 40);
  }
  EXPECT_NE(page->find("<title>plan &lt;b&gt;&amp;&lt;/b&gt;</title>"), std::string::npos);
  // A name cannot end the data block early: it reads back whole.
  const Json data = page_data(*page);
  ASSERT_TRUE(data.is_object());
  EXPECT_EQ(data["tensor_names"]["0"], "x</script><script>alert(1)</script>");
  EXPECT_EQ(data["title"], "plan <b>&</b>");
}

TEST(SramMap, EmptyScheduleStillMakesAPage) {
  const auto page = sram_map_html(Schedule{}, test::card(), MapOptions{});
  ASSERT_TRUE(page) << page.error();
  const Json data = page_data(*page);
  EXPECT_EQ(data["tile_count"], 0);
  EXPECT_TRUE(data["allocations"].empty());
}

TEST(SramMap, RefusesTilesOffTheScheduleOrTheCard) {
  Schedule beyond = test::small_plan();
  beyond.allocations.push_back(Allocation{TensorId{9}, 4, 0x60000, 16, 0, 1, AllocationKind::home()});
  const auto page = sram_map_html(beyond, test::card(), MapOptions{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), CompileError::graph("allocation 9 is on tile 4, beyond the schedule's 4 tiles"));

  // A schedule larger than the card is refused for what it is, not as a lowering failure.
  const exchange::Topology tiny{{0, 1}};
  const auto off_card = sram_map_html(test::small_plan(), tiny, MapOptions{});
  ASSERT_FALSE(off_card);
  EXPECT_EQ(off_card.error(), CompileError::graph("the schedule has 4 tiles, more than the 2 tiles of the card"));
}

// The page is UTF-8 whatever the title holds: bytes that are no UTF-8 character become U+FFFD
// in the markup, as they do in the embedded data, and well-formed characters stay.
TEST(SramMap, TitleThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  MapOptions options;
  options.title = "a\xff b\xc3 \xe2\x82 \xed\xa0\x80 caf\xc3\xa9 \xf0\x9f\x99\x82";
  const auto page = sram_map_html(test::small_plan(), test::card(), options);
  ASSERT_TRUE(page) << page.error();
  const std::string replaced =
      "a\xEF\xBF\xBD b\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD caf\xc3\xa9 "
      "\xf0\x9f\x99\x82";
  EXPECT_NE(page->find("<title>" + replaced + "</title>"), std::string::npos);
  EXPECT_NE(page->find("<h1>" + replaced + "</h1>"), std::string::npos);
  EXPECT_EQ(page->find("\xff"), std::string::npos);
}

}  // namespace
}  // namespace ovu::inspect
