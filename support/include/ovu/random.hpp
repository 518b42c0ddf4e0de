#pragma once
// Seeded random draws for randomised tests and benchmarks. Standard distributions differ
// between library implementations; this draw gives the same sequence everywhere.
#include <cstdint>
#include <limits>
#include <random>

namespace ovu {

// Unbiased draw from [low, high] (low <= high) by rejection sampling.
inline std::uint64_t uniform(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) {
  const std::uint64_t span = high - low + 1;  // 0 when the range is all 64-bit values
  if (span == 0) return rng();
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = MAX - MAX % span;
  std::uint64_t draw = rng();
  while (draw >= limit) draw = rng();
  return low + draw % span;
}

}  // namespace ovu
