#pragma once
#include <cstdint>

namespace ovu::exchange {
// Largest number of 32-bit words one transfer carries (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
}  // namespace ovu::exchange
