// Front-end child runs and the session rollback through `oxvantis --headless`; reported, never asserted.
//   BM_SubrunBesideAgentRun: in one project session, round after round: "agent_run" (its reply, and its
//   first request at the loopback gateway), then, while that run waits on an approval card,
//   "agent_subrun_start" for a second agent of the project (its reply, and the child's first request);
//   the child ends, the parent is cancelled. Counters: medians of agent_run_reply_ms,
//   agent_run_request_ms, subrun_reply_ms, subrun_request_ms.
//   BM_RollbackThousandFiles: a session whose backup journal holds the earlier contents of 1,000 files
//   of 64 KiB that were then overwritten; "office_session_rollback" to 0 messages puts them all back.
//   Beside it, `cp -a` of the same 1,000 files into an empty folder. Counters: rollback_ms, cp_ms, ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_headless.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "office_store/session.h"
#include "run_records/workspace_backup.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using ScbClock = std::chrono::steady_clock;
namespace scb_script = oxv::testing::gateway_script;
namespace scb_fs = std::filesystem;

constexpr const char* kScbToken = "bench-subrun-token";
constexpr const char* kScbCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kScbParentPrompt = "父任务：运行一个命令";
constexpr const char* kScbChildPrompt = "子任务：回答一句话";

// Takes the vector by value, so sorting leaves the caller's samples in order. With an even number
// of samples the upper of the two middle ones is returned: 10 samples give index 5, the sixth
// smallest. No samples give 0.
double scb_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double scb_ms_since(ScbClock::time_point start) {
  return std::chrono::duration<double, std::milli>(ScbClock::now() - start).count();
}

// Milliseconds from `start` until the gateway has seen `count` requests; none on time-out.
std::optional<double> scb_request_ms(const oxv::testing::ScriptedGateway& gateway, std::size_t count,
                                     ScbClock::time_point start) {
  if (!gateway.wait_requests(count, std::chrono::seconds(20))) return std::nullopt;
  return scb_ms_since(start);
}

void BM_SubrunBesideAgentRun(benchmark::State& state) {
#ifdef OXV_BENCH_CHECK_ONLY
  constexpr int kRounds = 2;
#else
  constexpr int kRounds = 10;
#endif
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  const scb_fs::path workspace = home.root() / "ws";
  scb_fs::create_directories(workspace);
  // Each run fetches the catalog before it calls the model, so this answer has to last for two
  // runs in every round.
  gateway.push(Json{{"path", kScbCatalogPath}, {"json", scb_script::one_model_catalog("m1")}, {"times", 1000}});
  Json child = scb_script::text_stream({"好的"});
  // Parent and child call the same gateway; the prompt text in the request body tells which
  // scripted answer belongs to which.
  child["body_contains"] = kScbChildPrompt;
  child["times"] = kRounds + 1;
  gateway.push(child);
  // The parent is answered with a bash call rather than text, so its run stops at an approval card
  // and is still open when the child starts.
  Json parent = scb_script::tool_calls({{"bash", {{"command", "echo parked"}}}}, "b");
  parent["body_contains"] = kScbParentPrompt;
  parent["times"] = kRounds + 1;
  gateway.push(parent);
  std::vector<std::string> env = home.child_environment();
  for (auto& value : scb_script::headless_env(gateway.base_url(),
                                              "http://127.0.0.1:" + std::to_string(gateway.port()) + kScbCatalogPath,
                                              kScbToken)) {
    env.push_back(std::move(value));
  }
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return;
  const Json session = shell.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()},
                                                         {"allowWrite", true}, {"allowBash", true}});
  if (state.error_occurred()) return;
  const std::string session_id = session.value("id", "");
  // The policy is a positional array, so the order of its elements matters. It lists both agents,
  // allows 4 parallel runs, enough for a parent and its child at once, and names the second agent
  // under the general one for delegation.
  const Json policy = Json::array({"1.0.0", session.value("project_id", ""),
                                   {"com.oxvantis.agent.general", "com.oxvantis.agent.ppt"}, Json::array(), Json::array(),
                                   Json::object(), {{"max_parallel_runs", 4}},
                                   {{"com.oxvantis.agent.general", {"com.oxvantis.agent.ppt"}}}, 0});
  shell.ok("agent_project_policy_set", {{"policy", policy}});
  // Waits for the end of one particular run. Matching the run id keeps the child's end from
  // passing for the parent's, and testing the event name first means the payload is looked at only
  // on "done" lines.
  auto done_of = [&shell](const std::string& run_id) {
    return shell.next([&run_id](const Json& line) {
      return line.value("event", "") == "agent://done" && line["payload"].value("run_id", "") == run_id;
    });
  };

  std::vector<double> run_reply, run_request, sub_reply, sub_request;
  for (auto _ : state) {
    // All rounds share one benchmark iteration, so the time the library prints covers the whole
    // series; the figures per step are in the counters.
    for (int round = 0; round < kRounds && !state.error_occurred(); ++round) {
      // Read before the command is sent, so that a request arriving before the reply still counts.
      // With 5 requests seen so far, the wait below is for the seventh.
      std::size_t seen = gateway.request_count();
      auto start = ScbClock::now();
      const Json started = shell.ok("agent_run", {{"prompt", kScbParentPrompt}, {"sessionId", session_id}});
      run_reply.push_back(scb_ms_since(start));
      const auto parent_request = scb_request_ms(gateway, seen + 2, start);  // the catalog, then the model
      if (!parent_request || state.error_occurred()) {
        state.SkipWithError("agent_run did not reach the gateway");
        return;
      }
      // Measured from the same `start` as the reply, so the two figures overlap and must not be
      // added together.
      run_request.push_back(*parent_request);
      const std::string parent_id = started.value("run_id", "");
      // Once the approval event is out, the parent has used its model answer and sends nothing
      // more while parked. The requests counted from here on are therefore the child's.
      shell.next([](const Json& line) { return line.value("event", "") == "agent://approval"; });

      seen = gateway.request_count();
      start = ScbClock::now();
      const Json sub = shell.ok("agent_subrun_start",
                                {{"parentRunId", parent_id}, {"agentId", "com.oxvantis.agent.ppt"},
                                 {"prompt", kScbChildPrompt}, {"sessionId", session_id},
                                 {"delegationBudget", {{"token_budget", 0}, {"cost_budget_micros", 0}, {"wall_time_budget_ms", 0}}}});
      sub_reply.push_back(scb_ms_since(start));
      const auto child_request = scb_request_ms(gateway, seen + 2, start);
      if (!child_request || state.error_occurred()) {
        state.SkipWithError("agent_subrun_start did not reach the gateway");
        return;
      }
      sub_request.push_back(*child_request);
      // The child must end before the parent is cancelled, and the parent must end before the next
      // round, or leftover work would disturb the next round's request count and timings.
      done_of(sub.value("run_id", ""));
      shell.ok("agent_cancel", {{"runId", parent_id}});
      done_of(parent_id);
    }
  }
  state.counters["agent_run_reply_ms"] = scb_median(run_reply);
  state.counters["agent_run_request_ms"] = scb_median(run_request);
  state.counters["subrun_reply_ms"] = scb_median(sub_reply);
  state.counters["subrun_request_ms"] = scb_median(sub_request);
}
// One iteration is a limit, not just a saving: the model answers are scripted kRounds + 1 times,
// so with 10 rounds a second pass would need 20 of each and find 11.
BENCHMARK(BM_SubrunBesideAgentRun)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RollbackThousandFiles(benchmark::State& state) {
#ifdef OXV_BENCH_CHECK_ONLY
  constexpr int kFiles = 20;
#else
  constexpr int kFiles = 1000;
#endif
  // Both contents have the same length, so a restored file can be told from an overwritten one
  // only by its bytes.
  const std::string before(64 * 1024, 'b');
  const std::string after(64 * 1024, 'a');
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    // A new home for each iteration gives an empty journal and no "copy" folder. It is declared
    // before the shell, so the shell is destroyed first, while its home still exists.
    oxv::testing::TempHome home;
    const scb_fs::path workspace = home.root() / "ws";
    const scb_fs::path original = home.root() / "original";
    for (const auto& folder : {workspace, original}) scb_fs::create_directories(folder);
    auto session = office_store::office_session_create_for_agent(workspace.string(), std::string("回滚"), "agent", true,
                                                                 true, "com.oxvantis.agent.general");
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      oxv::testing::write_file(workspace / name, before);
      oxv::testing::write_file(original / name, before);
      // The snapshot must come between the two writes: it records what the file holds at that
      // moment, and after the second write the earlier contents would be gone.
      run_records::workspace_backup::record_pre_write_snapshot(session->id, "run_bench", "write", workspace / name);
      oxv::testing::write_file(workspace / name, after);
    }

    std::vector<std::string> env = home.child_environment();
    // Started once the files and the journal are in place, and before the clock, so neither the
    // preparation nor the program's start-up counts as rollback time.
    bench_headless::Shell shell(env, state);
    if (!shell.alive()) return;
    auto start = ScbClock::now();
    const Json rolled = shell.ok("office_session_rollback", {{"sessionId", session->id}, {"keepMessages", 0}});
    ours.push_back(scb_ms_since(start));
    if (state.error_occurred()) return;
    // A missing count reads as 0 and fails like a wrong one. The content of one file is compared
    // as well, so that a reply claiming success is not enough.
    if (rolled["workspace_rollback"].value("entries_reverted", uint64_t{0}) != static_cast<uint64_t>(kFiles) ||
        oxv::testing::read_file(workspace / "f0.bin") != before) {
      state.SkipWithError(("rollback did not restore the files: " + oxv::json::compact(rolled["workspace_rollback"])).c_str());
      return;
    }

    start = ScbClock::now();
    // The target must not exist yet: cp then makes "copy" the tree itself, whereas an existing
    // folder would receive "copy/original". This time includes starting the cp process, while the
    // rollback ran in a shell already up.
    auto copied = oxv::process::run({"cp", "-a", original.string(), (home.root() / "copy").string()});
    theirs.push_back(scb_ms_since(start));
    if (!copied || !copied->success()) {
      state.SkipWithError("cp -a failed");
      return;
    }
  }
  state.counters["rollback_ms"] = scb_median(ours);
  state.counters["cp_ms"] = scb_median(theirs);
  // Above 1 the rollback is slower than cp: 300 ms against 150 ms gives 2. The lower bound of
  // 0.001 ms prevents a division by zero.
  state.counters["ratio"] = scb_median(ours) / std::max(scb_median(theirs), 0.001);
}
// The rollback_ms and cp_ms counters are each the third smallest of five samples. The library's
// own time also includes writing the files and starting the shell, so it is not the rollback's
// cost.
BENCHMARK(BM_RollbackThousandFiles)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
