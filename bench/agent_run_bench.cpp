// One-step text runs through the product against a loopback gateway, beside curl doing the run's one
// model exchange. Whole process against whole process, alternating, medians:
//   BM_AgentRunProcess: `oxvantis --headless` started, one "agent_run" without a session (catalog load,
//   admission, run, "agent://done"), quit; against one curl POST of the body the run sent, with the same
//   headers, to the same stand-in (the network floor). Counters: oxvantis_ms, curl_ms, ratio, and
//   reply_ms, the median time from the request line to the {"run_id"} reply (catalog load included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;
namespace script = oxv::testing::gateway_script;

constexpr int kRounds = 100;
constexpr const char* kToken = "bench-run-token";
constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";

std::filesystem::path arb_oxvantis() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "oxvantis";
}

double arb_median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct ArbTimes {
  double reply_ms = 0;
  double done_ms = 0;
};

// One process: the run request, its reply, its "agent://done", then quit.
ArbTimes arb_run_once(const std::vector<std::string>& env, const std::string& line, benchmark::State& state) {
  oxv::process::SpawnOptions options;
  options.environment = env;
  options.stdin_mode = oxv::process::Stdio::piped;
  options.stderr_mode = oxv::process::Stdio::null;
  const auto start = Clock::now();
  auto child = oxv::process::spawn({arb_oxvantis().string(), "--headless"}, options);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return {};
  }
  (void)child->write_stdin(line + "\n");
  ArbTimes times;
  std::string out;
  char buffer[65536];
  bool replied = false;
  for (;;) {
    const auto newline = out.find('\n');
    if (newline != std::string::npos) {
      const std::string got = out.substr(0, newline);
      out.erase(0, newline + 1);
      if (!replied && got.find("\"id\":1") != std::string::npos) {
        replied = true;
        times.reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (got.find("\"ok\"") == std::string::npos) {
          state.SkipWithError(("agent_run replied " + got).c_str());
          break;
        }
      }
      if (got.find("\"agent://done\"") != std::string::npos) {
        if (got.find("\"finished\"") == std::string::npos) state.SkipWithError(("run ended " + got).c_str());
        break;
      }
      continue;
    }
    auto n = child->read_stdout(buffer);
    if (!n || *n == 0) {
      state.SkipWithError("oxvantis ended before agent://done");
      break;
    }
    out.append(buffer, *n);
  }
  child->close_stdin();
  (void)child->wait();
  times.done_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return times;
}

double arb_curl_once(const std::vector<std::string>& argv, benchmark::State& state) {
  const auto start = Clock::now();
  auto result = oxv::process::run(argv);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result || !result->success()) state.SkipWithError("curl failed");
  return ms;
}

void BM_AgentRunProcess(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  const std::filesystem::path workspace = home.root() / "ws";
  std::filesystem::create_directories(workspace);
  std::vector<std::string> env = home.child_environment();
  env.push_back("OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url());
  env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kToken);
  env.push_back("OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kCatalogPath);
  const Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", "bench"}, {"price_version", "p"},
                        {"generated_at", 1}, {"default_model_id", "m1"},
                        {"models", Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}}})}};
  gateway.push(Json{{"path", kCatalogPath}, {"json", catalog}, {"times", 4 * kRounds}});
  Json reply = script::text_stream({"你好"});
  reply["path"] = "/v1/chat/completions";
  reply["times"] = 4 * kRounds;
  gateway.push(reply);
  const std::string line = oxv::json::compact(Json{
      {"id", 1}, {"cmd", "agent_run"}, {"args", {{"prompt", "打个招呼"}, {"workspace", workspace.string()}}}});

  // The body the run sends, recorded once, is what curl posts.
  (void)arb_run_once(env, line, state);
  std::string body;
  for (const auto& request : gateway.requests()) {
    if (request.target.find("/chat/completions") != std::string::npos) body = request.body;
  }
  if (body.empty()) state.SkipWithError("the run sent no chat request");
  const std::vector<std::string> curl = {"curl", "-s", "-N", "-o", "/dev/null", "-X", "POST",
                                         "-H", "Content-Type: application/json", "-H", "Accept: text/event-stream",
                                         "-H", std::string("Authorization: Bearer ") + kToken, "--data-binary", body,
                                         gateway.base_url() + "/chat/completions"};
  for (auto _ : state) {
    std::vector<double> ours, replies, theirs;
    for (int i = 0; i < kRounds && !state.error_occurred(); ++i) {
      const ArbTimes times = arb_run_once(env, line, state);
      ours.push_back(times.done_ms);
      replies.push_back(times.reply_ms);
      theirs.push_back(arb_curl_once(curl, state));
    }
    if (state.error_occurred()) return;
    state.counters["oxvantis_ms"] = arb_median(ours);
    state.counters["reply_ms"] = arb_median(replies);
    state.counters["curl_ms"] = arb_median(theirs);
    state.counters["ratio"] = arb_median(ours) / arb_median(theirs);
  }
}
BENCHMARK(BM_AgentRunProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
