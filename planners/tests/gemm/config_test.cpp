// GEMM data types and the row-block tuning helpers.
#include <gtest/gtest.h>

#include <vector>

#include "ovu/gemm/config.hpp"

namespace ovu {
namespace {

// Each variant is checked through all five queries. The f8-weight variant stores weights in one
// byte while its activations stay at two bytes, and it keeps the scale it was built with. A
// default-constructed type equals f16. Two f8 variants that differ only in scale compare unequal,
// so the scale is part of equality.
TEST(GemmDataType, QueriesPerVariant) {
  struct Case {
    GemmDataType type;
    std::uint32_t element_bytes;
    std::uint32_t weight_element_bytes;
    bool expands;
    std::int8_t scale;
    std::string_view kernel;
  };
  const std::vector<Case> cases = {
      {GemmDataType::f16(), 2, 2, false, 0, "gemm_f16"},
      {GemmDataType::f16_f8_weights(-3), 2, 1, true, -3, "gemm_f16"},
      {GemmDataType::f32(), 4, 4, false, 0, "gemm_f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.type));
    EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.weight_scale(), c.scale);
    EXPECT_EQ(c.type.kernel_name(), c.kernel);
  }
  EXPECT_EQ(GemmDataType{}, GemmDataType::f16());
  EXPECT_NE(GemmDataType::f16_f8_weights(1), GemmDataType::f16_f8_weights(2));
}

// The lists come back in ascending order, and for these small squares they end at the full row
// count. For 1920 the smallest candidate is 12, the same 12-row floor that the infeasible cases
// below run into.
TEST(GemmRowBlock, CandidateListsForSmallSquares) {
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, 1472), (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
  EXPECT_EQ(gemm_row_block_candidates(128, 32, 128, 64, 1472),
            (std::vector<std::uint16_t>{13, 15, 16, 19, 22, 26, 32, 43, 64, 128}));
  EXPECT_EQ(gemm_row_block_candidates(1920, 32, 1920, 64, 1472).front(), 12);
  // 128 rows at most for FP32 (min(16592 / 128, 32768 / 256)).
  EXPECT_EQ(gemm_row_block_candidates(4096, 32, 4096, 64, 1472).back(), 128);
}

// The same d is passed as rows and as columns. Each expected choice is one value from the
// candidate list, for example 13 for both 64 and 128.
TEST(GemmRowBlock, ChoicesForSquaresOnTheCard) {
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
      {64, 13}, {128, 13}, {1920, 40}, {2048, 45}, {2304, 19}, {4096, 90}};
  for (const auto& [d, expected] : cases) {
    EXPECT_EQ(choose_gemm_row_block(d, 32, d, 64, 1472), expected) << d;
  }
}

// Each case makes exactly one argument infeasible, including zero counts, which are refused rather
// than used. The two helpers must agree: an empty candidate list goes with nullopt from the
// chooser.
TEST(GemmRowBlock, NoCandidateForInfeasibleShapes) {
  struct Case {
    const char* what;
    std::uint16_t rows, inner_block, columns, block, tiles;
  };
  const std::vector<Case> cases = {
      {"columns not a multiple of the block", 65, 32, 65, 64, 1472},
      {"fewer than 12 rows", 11, 32, 64, 64, 1472},
      {"a left block of 12 rows exceeds one transfer", 64, 2048, 64, 64, 1472},
      {"no tiles", 64, 32, 64, 64, 0},
      {"no rows", 0, 32, 64, 64, 1472},
      {"zero block", 64, 32, 64, 0, 1472},
      {"zero inner block", 64, 0, 64, 64, 1472},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(gemm_row_block_candidates(c.rows, c.inner_block, c.columns, c.block, c.tiles).empty()) << c.what;
    EXPECT_EQ(choose_gemm_row_block(c.rows, c.inner_block, c.columns, c.block, c.tiles), std::nullopt) << c.what;
  }
}

// Both variants report two-byte elements, so the 4096 square allows 256 rows instead of the 128
// rows that the untyped helpers allow. The one-byte weights of the f8 variant leave this cap
// unchanged. The ASSERT guards back(), which must not be called on an empty list.
TEST(GemmRowBlock, HalfWidthElementsAllowTwiceTheRows) {
  for (const GemmDataType& type : {GemmDataType::f16(), GemmDataType::f16_f8_weights(0)}) {
    const auto wide = gemm_row_block_candidates_for(4096, 32, 4096, 64, 1472, type);
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide.back(), 256);  // min(16592 / 64, 32768 / 128)
    EXPECT_TRUE(choose_gemm_row_block_for(4096, 32, 4096, 64, 1472, type).has_value());
  }
}

}  // namespace
}  // namespace ovu
