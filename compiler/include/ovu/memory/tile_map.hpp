#pragma once
// The SRAM map of an OVU21 tile, the same on every tile. Every address bound the compiler, the
// planners, the verifier, the simulator and the inspection views use is named here:
//
//   0x00000 ┌───────────────────────────────┐
//           │ not used for data             │
//   0x50000 ├───────────────────────────────┤ EXCHANGE_WINDOW_BASE
//           │ exchange window (32 KiB)      │ receive buffers: data staged by exchange phases
//   0x58000 ├───────────────────────────────┤ EXCHANGE_WINDOW_LIMIT = LOW_MEMORY_BASE
//           │ ordinary low memory           │
//   0x80000 ├───────────────────────────────┤ LOW_MEMORY_LIMIT = OVU21_INTERLEAVED_MEMORY_BASE
//           │ interleaved memory (32 KiB)   │ accumulators, score blocks, expanded weights
//   0x88000 ├───────────────────────────────┤ OVU21_INTERLEAVED_MEMORY_LIMIT = HIGH_MEMORY_BASE
//           │ ordinary high memory          │
//   0xE8000 └───────────────────────────────┘ OVU21_MAX_DATA_LIMIT: the end of tile SRAM
//
// One exchange transfer carries at most MAX_TRANSFER_BYTES.
#include <cstdint>

#include "ovu/exchange/limits.hpp"

namespace ovu {

// The exchange window: where received data lands. Its bounds are those of the receive-buffer
// address the exchange words encode.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = exchange::RECEIVE_WINDOW_BASE;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = exchange::RECEIVE_WINDOW_LIMIT;
inline constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE;

// Ordinary low memory, between the exchange window and interleaved memory.
inline constexpr std::uint32_t LOW_MEMORY_BASE = EXCHANGE_WINDOW_LIMIT;
inline constexpr std::uint32_t LOW_MEMORY_LIMIT = 0x80000;

// Interleaved memory: accumulators, score blocks, expanded weights.
inline constexpr std::uint32_t OVU21_INTERLEAVED_MEMORY_BASE = LOW_MEMORY_LIMIT;
inline constexpr std::uint32_t OVU21_INTERLEAVED_MEMORY_LIMIT = 0x88000;

// Ordinary high memory runs from the end of interleaved memory to the data limit.
inline constexpr std::uint32_t HIGH_MEMORY_BASE = OVU21_INTERLEAVED_MEMORY_LIMIT;

// The highest data limit: the end of tile SRAM.
inline constexpr std::uint32_t OVU21_MAX_DATA_LIMIT = 0xE8000;

// Bytes one exchange transfer carries at most.
inline constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

static_assert(EXCHANGE_WINDOW_BASE < EXCHANGE_WINDOW_LIMIT && LOW_MEMORY_BASE < LOW_MEMORY_LIMIT &&
              OVU21_INTERLEAVED_MEMORY_BASE < OVU21_INTERLEAVED_MEMORY_LIMIT && HIGH_MEMORY_BASE < OVU21_MAX_DATA_LIMIT);
static_assert(MAX_TRANSFER_BYTES == 16592);

}  // namespace ovu
