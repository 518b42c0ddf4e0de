/*
 * Maps a card's logical tiles to physical tile ids and builds the timed instruction rows of one
 * exchange: a sender row plus one receiver row per destination. A Topology holds only the
 * logical_to_physical table. point_to_point and multicast first validate the count and the tiles.
 * They then turn each sender and receiver pair of physical ids into a send direction and a
 * multiplexer arrival time, and write Rows through RowWriter, sender_row and push_receive_words.
 * Point-to-point receiver rows carry a leading patch index word and a zero source id, so they must
 * be finalised before they run. Multicast receiver rows already name the sender and hold absolute
 * receive cycles.
 */
#include "ovu/exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "ovu/checked.hpp"
#include "ovu/debug.hpp"
#include "ovu/exchange/instruction.hpp"
#include "ovu/log.hpp"
#include "ovu/result.hpp"

namespace ovu::exchange {

// Splits the id into a lane (its low bit) and a pair, and cuts pairs into blocks of 23 rows. Block
// b sits at column (b/2)*4 + b%2, the lane adds 2, and each row is 64 ids apart. Example: logical
// 46 is pair 23, block 1, row 0 reversed to 22, column 1, giving 22*64 + 1 = 1409. Logical 780
// gives 22*64 + 32 = 1440. For 0..1471 each row and column slot is hit once.
std::uint16_t k770_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical / 2U;
  const std::uint32_t lane = logical % 2U;
  const std::uint32_t block = pair / 23U;
  std::uint32_t row = pair % 23U;
  // Odd blocks run their rows in reverse so that consecutive blocks snake.
  if (block % 2U == 1U) row = 22U - row;
  const std::uint32_t column = (block / 2U) * 4U + block % 2U;
  return static_cast<std::uint16_t>(row * 64U + column + lane * 2U);
}

// Covers logical ids 0..1471, so physical() rejects 1472 and above.
Topology Topology::k770() {
  constexpr std::uint16_t tiles = 1472;
  Topology topology;
  topology.logical_to_physical.reserve(tiles);
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    topology.logical_to_physical.push_back(k770_logical_to_physical(logical));
  }
  return topology;
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical[logical];
}

std::ostream& operator<<(std::ostream& os, const Topology& topology) {
  return debug::Record(os, "Topology").field("logical_to_physical", topology.logical_to_physical).finish();
}

namespace {

// Column of a column group counted inwards from the nearer edge of the card.
std::int32_t folded_column(std::uint32_t raw) {
  return static_cast<std::int32_t>(raw <= 7U ? raw : raw ^ 15U);
}

// Equals 4 * folded_column(raw) for raw 0..15. Above 7, raw*4 is a multiple of 4 within 0x3C, so
// the XOR gives 60 - 4*raw; for example, raw 8 gives 28.
std::int32_t edge(std::uint32_t raw) {
  const std::uint32_t scaled = raw * 4U;
  return static_cast<std::int32_t>(raw > 7U ? scaled ^ 0x3CU : scaled);
}

}  // namespace

// Reads bits 2..5 of each id as the column group and the low bits as the lane. The result is a
// multiple of 6 plus 1, 2, 4 or 5, so it is never zero and its sign alone decides direction().
// Example: source 0 and destination 2 give base 0; lane 2 with half 0 matches bit 0, giving 2.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = (source >> 2) & 15U;
  const std::uint32_t destination_raw = (destination >> 2) & 15U;
  const std::int32_t source_mux = folded_column(source_raw) + static_cast<std::int32_t>((source_raw >> 3) ^ (source & 1U));
  const std::int32_t base = (folded_column(destination_raw) - source_mux) * 6;
  const std::uint32_t destination_lane = destination & 3U;
  const std::uint32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1U) return base + (destination_half == destination_lane ? 1 : 5);
  return base + (destination_half == (destination & 1U) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1U : 2U;
}

// Adds local column terms, both edge distances, a turn term that depends on whether bit 5 matches,
// twice the difference of bits 6..10 and the absolute displacement, then subtracts 34. Example: 0
// to 2 gives 3 + 0 + 1 - 0 + 0 + 2 - 34 = -28. For 0 to 64, the destination row adds -2 and the
// displacement is 1, giving -31.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = (source >> 2) & 15U;
  const std::uint32_t destination_raw = (destination >> 2) & 15U;
  const std::uint32_t source_low = (source >> 2) & 7U;
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8U) | ((source >> 3) & 3U)) -
                             static_cast<std::int32_t>(destination_raw) +
                             static_cast<std::int32_t>((source_low >> 1) ^ 3U);
  const bool same_region = ((source >> 5) & 1U) == ((destination >> 5) & 1U);
  const std::int32_t turn = same_region ? static_cast<std::int32_t>(source_low) + 1
                                        : 16 - static_cast<std::int32_t>(source_low);
  const std::int32_t group_delta =
      static_cast<std::int32_t>((source >> 6) & 31U) - static_cast<std::int32_t>((destination >> 6) & 31U);
  return local + edge(source_raw) + turn - edge(destination_raw) + 2 * group_delta + std::abs(displacement) - 34;
}

namespace {

// Appends words to a row from word 0; the rest stays zero. Rows built here hold at most
// seven words, so the nine-word array never overflows.
class RowWriter {
 public:
  explicit RowWriter(std::size_t start = 0) : next_(start) {}
  void push(std::uint32_t word) { row_[next_++] = word; }
  Row& row() { return row_; }

 private:
  Row row_{};
  // Index of the next word to write; every caller here starts at 0.
  std::size_t next_;
};

// Sender program: optional lead delay, send (+ send-off beyond 64 words), optional tail delay.
Result<Row> sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t send_direction,
                       std::uint32_t send_off_direction) {
  RowWriter writer;
  writer.push(ROW_ENTRY);
  // A delay field d lasts d + 1 cycles, so a sender_delay of -1 means the send follows ROW_ENTRY
  // directly with no lead word.
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  OVU_ASSIGN_OR_RETURN(const std::uint32_t send, encode_send(std::min(count, 64U) - 1U, send_direction, 0));
  writer.push(send);
  // The words past 64 go in the send-off field as count - 65; for example, 4148 leaves 4084 words,
  // field 4083.
  if (count > 64U) writer.push(send_off(count - 65U, send_off_direction, 0));
  // When written, this tail makes lead, send and tail add up to (d + 1) + count + (5 - d - count)
  // = 6 cycles; with d = -1 the sum is still 6. A negative value means the row already runs past
  // that point, so no tail is written.
  const std::int64_t trailing_delay = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  writer.push(ROW_RETURN);
  return writer.row();
}

// The receive words that follow the source-select delay, by count. `pic_flags` is OR-ed
// into the PIC delay word (the receive-window marker of executable multicast rows).
void push_receive_words(RowWriter& writer, std::uint32_t count, std::uint32_t receiver_phase,
                        std::uint32_t pic_flags) {
  constexpr std::uint32_t XPIC_DATA = 1600;
  // Every band lasts 57 + receiver_phase + count cycles. Up to 51 the advances are count, 52 -
  // count + phase and count + 5. At 52 they are phase + 51, 1 and 57. Above 52 they are phase +
  // 52, count - 52 and 57.
  if (count <= 51U) {
    writer.push(delay_xpic(count - 1U, 0, XPIC_DATA));
    writer.push(delay_pic(51U - count + receiver_phase, 0, 0) | pic_flags);
    writer.push(delay(count + 4U));
  } else if (count == 52U) {
    writer.push(delay_pic(receiver_phase + 50U, 0, 0) | pic_flags);
    writer.push(delay_xpic(0, 0, XPIC_DATA));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(receiver_phase + 51U, 0, 0) | pic_flags);
    writer.push(delay_xpic(count - 53U, 0, XPIC_DATA));
    writer.push(delay(56));
  }
  writer.push(ROW_RETURN);
}

// Twice the receiver's row: receivers further down wait longer before their buffer fills.
std::uint32_t receiver_phase_of(std::uint32_t physical) { return (physical / 64U) * 2U; }

}  // namespace

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
  // Count is checked before the ids are compared and before their range, so a bad count is the
  // error reported first.
  OVU_TRY(validate_count(count));
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  OVU_ASSIGN_OR_RETURN(const std::uint16_t sender, physical(sender_logical));
  OVU_ASSIGN_OR_RETURN(const std::uint16_t receiver, physical(receiver_logical));

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  const std::uint32_t receiver_phase = receiver_phase_of(receiver);
  // The send starts at cycle 112 - mux_time, so the data reaches the receiver's
  // multiplexer at cycle 112, where the receiver program listens.
  const std::int64_t sender_delay = 111 - static_cast<std::int64_t>(mux_time);
  // -1 is the lowest lead sender_row can express, a route of exactly 112 cycles; 0x7FFFF is the
  // largest delay field.
  if (sender_delay < -1 || sender_delay > 0x7FFFF) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }

  Plan plan;
  OVU_ASSIGN_OR_RETURN(plan.sender, sender_row(sender_delay, count, send_direction, send_direction));

  RowWriter receiver_writer;
  receiver_writer.push(1);  // patch index: the source-select word of the executable row
  receiver_writer.push(ROW_ENTRY);
  // The XPIC head waits 113 cycles with source 0, which finalising fills in, so the row lasts 170
  // + phase + count cycles.
  receiver_writer.push(delay_xpic(112, 0, 0));
  push_receive_words(receiver_writer, count, receiver_phase, 0);
  plan.receiver = receiver_writer.row();

  OVU_EVENT(log::Level::Debug, "ovu_exchange", "assembled point-to-point exchange",
            log::field("sender_logical", sender_logical), log::field("receiver_logical", receiver_logical),
            log::field("count", count));
  return plan;
}

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                          const std::vector<std::uint16_t>& receiver_logical, std::uint32_t count,
                                          std::uint32_t schedule_offset) const {
  OVU_TRY(validate_count(count));
  OVU_ASSIGN_OR_RETURN(const std::uint16_t source_physical, physical(sender_logical));
  // Every receiver row names the sender in the 13-bit source field of its first XPIC delay,
  // the same field a point-to-point receiver is finalised with: an id that does not fit would
  // silently name another tile.
  if (source_physical >= 8192U) return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // Membership by logical tile; the sender counts as used so it cannot also receive.
  std::vector<bool> used(tile_count(), false);
  used[sender_logical] = true;
  std::vector<std::uint16_t> receiver_physical;
  receiver_physical.reserve(receiver_logical.size());
  // An out-of-range, repeated or sender id gives the same receiver_set error. Order is kept, so
  // entry i of receiver_physical matches receiver_logical[i].
  for (const std::uint16_t receiver : receiver_logical) {
    if (receiver >= tile_count() || used[receiver]) return std::unexpected(ExchangeError::receiver_set());
    used[receiver] = true;
    receiver_physical.push_back(logical_to_physical[receiver]);
  }

  std::vector<std::int32_t> mux_times;
  mux_times.reserve(receiver_physical.size());
  for (const std::uint16_t receiver : receiver_physical) mux_times.push_back(time_to_mux(source_physical, receiver));

  // Start no earlier than the receiver that the data reaches soonest can listen.
  const std::int32_t smallest = *std::min_element(mux_times.begin(), mux_times.end());
  // Example: receivers 1, 2 and 3 of sender 0 have mux times -28, -31 and -30. The start is then
  // 31, so the earliest one hears the data at cycle 0.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-smallest, 0));
  const std::optional<std::uint32_t> start_cycle = checked_add(natural_start, schedule_offset);
  if (!start_cycle || *start_cycle >= 4096U) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  // Start 0 gives -1, so the send begins at cycle 0 with no lead word.
  const std::int64_t sender_delay = static_cast<std::int64_t>(*start_cycle) - 1;
  const std::uint32_t send_direction =
      receiver_physical.size() == 1 ? direction(source_physical, receiver_physical.front()) : 3U;

  MulticastPlan plan;
  OVU_ASSIGN_OR_RETURN(plan.sender, sender_row(sender_delay, count, send_direction, 3U));

  plan.receivers.reserve(receiver_physical.size());
  for (std::size_t i = 0; i < receiver_physical.size(); ++i) {
    // Every value here is at least smallest + start, which is not negative. The upper limit trips
    // when the offset pushes a far receiver past 4095; for example, the 112-cycle route from 780
    // to 0 with start 4000 gives 4112.
    const std::int64_t receive_cycle = static_cast<std::int64_t>(mux_times[i]) + *start_cycle;
    if (receive_cycle < 0 || receive_cycle > 4095) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    const std::uint32_t receiver_phase = receiver_phase_of(receiver_physical[i]);
    constexpr std::uint32_t RECEIVE_WINDOW = 0x14000;
    RowWriter writer;
    writer.push(ROW_ENTRY);
    // The head names the sender and waits the absolute receive cycle, so the row lasts
    // receive_cycle + 1 + 57 + phase + count cycles.
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    // No data XPIC word is written here, but the PIC advance phase + 52 plus 6 cycles for delay(5)
    // still give 57 + phase + 1.
    if (count == 1U) {
      writer.push(delay_pic(receiver_phase + 51U, 0, 0) | RECEIVE_WINDOW);
      writer.push(delay(5));
      writer.push(ROW_RETURN);
    } else {
      push_receive_words(writer, count, receiver_phase, RECEIVE_WINDOW);
    }
    plan.receivers.push_back(writer.row());
  }

  OVU_EVENT(log::Level::Debug, "ovu_exchange", "assembled multicast exchange",
            log::field("sender_logical", sender_logical), log::field("receiver_logical", receiver_logical),
            log::field("count", count), log::field("schedule_offset", schedule_offset));
  return plan;
}

}  // namespace ovu::exchange
