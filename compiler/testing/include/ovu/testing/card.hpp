#pragma once
// The 1472-tile card most tests plan and lower for, built once per test program.
#include "ovu/exchange/topology.hpp"

namespace ovu::testing {

inline const exchange::Topology& card() {
  static const exchange::Topology topology = exchange::Topology::k770();
  return topology;
}

}  // namespace ovu::testing
