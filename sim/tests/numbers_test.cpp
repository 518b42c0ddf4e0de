// The card's number formats against the compiler's own FP16 type and the f143 definition.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <random>

#include "kernel_models.hpp"
#include "ovu/sim/numbers.hpp"

namespace ovu::sim {
namespace {

TEST(Numbers, every_fp16_value_round_trips_through_float) {
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float value = f16_to_f32(static_cast<std::uint16_t>(bits));
    const auto reference = static_cast<float>(std::bit_cast<_Float16>(static_cast<std::uint16_t>(bits)));
    if (std::isnan(reference)) {
      EXPECT_TRUE(std::isnan(value)) << bits;
      EXPECT_EQ(f32_to_f16(value) & 0x7E00U, 0x7E00U) << bits;  // quiet NaN
      continue;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(value), std::bit_cast<std::uint32_t>(reference)) << bits;
    EXPECT_EQ(f32_to_f16(value), bits) << bits;
  }
}

TEST(Numbers, float_to_fp16_rounds_to_nearest_even_like_the_compiler) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Every float pattern whose magnitude lies around the FP16 range, subnormals and overflow included.
    const auto bits = static_cast<std::uint32_t>(rng());
    const float value = std::bit_cast<float>((bits & 0x87FFFFFFU) | 0x30000000U);
    const auto expected = std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
    EXPECT_EQ(f32_to_f16(value), expected) << value;
  }
  // Halfway cases go to the even neighbour; the largest finite value rounds up to infinity from 65520.
  EXPECT_EQ(f32_to_f16(1.0F + 0x1p-11F), 0x3C00);
  EXPECT_EQ(f32_to_f16(1.0F + 3 * 0x1p-11F), 0x3C02);
  EXPECT_EQ(f32_to_f16(65519.0F), 0x7BFF);
  EXPECT_EQ(f32_to_f16(65520.0F), 0x7C00);
  EXPECT_EQ(f32_to_f16(0x1p-25F), 0x0000);  // exactly half the smallest subnormal: ties to even zero
  EXPECT_EQ(f32_to_f16(0x1.8p-25F), 0x0001);
}

TEST(Numbers, f143_codes_decode_and_encode) {
  struct Case {
    std::uint8_t bits;
    float value;
  };
  const Case cases[] = {{0x00, 0.0F},         {0x01, 0x1p-9F},    {0x07, 7 * 0x1p-9F}, {0x08, 0x1p-6F},
                        {0x38, 1.0F},         {0x3C, 1.5F},       {0x77, 240.0F},      {0xB8, -1.0F},
                        {0x78, INFINITY},     {0xF8, -INFINITY}};
  for (const Case& c : cases) {
    EXPECT_EQ(f8_f143_to_f32(c.bits), c.value) << int{c.bits};
    EXPECT_EQ(f32_to_f8_f143(c.value), c.bits) << c.value;
  }
  EXPECT_TRUE(std::isnan(f8_f143_to_f32(0x79)));
  EXPECT_EQ(f32_to_f8_f143(NAN), 0x7F);
  // Every finite code encodes back to itself (negative zero keeps its sign).
  for (std::uint32_t bits = 0; bits < 0x100; ++bits) {
    const float value = f8_f143_to_f32(static_cast<std::uint8_t>(bits));
    if (!std::isnan(value)) {
      EXPECT_EQ(f32_to_f8_f143(value), bits) << bits;
    }
  }
  // Ties to even: 1.0625 lies between 1.0 (0x38) and 1.125 (0x39); 1.1875 between 0x39 and 0x3A.
  EXPECT_EQ(f32_to_f8_f143(1.0625F), 0x38);
  EXPECT_EQ(f32_to_f8_f143(1.1875F), 0x3A);
  EXPECT_EQ(f32_to_f8_f143(247.9F), 0x77);
  EXPECT_EQ(f32_to_f8_f143(248.0F), 0x78);  // the midpoint to the next binade ties to infinity's even code
}

TEST(Numbers, the_models_fast_conversions_give_the_same_bits) {
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(detail::half_to_float(half)), std::bit_cast<std::uint32_t>(f16_to_f32(half)))
        << bits;
  }
  // Every float whose exponent is near the FP16 range (and some far from it), on a stride through
  // the mantissas that reaches halfway cases and both ends of every binade.
  std::mt19937_64 rng(11);
  for (std::uint32_t exponent = 100; exponent <= 150; ++exponent) {
    for (std::uint32_t sign = 0; sign < 2; ++sign) {
      for (int i = 0; i < 4000; ++i) {
        std::uint32_t mantissa = static_cast<std::uint32_t>(rng()) & 0x7FFFFFU;
        if (i < 4) mantissa = std::array<std::uint32_t, 4>{0, 0x7FFFFF, 0x1000, 0x3000}[static_cast<std::size_t>(i)];
        const float value = std::bit_cast<float>((sign << 31U) | (exponent << 23U) | mantissa);
        EXPECT_EQ(detail::float_to_half(value), f32_to_f16(value)) << value;
      }
    }
  }
  for (const float special : {0.0F, -0.0F, INFINITY, -INFINITY, NAN, 1e-30F, 65519.0F, 65520.0F, 1e30F}) {
    EXPECT_EQ(detail::float_to_half(special), f32_to_f16(special)) << special;
  }
}

}  // namespace
}  // namespace ovu::sim
