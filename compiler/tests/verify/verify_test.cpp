/*
 * Exercises the schedule verifier, the lowered-program verifier and the combined verify_plan. A
 * small four-tile fixture and the compiled default encoder must verify with no findings. Tables of
 * seeded faults, each a mutation of a sound schedule or of its lowered exchange and tile programs,
 * must each be reported under a named check. Lowered programs come from lower once and are copied
 * before each mutation. Further tests pin alias handling, the bounded listing of clobbers, the
 * text and order of findings, and that out-of-range tiles stop the later checks.
 */
#include "ovu/verify/verify.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <map>
#include <random>
#include <tuple>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "ovu/random.hpp"
#include "ovu/testing/exchange_schedule.hpp"
#include "ovu/testing/verified.hpp"
#include "verify/verify_internal.hpp"
#include "ovu/testing/card.hpp"

namespace ovu {
namespace {

using testing::card;

constexpr TensorId X{0};
constexpr TensorId W{1};
constexpr TensorId Z{2};
constexpr TensorId V{3};

// Only the tile, output and inputs vary; every command shares the same geometry and specialization
// key.
KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs) {
  return KernelCommand{tile, output, std::move(inputs), {4, 0, 4}, SpecializationKey{"add_f16", {4}, 6, "body", 8}, {}};
}

// A Home allocation live in [from, until), 256 bytes unless stated otherwise.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t from, std::uint64_t until,
                std::uint32_t size = 256) {
  return Allocation{tensor, tile, address, size, from, until, AllocationKind::home()};
}

// A 256-byte staging buffer that lives only for its exchange phase, [phase, phase + 1), with that
// phase also recorded in its kind.
Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t phase) {
  return Allocation{tensor, tile, address, 256, phase, phase + 1, AllocationKind::exchange_staging(phase)};
}

// Tile 0 computes X, sends it to tile 1, and both tiles then compute from it:
//   phase 0  tile 0: X = f(W)
//   phase 1  X: tile 0 -> tile 1, staged at 0x50000
//   phase 2  tile 0: V = g(X); tile 1: Z = h(X, W)
Schedule fixture() {
  Schedule s;
  s.tile_count = 4;
  s.phases = {Phase::Compute{OpId{0}, {command(0, X, {W})}},
              Phase::Exchange{{Transfer{0, 1, X, 256}}},
              Phase::Compute{OpId{1}, {command(0, V, {X}), command(1, Z, {X, W})}}};
  // X's Home lives through phase 2, its last read, and V's Home starts at 0x60100, right after X's
  // 256 bytes. The index comments are the positions the mutations below address.
  s.allocations = {
      home(W, 0, 0x60400, 0, RESIDENT),  // 0
      home(X, 0, 0x60000, 0, 3),         // 1
      home(V, 0, 0x60100, 2, 3),         // 2
      home(W, 1, 0x61000, 0, RESIDENT),  // 3
      staging(X, 1, 0x50000, 1),         // 4
      home(Z, 1, 0x62000, 2, 3),         // 5
  };
  return s;
}

struct Lowered {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// On a lowering failure it records a non-fatal failure and returns empty vectors, so the caller's
// checks still run.
Lowered lower(const Schedule& s) {
  auto exchanges = s.lower_exchanges(card());
  auto programs = s.lower_tile_programs(card());
  EXPECT_TRUE(exchanges && programs);
  return Lowered{exchanges.value_or(std::vector<LoweredExchangePhase>{}),
                 programs.value_or(std::vector<LoweredTileProgram>{})};
}

// Keeps only Error findings, in report order, so Info findings such as aliases never appear in
// these lists.
std::vector<std::string> error_checks(const VerifyReport& report) {
  std::vector<std::string> names;
  for (const Finding& f : report.findings) {
    if (f.severity == Severity::Error) names.push_back(f.check);
  }
  return names;
}

TEST(Verify, SoundSchedulesHaveNoFindings) {
  // verification_failures gives an empty string for a sound schedule.
  EXPECT_EQ(testing::verification_failures(fixture()), "");
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  const auto compiled = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ(testing::verification_failures(*compiled), "");
  // The report is streamed on failure so every finding appears in the message.
  EXPECT_TRUE(verify(*compiled).findings.empty()) << verify(*compiled);
}

// The memory plan places staging buffers in 16-byte granules: a 1012-byte share lands in a
// 1024-byte buffer, which is sound.
TEST(Verify, StagingBuffersRoundedToTheirGranuleAreSound) {
  Graph graph;
  const TensorId x = graph.input("x", {253, 4});
  const TensorId w = graph.weight("w", {4, 8});
  const auto y = graph.matmul("y", x, w);
  ASSERT_TRUE(y);
  graph.mark_output(*y);
  const auto compiled = compile(graph, CompilerOptions{});
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_EQ(testing::verification_failures(*compiled), "");
}

struct ScheduleMutation {
  std::string name;
  std::function<void(Schedule&)> mutate;
  std::string_view check;
};

TEST(Verify, EverySeededScheduleFaultIsCaughtUnderItsCheck) {
  const std::vector<ScheduleMutation> table = {
      {"address moved into a live neighbour", [](Schedule& s) { s.allocations[2].address = 0x60080; },
       checks::CLOBBER},
      {"staging allocation dropped", [](Schedule& s) { s.allocations.erase(s.allocations.begin() + 4); },
       checks::REACHABILITY},
      {"home lifetime cut short", [](Schedule& s) { s.allocations[1].live_until = 2; }, checks::LIVENESS},
      {"staging lifetime starting after its exchange", [](Schedule& s) { s.allocations[4].live_from = 2; },
       checks::LIVENESS},
      {"command moved to another tile", [](Schedule& s) { s.phases[2].compute()->commands[1].tile = 2; },
       checks::REACHABILITY},
      {"transfer duplicated",
       [](Schedule& s) { s.phases[1].exchange()->transfers.push_back(s.phases[1].exchange()->transfers[0]); },
       checks::EXCHANGE},
      {"transfer to its own tile",
       [](Schedule& s) { s.phases[1].exchange()->transfers.push_back(Transfer{0, 0, X, 256}); }, checks::EXCHANGE},
      {"transfer larger than its staging buffer", [](Schedule& s) { s.phases[1].exchange()->transfers[0].bytes = 512; },
       checks::EXCHANGE},
      {"transfer of a part word", [](Schedule& s) { s.phases[1].exchange()->transfers[0].bytes = 254; },
       checks::EXCHANGE},
      {"transfer source without data", [](Schedule& s) { s.phases[1].exchange()->transfers[0].source_tile = 3; },
       checks::REACHABILITY},
      {"command on a tile beyond tile_count", [](Schedule& s) { s.phases[2].compute()->commands[1].tile = 4; },
       checks::BOUNDS},
      {"allocation past tile SRAM", [](Schedule& s) { s.allocations[5].address = 0xE7F00 + 0x80; }, checks::BOUNDS},
      {"allocation past 32 bits", [](Schedule& s) { s.allocations[5].address = 0xFFFFFF80; }, checks::BOUNDS},
      {"peak above what the allocations reach", [](Schedule& s) { s.peak_sram[1] = 0x20000; }, checks::BOUNDS},
      {"peak for a tile without allocations", [](Schedule& s) { s.peak_sram[3] = 16; }, checks::BOUNDS},
      {"transfer source at a byte address", [](Schedule& s) { s.allocations[1].address = 0x5FF02; },
       checks::EXCHANGE},
      {"staging buffer at a byte address", [](Schedule& s) { s.allocations[4].address = 0x50002; }, checks::EXCHANGE},
      {"staging buffer past the receive window", [](Schedule& s) { s.allocations[4].address = 0x58000; },
       checks::EXCHANGE},
      {"staging buffer below the receive window", [](Schedule& s) { s.allocations[4].address = 0x4FF00; },
       checks::EXCHANGE},
      {"two tensors staged in one buffer",
       [](Schedule& s) {
         s.phases[1].exchange()->transfers.push_back(Transfer{0, 1, W, 256});
         s.allocations.push_back(staging(W, 1, 0x50080, 1));
       },
       checks::CLOBBER},
  };
  // Each mutation starts from a fresh fixture and must produce a finding under its own check and
  // make the report unsound.
  for (const ScheduleMutation& mutation : table) {
    Schedule s = fixture();
    mutation.mutate(s);
    const VerifyReport report = verify(s);
    EXPECT_FALSE(report.of(mutation.check).empty()) << mutation.name << ": " << report;
    EXPECT_FALSE(report.sound()) << mutation.name;
  }
}

struct LoweredMutation {
  std::string name;
  std::function<void(Lowered&)> mutate;
  std::string_view check;
};

// The words of tile `tile`'s exchange program in the fixture's only epoch, and the same words in
// its tile program, changed together so that only the changed word is wrong.
void edit_program(Lowered& l, std::uint16_t tile, const std::function<void(std::vector<std::uint32_t>&)>& edit,
                  std::size_t lowered_phase = 0) {
  // at() is used, so a tile without a row in the epoch is never added by the edit.
  ProgramWords& epoch_row = l.exchanges[lowered_phase].epochs[0].tile_rows.at(tile);
  std::vector<std::uint32_t> words = epoch_row.to_vector();
  edit(words);
  epoch_row = words;
  const std::uint64_t phase = l.exchanges[lowered_phase].phase;
  // The same edit goes to the tile program's exchange step of that phase, rebuilt as a new
  // Exchange step, so the two copies agree and only the edited word is wrong.
  for (auto& step : l.programs[tile].steps) {
    if (step.exchange() != nullptr && step.exchange()->phase == phase) {
      auto row = step.exchange()->row.to_vector();
      edit(row);
      step = LoweredTileStep::Exchange{step.exchange()->phase, step.exchange()->epoch, row};
    }
  }
}

// Same search as in the decode tests: returns 0 after a non-fatal failure when nothing matches.
std::size_t first_word(std::span<const std::uint32_t> words, std::uint32_t mask, std::uint32_t value,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < words.size(); ++i) {
    if ((words[i] & mask) == value) return i;
  }
  ADD_FAILURE() << "no such word";
  return 0;
}

constexpr std::uint32_t KIND_MASK = 0xFC000000;
constexpr std::uint32_t XPIC = 0x64000000;
constexpr std::uint32_t PIC = 0x60000000;
constexpr std::uint32_t SEND = 0x78000000;

// Changes the last word of the tile's first exchange step.
void change_exchange_row(Lowered& l, std::uint16_t tile) {
  for (auto& step : l.programs[tile].steps) {
    if (const auto* exchange = step.exchange()) {
      LoweredTileStep::Exchange changed = *exchange;
      std::vector<std::uint32_t> words = changed.row.to_vector();
      // Toggling the low bit of the last word makes the step's row differ from the epoch's
      // program. The loop returns after the first exchange step, so later steps stay untouched.
      words.back() ^= 1U;
      changed.row = words;
      step = changed;
      return;
    }
  }
}

TEST(VerifyLowered, EverySeededProgramFaultIsCaughtUnderItsCheck) {
  const Schedule s = fixture();
  const std::vector<LoweredMutation> table = {
      {"receive cycle changed",
       [](Lowered& l) {
         // Adding 1 << 14 to the first XPIC-kind word, the source select, moves the listen cycle.
         edit_program(l, 1, [](auto& w) { w[first_word(w, KIND_MASK, XPIC)] += 1U << 14U; });
       },
       checks::EXCHANGE_TIMING},
      {"receive count word changed",
       [](Lowered& l) {
         edit_program(l, 1, [](auto& w) {
           const std::size_t source = first_word(w, KIND_MASK, XPIC);
           // The second XPIC-kind word after the source select is the bulk wait that holds the
           // count, so the same increment there changes the count.
           w[first_word(w, KIND_MASK, XPIC, source + 1)] += 1U << 14U;
         });
       },
       checks::EXCHANGE_COUNT},
      {"receive buffer moved",
       [](Lowered& l) { edit_program(l, 1, [](auto& w) { w[first_word(w, KIND_MASK, PIC)] += 0x10; }); },
       checks::EXCHANGE_ADDRESS},
      {"receive buffer moved out of the window by a fixed bit",
       [](Lowered& l) { edit_program(l, 1, [](auto& w) { w[first_word(w, KIND_MASK, PIC)] &= ~(1U << 14U); }); },
       checks::EXCHANGE_PROGRAM},
      {"send in the direction away from its receiver",
       [](Lowered& l) { edit_program(l, 0, [](auto& w) { w[first_word(w, 0xF8000000, SEND)] ^= 3U; }); },
       checks::EXCHANGE_TIMING},
      {"send source moved",
       [](Lowered& l) { edit_program(l, 0, [](auto& w) { w[first_word(w, 0xF8000000, SEND)] += 0x40 << 3; }); },
       checks::EXCHANGE_ADDRESS},
      {"send delayed",
       [](Lowered& l) { edit_program(l, 0, [](auto& w) { w[1] += 1; }); }, checks::EXCHANGE_TIMING},
      {"program padded past the horizon",
       [](Lowered& l) { l.exchanges[0].epochs[0].cost.estimated_cycles += 1; }, checks::EXCHANGE_HORIZON},
      {"program without return word",
       [](Lowered& l) { edit_program(l, 1, [](auto& w) { w.back() = 0x40A00000; }); }, checks::EXCHANGE_PROGRAM},
      {"compute output address changed",
       [](Lowered& l) {
         for (auto& step : l.programs[1].steps) {
           if (const auto* c = step.compute()) {
             LoweredComputeCommand changed = *c;
             changed.output_address += 4;
             step = changed;
           }
         }
       },
       checks::TILE_PROGRAM},
      {"compute step runs another tile's command",
       [](Lowered& l) {
         for (auto& step : l.programs[1].steps) {
           if (const auto* c = step.compute()) {
             LoweredComputeCommand changed = *c;
             changed.command ^= 1;
             step = changed;
           }
         }
       },
       checks::TILE_PROGRAM},
      {"compute step dropped", [](Lowered& l) { l.programs[0].steps.pop_back(); }, checks::TILE_PROGRAM},
      // A tile's exchange step must hold its program of the epoch, and a tile outside the
      // exchange the idle row.
      {"exchange step row changed on a tile that receives", [](Lowered& l) { change_exchange_row(l, 1); },
       checks::TILE_PROGRAM},
      {"exchange step row changed on a tile outside the exchange", [](Lowered& l) { change_exchange_row(l, 3); },
       checks::TILE_PROGRAM},
      {"exchange phase not lowered", [](Lowered& l) { l.exchanges.clear(); }, checks::LOWERED_STRUCTURE},
  };
  const Lowered sound = lower(s);
  // The unmutated lowering must verify clean first, so each finding below comes from its mutation.
  ASSERT_TRUE(verify_lowered(s, card(), sound.exchanges, sound.programs).findings.empty());
  for (const LoweredMutation& mutation : table) {
    Lowered l = sound;
    mutation.mutate(l);
    const VerifyReport report = verify_lowered(s, card(), l.exchanges, l.programs);
    EXPECT_FALSE(report.of(mutation.check).empty()) << mutation.name << ": " << report;
  }
}

// One resolution of the operands serves both checks; what they find must not change with it.
TEST(VerifyPlan, FindsWhatVerifyThenVerifyLoweredFind) {
  struct Case {
    std::string name;
    std::function<void(Schedule&)> break_schedule;
    std::function<void(Lowered&)> break_programs;
  };
  // A generic lambda, so one value serves both the Schedule and the Lowered slots.
  const auto nothing = [](auto&) {};
  const std::vector<Case> cases = {
      {"sound", nothing, nothing},
      {"programs only", nothing, [](Lowered& l) { change_exchange_row(l, 1); }},
      {"schedule only", [](Schedule& s) { s.allocations[4].size = 128; }, nothing},
      {"both, and an input no longer staged",
       [](Schedule& s) {
         // With live_until 1 the staging buffer's lifetime [1, 1) is empty, and V is moved into
         // X's bytes as well.
         s.allocations[4].live_until = 1;
         s.allocations[2].address = 0x60080;
       },
       [](Lowered& l) { change_exchange_row(l, 0); }},
      {"an exchange phase not lowered", nothing, [](Lowered& l) { l.exchanges.clear(); }},
  };
  for (const Case& c : cases) {
    Schedule s = fixture();
    // Lowering is done before the schedule is broken, so the programs still match the sound
    // schedule.
    Lowered l = lower(s);
    c.break_schedule(s);
    c.break_programs(l);
    // The expected report is verify's findings followed by verify_lowered's. verify_plan, given a
    // prebuilt AllocationIndex, must equal it exactly, order included.
    VerifyReport expected = verify(s);
    const VerifyReport lowered = verify_lowered(s, card(), l.exchanges, l.programs);
    expected.findings.insert(expected.findings.end(), lowered.findings.begin(), lowered.findings.end());
    EXPECT_EQ(verify_plan(s, card(), l.exchanges, l.programs, AllocationIndex(s.allocations)), expected) << c.name;
  }
}

// Seeded faults in a real plan, the compiled default encoder (64 tiles, 388 allocations): each
// kind of fault is drawn several times at random places, and every draw must be caught under its
// check. The fixture tables above pin the messages; this one guards against faults slipping
// through the indexes and sweeps of a plan with many neighbours.
TEST(Verify, SeededFaultsInACompiledEncoderAreEachCaught) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  const auto compiled = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(compiled) << compiled.error();
  const Schedule& sound = *compiled;
  const Lowered lowered = lower(sound);
  ASSERT_TRUE(verify(sound).findings.empty());
  ASSERT_TRUE(verify_lowered(sound, card(), lowered.exchanges, lowered.programs).findings.empty());

  // A fixed seed, so every run draws the same faults.
  std::mt19937_64 rng(0x0DDC0FFEE5EED001ULL);
  // Picks a uniform index in [0, n - 1].
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(uniform(rng, 0, n - 1)); };
  const auto& allocations = sound.allocations;
  std::vector<std::size_t> homes;
  std::vector<std::size_t> stagings;
  for (std::size_t i = 0; i < allocations.size(); ++i) (allocations[i].kind.is_home() ? homes : stagings).push_back(i);
  // The last phase that reads each Home region straight from home (no staged copy on that tile).
  std::map<std::pair<std::uint64_t, std::uint16_t>, std::uint64_t> last_read;
  // Pairs that have a staging buffer are marked RESIDENT up front, and read never overwrites that
  // mark, so such pairs are never chosen for a lifetime cut.
  for (std::size_t i : stagings) last_read[{allocations[i].tensor.value, allocations[i].tile}] = RESIDENT;
  const auto read = [&](TensorId tensor, std::uint16_t tile, std::uint64_t p) {
    // try_emplace stores p only for a new pair; an existing pair keeps the largest phase seen.
    auto [it, fresh] = last_read.try_emplace({tensor.value, tile}, p);
    if (!fresh && it->second != RESIDENT) it->second = std::max(it->second, p);
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> commands;  // (phase, command)
  std::vector<std::pair<std::uint64_t, std::size_t>> transfers;
  // Compute commands read their inputs on their own tile, and transfers read on their source tile.
  for (std::uint64_t p = 0; p < sound.phases.size(); ++p) {
    if (const auto* c = sound.phases[p].compute()) {
      for (std::size_t k = 0; k < c->commands.size(); ++k) {
        commands.emplace_back(p, k);
        for (TensorId input : c->commands[k].inputs) read(input, c->commands[k].tile, p);
      }
    } else {
      const auto& list = sound.phases[p].exchange()->transfers;
      for (std::size_t k = 0; k < list.size(); ++k) {
        transfers.emplace_back(p, k);
        read(list[k].tensor, list[k].source_tile, p);
      }
    }
  }

  constexpr int DRAWS = 8;
  std::size_t program_edits = 0;  // draws may land on a tile that only sends
  const auto expect_caught = [](const std::string& name, const Schedule& s, std::string_view check) {
    const VerifyReport report = verify(s);
    EXPECT_FALSE(report.of(check).empty()) << name << ": " << report;
  };
  for (int draw = 0; draw < DRAWS; ++draw) {
    {  // a Home region moved onto the last word of a neighbour live at the same time
      const std::size_t a = homes[pick(homes.size())];
      std::vector<std::size_t> neighbours;
      for (std::size_t b = 0; b < allocations.size(); ++b) {
        if (b != a && allocations[b].tile == allocations[a].tile &&
            lifetimes_overlap(allocations[a].live_from, allocations[a].live_until, allocations[b].live_from,
                              allocations[b].live_until)) {
          neighbours.push_back(b);
        }
      }
      ASSERT_FALSE(neighbours.empty());
      const Allocation& b = allocations[neighbours[pick(neighbours.size())]];
      Schedule s = sound;
      // Starts a on b's last 4 bytes: b at 0x60000 with size 256 puts a at 0x600FC.
      s.allocations[a].address = b.address + b.size - 4;
      expect_caught(fmt::format("allocation {} moved into allocation of tensor {}", a, b.tensor.value), s,
                    checks::CLOBBER);
    }
    {  // a staging buffer dropped
      const std::size_t a = stagings[pick(stagings.size())];
      Schedule s = sound;
      // Erasing shifts every later allocation down by one index, but only this copy is changed.
      s.allocations.erase(s.allocations.begin() + static_cast<std::ptrdiff_t>(a));
      expect_caught(fmt::format("staging allocation {} dropped", a), s, checks::REACHABILITY);
    }
    {  // a lifetime ending at its last read
      std::vector<std::size_t> read_later;
      for (std::size_t i : homes) {
        const auto found = last_read.find({allocations[i].tensor.value, allocations[i].tile});
        // A Home qualifies only if its last direct read is a real phase after its live_from.
        // Setting live_until to that phase leaves the read outside: live_from 2 and a read in
        // phase 5 give [2, 5).
        if (found != last_read.end() && found->second != RESIDENT && found->second > allocations[i].live_from) {
          read_later.push_back(i);
        }
      }
      ASSERT_FALSE(read_later.empty());
      const std::size_t a = read_later[pick(read_later.size())];
      Schedule s = sound;
      s.allocations[a].live_until = last_read.at({allocations[a].tensor.value, allocations[a].tile});
      expect_caught(fmt::format("allocation {} cut short", a), s, checks::LIVENESS);
    }
    {  // a command moved to a tile that holds none of its output
      const auto [p, k] = commands[pick(commands.size())];
      const KernelCommand& c = sound.phases[p].compute()->commands[k];
      std::vector<std::uint16_t> strangers;
      for (std::uint16_t tile = 0; tile < sound.tile_count; ++tile) {
        bool holds = false;
        // A tile is a stranger only if it holds no allocation of the command's output at all.
        for (const Allocation& a : allocations) holds = holds || (a.tensor == c.output && a.tile == tile);
        if (!holds) strangers.push_back(tile);
      }
      ASSERT_FALSE(strangers.empty());
      Schedule s = sound;
      s.phases[p].compute()->commands[k].tile = strangers[pick(strangers.size())];
      expect_caught(fmt::format("command {} of phase {} moved", k, p), s, checks::REACHABILITY);
    }
    {  // a transfer duplicated
      const auto [p, k] = transfers[pick(transfers.size())];
      Schedule s = sound;
      auto& list = s.phases[p].exchange()->transfers;
      list.push_back(list[k]);
      expect_caught(fmt::format("transfer {} of phase {} duplicated", k, p), s, checks::EXCHANGE);
    }
    {  // a receive's listen cycle, or its word count, changed in the lowered program
      const std::size_t x = pick(lowered.exchanges.size());
      const auto& rows = lowered.exchanges[x].epochs[0].tile_rows;
      auto row = rows.begin();
      std::advance(row, static_cast<std::ptrdiff_t>(pick(rows.size())));
      // Decoded with the same physical / 64 * 2 phase the decode tests use.
      const auto decoded =
          verify_detail::decode_exchange_program(row->second, card().logical_to_physical[row->first] / 64 * 2);
      ASSERT_TRUE(decoded);
      // A tile that only sends has no receives, so the whole draw ends here.
      if (decoded->receives.empty()) continue;
      const auto& receive = decoded->receives[pick(decoded->receives.size())];
      for (const bool count : {false, true}) {
        // The count of a receive of more than one word sits in the bulk-wait word right after
        // the source select or after the buffer word.
        std::size_t word = receive.word;
        if (count) {
          // A one-word receive has no count word, so only its cycle is edited.
          if (receive.count == 1) continue;
          // The count word is the first XPIC-kind word after the receive's own word whose bits
          // under 0x1FFF equal 1600.
          word = first_word(row->second, 0xFC001FFF, XPIC | 1600, receive.word + 1);
        }
        Lowered l = lowered;
        // The same +1 << 14 edit as in the fixture table, applied in lowered phase x.
        edit_program(l, row->first, [word](auto& w) { w[word] += 1U << 14U; }, x);
        ++program_edits;
        const VerifyReport report = verify_lowered(sound, card(), l.exchanges, l.programs);
        const auto check = count ? checks::EXCHANGE_COUNT : checks::EXCHANGE_TIMING;
        EXPECT_FALSE(report.of(check).empty())
            << (count ? "count" : "cycle") << " of word " << word << " of tile " << row->first << ": " << report;
      }
    }
  }
  // Each draw that reaches a receive makes one or two edits, so this fails only if most draws
  // landed on tiles that only send.
  EXPECT_GE(program_edits, static_cast<std::size_t>(DRAWS)) << "too few draws reached a receive";
}

TEST(Verify, AddressBindingIsCheckedAgainstTheAllocationItLiesIn) {
  // Tile 0 evacuates part of an accumulator named by a binding with an empty lifetime.
  Schedule s;
  s.tile_count = 2;
  s.phases = {Phase::Compute{OpId{0}, {command(0, X, {W})}}, Phase::Exchange{{Transfer{0, 1, V, 128}}}};
  // V's 128 bytes at 0x80080 with the empty lifetime [1, 1) lie inside X's bytes [0x80000,
  // 0x80100), and the transfer of phase 1 reads them.
  s.allocations = {home(W, 0, 0x60000, 0, RESIDENT), home(X, 0, 0x80000, 0, 2),
                   Allocation{V, 0, 0x80080, 128, 1, 1, AllocationKind::home()},
                   Allocation{V, 1, 0x50000, 128, 1, 2, AllocationKind::exchange_staging(1)}};
  EXPECT_EQ(testing::verification_failures(s), "");

  // Only X's lifetime is cut, so liveness must be the single error.
  s.allocations[1].live_until = 1;  // the accumulator dies before the evacuation reads it
  const VerifyReport report = verify(s);
  EXPECT_EQ(error_checks(report), std::vector<std::string>{"liveness"}) << report;
}

TEST(Verify, DeclaredAliasInsideLiveStorageIsInformationNotAnError) {
  // Tensor V is a view of the second half of X's bytes, recorded as its own Home allocation.
  Schedule s = fixture();
  s.phases.push_back(Phase::Compute{OpId{2}, {command(0, Z, {V})}});
  // X is kept alive to phase 4 because phase 3 now reads V, which lies inside X's bytes.
  s.allocations[1].live_until = 4;
  s.allocations[2] = home(V, 0, 0x60080, 0, RESIDENT, 128);
  s.allocations[2].alias_of = X;
  s.allocations.push_back(home(Z, 0, 0x60200, 3, 4));
  const VerifyReport report = verify(s);
  EXPECT_TRUE(report.sound()) << report;
  const auto aliases = report.of(checks::ALIAS);
  ASSERT_EQ(aliases.size(), 1U) << report;
  // The Info finding names the target X first and then the alias V.
  EXPECT_EQ(aliases[0].tensors, (std::vector<TensorId>{X, V}));
  EXPECT_EQ(aliases[0].severity, Severity::Info);

  // Partial overlap is not an alias.
  s.allocations[2].address = 0x600C0;
  EXPECT_FALSE(verify(s).of(checks::CLOBBER).empty());
}

// Shared bytes of two live tensors are a clobber unless one is declared an alias of the other
// and lies inside it: moving W exactly onto X while both are live is not "sound".
TEST(Verify, UndeclaredOrMisdeclaredAliasesClobber) {
  struct Case {
    std::string name;
    std::function<void(Schedule&)> edit;
  };
  // In order: W placed exactly on X, V inside X with nothing declared, V inside X but declared an
  // alias of W, and V declared an alias of X with 256 bytes that run to 0x60180.
  const std::vector<Case> cases = {
      {"identical bytes, nothing declared", [](Schedule& s) { s.allocations[0].address = 0x60000; }},
      {"inside, nothing declared", [](Schedule& s) { s.allocations[2] = home(V, 0, 0x60080, 2, 3, 128); }},
      {"inside, declared an alias of another tensor",
       [](Schedule& s) {
         s.allocations[2] = home(V, 0, 0x60080, 2, 3, 128);
         s.allocations[2].alias_of = W;
       }},
      {"declared, but reaching past its target",
       [](Schedule& s) {
         s.allocations[2] = home(V, 0, 0x60080, 2, 3, 256);
         s.allocations[2].alias_of = X;
       }},
  };
  for (const Case& c : cases) {
    Schedule s = fixture();
    c.edit(s);
    const VerifyReport report = verify(s);
    EXPECT_FALSE(report.of(checks::CLOBBER).empty()) << c.name << ": " << report;
    // None of these may be reported as an alias.
    EXPECT_TRUE(report.of(checks::ALIAS).empty()) << c.name << ": " << report;
  }
}

// 1,000 regions at one address share bytes in 499,500 pairs; each region lists a few of them and
// counts the rest, so the report stays proportional to the regions.
TEST(Verify, ClobbersAreListedABoundedNumberOfTimesPerRegionWithATotal) {
  constexpr std::uint64_t REGIONS = 1000;
  Schedule s;
  s.tile_count = 1;
  // Every region is 256 bytes at 0x60000 and lives in [0, 1), so each one shares bytes with all
  // 999 others.
  for (std::uint64_t i = 0; i < REGIONS; ++i) s.allocations.push_back(home(TensorId{i}, 0, 0x60000, 0, 1));
  const VerifyReport report = verify(s);
  EXPECT_FALSE(report.sound());
  // The bound allows a few findings per region, and every finding must be a clobber.
  EXPECT_LE(report.findings.size(), 5 * REGIONS);
  EXPECT_EQ(report.of(checks::CLOBBER).size(), report.findings.size());
  std::size_t summaries = 0;
  for (const Finding& f : report.findings) {
    // The summary for the last tensor is the finding that names that tensor alone. Its text shows
    // 4 pairs listed and the other 995 counted, 999 in all.
    if (f.tensors == std::vector<TensorId>{TensorId{REGIONS - 1}}) {
      EXPECT_EQ(f.message, "tensor 999 [0x60000, 0x60100) in use in phases [0, 1) shares bytes with 999 tensors in "
                           "use, 4 listed; of the other 995, 995 share them without being declared aliases");
      ++summaries;
    }
  }
  EXPECT_EQ(summaries, 1U);
}

TEST(Verify, AppendedRegionKeepingLiveFromZeroClobbersNothingBeforeItsFirstWrite) {
  // X lives in [0, 2) at 0x60000; an appended accumulator Z records live_from 0 but is first
  // written in phase 2, after X is dead, in bytes that overlap X's.
  Schedule s;
  s.tile_count = 1;
  s.phases = {Phase::Compute{OpId{0}, {command(0, X, {W})}}, Phase::Compute{OpId{1}, {command(0, V, {X})}},
              Phase::Compute{OpId{2}, {command(0, Z, {W})}}};
  s.allocations = {home(W, 0, 0x61000, 0, RESIDENT), home(X, 0, 0x60000, 0, 2), home(V, 0, 0x62000, 1, RESIDENT),
                   home(Z, 0, 0x60080, 0, 3)};
  // Nothing reads Z before phase 2, so the schedule is sound despite its recorded live_from of 0.
  EXPECT_EQ(testing::verification_failures(s), "");
  // Read before it is written, Z does start at 0 and meets X.
  s.phases[1].compute()->commands[0].inputs = {X, Z};
  EXPECT_FALSE(verify(s).of(checks::CLOBBER).empty());
}

TEST(Verify, FindingsNameTheirPlaceAndSortDeterministically) {
  Schedule s = fixture();
  s.allocations[2].address = 0x60080;
  s.allocations[1].live_until = 2;
  const VerifyReport report = verify(s);
  // Verifying the same schedule twice must give equal reports.
  EXPECT_EQ(report, verify(s));
  const auto clobbers = report.of(checks::CLOBBER);
  ASSERT_EQ(clobbers.size(), 1U) << report;
  // Besides the message, the text names the phase, the tile, both tensor ids and both start
  // addresses.
  EXPECT_EQ(to_string(clobbers[0]),
            "clobber: phase 2, tile 0, tensors 0 3, 0x60000 0x60080: tensor 0 [0x60000, 0x60100) in use in phases "
            "[0, 3) shares bytes with tensor 3 [0x60080, 0x60180) in use in phases [2, 3)");
  // Findings must be sorted by phase and then by tile.
  EXPECT_TRUE(std::ranges::is_sorted(report.findings, [](const Finding& a, const Finding& b) {
    return std::tie(a.phase, a.tile) < std::tie(b.phase, b.tile);
  }));
}

TEST(Verify, OutOfRangeTilesStopTheLaterChecks) {
  Schedule s = fixture();
  // Tile 9 lies beyond the fixture's 4 tiles, and bounds must be the only error reported.
  s.allocations[5].tile = 9;
  const VerifyReport report = verify(s);
  EXPECT_EQ(error_checks(report), std::vector<std::string>{"bounds"}) << report;
}

}  // namespace
}  // namespace ovu
