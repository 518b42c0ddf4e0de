// Hand-built schedules straight into lowering and the verifier: random and hostile tile counts,
// phases, transfers, commands and allocations, none of them made by a planner. Lowering either
// returns programs or an error, twice the same; the verifier returns findings and never fails.
// Schedules built to be sound and then nudged where lowering is strict check the verifier
// against lowering: every schedule it calls sound lowers.
#include <set>

#include "harness.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/lowering/allocation_index.hpp"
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

// A schedule built to be sound — home regions for every tensor on every tile, exchanges into
// staging buffers of the receive window sized to their transfers, commands over those — then,
// most of the time, nudged once where lowering is strict (addresses off a word or off the
// window, buffers at the window's edges, sizes and lifetimes one off). Many of these stay sound
// and many do not; every one the verifier calls sound must lower.
Schedule plausible_schedule(std::mt19937_64& rng) {
  Schedule schedule;
  schedule.tile_count = chance(rng, 8) ? mostly_u16(rng, 2, 1472, 4) : static_cast<std::uint16_t>(draw(rng, 2, 12));
  if (schedule.tile_count < 2 || schedule.tile_count > 1472) schedule.tile_count = 2;
  const std::uint16_t tiles_used = std::min<std::uint16_t>(schedule.tile_count, 12);
  const std::uint64_t tensors = draw(rng, 1, 8);
  std::vector<std::uint32_t> size(tensors);
  // Word counts at the receive forms' boundaries, or any small count.
  static const std::vector<std::uint64_t> counts = {1, 51, 52, 53, 64, 65, 4148};
  for (auto& bytes : size) bytes = 4 * static_cast<std::uint32_t>(chance(rng, 4) ? pick(rng, counts) : draw(rng, 1, 256));
  const std::uint64_t phases = draw(rng, 1, 8);
  std::uint32_t next_home = 0x60000;
  for (std::uint64_t t = 0; t < tensors; ++t) {
    for (std::uint16_t tile = 0; tile < tiles_used; ++tile) {
      schedule.allocations.push_back(
          Allocation{TensorId{t}, tile, next_home, size[t], 0, RESIDENT, AllocationKind::home()});
    }
    next_home += (size[t] + 31) / 32 * 32;
  }
  for (std::uint64_t p = 0; p < phases; ++p) {
    if (chance(rng, 2)) {
      std::vector<Transfer> transfers;
      std::uint32_t next_staging = 0x50000;
      std::set<std::pair<std::uint64_t, std::uint16_t>> delivered;
      for (auto n = draw(rng, 1, 6); n > 0; --n) {
        const TensorId tensor{draw(rng, 0, tensors - 1)};
        const auto source = static_cast<std::uint16_t>(draw(rng, 0, tiles_used - 1));
        const auto destination = static_cast<std::uint16_t>((source + draw(rng, 1, tiles_used - 1)) % tiles_used);
        if (!delivered.emplace(tensor.value, destination).second) continue;
        const std::uint32_t bytes = size[tensor.value];
        const std::uint32_t buffer = (bytes + 15) / 16 * 16;
        if (next_staging + buffer > 0x58000) break;
        transfers.push_back(Transfer{source, destination, tensor, bytes});
        schedule.allocations.push_back(
            Allocation{tensor, destination, next_staging, buffer, p, p + 1, AllocationKind::exchange_staging(p)});
        next_staging += buffer;
      }
      schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    } else {
      // Each command writes a fresh tensor, so no two commands write the same bytes.
      Phase::Compute compute{OpId{p}, {}};
      for (auto n = draw(rng, 0, 3); n > 0; --n) {
        const auto tile = static_cast<std::uint16_t>(draw(rng, 0, tiles_used - 1));
        const TensorId output{tensors + 100 * p + n};
        schedule.allocations.push_back(Allocation{output, tile, next_home, 64, p, p + 1, AllocationKind::home()});
        next_home += 64;
        KernelCommand command;
        command.tile = tile;
        command.output = output;
        for (auto i = draw(rng, 0, 2); i > 0; --i) command.inputs.push_back(TensorId{draw(rng, 0, tensors - 1)});
        command.specialization = SpecializationKey{"add_f16", {4}, 6, "body", 8};
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.emplace_back(std::move(compute));
    }
  }
  if (chance(rng, 5) || schedule.allocations.empty()) return schedule;
  Allocation& a = schedule.allocations[draw(rng, 0, schedule.allocations.size() - 1)];
  switch (draw(rng, 0, 6)) {
    case 0: a.address += static_cast<std::uint32_t>(draw(rng, 1, 3)); break;
    case 1: {
      static const std::vector<std::uint32_t> edges = {0x4FFF0, 0x50000, 0x57FF0, 0x57FFC, 0x58000, 0xE7FF0};
      a.address = pick(rng, edges);
      break;
    }
    case 2: a.size = static_cast<std::uint32_t>(draw(rng, 0, a.size + 16)); break;
    case 3: a.live_until = draw(rng, 0, phases + 1); break;
    case 4: a.live_from = draw(rng, 0, phases); break;
    case 5: a.address = pick(rng, schedule.allocations).address; break;
    default: a.alias_of = pick(rng, schedule.allocations).tensor; break;
  }
  return schedule;
}

// Whatever the verifier calls sound, lowering lowers, into programs the verifier calls sound.
void sound_lowers(std::mt19937_64& rng) {
  const Schedule schedule = plausible_schedule(rng);
  const VerifyReport report = verify(schedule);
  if (!report.sound()) return;
  const auto exchanges = schedule.lower_exchanges(exchange::Topology::k770());
  check(exchanges.has_value(), "the verifier calls a schedule sound that does not lower: " +
                                   (exchanges ? std::string() : to_string(exchanges.error())) + "\n" + text(schedule));
  const auto programs = schedule.lower_tile_programs(*exchanges);
  check(programs.has_value(), "the verifier calls a schedule sound whose tile programs do not lower: " +
                                  (programs ? std::string() : to_string(programs.error())) + "\n" + text(schedule));
  const VerifyReport lowered = verify_lowered(schedule, exchange::Topology::k770(), *exchanges, *programs);
  check(lowered.sound(), "the programs lowered from a sound schedule fail verification:\n" + lowered.error_text() +
                             text(schedule));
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
    VerifyReport both = report;
    both.findings.insert(both.findings.end(), lowered.findings.begin(), lowered.findings.end());
    check(verify_plan(schedule, topology, *exchanges, *programs, AllocationIndex(schedule.allocations)) == both,
          "verify_plan differs from verify and verify_lowered");
  }
  check(schedule == before, "lowering or verification changed the schedule");
}

}  // namespace
}  // namespace ovu::fuzz

int main(int argc, char** argv) {
  return ovu::fuzz::run(argc, argv, "schedule", [](ovu::fuzz::Iteration& it) {
    for (int round = 0; round < 5; ++round) ovu::fuzz::lower_and_verify(it.rng);
    for (int round = 0; round < 5; ++round) ovu::fuzz::sound_lowers(it.rng);
  });
}
