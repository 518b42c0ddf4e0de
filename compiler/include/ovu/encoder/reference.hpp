#pragma once
// Host reference evaluation of the encoder layer in plain 32-bit floating point. Every
// accumulation runs in a fixed order with single rounding per operation, so results are
// bit-reproducible: the same on every run and for every number of worker threads.
//
// The work is blocked for the cache and split over worker threads, which are started and
// joined inside each call; nothing outlives the call. Each output element is still computed
// by exactly the sequence of operations the straightforward loops would perform.
#include <cstdint>
#include <map>
#include <vector>

#include "ovu/encoder/encoder.hpp"
#include "ovu/error.hpp"
#include "ovu/graph.hpp"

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

// Values of a graph's tensors by tensor id, each row-major with the outermost extent first.
using TensorValues = std::vector<std::vector<float>>;

// Evaluates any valid graph on the host in 32-bit floating point, operation by operation in graph
// order, with the definitions above: MatMul as `matmul`, once per batch index when the operands
// carry leading batch axes; Add and Mul element by element (left op right); Reshape keeps the
// values; Transpose copies (output extent i is input extent permutation[i]); LayerNorm normalises along the last axis as `layer_norm` and, with scale and
// bias operands, gives (normalised × scale[c]) + bias[c]; Softmax folds each line along its axis as
// `softmax_rows` folds a row; Gelu applies `gelu` to every element.
// `values` holds every tensor without a producer (inputs and weights), by id. The result holds
// every tensor's values, those given included.
// Fails with the graph's own validation error, "no value for {tensor}", "{tensor} is computed by
// operation {op}; only inputs and weights take values", "{tensor}: {n} values for shape {shape}",
// "{op}: {what}" when an operation's operands do not fit it or its output's shape does not follow
// from them, "graph evaluation exceeds the 4 GiB host memory limit" and "graph evaluation exceeds
// the host work limit of 2^42 multiply-adds". `threads` as for encoder_reference.
[[nodiscard]] Result<TensorValues> evaluate(const Graph& graph, const std::map<TensorId, std::vector<float>>& values,
                                            unsigned threads = 0);

}  // namespace reference
}  // namespace ovu
