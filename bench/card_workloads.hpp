#pragma once
// What several benchmarks share: the whole card's FP32 GEMM squares and the process's peak memory.
#include <sys/resource.h>

#include <cstdint>

#include "ovu/gemm/config.hpp"

namespace ovu::bench {

inline constexpr std::uint16_t CARD_TILES = 1472;

// d x d x d in FP32 with 64-column blocks, 32-deep inner blocks and the automatic row block, in the
// window 0xa0000..0xe8000.
inline BlockedGemmConfig card_square(std::uint16_t d) {
  return BlockedGemmConfig{.rows = d,
                           .inner_dimension = d,
                           .columns = d,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = choose_gemm_row_block(d, 32, d, 64, CARD_TILES).value_or(0),
                           .tile_count = CARD_TILES,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = GemmDataType::f32()};
}

// The process's peak resident memory so far, in MiB (run one benchmark per process to read it
// as that benchmark's peak).
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace ovu::bench
