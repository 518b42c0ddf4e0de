// The schedule document's JSON on the lowered 1024^3 FP32 GEMM of the whole card: writing it
// streamed (bytes per second, and the peak memory it adds to the plan) and reading it back.
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "card_workloads.hpp"
#include "ovu/exchange/topology.hpp"
#include "ovu/gemm/blocked.hpp"
#include "ovu/io/schedule_json.hpp"

namespace ovu {
namespace {

// A stream that counts what it is given and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  std::uint64_t bytes = 0;

 protected:
  std::streamsize xsputn(const char* /*data*/, std::streamsize count) override {
    bytes += static_cast<std::uint64_t>(count);
    return count;
  }
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

struct LoweredGemm {
  Schedule schedule;
  io::LoweredPrograms lowered;
};

const LoweredGemm& lowered_gemm_1024() {
  static const LoweredGemm gemm = [] {
    auto plan = plan_blocked_gemm(bench::card_square(1024));
    const exchange::Topology card = exchange::Topology::k770();
    auto exchanges = plan->schedule.lower_exchanges(card);
    auto programs = plan->schedule.lower_tile_programs(*exchanges);
    return LoweredGemm{std::move(plan->schedule), io::LoweredPrograms{std::move(*exchanges), std::move(*programs)}};
  }();
  return gemm;
}

void BM_WriteLoweredGemmJson(benchmark::State& state) {
  const LoweredGemm& gemm = lowered_gemm_1024();
  const double before = bench::peak_rss_mib();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer buffer;
    std::ostream stream(&buffer);
    io::JsonWriter writer(stream);
    io::write_schedule_json(writer, io::DocumentView(gemm.schedule, &gemm.lowered));
    bytes = buffer.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["document_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_added_MiB"] = bench::peak_rss_mib() - before;
}
BENCHMARK(BM_WriteLoweredGemmJson)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadLoweredGemmJson(benchmark::State& state) {
  const std::string text = io::export_schedule_json(io::DocumentView(lowered_gemm_1024().schedule, &lowered_gemm_1024().lowered));
  const double before = bench::peak_rss_mib();
  for (auto _ : state) {
    auto document = io::import_schedule_json(text);
    if (!document) state.SkipWithError("the document does not read back");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
  // What reading adds beyond the text and the plan, against the document's size.
  state.counters["peak_added_per_document_byte"] =
      (bench::peak_rss_mib() - before) * 1048576.0 / static_cast<double>(text.size());
}
BENCHMARK(BM_ReadLoweredGemmJson)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ovu
