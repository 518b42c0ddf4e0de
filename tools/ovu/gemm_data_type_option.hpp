#pragma once
// The GEMM element format as the planning commands take it on the command line.
#include <optional>
#include <string_view>

#include "ovu/gemm/config.hpp"

namespace ovu::tool {

// "f32", "f16" or "f16-f8:SCALE" with SCALE a whole number from -128 to 127; nullopt otherwise.
std::optional<GemmDataType> parse_data_type(std::string_view text);

inline constexpr std::string_view DATA_TYPE_HELP =
    "f32, f16, or f16-f8:SCALE (FP16 with FP8 weights expanded on the tile, SCALE -128 to 127)";

}  // namespace ovu::tool
