// Schedule documents from anywhere: real documents (a compiled encoder, a GEMM plan, each with
// its lowered programs) mutated at the text and value level — numbers at every edge and beyond
// what a JSON reader holds, deep nesting, repeated keys, long and broken strings, bit flips in
// the instruction words, cut and spliced text — then read, verified, lowered and drawn (trace
// and SRAM map). Whatever the text, the import returns a document or one short error naming a
// path, never an exception; every document reads back from its own export unchanged; the
// verifier and the views judge it without failing; and a schedule the verifier calls sound
// lowers, into programs the verifier calls sound.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/inspect/sram_map.hpp"
#include "ovu/inspect/trace.hpp"
#include "ovu/io/schedule_json.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::fuzz {
namespace {

using Json = nlohmann::json;

// An import error quotes at most a cut value and a path of cut keys; nesting is bounded, so
// the longest message is a path of 64 levels and a few short quotes.
constexpr std::size_t MESSAGE_LIMIT = 2048;

const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

io::LoweredPrograms lowered(const Schedule& schedule) {
  auto exchanges = schedule.lower_exchanges(card());
  check(exchanges.has_value(), "a seed plan does not lower");
  auto programs = schedule.lower_tile_programs(*exchanges);
  check(programs.has_value(), "a seed plan does not lower");
  return io::LoweredPrograms{std::move(*exchanges), std::move(*programs)};
}

// Pointers to every leaf (number or string) of a document.
void collect_leaves(const Json& json, const Json::json_pointer& at, std::vector<Json::json_pointer>& leaves) {
  if (json.is_array()) {
    for (std::size_t i = 0; i < json.size(); ++i) collect_leaves(json[i], at / i, leaves);
  } else if (json.is_object()) {
    for (const auto& [key, value] : json.items()) collect_leaves(value, at / key, leaves);
  } else {
    leaves.push_back(at);
  }
}

struct Seed {
  std::string text;
  Json json;
  std::vector<Json::json_pointer> leaves;
};

// The real documents every mutation starts from, each with and without its lowered programs.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> documents = [] {
    std::vector<std::string> texts;
    const auto graph = encoder_graph(EncoderConfig{.sequence = 16, .hidden = 32, .heads = 2, .feed_forward = 64});
    check(graph.has_value(), "the seed encoder graph");
    CompilerOptions options;
    options.tile_count = 8;
    const auto compiled = compile(*graph, options);
    check(compiled.has_value(), "the seed encoder compiles");
    BlockedGemmConfig gemm{.rows = 64,
                           .inner_dimension = 64,
                           .columns = 128,
                           .block_dimension = 64,
                           .inner_block_dimension = 16,
                           .row_block_dimension = 32,
                           .tile_count = 3,
                           .data_base = 0x58000,
                           .data_limit = 0xE0000,
                           .data_type = GemmDataType::F16{}};
    const auto plan = plan_blocked_gemm(gemm);
    check(plan.has_value(), "the seed GEMM plans");
    for (const Schedule* schedule : {&*compiled, &plan->schedule}) {
      check(verify(*schedule).sound(), "a seed plan is sound");
      texts.push_back(io::export_schedule_json(io::ScheduleDocument{*schedule, lowered(*schedule)}));
      texts.push_back(io::export_schedule_json(io::ScheduleDocument{*schedule, std::nullopt}));
    }
    std::vector<Seed> parsed;
    for (std::string& text : texts) {
      Seed seed{std::move(text), {}, {}};
      seed.json = Json::parse(seed.text);
      collect_leaves(seed.json, Json::json_pointer(), seed.leaves);
      parsed.push_back(std::move(seed));
    }
    return parsed;
  }();
  return documents;
}

// Number texts at every edge: of the fields' widths, of what a JSON reader holds, and of form.
std::string edge_number(std::mt19937_64& rng) {
  static const std::vector<std::string> texts = {
      "-0", "-0.0", "0.5", "1e400", "-1e400", "1E+999", "1e-400", "-1", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "4294967295", "4294967296",
      "65535", "65536", "255", "256", "1472", "1473", "1e2", "100000000000000000000000000000000000000000"};
  return chance(rng, 3) ? std::to_string(edge_u64(rng)) : pick(rng, texts);
}

std::string nested(std::mt19937_64& rng) {
  static const std::vector<std::size_t> depths = {1, 8, 62, 63, 64, 65, 1000, 100000};
  const std::size_t depth = pick(rng, depths);
  if (chance(rng, 2)) return std::string(depth, '[') + std::string(depth, ']');
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

std::string long_string(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"Rows", "</script>", "<!--", "\xff", "\xc3", "\xe2\x82",
                                                  "\\u0000", "\\ud800", "x", "\\\"", "0x41800003"};
  const std::size_t length = pick(rng, std::vector<std::size_t>{1, 40, 41, 1000, 100000, 1 << 20});
  const std::string& piece = pick(rng, pieces);
  std::string text = "\"";
  while (text.size() < length) text += piece;
  return text + "\"";
}

// The text of a document with one mutation.
std::string mutate(std::mt19937_64& rng, const Seed& from) {
  const std::string& seed = from.text;
  const Json& json = from.json;
  const std::vector<Json::json_pointer>& leaves = from.leaves;
  switch (draw(rng, 0, 7)) {
    case 0: {  // one leaf replaced by a number text at an edge
      Json copy = json;
      const std::string marker = "\"@@number@@\"";
      copy[pick(rng, leaves)] = "@@number@@";
      std::string text = copy.dump();
      text.replace(text.find(marker), marker.size(), edge_number(rng));
      return text;
    }
    case 1: {  // one leaf replaced by deep nesting
      Json copy = json;
      const std::string marker = "\"@@nested@@\"";
      copy[pick(rng, leaves)] = "@@nested@@";
      std::string text = copy.dump();
      text.replace(text.find(marker), marker.size(), nested(rng));
      return text;
    }
    case 2: {  // one leaf replaced by a long or broken string
      Json copy = json;
      const std::string marker = "\"@@string@@\"";
      copy[pick(rng, leaves)] = "@@string@@";
      std::string text = copy.dump();
      text.replace(text.find(marker), marker.size(), long_string(rng));
      return text;
    }
    case 3: {  // a member repeated: `"key": value,` twice
      std::string text = seed;
      const std::size_t at = text.find("\": ", draw(rng, 0, text.size() - 1));
      if (at == std::string::npos) return text;
      const std::size_t start = text.rfind('"', at - 1);
      const std::size_t end = text.find_first_of(",}", at);
      if (start == std::string::npos || end == std::string::npos) return text;
      text.insert(start, text.substr(start, end - start) + ", ");
      return text;
    }
    case 4: {  // bit flips in instruction words
      Json copy = json;
      for (auto n = draw(rng, 1, 4); n > 0; --n) {
        const auto& leaf = pick(rng, leaves);
        Json& value = copy[leaf];
        if (!value.is_string() || !value.get_ref<const std::string&>().starts_with("0x")) continue;
        const auto word = static_cast<std::uint32_t>(std::stoul(value.get<std::string>(), nullptr, 16));
        value = fmt::format("0x{:08x}", word ^ (1U << draw(rng, 0, 31)));
      }
      return copy.dump();
    }
    case 5: {  // a number leaf set to a value at an edge of the fields' widths
      Json copy = json;
      for (auto n = draw(rng, 1, 3); n > 0; --n) {
        Json& value = copy[pick(rng, leaves)];
        if (value.is_number()) value = edge_u64(rng);
      }
      return copy.dump();
    }
    case 6: {  // cut short
      return seed.substr(0, draw(rng, 0, seed.size()));
    }
    default: {  // random bytes changed
      std::string text = seed;
      for (auto n = draw(rng, 1, 8); n > 0; --n) text[draw(rng, 0, text.size() - 1)] = static_cast<char>(rng());
      return text;
    }
  }
}

// Reads, judges, lowers and draws one text.
void judge(const std::string& text) {
  const auto document = io::import_schedule_json(text);
  if (!document) {
    check(document.error().text().size() < MESSAGE_LIMIT,
          "import error of " + std::to_string(document.error().text().size()) + " bytes");
    return;
  }
  const std::string exported = io::export_schedule_json(*document);
  const auto again = io::import_schedule_json(exported);
  check(again.has_value() && *again == *document, "a document does not read back from its own export");

  const Schedule& schedule = document->schedule;
  const VerifyReport report = verify(schedule);
  check(report == verify(schedule), "verify is not deterministic");
  if (document->lowered) {
    const VerifyReport programs =
        verify_lowered(schedule, card(), document->lowered->exchange_phases, document->lowered->tile_programs);
    check(programs == verify_lowered(schedule, card(), document->lowered->exchange_phases,
                                     document->lowered->tile_programs),
          "verify_lowered is not deterministic");
  }
  auto exchanges = schedule.lower_exchanges(card());
  auto programs = exchanges ? schedule.lower_tile_programs(*exchanges)
                            : Result<std::vector<LoweredTileProgram>>(std::unexpected(exchanges.error()));
  if (report.sound()) {
    if (!exchanges || !programs) {
      fail("the verifier calls a schedule sound that does not lower: " +
           to_string(exchanges ? programs.error() : exchanges.error()));
    }
    const VerifyReport lowered_report = verify_lowered(schedule, card(), *exchanges, *programs);
    check(lowered_report.sound(),
          "the programs lowered from a sound schedule fail verification:\n" + lowered_report.error_text());
  }
  // Both views: of the document's own programs when it has them, else of the lowering's.
  if (document->lowered) {
    (void)inspect::timeline_trace(schedule, document->lowered->exchange_phases, document->lowered->tile_programs,
                                  card(), inspect::TraceOptions{});
  } else if (exchanges && programs) {
    (void)inspect::timeline_trace(schedule, *exchanges, *programs, card(), inspect::TraceOptions{});
  }
  (void)inspect::sram_map_html(schedule, card(), inspect::MapOptions{});
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "import", [](ovu::fuzz::Iteration& it) {
    ovu::fuzz::judge(ovu::fuzz::mutate(it.rng, ovu::fuzz::pick(it.rng, ovu::fuzz::seeds())));
  });
}
