// The bias add, GEMMs appended over distributed A16 blocks and blocked MLPs, run on the
// simulated card against their host evaluations.
#include <gtest/gtest.h>

#include "ovu/gemm/appended.hpp"
#include "ovu/gemm/bias.hpp"
#include "ovu/runs/runs.hpp"
#include "ovu/sim/host_evaluation.hpp"
#include "ovu/testing/card.hpp"
#include "run_fixtures.hpp"

namespace ovu::runs {
namespace {

using testing::card;
using fixtures::WINDOW_BASE;
using fixtures::WINDOW_LIMIT;
using fixtures::resident_home;

// Lowers `schedule`, fills a fresh card with `fill`, runs it and returns the card.
template <typename Fill>
sim::Card lower_and_run(const Schedule& schedule, Fill fill) {
  // The board gets as many tiles as the schedule uses.
  sim::Result<sim::Card> made = sim::Card::create(schedule.tile_count);
  EXPECT_TRUE(made.has_value());
  sim::Card board = std::move(*made);
  // Lowers the schedule to one program per tile for the card description.
  const auto programs = schedule.lower_tile_programs(card());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  // If lowering fails, the board is returned without being filled or run; the later reads and
  // comparisons then fail.
  if (!programs) return board;
  // Inputs are written after lowering succeeds and before the run.
  fill(board);
  const sim::Result<sim::RunReport> report = sim::run(board, schedule, *programs, card());
  EXPECT_TRUE(report.has_value()) << report.error();
  return board;
}

// Reads the blocks back as one rows by columns matrix; on failure it returns an empty matrix, so
// the bit comparison fails instead of the test crashing.
sim::Matrix read(const sim::Card& board, const std::vector<BlockPlacement>& blocks, const sim::BlockForm& form,
                 std::uint64_t rows, std::uint64_t columns) {
  sim::Result<sim::Matrix> m = sim::read_blocks(board, blocks, form, rows, columns);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m ? std::move(*m) : sim::Matrix{};
}

void expect_bits(const sim::Matrix& got, const sim::Matrix& expected) {
  const sim::Comparison c = sim::compare_bits(got, expected);
  EXPECT_TRUE(c.bits_equal) << describe(c, got.values.size());
}

// A 12 x 64 block at grid position (block_row, block_column): row 1, column 2 covers rows 12 to 23
// and columns 128 to 191.
BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint16_t block_row,
                     std::uint16_t block_column) {
  return BlockPlacement{.tensor = TensorId{tensor}, .tile = tile, .address = address, .block_row = block_row,
                        .block_column = block_column, .row_start = static_cast<std::uint16_t>(12 * block_row),
                        .rows = 12, .column_start = static_cast<std::uint16_t>(64 * block_column), .columns = 64};
}

TEST(ComposedRuns, bias_scenario_adds_each_slice_to_every_row) {
  // Four 12 x 64 C16 blocks in a 2 x 2 grid, one a tile.
  Schedule schedule;
  schedule.tile_count = 4;
  std::vector<BlockPlacement> outputs;
  for (std::uint16_t index = 0; index < 4; ++index) {
    // Block index goes to the tile of the same number at grid (index / 2, index % 2): index 3 is
    // row 1, column 1 on tile 3.
    outputs.push_back(block(index, index, WINDOW_BASE, index / 2, index % 2));
    // 12 x 64 elements at two bytes each is 1536 bytes.
    schedule.allocations.push_back(resident_home(index, index, WINDOW_BASE, 12 * 64 * 2));
  }
  // Places one bias slice per output block in the data window; the run writes the bias there.
  const auto slices = append_bias_f16_c16(schedule, outputs, WINDOW_BASE, WINDOW_LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  // 24 x 128 fills the 2 x 2 grid of 12 x 64 blocks.
  const sim::Matrix values = sim::seeded_matrix(24, 128, 5, sim::ElementFormat::F16);
  const sim::Matrix bias = sim::seeded_matrix(1, 128, 6, sim::ElementFormat::F16);
  const sim::Card board = lower_and_run(schedule, [&](sim::Card& c) {
    ASSERT_TRUE(sim::write_blocks(c, values, outputs, sim::C16).has_value());
    ASSERT_TRUE(sim::write_blocks(c, bias, *slices, sim::C16).has_value());
  });
  const auto expected = sim::host_add_bias_f16(values, bias);
  ASSERT_TRUE(expected.has_value());
  expect_bits(read(board, outputs, sim::C16, 24, 128), *expected);
}

TEST(ComposedRuns, fp16_gemm_with_bias_gives_the_host_bits) {
  // 96 rows in row blocks of 24 give 4, and 192 columns in blocks of 64 give 3; inner blocks of 16
  // are matched by the host GEMM below.
  const BlockedGemmConfig config{.rows = 96, .inner_dimension = 64, .columns = 192, .block_dimension = 64,
                                 .inner_block_dimension = 16, .row_block_dimension = 24, .tile_count = 5,
                                 .data_base = WINDOW_BASE, .data_limit = WINDOW_LIMIT, .data_type = GemmDataType::f16()};
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto slices = append_bias_f16_c16(plan->schedule, plan->output, WINDOW_BASE, WINDOW_LIMIT);
  ASSERT_TRUE(slices.has_value()) << slices.error();
  const sim::Matrix left = sim::seeded_matrix(96, 64, 1, sim::ElementFormat::F16);
  const sim::Matrix right = sim::seeded_matrix(64, 192, 2, sim::ElementFormat::F16);
  const sim::Matrix bias = sim::seeded_matrix(1, 192, 3, sim::ElementFormat::F16);
  const sim::Card board = lower_and_run(plan->schedule, [&](sim::Card& c) {
    ASSERT_TRUE(sim::write_blocks(c, left, plan->left, sim::A16).has_value());
    ASSERT_TRUE(sim::write_blocks(c, right, plan->right, sim::C16).has_value());
    ASSERT_TRUE(sim::write_blocks(c, bias, *slices, sim::C16).has_value());
  });
  // The host GEMM's 16 matches inner_block_dimension; the bias is added to its product for the
  // expected result.
  const auto product = sim::host_gemm_f16(left, right, 16);
  ASSERT_TRUE(product.has_value());
  const auto expected = sim::host_add_bias_f16(*product, bias);
  ASSERT_TRUE(expected.has_value());
  expect_bits(read(board, plan->output, sim::C16, 96, 192), *expected);
}

// Row blocks of 12 and inner blocks of 64 match the 12 x 64 blocks that block() builds.
BlockedGemmConfig appended_f16(std::uint16_t rows, std::uint16_t inner) {
  return BlockedGemmConfig{.rows = rows, .inner_dimension = inner, .columns = 64, .block_dimension = 64,
                           .inner_block_dimension = 64, .row_block_dimension = 12, .tile_count = 2,
                           .data_base = 0xb0000, .data_limit = WINDOW_LIMIT, .data_type = GemmDataType::f16()};
}

// The distributed A16 scenarios: the input blocks (A16 form, anywhere) feed the appended GEMM.
TEST(ComposedRuns, gemm_over_distributed_a16_blocks_gives_the_host_bits) {
  struct Case {
    std::uint16_t rows;
    std::uint16_t inner;
    std::vector<BlockPlacement> inputs;
  };
  std::vector<BlockPlacement> six;
  for (std::uint16_t g = 0; g < 2; ++g) {
    for (std::uint16_t c = 0; c < 3; ++c) {
      // Tiles alternate by index: 0 goes to tile 1, 1 to tile 0, 2 to tile 1, and so on.
      const auto tile = static_cast<std::uint16_t>(1 - (3 * g + c) % 2);
      // Consecutive indices share an address but sit on different tiles: index k goes to
      // WINDOW_BASE + 1536 * (k / 2), so indices 4 and 5 both use WINDOW_BASE + 3072, on tiles 1
      // and 0.
      six.push_back(block(3U * g + c, tile, WINDOW_BASE + 1536U * ((3U * g + c) / 2), g, c));
    }
  }
  // One 12 x 64 block on tile 1, then a 24 x 192 input as the 2 x 3 grid of six.
  const std::vector<Case> cases = {{12, 64, {block(0, 1, WINDOW_BASE, 0, 0)}}, {24, 192, six}};
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 2;
    // Each input block is resident at its placement, 1536 bytes, before the GEMM is appended.
    for (const BlockPlacement& b : c.inputs) schedule.allocations.push_back(resident_home(b.tensor.value, b.tile, b.address, 1536));
    const auto gemm = append_blocked_gemm_f16_with_a16_blocks(schedule, c.inputs, appended_f16(c.rows, c.inner));
    ASSERT_TRUE(gemm.has_value()) << gemm.error();
    const sim::Matrix left = sim::seeded_matrix(c.rows, c.inner, 7, sim::ElementFormat::F16);
    const sim::Matrix right = sim::seeded_matrix(c.inner, 64, 8, sim::ElementFormat::F16);
    const sim::Card board = lower_and_run(schedule, [&](sim::Card& card_) {
      ASSERT_TRUE(sim::write_blocks(card_, left, c.inputs, sim::A16).has_value());
      ASSERT_TRUE(sim::write_blocks(card_, right, gemm->right, sim::C16).has_value());
    });
    // The host GEMM's 64 matches the appended GEMM's inner blocks.
    const auto expected = sim::host_gemm_f16(left, right, 64);
    ASSERT_TRUE(expected.has_value());
    expect_bits(read(board, gemm->output, sim::C16, c.rows, 64), *expected);
  }
}

TEST(ComposedRuns, small_mlps_give_the_host_bits) {
  // Each data type runs with 1 and with 3 layers.
  const std::vector<GemmDataType> types = {GemmDataType::f32(), GemmDataType::f16(), GemmDataType::f16_f8_weights(-1)};
  for (const GemmDataType& type : types) {
    for (const std::uint16_t layers : {1, 3}) {
      const BlockedMlpConfig config{.batch = 96, .width = 128, .layers = layers, .block_dimension = 64,
                                    .inner_block_dimension = 64, .row_block_dimension = 48, .tile_count = 8,
                                    .data_base = WINDOW_BASE, .data_limit = WINDOW_LIMIT, .data_type = type};
      const Result<BlockedMlpPlan> plan = plan_blocked_mlp(config);
      ASSERT_TRUE(plan.has_value()) << plan.error();
      // run_blocked_mlp fills the inputs and compares against the host itself; the test checks
      // only its result.
      const sim::Result<PlanRun> r = run_blocked_mlp(*plan, config, card());
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(r->comparison.bits_equal) << type << " " << layers << ": " << describe(r->comparison, r->got.values.size());
      EXPECT_LE(r->error_bound_ratio, 1.0) << type << " " << layers;
    }
  }
}

}  // namespace
}  // namespace ovu::runs
