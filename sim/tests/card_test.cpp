// Tile SRAM on the host: checked access, lazy storage, and block forms in and out.
#include <gtest/gtest.h>

#include <array>

#include "ovu/sim/card.hpp"
#include "ovu/sim/host_io.hpp"

namespace ovu::sim {
namespace {

// Builds a card with the given number of tiles, marking the test as failed if creation fails.
Card make(std::uint16_t tiles) {
  Result<Card> card = Card::create(tiles);
  EXPECT_TRUE(card.has_value());
  return std::move(*card);
}

// The last 8 bytes of tile SRAM fit exactly, while a write starting 4 bytes before the end
// overruns by 4. The message gives the SRAM range as [0x0, 0xe8000).
TEST(Card, refuses_access_outside_tile_sram_and_beyond_the_card) {
  Card card = make(4);
  std::array<std::byte, 8> bytes{};
  EXPECT_TRUE(card.write(3, TILE_SRAM_BYTES - 8, bytes).has_value());
  const auto past_end = card.write(3, TILE_SRAM_BYTES - 4, bytes);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error().message, "tile 3: 8 bytes at 0xe7ffc run outside tile SRAM [0x0, 0xe8000)");
  const auto far = card.read(0, 0xFFFFFFFF, bytes);
  EXPECT_FALSE(far.has_value());
  // On a 4-tile card the tiles are 0 to 3, so tile 4 is out of range; a card of zero tiles is
  // refused.
  const auto beyond = card.read(4, 0, bytes);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "tile 4 is beyond the card's 4 tiles");
  EXPECT_FALSE(Card::create(0).has_value());
}

// Writes a few bytes to only the last tile of a 1472-tile card. Reads from an unwritten tile give
// zeros, and the bytes the card has committed stay under 1 MiB.
TEST(Card, a_full_card_commits_only_what_is_touched) {
  Card card = make(1472);
  std::array<std::byte, 4> bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  ASSERT_TRUE(card.write(1471, 0x80000, bytes).has_value());
  std::array<std::byte, 4> back{};
  ASSERT_TRUE(card.read(1471, 0x80000, back).has_value());
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(card.read(0, 0x1000, back).has_value());
  EXPECT_EQ(back, (std::array<std::byte, 4>{}));  // never written: zero
  EXPECT_LT(card.touched_bytes(), 1U << 20);       // a few pages of 1.3 GB
}

TEST(HostIo, element_order_of_the_block_forms) {
  // A 2 x 20 block: row-major, then panels of 16 (16 + 4 columns) and of 8 (8 + 8 + 4).
  EXPECT_EQ(element_index(C16, 2, 20, 1, 3), 23U);
  EXPECT_EQ(element_index(A16, 2, 20, 1, 3), 19U);       // panel 0: row 1 at 16
  EXPECT_EQ(element_index(A16, 2, 20, 1, 17), 32U + 5);  // panel 1 (4 wide) starts at 32
  EXPECT_EQ(element_index(A8_F32, 2, 20, 0, 9), 16U + 1);
  EXPECT_EQ(element_index(A8_F32, 2, 20, 1, 19), 32U + 4 + 3);
}

TEST(HostIo, blocks_written_in_a_form_read_back_equal) {
  Card card = make(2);
  // The values i/8 stay below 20, so each is exact in float and in FP16, and a round trip through
  // every form except the FP8 one must give them back bit for bit.
  const Matrix m{4, 40, [] {
                   std::vector<float> v(160);
                   for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) / 8;
                   return v;
                 }()};
  const std::vector<BlockPlacement> blocks = {
      {.tensor = TensorId{0}, .tile = 0, .address = 0xa0000, .row_start = 0, .rows = 4, .column_start = 0, .columns = 20},
      {.tensor = TensorId{1}, .tile = 1, .address = 0xa0000, .row_start = 0, .rows = 4, .column_start = 20, .columns = 20}};
  for (const BlockForm& form : {ROW_MAJOR_F32, A8_F32, C16, A16, F8_F143_WEIGHTS}) {
    ASSERT_TRUE(write_blocks(card, m, blocks, form).has_value()) << form;
    const Result<Matrix> back = read_blocks(card, blocks, form, 4, 40);
    ASSERT_TRUE(back.has_value()) << form;
    // The FP8 form cannot hold every value, so only index 9 (9/8 = 1.125) is checked.
    if (form.element == ElementFormat::F8F143) {
      EXPECT_EQ(back->values[9], 1.125F);  // representable values survive
    } else {
      EXPECT_EQ(back->values, m.values) << form;
    }
  }
  // Rows 2 to 6 pass the matrix's 4 rows, so the write is refused before touching the card.
  const std::vector<BlockPlacement> outside = {
      {.tensor = TensorId{0}, .tile = 0, .address = 0xa0000, .row_start = 2, .rows = 4, .column_start = 0, .columns = 20}};
  const auto refused = write_blocks(card, m, outside, C16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "block of tensor 0 (rows 2..6, columns 0..20) lies outside the 4 x 40 matrix");
  // From 0xe7f00 only 256 bytes of SRAM remain, but 4 × 20 float elements need 320.
  const std::vector<BlockPlacement> overrun = {
      {.tensor = TensorId{0}, .tile = 1, .address = 0xe7f00, .row_start = 0, .rows = 4, .column_start = 0, .columns = 20}};
  EXPECT_FALSE(write_blocks(card, m, overrun, ROW_MAJOR_F32).has_value());
}

}  // namespace
}  // namespace ovu::sim
