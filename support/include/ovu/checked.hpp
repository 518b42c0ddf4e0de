#pragma once
// Checked integer arithmetic: every operation that could leave its width returns
// std::nullopt instead of wrapping, so callers turn the failure into their own error.
#include <concepts>
#include <limits>
#include <optional>

namespace ovu {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// Narrows an unsigned value to T when it fits.
template <std::unsigned_integral T, std::unsigned_integral U>
[[nodiscard]] constexpr std::optional<T> checked_cast(U value) {
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// ceil(value / divisor) without overflow; divisor must not be 0.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T ceil_div(T value, T divisor) {
  return static_cast<T>(value / divisor + (value % divisor != 0 ? 1 : 0));
}

}  // namespace ovu
