#pragma once
// The SRAM of every tile of a card, held on the host. Storage is reserved for the whole card at
// once but committed by the operating system page by page as it is first touched, so a
// 1472-tile card costs only the pages a plan writes or reads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ovu/memory/tile_map.hpp"
#include "ovu/sim/error.hpp"

namespace ovu::sim {

// Bytes of SRAM on every tile: addresses 0 up to the end of the tile memory map.
inline constexpr std::uint32_t TILE_SRAM_BYTES = OVU21_MAX_DATA_LIMIT;

class Card {
 public:
  // A card of `tile_count` tiles, every byte zero. Fails when the host cannot reserve the space.
  [[nodiscard]] static Result<Card> create(std::uint16_t tile_count);

  Card(Card&& other) noexcept;
  Card& operator=(Card&& other) noexcept;
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  ~Card();

  [[nodiscard]] std::uint16_t tile_count() const { return tile_count_; }

  // Copies bytes into or out of one tile. Refuses a tile beyond the card or a range that does not
  // lie inside [0, TILE_SRAM_BYTES), changing nothing.
  [[nodiscard]] Status write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes);
  [[nodiscard]] Status read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> bytes) const;

  // Direct views of a checked range, for the executor and the kernel models.
  [[nodiscard]] Result<std::span<std::byte>> span(std::uint16_t tile, std::uint32_t address, std::uint64_t size);
  [[nodiscard]] Result<std::span<const std::byte>> span(std::uint16_t tile, std::uint32_t address,
                                                        std::uint64_t size) const;

  // Bytes the host has committed for the card so far, in whole pages (resident set of the mapping).
  [[nodiscard]] std::uint64_t touched_bytes() const;

 private:
  Card(std::byte* memory, std::uint16_t tile_count) : memory_(memory), tile_count_(tile_count) {}
  [[nodiscard]] Status check(std::uint16_t tile, std::uint32_t address, std::uint64_t size) const;

  std::byte* memory_ = nullptr;
  std::uint16_t tile_count_ = 0;
};

}  // namespace ovu::sim
