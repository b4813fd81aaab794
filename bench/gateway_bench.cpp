// Reply stream assembly and the gateway client end to end.
//   BM_SseAssembly: framing, chunk parsing and assembly of a recorded 20 MB event stream of small
//   content deltas (MB/s).
//   BM_GatewayStreaming: one streamed call through the loopback gateway whose reply is 10,000 deltas,
//   each its own HTTP chunk; the "per_delta" counter is the time per delta.
//   BM_GatewayStreamThroughput (4, 16 and 64 MiB): one streamed call whose reply is small content deltas
//   just under that size (the reply cap raised through the client's option above 4 MiB), written by the
//   gateway in large pieces so that the client sets the pace, alternating with the in-place assembly of
//   the same bytes in memory (the ceiling: the same chunk reading without the connection, the threads
//   and the forwarding) and with the HTTP client alone reading the same reply from the same gateway
//   without looking at it (the floor of the connection); medians in milliseconds and MB/s of all three.
//   Beside them the fixed cost of a call: a reply of one delta through the client and through the HTTP
//   client alone (small_call_ms, small_transport_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/http.h"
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
    auto reply = model_gateway::assemble_event_stream(stream);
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
    in_place.push_back(timed(model_gateway::assemble_event_stream));
    parsed.push_back(timed(model_gateway::assemble_event_stream_parsed));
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
    auto result = model_gateway::post_chat_with_retries("tok", body, [&](std::string_view text) {
      if (!text.empty()) ++received;
      return true;
    });
    if (!result || received != kDeltas) state.SkipWithError("streamed call failed");
  }
  state.counters["per_delta"] =
      benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatewayStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

double gwb_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One stream of state.range(0) MiB (just under it) per round; the client's reply cap is raised to the
// stream's size through its own option where the stream is larger than the default cap.
void BM_GatewayStreamThroughput(benchmark::State& state) {
  namespace script = oxv::testing::gateway_script;
  const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
  const oxv::Json delta = script::content_event("tok 42 ");
  const std::string event = "data: " + oxv::json::compact(delta["data"]) + "\n\n";
  const oxv::Json stop = script::chunk(oxv::Json::object(), "stop");
  const std::string tail = "data: " + oxv::json::compact(stop) + "\n\ndata: [DONE]\n\n";
  const std::size_t deltas = (target - 4096 - tail.size()) / event.size();
  std::string stream;
  stream.reserve(deltas * event.size() + tail.size());
  for (std::size_t i = 0; i < deltas; ++i) stream += event;
  stream += tail;
  model_gateway::CallOptions options;
  options.max_response_bytes = std::max(model_gateway::kMaxResponseBytes, stream.size());
  const oxv::Json reply{{"events", oxv::Json::array({oxv::Json{{"data", delta["data"]}, {"repeat", deltas}},
                                                      oxv::Json{{"data", stop}}, oxv::Json{{"data", "[DONE]"}}})}};
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_AGENT_GATEWAY_TRACE_PATH", std::nullopt);
  env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"go"}],"stream":true})";
  oxv::http::Request transport_request;
  transport_request.method = "POST";
  transport_request.url = gateway.base_url() + "/chat/completions";
  transport_request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
  transport_request.body = body;
  // The fixed cost of a call: a reply of one delta through the client and through the HTTP client alone.
  const oxv::Json small_reply = script::text_stream({"tok 42 "});
  std::vector<double> client, in_memory, first_text, transport, small_client, small_transport;
  for (auto _ : state) {
    gateway.push(reply);
    std::size_t received = 0;
    auto start = std::chrono::steady_clock::now();
    auto result = model_gateway::post_chat_with_retries(
        "tok", body,
        [&](std::string_view text) {
          if (!text.empty() && received++ == 0)
            first_text.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          return true;
        },
        options);
    client.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result || received != deltas) state.SkipWithError("streamed call failed");
    start = std::chrono::steady_clock::now();
    auto assembled = model_gateway::assemble_event_stream(stream);
    benchmark::DoNotOptimize(assembled);
    in_memory.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!assembled) state.SkipWithError(assembled.error().c_str());
    gateway.push(reply);
    std::size_t bytes = 0;
    start = std::chrono::steady_clock::now();
    auto read = oxv::http::send_streaming(transport_request, {}, [&](std::string_view piece) {
      bytes += piece.size();
      return true;
    });
    transport.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!read || bytes != stream.size()) state.SkipWithError("plain read of the stream failed");
    gateway.push(small_reply);
    start = std::chrono::steady_clock::now();
    auto small = model_gateway::post_chat_with_retries("tok", body, [](std::string_view) { return true; });
    small_client.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!small) state.SkipWithError("small streamed call failed");
    gateway.push(small_reply);
    start = std::chrono::steady_clock::now();
    auto small_read = oxv::http::send_streaming(transport_request, {}, [](std::string_view) { return true; });
    small_transport.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!small_read) state.SkipWithError("plain read of the small stream failed");
    state.SetIterationTime(client.back() / 1000);
  }
  const double ours = gwb_median(client), ceiling = gwb_median(in_memory);
  const auto mb_per_s = [&](double ms) { return ms > 0 ? static_cast<double>(stream.size()) / 1e6 / (ms / 1000) : 0; };
  state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
  state.counters["client_ms"] = ours;
  state.counters["client_MB_per_s"] = mb_per_s(ours);
  state.counters["first_text_ms"] = gwb_median(first_text);
  state.counters["in_memory_ms"] = ceiling;
  state.counters["in_memory_MB_per_s"] = mb_per_s(ceiling);
  state.counters["transport_ms"] = gwb_median(transport);
  state.counters["transport_MB_per_s"] = mb_per_s(gwb_median(transport));
  state.counters["small_call_ms"] = gwb_median(small_client);
  state.counters["small_transport_ms"] = gwb_median(small_transport);
}
BENCHMARK(BM_GatewayStreamThroughput)->Arg(4)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace
