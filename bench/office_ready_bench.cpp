// One three-page "ppt_create" (Page IR, "best_effort", rendered by LibreOffice for its quality gate) two
// ways through `oxvantis --headless`, alternating, medians:
//   run:     "agent_run" in a session with write allowed; the stand-in model calls office_job with the
//            request, the design checkpoint is answered "continue" at once; timed from the agent_run line
//            to "agent://ppt_ready" (the tool's preparation, checks, draft review, engine job, output
//            verification and commit, plus the model's one exchange).
//   command: the "office_job" command with the same request; timed from its line to its reply (the engine
//            job alone).
// Each side starts its own process per round and the start is not timed. Counters: run_ms, command_ms and
// their ratio. Reported, never asserted. Needs LibreOffice and pdftoppm.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "support/scripted_gateway.h"
#include "support/page_ir_request.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr int kOrbRounds = 5;
constexpr const char* kOrbToken = "bench-office-ready-token";
constexpr const char* kOrbCatalogPath = "/api/oxvantis/model-catalog";

double orb_median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double orb_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The run side of one round; milliseconds from the agent_run line to "agent://ppt_ready".
double orb_run_once(const std::vector<std::string>& env, const fs::path& workspace, benchmark::State& state) {
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return 0;
  const Json created = shell.reply(
      shell.send("office_session_create",
                 {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", false}}));
  const std::string session = created.contains("ok") ? created["ok"].value("id", "") : "";
  if (session.empty()) {
    state.SkipWithError(("office_session_create replied " + oxv::json::compact(created)).c_str());
    return 0;
  }
  const auto start = Clock::now();
  const Json started = shell.reply(shell.send("agent_run", {{"prompt", "做一份 3 页的演示文稿"}, {"sessionId", session}}));
  const std::string run_id = started.contains("ok") ? started["ok"].value("run_id", "") : "";
  if (run_id.empty()) {
    state.SkipWithError(("agent_run replied " + oxv::json::compact(started)).c_str());
    return 0;
  }
  double ready_ms = 0;
  const Json done = shell.follow_run(run_id, session, [&](const std::string& event, const Json&) {
    if (event == "agent://ppt_ready" && ready_ms == 0) ready_ms = orb_ms_since(start);
  });
  if (done.is_null()) return 0;
  if (ready_ms == 0) state.SkipWithError(("the run ended without agent://ppt_ready: " + oxv::json::compact(done)).c_str());
  return ready_ms;
}

// The command side of one round; milliseconds from the office_job line to its reply.
double orb_command_once(const std::vector<std::string>& env, const fs::path& deck, benchmark::State& state) {
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return 0;
  const auto start = Clock::now();
  const Json reply = shell.call(
      "office_job", {{"action", "ppt_create"}, {"params", oxv::testing::page_ir_title_request(deck.string())}});
  const double ms = orb_ms_since(start);
  if (!reply.contains("ok")) state.SkipWithError(("office_job replied " + oxv::json::compact(reply)).c_str());
  return ms;
}

void BM_AgentRunToPptReadyBesideOfficeJobCommand(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  std::vector<std::string> env = home.child_environment();
  env.push_back("OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url());
  env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kOrbToken);
  env.push_back("OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kOrbCatalogPath);
  env.push_back("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1");
  const Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", "bench"}, {"price_version", "p"},
                        {"generated_at", 1}, {"default_model_id", "m1"},
                        {"models", Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}}})}};
  gateway.push(Json{{"path", kOrbCatalogPath}, {"json", catalog}, {"times", 8 * kOrbRounds}});

  for (auto _ : state) {
    std::vector<double> runs, commands;
    for (int i = 0; i < kOrbRounds && !state.error_occurred(); ++i) {
      const fs::path workspace = home.root() / ("ws" + std::to_string(i));
      fs::create_directories(workspace);
      const std::string name = "deck" + std::to_string(i) + ".pptx";
      Json call = script::tool_call_stream({script::tool_call_events(
          0, "c" + std::to_string(i), "office_job",
          {oxv::json::compact(
              Json{{"action", "ppt_create"}, {"params", oxv::testing::page_ir_title_request(name)}})})});
      call["path"] = "/v1/chat/completions";
      Json answer = script::text_stream({"做好了"});
      answer["path"] = "/v1/chat/completions";
      gateway.push(call);
      gateway.push(answer);
      runs.push_back(orb_run_once(env, workspace, state));
      if (state.error_occurred()) break;
      commands.push_back(orb_command_once(env, workspace / ("command-" + name), state));
    }
    if (state.error_occurred()) return;
    state.counters["run_ms"] = orb_median(runs);
    state.counters["command_ms"] = orb_median(commands);
    state.counters["ratio"] = orb_median(runs) / orb_median(commands);
  }
}
BENCHMARK(BM_AgentRunToPptReadyBesideOfficeJobCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
