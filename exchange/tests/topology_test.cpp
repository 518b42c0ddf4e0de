/*
 * Checks the k770 table from logical to physical tiles and the fabric timing computed between
 * physical tiles. Spot values pin the mapping, a sort shows the table is a permutation of 0..1471,
 * and lookups past the table return a tile error. The timing functions take physical tile numbers,
 * so each test converts logical tiles first. An exhaustive scan of all ordered pairs checks that
 * each point-to-point sender's lead before its send, plus the time to the receiver's multiplexer,
 * lands at cycle 112.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/topology.hpp"

namespace ovu::exchange {
namespace {

TEST(Topology, k770_maps_logical_tiles_by_snaking_column_pairs) {
  const struct {
    std::uint16_t logical, physical;
  } cases[] = {{0, 0}, {1, 2}, {2, 64}, {45, 1410}, {46, 1409}, {47, 1411}, {91, 3}, {92, 4}, {1471, 63}};
  const Topology topology = Topology::k770();
  for (const auto& c : cases) {
    // The free mapping function and the table built by k770 must agree on every sample.
    EXPECT_EQ(k770_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(topology.physical(c.logical), c.physical) << c.logical;
  }
}

TEST(Topology, k770_map_is_a_bijection_onto_the_card) {
  const Topology topology = Topology::k770();
  ASSERT_EQ(topology.tile_count(), 1472U);
  std::vector<std::uint16_t> sorted = topology.logical_to_physical;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, finding i at index i for every i means each physical tile appears exactly once,
  // so no two logical tiles share one.
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(sorted[i], i);
}

TEST(Topology, physical_rejects_tiles_beyond_the_table) {
  const Topology topology = Topology::k770();
  const auto result = topology.physical(1472);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeError::tile(1472));
  EXPECT_EQ(to_string(result.error()), "logical tile 1472 is out of range");
  // A default Topology has an empty table, so even tile 0 is out of range.
  EXPECT_EQ(Topology{}.physical(0), std::unexpected(ExchangeError::tile(0)));
}

TEST(FabricTiming, displacement_direction_and_mux_time_between_known_tiles) {
  const struct {
    std::uint16_t source, destination;  // logical
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  } cases[] = {
      {0, 1, 2, 1, -28},
      {1, 0, 1, 1, -29},
      {0, 46, 5, 1, -69},
      {700, 5, -46, 2, 81},
  };
  const Topology topology = Topology::k770();
  for (const auto& c : cases) {
    const std::uint32_t source = *topology.physical(c.source);
    const std::uint32_t destination = *topology.physical(c.destination);
    EXPECT_EQ(route_displacement(source, destination), c.displacement) << c.source << "->" << c.destination;
    EXPECT_EQ(direction(source, destination), c.direction) << c.source << "->" << c.destination;
    EXPECT_EQ(time_to_mux(source, destination), c.mux_time) << c.source << "->" << c.destination;
  }
  // These pin the physical tiles behind the 700 -> 5 case, so a change in the mapping shows up
  // here rather than only as a timing mismatch.
  EXPECT_EQ(*topology.physical(700), 1117);
  EXPECT_EQ(*topology.physical(5), 130);
}

// Cycles a sender row spends before its send word starts.
std::uint32_t cycles_before_send(const Row& sender) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : sender) {
    // The first word matching the send pattern under this mask ends the count; each word before it
    // adds its own advance.
    if ((word & 0xF8000000U) == 0x78000000U) return cycles;
    cycles += instruction_advance(word);
  }
  // With no send word, the maximum value makes the 112 check below fail for that pair; the 64-bit
  // cast there keeps the sum from wrapping.
  return UINT32_MAX;
}

// One pass over every ordered pair of distinct tiles: timing stays within the ranges the
// encoders are sized for, and every pair encodes with its data reaching the receiver's
// multiplexer at cycle 112, where the receiver listens.
TEST(FabricTiming, every_pair_of_the_card_encodes_within_the_timing_bounds) {
  const Topology topology = Topology::k770();
  // The extremes start at 0, so the recorded range always includes zero.
  std::int32_t smallest = 0;
  std::int32_t largest = 0;
  std::int32_t smallest_displacement = 0;
  std::int32_t largest_displacement = 0;
  std::size_t failures = 0;
  // 1472 × 1471 = 2,165,312 ordered pairs.
  for (std::uint16_t s = 0; s < 1472; ++s) {
    const std::uint32_t source = topology.logical_to_physical[s];
    for (std::uint16_t r = 0; r < 1472; ++r) {
      if (s == r) continue;
      const std::uint32_t destination = topology.logical_to_physical[r];
      const std::int32_t mux = time_to_mux(source, destination);
      const std::int32_t displacement = route_displacement(source, destination);
      smallest = std::min(smallest, mux);
      largest = std::max(largest, mux);
      smallest_displacement = std::min(smallest_displacement, displacement);
      largest_displacement = std::max(largest_displacement, displacement);

      const auto plan = topology.point_to_point(s, r, 1);
      // A failed plan and a mismatched sum both count as failures, but only the first five are
      // printed to keep the output short.
      if (!plan || static_cast<std::int64_t>(cycles_before_send(plan->sender)) + mux != 112) {
        if (++failures <= 5) ADD_FAILURE() << "pair " << s << "->" << r;
      }
    }
  }
  EXPECT_EQ(failures, 0U);
  // The bounds must be reached and not just respected: 112 by 780 -> 0 and -78 by 90 -> 136.
  EXPECT_EQ(largest, 112);
  EXPECT_EQ(smallest, -78);
  EXPECT_EQ(time_to_mux(*topology.physical(780), *topology.physical(0)), 112);
  EXPECT_EQ(time_to_mux(*topology.physical(90), *topology.physical(136)), -78);
  EXPECT_GE(smallest_displacement, -47);
  EXPECT_LE(largest_displacement, 47);
}

}  // namespace
}  // namespace ovu::exchange
