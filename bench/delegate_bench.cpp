// Delegation latency: the time from a parent's `agent_delegate` calls to the first gateway request of
// each child, for one child and for 8 children of one parent started together. The children run the
// real run loop on their own threads against the scripted loopback gateway, which answers each with a
// one-line text; every iteration waits for all of its children to end before the next one starts, and
// that wait is outside the measured time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent/run/run_registry.h"
#include "common/settings.h"
#include "module_market/store.h"
#include "plugin_runtime/delegate_tool.h"
#include "plugin_runtime/host_tools.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace script = oxv::testing::gateway_script;

constexpr const char* kGeneral = "com.oxvantis.agent.general";
constexpr const char* kCode = "com.oxvantis.agent.code";
constexpr const char* kProject = "prj_bench";

struct DelegationWorld {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::RecordingApp app;
  std::shared_ptr<agent::run::RunRegistry> runs = std::make_shared<agent::run::RunRegistry>();
  std::filesystem::path workspace = home.root() / "ws";
  std::string parent_id;

  bool setup(std::string& error) {
    overrides.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    overrides.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    overrides.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    std::filesystem::create_directories(workspace);
    module_market::ModuleStore modules(home.app_home());
    Json policy{{"schema_version", "1.0.0"}, {"project_id", kProject}, {"updated_at", 1}};
    policy["enabled_agent_ids"] = {kGeneral, kCode};
    policy["budgets"] = {{"max_parallel_runs", 16}, {"max_delegation_depth", 3}};
    policy["delegation_rules"] = {{kGeneral, {kCode}}};
    auto decoded = oxv::decode<module_market::ProjectAgentPolicy>(policy);
    if (!decoded) return error = decoded.error(), false;
    if (auto saved = modules.project_policy_set(*decoded); !saved) return error = saved.error(), false;
    app.state().manage(modules);
    app.state().manage(runs);
    app.state().manage(plugin_runtime::host_tools::make_shared_registry());

    agent_records::run::RunSpec spec;
    spec.scope.session_id = "ses_bench";
    spec.scope.project_id = kProject;
    spec.package.agent_id = kGeneral;
    spec.max_steps = 12;
    spec.max_delegation_depth = 3;
    // Finite, so that each child reserves its own share and its siblings keep theirs.
    constexpr uint64_t kLarge = 1'000'000'000'000;
    spec.budget = agent_records::run::BudgetGrant{kLarge, kLarge, kLarge};
    for (const auto& t : plugin_runtime::host_tools::compose_registry().snapshot().tools) {
      spec.grants.granted_tools.push_back(t->name());
    }
    spec.grants.file_scopes = {workspace.string()};
    auto ticket = runs->try_begin_root(spec, std::nullopt);
    if (!ticket) return error = ticket.error(), false;
    parent_id = ticket->run_id;
    return true;
  }

  agent::tool::ToolContext context() {
    agent::tool::ToolContext context;
    context.app = &app;
    context.identity.run_id = parent_id;
    context.identity.session_id = "ses_bench";
    context.project_id = kProject;
    context.workspace = workspace;
    context.model = "m1";
    context.reasoning_effort = "medium";
    context.gateway_token = "tok";
    context.approval_mode = agent::registry::AgentMode::automatic;
    context.web_allowed = true;
    return context;
  }

  // Waits until no child of the parent is running; false after 20 s.
  bool children_ended() {
    for (int i = 0; i < 2000; ++i) {
      bool running = false;
      for (const auto& child : runs->child_list(parent_id)) {
        if (child.status == agent_records::run::RunStatus::running) running = true;
      }
      if (!running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

void BM_DelegateToFirstGatewayRequest(benchmark::State& state) {
  const auto children = static_cast<std::size_t>(state.range(0));
  DelegationWorld world;
  std::string error;
  if (!world.setup(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  plugin_runtime::delegate_tool::AgentDelegateTool delegate;
  for (auto _ : state) {
    // A child with a finite budget needs the gateway's usage figures.
    script::StreamOptions with_usage;
    with_usage.usage = {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
    for (std::size_t i = 0; i < children; ++i) world.gateway.push(script::text_stream({"done"}, with_usage));
    const std::size_t before = world.gateway.request_count();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < children; ++i) {
      Json args{{"agent_id", kCode}, {"prompt", "CHILD " + std::to_string(i)}};
      args["budget"] = {{"token_budget", 1'000'000}, {"cost_budget_micros", 1'000'000'000}, {"wall_time_budget_ms", 600'000}};
      auto out = delegate.execute(std::move(args), world.context());
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
    }
    if (!world.gateway.wait_requests(before + children, std::chrono::seconds(20))) {
      std::string why = "a child never reached the gateway: " + std::to_string(world.gateway.request_count() - before) + " requests";
      for (const auto& child : world.runs->child_list(world.parent_id)) why += " " + std::to_string(static_cast<int>(child.status));
      for (const auto& event : world.app.events()) why += " | " + event.event + " " + event.payload.dump().substr(0, 300);
      state.SkipWithError(why.c_str());
      return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!world.children_ended()) {
      state.SkipWithError("a child did not end");
      return;
    }
  }
  state.counters["children"] = static_cast<double>(children);
}
BENCHMARK(BM_DelegateToFirstGatewayRequest)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
