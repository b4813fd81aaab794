// Child runs and the delegation tools in-process, on real threads with the real run loop against the
// scripted loopback gateway: a parent whose model delegates, waits and then polls its child; a child
// cancelled through the parent's tool; the refusals of a delegation (nothing registered) and of the
// management tools for runs that are not the caller's children; the web permission and a withheld shell
// a child inherits; the office guidance a child's deck prompt brings; a child whose thread cannot be
// started; and the three "agent://done" payloads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "module_market/store.h"
#include "plugin_runtime/delegate.h"
#include "plugin_runtime/delegate_tool.h"
#include "plugin_runtime/host_tools.h"
#include "support/recording_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace script = oxv::testing::gateway_script;
namespace tool = agent::tool;
namespace dt = plugin_runtime::delegate_tool;

constexpr const char* kDlgGeneral = "com.oxvantis.agent.general";
constexpr const char* kDlgCode = "com.oxvantis.agent.code";
constexpr const char* kDlgPpt = "com.oxvantis.agent.ppt";
constexpr const char* kProject = "prj_dlg";
constexpr const char* kParentMark = "PARENT-MARK";

// Released by the test: the parent's model calls it and the parent's loop waits there.
class Latch {
 public:
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class DlgWaitTool final : public tool::Tool {
 public:
  explicit DlgWaitTool(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  std::string name() const override { return "fixture_wait"; }
  std::string description() const override { return "waits for the test"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  tool::Danger danger() const override { return tool::Danger::safe; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json, const tool::ToolContext&) const override {
    latch_->wait();
    return agent_records::tool::ToolOutput::text("waited");
  }

 private:
  std::shared_ptr<Latch> latch_;
};

Json dlg_for_parent(Json reply) {
  reply["body_contains"] = kParentMark;
  return reply;
}

// One application with a project whose policy lets the general agent delegate to the code agent.
struct DlgWorld {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::RecordingApp app;
  std::shared_ptr<agent::run::RunRegistry> runs = std::make_shared<agent::run::RunRegistry>();
  std::filesystem::path workspace = home.root() / "ws";
  int parents = 0;

  explicit DlgWorld(std::vector<std::string> enabled = {kDlgGeneral, kDlgCode},
                    std::vector<std::string> delegates = {kDlgCode}) {
    overrides.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    overrides.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    overrides.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    std::filesystem::create_directories(workspace);
    module_market::ModuleStore modules(home.app_home());
    Json policy{{"schema_version", "1.0.0"}, {"project_id", kProject}, {"updated_at", 1}};
    policy["enabled_agent_ids"] = enabled;
    policy["budgets"] = {{"max_parallel_runs", 8}, {"max_delegation_depth", 3}};
    policy["delegation_rules"] = {{kDlgGeneral, delegates}};
    auto decoded = oxv::decode<module_market::ProjectAgentPolicy>(policy);
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    auto saved = modules.project_policy_set(*decoded);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    app.state().manage(modules);
    app.state().manage(runs);
    app.state().manage(plugin_runtime::host_tools::make_shared_registry());
  }

  // A running root run of the general agent in the project, with every built-in tool granted.
  agent::run::RunTicket parent(std::optional<agent_records::run::BudgetGrant> budget = std::nullopt,
                               std::optional<std::vector<std::string>> tools = std::nullopt) {
    agent_records::run::RunSpec spec;
    // One running root run per session.
    spec.scope.session_id = "ses_dlg" + std::to_string(parents++);
    spec.scope.project_id = kProject;
    spec.package.agent_id = kDlgGeneral;
    spec.max_steps = 12;
    spec.max_delegation_depth = 3;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    spec.budget = budget.value_or(agent_records::run::BudgetGrant{kMax, kMax, kMax});
    if (tools) {
      spec.grants.granted_tools = *tools;
    } else {
      for (const auto& t : plugin_runtime::host_tools::compose_registry().snapshot().tools) {
        spec.grants.granted_tools.push_back(t->name());
      }
      spec.grants.granted_tools.push_back("fixture_wait");
    }
    spec.grants.file_scopes = {workspace.string()};
    auto ticket = runs->try_begin_root(spec, std::nullopt);
    EXPECT_TRUE(ticket.has_value()) << ticket.error();
    return ticket.value_or(agent::run::RunTicket{});
  }

  // The code agent's child of the parent, prepared directly with the project's policy.
  oxv::Result<plugin_runtime::delegate::PreparedChildRun> prepare(const std::string& parent_run_id) {
    module_market::ModuleStore modules(home.app_home());
    OXV_TRY(const auto policy, modules.project_policy_get(kProject));
    const auto tools = plugin_runtime::host_tools::compose_registry();
    plugin_runtime::delegate::ChildRunContext context;
    context.workspace = workspace;
    plugin_runtime::delegate::ChildRunRequest request;
    request.parent_run_id = parent_run_id;
    request.agent_id = kDlgCode;
    request.prompt = "x";
    return plugin_runtime::delegate::prepare_child_run(modules, tools, *runs, nullptr, policy, context, request);
  }

  tool::ToolContext context(const std::string& run_id) {
    tool::ToolContext context;
    context.app = &app;
    context.identity.run_id = run_id;
    context.identity.session_id = "ses_dlg";
    context.project_id = kProject;
    context.workspace = workspace;
    context.model = "m1";
    context.reasoning_effort = "medium";
    context.gateway_token = "tok";
    context.approval_mode = agent::registry::AgentMode::automatic;
    context.web_allowed = true;
    return context;
  }

  Json call(const tool::Tool& t, const std::string& run_id, Json args) {
    auto out = t.execute(std::move(args), context(run_id));
    if (!out) return Json{{"error", out.error().message}};
    return out->structured;
  }

  // Waits until the run has ended in the registry and its thread has told the front end, the last thing
  // it does with the application: a world that goes before then would be used by the thread after it.
  bool ended(const std::string& run_id) {
    for (int i = 0; i < 400; ++i) {
      auto state = runs->state(run_id);
      bool told = false;
      for (const auto& event : app.events("agent://done")) told |= event.payload.value("run_id", "") == run_id;
      if (state && state->status != agent_records::run::RunStatus::running && told) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST(Delegate, ParentModelDelegatesWaitsAndPollsItsChild) {
  DlgWorld w;
  auto latch = std::make_shared<Latch>();
  w.gateway.push(dlg_for_parent(script::tool_calls({{"agent_delegate", {{"agent_id", kDlgCode}, {"prompt", "CHILD-TASK 统计文件数量"}}}}, "d")));
  w.gateway.push(dlg_for_parent(script::tool_calls({{"fixture_wait", Json::object()}}, "w")));
  // A child with a finite budget needs the gateway's usage figures.
  script::StreamOptions with_usage;
  with_usage.usage = {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}};
  w.gateway.push(script::text_stream({"子任务", "完成"}, with_usage));
  const auto parent = w.parent();

  auto tools = std::make_shared<agent::registry::ToolRegistry>(plugin_runtime::host_tools::compose_registry());
  tools->register_tool(std::make_shared<DlgWaitTool>(latch));
  agent::RunRequest request;
  request.app = &w.app;
  request.tool_registry = tools;
  request.account_token = "tok";
  request.prompt = std::string(kParentMark) + " 请委派一个子任务";
  request.workspace = w.workspace.string();
  request.cancel_token = parent.cancel;
  request.identity.run_id = parent.run_id;
  request.identity.session_id = "ses_dlg";
  request.identity.project_id = kProject;
  request.identity.root_run_id = parent.run_id;
  request.identity.delegation_depth = 0;
  request.project_id = kProject;
  request.run_registry = w.runs;
  request.approval_mode = agent::registry::AgentMode::full;
  request.model = "m1";
  request.reasoning_effort = "medium";
  request.agent_id = kDlgGeneral;
  request.model_tier = [](std::string_view) { return std::string("full"); };
  agent::run::RunResult parent_result = oxv::fail(std::string("not run"));
  std::thread parent_thread([&] { parent_result = agent::run_with_checkpoint(std::move(request)); });

  // The child registered under the parent runs on its own thread while the parent waits.
  std::vector<agent_records::run::RunState> children;
  for (int i = 0; i < 400 && children.empty(); ++i) {
    children = w.runs->child_list(parent.run_id);
    if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(children.size(), 1u);
  const std::string child_id = children[0].run_id;
  EXPECT_EQ(children[0].spec.package.agent_id, kDlgCode);
  EXPECT_EQ(children[0].lineage.depth, 1u);
  ASSERT_TRUE(w.ended(child_id));
  const auto done = w.app.wait_events("agent://done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["run_id"], child_id);
  EXPECT_EQ(done[0].payload["parent_run_id"], parent.run_id);
  EXPECT_EQ(done[0].payload["reply"], "子任务完成");
  EXPECT_EQ(done[0].payload["stopped_reason"], "finished");

  // Now the parent polls its child by id, then answers.
  w.gateway.push(dlg_for_parent(
      script::tool_calls({{"agent_subrun_status", {{"child_run_id", child_id}}}, {"agent_subrun_result", {{"child_run_id", child_id}}}}, "s")));
  w.gateway.push(dlg_for_parent(script::text_stream({"已汇总"})));
  latch->release();
  parent_thread.join();
  ASSERT_TRUE(parent_result.has_value()) << parent_result.error();
  EXPECT_EQ(parent_result->reply, "已汇总");

  // What the parent's model saw of each tool.
  std::map<std::string, Json> results;
  for (const auto& message : parent_result->transcript) {
    if (message.role == "tool" && message.name && message.content) {
      results[*message.name] = Json::parse(*message.content, nullptr, false);
    }
  }
  EXPECT_EQ(results["agent_delegate"]["run_id"], child_id);
  EXPECT_EQ(results["agent_delegate"]["status"], "running");
  EXPECT_EQ(results["agent_subrun_status"]["status"], "finished");
  EXPECT_EQ(results["agent_subrun_status"]["agent_id"], kDlgCode);
  EXPECT_EQ(results["agent_subrun_result"]["disposition"], "finished");
  EXPECT_EQ(results["agent_subrun_result"]["reply"], "子任务完成");
  // The child asked the same gateway on its own, without the parent's conversation.
  bool child_request = false;
  for (const auto& r : w.gateway.requests()) {
    if (r.body.find("CHILD-TASK") != std::string::npos && r.body.find(kParentMark) == std::string::npos) child_request = true;
  }
  EXPECT_TRUE(child_request);
  w.runs->finish_with_usage(parent.run_id, std::move(parent_result), {});
  EXPECT_EQ(w.runs->invariant_violation(), std::nullopt);
}

TEST(Delegate, CancelStopsTheChildAtItsNextCheck) {
  DlgWorld w;
  // The child's first step lists the workspace slowly; the cancel lands meanwhile.
  Json first = script::tool_calls({{"list", {{"path", "."}}}}, "l");
  first["delay_ms"] = 600;
  w.gateway.push(first);
  w.gateway.push(script::text_stream({"不应到达"}));
  const auto parent = w.parent();
  dt::AgentDelegateTool delegate;
  const Json started = w.call(delegate, parent.run_id, {{"agent_id", kDlgCode}, {"prompt", "CHILD 列目录"}});
  ASSERT_TRUE(started.contains("run_id")) << started;
  const std::string child_id = started["run_id"];
  ASSERT_TRUE(w.gateway.wait_requests(1));
  EXPECT_EQ(w.call(dt::AgentSubrunCancelTool(), parent.run_id, {{"child_run_id", child_id}}), true);
  ASSERT_TRUE(w.ended(child_id));
  const Json result = w.call(dt::AgentSubrunResultTool(), parent.run_id, {{"child_run_id", child_id}});
  EXPECT_EQ(result["disposition"], "cancelled") << result;
  EXPECT_EQ(result["cancellation_reason"], "cancel_requested") << result;
  const auto done = w.app.wait_events("agent://done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["stopped_reason"], "cancelled");
  EXPECT_EQ(w.gateway.request_count(), 1u);
  // A finished child still answers true.
  EXPECT_EQ(w.call(dt::AgentSubrunCancelTool(), parent.run_id, {{"child_run_id", child_id}}), true);
}

TEST(Delegate, RefusalsRegisterNothing) {
  DlgWorld w;
  const auto parent = w.parent();
  const auto narrow = w.parent(agent_records::run::BudgetGrant{1000, 1000, 1000}, std::vector<std::string>{"read", "agent_delegate"});
  const auto finished = w.parent();
  w.runs->finish_with_usage(finished.run_id, oxv::fail(std::string("done")), {});
  const auto cancelled = w.parent();
  w.runs->cancel(cancelled.run_id);
  dt::AgentDelegateTool delegate;
  struct Case {
    std::string run_id;
    Json args;
    std::string error;
  } cases[] = {
      {parent.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}, {"extra", 1}}, "参数无效：unknown field `extra`"},
      {parent.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}, {"budget", {{"token_budget", 1}, {"cost_budget_micros", 1}}}},
       "wall_time_budget_ms"},
      {parent.run_id, {{"agent_id", kDlgCode}, {"prompt", "  \n"}}, "prompt required"},
      {narrow.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}, {"tools", {"read", "bash"}}}, "agent_child_grant_escalation"},
      {finished.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}}, "agent_parent_run_not_running"},
      {cancelled.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}}, "agent_parent_run_not_running"},
      {"run_1_999", {{"agent_id", kDlgCode}, {"prompt", "x"}}, "agent_parent_run_not_found"},
      {parent.run_id, {{"agent_id", kDlgGeneral}, {"prompt", "x"}}, "agent_self_delegation_denied"},
      {parent.run_id, {{"agent_id", "com.oxvantis.agent.ppt"}, {"prompt", "x"}},
       "delegation is not allowed by project policy: com.oxvantis.agent.general -> com.oxvantis.agent.ppt"},
      {narrow.run_id, {{"agent_id", kDlgCode}, {"prompt", "x"}, {"budget", {{"token_budget", 0}, {"cost_budget_micros", 1}, {"wall_time_budget_ms", 1}}}},
       "agent_parent_budget_exhausted"},
  };
  for (const auto& c : cases) {
    const Json out = w.call(delegate, c.run_id, c.args);
    EXPECT_NE(out.value("error", "").find(c.error), std::string::npos) << c.args << " -> " << out;
  }
  for (const auto& run : {parent.run_id, narrow.run_id, finished.run_id, cancelled.run_id}) {
    EXPECT_TRUE(w.runs->child_list(run).empty()) << run;
  }
  EXPECT_EQ(w.gateway.request_count(), 0u);

  // Without a project the tool refuses before anything else.
  tool::ToolContext no_project = w.context(parent.run_id);
  no_project.project_id.reset();
  auto refused = delegate.execute({{"agent_id", kDlgCode}, {"prompt", "x"}}, no_project);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "agent_delegate 需要项目作用域（当前运行未绑定项目）");
}

TEST(Delegate, ManagementToolsSeeOnlyDirectChildren) {
  DlgWorld w;
  const auto parent = w.parent();
  const auto sibling = w.parent();
  agent_records::run::RunSpec spec;
  spec.scope.session_id = "ses_dlg";
  spec.scope.project_id = kProject;
  spec.package.agent_id = kDlgCode;
  spec.grants.granted_tools = {"read"};
  spec.grants.file_scopes = {w.workspace.string()};
  spec.budget = {10, 10, 10};
  spec.max_delegation_depth = 3;
  auto child = w.runs->try_begin_child(parent.run_id, spec, std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error();
  spec.package.agent_id = "com.oxvantis.agent.ppt";
  spec.budget = {1, 1, 1};
  auto grandchild = w.runs->try_begin_child(child->run_id, spec, std::nullopt);
  ASSERT_TRUE(grandchild.has_value()) << grandchild.error();

  for (const std::string& other : {grandchild->run_id, sibling.run_id, std::string("run_0_0")}) {
    EXPECT_EQ(w.call(dt::AgentSubrunStatusTool(), parent.run_id, {{"child_run_id", other}}), nullptr) << other;
    EXPECT_EQ(w.call(dt::AgentSubrunResultTool(), parent.run_id, {{"child_run_id", other}}), nullptr) << other;
    EXPECT_EQ(w.call(dt::AgentSubrunCancelTool(), parent.run_id, {{"child_run_id", other}}), false) << other;
  }
  EXPECT_FALSE(w.runs->state(grandchild->run_id)->cancel_requested);
  const Json list = w.call(dt::AgentSubrunListTool(), parent.run_id, {{"anything", 1}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["run_id"], child->run_id);
  EXPECT_EQ(list[0]["depth"], 1);
  EXPECT_FALSE(list[0].contains("finished_at_ms"));
  EXPECT_TRUE(w.call(dt::AgentSubrunStatusTool(), parent.run_id, {{"child_run_id", 7}}).value("error", "").starts_with("参数无效："));

  // Cancelling the child reaches its subtree.
  EXPECT_EQ(w.call(dt::AgentSubrunCancelTool(), parent.run_id, {{"child_run_id", child->run_id}}), true);
  EXPECT_EQ(w.runs->state(grandchild->run_id)->cancellation_reason, "parent_cancelled");
  const Json status = w.call(dt::AgentSubrunStatusTool(), parent.run_id, {{"child_run_id", child->run_id}});
  EXPECT_EQ(status["cancel_requested"], true);
  const Json running = w.call(dt::AgentSubrunResultTool(), parent.run_id, {{"child_run_id", child->run_id}});
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["disposition"], "cancelled");
}

TEST(Delegate, ChildWebPermissionNeverExceedsTheParents) {
  struct Case {
    bool parent_web;
    bool origins;
    std::string prompt;
    bool child_web;
  } cases[] = {
      {true, true, "整理", true},   {true, false, "看 https://example.com", true}, {true, false, "整理", false},
      {false, true, "整理", false}, {false, false, "看 https://example.com", false},
  };
  for (const auto& c : cases) {
    DlgWorld w;
    const auto parent = w.parent();
    tool::ToolContext context = w.context(parent.run_id);
    context.web_allowed = c.parent_web;
    if (c.origins) context.web_origins = {"https://example.com"};
    // No reply is scripted for the child: its one request shows which tools it was offered.
    auto out = dt::AgentDelegateTool().execute({{"agent_id", kDlgCode}, {"prompt", c.prompt}}, context);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    const std::string child_id = out->structured["run_id"];
    ASSERT_TRUE(w.ended(child_id));
    const auto requests = w.gateway.requests();
    ASSERT_FALSE(requests.empty());
    const Json body = requests.back().json();
    bool offers_web = false;
    for (const auto& t : body.value("tools", Json::array())) offers_web |= t["function"]["name"] == "web_fetch";
    EXPECT_EQ(offers_web, c.child_web) << c.parent_web << c.origins << c.prompt;
  }
}

TEST(Delegate, ChildOfARunWithoutAShellGetsNone) {
  // The parent's mode allows the shell; only the user's word withholds it, from the child as well.
  for (const bool withheld : {false, true}) {
    SCOPED_TRACE(withheld);
    DlgWorld w;
    const auto parent = w.parent();
    tool::ToolContext context = w.context(parent.run_id);
    context.bash_withheld = withheld;
    // No reply is scripted for the child: its one request shows which tools it was offered.
    auto out = dt::AgentDelegateTool().execute({{"agent_id", kDlgCode}, {"prompt", "整理"}}, context);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_TRUE(w.ended(out->structured["run_id"]));
    const auto requests = w.gateway.requests();
    ASSERT_FALSE(requests.empty());
    bool offers_bash = false, offers_write = false;
    for (const auto& t : requests.back().json().value("tools", Json::array())) {
      offers_bash |= t["function"]["name"] == "bash";
      offers_write |= t["function"]["name"] == "write";
    }
    EXPECT_EQ(offers_bash, !withheld);
    EXPECT_TRUE(offers_write);
  }
}

TEST(Delegate, ChildWithADeckPromptGetsTheOfficeGuidance) {
  // The PPT agent is no primary agent, so the guidance reaches it only with the child's office context;
  // a primary agent gets it once, not a second time from its own run.
  constexpr std::string_view kGuidance = "# 中国大陆简中 PPT 成稿知识";
  struct Case {
    std::string agent;
    std::string prompt;
    bool guidance;
  } cases[] = {
      {kDlgPpt, "做一份季度经营汇报 PPT", true},
      {kDlgPpt, "整理会议纪要", false},
      {kDlgCode, "做一份季度经营汇报 PPT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.prompt);
    DlgWorld w({kDlgGeneral, kDlgCode, kDlgPpt}, {kDlgCode, kDlgPpt});
    const auto parent = w.parent();
    // No reply is scripted for the child: its one request shows its system prompt.
    const Json started = w.call(dt::AgentDelegateTool(), parent.run_id, {{"agent_id", c.agent}, {"prompt", c.prompt}});
    ASSERT_TRUE(started.contains("run_id")) << started;
    ASSERT_TRUE(w.ended(started["run_id"]));
    const auto requests = w.gateway.requests();
    ASSERT_FALSE(requests.empty());
    const Json body = requests[0].json();
    ASSERT_EQ(body["messages"][0]["role"], "system");
    const std::string system = body["messages"][0]["content"];
    std::size_t found = 0;
    for (auto at = system.find(kGuidance); at != std::string::npos; at = system.find(kGuidance, at + 1)) ++found;
    EXPECT_EQ(found, c.guidance ? 1u : 0u);
  }
}

TEST(Delegate, SpawnFailureFinishesTheChildAsFailed) {
  DlgWorld w;
  const auto parent = w.parent(agent_records::run::BudgetGrant{100, 100, 100});
  auto prepared = w.prepare(parent.run_id);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string child_id = prepared->run_id;
  EXPECT_EQ(prepared->budget, (agent_records::run::BudgetGrant{100, 100, 100}));
  EXPECT_EQ(w.runs->remaining_budget(parent.run_id), (agent_records::run::BudgetGrant{0, 0, 0}));

  plugin_runtime::delegate::ChildRunServices services;
  services.app = &w.app;
  services.runs = w.runs;
  services.start_thread = [](std::string name, std::function<void()>) -> oxv::Status {
    EXPECT_TRUE(name.starts_with("delegate-run_"));
    return oxv::fail(std::string("failed to start thread ") + name + ": Resource temporarily unavailable");
  };
  auto spawned = plugin_runtime::delegate::spawn_child_worker(std::move(*prepared), std::move(services));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "child worker spawn failed: Resource temporarily unavailable");
  const auto state = w.runs->state(child_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->status, agent_records::run::RunStatus::failed);
  EXPECT_EQ(w.runs->remaining_budget(parent.run_id), (agent_records::run::BudgetGrant{100, 100, 100}));
  EXPECT_TRUE(w.runs->running().size() == 1u);
  EXPECT_EQ(w.runs->invariant_violation(), std::nullopt);
}

TEST(Delegate, RunnerCrashAndDonePayloads) {
  DlgWorld w;
  const auto parent = w.parent();
  auto prepared = w.prepare(parent.run_id);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string child_id = prepared->run_id;
  plugin_runtime::delegate::ChildRunServices services;
  services.app = &w.app;
  services.runs = w.runs;
  plugin_runtime::delegate::ChildRunner crash = [](agent::run::ChildWorkerInputs&) -> agent::run::WorkerResult {
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(plugin_runtime::delegate::spawn_child_worker(std::move(*prepared), std::move(services), crash).has_value());
  const auto done = w.app.wait_events("agent://done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["run_id"], child_id);
  EXPECT_EQ(done[0].payload["stopped_reason"], "error");
  EXPECT_EQ(done[0].payload["error"], agent::run::kWorkerPanicked);
  EXPECT_EQ(done[0].payload["delegation_depth"], 1);

  EXPECT_EQ(plugin_runtime::delegate::child_done_payload(std::nullopt),
            Json::parse(R"({"reply":"","steps_used":0,"stopped_reason":"cancelled"})"));
  agent::AgentOutcome outcome;
  outcome.reply = "r";
  outcome.steps_used = 2;
  const Json finished = plugin_runtime::delegate::child_done_payload(agent::run::RunResult(outcome));
  EXPECT_EQ(finished["reply"], "r");
  EXPECT_EQ(finished["steps_used"], 2);
  EXPECT_TRUE(finished.contains("completion_state") && finished.contains("final_plan"));
}

}  // namespace
