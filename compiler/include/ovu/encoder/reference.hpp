#pragma once
// Host reference evaluation of the encoder layer in plain 32-bit floating point. Every
// accumulation runs in a fixed order with single rounding per operation, so results are
// bit-reproducible.
#include <cstdint>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/error.hpp"

namespace ovu {

// Output activations [sequence, hidden] of the layer for `input` [sequence, hidden];
// fails with "encoder input size mismatch" when the input has the wrong length, "invalid
// encoder dimensions" when heads is 0 or does not divide hidden, and "encoder weight size
// mismatch" when a weight list does not have its matrix's size.
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                                           const EncoderWeights& weights);

// The helpers take data whose length matches the stated dimensions; for any other length
// they read nothing (matmul and layer_norm return an empty list, softmax_rows changes nothing).
namespace reference {

// rows x columns product of left (rows x inner) and right (inner x columns).
[[nodiscard]] std::vector<float> matmul(const std::vector<float>& left, const std::vector<float>& right,
                                        std::uint64_t rows, std::uint64_t inner, std::uint64_t columns);
// Each row normalised to zero mean and unit variance (no scale or shift).
[[nodiscard]] std::vector<float> layer_norm(const std::vector<float>& input, std::uint64_t rows,
                                            std::uint64_t columns, float epsilon);
// Normalises each row in place.
void softmax_rows(std::vector<float>& values, std::uint64_t rows, std::uint64_t columns);
// GELU, tanh form.
[[nodiscard]] float gelu(float value);

}  // namespace reference
}  // namespace ovu
