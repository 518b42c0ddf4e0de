/*
 * Tests the schedule JSON format through export_schedule_json and import_schedule_json. Documents
 * must survive export, import and re-export unchanged, including lowered exchange and tile
 * programs, optional names and alias targets, and sections given in any order. Malformed, hostile
 * or edited documents must be refused with a single message that names the first bad field by its
 * JSON path. A fuzz test rewrites numbers at random and requires that whatever imports can be
 * verified deterministically and lowered or refused without failing. Most cases start from one
 * small hand-built schedule, lowered for the k770 topology.
 */
#include "ovu/io/schedule_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>

#include "ovu/compile.hpp"
#include "ovu/encoder/encoder.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/random.hpp"
#include "ovu/testing/verified.hpp"
#include "ovu/verify/verify.hpp"

namespace ovu::io {
namespace {

using Json = nlohmann::json;

// Lowers both the exchanges and the tile programs for the k770 card. A failure is reported to the
// test, but empty lists are still returned so the caller can go on.
LoweredPrograms lower(const Schedule& s) {
  const exchange::Topology card = exchange::Topology::k770();
  auto exchanges = s.lower_exchanges(card);
  auto programs = s.lower_tile_programs(card);
  EXPECT_TRUE(exchanges && programs);
  return LoweredPrograms{exchanges.value_or(std::vector<LoweredExchangePhase>{}),
                         programs.value_or(std::vector<LoweredTileProgram>{})};
}

// A small schedule using every variant the format spells out: each sharding, both phase kinds,
// both allocation kinds, a resident end, arguments, metadata, a staged input, an idle tile.
Schedule small_schedule() {
  // One specialization key is shared by every command; its operation "add_f16" is what the
  // step-operation error case expects.
  const SpecializationKey key{"add_f16", {4, 64}, 6, "body", 8};
  Schedule s;
  // Three tiles, but only tiles 0 and 1 get commands, so tile 2 is idle in every phase.
  s.tile_count = 3;
  s.layouts = {Layout{TensorId{0}, {0, 1}, Sharding::Replicated, 16}, Layout{TensorId{1}, {0}, Sharding::Rows, 8},
               Layout{TensorId{2}, {1}, Sharding::Columns, 4}, Layout{TensorId{3}, {0}, Sharding::Heads, 64}};
  // Phase 0 is compute for op 7, phase 1 exchanges tensor 0 from tile 0 to tile 1, and phase 2 is
  // compute for op 8 with one command on tile 1 and one on tile 0.
  s.phases = {
      Phase::Compute{OpId{7}, {KernelCommand{0, TensorId{0}, {TensorId{1}}, {4, 0, 4}, key, {{"label", "x = f(w)"}}}}},
      Phase::Exchange{{Transfer{0, 1, TensorId{0}, 256}}},
      Phase::Compute{OpId{8}, {KernelCommand{1, TensorId{2}, {TensorId{0}}, {}, key, {}},
                               KernelCommand{0, TensorId{3}, {TensorId{0}, TensorId{1}}, {1, 2}, key,
                                             {{"block", "0,1"}, {"bytes", "256"}}}}},
  };
  // Entry 0 stays resident, and entry 2 is tile 1's staging copy for exchange phase 1. The error
  // tables edit these entries by index, so reordering them changes the expected messages.
  s.allocations = {
      Allocation{TensorId{1}, 0, 0x60400, 256, 0, RESIDENT, AllocationKind::home()},
      Allocation{TensorId{0}, 0, 0x60000, 256, 0, 3, AllocationKind::home()},
      Allocation{TensorId{0}, 1, 0x50000, 256, 1, 2, AllocationKind::exchange_staging(1)},
      Allocation{TensorId{2}, 1, 0x60000, 256, 2, 3, AllocationKind::home()},
      Allocation{TensorId{3}, 0, 0x60100, 256, 2, 3, AllocationKind::home()},
  };
  // Peak entries exist only for tiles 0 and 1; the duplicate-peak case sets entry 1's tile to 0.
  s.peak_sram = {{0, 0x10500}, {1, 0x10100}};
  return s;
}

ScheduleDocument small_document() {
  // The schedule is built first and then lowered, since lower takes the document's own schedule.
  ScheduleDocument document{small_schedule(), std::nullopt};
  document.lowered = lower(document.schedule);
  return document;
}

// The four documents are a lowered small one, the same without lowered programs, a compiled
// encoder with its lowering, and a default-constructed empty one. Each must import equal to what
// was exported and re-export to identical text.
TEST(ScheduleJson, DocumentsRoundTripUnchanged) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  const auto compiled = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(compiled) << compiled.error();
  // The small schedule must pass the verifier, so the error tables below start from a document
  // with no faults of its own.
  EXPECT_EQ(testing::verification_failures(small_schedule()), "");
  const std::vector<ScheduleDocument> documents = {
      small_document(),
      ScheduleDocument{small_schedule(), std::nullopt},
      ScheduleDocument{*compiled, lower(*compiled)},
      ScheduleDocument{},
  };
  for (const ScheduleDocument& document : documents) {
    const std::string text = export_schedule_json(document);
    const auto imported = import_schedule_json(text);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, document);
    EXPECT_EQ(export_schedule_json(*imported), text);
  }
}

// An imported plan holds each exchange program once, as a lowered one does; a step whose words
// differ from its epoch's row keeps them, for the verifier to report.
TEST(ScheduleJson, ImportedExchangeStepsShareTheirEpochsRows) {
  ScheduleDocument document = small_document();
  // Tile 2 takes part in phase 1 only as an idle tile; its exchange step is replaced with words of
  // its own.
  LoweredTileStep& changed = document.lowered->tile_programs.at(2).steps.at(1);
  ASSERT_NE(changed.exchange(), nullptr);
  changed = LoweredTileStep::Exchange{1, 0, {0x40C00000, 0x41800001, 0x43A00000}};
  const auto imported = import_schedule_json(export_schedule_json(document));
  ASSERT_TRUE(imported) << imported.error();
  const LoweredExchangeEpoch& epoch = imported->lowered->exchange_phases.at(0).epochs.at(0);
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    const ProgramWords& row = imported->lowered->tile_programs.at(tile).steps.at(1).exchange()->row;
    // Tiles 0 and 1 must reuse the epoch's row storage rather than hold copies. Tile 2's differing
    // words must be kept as written, not replaced by the idle row.
    if (tile < 2) {
      EXPECT_TRUE(row.shares_words_with(epoch.tile_rows.at(tile))) << "tile " << tile;
    } else {
      EXPECT_FALSE(row.shares_words_with(idle_exchange_words()));
      EXPECT_EQ(row, (std::vector<std::uint32_t>{0x40C00000, 0x41800001, 0x43A00000}));
    }
  }
  // Without the edit, tile 2's exchange step reads back sharing the idle exchange words.
  const auto unchanged = import_schedule_json(export_schedule_json(small_document()));
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_TRUE(unchanged->lowered->tile_programs.at(2).steps.at(1).exchange()->row.shares_words_with(idle_exchange_words()));
}

TEST(ScheduleJson, ResidentEndIsSpelledOutAndReadEitherWay) {
  const Json json = Json::parse(export_schedule_json(small_document()));
  // Allocation 0 is the resident one, written as the word "resident".
  EXPECT_EQ(json["allocations"][0]["live_until"], "resident");
  Json numeric = json;
  // The numeric value of RESIDENT must be accepted on import as well.
  numeric["allocations"][0]["live_until"] = RESIDENT;
  const auto imported = import_schedule_json(numeric.dump());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->schedule.allocations[0].live_until, RESIDENT);
}

// An alias records its target as "alias_of", written only when set: documents written before
// the field existed read back unchanged, with no alias.
TEST(ScheduleJson, AliasTargetIsOptionalAndRoundTrips) {
  ScheduleDocument document{small_schedule(), std::nullopt};
  const Json plain = Json::parse(export_schedule_json(document));
  // Allocation 3 has no alias, so the key is absent.
  EXPECT_FALSE(plain["allocations"][3].contains("alias_of"));
  document.schedule.allocations[3].alias_of = TensorId{9};
  const std::string text = export_schedule_json(document);
  EXPECT_EQ(Json::parse(text)["allocations"][3]["alias_of"], 9);
  const auto imported = import_schedule_json(text);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, document);
  Json wrong = Json::parse(text);
  // An id given as text is refused; the message names the path and the accepted range.
  wrong["allocations"][3]["alias_of"] = "9";
  const auto refused = import_schedule_json(wrong.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "allocations[3].alias_of: expected an unsigned integer of at most 18446744073709551615, got \"9\"");
}

TEST(ScheduleJson, UnknownTopLevelSectionsAreIgnored) {
  Json json = Json::parse(export_schedule_json(small_document()));
  // An unknown section with its own content must not change what is imported.
  json["placements"] = Json::array({Json{{"tensor", 3}}});
  const auto imported = import_schedule_json(json.dump());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, small_document());
}

// The long lists are read element by element while the text is parsed; the sections still
// belong to their keys in any order, and nested lists of the same names are not mistaken for them.
TEST(ScheduleJson, SectionsReadInAnyOrder) {
  const Json exported = Json::parse(export_schedule_json(small_document()));
  nlohmann::ordered_json reordered;
  // "extra" comes first and holds lists named like real sections, which must not be read as the
  // top-level ones.
  reordered["extra"] = Json{{"phases", Json::array({1, 2})}, {"allocations", Json::array({Json::object()})}};
  // The real sections are copied in an order unlike the exported one.
  for (const char* key : {"tile_programs", "allocations", "lowered_exchange_phases", "peak_sram", "phases", "layouts",
                          "tile_count"}) {
    reordered[key] = exported[key];
  }
  // dump(1) adds line breaks and indentation, so whitespace between elements is exercised too.
  const auto imported = import_schedule_json(reordered.dump(1));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, small_document());

  // A section of the wrong type is still refused, with its value shown.
  reordered["phases"] = Json{{"kind", "compute"}};
  const auto refused = import_schedule_json(reordered.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "phases: expected a list, got {\"kind\":\"compute\"}");
}

struct BadDocument {
  std::string name;
  std::function<void(Json&)> edit;
  std::string error;  // the error's text
};

// Names are written only when the document has any, so documents without them read back with
// none; a name list is checked like every other field.
TEST(ScheduleJson, NamesAreOptionalAndRoundTrip) {
  ScheduleDocument document = small_document();
  // With no names, the key is left out entirely.
  EXPECT_FALSE(Json::parse(export_schedule_json(document)).contains("names"));
  document.names.tensors = {{TensorId{0}, "x"}, {TensorId{3}, "A[0,1]"}};
  document.names.operations = {{OpId{8}, "attention"}};
  const std::string text = export_schedule_json(document);
  const Json json = Json::parse(text);
  // Each name is written as an object of id and name, in insertion order, so index 1 is tensor 3.
  EXPECT_EQ(json["names"]["tensors"][1], (Json{{"tensor", 3}, {"name", "A[0,1]"}}));
  const auto imported = import_schedule_json(text);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, document);
  EXPECT_EQ(export_schedule_json(*imported), text);

  // Each row edits a fresh copy of the named document and states the exact error expected.
  const std::vector<BadDocument> table = {
      {"names not an object", [](Json& j) { j["names"] = 3; }, "names: expected an object, got 3"},
      {"missing operations", [](Json& j) { j["names"].erase("operations"); }, "names.operations: missing"},
      {"tensor named twice", [](Json& j) { j["names"]["tensors"][1]["tensor"] = 0; },
       "names.tensors[1].tensor: tensor 0 is named twice"},
      {"name not text", [](Json& j) { j["names"]["operations"][0]["name"] = 1; },
       "names.operations[0].name: expected a string, got 1"},
      {"unknown key", [](Json& j) { j["names"]["tensors"][0]["label"] = "y"; }, "names.tensors[0].label: unknown key"},
  };
  for (const BadDocument& bad : table) {
    Json edited = json;
    bad.edit(edited);
    const auto refused = import_schedule_json(edited.dump());
    ASSERT_FALSE(refused) << bad.name;
    EXPECT_EQ(refused.error().text(), bad.error) << bad.name;
  }
}

TEST(ScheduleJson, FirstBadFieldIsNamedByItsPath) {
  // Reaches a nested value by JSON pointer, so rows can edit deep fields in one expression.
  const auto at = [](Json& json, const char* pointer) -> Json& { return json[Json::json_pointer(pointer)]; };
  const std::vector<BadDocument> table = {
      {"document not an object", [](Json& j) { j = Json::array(); }, "document: expected an object, got []"},
      {"missing tile count", [](Json& j) { j.erase("tile_count"); }, "tile_count: missing"},
      {"tile count beyond 16 bits", [](Json& j) { j["tile_count"] = 70000; },
       "tile_count: expected an unsigned integer of at most 65535, got 70000"},
      {"negative end", [&](Json& j) { at(j, "/allocations/1/live_until") = -1; },
       "allocations[1].live_until: expected an unsigned integer or \"resident\", got -1"},
      {"fractional size", [&](Json& j) { at(j, "/allocations/2/size") = 1.5; },
       "allocations[2].size: expected an unsigned integer of at most 4294967295, got 1.5"},
      {"address as text", [&](Json& j) { at(j, "/allocations/0/address") = "0x60400"; },
       "allocations[0].address: expected an unsigned integer of at most 4294967295, got \"0x60400\""},
      {"misspelt field", [&](Json& j) {
         // Moves the value to a misspelt key, so the only fault is the unknown key and not a
         // missing field.
         Json& a = at(j, "/allocations/3");
         a["live_untl"] = a["live_until"];
         a.erase("live_until");
       },
       "allocations[3].live_untl: unknown key"},
      {"unknown allocation kind", [&](Json& j) { at(j, "/allocations/2/kind/type") = "heap"; },
       "allocations[2].kind.type: expected \"home\" or \"exchange_staging\", got \"heap\""},
      {"staging kind without phase", [&](Json& j) { at(j, "/allocations/2/kind").erase("phase"); },
       "allocations[2].kind.phase: missing"},
      {"unknown sharding", [&](Json& j) { at(j, "/layouts/3/sharding") = "Diagonal"; },
       "layouts[3].sharding: expected \"Replicated\", \"Rows\", \"Columns\" or \"Heads\", got \"Diagonal\""},
      {"tile list of text", [&](Json& j) { at(j, "/layouts/0/tiles") = "0,1"; },
       "layouts[0].tiles: expected a list, got \"0,1\""},
      {"phase out of place", [&](Json& j) { at(j, "/phases/1/index") = 5; },
       "phases[1].index: is 5, the phase's position is 1"},
      {"unknown phase kind", [&](Json& j) { at(j, "/phases/0/kind") = "wait"; },
       "phases[0].kind: expected \"compute\" or \"exchange\", got \"wait\""},
      {"exchange phase with commands", [&](Json& j) { at(j, "/phases/1/commands") = Json::array(); },
       "phases[1].commands: unknown key"},
      {"worker count beyond 8 bits", [&](Json& j) { at(j, "/phases/2/commands/1/specialization/worker_count") = 300; },
       "phases[2].commands[1].specialization.worker_count: expected an unsigned integer of at most 255, got 300"},
      {"metadata value not text", [&](Json& j) { at(j, "/phases/0/commands/0/metadata/label") = 3; },
       "phases[0].commands[0].metadata.label: expected a string, got 3"},
      {"transfer without bytes", [&](Json& j) { at(j, "/phases/1/transfers/0").erase("bytes"); },
       "phases[1].transfers[0].bytes: missing"},
      {"peak listed twice", [&](Json& j) { at(j, "/peak_sram/1/tile") = 0; },
       "peak_sram[1].tile: tile 0 has an earlier entry"},
      {"lowered exchanges without tile programs", [](Json& j) { j.erase("tile_programs"); },
       "tile_programs: missing, though the document has \"lowered_exchange_phases\""},
      {"short sender row",
       [&](Json& j) { at(j, "/lowered_exchange_phases/0/epochs/0/groups/0/sender").erase(0); },
       "lowered_exchange_phases[0].epochs[0].groups[0].sender: a row has 9 words, this one 8"},
      {"word too wide", [&](Json& j) { at(j, "/lowered_exchange_phases/0/epochs/0/tile_rows/0/words/1") = "0x123456789"; },
       "lowered_exchange_phases[0].epochs[0].tile_rows[0].words[1]: expected a 32-bit word as a string \"0x\" and 1 "
       "to 8 hexadecimal digits, got \"0x123456789\""},
      {"word without prefix", [&](Json& j) { at(j, "/tile_programs/1/steps/1/row/0") = "41800003"; },
       "tile_programs[1].steps[1].row[0]: expected a 32-bit word as a string \"0x\" and 1 to 8 hexadecimal digits, "
       "got \"41800003\""},
      {"tile program listed twice",
       [&](Json& j) { at(j, "/lowered_exchange_phases/0/epochs/0/tile_rows/1/tile") = 0; },
       "lowered_exchange_phases[0].epochs[0].tile_rows[1].tile: tile 0 has an earlier program"},
      {"unknown addressing",
       [&](Json& j) { at(j, "/lowered_exchange_phases/0/epochs/0/groups/0/addressing") = "indirect"; },
       "lowered_exchange_phases[0].epochs[0].groups[0].addressing: expected \"absolute\" or \"relative\", got "
       "\"indirect\""},
      {"step operation disagreeing with its kernel",
       [&](Json& j) { at(j, "/tile_programs/0/steps/0/operation") = "matmul"; },
       "tile_programs[0].steps[0].operation: is \"matmul\", the specialization's operation is \"add_f16\""},
      {"unknown step kind", [&](Json& j) { at(j, "/tile_programs/2/steps/0/kind") = "sleep"; },
       "tile_programs[2].steps[0].kind: expected \"compute\", \"exchange\" or \"idle\", got \"sleep\""},
      // A compute step runs the schedule's command in its place and must say what that command is.
      {"step output other than its command's", [&](Json& j) { at(j, "/tile_programs/0/steps/0/output") = 3; },
       "tile_programs[0].steps[0]: does not match command 0 of phase 0, the tile's command it runs"},
      {"step notes other than its command's", [&](Json& j) { at(j, "/tile_programs/0/steps/2/metadata/bytes") = "512"; },
       "tile_programs[0].steps[2]: does not match command 1 of phase 2, the tile's command it runs"},
      {"step op other than its phase's", [&](Json& j) { at(j, "/tile_programs/1/steps/2/op") = 7; },
       "tile_programs[1].steps[2]: does not match command 0 of phase 2, the tile's command it runs"},
      {"compute step in an exchange phase", [&](Json& j) { at(j, "/tile_programs/1/steps/2/phase") = 1; },
       "tile_programs[1].steps[2].phase: 1 is not a compute phase"},
      {"compute step on a tile without a command",
       [&](Json& j) { at(j, "/tile_programs/2/steps/2") = at(j, "/tile_programs/1/steps/2"); },
       "tile_programs[2].steps[2]: is tile 2's compute step 1 in phase 2, which has 0 commands on the tile"},
  };
  // Every row edits its own copy of the sound exported document, so exactly one fault is present
  // each time.
  const Json sound = Json::parse(export_schedule_json(small_document()));
  for (const BadDocument& bad : table) {
    Json json = sound;
    bad.edit(json);
    const auto imported = import_schedule_json(json.dump());
    ASSERT_FALSE(imported) << bad.name;
    // All import refusals are reported with the Graph error kind.
    EXPECT_EQ(imported.error().kind(), CompileErrorKind::Graph) << bad.name;
    EXPECT_EQ(imported.error().text(), bad.error) << bad.name;
  }
}

TEST(ScheduleJson, TextThatIsNotJsonIsRefusedWithItsPosition) {
  // Empty text, text cut off mid-object and text with trailing content are all refused by the
  // parser, with a line and column.
  for (const std::string_view text : {"", "{\"tile_count\": 4,", "{\"tile_count\": 4} trailing"}) {
    const auto imported = import_schedule_json(text);
    ASSERT_FALSE(imported) << text;
    EXPECT_TRUE(imported.error().text().starts_with("document: not JSON: ")) << imported.error();
    EXPECT_NE(imported.error().text().find("line 1, column"), std::string::npos) << imported.error();
  }
  // Inside a value the message names the path where the text broke off.
  const auto imported = import_schedule_json("{\"layouts\": [1, 2");
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().text().starts_with("layouts[2]: not JSON: ")) << imported.error();
}

// The sound small document as text, with `edit` applied to the text.
std::string edited_text(const std::function<void(std::string&)>& edit) {
  std::string text = export_schedule_json(small_document());
  edit(text);
  return text;
}

// Replaces the first `from` of `text` with `to`.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  // The test fails if `from` does not occur in the text.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

struct BadText {
  std::string name;
  std::string text;
  std::string error;
};

// Hostile texts: what the parser cannot hold, values nested past the bound, repeated keys, huge
// names. Each is refused with one short message at its path, never with an exception.
TEST(ScheduleJson, HostileTextsAreRefusedAtTheirPath) {
  // deep nests 100000 lists; just_under nests 63, inside the bound, so only the type check refuses
  // it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string just_under = std::string(63, '[') + std::string(63, ']');
  // A 1 MiB name checks that refusals cut long values instead of copying them into the message.
  const std::string long_name(1 << 20, 'R');
  // Values and keys in messages are cut to 40 characters followed by "...". For example, the
  // 400-digit integer shows as a 1 and 39 zeros.
  const std::vector<BadText> table = {
      {"number beyond double", "{\"tile_count\": 1e400}", "tile_count: number out of range: 1e400"},
      {"negative number beyond double", edited_text([](std::string& t) {
         replace_first(t, "\"size\": 256", "\"size\": -1e400");
       }),
       "allocations[0].size: number out of range: -1e400"},
      {"number in a list beyond double", "{\"layouts\": [{\"tiles\": [0, 1E+999]}]}",
       "layouts[0].tiles[1]: number out of range: 1E+999"},
      {"integer of 400 digits", "{\"tile_count\": 1" + std::string(400, '0') + "}",
       "tile_count: number out of range: 1000000000000000000000000000000000000000..."},
      {"nesting past the bound", "{\"tile_count\": " + deep + "}",
       "tile_count" + [] {
         // The expected path descends 63 first elements below tile_count, to where the 64-level
         // bound is crossed.
         std::string levels;
         for (int i = 0; i < 63; ++i) levels += "[0]";
         return levels;
       }() + ": nested deeper than 64 levels"},
      {"nesting inside the bound, wrong type", "{\"tile_count\": " + just_under + "}",
       "tile_count: expected an unsigned integer of at most 65535, got " + std::string(40, '[') + "..."},
      {"duplicate key", edited_text([](std::string& t) { replace_first(t, "\"tile_count\": 3,", "\"tile_count\": 3, \"tile_count\": 4,"); }),
       "tile_count: duplicate key"},
      {"duplicate key in a record", edited_text([](std::string& t) {
         replace_first(t, "\"size\": 256", "\"size\": 256, \"size\": 512");
       }),
       "allocations[0].size: duplicate key"},
      {"negative zero", edited_text([](std::string& t) { replace_first(t, "\"tile_count\": 3", "\"tile_count\": -0"); }),
       "tile_count: expected an unsigned integer of at most 65535, got -0"},
      {"huge sharding name", edited_text([&](std::string& t) {
         replace_first(t, "\"Replicated\"", "\"" + long_name + "\"");
       }),
       "layouts[0].sharding: expected \"Replicated\", \"Rows\", \"Columns\" or \"Heads\", got "
       "\"RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR..."},
      {"huge kind in an object", edited_text([&](std::string& t) {
         replace_first(t, "\"exchange_staging\"", "\"" + long_name + "\"");
       }),
       "allocations[2].kind.type: expected \"home\" or \"exchange_staging\", got "
       "\"RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR..."},
  };
  for (const BadText& bad : table) {
    const auto imported = import_schedule_json(bad.text);
    ASSERT_FALSE(imported) << bad.name;
    EXPECT_EQ(imported.error().kind(), CompileErrorKind::Graph) << bad.name;
    EXPECT_EQ(imported.error().text(), bad.error) << bad.name;
  }
}

TEST(ScheduleJson, UnknownKeysAreCutInTheirPath) {
  // A 1000-character key appears in the path cut to 40 characters and "...".
  const std::string name(1000, 'k');
  const auto imported = import_schedule_json(edited_text([&](std::string& t) {
    replace_first(t, "\"size\": 256", "\"size\": 256, \"" + name + "\": 1");
  }));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().text(), "allocations[0]." + std::string(40, 'k') + "...: unknown key");
}

// Pointers to every number and every instruction word of a document.
void collect_leaves(const Json& json, const Json::json_pointer& at, std::vector<Json::json_pointer>& leaves) {
  // Collects unsigned numbers and "0x" word strings, the leaves the fuzz test may rewrite.
  if (json.is_number_unsigned() || (json.is_string() && json.get_ref<const std::string&>().starts_with("0x"))) {
    leaves.push_back(at);
  } else if (json.is_array()) {
    for (std::size_t i = 0; i < json.size(); ++i) collect_leaves(json[i], at / i, leaves);
  } else if (json.is_object()) {
    for (const auto& [key, value] : json.items()) collect_leaves(value, at / key, leaves);
  }
}

// A document read from anywhere may hold any numbers. Whatever the import accepts, the verifier
// judges without failing, and the schedule either lowers or is refused with an error.
TEST(ScheduleJson, ImportedDocumentsWithArbitraryNumbersAreJudgedWithoutFailing) {
  const Json sound = Json::parse(export_schedule_json(small_document()));
  std::vector<Json::json_pointer> leaves;
  collect_leaves(sound, Json::json_pointer(), leaves);
  // A fixed seed keeps the rounds the same on every run.
  std::mt19937_64 rng(0xF0CACC1A5EEDULL);
  // Rewrites draw either from this list of fixed values or uniformly from the 32-bit range.
  const std::vector<std::uint64_t> interesting = {0,      1,          2,          3,         4,     0xFFFF,
                                                  0x5000, 0x50000,    0xE7FFC,    0xE8000,   1472,  0xFFFFFFFF,
                                                  RESIDENT - 1, RESIDENT};
  const exchange::Topology card = exchange::Topology::k770();
  int judged = 0;
  for (int round = 0; round < 200; ++round) {
    Json json = sound;
    // One to three leaves are changed per round; uniform takes inclusive bounds, so index size - 1
    // is the last leaf.
    const auto edits = uniform(rng, 1, 3);
    for (std::uint64_t e = 0; e < edits; ++e) {
      const auto& leaf = leaves[uniform(rng, 0, leaves.size() - 1)];
      Json& value = json[leaf];
      const std::uint64_t number = uniform(rng, 0, 1) == 0 ? interesting[uniform(rng, 0, interesting.size() - 1)]
                                                           : uniform(rng, 0, 0xFFFFFFFF);
      // Word leaves stay words, cut to 32 bits, and number leaves take the raw number. Values
      // outside a field's range make the import refuse, and that round is skipped.
      value = value.is_string() ? Json(fmt::format("0x{:x}", number & 0xFFFFFFFF)) : Json(number);
    }
    const auto document = import_schedule_json(json.dump());
    if (!document) continue;
    ++judged;
    // Runs both the schedule verifier and the lowered-program verifier and merges their findings.
    // It is called twice to check that the result is the same each time.
    const auto judge = [&] {
      VerifyReport report = verify(document->schedule);
      const VerifyReport programs = verify_lowered(document->schedule, card, document->lowered->exchange_phases,
                                                   document->lowered->tile_programs);
      report.findings.insert(report.findings.end(), programs.findings.begin(), programs.findings.end());
      return report;
    };
    EXPECT_EQ(judge(), judge());
    // Lowering the imported schedule may fail; it only has to return an error rather than crash,
    // and its output is verified when it succeeds.
    if (const auto exchanges = document->schedule.lower_exchanges(card)) {
      if (const auto tile_programs = document->schedule.lower_tile_programs(card)) {
        (void)verify_lowered(document->schedule, card, *exchanges, *tile_programs);
      }
    }
  }
  // More than 50 of the 200 rounds must import, so the verifier really sees edited documents.
  EXPECT_GT(judged, 50);
}

}  // namespace
}  // namespace ovu::io
