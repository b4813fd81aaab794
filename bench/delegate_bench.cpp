// The time from an agent_delegate call to the child's first request at the model gateway, in-process,
// with the scripted loopback gateway answering every child at once: one child, and eight children of
// one parent started together (the time until the last of the eight has asked). Each round starts from
// a fresh parent; the children finish on their own threads before the next round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent/run/run_registry.h"
#include "agent/tools/delegate.h"
#include "agent/tools/host_tools.h"
#include "module_market/store.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDbGeneral = "com.oxvantis.agent.general";
constexpr const char* kDbCode = "com.oxvantis.agent.code";

void BM_DelegateToFirstRequest(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  gateway.push(Json{{"json", script::completion("ok")}, {"times", 1000000}});
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  overrides.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  const auto workspace = home.root() / "ws";
  std::filesystem::create_directories(workspace);
  module_market::ModuleStore modules(home.app_home());
  Json policy{{"schema_version", "1.0.0"}, {"project_id", "prj_bench"}, {"updated_at", 1}};
  policy["enabled_agent_ids"] = {kDbGeneral, kDbCode};
  policy["budgets"] = {{"max_parallel_runs", 16}, {"max_delegation_depth", 3}};
  policy["delegation_rules"] = {{kDbGeneral, {kDbCode}}};
  (void)modules.project_policy_set(oxv::decode<module_market::ProjectAgentPolicy>(policy).value());
  oxv::testing::RecordingApp app;
  auto runs = std::make_shared<agent::run::RunRegistry>();
  app.state().manage(modules);
  app.state().manage(runs);
  app.state().manage(agent::tools::host_tools::make_shared_registry());
  agent::tools::delegate::AgentDelegateTool delegate;

  for (auto _ : state) {
    state.PauseTiming();
    agent::run::RunSpec spec;
    spec.scope.project_id = "prj_bench";
    spec.package.agent_id = kDbGeneral;
    spec.max_delegation_depth = 3;
    spec.budget = {1000000000, 1000000000, 1000000000};
    spec.grants.granted_tools = {"read", "list"};
    spec.grants.file_scopes = {workspace.string()};
    auto parent = runs->try_begin_root(spec, std::nullopt);
    agent::tool::ToolContext context;
    context.app = &app;
    context.identity.run_id = parent->run_id;
    context.project_id = "prj_bench";
    context.workspace = workspace;
    context.model = "m";
    context.approval_mode = agent::registry::AgentMode::automatic;
    const std::size_t before = gateway.request_count();
    const Json args{{"agent_id", kDbCode}, {"prompt", "统计"}, {"budget", {{"token_budget", 1000}, {"cost_budget_micros", 1000}, {"wall_time_budget_ms", 60000}}}};
    state.ResumeTiming();
    for (int i = 0; i < children; ++i) benchmark::DoNotOptimize(delegate.execute(args, context));
    gateway.wait_requests(before + children, std::chrono::seconds(30));
    state.PauseTiming();
    for (int i = 0; i < 2000; ++i) {
      bool running = false;
      for (const auto& child : runs->child_list(parent->run_id)) running |= child.status == agent::run::RunStatus::running;
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runs->finish_with_usage(parent->run_id, oxv::fail(std::string("bench")), {});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DelegateToFirstRequest)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
