#include "ovu/sim/numbers.hpp"

#include <bit>
#include <cmath>

namespace ovu::sim {

float f16_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000U) << 16U;
  const std::uint32_t exponent = (bits >> 10U) & 0x1FU;
  const std::uint32_t mantissa = bits & 0x3FFU;
  if (exponent == 0x1FU) return std::bit_cast<float>(sign | 0x7F800000U | (mantissa << 13U));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112U) << 23U) | (mantissa << 13U));
  // Zero or subnormal: mantissa × 2^-24, exact in float.
  const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  return sign != 0 ? -magnitude : magnitude;
}

std::uint16_t f32_to_f16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16U) & 0x8000U);
  const std::uint32_t exponent = (bits >> 23U) & 0xFFU;
  const std::uint32_t mantissa = bits & 0x7FFFFFU;
  if (exponent == 0xFFU) return static_cast<std::uint16_t>(sign | (mantissa != 0 ? 0x7E00U : 0x7C00U));
  // Unbiased exponent e: normal FP16 needs -14 <= e <= 15.
  const int e = static_cast<int>(exponent) - 127;
  if (e > 15) return static_cast<std::uint16_t>(sign | 0x7C00U);
  // The value's significand with its implicit bit, as an integer over 2^23 (float subnormals are
  // far below half of the smallest FP16 subnormal and round to zero below).
  const std::uint32_t significand = exponent == 0 ? mantissa : (mantissa | 0x800000U);
  // Bits to drop so that the kept integer counts units of the FP16 result's last place: normal
  // results keep 10 fraction bits; subnormal ones count units of 2^-24.
  const int shift = e >= -14 ? 13 : 13 + (-14 - e);
  if (shift > 24) return sign;  // below half the smallest subnormal: rounds to zero
  const std::uint32_t kept = significand >> static_cast<unsigned>(shift);
  const std::uint32_t rest = significand & ((1U << static_cast<unsigned>(shift)) - 1U);
  const std::uint32_t half = 1U << static_cast<unsigned>(shift - 1);
  std::uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1U) != 0)) ? 1U : 0U);
  if (e >= -14) {
    // rounded holds 1.fraction in 11 bits; a carry out moves to the next binade.
    std::uint32_t biased = static_cast<std::uint32_t>(e + 15);
    if (rounded == 0x800U) {
      rounded = 0x400U;
      ++biased;
    }
    if (biased >= 0x1FU) return static_cast<std::uint16_t>(sign | 0x7C00U);
    return static_cast<std::uint16_t>(sign | (biased << 10U) | (rounded & 0x3FFU));
  }
  // Subnormal result; a carry to 0x400 is exactly the smallest normal's encoding.
  return static_cast<std::uint16_t>(sign | rounded);
}

float f8_f143_to_f32(std::uint8_t bits) {
  const bool negative = (bits & 0x80U) != 0;
  const std::uint32_t exponent = (bits >> 3U) & 0xFU;
  const std::uint32_t mantissa = bits & 0x7U;
  float magnitude = 0.0F;
  if (exponent == 0xFU) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -9);  // mantissa / 8 × 2^-6
  } else {
    magnitude = std::ldexp(static_cast<float>(8U + mantissa), static_cast<int>(exponent) - 10);
  }
  return negative ? -magnitude : magnitude;
}

std::uint8_t f32_to_f8_f143(float value) {
  const auto sign = static_cast<std::uint8_t>(std::signbit(value) ? 0x80U : 0U);
  if (std::isnan(value)) return static_cast<std::uint8_t>(sign | 0x7FU);
  const float magnitude = std::fabs(value);
  // Codes 0 to 0x77 are the finite magnitudes in increasing order, each exact in float. Take the
  // largest code not above the magnitude, then round up past the midpoint to the next code (0x78
  // is infinity, reached from 248 on: the midpoint between 240 and the next binade's 256).
  std::uint8_t low = 0;
  std::uint8_t high = 0x77;
  while (low < high) {
    const auto middle = static_cast<std::uint8_t>((low + high + 1) / 2);
    if (f8_f143_to_f32(middle) <= magnitude) low = middle;
    else high = static_cast<std::uint8_t>(middle - 1);
  }
  const float lower = f8_f143_to_f32(low);
  const float upper = low == 0x77 ? 256.0F : f8_f143_to_f32(static_cast<std::uint8_t>(low + 1));
  const float midpoint = lower + (upper - lower) * 0.5F;
  const bool up = magnitude > midpoint || (magnitude == midpoint && (low & 1U) != 0);
  const auto best = static_cast<std::uint8_t>(up ? low + 1 : low);
  return static_cast<std::uint8_t>(sign | best);
}

}  // namespace ovu::sim
