// The product's run-registry commands and the office commands on the headless shell. Cancelling a run
// records which runs' process tasks were asked to stop. A few commands of its own register, finish and
// inspect runs directly, because the commands that start runs do not exist here:
//   fixture_begin_root {sessionId?, projectId? (null: none), agentId?, tokenBudget?, maxParallelRuns?} -> run id
//   fixture_begin_child {parentRunId, agentId, sessionId?, tokenBudget?} -> run id or the refusal
//   fixture_finish {runId, reply? | error?, stoppedReason?, tokens?}
//   fixture_drain {runId} -> the drained steering messages
//   fixture_process_cancels -> the run ids whose process tasks were asked to stop, in order
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run/run_registry.h"
#include "main/agent_run_commands.h"
#include "main/dispatch.h"
#include "main/office_commands.h"
#include "main/office_message_commands.h"
#include "main/run_events.h"
#include "platform/shell.h"
#include "support/fixture_app.h"

namespace {

struct ArfState {
  std::mutex mutex;
  std::vector<std::string> process_cancels;
};

agent_records::run::RunSpec arf_spec(const oxv::Json& args) {
  agent_records::run::RunSpec spec;
  if (args.contains("sessionId")) spec.scope.session_id = args["sessionId"].get<std::string>();
  if (!args.contains("projectId")) spec.scope.project_id = "prj_fixture";
  else if (args["projectId"].is_string()) spec.scope.project_id = args["projectId"].get<std::string>();
  spec.package.agent_id = args.value("agentId", std::string("com.oxvantis.agent.general"));
  spec.budget.token_budget = args.value("tokenBudget", uint64_t{0});
  spec.max_steps = 12;
  spec.max_delegation_depth = 4;
  return spec;
}

void arf_answer(platform::Invocation& call, const oxv::Result<agent::run::RunTicket>& ticket) {
  if (ticket) return call.resolve(ticket->run_id);
  call.reject(ticket.error());
}

}  // namespace

int main(int argc, char** argv) {
  auto shell = platform::make_headless_shell(std::vector<std::string>(argv, argv + argc));
  auto runs = std::make_shared<agent::run::RunRegistry>();
  shell->state().manage(runs);
  auto state = std::make_shared<ArfState>();

  std::map<std::string, main_app::CommandBody, std::less<>> bodies;
  main_app::add_office_commands(bodies);
  main_app::add_office_message_commands(bodies);
  main_app::AgentRunServices services;
  services.cancel_process_tasks_for_run = [state](const std::string& run_id) {
    std::lock_guard lock(state->mutex);
    state->process_cancels.push_back(run_id);
  };
  main_app::add_agent_run_commands(bodies, services);
  auto dispatcher = std::make_shared<const main_app::Dispatcher>(main_app::Dispatcher::from_bodies(bodies));

  platform::AppConfig config = oxv::testing::fixture_app_config();

  platform::AppHandlers handlers;
  handlers.on_run_event = main_app::on_run_event;
  handlers.invoke = [=](platform::AppHandle& app, platform::Invocation call) {
    const std::string cmd = call.command();
    const oxv::Json args = call.args().is_object() ? call.args() : oxv::Json::object();
    if (cmd == "fixture_begin_root") {
      std::optional<uint32_t> limit;
      if (args.contains("maxParallelRuns")) limit = args["maxParallelRuns"].get<uint32_t>();
      return arf_answer(call, runs->try_begin_root(arf_spec(args), limit));
    }
    if (cmd == "fixture_begin_child") {
      return arf_answer(call, runs->try_begin_child(args.value("parentRunId", std::string()), arf_spec(args), std::nullopt));
    }
    if (cmd == "fixture_finish") {
      agent::run::RunResult result = oxv::fail(args.value("error", std::string("agent run failed")));
      if (args.contains("reply")) {
        agent::AgentOutcome outcome;
        outcome.reply = args["reply"].get<std::string>();
        outcome.steps_used = 3;
        if (args.value("stoppedReason", std::string()) == "cancelled") outcome.stopped_reason = agent::StopReason::cancelled;
        result = std::move(outcome);
      }
      runs->finish_with_usage(args.value("runId", std::string()), std::move(result),
                              {args.value("tokens", uint64_t{0}), 0, 0});
      return call.resolve(nullptr);
    }
    if (cmd == "fixture_drain") {
      oxv::Json out = oxv::Json::array();
      for (const auto& message : runs->drain_steers(args.value("runId", std::string()))) out.push_back(message.to_json());
      return call.resolve(out);
    }
    if (cmd == "fixture_process_cancels") {
      std::lock_guard lock(state->mutex);
      return call.resolve(oxv::Json(state->process_cancels));
    }
    dispatcher->invoke(app, std::move(call));
  };

  auto result = shell->build_and_run(std::move(config), std::move(handlers));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
