// The product application (start-up, shared state, plugin host and dispatcher unchanged) with one
// command of its own in front of the dispatcher, standing in for a parent run's model:
//   "fixture_delegate" {"projectId", "agentId", "prompt", "parentAgentId"?}
//       registers a running root run of the parent agent (the general agent unless named) in the
//       project, calls the product's agent_delegate tool as that run would and replies with the tool's
//       answer (or its error). The child then runs on its own thread through the product's run loop and
//       its "agent://done" reaches standard output like any event.
#include <limits>
#include <memory>
#include <string>

#include "agent/run/run_registry.h"
#include "platform/shell.h"
#include "plugin_runtime/delegate_tool.h"
#include "support/product_fixture.h"

namespace {

using oxv::Json;

oxv::Result<Json> fixture_delegate(platform::AppHandle& app, const Json& args) {
  auto* runs = app.state().try_get<std::shared_ptr<agent::run::RunRegistry>>();
  if (runs == nullptr || !*runs) return oxv::fail("run registry not registered");
  const std::string project = args.value("projectId", std::string());
  const std::string workspace = args.value("workspace", std::string());
  agent_records::run::RunSpec spec;
  // One running root run per session.
  static int parents = 0;
  spec.scope.session_id = "ses_fixture_" + std::to_string(++parents);
  spec.scope.project_id = project;
  spec.package.agent_id = args.value("parentAgentId", std::string("com.oxvantis.agent.general"));
  spec.max_steps = 12;
  spec.max_delegation_depth = 3;
  const uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  spec.budget = {unlimited, unlimited, unlimited};
  spec.grants.granted_tools = {"read", "list", "agent_delegate"};
  spec.grants.file_scopes = {workspace};
  OXV_TRY(auto ticket, (*runs)->try_begin_root(spec, std::nullopt));

  agent::tool::ToolContext context;
  context.app = &app;
  context.identity.run_id = ticket.run_id;
  context.identity.session_id = spec.scope.session_id;
  context.project_id = project;
  context.workspace = workspace;
  context.model = "fixture-model";
  context.reasoning_effort = "medium";
  context.gateway_token = "tok-fixture";
  context.approval_mode = agent::registry::AgentMode::automatic;
  auto out = plugin_runtime::delegate_tool::AgentDelegateTool().execute(
      Json{{"agent_id", args.value("agentId", std::string())}, {"prompt", args.value("prompt", std::string())}}, context);
  if (!out) return oxv::fail(out.error().message);
  Json reply = out->structured;
  reply["parent_run_id"] = ticket.run_id;
  return reply;
}

bool fixture_command(platform::AppHandle& app, platform::Invocation& call) {
  if (call.command() != "fixture_delegate") return false;
  auto reply = fixture_delegate(app, call.args());
  if (reply) call.resolve(*reply);
  else call.reject(reply.error());
  return true;
}

}  // namespace

int main(int argc, char** argv) { return oxv::testing::run_product_with_front(argc, argv, "delegate_app", fixture_command); }
