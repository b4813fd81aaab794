// One-step text runs through the product against a loopback gateway, beside curl doing the run's one
// model exchange. Whole process against whole process, alternating, medians:
//   BM_AgentRunProcess: `oxvantis --headless` started, one "agent_run" without a session (catalog load,
//   admission, run, "agent://done"), quit; against one curl POST of the body the run sent, with the same
//   headers, to the same stand-in (the network floor). Counters: oxvantis_ms, curl_ms, ratio, and
//   reply_ms, the median time from the request line to the {"run_id"} reply (catalog load included).
//   BM_AgentRunSessionProcess: the same with a session: `oxvantis --headless` started,
//   "office_session_create", one "agent_run" in that session (task record, turn snapshots, stored turn),
//   "agent://done", quit; against the same curl. Every round starts from the same home (the one a first
//   run left, put back and flushed to disk before the clock starts), so that rounds do not differ by the
//   sessions earlier rounds added. Counters: oxvantis_ms, curl_ms, ratio, first_reply_ms (start to the
//   session's reply), quit_ms ("agent://done" to the process's exit).
//   BM_AgentRunSessionWarm: runs in an already-started process, each in a session of its own made before
//   the clock starts, from the "agent_run" line to its "agent://done"; against the same curl, and against
//   the in-process anchor: the product's own gateway client (the one the run uses) posting the same body
//   to the same stand-in from this process (bare_ms; bare_ratio = oxvantis_ms / bare_ms).
//   BM_AgentRunSessionSteps/N: the growth table, runs of N steps (N-1 model replies each asking for one
//   "read" of a small workspace file, then the answer) in one started process, each in a session of its
//   own; against the same N request bodies the run sent, replayed in process through the product's
//   gateway client. Counters: oxvantis_ms, bare_ms (the N replays), bare_ratio, overhead_per_step_ms
//   ((oxvantis_ms - bare_ms) / N).
//   BM_HeadlessStartup: start to the first reply ("office_sessions", an empty list) against `/bin/cat` echoing a
//   line, whole process both; idle_rss_mib is the program's resident memory once it has answered and sat
//   idle for a moment.
// With OXV_BENCH_BASELINE_PROGRAM naming another build of the program (say, one of an earlier commit),
// BM_AgentRunSessionProcess, BM_AgentRunSessionWarm and BM_HeadlessStartup also run it in the same alternation, so that a before
// and an after are measured under the same machine load: counters baseline_ms (or baseline_first_reply_ms,
// baseline_idle_rss_mib) and baseline_ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "model_gateway/gateway.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;
namespace script = oxv::testing::gateway_script;

constexpr int kRunRounds = 100;
constexpr const char* kRunToken = "bench-run-token";
constexpr const char* kRunCatalogPath = "/api/oxvantis/model-catalog";

std::filesystem::path arb_oxvantis() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "oxvantis";
}

// The program to compare against, from OXV_BENCH_BASELINE_PROGRAM; empty when unset.
std::string arb_baseline() {
  const char* path = std::getenv("OXV_BENCH_BASELINE_PROGRAM");
  return path ? std::string(path) : std::string();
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
  env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kRunToken);
  env.push_back("OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kRunCatalogPath);
  const Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", "bench"}, {"price_version", "p"},
                        {"generated_at", 1}, {"default_model_id", "m1"},
                        {"models", Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}}})}};
  gateway.push(Json{{"path", kRunCatalogPath}, {"json", catalog}, {"times", 4 * kRunRounds}});
  Json reply = script::text_stream({"你好"});
  reply["path"] = "/v1/chat/completions";
  reply["times"] = 4 * kRunRounds;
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
                                         "-H", std::string("Authorization: Bearer ") + kRunToken, "--data-binary", body,
                                         gateway.base_url() + "/chat/completions"};
  for (auto _ : state) {
    std::vector<double> ours, replies, theirs;
    for (int i = 0; i < kRunRounds && !state.error_occurred(); ++i) {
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

// ---- Whole processes started directly (posix_spawn), so that neither side pays for a supervisor ----

extern "C" char** environ;

std::vector<char*> arb_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A child with its standard input and output piped (standard error discarded).
struct ArbChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;

  bool start(std::vector<std::string> argv, std::vector<std::string> env) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = arb_pointers(argv);
    auto envp = arb_pointers(env);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    return rc == 0;
  }
  bool write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next output line; nullopt at the end of output.
  std::optional<std::string> read_line() {
    char buffer[65536];
    for (;;) {
      const auto newline = pending.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        return line;
      }
      const ssize_t n = ::read(out, buffer, sizeof(buffer));
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The first line holding `text`; nullopt at the end of output.
  std::optional<std::string> read_until(std::string_view text) {
    while (auto line = read_line()) {
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  int finish() {
    if (in >= 0) ::close(std::exchange(in, -1));
    int status = 0;
    if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
    if (out >= 0) ::close(std::exchange(out, -1));
    return status;
  }
  ~ArbChild() {
    if (pid > 0) ::kill(pid, SIGKILL);
    finish();
  }
};

double arb_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The session's id from an office_session_create reply line.
std::string arb_session_id(const std::string& line) {
  const Json reply = Json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains("ok")) return {};
  return reply["ok"].value("id", "");
}

double arb_spawn_wait(std::vector<std::string> argv) {
  const auto start = Clock::now();
  ArbChild child;
  if (!child.start(std::move(argv), {})) return -1;
  ::close(std::exchange(child.in, -1));
  char sink[65536];
  while (::read(child.out, sink, sizeof(sink)) > 0) {
  }
  const int status = child.finish();
  const double ms = arb_ms_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The loopback gateway, the home and the lines of a session run.
struct ArbSessionSetup {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  std::filesystem::path workspace = home.root() / "ws";
  std::vector<std::string> env;
  std::vector<std::string> curl;

  explicit ArbSessionSetup(bool serve_chat = true) {
    std::filesystem::create_directories(workspace);
    env = home.child_environment();
    env.push_back("OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url());
    env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kRunToken);
    env.push_back("OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kRunCatalogPath);
    const Json catalog = {{"schema_version", "1.0.0"}, {"catalog_version", "bench"}, {"price_version", "p"},
                          {"generated_at", 1}, {"default_model_id", "m1"},
                          {"models", Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}}})}};
    gateway.push(Json{{"path", kRunCatalogPath}, {"json", catalog}, {"times", 1000000}});
    if (!serve_chat) return;
    Json reply = script::text_stream({"你好"});
    reply["path"] = "/v1/chat/completions";
    reply["times"] = 1000000;
    gateway.push(reply);
  }
  // Queues one answer of the model for the next chat request.
  void push_chat(Json reply) {
    reply["path"] = "/v1/chat/completions";
    gateway.push(reply);
  }
  std::string session_line(int id) const {
    return oxv::json::compact(Json{{"id", id}, {"cmd", "office_session_create"},
                                   {"args", {{"mode", "agent"}, {"workspace", workspace.string()}}}});
  }
  static std::string run_line(int id, const std::string& session_id) {
    return oxv::json::compact(Json{{"id", id}, {"cmd", "agent_run"},
                                   {"args", {{"prompt", "打个招呼"}, {"sessionId", session_id}}}});
  }
  // The curl command posting the body of the last chat request, with the run's headers.
  bool take_curl() {
    std::string body;
    for (const auto& request : gateway.requests()) {
      if (request.target.find("/chat/completions") != std::string::npos) body = request.body;
    }
    curl = {"curl", "-s", "-N", "-o", "/dev/null", "-X", "POST",
            "-H", "Content-Type: application/json", "-H", "Accept: text/event-stream",
            "-H", std::string("Authorization: Bearer ") + kRunToken, "--data-binary", body,
            gateway.base_url() + "/chat/completions"};
    return !body.empty();
  }
};

// The in-process anchor: the product's own gateway client, pointed at the stand-in, posting bodies the
// way a run does (streamed, the deltas taken and dropped).
struct ArbBareClient {
  oxv::settings::ScopedOverrides env;
  model_gateway::DefaultLlmProvider client;

  explicit ArbBareClient(const std::string& base_url) {
    env.set("OXVANTIS_GATEWAY_BASE_URL", base_url);
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  }
  // The time of posting every body in turn; -1 when one fails.
  double post_all(const std::vector<std::string>& bodies) {
    const auto start = Clock::now();
    for (const auto& body : bodies) {
      auto result = client.post_chat_with_meta_streaming(kRunToken, body, [](std::string_view) { return true; });
      if (!result) return -1;
    }
    return arb_ms_since(start);
  }
};

struct ArbSessionTimes {
  double first_reply_ms = -1;
  double run_done_ms = -1;  // start to the run's "agent://done"
  double done_ms = -1;      // start to the process's exit
};

// One process: a session, one run in it, its "agent://done", then the orderly quit.
ArbSessionTimes arb_session_once(const ArbSessionSetup& setup, benchmark::State& state,
                                 const std::string& program = arb_oxvantis().string()) {
  ArbSessionTimes times;
  const auto start = Clock::now();
  ArbChild child;
  if (!child.start({program, "--headless"}, setup.env)) {
    state.SkipWithError("oxvantis did not start");
    return times;
  }
  child.write_line(setup.session_line(1));
  const auto created = child.read_until("\"id\":1");
  times.first_reply_ms = arb_ms_since(start);
  const std::string session_id = created ? arb_session_id(*created) : std::string();
  if (session_id.empty()) {
    state.SkipWithError(("office_session_create replied " + created.value_or("nothing")).c_str());
    return times;
  }
  child.write_line(ArbSessionSetup::run_line(2, session_id));
  const auto done = child.read_until("\"agent://done\"");
  if (!done || done->find("\"finished\"") == std::string::npos) {
    state.SkipWithError(("run ended " + done.value_or("without agent://done")).c_str());
    return times;
  }
  times.run_done_ms = arb_ms_since(start);
  const int status = child.finish();
  times.done_ms = arb_ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("oxvantis did not quit cleanly");
  return times;
}

// A copy of a temporary home's folders, put back before each round; the put-back copy is flushed to
// disk so that no round's syncs write an earlier round's files.
class ArbHomeCopy {
 public:
  explicit ArbHomeCopy(const std::filesystem::path& root) : root_(root), copy_(root.string() + "-round") {
    std::filesystem::remove_all(copy_);
    std::filesystem::copy(root_, copy_, kOptions);
  }
  ~ArbHomeCopy() {
    std::error_code ec;
    std::filesystem::remove_all(copy_, ec);
  }
  void put_back() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(entry.path());
    std::filesystem::copy(copy_, root_, kOptions);
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::syncfs(fd);
      ::close(fd);
    }
  }

 private:
  static constexpr auto kOptions = std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks;
  std::filesystem::path root_;
  std::filesystem::path copy_;
};

void BM_AgentRunSessionProcess(benchmark::State& state) {
  ArbSessionSetup setup;
  (void)arb_session_once(setup, state);
  if (!setup.take_curl()) state.SkipWithError("the run sent no chat request");
  const ArbHomeCopy start_home(setup.home.root());
  const std::string baseline = arb_baseline();
  for (auto _ : state) {
    std::vector<double> ours, firsts, quits, theirs, before, before_firsts, before_quits;
    for (int i = 0; i < kRunRounds && !state.error_occurred(); ++i) {
      start_home.put_back();
      const ArbSessionTimes times = arb_session_once(setup, state);
      ours.push_back(times.done_ms);
      firsts.push_back(times.first_reply_ms);
      quits.push_back(times.done_ms - times.run_done_ms);
      const double curl_ms = arb_spawn_wait(setup.curl);
      if (curl_ms < 0) state.SkipWithError("curl failed");
      theirs.push_back(curl_ms);
      if (!baseline.empty()) {
        start_home.put_back();
        const ArbSessionTimes then = arb_session_once(setup, state, baseline);
        before.push_back(then.done_ms);
        before_firsts.push_back(then.first_reply_ms);
        before_quits.push_back(then.done_ms - then.run_done_ms);
      }
    }
    if (state.error_occurred()) return;
    state.counters["oxvantis_ms"] = arb_median(ours);
    state.counters["first_reply_ms"] = arb_median(firsts);
    state.counters["quit_ms"] = arb_median(quits);
    state.counters["curl_ms"] = arb_median(theirs);
    state.counters["ratio"] = arb_median(ours) / arb_median(theirs);
    if (!before.empty()) {
      state.counters["baseline_ms"] = arb_median(before);
      state.counters["baseline_first_reply_ms"] = arb_median(before_firsts);
      state.counters["baseline_quit_ms"] = arb_median(before_quits);
      state.counters["baseline_ratio"] = arb_median(before) / arb_median(theirs);
    }
  }
}
BENCHMARK(BM_AgentRunSessionProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AgentRunSessionWarm(benchmark::State& state) {
  ArbSessionSetup setup;
  ArbChild child;
  if (!child.start({arb_oxvantis().string(), "--headless"}, setup.env)) {
    state.SkipWithError("oxvantis did not start");
    return;
  }
  // The baseline program, when one is named, runs in a started process of its own, alternating.
  const std::string baseline = arb_baseline();
  ArbChild before_child;
  if (!baseline.empty() && !before_child.start({baseline, "--headless"}, setup.env)) {
    state.SkipWithError("the baseline program did not start");
    return;
  }
  int next_id = 1;
  // One run in a session of its own, from its request line to its end; -1 on a failure.
  auto one_run = [&](ArbChild& child) -> double {
    const int session_request = next_id++;
    child.write_line(setup.session_line(session_request));
    const auto created = child.read_until("\"id\":" + std::to_string(session_request) + ",");
    const std::string session_id = created ? arb_session_id(*created) : std::string();
    if (session_id.empty()) return -1;
    const auto start = Clock::now();
    child.write_line(ArbSessionSetup::run_line(next_id++, session_id));
    const auto done = child.read_until("\"agent://done\"");
    if (!done || done->find("\"finished\"") == std::string::npos) return -1;
    return arb_ms_since(start);
  };
  if (one_run(child) < 0 || !setup.take_curl() || (!baseline.empty() && one_run(before_child) < 0)) {
    state.SkipWithError("the first run failed");
    return;
  }
  ArbBareClient bare(setup.gateway.base_url());
  const std::vector<std::string> bodies = {setup.curl[setup.curl.size() - 2]};
  for (auto _ : state) {
    std::vector<double> ours, theirs, anchors, before;
    for (int i = 0; i < kRunRounds && !state.error_occurred(); ++i) {
      const double run_ms = one_run(child);
      if (run_ms < 0) state.SkipWithError("a run failed");
      ours.push_back(run_ms);
      if (!baseline.empty()) {
        const double before_ms = one_run(before_child);
        if (before_ms < 0) state.SkipWithError("a baseline run failed");
        before.push_back(before_ms);
      }
      const double bare_ms = bare.post_all(bodies);
      if (bare_ms < 0) state.SkipWithError("the bare chat request failed");
      anchors.push_back(bare_ms);
      const double curl_ms = arb_spawn_wait(setup.curl);
      if (curl_ms < 0) state.SkipWithError("curl failed");
      theirs.push_back(curl_ms);
    }
    if (state.error_occurred()) return;
    state.counters["oxvantis_ms"] = arb_median(ours);
    state.counters["curl_ms"] = arb_median(theirs);
    state.counters["ratio"] = arb_median(ours) / arb_median(theirs);
    state.counters["bare_ms"] = arb_median(anchors);
    state.counters["bare_ratio"] = arb_median(ours) / arb_median(anchors);
    if (!before.empty()) {
      state.counters["baseline_ms"] = arb_median(before);
      state.counters["baseline_bare_ratio"] = arb_median(before) / arb_median(anchors);
    }
  }
}
BENCHMARK(BM_AgentRunSessionWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

// The growth table: runs of N steps in one started process against the same N bodies posted in process.
void BM_AgentRunSessionSteps(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0));
  const int rounds = std::max(5, kRunRounds / steps);
  ArbSessionSetup setup(/*serve_chat=*/false);
  setup.env.push_back("OXVANTIS_AGENT_MAX_STEPS=" + std::to_string(steps + 10));
  for (int i = 0; i < steps; ++i) {
    oxv::testing::write_file(setup.workspace / ("n" + std::to_string(i) + ".txt"), "note " + std::to_string(i) + "\n");
  }
  ArbChild child;
  if (!child.start({arb_oxvantis().string(), "--headless"}, setup.env)) {
    state.SkipWithError("oxvantis did not start");
    return;
  }
  int next_id = 1;
  // One run of `steps` steps in a session of its own; its time and the bodies of its chat requests.
  auto one_run = [&](std::vector<std::string>& bodies) -> double {
    const int session_request = next_id++;
    child.write_line(setup.session_line(session_request));
    const auto created = child.read_until("\"id\":" + std::to_string(session_request) + ",");
    const std::string session_id = created ? arb_session_id(*created) : std::string();
    if (session_id.empty()) return -1;
    const std::size_t seen = setup.gateway.requests().size();
    for (int i = 0; i + 1 < steps; ++i) {
      const std::string path = (setup.workspace / ("n" + std::to_string(i) + ".txt")).string();
      setup.push_chat(script::tool_call_stream({script::tool_call_events(
          0, "c" + std::to_string(i), "read", {oxv::json::compact(Json{{"path", path}})})}));
    }
    setup.push_chat(script::text_stream({"你好"}));
    const auto start = Clock::now();
    child.write_line(ArbSessionSetup::run_line(next_id++, session_id));
    const auto done = child.read_until("\"agent://done\"");
    const double ms = arb_ms_since(start);
    if (!done || done->find("\"finished\"") == std::string::npos) return -1;
    bodies.clear();
    const auto requests = setup.gateway.requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      if (requests[i].target.find("/chat/completions") != std::string::npos) bodies.push_back(requests[i].body);
    }
    return static_cast<int>(bodies.size()) == steps ? ms : -1;
  };
  ArbBareClient bare(setup.gateway.base_url());
  std::vector<std::string> bodies;
  if (one_run(bodies) < 0) {
    state.SkipWithError("the first run failed or took another number of steps");
    return;
  }
  for (auto _ : state) {
    std::vector<double> ours, anchors;
    for (int i = 0; i < rounds && !state.error_occurred(); ++i) {
      const double run_ms = one_run(bodies);
      if (run_ms < 0) state.SkipWithError("a run failed or took another number of steps");
      ours.push_back(run_ms);
      // The replays are served by answers of the same shape, pushed for them.
      for (int s = 0; s + 1 < steps; ++s) {
        setup.push_chat(script::tool_call_stream({script::tool_call_events(0, "c", "read", {"{}"})}));
      }
      setup.push_chat(script::text_stream({"你好"}));
      const double bare_ms = bare.post_all(bodies);
      if (bare_ms < 0) state.SkipWithError("a bare chat request failed");
      anchors.push_back(bare_ms);
    }
    if (state.error_occurred()) return;
    state.counters["steps"] = steps;
    state.counters["oxvantis_ms"] = arb_median(ours);
    state.counters["bare_ms"] = arb_median(anchors);
    state.counters["bare_ratio"] = arb_median(ours) / arb_median(anchors);
    state.counters["overhead_per_step_ms"] = (arb_median(ours) - arb_median(anchors)) / steps;
  }
}
BENCHMARK(BM_AgentRunSessionSteps)->Arg(1)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// One run of one step that calls `bash` ("true", approved on its card as the user would) and then
// answers, in one started process: the median of the runs, each in a session of its own, from the
// request to the run's end. The run's first command pays for its namespaces; the figure is compared
// across builds.
void BM_AgentRunOneBashStep(benchmark::State& state) {
  ArbSessionSetup setup(/*serve_chat=*/false);
  ArbChild child;
  if (!child.start({arb_oxvantis().string(), "--headless"}, setup.env)) {
    state.SkipWithError("oxvantis did not start");
    return;
  }
  int next_id = 1;
  auto one_run = [&]() -> double {
    const int session_request = next_id++;
    child.write_line(oxv::json::compact(
        Json{{"id", session_request},
             {"cmd", "office_session_create"},
             {"args", {{"mode", "agent"}, {"workspace", setup.workspace.string()}, {"allowBash", true}}}}));
    const auto created = child.read_until("\"id\":" + std::to_string(session_request) + ",");
    const std::string session_id = created ? arb_session_id(*created) : std::string();
    if (session_id.empty()) return -1;
    setup.push_chat(script::tool_call_stream(
        {script::tool_call_events(0, "b", "bash", {oxv::json::compact(Json{{"command", "true"}})})}));
    setup.push_chat(script::text_stream({"好了"}));
    const auto start = Clock::now();
    child.write_line(ArbSessionSetup::run_line(next_id++, session_id));
    for (;;) {
      const auto line = child.read_until("\"agent://");
      if (!line) return -1;
      if (line->find("\"agent://approval\"") != std::string::npos) {
        const Json event = Json::parse(*line, nullptr, false);
        const std::string request = event.is_object() ? event["payload"].value("id", "") : std::string();
        child.write_line(oxv::json::compact(Json{
            {"id", next_id++}, {"cmd", "agent_approve"}, {"args", {{"requestId", request}, {"decision", "approve"}}}}));
        continue;
      }
      if (line->find("\"agent://done\"") == std::string::npos) continue;
      return line->find("\"finished\"") != std::string::npos ? arb_ms_since(start) : -1;
    }
  };
  if (one_run() < 0) {
    state.SkipWithError("the first run failed");
    return;
  }
  for (auto _ : state) {
    std::vector<double> runs;
    for (int i = 0; i < 20 && !state.error_occurred(); ++i) {
      const double ms = one_run();
      if (ms < 0) state.SkipWithError("a run failed");
      runs.push_back(ms);
    }
    if (state.error_occurred()) return;
    state.counters["run_ms"] = arb_median(runs);
  }
}
BENCHMARK(BM_AgentRunOneBashStep)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory of a process in MiB; -1 when unreadable.
double arb_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    std::getline(status, key);
  }
  return -1;
}

void BM_HeadlessStartup(benchmark::State& state) {
  oxv::testing::TempHome home;
  const std::vector<std::string> env = home.child_environment();
  const std::string line = R"({"id":1,"cmd":"office_sessions"})";
  const std::string baseline = arb_baseline();
  for (auto _ : state) {
    std::vector<double> ours, theirs, rss, before, before_rss;
    // Start to the first reply of `program`, with its idle resident memory on a few rounds.
    auto first_reply = [&](const std::string& program, int round, std::vector<double>& times,
                           std::vector<double>& memory) {
      const auto start = Clock::now();
      ArbChild child;
      if (!child.start({program, "--headless"}, env)) state.SkipWithError("oxvantis did not start");
      child.write_line(line);
      const auto reply = child.read_until("\"id\":1");
      times.push_back(arb_ms_since(start));
      if (!reply || reply->find("\"ok\"") == std::string::npos) state.SkipWithError("no reply");
      // Resident memory once start-up's work has settled, sampled on a few rounds only.
      if (round % 10 == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        memory.push_back(arb_rss_mib(child.pid));
      }
      child.finish();
    };
    for (int i = 0; i < kRunRounds && !state.error_occurred(); ++i) {
      first_reply(arb_oxvantis().string(), i, ours, rss);
      if (!baseline.empty()) first_reply(baseline, i, before, before_rss);
      {
        const auto start = Clock::now();
        ArbChild child;
        if (!child.start({"/bin/cat"}, {})) state.SkipWithError("cat did not start");
        child.write_line(line);
        (void)child.read_line();
        theirs.push_back(arb_ms_since(start));
        child.finish();
      }
    }
    if (state.error_occurred()) return;
    state.counters["first_reply_ms"] = arb_median(ours);
    state.counters["cat_ms"] = arb_median(theirs);
    state.counters["ratio"] = arb_median(ours) / arb_median(theirs);
    state.counters["idle_rss_mib"] = arb_median(rss);
    if (!before.empty()) {
      state.counters["baseline_first_reply_ms"] = arb_median(before);
      state.counters["baseline_ratio"] = arb_median(before) / arb_median(theirs);
      state.counters["baseline_idle_rss_mib"] = arb_median(before_rss);
    }
  }
}
BENCHMARK(BM_HeadlessStartup)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
