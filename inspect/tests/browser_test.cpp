// The SRAM map opened in a real browser: headless Chromium loads the page, runs its script and
// hands back the resulting document, which must hold one rectangle per allocation of the shown
// tile and no script error. A screenshot is kept next to the page for people to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ovu/inspect/live_sram.hpp"
#include "ovu/inspect/names.hpp"
#include "ovu/inspect/sram_map.hpp"
#include "ovu/testing/verified.hpp"
#include "plan_fixture.hpp"

namespace ovu::inspect {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> find_browser() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(dir) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) || fs::is_symlink(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs the browser headless on `url` with `arguments`; its standard output goes to `out`, its
// log to `log`. Returns the exit status.
int run_browser(const fs::path& browser, const std::string& arguments, const std::string& url, const fs::path& out,
                const fs::path& log, const fs::path& profile) {
  // The page is our own local file: the sandbox (unavailable to root in containers) is not needed.
  const std::string command = "timeout 180 '" + browser.string() +
                              "' --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars "
                              "--enable-logging=stderr --v=0 --user-data-dir='" + profile.string() + "' " +
                              arguments + " '" + url + "' >'" + out.string() + "' 2>'" + log.string() + "'";
  return std::system(command.c_str());
}

// The y positions of the SVG text elements of one class in the dumped document, ascending.
std::vector<double> label_positions(const std::string& document, const std::string& kind) {
  std::vector<double> ys;
  const std::string start = "<text class=\"" + kind + "\"";
  for (std::size_t at = document.find(start); at != std::string::npos; at = document.find(start, at + 1)) {
    const std::size_t y = document.find(" y=\"", at);
    if (y == std::string::npos) break;
    ys.push_back(std::stod(document.substr(y + 4, 24)));
  }
  std::ranges::sort(ys);
  return ys;
}

TEST(SramMapInBrowser, DrawsEveryAllocationOfTheTileWithoutScriptErrors) {
  const auto browser = find_browser();
  if (!browser) {
    GTEST_SKIP() << "chromium is not on PATH, so the map is not checked in a browser; install the Debian package "
                    "chromium (scripts/setup.sh --browser) to run this check";
  }
  const fs::path dir = fs::path(OVU_INSPECT_ARTIFACT_DIR);
  fs::create_directories(dir);
  const Schedule plan = test::small_plan();
  ASSERT_EQ(testing::verification_failures(plan), "");
  MapOptions options;
  options.title = "small plan";
  options.names.tensors = {{TensorId{3}, "context"}, {TensorId{5}, "context tail"}};
  const auto page = sram_map_html(plan, test::card(), options);
  ASSERT_TRUE(page) << page.error();
  const fs::path html = dir / "small-plan-map.html";
  std::ofstream(html, std::ios::binary) << *page;

  // Tile 2 holds a staging buffer, a resident region and an alias inside it.
  const std::string url = "file://" + fs::absolute(html).string() + "#tile=2";
  const fs::path dom = dir / "small-plan-map.dom.html";
  const fs::path log = dir / "small-plan-map.dom.log";
  ASSERT_EQ(run_browser(*browser, "--dump-dom", url, dom, log, dir / "profile"), 0) << read_file(log);
  const std::string document = read_file(dom);
  EXPECT_NE(document.find("data-state=\"ready\""), std::string::npos) << "the script did not finish";
  EXPECT_NE(document.find("data-errors=\"0\""), std::string::npos) << document.substr(0, 2000);
  EXPECT_EQ(count(read_file(log), "Uncaught"), 0U) << read_file(log);
  EXPECT_NE(document.find("data-tile=\"2\""), std::string::npos);
  EXPECT_NE(document.find("data-rects=\"3\""), std::string::npos);
  EXPECT_EQ(count(document, "class=\"alloc "), 3U);
  EXPECT_EQ(count(document, "class=\"alloc kind-staging\""), 1U);
  EXPECT_EQ(count(document, "class=\"alloc kind-resident\""), 1U);
  EXPECT_EQ(count(document, "class=\"alloc kind-home\""), 1U);
  EXPECT_NE(document.find("context tail (tensor 5)"), std::string::npos) << "hover text names the tensor";

  // Colours are against tile SRAM, said by the legend; the page's peak is the peak live bytes the
  // command line prints; the landmarks are on the tile's axis with labels that do not overlap.
  EXPECT_NE(document.find("0xe8000 (tile SRAM)"), std::string::npos) << "the legend names the full scale";
  const auto live = live_sram(plan);
  ASSERT_TRUE(live);
  EXPECT_NE(document.find(fmt::format("data-peak=\"{}\"", peak_live_sram(*live).bytes)), std::string::npos);
  EXPECT_NE(document.find("data-marks=\"3\""), std::string::npos);
  for (const char* label : {"exchange window 0x50000..0x58000", "interleaved memory 0x80000..0x88000",
                            "end of SRAM 0xe8000"}) {
    EXPECT_NE(document.find(label), std::string::npos) << label;
  }
  for (const char* kind : {"mark-label", "tick-label"}) {
    const std::vector<double> ys = label_positions(document, kind);
    EXPECT_FALSE(ys.empty()) << kind;
    for (std::size_t i = 1; i < ys.size(); ++i) EXPECT_GE(ys[i] - ys[i - 1], 12.0) << kind << " labels overlap";
  }

  const fs::path png = dir / "small-plan-map.png";
  fs::remove(png);
  ASSERT_EQ(run_browser(*browser, "--window-size=1200,1100 --screenshot='" + png.string() + "'", url,
                        dir / "small-plan-map.screenshot.log", dir / "small-plan-map.screenshot.log", dir / "profile"),
            0);
  ASSERT_TRUE(fs::exists(png));
  EXPECT_GT(fs::file_size(png), 1000U);
}

}  // namespace
}  // namespace ovu::inspect
