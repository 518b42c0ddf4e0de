#pragma once
// Host reference evaluation of the encoder layer in plain 32-bit floating point. Every
// accumulation runs in a fixed order with single rounding per operation, so results are
// bit-reproducible: the same on every run and for every number of worker threads.
//
// The work is blocked for the cache and split over worker threads, which are started and
// joined inside each call; nothing outlives the call. Each output element is still computed
// by exactly the sequence of operations the straightforward loops would perform.
#include <cstdint>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/error.hpp"

namespace ovu {

// Output activations [sequence, hidden] of the layer for `input` [sequence, hidden].
// Fails with "encoder input size mismatch" when the input has the wrong length, "invalid
// encoder dimensions" when hidden or heads is 0 or heads does not divide hidden, "encoder
// weight size mismatch" when a weight list does not have its matrix's size, "encoder reference
// exceeds the 4 GiB host memory limit" (REFERENCE_MEMORY_LIMIT) and "encoder reference exceeds
// the host work limit of 2^42 multiply-adds" (REFERENCE_WORK_LIMIT).
// `threads` caps the worker threads (0: one per hardware thread); it never changes the result.
[[nodiscard]] Result<std::vector<float>> encoder_reference(const EncoderConfig& config, const std::vector<float>& input,
                                                           const EncoderWeights& weights, unsigned threads = 0);

namespace reference {

// rows x columns product of left (rows x inner) and right (inner x columns); each output element
// accumulates left[r, k] × right[k, c] for k ascending, starting from +0.0. Fails with "matmul
// operand size mismatch" when an operand does not hold its stated dimensions, and "matmul output
// exceeds the 4 GiB host memory limit". An inner extent of 0 gives a matrix of zeros.
// `threads` as for encoder_reference.
[[nodiscard]] Result<std::vector<float>> matmul(const std::vector<float>& left, const std::vector<float>& right,
                                                std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                                                unsigned threads = 0);
// Each row normalised to zero mean and unit variance (no scale or shift). Fails with "layer norm
// input size mismatch" when the input does not hold rows x columns values.
[[nodiscard]] Result<std::vector<float>> layer_norm(const std::vector<float>& input, std::uint64_t rows,
                                                    std::uint64_t columns, float epsilon);
// Normalises each row in place. Fails with "softmax input size mismatch", changing nothing, when
// the values are not rows x columns.
[[nodiscard]] Status softmax_rows(std::vector<float>& values, std::uint64_t rows, std::uint64_t columns);
// GELU, tanh form.
[[nodiscard]] float gelu(float value);

}  // namespace reference
}  // namespace ovu
