#pragma once
// The GEMM element format as the planning commands take it on the command line.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "ovu/gemm/config.hpp"

namespace ovu::tool {

// "f32", "f16" or "f16-f8:SCALE" with SCALE a whole number from -128 to 127; nullopt otherwise.
std::optional<GemmDataType> parse_data_type(std::string_view text);

inline constexpr std::string_view DATA_TYPE_HELP =
    "f32, f16, or f16-f8:SCALE (FP16 with FP8 weights expanded on the tile, SCALE -128 to 127)";

// The data type and row block a GEMM-based command plans with.
struct GemmBlocking {
  GemmDataType data_type{};
  std::uint16_t row_block = 0;
};

// Parses --data-type and takes --row-block as given, or chooses it for the shortest critical path
// of a rows x columns product (`shape` is the whole GEMM). On failure prints the usage error: the
// planner's own refusal of the shape with its note when it has one, else the row-block message
// (`width_hint` names the option that must be a multiple of --block); returns nullopt.
std::optional<GemmBlocking> resolve_gemm_blocking(std::string_view data_type, std::optional<std::uint16_t> row_block,
                                                  const BlockedGemmConfig& shape, std::string_view width_hint,
                                                  std::ostream& err);

}  // namespace ovu::tool
