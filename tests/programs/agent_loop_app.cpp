// The product application (start-up, shared state and dispatcher unchanged) with one command of its own
// in front of the dispatcher, standing in for the agent-run command until it exists:
//   "fixture_run" {"prompt", "sessionId"?, "projectId"?, "workspace"?, "mode"?, "model"?, "agentId"?,
//                  "maxSteps"?, "history"?}
//       registers a root run in the run registry, runs agent::run_with_checkpoint for it on the blocking
//       pool and replies the run id at once. When the run returns, the run is finished in the registry
//       and "fixture://run_done" {"run_id", "outcome" | "error"} goes to the main window.
// The run's tool registry is the product's pinned registry plus two tools of the fixture:
//   "fixture_confirm"     asks the user through ToolContext::confirm and answers with the outcome;
//   "fixture_side_effect" writes "side-effect.started" into the workspace, then waits for the run's
//                         cancel token (a test kills the process while it waits).
// The account token comes from a token source of the fixture; every model is of the "full" tier.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/brokers/approval.h"
#include "agent/brokers/checkpoint.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "platform/shell.h"
#include "plugin_runtime/host_tools.h"
#include "run_records/audit.h"
#include "support/product_fixture.h"

namespace {

using oxv::Json;
namespace tool = agent::tool;

class FixtureConfirmTool final : public tool::Tool {
 public:
  std::string name() const override { return "fixture_confirm"; }
  std::string description() const override { return "asks the user to confirm"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  tool::Danger danger() const override { return tool::Danger::destructive; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json args, const tool::ToolContext& context) const override {
    const auto outcome = context.confirm("fixture_confirm", "确认操作", args.value("detail", std::string("fixture")));
    if (!agent::approval::is_consent(outcome)) return agent_records::tool::tool_error(std::string(agent::approval::refusal_text(outcome)));
    return agent_records::tool::ToolOutput::text("confirmed");
  }
};

class FixtureSideEffectTool final : public tool::Tool {
 public:
  std::string name() const override { return "fixture_side_effect"; }
  std::string description() const override { return "changes the world slowly"; }
  Json params_schema() const override { return Json{{"type", "object"}}; }
  tool::Danger danger() const override { return tool::Danger::destructive; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(Json, const tool::ToolContext& context) const override {
    (void)oxv::fs::write_file_atomic(context.workspace / "side-effect.started", "1");
    while (!context.cancel.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return agent_records::tool::ToolOutput::text("stopped");
  }
};

class FixtureTokenSource final : public agent::TokenSource {
 public:
  oxv::Result<std::string> current_token(std::optional<std::string_view>) override { return std::string("tok-fixture"); }
};

template <class T>
std::shared_ptr<T> fixture_state(platform::AppHandle& app) {
  auto* registered = app.state().try_get<std::shared_ptr<T>>();
  return registered ? *registered : nullptr;
}

oxv::Result<std::string> fixture_run(platform::AppHandle& app, const Json& args) {
  auto runs = fixture_state<agent::run::RunRegistry>(app);
  auto shared_tools = fixture_state<oxv::RwLock<agent::registry::ToolRegistry>>(app);
  if (!runs || !shared_tools) return oxv::fail("run registry or tool registry not registered");
  OXV_TRY(auto pinned, plugin_runtime::host_tools::pinned_copy(shared_tools));
  auto tools = std::make_shared<agent::registry::ToolRegistry>(*pinned);
  tools->register_tool(std::make_shared<FixtureConfirmTool>());
  tools->register_tool(std::make_shared<FixtureSideEffectTool>());

  agent_records::run::RunSpec spec;
  if (args.contains("sessionId")) spec.scope.session_id = args["sessionId"].get<std::string>();
  spec.scope.project_id = args.value("projectId", std::string("prj_fixture"));
  spec.package.agent_id = args.value("agentId", std::string("com.oxvantis.agent.general"));
  spec.max_steps = args.value("maxSteps", 12u);
  OXV_TRY(auto ticket, runs->try_begin_root(spec, std::nullopt));

  agent::RunRequest request;
  request.app = &app;
  request.tool_registry = std::move(tools);
  request.account_token = "tok-initial";
  request.token_source = std::make_shared<FixtureTokenSource>();
  request.model_tier = [](std::string_view) { return std::string("full"); };
  request.prompt = args.value("prompt", std::string());
  if (args.contains("history")) {
    for (const Json& message : args["history"]) {
      OXV_TRY(auto parsed, agent_records::message::agent_message_from_value(message));
      request.history.push_back(std::move(parsed));
    }
  }
  if (args.contains("workspace")) request.workspace = args["workspace"].get<std::string>();
  request.cancel_token = ticket.cancel;
  request.identity.run_id = ticket.run_id;
  request.identity.session_id = spec.scope.session_id;
  request.identity.project_id = spec.scope.project_id;
  request.identity.root_run_id = ticket.run_id;
  request.identity.delegation_depth = 0;
  request.project_id = spec.scope.project_id;
  request.run_registry = runs;
  request.approval_mode = agent::registry::agent_mode_from_str_or_default(args.value("mode", std::string("auto")));
  request.approval_service = fixture_state<agent::approval::ApprovalBroker>(app);
  request.checkpoint_broker = fixture_state<agent::checkpoint::DesignCheckpointBroker>(app);
  request.audit_store = run_records::audit::shared_audit_store();
  request.model = args.value("model", std::string("fixture-model"));
  request.reasoning_effort = "medium";
  request.agent_id = spec.package.agent_id;

  // A run holds its pool thread for its whole life.
  auto job = oxv::runtime::spawn_blocking([&app, runs, run_id = ticket.run_id, request = std::move(request)]() mutable {
    agent::run::RunResult result = agent::run_with_checkpoint(std::move(request));
    Json done{{"run_id", run_id}};
    if (result) done["outcome"] = result->to_json();
    else done["error"] = result.error();
    runs->finish_with_usage(run_id, std::move(result), runs->direct_usage(run_id).value_or(agent_records::run::RunUsage{}));
    (void)app.emit_to("main", "fixture://run_done", done);
  });
  (void)job;
  return ticket.run_id;
}

bool fixture_command(platform::AppHandle& app, platform::Invocation& call) {
  if (call.command() != "fixture_run") return false;
  auto run_id = fixture_run(app, call.args());
  if (run_id) call.resolve(*run_id);
  else call.reject(run_id.error());
  return true;
}

}  // namespace

int main(int argc, char** argv) { return oxv::testing::run_product_with_front(argc, argv, "agent_loop_app", fixture_command); }
