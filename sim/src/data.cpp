/*
 * Builds reproducible test matrices from a seed and compares a computed matrix with an expected
 * one bit for bit. The comparison counts mismatches and records the largest difference with its
 * position and values. Comparison also prints as a debug record.
 */
#include "ovu/sim/data.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "ovu/debug.hpp"
#include "ovu/random.hpp"

namespace ovu::sim {

std::ostream& operator<<(std::ostream& os, const Comparison& value) {
  return debug::Record(os, "Comparison")
      .field("bits_equal", value.bits_equal)
      .field("mismatches", value.mismatches)
      .field("largest_difference", value.largest_difference)
      .field("row", value.row)
      .field("column", value.column)
      .field("got", value.got)
      .field("expected", value.expected)
      .finish();
}

// The same seed, shape and format give the same values. Values are multiples of 1/8 for F8F143 and
// of 1/1024 otherwise, small enough that floats hold them exactly.
Matrix seeded_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed, ElementFormat format) {
  std::mt19937_64 rng(seed);
  Matrix m{rows, columns, std::vector<float>(rows * columns)};
  const bool narrow = format == ElementFormat::F8F143;
  const std::uint64_t steps = narrow ? 16 : 1024;  // magnitudes up to steps / denominator
  const float denominator = narrow ? 8.0F : 1024.0F;
  for (float& v : m.values) {
    const auto draw = static_cast<std::int64_t>(uniform(rng, 0, 2 * steps)) - static_cast<std::int64_t>(steps);
    v = static_cast<float>(draw) / denominator;
  }
  return m;
}

namespace {

double difference(float a, float b) {
  // Two NaNs count as no difference and a lone NaN as an infinite one, so it outranks every finite
  // mismatch.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0.0 : std::numeric_limits<double>::infinity();
  // Catches +0 against −0, which differ in bits but compare equal.
  if (a == b) return 0.0;
  return std::fabs(static_cast<double>(a) - static_cast<double>(b));
}

}  // namespace

Comparison compare_bits(const Matrix& got, const Matrix& expected) {
  Comparison c;
  // On a shape mismatch, every element of the larger matrix counts as mismatched, and row, column,
  // got and expected keep their defaults.
  if (got.rows != expected.rows || got.columns != expected.columns || got.values.size() != expected.values.size()) {
    c.bits_equal = false;
    c.mismatches = std::max(got.values.size(), expected.values.size());
    c.largest_difference = std::numeric_limits<double>::infinity();
    return c;
  }
  for (std::uint64_t i = 0; i < got.values.size(); ++i) {
    const float a = got.values[i];
    const float b = expected.values[i];
    // Bit patterns decide equality, so +0 against −0, or NaNs with different payloads, are
    // mismatches even though difference reports 0 for them.
    if (std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b)) continue;
    ++c.mismatches;
    const double d = difference(a, b);
    // bits_equal is still true at the first mismatch, so that one is always recorded. Later
    // mismatches replace it only when strictly larger, so a tie keeps the earliest position.
    if (c.bits_equal || d > c.largest_difference) {
      c.largest_difference = d;
      c.row = got.columns == 0 ? 0 : i / got.columns;
      c.column = got.columns == 0 ? 0 : i % got.columns;
      c.got = a;
      c.expected = b;
    }
    c.bits_equal = false;
  }
  return c;
}

}  // namespace ovu::sim
