#pragma once
// The models of the kernel library, by kernel name. Each model reads its operands from the card
// at the addresses the tile program gives, computes what docs/kernels.md defines, and writes its
// output; operands outside tile SRAM or arguments that do not fit the shape are errors naming
// tile, phase and kernel.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ovu/lowering/tile_program.hpp"
#include "ovu/sim/card.hpp"

namespace ovu::sim::detail {

// Host buffers the models reuse from one invocation to the next.
struct Scratch {
  std::vector<float> left;
  std::vector<float> left_rows;  // the left operand unpacked to row-major order
  std::vector<float> right;
  std::vector<float> accumulator;
  std::vector<std::byte> bytes;
};

struct KernelCall {
  Card& card;
  std::uint16_t tile = 0;
  const LoweredComputeCommand& command;
  Scratch& scratch;
};

using KernelModel = Status (*)(const KernelCall& call);

// The model of a kernel, or nullptr.
[[nodiscard]] KernelModel find_kernel_model(std::string_view operation);

}  // namespace ovu::sim::detail
