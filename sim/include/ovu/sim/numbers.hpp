#pragma once
// The number formats of the card: IEEE binary16 (FP16) and the 8-bit "f143" format (1 sign,
// 4 exponent and 3 mantissa bits). Conversions round to nearest, ties to even; docs/kernels.md
// states the formats, their infinities and NaNs.
#include <cstdint>

namespace ovu::sim {

// FP16 bits to the float of the same value (exact).
[[nodiscard]] float f16_to_f32(std::uint16_t bits);
// The FP16 nearest `value` (ties to even); overflow gives infinity, NaN gives the quiet NaN 0x7E00
// with the sign of `value`.
[[nodiscard]] std::uint16_t f32_to_f16(float value);

// f143 bits to their float value (exact): exponent bias 7, subnormals at exponent 0, exponent 15
// is infinity (mantissa 0) or NaN.
[[nodiscard]] float f8_f143_to_f32(std::uint8_t bits);
// The f143 value nearest `value` (ties to even); beyond the largest finite value (240) infinity;
// NaN gives 0x7F with the sign of `value`.
[[nodiscard]] std::uint8_t f32_to_f8_f143(float value);

}  // namespace ovu::sim
