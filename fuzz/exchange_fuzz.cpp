// The exchange library on its own: plan builders on the card and on custom topologies with
// hostile physical ids, the row patches and offsets on hostile rows, and the program builder.
#include <algorithm>

#include "harness.hpp"
#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/plan.hpp"
#include "ovu/exchange/program_builder.hpp"
#include "ovu/exchange/topology.hpp"

namespace ovu::fuzz {
namespace {

using exchange::Row;
using exchange::Topology;

// Half the time the real card; otherwise a custom topology of 0 to 64 tiles, so an empty one is
// drawn too.
exchange::Topology random_topology(std::mt19937_64& rng) {
  if (chance(rng, 2)) return Topology::k770();
  Topology topology;
  const auto tiles = draw(rng, 0, 64);
  for (std::uint64_t t = 0; t < tiles; ++t) {
    // Mostly ids of the card's 23 × 64 grid; now and then one past the 13-bit source field.
    topology.logical_to_physical.push_back(mostly_u16(rng, 0, 1471, 6));
  }
  return topology;
}

std::uint16_t random_tile(std::mt19937_64& rng, const Topology& topology) {
  const auto tiles = topology.tile_count();
  // On a topology with tiles, nine times in ten a logical index in [0, tile_count − 1]; otherwise,
  // and always on an empty topology, an edge value that may lie past the last tile.
  return tiles > 0 && !chance(rng, 10) ? static_cast<std::uint16_t>(draw(rng, 0, tiles - 1)) : edge_u16(rng);
}

// Mostly a count in [1, 4148]; one draw in six is an edge value, which can be 0 or far larger.
std::uint32_t random_count(std::mt19937_64& rng) { return mostly_u32(rng, 1, 4148, 6); }

// A row as produced by the encoders, or one with hostile words.
Row random_row(std::mt19937_64& rng) {
  // Stays all zero only when the card refuses the multicast below, and is then returned as it is.
  Row row{};
  if (chance(rng, 3)) {
    // Each word is an edge value or raw random bits; half of these rows then get a real entry
    // word, so garbage behind a proper first word is drawn too.
    for (auto& word : row) word = chance(rng, 2) ? edge_u32(rng) : static_cast<std::uint32_t>(rng());
    if (chance(rng, 2)) row[0] = exchange::ROW_ENTRY;
    return row;
  }
  // Otherwise an encoder-made row: a one-receiver multicast between two grid ids with offset 0,
  // returned as the sender row or the receiver row with equal odds.
  const auto plan = Topology::k770().multicast(static_cast<std::uint16_t>(draw(rng, 0, 1471)),
                                               {static_cast<std::uint16_t>(draw(rng, 0, 1471))},
                                               static_cast<std::uint32_t>(draw(rng, 1, 4148)), 0);
  if (plan) return chance(rng, 2) ? plan->sender : plan->receivers.front();
  return row;
}

bool ends_properly(const Row& row) {
  // ROW_RETURN may sit anywhere after the entry word; it does not have to be the last word.
  return row[0] == exchange::ROW_ENTRY && std::ranges::find(row, exchange::ROW_RETURN) != row.end();
}

void plans(std::mt19937_64& rng) {
  const Topology topology = random_topology(rng);
  const std::uint16_t sender = random_tile(rng, topology);
  const std::uint32_t count = random_count(rng);

  const auto point = topology.point_to_point(sender, random_tile(rng, topology), count);
  if (point) {
    check(ends_properly(point->sender), "point-to-point sender row is not framed");
    // Dereferenced without a test: the check relies on a successful plan having mapped its sender.
    const std::uint16_t physical = *topology.physical(sender);
    const auto receiver = exchange::finalize_point_receiver(point->receiver, physical);
    // For example, physical id 1471 must finalize and keep 1471 & 0x1FFF = 1471 in word 1, while
    // 8192 must be refused.
    check(receiver.has_value() == (physical < 8192), "finalize_point_receiver accepts exactly 13-bit source ids");
    if (receiver) check(((*receiver)[1] & 0x1FFFU) == physical, "point receiver names another source tile");
  }

  std::vector<std::uint16_t> receivers;
  // Zero to six receivers, so both an empty list and repeated tiles are drawn.
  const auto receiver_count = draw(rng, 0, 6);
  for (std::uint64_t r = 0; r < receiver_count; ++r) receivers.push_back(random_tile(rng, topology));
  const std::uint32_t offset = mostly_u32(rng, 0, 3000, 6);
  const auto multicast = topology.multicast(sender, receivers, count, offset);
  // A second call with the same arguments catches output that depends on hidden state.
  check(multicast == topology.multicast(sender, receivers, count, offset), "multicast is not deterministic");
  if (multicast) {
    const std::uint16_t physical = *topology.physical(sender);
    check(ends_properly(multicast->sender), "multicast sender row is not framed");
    // One row per requested receiver, duplicates included.
    check(multicast->receivers.size() == receivers.size(), "multicast lost a receiver row");
    for (const Row& row : multicast->receivers) {
      check(ends_properly(row), "multicast receiver row is not framed");
      // The receiver's first XPIC delay names the sender: it must be this sender, not a truncation.
      check((row[1] & 0x1FFFU) == physical, "multicast receiver row names another source tile: " + text(row[1]));
    }
  }
}

// Row operations either succeed or leave the row as it was.
void row_operations(std::mt19937_64& rng) {
  const Row original = random_row(rng);
  // Half edge words, half addresses drawn from [0x50000, 0x60000].
  const std::uint32_t value = chance(rng, 2) ? edge_u32(rng) : static_cast<std::uint32_t>(draw(rng, 0x50000, 0x60000));
  Row row = original;
  switch (draw(rng, 0, 3)) {
    case 0:
      if (!exchange::patch_sender_address(row, value)) check(row == original, "failed sender patch changed the row");
      break;
    case 1:
      if (!exchange::patch_receiver_address(row, value)) {
        check(row == original, "failed receiver patch changed the row");
      }
      break;
    case 2:
      if (!exchange::offset_plan(row, value)) check(row == original, "failed offset changed the row");
      break;
    default: {
      // Only the input is checked; the finalized row is ignored here, because plans already checks
      // its contents.
      const auto finalized = exchange::finalize_point_receiver(row, edge_u16(rng));
      check(row == original, "finalize_point_receiver changed its input");
      static_cast<void>(finalized);
      break;
    }
  }
  // Runs on whatever the operation left and discards the result; the call only has to finish
  // without a crash or sanitizer report.
  static_cast<void>(exchange::plan_event_cycles(row));
}

void program_builder(std::mt19937_64& rng) {
  exchange::PlanProgramBuilder builder;
  const auto rows = draw(rng, 0, 6);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Snapshotted before each append, so one failure is compared against the state just before it
    // and not against the empty builder.
    const exchange::PlanProgramBuilder before = builder;
    const Row row = random_row(rng);
    if (!builder.append_scheduled_row(row)) check(builder == before, "failed append changed the builder");
  }
  const exchange::PlanProgramBuilder before = builder;
  // One end value in four is an edge value; otherwise it lies in [0, 20000].
  const auto finished = builder.finish(mostly_u32(rng, 0, 20000, 4));
  if (!finished) check(builder == before, "failed finish changed the builder");
  if (finished) {
    // Stricter than ends_properly: a finished program must end on ROW_RETURN as its last word.
    check(!finished->empty() && finished->front() == exchange::ROW_ENTRY && finished->back() == exchange::ROW_RETURN,
          "finished program is not framed");
  }
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "exchange", [](ovu::fuzz::Iteration& it) {
    // All 20 rounds draw from the one generator of the iteration, so replaying the iteration
    // reproduces every round in order.
    for (int round = 0; round < 20; ++round) {
      ovu::fuzz::plans(it.rng);
      ovu::fuzz::row_operations(it.rng);
      ovu::fuzz::program_builder(it.rng);
    }
  });
}
