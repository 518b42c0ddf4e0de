/*
 * Holds the SRAM of every tile of a simulated card in one anonymous host mapping, with tile t's
 * bytes starting at t × TILE_SRAM_BYTES. create reserves the mapping. The move operations hand it
 * over and leave the source empty, and the destructor unmaps it. write, read and both span
 * overloads pass each request through check first, so an accepted access stays inside one tile's
 * SRAM. touched_bytes reports how much of the mapping the host has made resident.
 */
#include "ovu/sim/card.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovu::sim {

namespace {

// Widened to 64 bits before multiplying, so the product of a 16-bit count and the tile size does
// not overflow.
std::uint64_t card_bytes(std::uint16_t tile_count) { return std::uint64_t{tile_count} * TILE_SRAM_BYTES; }

SimError host_error(std::string message) { return SimError{SimErrorKind::Host, std::move(message), {}, {}}; }

}  // namespace

Result<Card> Card::create(std::uint16_t tile_count) {
  if (tile_count == 0) return std::unexpected(host_error("a card needs at least one tile"));
  // An anonymous private mapping reads as zeros and commits a page only when it is first touched.
  void* memory = mmap(nullptr, card_bytes(tile_count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (memory == MAP_FAILED) {
    return std::unexpected(host_error(fmt::format("cannot reserve {} bytes of host memory for {} tiles",
                                                  card_bytes(tile_count), tile_count)));
  }
  return Card(static_cast<std::byte*>(memory), tile_count);
}

Card::Card(Card&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)), tile_count_(std::exchange(other.tile_count_, 0)) {}

Card& Card::operator=(Card&& other) noexcept {
  if (this != &other) {
    // Unmaps this card's own memory before taking over the other's. The self-check keeps a
    // self-move from unmapping memory that is still in use.
    if (memory_ != nullptr) munmap(memory_, card_bytes(tile_count_));
    memory_ = std::exchange(other.memory_, nullptr);
    tile_count_ = std::exchange(other.tile_count_, 0);
  }
  return *this;
}

Card::~Card() {
  // A moved-from card holds a null pointer and unmaps nothing.
  if (memory_ != nullptr) munmap(memory_, card_bytes(tile_count_));
}

// The tile is tested first, so an out-of-range tile is reported even when the address is also bad.
Status Card::check(std::uint16_t tile, std::uint32_t address, std::uint64_t size) const {
  if (tile >= tile_count_) {
    return std::unexpected(
        SimError{SimErrorKind::Host, fmt::format("tile {} is beyond the card's {} tiles", tile, tile_count_), {}, tile});
  }
  // Written as size > TILE_SRAM_BYTES - address rather than address + size > TILE_SRAM_BYTES, so
  // no sum can wrap; the first test keeps the subtraction from going below zero. A request ending
  // exactly at TILE_SRAM_BYTES passes, and a zero size passes at any address up to
  // TILE_SRAM_BYTES.
  if (address > TILE_SRAM_BYTES || size > TILE_SRAM_BYTES - address) {
    return std::unexpected(SimError{SimErrorKind::Host,
                                    fmt::format("tile {}: {} bytes at 0x{:x} run outside tile SRAM [0x0, 0x{:x})", tile,
                                                size, address, TILE_SRAM_BYTES),
                                    {},
                                    tile});
  }
  return {};
}

Status Card::write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes) {
  if (auto ok = check(tile, address, bytes.size()); !ok) return ok;
  // memcpy is skipped for an empty span, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(memory_ + std::uint64_t{tile} * TILE_SRAM_BYTES + address, bytes.data(), bytes.size());
  return {};
}

Status Card::read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> bytes) const {
  if (auto ok = check(tile, address, bytes.size()); !ok) return ok;
  if (!bytes.empty()) std::memcpy(bytes.data(), memory_ + std::uint64_t{tile} * TILE_SRAM_BYTES + address, bytes.size());
  return {};
}

// The returned span points straight into card memory and stays valid only while this card owns the
// mapping; a move or destruction of the card invalidates it.
Result<std::span<std::byte>> Card::span(std::uint16_t tile, std::uint32_t address, std::uint64_t size) {
  if (auto ok = check(tile, address, size); !ok) return std::unexpected(ok.error());
  return std::span<std::byte>(memory_ + std::uint64_t{tile} * TILE_SRAM_BYTES + address, size);
}

Result<std::span<const std::byte>> Card::span(std::uint16_t tile, std::uint32_t address, std::uint64_t size) const {
  if (auto ok = check(tile, address, size); !ok) return std::unexpected(ok.error());
  return std::span<const std::byte>(memory_ + std::uint64_t{tile} * TILE_SRAM_BYTES + address, size);
}

std::uint64_t Card::touched_bytes() const {
  // Uses mincore to ask which pages of the mapping are resident, counting whole pages. The result
  // is a multiple of the page size, and it is 0 if mincore fails.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t bytes = card_bytes(tile_count_);
  // Rounds up: 10000 bytes with 4096-byte pages needs 3 entries.
  const std::uint64_t pages = (bytes + page - 1) / page;
  std::vector<unsigned char> resident(pages);
  if (mincore(memory_, bytes, resident.data()) != 0) return 0;
  // The low bit of each mincore entry marks a resident page.
  return static_cast<std::uint64_t>(std::ranges::count_if(resident, [](unsigned char r) { return (r & 1U) != 0; })) *
         page;
}

}  // namespace ovu::sim
