// The whole road from a graph: builders (a failed one leaves the graph unchanged), validate,
// compile with hostile options, lower on the card, and the verifier on what lowered. Equal
// input must give equal output, and what compiles and lowers must verify.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "harness.hpp"
#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::fuzz {
namespace {

std::uint64_t random_extent(std::mt19937_64& rng) {
  static const std::vector<std::uint64_t> usual = {1, 2, 3, 4, 5, 7, 8, 16, 17, 31, 64, 96, 257};
  // One extent in twelve is an edge value up to 2^64 − 1; otherwise a usual size, odd ones
  // included.
  return chance(rng, 12) ? edge_u64(rng) : pick(rng, usual);
}

std::vector<std::uint64_t> random_shape(std::mt19937_64& rng) {
  // One to three dimensions; one shape in twenty lowers the minimum to 0, so a rank-0 shape is
  // possible.
  std::vector<std::uint64_t> shape(draw(rng, chance(rng, 20) ? 0 : 1, 3));
  for (auto& extent : shape) extent = random_extent(rng);
  return shape;
}

float random_epsilon(std::mt19937_64& rng) {
  // Includes zero, negative zero, negatives, NaN, infinity, the largest float and the smallest
  // denormal.
  static const std::vector<float> values = {1e-5F, 0.0F, -0.0F, 1.0F, -1e-5F,
                                            std::numeric_limits<float>::quiet_NaN(),
                                            std::numeric_limits<float>::infinity(),
                                            std::numeric_limits<float>::max(),
                                            std::numeric_limits<float>::denorm_min()};
  return pick(rng, values);
}

// An id of the graph, or now and then one it never returned.
TensorId random_operand(std::mt19937_64& rng, const Graph& graph) {
  if (graph.tensors.empty() || chance(rng, 15)) return TensorId{edge_u64(rng)};
  // Otherwise an index in [0, tensors.size() − 1], used as an id.
  return TensorId{draw(rng, 0, graph.tensors.size() - 1)};
}

void build_step(std::mt19937_64& rng, Graph& graph) {
  // Cases 0 and 1 and the default return before the final check, so only the builders whose Result
  // is kept are compared against this snapshot.
  const Graph before = graph;
  // A failed build leaves the tensor count unchanged, so the next step reuses the same name.
  const std::string name = fmt::format("t{}", graph.tensors.size());
  Result<TensorId> built = TensorId{0};
  switch (draw(rng, 0, 9)) {
    case 0: graph.input(name, random_shape(rng)); return;
    case 1: graph.weight(name, random_shape(rng)); return;
    case 2: built = graph.matmul(name, random_operand(rng, graph), random_operand(rng, graph)); break;
    case 3: built = graph.add(name, random_operand(rng, graph), random_operand(rng, graph)); break;
    case 4: {
      std::vector<std::uint64_t> permutation(draw(rng, 0, 3));
      // Rank 0 to 3, with entries mostly in [0, 3], so repeated axes and axes past the operand's
      // rank are drawn.
      for (auto& p : permutation) p = mostly_u64(rng, 0, 3, 10);
      built = graph.transpose(name, random_operand(rng, graph), permutation);
      break;
    }
    case 5: built = graph.layer_norm(name, random_operand(rng, graph), random_epsilon(rng)); break;
    case 6: built = graph.softmax(name, random_operand(rng, graph), mostly_u64(rng, 0, 3, 10)); break;
    case 7: built = graph.gelu(name, random_operand(rng, graph)); break;
    case 8: {
      const TensorId operand = random_operand(rng, graph);
      // The declared output shape is drawn independently of the operands, so it often disagrees
      // with them.
      built = graph.op(name, chance(rng, 2) ? OpKind{OpKind::Mul{}} : OpKind{OpKind::Reshape{random_shape(rng)}},
                       {operand, random_operand(rng, graph)}, random_shape(rng));
      break;
    }
    default: graph.mark_output(chance(rng, 10) ? TensorId{edge_u64(rng)} : random_operand(rng, graph)); return;
  }
  if (!built) check(graph == before, "a failed builder changed the graph: " + text(built.error()));
}

CompilerOptions random_options(std::mt19937_64& rng) {
  CompilerOptions options;
  // One draw in six is an edge value, so 0 tiles or 65535 tiles can occur.
  options.tile_count = mostly_u16(rng, 1, 70, 6);
  if (chance(rng, 4)) {
    // An edge draw can put the base above the limit.
    options.exchange_base = mostly_u32(rng, 0x50000, 0x54000);
    options.exchange_limit = mostly_u32(rng, 0x54000, 0x58000);
  }
  if (chance(rng, 4)) {
    // Clears the default arenas and draws 0 to 3 new ones, so an empty arena list is tried too.
    options.data_arenas.clear();
    for (auto n = draw(rng, 0, 3); n > 0; --n) {
      const auto base = mostly_u32(rng, 0x58000, 0xE0000);
      // The length can be 0, and with an edge draw the sum can wrap past 2^32 to an end below
      // base.
      options.data_arenas.push_back({base, base + mostly_u32(rng, 0, 0x10000)});
    }
  }
  return options;
}

std::string errors(const VerifyReport& report) {
  std::string text;
  for (const Finding& finding : report.findings) {
    // Only findings of severity Error count; an empty result means no error, even when warnings
    // remain.
    if (finding.severity == Severity::Error) text += to_string(finding) + "\n";
  }
  return text;
}

// Every schedule compile returns verifies; on the card (up to 1472 tiles) it also lowers and its
// programs verify. A finding is a failure.
void compile_and_lower(const Graph& graph, const CompilerOptions& options) {
  const auto schedule = compile(graph, options);
  check(schedule == compile(graph, options), "compile is not deterministic");
  if (!schedule) return;
  // Even on the invalid graphs random_graph sometimes passes in, a successful compile implies the
  // graph validates.
  check(graph.validate().has_value(), "compile accepted a graph that fails validate");
  const auto topology = exchange::Topology::k770();
  const auto exchanges = schedule->lower_exchanges(topology);
  check(exchanges == schedule->lower_exchanges(topology), "lower_exchanges is not deterministic");
  // Verified before the tile-count return, so schedules too large for the card are still checked.
  const std::string findings = errors(verify(*schedule));
  check(findings.empty(), "a compiled schedule fails verification:\n" + findings);
  // Past the card's tile count, lowering has only to be deterministic, which was checked above.
  if (schedule->tile_count > topology.tile_count()) return;
  // The ternary reads error() only when lowering failed, because the message is built before check
  // decides.
  check(exchanges.has_value(), "a compiled schedule the verifier calls sound does not lower: " +
                                   (exchanges ? std::string() : to_string(exchanges.error())));
  const auto programs = schedule->lower_tile_programs(*exchanges);
  check(programs.has_value(), "a compiled schedule the verifier calls sound has no tile programs: " +
                                  (programs ? std::string() : to_string(programs.error())));
  const std::string lowered = errors(verify_lowered(*schedule, topology, *exchanges, *programs));
  check(lowered.empty(), "a compiled schedule's programs fail verification:\n" + lowered);
}

void random_graph(std::mt19937_64& rng) {
  Graph graph;
  // At least one step, so every graph has gone through a builder at least once.
  const auto steps = draw(rng, 1, 14);
  for (std::uint64_t s = 0; s < steps; ++s) build_step(rng, graph);
  const Status valid = graph.validate();
  const Graph copy = graph;
  check(copy == graph, "a graph is unequal to its own copy");
  // One invalid graph in four is still compiled, to test the check that compile accepts only
  // graphs that validate.
  if (valid || chance(rng, 4)) compile_and_lower(graph, random_options(rng));
}

void random_encoder(std::mt19937_64& rng) {
  EncoderConfig config;
  config.sequence = mostly_u64(rng, 1, 40, 10);
  config.heads = mostly_u64(rng, 1, 4, 10);
  // hidden is a multiple of heads by construction, except when edge draws make the product wrap.
  config.hidden = config.heads * mostly_u64(rng, 1, 12, 10);
  config.feed_forward = mostly_u64(rng, 1, 80, 10);
  const auto graph = encoder_graph(config);
  // encoder_graph may refuse a configuration; that is not a failure, and nothing is compiled.
  if (!graph) return;
  compile_and_lower(*graph, random_options(rng));
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "graph", [](ovu::fuzz::Iteration& it) {
    // Each iteration tests one random graph and then one encoder, both drawn from the same
    // generator.
    ovu::fuzz::random_graph(it.rng);
    ovu::fuzz::random_encoder(it.rng);
  });
}
