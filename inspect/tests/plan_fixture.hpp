#pragma once
// A small plan that shows every feature of the views: a multicast and a point-to-point send in
// one exchange phase, a compute phase with two commands on one tile and an idle tile, staging,
// home, resident and aliased regions.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/exchange.hpp"
#include "ovu/lowering/tile_program.hpp"
#include "ovu/schedule.hpp"

namespace ovu::inspect::test {

inline const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

inline KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs,
                             std::string kernel) {
  return KernelCommand{tile,
                       TensorId{output},
                       std::move(inputs),
                       {12, 2, 0},
                       SpecializationKey{std::move(kernel), {8, 16}, 6, "body", 16},
                       {{"label", "block 0"}}};
}

// Tiles 0..3. Phase 0 exchanges tensor 0 from tile 0 to tiles 1 and 2 and tensor 1 from tile 3
// to tile 0; phase 1 (op 7) computes on tiles 1 (twice) and 2, tiles 0 and 3 idle; phase 2
// (op 8) computes on tile 2 only.
inline Schedule small_plan() {
  Schedule s;
  s.tile_count = 4;
  const TensorId t0{0};
  const TensorId t1{1};
  const TensorId t2{2};
  const TensorId t3{3};
  const TensorId t4{4};
  const TensorId t5{5};
  s.phases.push_back(Phase::Exchange{{Transfer{0, 1, t0, 64}, Transfer{0, 2, t0, 64}, Transfer{3, 0, t1, 128}}});
  s.phases.push_back(Phase::Compute{OpId{7}, {command(1, 2, {t0}, "scale"), command(2, 3, {t0}, "scale"),
                                              command(1, 4, {t2}, "gelu")}});
  s.phases.push_back(Phase::Compute{OpId{8}, {command(2, 5, {t3}, "copy")}});
  s.allocations = {
      Allocation{t0, 0, 0x62000, 64, 0, 1, AllocationKind::home()},
      Allocation{t1, 3, 0x62000, 128, 0, 1, AllocationKind::home()},
      Allocation{t0, 1, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{t0, 2, 0x52000, 64, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{t1, 0, 0x52000, 128, 0, 1, AllocationKind::exchange_staging(0)},
      Allocation{t2, 1, 0x60000, 256, 1, 2, AllocationKind::home()},
      Allocation{t4, 1, 0x60100, 128, 1, 2, AllocationKind::home()},
      Allocation{t3, 2, 0x60000, 256, 1, RESIDENT, AllocationKind::home()},
      // Tensor 5 is written in place into the second half of tensor 3: an alias.
      Allocation{t5, 2, 0x60080, 128, 2, 3, AllocationKind::home(), t3},
  };
  s.peak_sram = {{0, 0x12040}, {1, 0x10180}, {2, 0x10100}, {3, 0x12080}};
  return s;
}

struct Lowered {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

inline Lowered lower(const Schedule& schedule) {
  auto exchanges = schedule.lower_exchanges(card());
  auto programs = schedule.lower_tile_programs(card());
  if (!exchanges || !programs) return {};
  return Lowered{std::move(*exchanges), std::move(*programs)};
}

// Bytes of `tile` covered by allocations live in `phase`, counted byte by byte.
inline std::uint64_t live_bytes_brute_force(const Schedule& schedule, std::uint16_t tile, std::uint64_t phase) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Allocation& a : schedule.allocations) {
    if (a.tile == tile && a.live_from <= phase && phase < a.live_until) ranges.emplace_back(a.address, a.address + a.size);
  }
  std::uint64_t lo = UINT64_MAX;
  std::uint64_t hi = 0;
  for (auto [b, e] : ranges) {
    lo = std::min(lo, b);
    hi = std::max(hi, e);
  }
  std::uint64_t bytes = 0;
  for (std::uint64_t address = lo; address < hi; ++address) {
    for (auto [b, e] : ranges) {
      if (b <= address && address < e) {
        ++bytes;
        break;
      }
    }
  }
  return bytes;
}

}  // namespace ovu::inspect::test
