/*
 * Reads schedule documents from disk, writes documents to a file or to standard output, and lowers
 * schedules on the k770 topology in two timed stages. Reading loads the whole file into a string
 * before import_schedule_json parses it. Writing to a real file runs inside a Stage that reports
 * the path and byte count and is cancelled on any open or write error; writing to standard output
 * uses no Stage and prints no "wrote" line. lower_on_card lowers the exchanges first, because the
 * tile programs are built from them, and takes its thread count from file-local state set by
 * set_lowering_threads.
 */
#include "schedule_file.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "ovu/exchange/topology.hpp"
#include "ovu/lowering/allocation_index.hpp"
#include "progress.hpp"

namespace ovu::tool {

std::optional<io::ScheduleDocument> read_schedule_file(const std::string& path, std::ostream& err) {
  std::error_code error;
  // The error_code forms report failures through error rather than throwing.
  if (std::filesystem::is_directory(path, error)) {
    fmt::print(err, "error: {}: is a directory, not a schedule JSON file\n", path);
    return std::nullopt;
  }
  // The text is read into one string sized up front where the file's size is known, so reading
  // holds the document once.
  std::ifstream file(path, std::ios::binary);
  std::string text;
  if (file) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Only a regular file whose size could be read gets a reservation; for a pipe or when
    // file_size fails the string simply grows.
    if (!error && std::filesystem::is_regular_file(path, error)) text.reserve(static_cast<std::size_t>(size));
    std::array<char, 1 << 16> chunk{};
    // The last read of a partial chunk fails yet sets gcount, so those bytes are still appended: a
    // 70000-byte file reads 65536 bytes, then 4464 with a failing read, then stops when gcount is
    // 0.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    }
  }
  // A complete read ends at end of file; a file that never opened never reaches it and so is
  // refused here too, as is one with a bad stream.
  if (!file.eof() || file.bad()) {
    fmt::print(err, "error: {}: cannot read the file\n", path);
    return std::nullopt;
  }
  auto document = io::import_schedule_json(text);
  if (!document) {
    fmt::print(err, "error: {}: {}\n", path, document.error().text());
    return std::nullopt;
  }
  return std::move(*document);
}

bool write_document_text(const std::string& path, const std::string& text, std::string_view what, std::ostream& out,
                         std::ostream& err) {
  if (path == STANDARD_OUTPUT) {
    // The document is the whole of standard output; the command prints its report on `out`, which
    // the program points at standard error for this case.
    std::cout << text;
    std::cout.flush();
    if (!std::cout) {
      fmt::print(err, "error: failed writing the {} to standard output\n", what);
      return false;
    }
    return true;
  }
  Stage stage("writing " + std::string(what), "wrote");
  std::ofstream file(path);
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  file << text;
  // Closing before the check makes buffered-write failures visible in the stream state.
  file.close();
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  stage.finish({log::field("file", path), log::field("bytes", text.size())});
  fmt::print(out, "\nwrote {} to {}\n", what, path);
  return true;
}

bool write_json_document(const std::string& path, std::string_view what, std::ostream& out, std::ostream& err,
                         const std::function<void(io::JsonWriter&)>& write) {
  if (path == STANDARD_OUTPUT) {
    // The document is the whole of standard output; the command prints its report on `out`, which
    // the program points at standard error for this case.
    {
      io::JsonWriter writer(std::cout);
      write(writer);
      writer.finish();
    }
    std::cout.flush();
    if (!std::cout) {
      fmt::print(err, "error: failed writing the {} to standard output\n", what);
      return false;
    }
    return true;
  }
  Stage stage("writing " + std::string(what), "wrote");
  std::ofstream file(path, std::ios::binary);
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: cannot open {} for writing\n", path);
    return false;
  }
  std::uint64_t bytes = 0;
  {
    // The byte count is read before the writer goes out of scope, and the writer is gone before
    // the file is closed.
    io::JsonWriter writer(file);
    write(writer);
    writer.finish();
    bytes = writer.bytes_written();
  }
  file.close();
  if (!file) {
    stage.cancel();
    fmt::print(err, "error: failed writing {}\n", path);
    return false;
  }
  stage.finish({log::field("file", path), log::field("bytes", bytes)});
  fmt::print(out, "\nwrote {} to {}\n", what, path);
  return true;
}

bool write_schedule_file(const std::string& path, const io::DocumentView& document, std::ostream& out,
                         std::ostream& err) {
  return write_json_document(path, "schedule JSON", out, err, [&](io::JsonWriter& writer) {
    writer.begin_object();
    io::write_document_members(writer, document);
    writer.end_object();
  });
}

namespace {

// File-local and read by every lower_on_card call; 0 is passed through to the tile-program
// lowering unchanged.
unsigned lowering_threads = 1;

}  // namespace

void set_lowering_threads(unsigned threads) { lowering_threads = threads; }

Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule) {
  // The temporary index lives until this call returns, which covers both lowering stages.
  return lower_on_card(schedule, AllocationIndex(schedule.allocations));
}

Result<io::LoweredPrograms> lower_on_card(const Schedule& schedule, const AllocationIndex& index) {
  const exchange::Topology card = exchange::Topology::k770();
  // If a lowering returns early with an error, the stage's destructor clears the progress line
  // without an event.
  Stage exchange_stage("lowering exchanges", "lowered exchanges");
  // One allocation index serves both stages.
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredExchangePhase> exchanges, lower_exchanges(schedule, card, index));
  std::size_t epochs = 0;
  for (const LoweredExchangePhase& phase : exchanges) epochs += phase.epochs.size();
  exchange_stage.finish({log::field("phases", exchanges.size()), log::field("epochs", epochs)});
  Stage program_stage("lowering tile programs", "lowered tile programs");
  OVU_ASSIGN_OR_RETURN(std::vector<LoweredTileProgram> programs, lower_tile_programs(schedule, exchanges, index, lowering_threads));
  std::size_t steps = 0;
  for (const LoweredTileProgram& program : programs) steps += program.steps.size();
  program_stage.finish({log::field("tiles", programs.size()), log::field("steps", steps)});
  return io::LoweredPrograms{std::move(exchanges), std::move(programs)};
}

}  // namespace ovu::tool
