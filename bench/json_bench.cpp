// Parse and write speed of a stored record of about 1 MiB: a session transcript with nested tool calls,
// mixed-script text with escapes, integers and floats.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

using oxv::Json;

Json bench_transcript() {
  Json doc = Json::object();
  doc["schema"] = "oxvantis.transcript.v1";
  doc["session"] = {{"id", "ses_lx2k9q_1a"}, {"title", "季度汇报 deck"}, {"created_at", 1718000000000ULL},
                    {"model", {{"name", "default"}, {"temperature", 0.7}}}};
  Json messages = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < (1u << 20); ++i) {
    Json m = Json::object();
    m["id"] = "msg_" + std::to_string(i);
    m["role"] = i % 2 == 0 ? "user" : "assistant";
    m["content"] = "第" + std::to_string(i) + "页：把\"营收\"图表换成柱状图，并在备注里写明数据来源。\n"
                   "Please keep the layout; path C:\\deck\\slide" + std::to_string(i) + ".xml\tok.";
    m["created_at"] = 1718000000000ULL + static_cast<std::uint64_t>(i) * 1375;
    if (i % 2 == 1) {
      Json calls = Json::array();
      for (int c = 0; c < 2; ++c) {
        calls.push_back({{"id", "call_" + std::to_string(i) + "_" + std::to_string(c)},
                         {"type", "function"},
                         {"function",
                          {{"name", c == 0 ? "fs_stat" : "deck_patch"},
                           {"arguments", R"({"path":"slides/slide)" + std::to_string(i) + R"(.xml","max_depth":8})"}}}});
      }
      m["tool_calls"] = std::move(calls);
    }
    m["meta"] = {{"tokens", 300 + i % 97},
                 {"cost", 0.000125 * (i % 13)},
                 {"latency_ms", -1 * (i % 5)},
                 {"tags", {"draft", "zh", i % 3 == 0}},
                 {"ratio", 1.0 / (1 + i % 7)}};
    size += oxv::json::compact(m).size() + 1;
    messages.push_back(std::move(m));
  }
  doc["messages"] = std::move(messages);
  return doc;
}

const Json& bench_doc() {
  static const Json doc = bench_transcript();
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = oxv::json::compact(bench_doc());
  for (auto _ : state) {
    auto v = oxv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_JsonCompact)->Unit(benchmark::kMillisecond);

}  // namespace
