// The agent tool catalog through `oxvantis --headless`; reported, never asserted.
//   BM_ToolCatalogThroughPipe: 1,000 "agent_tool_catalog" calls (the general agent of a project over a git
//   repository, mode "auto", web off) over the built-in registry and the tools of one connected MCP
//   server (the tests' scripted server, three tools), each awaited before the next; beside
//   them, 1,000 "module_health" calls of one module through the same pipe, the floor that dispatch,
//   policy-free store work and the line protocol cost. Counters: catalog_us and health_us per call,
//   their ratio, and the catalog reply's size in bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using TcbClock = std::chrono::steady_clock;

bool tcb_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto git = oxv::process::find_in_path("git");
  if (!git) return false;
  std::vector<std::string> argv = {git->string(), "-C", dir.string(), "-c", "user.name=b", "-c", "user.email=b@b",
                                   "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = oxv::process::run(argv);
  return run && run->success();
}

double tcb_us_per_call(TcbClock::time_point start, int calls) {
  return std::chrono::duration<double, std::micro>(TcbClock::now() - start).count() / calls;
}

void BM_ToolCatalogThroughPipe(benchmark::State& state) {
#ifdef OXV_BENCH_CHECK_ONLY
  constexpr int kCalls = 20;
#else
  constexpr int kCalls = 1000;
#endif
  oxv::testing::TempHome home;
  const std::filesystem::path repo = home.root() / "repo";
  std::filesystem::create_directories(repo);
  oxv::testing::write_file(repo / "a.txt", "a");
  if (!tcb_git(repo, {"init", "-q"}) || !tcb_git(repo, {"add", "a.txt"}) ||
      !tcb_git(repo, {"commit", "-q", "-m", "first"})) {
    state.SkipWithError("git is needed: apt-get install git");
    return;
  }
  bench_headless::Shell shell(home.child_environment(), state);
  if (!shell.alive()) return;
  const Json project = shell.ok("office_project_attach", {{"workspace", repo.string()}});
  if (!project.is_object()) return;
  const std::filesystem::path server = bench_headless::program().parent_path().parent_path() / "tests" / "mcp_script_server";
  const Json user = {{"id", "user.bench"},
                     {"command", server.string()},
                     {"args", Json::array({"--tools=echo,line,garbage"})},
                     {"tools", Json::array({{{"id", "echo"}}, {{"id", "line"}}, {{"id", "garbage"}}})}};
  shell.ok("mcp_user_save", {{"server", user}});
  const Json preview = shell.ok("mcp_user_connect_preview", {{"serverId", "user.bench"}});
  if (!preview.is_object()) return;
  if (shell.ok("mcp_user_connect", {{"serverId", "user.bench"}, {"scope", preview.value("scope", "")}}).value("state", "") !=
      "connected") {
    state.SkipWithError("the MCP server did not connect");
    return;
  }
  const Json catalog_args = {{"projectId", project["id"]},
                             {"agentId", "com.oxvantis.agent.general"},
                             {"mode", "auto"},
                             {"allowWeb", false}};
  const Json health_args = {{"moduleId", "com.oxvantis.tool.browser"}};
  double catalog_us = 0, health_us = 0, reply_bytes = 0;
  for (auto _ : state) {
    auto start = TcbClock::now();
    for (int i = 0; i < kCalls; ++i) {
      const Json reply = shell.ok("agent_tool_catalog", catalog_args);
      if (i == 0) reply_bytes = static_cast<double>(oxv::json::compact(reply).size());
    }
    catalog_us = tcb_us_per_call(start, kCalls);
    start = TcbClock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(shell.ok("module_health", health_args));
    health_us = tcb_us_per_call(start, kCalls);
  }
  state.counters["catalog_us"] = catalog_us;
  state.counters["health_us"] = health_us;
  state.counters["ratio"] = health_us > 0 ? catalog_us / health_us : 0;
  state.counters["catalog_bytes"] = reply_bytes;
}

BENCHMARK(BM_ToolCatalogThroughPipe)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
