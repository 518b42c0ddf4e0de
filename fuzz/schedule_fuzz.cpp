// Hand-built schedules straight into lowering and the verifier: random and hostile tile counts,
// phases, transfers, commands and allocations, none of them made by a planner. Lowering either
// returns programs or an error, twice the same; the verifier returns findings and never fails.
#include "harness.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::fuzz {
namespace {

std::uint16_t random_tile(std::mt19937_64& rng, std::uint16_t tile_count) {
  return tile_count > 0 && !chance(rng, 15) ? static_cast<std::uint16_t>(draw(rng, 0, tile_count - 1))
                                            : edge_u16(rng);
}

Schedule random_schedule(std::mt19937_64& rng) {
  Schedule schedule;
  schedule.tile_count = mostly_u16(rng, 1, 12, 10);
  const std::uint64_t tensors = draw(rng, 1, 10);
  const auto random_tensor = [&] { return TensorId{chance(rng, 20) ? edge_u64(rng) : draw(rng, 0, tensors - 1)}; };
  const auto phases = draw(rng, 0, 8);
  for (std::uint64_t p = 0; p < phases; ++p) {
    if (chance(rng, 2)) {
      std::vector<Transfer> transfers;
      for (auto n = draw(rng, 0, 10); n > 0; --n) {
        const std::uint16_t source = random_tile(rng, schedule.tile_count);
        std::uint16_t destination = random_tile(rng, schedule.tile_count);
        if (destination == source && !chance(rng, 10)) destination = static_cast<std::uint16_t>(destination + 1);
        transfers.push_back(Transfer{source, destination, random_tensor(), 4 * mostly_u32(rng, 1, 64, 10)});
      }
      schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    } else {
      Phase::Compute compute{OpId{p}, {}};
      for (auto n = draw(rng, 0, 4); n > 0; --n) {
        KernelCommand command;
        command.tile = random_tile(rng, schedule.tile_count);
        command.output = random_tensor();
        for (auto i = draw(rng, 0, 3); i > 0; --i) command.inputs.push_back(random_tensor());
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.emplace_back(std::move(compute));
    }
  }
  // Home regions for most tensors on most tiles, staging buffers for most transfers, and a few
  // records that name nothing sensible.
  for (std::uint64_t t = 0; t < tensors; ++t) {
    for (std::uint16_t tile = 0; tile < std::min<std::uint16_t>(schedule.tile_count, 12); ++tile) {
      if (chance(rng, 4)) continue;
      schedule.allocations.push_back(Allocation{TensorId{t}, tile, 0x60000 + static_cast<std::uint32_t>(t) * 0x400,
                                                0x400, 0, chance(rng, 3) ? RESIDENT : phases + 1,
                                                AllocationKind::home()});
    }
  }
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange = schedule.phases[p].exchange();
    if (exchange == nullptr) continue;
    std::uint32_t next = 0x50000;
    for (const Transfer& t : exchange->transfers) {
      if (chance(rng, 8)) continue;
      schedule.allocations.push_back(
          Allocation{t.tensor, t.destination_tile, chance(rng, 15) ? edge_u32(rng) : next, t.bytes, p,
                     chance(rng, 6) ? mostly_u64(rng, p, p + 3) : p + 1, AllocationKind::exchange_staging(p)});
      next += 0x400;
    }
  }
  for (auto n = draw(rng, 0, 3); n > 0; --n) {
    schedule.allocations.push_back(Allocation{random_tensor(), random_tile(rng, schedule.tile_count), edge_u32(rng),
                                              edge_u32(rng), edge_u64(rng), edge_u64(rng),
                                              chance(rng, 2) ? AllocationKind::home()
                                                             : AllocationKind::exchange_staging(edge_u64(rng))});
  }
  return schedule;
}

exchange::Topology random_topology(std::mt19937_64& rng) {
  if (!chance(rng, 4)) return exchange::Topology::k770();
  exchange::Topology topology;
  for (auto n = draw(rng, 0, 16); n > 0; --n) topology.logical_to_physical.push_back(mostly_u16(rng, 0, 1471, 4));
  return topology;
}

void lower_and_verify(std::mt19937_64& rng) {
  const Schedule schedule = random_schedule(rng);
  const Schedule before = schedule;
  const exchange::Topology topology = random_topology(rng);
  const auto exchanges = schedule.lower_exchanges(topology);
  check(exchanges == schedule.lower_exchanges(topology), "lower_exchanges is not deterministic");
  const auto programs = schedule.lower_tile_programs(topology);
  check(programs == schedule.lower_tile_programs(topology), "lower_tile_programs is not deterministic");
  const VerifyReport report = verify(schedule);
  check(report == verify(schedule), "verify is not deterministic");
  if (exchanges && programs) {
    check(programs->size() == schedule.tile_count, "one program per tile");
    const VerifyReport lowered = verify_lowered(schedule, topology, *exchanges, *programs);
    check(lowered == verify_lowered(schedule, topology, *exchanges, *programs), "verify_lowered is not deterministic");
  }
  check(schedule == before, "lowering or verification changed the schedule");
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "schedule", [](ovu::fuzz::Iteration& it) {
    for (int round = 0; round < 5; ++round) ovu::fuzz::lower_and_verify(it.rng);
  });
}
