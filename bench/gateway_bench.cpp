// Reply stream assembly and the gateway client end to end.
//   BM_SseAssembly: framing, chunk parsing and assembly of a recorded 20 MB event stream of small
//   content deltas (MB/s).
//   BM_GatewayStreaming: one streamed call through the loopback gateway whose reply is 10,000 deltas,
//   each its own HTTP chunk; the "per_delta" counter is the time per delta.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/settings.h"
#include "model_gateway/gateway.h"
#include "support/scripted_gateway.h"

namespace {

std::string gwb_recorded_stream(std::size_t target_bytes) {
  std::string out;
  out.reserve(target_bytes + 256);
  std::size_t n = 0;
  while (out.size() < target_bytes) {
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"tok)";
    out += std::to_string(n++ % 1000);
    out += " \"}}]}\n\n";
  }
  out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"total_tokens\":1}}\n\ndata: [DONE]\n\n";
  return out;
}

void BM_SseAssembly(benchmark::State& state) {
  const std::string stream = gwb_recorded_stream(20u << 20);
  for (auto _ : state) {
    auto reply = agent::gateway::assemble_event_stream(stream);
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseAssembly)->Unit(benchmark::kMillisecond);

// The same 20 MB stream assembled by reading each chunk in place and by parsing each chunk into a value
// first, alternating, in one process; the counters are the medians in milliseconds, the in-place
// throughput and the ratio (in place / parsed).
void BM_SseAssemblyInPlaceVsParsed(benchmark::State& state) {
  const std::string stream = gwb_recorded_stream(20u << 20);
  std::vector<double> in_place, parsed;
  const auto timed = [&](auto&& assemble) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = assemble(stream);
    benchmark::DoNotOptimize(reply);
    if (!reply) state.SkipWithError(reply.error().c_str());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    in_place.push_back(timed(agent::gateway::assemble_event_stream));
    parsed.push_back(timed(agent::gateway::assemble_event_stream_parsed));
    state.SetIterationTime((in_place.back() + parsed.back()) / 1000);
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double ours = median(in_place), reference = median(parsed);
  state.counters["in_place_ms"] = ours;
  state.counters["parsed_ms"] = reference;
  state.counters["in_place_MB_per_s"] = ours > 0 ? static_cast<double>(stream.size()) / 1e6 / (ours / 1000) : 0;
  state.counters["ratio"] = reference > 0 ? ours / reference : 0;
}
BENCHMARK(BM_SseAssemblyInPlaceVsParsed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_GatewayStreaming(benchmark::State& state) {
  constexpr int kDeltas = 10000;
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; ++i) {
    std::string piece = std::to_string(i % 100);
    piece += ' ';
    pieces.push_back(std::move(piece));
  }
  const oxv::Json reply = oxv::testing::gateway_script::text_stream(pieces);
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", std::nullopt);
  env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"go"}],"stream":true})";
  for (auto _ : state) {
    state.PauseTiming();
    gateway.push(reply);
    state.ResumeTiming();
    std::size_t received = 0;
    auto result = agent::gateway::post_chat_with_retries("tok", body, [&](std::string_view text) {
      if (!text.empty()) ++received;
      return true;
    });
    if (!result || received != kDeltas) state.SkipWithError("streamed call failed");
  }
  state.counters["per_delta"] =
      benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatewayStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
