/*
 * Runs the reference encoder twice on a small fixed configuration with deterministic weights. Both
 * outputs must be identical and finite, and their float sum must match a recorded checksum both
 * within 1e-4 and bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ovu/encoder/reference.hpp"

namespace ovu {
namespace {

TEST(Encoder, encoder_reference_is_finite_and_repeatable) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  const auto weights = EncoderWeights::deterministic(config);
  ASSERT_TRUE(weights.has_value()) << weights.error();
  std::vector<float> input;
  // There are 32 inputs (sequence 4 × hidden 8), stepping by 1/16 from -0.5625 up to 1.375.
  for (int i = 0; i < 32; ++i) input.push_back((static_cast<float>(i) - 9.0F) / 16.0F);

  const auto first = encoder_reference(config, input, *weights);
  const auto second = encoder_reference(config, input, *weights);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*first, *second);

  float checksum = 0.0F;
  for (float value : *first) {
    EXPECT_TRUE(std::isfinite(value));
    // The values are summed in output order into a float, so the bit-exact check at the end
    // depends on this summation order.
    checksum = checksum + value;
  }
  EXPECT_NEAR(checksum, 107.46423F, 1e-4F) << "checksum=" << checksum;
  EXPECT_EQ(checksum, 107.4642333984375F) << "checksum=" << checksum;
}

}  // namespace
}  // namespace ovu
