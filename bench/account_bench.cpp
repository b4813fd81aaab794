// The one-shot chat and the model catalog load against a loopback stand-in, beside curl doing the same
// exchange. Comparisons are whole process against whole process, in alternating runs, medians:
//   BM_ChatSendProcess: `oxvantis --headless` started, one chat_send answered, quit; against one curl
//   POST of the same body with the same headers. Counters: oxvantis_ms, curl_ms, ratio.
//   BM_CatalogProcess: `oxvantis --headless` started, one official_model_catalog of a 128-model catalog
//   answered (fetch, validate, cache, install), quit; against `curl -s -o` of the same URL.
//   BM_CatalogInProcess: model_catalog_for_session alone (no comparison: curl has no in-process side).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "profiles/catalog_source.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;

// Also sizes the scripted replies: each round uses one for oxvantis and one for curl, so the
// process benchmarks push 2 * 200 = 400. Code that sends more requests per round must raise that
// count as well.
constexpr int kRounds = 200;
constexpr const char* kToken = "bench-token";
constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";

// Found relative to the running bench program, not the working directory: a bench at build/bench/x
// gives build/src/oxvantis. The two folders must therefore stay siblings.
std::filesystem::path acb_oxvantis() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "oxvantis";
}

// The ids run from model-0 to model-127. The entry flagged is_default has to stay the one
// default_model_id names, here model-0.
Json acb_catalog() {
  Json models = Json::array();
  for (int i = 0; i < 128; ++i) {
    models.push_back({{"id", "model-" + std::to_string(i)}, {"label", "Model " + std::to_string(i)},
                      {"description", "A model for the benchmark, number " + std::to_string(i)},
                      {"sort_order", i}, {"is_default", i == 0}, {"capabilities", {"reasoning", "tool_calling"}},
                      {"agent_tier", "structured"}});
  }
  return {{"schema_version", "1.0.0"}, {"catalog_version", "bench"}, {"price_version", "p"}, {"generated_at", 1},
          {"default_model_id", "model-0"}, {"models", models}};
}

// Takes its own copy, so the caller's samples keep their order. With an even count it gives the
// upper of the two middle values: for 200 samples, index 100, the 101st smallest. It needs at
// least one sample; acb_compare returns on an error before calling it.
double acb_median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Milliseconds of one oxvantis process that answers one request line and quits.
double acb_oxvantis_once(const std::vector<std::string>& env, const std::string& line, benchmark::State& state) {
  oxv::process::SpawnOptions options;
  options.environment = env;
  options.stdin_mode = oxv::process::Stdio::piped;
  options.stderr_mode = oxv::process::Stdio::null;
  // The clock starts before the spawn and is read after the wait, so process start and exit both
  // count, as they do for curl.
  const auto start = Clock::now();
  auto child = oxv::process::spawn({acb_oxvantis().string(), "--headless"}, options);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return 0;
  }
  (void)child->write_stdin(line + "\n");
  std::string out;
  char buffer[65536];
  // A reply is one line and may arrive in several reads. A read error or the end of the output
  // also ends the loop, so a child that dies early leads to the check below instead of an endless
  // wait.
  while (out.find('\n') == std::string::npos) {
    auto n = child->read_stdout(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  // Must come before the wait: a child still reading its input for another request would not exit,
  // and both processes would wait on each other.
  child->close_stdin();
  (void)child->wait();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Checked after the time is taken, so the search adds nothing to the sample.
  if (out.find("\"ok\"") == std::string::npos) state.SkipWithError(("oxvantis replied " + out).c_str());
  return ms;
}

// A failed run still returns its time; the error set on the state is what makes acb_compare drop
// the samples.
double acb_curl_once(const std::vector<std::string>& argv, benchmark::State& state) {
  const auto start = Clock::now();
  auto result = oxv::process::run(argv);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!result || !result->success()) state.SkipWithError("curl failed");
  return ms;
}

// The environment is built from the home and the gateway's port, so both have to exist before the
// constructor body runs and must outlive every child started with it.
struct AcbRig {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  std::vector<std::string> env;

  AcbRig() {
    env = home.child_environment();
    env.push_back("OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url());
    env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kToken);
    env.push_back("OXVANTIS_MODEL_CATALOG_URL=" + catalog_url());
  }
  std::string catalog_url() const { return "http://127.0.0.1:" + std::to_string(gateway.port()) + kCatalogPath; }
};

// kRounds alternating runs of one oxvantis process answering `line` and of curl; the medians and their
// ratio as counters.
void acb_compare(benchmark::State& state, const std::vector<std::string>& env, const std::string& line,
                 const std::vector<std::string>& curl) {
  // Runs once, because both callers register Iterations(1). A second pass would ask for more
  // replies than were scripted.
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRounds && !state.error_occurred(); ++i) {
      ours.push_back(acb_oxvantis_once(env, line, state));
      theirs.push_back(acb_curl_once(curl, state));
    }
    // Leaves before any counter is set, so a failed comparison shows no figures from partial
    // rounds.
    if (state.error_occurred()) return;
    const double a = acb_median(ours);
    const double b = acb_median(theirs);
    state.counters["oxvantis_ms"] = a;
    state.counters["curl_ms"] = b;
    // The ratio of the two medians, not a median of per-round ratios: 30 ms against 20 ms gives
    // 1.5, and above 1 means oxvantis took longer.
    state.counters["ratio"] = a / b;
  }
}

void BM_ChatSendProcess(benchmark::State& state) {
  AcbRig rig;
  // Written out by hand for curl alone; oxvantis builds its own body from the line below. If what
  // chat_send sends changes, this text has to follow or the two exchanges differ.
  const std::string body = R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hello"}],)"
                           R"("reasoning_effort":"medium","stream":false})";
  const std::string line = R"({"id":1,"cmd":"chat_send","args":{"messages":[{"role":"user","content":"hello"}]}})";
  const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-X", "POST",
                                         "-H", "Content-Type: application/json", "-H", "Accept: application/json",
                                         "-H", std::string("Authorization: Bearer ") + kToken, "--data-binary", body,
                                         rig.gateway.base_url() + "/chat/completions"};
  rig.gateway.push(Json{{"json", {{"model", "m"}, {"choices", Json::array({{{"message", {{"content", "hi"}}}}})}}},
                        {"times", 2 * kRounds}});
  acb_compare(state, rig.env, line, curl);
}
BENCHMARK(BM_ChatSendProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatalogProcess(benchmark::State& state) {
  AcbRig rig;
  const std::string line = R"({"id":1,"cmd":"official_model_catalog"})";
  // A real file rather than /dev/null, so curl's side also stores what it fetched. Each round
  // overwrites it, and it lies in the rig's temporary home.
  const std::string target = (rig.home.tmp_dir() / "catalog.json").string();
  const std::vector<std::string> curl = {"curl", "-s", "-o", target, "-H", "Accept: application/json",
                                         "-H", std::string("Authorization: Bearer ") + kToken, rig.catalog_url()};
  rig.gateway.push(Json{{"path", kCatalogPath}, {"json", acb_catalog()}, {"times", 2 * kRounds}});
  acb_compare(state, rig.env, line, curl);
}
BENCHMARK(BM_CatalogProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatalogInProcess(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_MODEL_CATALOG_URL", "http://127.0.0.1:" + std::to_string(gateway.port()) + kCatalogPath);
  // The library picks the number of iterations here, so the requests cannot be counted beforehand;
  // the huge count keeps the reply available throughout.
  gateway.push(Json{{"path", kCatalogPath}, {"json", acb_catalog()}, {"times", 1 << 30}});
  account_gateway::GatewayAccountSession session;
  session.session_token = kToken;
  session.user_id = "bench";
  session.plan = "free";
  for (auto _ : state) {
    auto loaded = model_catalog::model_catalog_for_session(session);
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_CatalogInProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
