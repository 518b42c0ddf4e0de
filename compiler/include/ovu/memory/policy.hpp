#pragma once
// How allocatable tile SRAM is described to the allocators: named OVU21 regions, arena lists
// for resident and transient data, and the single-window request the region allocators take.
#include <cstdint>
#include <ostream>
#include <vector>

#include "ovu/error.hpp"
#include "ovu/memory/tile_map.hpp"
#include "ovu/schedule.hpp"

namespace ovu {

// A named hardware region of the OVU21 tile memory. Used like an enumeration
// (`Ovu21MemoryRegion::Interleaved`); it also knows its own address range.
class Ovu21MemoryRegion {
 public:
  enum class Kind : std::uint8_t { OrdinaryLow, Interleaved, OrdinaryHigh };

  static const Ovu21MemoryRegion OrdinaryLow;   // [ordinary_low_base, 0x80000)
  static const Ovu21MemoryRegion Interleaved;   // [0x80000, 0x88000)
  static const Ovu21MemoryRegion OrdinaryHigh;  // [0x88000, data_limit)

  constexpr explicit Ovu21MemoryRegion(Kind kind) : kind_(kind) {}

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The region's arena for the given allocatable bounds; `Interleaved` ignores them.
  [[nodiscard]] MemoryArena arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const;

  constexpr bool operator==(const Ovu21MemoryRegion&) const = default;

 private:
  Kind kind_;
};

inline constexpr Ovu21MemoryRegion Ovu21MemoryRegion::OrdinaryLow{Kind::OrdinaryLow};
inline constexpr Ovu21MemoryRegion Ovu21MemoryRegion::Interleaved{Kind::Interleaved};
inline constexpr Ovu21MemoryRegion Ovu21MemoryRegion::OrdinaryHigh{Kind::OrdinaryHigh};

// True when `regions` is not empty and names no region twice.
[[nodiscard]] bool unique_ovu21_regions(const std::vector<Ovu21MemoryRegion>& regions);

// Arena lists, each in priority order: `resident` for data live for the whole program,
// `transient` for data of work appended after the existing phases.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;

  // The policy whose arenas are the named regions, in the given orders. Fails with
  // "invalid allocatable OVU21 SRAM bounds" for bad bounds, an empty list or a repeated region.
  [[nodiscard]] static Result<MemoryPolicy> ovu21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                                  const std::vector<Ovu21MemoryRegion>& resident,
                                                  const std::vector<Ovu21MemoryRegion>& transient);

  // Both lists non-empty and every arena non-empty; otherwise "invalid tile-memory policy".
  [[nodiscard]] Status validate() const;

  bool operator==(const MemoryPolicy&) const = default;
};

// Which end of a window an allocation fills from: lowest or highest fitting address.
enum class MemoryPlacement : std::uint8_t { Low, High };

// One address window [base, limit) with the alignment (a power of two) of the returned address.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool operator==(const MemoryConstraint&) const = default;
};

std::ostream& operator<<(std::ostream& os, Ovu21MemoryRegion region);  // OrdinaryLow
std::ostream& operator<<(std::ostream& os, const MemoryPolicy& value);
std::ostream& operator<<(std::ostream& os, MemoryPlacement placement);  // Low
std::ostream& operator<<(std::ostream& os, const MemoryConstraint& value);

}  // namespace ovu
