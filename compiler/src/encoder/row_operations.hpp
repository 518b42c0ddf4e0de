#pragma once
// The host reference's row operations, shared by the encoder reference and the evaluation of
// any graph, so that both compute every element by the same sequence of operations.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovu::reference::detail {

// left (rows x inner) × right (inner x columns), both already checked to hold their sizes.
[[nodiscard]] std::vector<float> checked_product(const std::vector<float>& left, const std::vector<float>& right,
                                                 std::size_t rows, std::size_t inner, std::size_t columns,
                                                 unsigned threads);
// One row of `columns` values normalised into `output` (no scale or shift).
void normalize_row(const float* row, float* output, std::size_t columns, float epsilon);
// One row of `columns` values replaced by its softmax.
void softmax_row(float* row, std::size_t columns);
// a × b × c, saturating instead of wrapping.
[[nodiscard]] std::uint64_t saturating_work(std::uint64_t a, std::uint64_t b, std::uint64_t c);

}  // namespace ovu::reference::detail
