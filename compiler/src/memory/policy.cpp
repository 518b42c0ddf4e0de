/*
 * Turns OVU21 memory region kinds into base/limit arenas for resident and transient placement,
 * checks the bounds and region lists a policy is built from, and prints the policy types for
 * debugging. `MemoryPolicy::ovu21` checks that the low base lies below `LOW_MEMORY_LIMIT` and the
 * data limit lies above `HIGH_MEMORY_BASE` and within `OVU21_MAX_DATA_LIMIT`, and that each region
 * list is non-empty with no repeats. It then maps the regions to arenas in the order given and
 * ends with `validate`, which rejects an empty list or an arena whose base is not below its limit.
 */
#include "ovu/memory/policy.hpp"

#include <algorithm>

#include "ovu/debug.hpp"

namespace ovu {
namespace {

std::vector<MemoryArena> arenas_of(const std::vector<Ovu21MemoryRegion>& regions, std::uint32_t ordinary_low_base,
                                   std::uint32_t data_limit) {
  std::vector<MemoryArena> arenas;
  arenas.reserve(regions.size());
  for (const Ovu21MemoryRegion region : regions) arenas.push_back(region.arena(ordinary_low_base, data_limit));
  return arenas;
}

// An empty vector passes this test, so `validate` checks emptiness on its own.
bool all_non_empty(const std::vector<MemoryArena>& arenas) {
  return std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
}

}  // namespace

// Only the two ordinary kinds use the caller's bounds; Interleaved always spans the fixed OVU21
// interleaved range.
MemoryArena Ovu21MemoryRegion::arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const {
  switch (kind_) {
    case Kind::OrdinaryLow: return {.base = ordinary_low_base, .limit = LOW_MEMORY_LIMIT};
    case Kind::Interleaved: return {.base = OVU21_INTERLEAVED_MEMORY_BASE, .limit = OVU21_INTERLEAVED_MEMORY_LIMIT};
    case Kind::OrdinaryHigh: return {.base = HIGH_MEMORY_BASE, .limit = data_limit};
  }
  // Reached only for a value outside the enum; the default-built arena it returns is then left for
  // `validate` to judge.
  return {};
}

// Compares every pair, which suits short lists; an empty list counts as invalid, so `ovu21` needs
// no separate emptiness check.
bool unique_ovu21_regions(const std::vector<Ovu21MemoryRegion>& regions) {
  if (regions.empty()) return false;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (std::size_t j = i + 1; j < regions.size(); ++j) {
      if (regions[i] == regions[j]) return false;
    }
  }
  return true;
}

Result<MemoryPolicy> MemoryPolicy::ovu21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                         const std::vector<Ovu21MemoryRegion>& resident,
                                         const std::vector<Ovu21MemoryRegion>& transient) {
  // These bounds make the OrdinaryLow and OrdinaryHigh arenas at least one byte long; the
  // Interleaved arena depends only on its constants.
  const bool bounds_ok = ordinary_low_base < LOW_MEMORY_LIMIT && data_limit > HIGH_MEMORY_BASE &&
                         data_limit <= OVU21_MAX_DATA_LIMIT;
  if (!bounds_ok || !unique_ovu21_regions(resident) || !unique_ovu21_regions(transient)) {
    return memory_error("invalid allocatable OVU21 SRAM bounds");
  }
  MemoryPolicy policy{
      .resident = arenas_of(resident, ordinary_low_base, data_limit),
      .transient = arenas_of(transient, ordinary_low_base, data_limit),
  };
  // Still needed after the bounds check, since it also catches an arena from the fallback in
  // `arena`.
  OVU_TRY(policy.validate());
  return policy;
}

Status MemoryPolicy::validate() const {
  if (resident.empty() || transient.empty() || !all_non_empty(resident) || !all_non_empty(transient)) {
    return memory_error("invalid tile-memory policy");
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, Ovu21MemoryRegion region) {
  switch (region.kind()) {
    case Ovu21MemoryRegion::Kind::OrdinaryLow: return os << "OrdinaryLow";
    case Ovu21MemoryRegion::Kind::Interleaved: return os << "Interleaved";
    case Ovu21MemoryRegion::Kind::OrdinaryHigh: return os << "OrdinaryHigh";
  }
  // Values outside the enum still print rather than emitting nothing.
  return os << "Ovu21MemoryRegion(?)";
}

std::ostream& operator<<(std::ostream& os, const MemoryPolicy& value) {
  return debug::Record(os, "MemoryPolicy").field("resident", value.resident).field("transient", value.transient).finish();
}

std::ostream& operator<<(std::ostream& os, MemoryPlacement placement) {
  switch (placement) {
    case MemoryPlacement::Low: return os << "Low";
    case MemoryPlacement::High: return os << "High";
  }
  return os << "MemoryPlacement(?)";
}

std::ostream& operator<<(std::ostream& os, const MemoryConstraint& value) {
  return debug::Record(os, "MemoryConstraint")
      .field("base", value.base)
      .field("limit", value.limit)
      .field("alignment", value.alignment)
      .field("placement", value.placement)
      .finish();
}

}  // namespace ovu
