#pragma once
// Small helpers shared by the views: card geometry, hexadecimal addresses and display names.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ovu/inspect/names.hpp"

namespace ovu::inspect::detail {

// Tiles per row of the card: physical id = row * 64 + column.
inline constexpr std::uint32_t CARD_COLUMNS = 64;

inline std::string hex_address(std::uint64_t value) { return fmt::format("0x{:x}", value); }

inline const std::string* find_name(const PlanNames& names, TensorId tensor) {
  const auto it = names.tensors.find(tensor);
  return it == names.tensors.end() ? nullptr : &it->second;
}

inline const std::string* find_name(const PlanNames& names, OpId op) {
  const auto it = names.operations.find(op);
  return it == names.operations.end() ? nullptr : &it->second;
}

}  // namespace ovu::inspect::detail
