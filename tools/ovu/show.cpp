/*
 * Renders a schedule document as text for ovu show and --show. It prints a one-line summary, then
 * every phase with its transfers or kernel commands, then each tile's allocations sorted by
 * address. When the document has lowered programs, it also prints each tile's program with its
 * exchange words decoded one by one. A ShowFilter narrows every section to one tile and an
 * inclusive phase range; parse_phase_range and add_show_filter_options fill it from the command
 * line. Namer turns ids into text, adding the document's name for a tensor or operation when it
 * has one.
 */
#include "show.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "command.hpp"
#include "ovu/exchange/instruction.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/verify/decode.hpp"

namespace ovu::tool {

namespace {

class Namer {
 public:
  // Holds a reference, so the Namer must not outlive the DocumentNames it was given.
  explicit Namer(const io::DocumentNames& names) : names_(names) {}

  // "tensor 5" or "tensor 5 (q)".
  [[nodiscard]] std::string tensor(TensorId id) const {
    const auto found = names_.tensors.find(id);
    // A tensor 5 named q prints as "tensor 5 (q)", an unnamed one as "tensor 5"; operations follow
    // the same pattern with "op".
    return found == names_.tensors.end() ? fmt::format("tensor {}", id.value)
                                         : fmt::format("tensor {} ({})", id.value, found->second);
  }
  [[nodiscard]] std::string operation(OpId id) const {
    const auto found = names_.operations.find(id);
    return found == names_.operations.end() ? fmt::format("op {}", id.value)
                                            : fmt::format("op {} ({})", id.value, found->second);
  }

 private:
  const io::DocumentNames& names_;
};

bool phase_shown(const ShowFilter& filter, std::uint64_t phase) {
  // Both bounds are included: a filter of 2..4 shows phases 2, 3 and 4.
  return phase >= filter.first_phase && phase <= filter.last_phase;
}

bool tile_shown(const ShowFilter& filter, std::uint16_t tile) { return !filter.tile || *filter.tile == tile; }

std::string lifetime(const Allocation& a) {
  if (a.live_until == RESIDENT) return fmt::format("phases {}.. (resident)", a.live_from);
  // live_until is exclusive: live 2..5 prints as "phases 2..4", and 5..5 or 5..3 prints raw as
  // empty.
  if (a.live_until <= a.live_from) return fmt::format("phases {}..{} (empty)", a.live_from, a.live_until);
  return fmt::format("phases {}..{}", a.live_from, a.live_until - 1);
}

// An allocation concerns the phases shown when its lifetime meets them (an empty one, at its start).
bool lifetime_shown(const ShowFilter& filter, const Allocation& a) {
  // An empty lifetime counts as its start phase: an allocation live 3..3 is shown for any range
  // containing phase 3.
  const std::uint64_t last = a.live_until > a.live_from ? a.live_until - 1 : a.live_from;
  return a.live_from <= filter.last_phase && last >= filter.first_phase;
}

void print_command(std::ostream& out, const KernelCommand& c, const Namer& namer) {
  std::vector<std::string> inputs;
  inputs.reserve(c.inputs.size());
  for (TensorId input : c.inputs) inputs.push_back(namer.tensor(input));
  fmt::print(out, "    tile {}: {} -> {} from {}; arguments [{}]", c.tile, c.specialization.operation,
             namer.tensor(c.output), fmt::join(inputs, ", "), fmt::join(c.arguments, ", "));
  if (!c.metadata.empty()) {
    std::vector<std::string> notes;
    // Metadata is printed as key=value pairs in the container's iteration order.
    for (const auto& [key, value] : c.metadata) notes.push_back(fmt::format("{}={}", key, value));
    fmt::print(out, " ({})", fmt::join(notes, ", "));
  }
  out << '\n';
}

void print_phases(std::ostream& out, const Schedule& schedule, const ShowFilter& filter, const Namer& namer) {
  fmt::print(out, "\nphases\n");
  for (std::uint64_t p = 0; p < schedule.phases.size(); ++p) {
    if (!phase_shown(filter, p)) continue;
    const Phase& phase = schedule.phases[p];
    if (const auto* exchange = phase.exchange()) {
      fmt::print(out, "  phase {}: exchange, {} transfers\n", p, exchange->transfers.size());
      for (const Transfer& t : exchange->transfers) {
        // A transfer is kept when the filtered tile is either its source or its destination; the
        // header still counts every transfer of the phase.
        if (filter.tile && t.source_tile != *filter.tile && t.destination_tile != *filter.tile) continue;
        fmt::print(out, "    tile {} -> tile {}: {}, {} bytes\n", t.source_tile, t.destination_tile, namer.tensor(t.tensor),
                   t.bytes);
      }
    } else if (const auto* compute = phase.compute()) {
      // The command count is of the whole phase, before the tile filter.
      fmt::print(out, "  phase {}: compute, {}, {} commands\n", p, namer.operation(compute->op), compute->commands.size());
      for (const KernelCommand& c : compute->commands) {
        if (tile_shown(filter, c.tile)) print_command(out, c, namer);
      }
    }
  }
}

void print_allocations(std::ostream& out, const Schedule& schedule, const ShowFilter& filter, const Namer& namer) {
  // The map lists tiles in ascending order; an allocation must pass both the tile and the phase
  // filter.
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& a : schedule.allocations) {
    if (tile_shown(filter, a.tile) && lifetime_shown(filter, a)) by_tile[a.tile].push_back(&a);
  }
  fmt::print(out, "\nallocations\n");
  for (auto& [tile, list] : by_tile) {
    // A stable sort keeps allocations at the same address in schedule order.
    std::ranges::stable_sort(list, {}, [](const Allocation* a) { return a->address; });
    fmt::print(out, "  tile {}: {} regions\n", tile, list.size());
    for (const Allocation* a : list) {
      const std::optional<std::uint64_t> staging = a->kind.staging_phase();
      // The end address is summed in 64 bits and clamped to UINT32_MAX: address 0xFFFFFF00 with
      // size 0x200 would wrap in 32 bits but prints as the clamped maximum.
      fmt::print(out, "    {}..{}  {:>7} bytes  {}  {}  {}", hex(a->address),
                 hex(static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a->address} + a->size, UINT32_MAX))),
                 a->size, namer.tensor(a->tensor),
                 staging ? fmt::format("staging for phase {}", *staging) : std::string("home"), lifetime(*a));
      if (a->alias_of) fmt::print(out, "  alias of {}", namer.tensor(*a->alias_of));
      out << '\n';
    }
  }
}

// The logical tile of every physical id on the card, for naming the tile a receive listens to.
std::map<std::uint32_t, std::uint16_t> physical_to_logical(const exchange::Topology& card) {
  std::map<std::uint32_t, std::uint16_t> map;
  for (std::size_t logical = 0; logical < card.logical_to_physical.size(); ++logical) {
    // emplace keeps the first logical tile for a repeated physical id.
    map.emplace(card.logical_to_physical[logical], static_cast<std::uint16_t>(logical));
  }
  return map;
}

void print_exchange_words(std::ostream& out, std::span<const std::uint32_t> row, std::uint32_t physical,
                          const std::map<std::uint32_t, std::uint16_t>& logical_of) {
  std::map<std::size_t, std::string> meaning;
  std::map<std::size_t, const DecodedSend*> sends;
  // The receiver phase depends on the tile's physical id. When decoding fails the words are still
  // listed, labelled only by the fallbacks below, and the decoding error is printed after them.
  const auto decoded = decode_exchange_program(row, receiver_phase_of(physical));
  if (decoded) {
    for (const DecodedSend& s : decoded->sends) {
      // Sends are also kept by word index so that the following word can be recognised as a
      // continuation.
      sends.emplace(s.word, &s);
      meaning[s.word] = fmt::format("send {} words from {} at cycle {} (direction {})", s.count, hex(s.address), s.cycle,
                                    s.direction);
    }
    for (const DecodedReceive& r : decoded->receives) {
      const auto source = logical_of.find(r.source_physical);
      const std::string from = source == logical_of.end() ? fmt::format("physical {}", r.source_physical)
                                                          : fmt::format("tile {}", source->second);
      meaning[r.word] = fmt::format("receive {} words to {} from {}, listening at cycle {}{}", r.count, hex(r.address),
                                    from, r.listen_cycle, r.inconsistency.empty() ? "" : "; " + r.inconsistency);
    }
  }
  // Zero words after the return are padding: shown as one count.
  std::size_t end = row.size();
  while (end > 0 && row[end - 1] == 0) --end;
  // Each word: its index, hex, the cycle it starts at on the tile's timeline and the cycles it
  // occupies, then what it does; a word that neither sends nor selects a receive only advances time.
  std::uint64_t cycle = 0;
  // Labels are chosen in this order: the decoded meaning, entry at word 0, return, continuation of
  // the previous word's send, delay, no advance.
  for (std::size_t w = 0; w < end; ++w) {
    // A continuation needs the previous word to be a decoded send whose advance plus this word's
    // equals the send's count: a 10-word send advancing 6 followed by a word advancing 4 gives "4
    // more words". For w = 0, w - 1 wraps to the largest size_t, which matches no send.
    const std::uint32_t advance = exchange::instruction_advance(row[w]);
    std::string what;
    if (const auto found = meaning.find(w); found != meaning.end()) {
      what = found->second;
    } else if (w == 0 && row[w] == exchange::ROW_ENTRY) {
      what = "entry";
    } else if (row[w] == exchange::ROW_RETURN) {
      what = "return";
    } else if (const auto send = sends.find(w - 1);
               w > 0 && send != sends.end() &&
               exchange::instruction_advance(row[w - 1]) + advance == send->second->count) {
      // A send longer than one word's count continues in the next word, which times the rest.
      what = fmt::format("continues the send of word {}: {} more words", w - 1, advance);
    } else if (advance > 0) {
      what = fmt::format("delay {} cycles", advance);
    } else {
      what = "no advance";
    }
    fmt::print(out, "        [{:>3}] 0x{:08x}  cycle {:>6} +{:<5} {}\n", w, row[w], cycle, advance, what);
    // The cycle column is the running sum of the earlier words' advances.
    cycle += advance;
  }
  // A row [e, d, 0, 0] lists two words and reports 2 padding words; an all-zero row lists no words
  // at all.
  if (end < row.size()) fmt::print(out, "        ({} zero words of padding)\n", row.size() - end);
  if (decoded) {
    fmt::print(out, "        {} cycles\n", decoded->cycles);
  } else {
    fmt::print(out, "        does not decode: word {}: {}\n", decoded.error().word, decoded.error().message);
  }
}

// One kernel invocation: the command it runs with the operand addresses lowering gave it.
void print_invocation(std::ostream& out, const Schedule& schedule, const LoweredComputeCommand& lowered,
                      const Namer& namer) {
  // A lowered command that the schedule lacks is reported on its own line instead of dereferencing
  // a null command.
  const KernelCommand* command = scheduled_command(schedule, lowered);
  if (command == nullptr) {
    fmt::print(out, "    phase {}: command {}, which the schedule does not have\n", lowered.phase, lowered.command);
    return;
  }
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < command->inputs.size(); ++i) {
    // An input without a lowered address prints as address 0.
    const std::uint32_t address = i < lowered.input_addresses.size() ? lowered.input_addresses[i] : 0;
    inputs.push_back(fmt::format("{} at {}", namer.tensor(command->inputs[i]), hex(address)));
  }
  fmt::print(out, "    phase {}: {} -> {} at {} from {}; arguments [{}]\n", lowered.phase,
             command->specialization.operation, namer.tensor(command->output), hex(lowered.output_address),
             fmt::join(inputs, ", "), fmt::join(command->arguments, ", "));
}

void print_programs(std::ostream& out, const Schedule& schedule, const io::LoweredPrograms& lowered,
                    const ShowFilter& filter, const Namer& namer) {
  const exchange::Topology card = exchange::Topology::k770();
  // The physical-to-logical map is built once and shared by every tile's decode.
  const auto logical_of = physical_to_logical(card);
  fmt::print(out, "\ntile programs\n");
  for (const LoweredTileProgram& program : lowered.tile_programs) {
    if (!tile_shown(filter, program.tile)) continue;
    fmt::print(out, "  tile {}: {} steps\n", program.tile, program.steps.size());
    // A tile without a physical id on the card still lists its steps, but its exchange words are
    // not decoded.
    const auto physical = card.physical(program.tile);
    for (const LoweredTileStep& step : program.steps) {
      // A step is printed when it is an exchange, compute or idle step whose phase passes the
      // filter.
      if (const auto* exchange = step.exchange()) {
        if (!phase_shown(filter, exchange->phase)) continue;
        fmt::print(out, "    phase {}: exchange epoch {}, {} words\n", exchange->phase, exchange->epoch,
                   exchange->row.size());
        if (physical) {
          print_exchange_words(out, exchange->row, *physical, logical_of);
        } else {
          fmt::print(out, "        the tile is not on the card: its words are not decoded\n");
        }
      } else if (const auto* compute = step.compute()) {
        if (!phase_shown(filter, compute->phase)) continue;
        print_invocation(out, schedule, *compute, namer);
      } else if (const auto* idle = step.idle_compute()) {
        if (!phase_shown(filter, idle->phase)) continue;
        fmt::print(out, "    phase {}: idle ({})\n", idle->phase, namer.operation(idle->op));
      }
    }
  }
}

}  // namespace

// Returns an empty string on success and a message otherwise, touching filter only on success: "3"
// gives 3..3, "2.." gives 2..UINT64_MAX, "..7" gives 0..7, while "..", "5..2" and "1..2..3" are
// refused.
std::string parse_phase_range(const std::string& text, ShowFilter& filter) {
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be digits parsed by from_chars; an empty part, a sign, trailing text or
    // a value beyond uint64 fails.
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
  };
  const std::size_t dots = text.find("..");
  std::uint64_t first = 0;
  std::uint64_t last = UINT64_MAX;
  bool ok = true;
  // Without ".." the text is one phase, used as both bounds.
  if (dots == std::string::npos) {
    ok = number(text, first);
    last = first;
  } else {
    const std::string_view left = std::string_view(text).substr(0, dots);
    const std::string_view right = std::string_view(text).substr(dots + 2);
    if (left.empty() && right.empty()) ok = false;
    if (ok && !left.empty()) ok = number(left, first);
    if (ok && !right.empty()) ok = number(right, last);
  }
  if (!ok) return fmt::format("must be a phase or a range of phases A..B, A.. or ..B, got {}", text);
  if (first > last) return fmt::format("the range {} ends before it starts", text);
  filter.first_phase = first;
  filter.last_phase = last;
  return {};
}

void add_show_filter_options(CLI::App& app, ShowFilter& filter, const std::string& tile_option,
                             const std::string& phase_option) {
  // Both checks run, the second keeping the value within the 16-bit tile numbers.
  app.add_option(tile_option, filter.tile, "show only this tile")
      ->type_name("N")
      ->check(whole_number_u32(0, "a tile number from 0 to 65535"))
      ->check(CLI::Range(0, 65535));
  app.add_option_function<std::string>(
         phase_option,
         [&filter](const std::string& text) {
           // Throwing ValidationError makes CLI11 report the message as an invalid value of the
           // option.
           if (std::string refused = parse_phase_range(text, filter); !refused.empty()) {
             throw CLI::ValidationError(refused);
           }
         },
         "show only these phases: A..B (both included), A.., ..B or one phase")
      ->type_name("A..B");
}

void print_show(std::ostream& out, const io::ScheduleDocument& document, const ShowFilter& filter) {
  const Schedule& schedule = document.schedule;
  const Namer namer(document.names);
  // Phases that are not exchanges are counted as compute.
  const auto exchanges = std::ranges::count_if(schedule.phases, [](const Phase& p) { return p.is_exchange(); });
  fmt::print(out, "schedule: {} tiles, {} phases ({} compute, {} exchange), {} allocations, {}\n", schedule.tile_count,
             schedule.phases.size(), schedule.phases.size() - static_cast<std::size_t>(exchanges), exchanges,
             schedule.allocations.size(), document.lowered ? "lowered programs" : "no lowered programs");
  // The "showing" line appears only when the filter narrows something: a tile is set or a phase
  // bound differs from 0 or UINT64_MAX.
  if (filter.tile || filter.first_phase != 0 || filter.last_phase != UINT64_MAX) {
    const std::string tiles = filter.tile ? fmt::format("tile {}", *filter.tile) : std::string("every tile");
    const std::string phases = filter.last_phase == UINT64_MAX ? fmt::format("phases {}..", filter.first_phase)
                                                              : fmt::format("phases {}..{}", filter.first_phase,
                                                                            filter.last_phase);
    fmt::print(out, "showing {}, {}\n", tiles, phases);
  }
  print_phases(out, schedule, filter, namer);
  print_allocations(out, schedule, filter, namer);
  // Tile programs are printed only when the document carries lowered programs.
  if (document.lowered) print_programs(out, document.schedule, *document.lowered, filter, namer);
}

}  // namespace ovu::tool
