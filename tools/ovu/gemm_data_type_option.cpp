/*
 * Turns the --data-type text into a GemmDataType and settles the row block that a GEMM-based
 * command plans with. parse_data_type accepts the two fixed names, or the "f16-f8:" prefix
 * followed by a signed whole number. resolve_gemm_blocking parses the type first, then keeps an
 * explicit row block or asks choose_gemm_row_block_for for one. When no row block is found, it
 * runs the planner on the whole shape, so the planner's own refusal is printed before the generic
 * row-block message. Every failure writes one message to err and returns nullopt.
 */
#include "gemm_data_type_option.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <charconv>

#include "ovu/gemm/blocked.hpp"
#include "planned_output.hpp"

namespace ovu::tool {

std::optional<GemmDataType> parse_data_type(std::string_view text) {
  if (text == "f32") return GemmDataType::f32();
  if (text == "f16") return GemmDataType::f16();
  constexpr std::string_view F8 = "f16-f8:";
  if (!text.starts_with(F8)) return std::nullopt;
  const std::string_view scale_text = text.substr(F8.size());
  int scale = 0;
  // std::from_chars reads an optional minus sign and decimal digits into an int; "f16-f8:-5"
  // yields -5, while a leading '+' is not accepted and fails here.
  const auto [end, error] = std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), scale);
  // The checks reject an empty scale, text that is not a number, trailing characters ("12x" stops
  // at 'x'), and values outside the int8 range such as 200.
  if (scale_text.empty() || error != std::errc{} || end != scale_text.data() + scale_text.size() || scale < -128 ||
      scale > 127) {
    return std::nullopt;
  }
  return GemmDataType::f16_f8_weights(static_cast<std::int8_t>(scale));
}

std::optional<GemmBlocking> resolve_gemm_blocking(std::string_view data_type, std::optional<std::uint16_t> row_block,
                                                  const BlockedGemmConfig& shape, std::string_view width_hint,
                                                  std::ostream& err) {
  const std::optional<GemmDataType> type = parse_data_type(data_type);
  if (!type) {
    fmt::print(err, "error: --data-type must be f32, f16 or f16-f8:SCALE with SCALE from -128 to 127, got {}\n",
               data_type);
    return std::nullopt;
  }
  // An explicit row block is taken as given and is not checked against the shape here.
  if (row_block) return GemmBlocking{*type, *row_block};
  const std::optional<std::uint16_t> chosen = choose_gemm_row_block_for(
      shape.rows, shape.inner_block_dimension, shape.columns, shape.block_dimension, shape.tile_count, *type);
  if (!chosen) {
    // Most often the shape itself is invalid: the planner's own check says which condition fails.
    BlockedGemmConfig probe = shape;
    probe.data_type = *type;
    // Setting the row block to the full row count makes the probe ask the planner about the
    // dimensions and type rather than about any particular row block.
    probe.row_block_dimension = shape.rows;
    if (const Result<BlockedGemmPlan> plan = plan_blocked_gemm(probe); !plan) {
      print_compile_error(err, plan.error());
      return std::nullopt;
    }
    // Reached only when the planner accepts the shape itself but the chooser still found no row
    // block.
    fmt::print(err,
               "error: no row block of at least 12 rows keeps an A block within one exchange transfer and a C "
               "block within 32 KiB for these dimensions ({} must be a multiple of --block)\n",
               width_hint);
    return std::nullopt;
  }
  return GemmBlocking{*type, *chosen};
}

}  // namespace ovu::tool
