/*
 * Tests the trace-event JSON that `timeline_trace` builds from a schedule, its lowered exchange
 * phases and tile programs, and a card topology. `format_problem` checks the fields each event
 * kind needs, `traced` lowers a schedule and parses the result, `events_of` filters events by
 * phase letter and category, and `row_process` gives the process id a tile's track should sit
 * under. The tests check phase timing, per-tile slices and counters, send arrows and the arrow
 * limit, graph names and string escaping, determinism, refusal of records that do not match the
 * schedule, and grouping of an encoder's tiles by card row.
 */
#include "ovu/inspect/trace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/testing/verified.hpp"
#include "plan_fixture.hpp"

namespace ovu::inspect {
namespace {

using Json = nlohmann::json;

// The fields every viewer needs, by event type; returns the first problem found, or "".
std::string format_problem(const Json& trace) {
  // Without an object holding a `traceEvents` array no event is checked at all, so this is the
  // only problem reported.
  if (!trace.is_object() || !trace.contains("traceEvents") || !trace["traceEvents"].is_array()) {
    return "no traceEvents list";
  }
  // Any phase letter outside this set fails the event at "ph", so a trace using another event kind
  // is refused here.
  const std::set<std::string> known = {"X", "M", "C", "s", "f", "i"};
  std::size_t index = 0;
  for (const Json& e : trace["traceEvents"]) {
    // The prefix carries the event's position and its full dump, so a failing test shows exactly
    // which event broke; `index` advances once per event.
    const std::string where = "event " + std::to_string(index++) + " " + e.dump() + ": ";
    if (!e.contains("name") || !e["name"].is_string()) return where + "name";
    if (!e.contains("ph") || !e["ph"].is_string() || !known.contains(e["ph"].get<std::string>())) return where + "ph";
    if (!e.contains("pid") || !e["pid"].is_number_integer()) return where + "pid";
    if (!e.contains("tid") || !e["tid"].is_number_integer()) return where + "tid";
    const std::string ph = e["ph"];
    // Metadata events carry no timestamp, so after their args are checked none of the checks below
    // apply.
    if (ph == "M") {
      if (!e.contains("args") || !e["args"].is_object()) return where + "metadata args";
      continue;
    }
    // Reading through `get<double>` lets integer and floating timestamps both pass; only negative
    // or non-numeric ones fail.
    if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0) return where + "ts";
    if (ph == "X" && (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0)) return where + "dur";
    // A viewer pairs a flow start with its finish by id and category, so both ends need both keys.
    if ((ph == "s" || ph == "f") && (!e.contains("id") || !e.contains("cat"))) return where + "flow id";
    // The finish must bind to its enclosing slice (`bp` = "e"); a missing `bp` reads as "" and
    // fails.
    if (ph == "f" && e.value("bp", "") != "e") return where + "flow binding";
    if (ph == "C") {
      // A counter needs at least one series, and every series value must be a number.
      if (!e.contains("args") || !e["args"].is_object() || e["args"].empty()) return where + "counter args";
      for (const auto& [key, value] : e["args"].items()) {
        if (!value.is_number()) return where + "counter value " + key;
      }
    }
    // Instant events must be global scope ("g"); a missing `s` fails like a wrong one.
    if (ph == "i" && e.value("s", "") != "g") return where + "instant scope";
  }
  // An empty string means no problem, which is why the tests compare the result with "".
  return "";
}

// On failure this records a non-fatal test failure and returns a null JSON value, so the calling
// test carries on and fails on its own checks.
Json traced(const Schedule& s, const TraceOptions& options = {}) {
  const test::Lowered lowered = test::lower(s);
  const auto trace = timeline_trace(s, lowered.exchanges, lowered.programs, test::card(), options);
  if (!trace) {
    ADD_FAILURE() << trace.error();
    return Json{};
  }
  Json json = Json::parse(trace->json);
  // The event count the trace reports must agree with the array actually written.
  EXPECT_EQ(json["traceEvents"].size(), trace->events);
  return json;
}

// An empty category matches every event; with a category given, an event lacking "cat" reads as ""
// and is left out.
std::vector<Json> events_of(const Json& trace, const std::string& ph, const std::string& category = "") {
  std::vector<Json> found;
  for (const Json& e : trace["traceEvents"]) {
    if (e["ph"] == ph && (category.empty() || e.value("cat", "") == category)) found.push_back(e);
  }
  return found;
}

// The physical tile index divided by 64, plus one: physical tile 130 gives 130 / 64 = 2, so
// process 3; process 0 is the phase track, which the tests skip by `pid == 0`.
int row_process(std::uint16_t tile) { return test::card().logical_to_physical[tile] / 64 + 1; }

TEST(TimelineTrace, SmallPlanHasEverySliceOnItsTileAndPhase) {
  const Schedule s = test::small_plan();
  ASSERT_EQ(testing::verification_failures(s), "");
  const test::Lowered lowered = test::lower(s);
  const Json trace = traced(s, TraceOptions{.compute_phase_cycles = 300});
  ASSERT_EQ(format_problem(trace), "");

  // The horizon is the estimated length of the first exchange phase, which starts the timeline.
  const std::uint64_t horizon = lowered.exchanges.at(0).cost.estimated_cycles;
  ASSERT_GT(horizon, 0U);
  // The phases follow each other: the exchange lasts its horizon, each compute phase 300 cycles.
  const std::vector<std::uint64_t> starts = {0, horizon, horizon + 300};
  const auto phases = events_of(trace, "X");
  std::vector<Json> phase_track;
  for (const Json& e : phases) {
    if (e["pid"] == 0) phase_track.push_back(e);
  }
  // The phase track (process 0) holds one slice per schedule phase, three for the small plan.
  ASSERT_EQ(phase_track.size(), 3U);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(phase_track[p]["ts"], starts[p]);
    EXPECT_EQ(phase_track[p]["dur"], p == 0 ? horizon : 300U);
  }
  // The total is the exchange horizon plus two compute phases of 300 cycles each.
  EXPECT_EQ(trace["otherData"]["total_cycles"], horizon + 600);

  // Exchange slices: exactly the tiles with a program in the epoch, each the horizon long.
  std::set<std::uint16_t> exchanging;
  for (const Json& e : events_of(trace, "X", "exchange")) {
    if (e["pid"] == 0) continue;
    const std::uint16_t tile = e["tid"];
    exchanging.insert(tile);
    EXPECT_EQ(e["pid"], row_process(tile));
    EXPECT_EQ(e["ts"], 0);
    EXPECT_EQ(e["dur"], horizon);
  }
  std::set<std::uint16_t> expected_tiles;
  // The expected tiles are those with rows in epoch 0 of the first exchange phase.
  for (const auto& [tile, words] : lowered.exchanges[0].epochs.at(0).tile_rows) expected_tiles.insert(tile);
  EXPECT_EQ(exchanging, expected_tiles);

  // Compute slices: one per command, on the command's tile inside its phase; tile 1 runs two
  // commands in phase 1 and splits the phase between them, in command order.
  using Key = std::pair<std::uint16_t, std::uint64_t>;  // (tile, phase)
  std::map<Key, std::vector<Json>> slices;
  for (const Json& e : events_of(trace, "X", "compute")) {
    if (e["pid"] == 0) continue;
    // Slices are grouped by tile and by the phase number the slice carries in its args, not by its
    // timestamp.
    slices[{e["tid"].get<std::uint16_t>(), e["args"]["phase"].get<std::uint64_t>()}].push_back(e);
  }
  std::size_t commands = 0;
  // Phases 1 and 2 are the small plan's compute phases; phase 0 is its exchange.
  for (std::uint64_t p = 1; p < 3; ++p) commands += s.phases[p].compute()->commands.size();
  std::size_t found = 0;
  for (const auto& [key, list] : slices) found += list.size();
  EXPECT_EQ(found, commands);
  // Tile 1 runs two commands in phase 1, so the 300-cycle phase is split into two slices of 150,
  // the second starting where the first ends.
  const auto& tile1 = slices[Key(1, 1)];
  ASSERT_EQ(tile1.size(), 2U);
  EXPECT_EQ(tile1[0]["name"], "scale");
  EXPECT_EQ(tile1[0]["ts"], horizon);
  EXPECT_EQ(tile1[0]["dur"], 150);
  EXPECT_EQ(tile1[1]["name"], "gelu");
  EXPECT_EQ(tile1[1]["ts"], horizon + 150);
  EXPECT_EQ(tile1[1]["dur"], 150);
  const Json& args = tile1[0]["args"];
  EXPECT_EQ(args["kernel"], "scale");
  EXPECT_EQ(args["shape"], Json::array({8, 16}));
  EXPECT_EQ(args["workers"], 6);
  EXPECT_EQ(args["op"], 7);
  EXPECT_EQ(args["output"], 2);
  EXPECT_EQ(args["input_addresses"], Json::array({"0x52000"}));  // the staged copy
  EXPECT_EQ(args["output_address"], "0x60000");
  // Idle tiles have no slice: tiles 0 and 3 in phase 1, everyone but tile 2 in phase 2.
  EXPECT_FALSE(slices.contains(Key(0, 1)));
  EXPECT_FALSE(slices.contains(Key(3, 1)));
  EXPECT_EQ(slices[Key(2, 2)].size(), 1U);
  // Three (tile, phase) pairs have slices in all; tile 1 in phase 1 and tile 2 in phase 2 are
  // among them.
  EXPECT_EQ(slices.size(), 3U);
}

TEST(TimelineTrace, CountersFollowEachTilesLiveBytes) {
  const Schedule s = test::small_plan();
  const Json trace = traced(s, TraceOptions{.compute_phase_cycles = 300});
  // The horizon is recovered from the total by taking off the two 300-cycle compute phases, so
  // this test does not lower the schedule itself.
  const std::uint64_t horizon = trace["otherData"]["total_cycles"].get<std::uint64_t>() - 600;
  const std::vector<std::uint64_t> starts = {0, horizon, horizon + 300};
  // Counter value of every tile at the start of every phase, as a viewer would show it.
  std::map<std::uint16_t, std::map<std::uint64_t, std::uint64_t>> at;
  for (const Json& e : events_of(trace, "C")) {
    const std::uint16_t tile = e["tid"];
    EXPECT_EQ(e["name"], "tile " + std::to_string(tile) + " live SRAM");
    EXPECT_EQ(e["pid"], row_process(tile));
    // Counters are keyed by timestamp; a second counter event at the same time would overwrite the
    // first.
    at[tile][e["ts"].get<std::uint64_t>()] = e["args"]["bytes"];
  }
  ASSERT_EQ(at.size(), s.tile_count);
  for (std::uint16_t tile = 0; tile < s.tile_count; ++tile) {
    std::uint64_t value = 0;
    for (std::uint64_t p = 0; p < s.phases.size(); ++p) {
      // A counter keeps its last value until the next event, so when a phase start has no event
      // the previous value, or 0 before any event, is what a viewer shows.
      if (at[tile].contains(starts[p])) value = at[tile][starts[p]];
      EXPECT_EQ(value, test::live_bytes_brute_force(s, tile, p)) << "tile " << tile << " phase " << p;
    }
  }
}

TEST(TimelineTrace, SendsBecomeArrowsFromSenderToEachReceiver) {
  const Schedule s = test::small_plan();
  const std::uint64_t horizon = test::lower(s).exchanges.at(0).cost.estimated_cycles;
  const Json trace = traced(s);
  const auto starts = events_of(trace, "s");
  const auto finishes = events_of(trace, "f");
  // Tensor 0 goes to tiles 1 and 2 (one multicast group), tensor 1 from tile 3 to tile 0.
  ASSERT_EQ(starts.size(), 3U);
  ASSERT_EQ(finishes.size(), 3U);
  std::set<std::tuple<int, int, int>> arrows;  // (tensor, from, to)
  for (std::size_t i = 0; i < 3; ++i) {
    // Starts and finishes are matched by position, so the trace must write both ends of each arrow
    // in the same order.
    EXPECT_EQ(starts[i]["id"], finishes[i]["id"]);
    EXPECT_EQ(starts[i]["pid"], row_process(starts[i]["tid"]));
    EXPECT_EQ(finishes[i]["pid"], row_process(finishes[i]["tid"]));
    // Both ends lie inside the exchange slices of their tiles.
    EXPECT_EQ(starts[i]["ts"], 0);
    // Arrows start when the exchange starts and finish strictly before its horizon.
    EXPECT_LT(finishes[i]["ts"].get<std::uint64_t>(), horizon);
    arrows.insert({starts[i]["args"]["tensor"].get<int>(), starts[i]["tid"].get<int>(), finishes[i]["tid"].get<int>()});
  }
  EXPECT_EQ(arrows, (std::set<std::tuple<int, int, int>>{{0, 0, 1}, {0, 0, 2}, {1, 3, 0}}));
  // With every arrow drawn there is no note, neither in `otherData` nor as an instant event.
  EXPECT_FALSE(trace["otherData"].contains("note"));
  EXPECT_TRUE(events_of(trace, "i").empty());
}

TEST(TimelineTrace, ArrowsAboveTheLimitAreLeftOutWithANote) {
  const Schedule s = test::small_plan();
  const test::Lowered lowered = test::lower(s);
  // A flow limit of 1 against the plan's three sends keeps one arrow and leaves two out.
  const auto trace = timeline_trace(s, lowered.exchanges, lowered.programs, test::card(), TraceOptions{.flow_limit = 1});
  ASSERT_TRUE(trace) << trace.error();
  EXPECT_EQ(trace->flows_written, 1U);
  EXPECT_EQ(trace->flows_total, 3U);
  EXPECT_EQ(trace->note, "send arrows: 1 of 3 drawn (flow limit 1); raise the limit to draw them all");
  const Json json = Json::parse(trace->json);
  EXPECT_EQ(format_problem(json), "");
  EXPECT_EQ(events_of(json, "s").size(), 1U);
  EXPECT_EQ(events_of(json, "f").size(), 1U);
  const auto notes = events_of(json, "i");
  ASSERT_EQ(notes.size(), 1U);
  // The note appears twice, once as the instant event's name and once in `otherData`, with the
  // same text as the result's `note`.
  EXPECT_EQ(notes[0]["name"], trace->note);
  EXPECT_EQ(json["otherData"]["note"], trace->note);
}

TEST(TimelineTrace, GraphNamesNameTheSlicesAndTheOutputReadsBackUnchanged) {
  const Schedule s = test::small_plan();
  TraceOptions options;
  options.names.operations = {{OpId{7}, "scale rows"}};
  // The names hold quotes, a closing script tag and a byte that is not valid UTF-8; `Json::parse`
  // in `traced` throws on invalid UTF-8, so parsing at all shows the writer replaced it.
  options.names.tensors = {{TensorId{0}, "activations \"x\" </script>"}, {TensorId{2}, "bad \xff byte"}};
  const Json trace = traced(s, options);
  ASSERT_EQ(format_problem(trace), "");
  std::set<std::string> names;
  for (const Json& e : events_of(trace, "X", "compute")) names.insert(e["name"]);
  EXPECT_TRUE(names.contains("scale rows"));
  // On the phase track the slice name is "phase N: " followed by the operation's name.
  EXPECT_TRUE(names.contains("phase 1: scale rows"));
  EXPECT_TRUE(names.contains("copy"));  // op 8 has no name: its kernel names it
  // Send arrows are named "send " plus the tensor name, and the quotes and tag read back exactly
  // as given.
  EXPECT_EQ(events_of(trace, "s").at(0)["name"], "send activations \"x\" </script>");
}

TEST(TimelineTrace, IsDeterministic) {
  const Schedule s = test::small_plan();
  const test::Lowered lowered = test::lower(s);
  const auto first = timeline_trace(s, lowered.exchanges, lowered.programs, test::card(), {});
  const auto second = timeline_trace(s, lowered.exchanges, lowered.programs, test::card(), {});
  ASSERT_TRUE(first && second);
  // The whole results are compared, including the JSON text, not just the event counts.
  EXPECT_EQ(*first, *second);
}

TEST(TimelineTrace, RefusesLoweredRecordsThatDoNotBelongToTheSchedule) {
  const Schedule s = test::small_plan();
  const test::Lowered lowered = test::lower(s);
  auto stray_program = lowered.programs;
  // The schedule has tiles 0 to 3, so a program for tile 4 lies beyond it.
  stray_program.push_back(LoweredTileProgram{4, {}});
  auto stray_phase = lowered.exchanges;
  // Phase 1 is a compute phase, so relabelling the lowered exchange as phase 1 leaves phase 0
  // unlowered.
  stray_phase[0].phase = 1;
  auto stray_epoch = lowered.programs;
  // Epoch 3 of exchange phase 0 does not exist in the lowered schedule.
  stray_epoch[0].steps[0] = LoweredTileStep::Exchange{0, 3, {}};
  struct Case {
    const char* name;
    std::vector<LoweredExchangePhase> exchanges;
    std::vector<LoweredTileProgram> programs;
    TraceOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero-length compute phases", lowered.exchanges, lowered.programs, TraceOptions{.compute_phase_cycles = 0},
       "compute phase length must be at least 1 cycle"},
      {"an exchange phase not lowered", {}, lowered.programs, {}, "missing lowered exchange phase 0"},
      {"a lowered phase that is a compute phase", stray_phase, lowered.programs, {},
       "lowered exchange phase 1 is not an exchange phase of the schedule"},
      {"a program for a tile the schedule lacks", lowered.exchanges, stray_program, {},
       "tile program 4 is beyond the schedule's 4 tiles"},
      {"a step through an epoch that does not exist", lowered.exchanges, stray_epoch, {},
       "tile 0 steps through exchange phase 0 epoch 3, which the lowered schedule does not have"},
  };
  for (const Case& c : cases) {
    const auto trace = timeline_trace(s, c.exchanges, c.programs, test::card(), c.options);
    ASSERT_FALSE(trace) << c.name;
    EXPECT_EQ(trace.error(), CompileError::graph(c.error)) << c.name;
  }
  // A schedule larger than the card is refused for what it is, not as a lowering failure.
  const auto off_card = timeline_trace(s, lowered.exchanges, lowered.programs, exchange::Topology{{0, 1}}, {});
  ASSERT_FALSE(off_card);
  EXPECT_EQ(off_card.error(), CompileError::graph("the schedule has 4 tiles, more than the 2 tiles of the card"));
}

TEST(TimelineTrace, EncoderTilesAreGroupedByCardRow) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule) << schedule.error();
  ASSERT_EQ(testing::verification_failures(*schedule), "");
  TraceOptions options;
  options.names = PlanNames::from_graph(*graph);
  const Json trace = traced(*schedule, options);
  ASSERT_EQ(format_problem(trace), "");
  // Every tile has a named track inside the process of its card row, and the rows are named.
  std::map<int, std::string> processes;
  std::map<int, int> track_process;
  for (const Json& e : events_of(trace, "M")) {
    // Each process id gets a `process_name` metadata event; thread names outside process 0 map
    // each tile to its process.
    if (e["name"] == "process_name") processes[e["pid"]] = e["args"]["name"];
    if (e["name"] == "thread_name" && e["pid"] != 0) track_process[e["tid"]] = e["pid"];
  }
  // The encoder's schedule uses 64 tiles, and every one of them must have a named track.
  ASSERT_EQ(track_process.size(), 64U);
  for (const auto& [tile, pid] : track_process) {
    EXPECT_EQ(pid, row_process(static_cast<std::uint16_t>(tile))) << "tile " << tile;
    // Row names count from 0 while process ids count from 1, because process 0 is the phase track.
    EXPECT_EQ(processes[pid], "tile row " + std::to_string(pid - 1));
  }
  // One compute slice per kernel command, named by the graph's operation.
  std::size_t commands = 0;
  for (const Phase& phase : schedule->phases) {
    if (phase.is_compute()) commands += phase.compute()->commands.size();
  }
  std::size_t slices = 0;
  for (const Json& e : events_of(trace, "X", "compute")) {
    if (e["pid"] == 0) continue;
    ++slices;
    // The operation id in a slice's args indexes the graph's operations, so the slice name must
    // equal that operation's name.
    EXPECT_EQ(e["name"], graph->ops.at(e["args"]["op"].get<std::size_t>()).name);
  }
  EXPECT_EQ(slices, commands);
}

}  // namespace
}  // namespace ovu::inspect
