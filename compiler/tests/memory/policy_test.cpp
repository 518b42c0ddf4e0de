/*
 * Tests how an OVU21 tile-memory policy is built and checked. Each Ovu21MemoryRegion maps to an
 * arena: the two ordinary regions are cut from the allocatable bounds on either side of a fixed
 * interleaved window. MemoryPolicy::ovu21 turns resident and transient region lists into arena
 * lists in the order given, and fails with a single bounds message for bad bounds or bad lists.
 * validate applies to any policy, and operator<< gives the debug text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "ovu/memory/policy.hpp"

namespace ovu {
namespace {

using Region = Ovu21MemoryRegion;

// All three regions in address order, each listed once.
const std::vector<Region> ALL_REGIONS = {Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryHigh};

TEST(Ovu21MemoryRegion, EachRegionMapsToItsRange) {
  // The low region runs from the low base up to the interleaved base 0x80000, and the high region
  // runs from the interleaved limit 0x88000 up to the data limit.
  EXPECT_EQ(Region::OrdinaryLow.arena(0x60000, 0xA0000), (MemoryArena{.base = 0x60000, .limit = 0x80000}));
  EXPECT_EQ(Region::OrdinaryHigh.arena(0x60000, 0xA0000), (MemoryArena{.base = 0x88000, .limit = 0xA0000}));
  // The interleaved region is fixed hardware; the allocatable bounds do not move it.
  for (const auto& [low, limit] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0x60000, 0xE8000}}) {
    EXPECT_EQ(Region::Interleaved.arena(low, limit),
              (MemoryArena{.base = OVU21_INTERLEAVED_MEMORY_BASE, .limit = OVU21_INTERLEAVED_MEMORY_LIMIT}));
  }
  EXPECT_EQ(OVU21_INTERLEAVED_MEMORY_BASE, 0x80000u);
  EXPECT_EQ(OVU21_INTERLEAVED_MEMORY_LIMIT, 0x88000u);
}

TEST(Ovu21MemoryRegion, UniqueRegionsNeedANonEmptyListWithoutRepeats) {
  EXPECT_TRUE(unique_ovu21_regions(ALL_REGIONS));
  EXPECT_TRUE(unique_ovu21_regions({Region::Interleaved}));
  EXPECT_FALSE(unique_ovu21_regions({}));
  EXPECT_FALSE(unique_ovu21_regions({Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryLow}));
}

TEST(MemoryPolicyOvu21, RejectsBadBoundsAndRegionLists) {
  struct Case {
    const char* name;
    std::uint32_t low_base;
    std::uint32_t data_limit;
    std::vector<Region> resident;
    std::vector<Region> transient;
  };
  // Every case expects the same message. A low base of 0x80000, or a data limit of 0x88000, would
  // leave an ordinary region empty, and 0xE8000 is the highest data limit accepted below.
  const std::vector<Case> cases = {
      {"low base at interleaved base", 0x80000, 0xE8000, ALL_REGIONS, ALL_REGIONS},
      {"data limit at interleaved limit", 0x68000, 0x88000, ALL_REGIONS, ALL_REGIONS},
      {"data limit past the tile", 0x68000, 0xE8001, ALL_REGIONS, ALL_REGIONS},
      // An empty list is a bounds failure, caught before the policy is validated.
      {"empty resident list", 0x68000, 0xE8000, {}, ALL_REGIONS},
      {"empty transient list", 0x68000, 0xE8000, ALL_REGIONS, {}},
      {"repeated transient region", 0x68000, 0xE8000, ALL_REGIONS, {Region::Interleaved, Region::Interleaved}},
  };
  for (const Case& c : cases) {
    const Result<MemoryPolicy> policy = MemoryPolicy::ovu21(c.low_base, c.data_limit, c.resident, c.transient);
    // If the call wrongly succeeds, the policy it returned is printed.
    ASSERT_FALSE(policy.has_value()) << c.name << ": " << *policy;
    EXPECT_EQ(policy.error(), CompileError::memory("invalid allocatable OVU21 SRAM bounds")) << c.name;
  }
}

TEST(MemoryPolicyOvu21, AcceptsTheWidestBoundsAndKeepsListOrder) {
  const Result<MemoryPolicy> policy =
      MemoryPolicy::ovu21(0, 0xE8000, {Region::Interleaved}, {Region::OrdinaryLow, Region::OrdinaryHigh});
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // With a low base of 0, the low region starts at address 0.
  EXPECT_EQ(policy->resident, (std::vector<MemoryArena>{{.base = 0x80000, .limit = 0x88000}}));
  EXPECT_EQ(policy->transient,
            (std::vector<MemoryArena>{{.base = 0, .limit = 0x80000}, {.base = 0x88000, .limit = 0xE8000}}));
}

TEST(MemoryPolicyValidate, RejectsEmptyListsAndEmptyArenas) {
  const MemoryArena good{.base = 0x1000, .limit = 0x2000};
  // An arena whose base equals its limit counts as empty. The good arena listed next to a bad one
  // shows that a single bad arena fails the whole policy.
  const std::vector<std::pair<const char*, MemoryPolicy>> cases = {
      {"empty resident", {.resident = {}, .transient = {good}}},
      {"empty transient", {.resident = {good}, .transient = {}}},
      {"resident arena base equals limit", {.resident = {good, {.base = 0x3000, .limit = 0x3000}}, .transient = {good}}},
      {"transient arena base above limit", {.resident = {good}, .transient = {{.base = 0x3000, .limit = 0x2000}}}},
  };
  for (const auto& [name, policy] : cases) {
    const Status status = policy.validate();
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error(), CompileError::memory("invalid tile-memory policy")) << name;
    EXPECT_EQ(to_string(status.error()), "SRAM allocation failed: invalid tile-memory policy");
  }
  EXPECT_TRUE((MemoryPolicy{.resident = {good}, .transient = {good}}.validate().has_value()));
}

TEST(MemoryPolicyDebugForm, NamesRecordsAndFields) {
  std::ostringstream os;
  // Records print with their type name and named fields, and regions print as their bare name.
  os << MemoryConstraint{.base = 16, .limit = 32, .alignment = 4, .placement = MemoryPlacement::High} << ' '
     << Region::Interleaved;
  EXPECT_EQ(os.str(), "MemoryConstraint { base: 16, limit: 32, alignment: 4, placement: High } Interleaved");
}

}  // namespace
}  // namespace ovu
