#pragma once
#include <cstdint>

namespace ovu::exchange {
// Largest number of 32-bit words one transfer carries (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;
// Where receive buffers may start: the receive-buffer word holds a 13-bit word index above
// RECEIVE_WINDOW_BASE, so a buffer starts at a word of [RECEIVE_WINDOW_BASE, RECEIVE_WINDOW_LIMIT).
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_LIMIT = 0x58000;
}  // namespace ovu::exchange
