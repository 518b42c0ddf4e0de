#include "gemm_data_type_option.hpp"

#include <charconv>

namespace ovu::tool {

std::optional<GemmDataType> parse_data_type(std::string_view text) {
  if (text == "f32") return GemmDataType::f32();
  if (text == "f16") return GemmDataType::f16();
  constexpr std::string_view F8 = "f16-f8:";
  if (!text.starts_with(F8)) return std::nullopt;
  const std::string_view scale_text = text.substr(F8.size());
  int scale = 0;
  const auto [end, error] = std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), scale);
  if (scale_text.empty() || error != std::errc{} || end != scale_text.data() + scale_text.size() || scale < -128 ||
      scale > 127) {
    return std::nullopt;
  }
  return GemmDataType::f16_f8_weights(static_cast<std::int8_t>(scale));
}

}  // namespace ovu::tool
