// One office chat turn against a loopback gateway, beside libcurl posting the same recorded request to
// the same gateway; both in-process, alternating runs, medians:
//   BM_OfficeChatTurn: office_chat_worker for one prompt (history, system text, one scripted answer,
//   the turn stored) against oxv::http::send of the request body the turn sent. Counters: turn_ms,
//   curl_ms, ratio.
//   BM_OfficeChatWindow: window_office_messages over a 50-message history of 2 KB messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "account/orchestrator.h"
#include "common/http.h"
#include "common/json.h"
#include "common/settings.h"
#include "main/office_chat.h"
#include "office_store/session.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;
namespace script = oxv::testing::gateway_script;

constexpr int kChatRounds = 100;

double ocb_median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_OfficeChatTurn(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  gateway.push(Json{{"path", "/v1/chat/completions"},
                    {"json", script::completion("好的，这是回答。")["json"]},
                    {"times", 1000000}});
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_SESSION_TOKEN", "bench-token");
  env.set("OXV_CHAT_MODEL", std::nullopt);
  const orchestrator::Orchestrator orc(orchestrator::Orchestrator::app_options(home.root() / "logs"));
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               office_store::kDefaultSessionAgentId);
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto turn = [&] {
    main_app::OfficeChatInput input{nullptr, orc, nullptr, nullptr, session->id, "帮我写一段开场白", std::nullopt, {}};
    const auto start = Clock::now();
    auto reply = main_app::office_chat_worker(std::move(input));
    if (!reply) state.SkipWithError(reply.error().c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // The request of one turn, as the gateway recorded it, is what libcurl posts.
  turn();
  const auto recorded = gateway.requests().back();
  oxv::http::Request request;
  request.method = "POST";
  request.url = gateway.base_url() + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"},
                     {"Authorization", "Bearer bench-token"}};
  request.body = recorded.body;
  auto post = [&] {
    const auto start = Clock::now();
    auto response = oxv::http::send(request, 1 << 22);
    if (!response) state.SkipWithError("curl post failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::vector<double> turns, posts;
  for (auto _ : state) {
    for (int i = 0; i < kChatRounds; ++i) {
      turns.push_back(turn());
      posts.push_back(post());
    }
  }
  const double turn_ms = ocb_median(turns);
  const double curl_ms = ocb_median(posts);
  state.counters["turn_ms"] = turn_ms;
  state.counters["curl_ms"] = curl_ms;
  state.counters["ratio"] = curl_ms > 0 ? turn_ms / curl_ms : 0;
}
BENCHMARK(BM_OfficeChatTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OfficeChatWindow(benchmark::State& state) {
  std::vector<skills_market::ChatMessage> history{{"system", std::string(12000, 's')}};
  for (int i = 0; i < 50; ++i) history.push_back({i % 2 == 0 ? "user" : "assistant", std::string(2048, 'x')});
  history.push_back({"user", "最新的问题"});
  for (auto _ : state) {
    auto messages = history;
    main_app::window_office_messages(messages);
    benchmark::DoNotOptimize(messages.data());
  }
}
BENCHMARK(BM_OfficeChatWindow);

}  // namespace
