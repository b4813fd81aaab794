// The product application (the start-up routine, its shared state and its dispatcher, unchanged) with a
// command of its own in front of the dispatcher, so that end-to-end tests can park a run's thread in a
// broker before any product command starts runs:
//   "fixture_park" {"broker": "approval" | "question" | "checkpoint" | "bash", "sessionId", "args"}
//       registers a root run of that session in the run registry, starts a thread on the blocking pool
//       that asks the broker registered at start-up (the question through the ask_user_question tool,
//       "bash" through the bash tool, its arguments with "workspace" added) with the run's identity and
//       cancel token, and replies the run id at once. When the ask returns,
//       the thread finishes the run and emits "fixture://run_continued" to the main window with what the
//       run got back. The product's "agent_cancel" cancels such a run.
//   "fixture_begin_run" {"sessionId", "projectId" (null: none)}
//       registers a root run of that session and project and replies its id; the run stays running
//       (the start-up's hooks, the store's running check and the wake, see it) until
//   "fixture_finish_run" {"runId"}
//       finishes it with a reply.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/brokers/approval.h"
#include "agent/brokers/checkpoint.h"
#include "agent/run/run_registry.h"
#include "agent/tools/ask_question.h"
#include "agent/tools/bash.h"
#include "common/record.h"
#include "common/runtime.h"
#include "platform/shell.h"
#include "support/product_fixture.h"

namespace {

using oxv::Json;

Json park_approval(platform::AppHandle& app, const run_records::RunIdentity& identity, const Json& args,
                   const agent_records::CancelToken& cancel) {
  auto* registered = app.state().try_get<std::shared_ptr<agent::approval::ApprovalBroker>>();
  if (registered == nullptr) return Json{{"error", "approval broker not registered"}};
  std::optional<agent::approval::McpToolGrant> offer;
  if (args.contains("mcp")) {
    offer = agent::approval::McpToolGrant{args["mcp"]["server_id"], args["mcp"]["tools"].get<std::vector<std::string>>()};
  }
  const auto outcome = (*registered)->ask_with_mcp(&app, identity, args.value("kind", std::string("bash")),
                                                   args.value("title", std::string("运行命令")),
                                                   args.value("detail", std::string("ls")), cancel, offer);
  const auto name = agent::approval::outcome_name(outcome);
  Json out{{"outcome", name ? std::string(*name) : std::string("no_channel")}};
  if (!agent::approval::is_consent(outcome)) out["refusal"] = std::string(agent::approval::refusal_text(outcome));
  return out;
}

// The context of a tool call of the parked run, asking the approval broker registered at start-up.
agent::tool::ToolContext park_tool_context(platform::AppHandle& app, const run_records::RunIdentity& identity,
                                           const agent_records::CancelToken& cancel) {
  agent::tool::ToolContext context;
  context.app = &app;
  context.identity = identity;
  context.cancel = cancel;
  if (auto* registered = app.state().try_get<std::shared_ptr<agent::approval::ApprovalBroker>>()) {
    context.approvals = *registered;
  }
  return context;
}

Json park_question(platform::AppHandle& app, const run_records::RunIdentity& identity, const Json& args,
                   const agent_records::CancelToken& cancel) {
  agent::tool::ToolContext context = park_tool_context(app, identity, cancel);
  auto result = agent::tools::ask_question::AskUserQuestionTool().execute(args, context);
  if (!result) return Json{{"error", result.error().message}};
  return Json{{"result", result->structured}};
}

Json park_bash(platform::AppHandle& app, const run_records::RunIdentity& identity, const Json& args,
               const agent_records::CancelToken& cancel) {
  agent::tool::ToolContext context = park_tool_context(app, identity, cancel);
  context.workspace = args.value("workspace", std::string());
  Json tool_args = args;
  tool_args.erase("workspace");
  auto result = agent::tools::bash::BashTool().execute(tool_args, context);
  if (!result) return Json{{"error", result.error().message}};
  return Json{{"result", result->to_model_string()}};
}

Json park_checkpoint(platform::AppHandle& app, const run_records::RunIdentity& identity, const Json& args,
                     const agent_records::CancelToken& cancel) {
  auto* registered = app.state().try_get<std::shared_ptr<agent::checkpoint::DesignCheckpointBroker>>();
  if (registered == nullptr) return Json{{"error", "checkpoint broker not registered"}};
  auto outcome = (*registered)->ask(&app, identity, args, cancel);
  return Json{{"status", std::string(outcome.status_name())},
              {"reason", outcome.reason},
              {"edits", outcome.edits},
              {"run_cancelled", cancel.is_cancelled()}};
}

bool fixture_command(platform::AppHandle& app, platform::Invocation& call) {
  const std::string command = call.command();
  if (command != "fixture_park" && command != "fixture_begin_run" && command != "fixture_finish_run") return false;
  const Json& args = call.args();
  auto* runs = app.state().try_get<std::shared_ptr<agent::run::RunRegistry>>();
  if (runs == nullptr) {
    call.reject("run registry not registered");
    return true;
  }
  if (command == "fixture_finish_run") {
    agent::AgentOutcome outcome;
    outcome.reply = "done";
    (*runs)->finish_with_usage(args.value("runId", std::string()), std::move(outcome), {});
    call.resolve(nullptr);
    return true;
  }
  agent_records::run::RunSpec spec;
  spec.scope.session_id = args.value("sessionId", std::string());
  if (!args.contains("projectId")) spec.scope.project_id = "prj_fixture";
  else if (args["projectId"].is_string()) spec.scope.project_id = args["projectId"].get<std::string>();
  spec.package.agent_id = "com.oxvantis.agent.general";
  spec.max_steps = 12;
  auto ticket = (*runs)->try_begin_root(spec, std::nullopt);
  if (!ticket) {
    call.reject(ticket.error());
    return true;
  }
  if (command == "fixture_begin_run") {
    call.resolve(ticket->run_id);
    return true;
  }
  run_records::RunIdentity identity;
  identity.run_id = ticket->run_id;
  identity.session_id = spec.scope.session_id;
  identity.project_id = spec.scope.project_id;
  const std::string broker = args.value("broker", std::string());
  const Json park_args = args.value("args", Json::object());
  // A run's tool call holds a pool thread for as long as it is parked.
  auto job = oxv::runtime::spawn_blocking([&app, registry = *runs, identity, broker, park_args, cancel = ticket->cancel] {
    Json got = broker == "approval"   ? park_approval(app, identity, park_args, cancel)
               : broker == "question" ? park_question(app, identity, park_args, cancel)
               : broker == "bash"     ? park_bash(app, identity, park_args, cancel)
                                      : park_checkpoint(app, identity, park_args, cancel);
    agent::AgentOutcome outcome;
    outcome.reply = oxv::json::compact(got);
    registry->finish_with_usage(identity.run_id, std::move(outcome), {});
    got["run_id"] = identity.run_id;
    (void)app.emit_to("main", "fixture://run_continued", got);
  });
  (void)job;
  call.resolve(identity.run_id);
  return true;
}

}  // namespace

int main(int argc, char** argv) { return oxv::testing::run_product_with_front(argc, argv, "broker_park_app", fixture_command); }
