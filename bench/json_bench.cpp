// Parse and write speed of a stored record of about 1 MiB: a session transcript with nested tool calls,
// mixed-script text with escapes, integers and floats.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "json_record.h"

namespace {

using oxv::Json;

// Built on the first call and shared read-only after that. Every benchmark calls this before its
// timed loop, so building the record is never measured.
const Json& bench_doc() {
  static const Json doc = oxv_bench::bench_transcript();
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = oxv::json::compact(bench_doc());
  for (auto _ : state) {
    // The parsed value dies at the end of each round, so freeing its tree is timed along with the
    // parse.
    auto v = oxv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

// Takes the same text as BM_JsonParse, so the gap between the two times is the cost of refusing
// repeated keys.
void BM_JsonParseRefusingRepeats(benchmark::State& state) {
  const std::string text = oxv::json::compact(bench_doc());
  for (auto _ : state) {
    auto v = oxv::json::parse(text, {.repeated = oxv::json::RepeatedKeys::kRefuse});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseRefusingRepeats)->Unit(benchmark::kMillisecond);

void BM_JsonPretty(benchmark::State& state) {
  const Json& doc = bench_doc();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = oxv::json::pretty(doc);
    // Kept for the throughput figure after the loop; the document never changes, so the last
    // round's length stands for all.
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_JsonPretty)->Unit(benchmark::kMillisecond);

void BM_JsonCompact(benchmark::State& state) {
  const Json& doc = bench_doc();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = oxv::json::compact(doc);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Counts compact bytes written. Indentation makes the pretty text longer, so compare the two
  // writers by time, not by bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_JsonCompact)->Unit(benchmark::kMillisecond);

}  // namespace
