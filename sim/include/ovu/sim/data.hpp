#pragma once
// Host data for runs: seeded matrices whose values every format holds exactly, and bit-exact
// comparison of a result with an expected matrix.
#include <cstdint>
#include <ostream>

#include "ovu/sim/host_io.hpp"

namespace ovu::sim {

// A rows × columns matrix drawn from `seed` (the same on every platform). Every value is a
// multiple of 1/1024 in [-1, 1] for F32 and F16 and a multiple of 1/8 in [-2, 2] for F8F143, so
// the format holds it exactly.
[[nodiscard]] Matrix seeded_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t seed, ElementFormat format);

struct Comparison {
  bool bits_equal = true;
  std::uint64_t mismatches = 0;      // elements whose bits differ
  double largest_difference = 0;     // absolute; infinite when one side is NaN or infinite and the other not
  std::uint64_t row = 0;             // position of the largest difference (the first such)
  std::uint64_t column = 0;
  float got = 0;
  float expected = 0;
  bool operator==(const Comparison&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Comparison& value);

// Compares element by element, bit for bit. Matrices of different shapes compare unequal with
// every element of the larger counted as a mismatch.
[[nodiscard]] Comparison compare_bits(const Matrix& got, const Matrix& expected);

}  // namespace ovu::sim
