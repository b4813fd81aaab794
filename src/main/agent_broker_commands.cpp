/*
 * Connects the shell's commands to the brokers in which runs wait for an answer. The approval and
 * checkpoint brokers are looked up in the shared state and, when nothing is registered, taken from
 * the process; registration stores that same process-wide instance, so both ways lead to one
 * object. The question broker is not registered and is reached directly. Each command binds its
 * arguments, passes the answer on and replies with what the broker returned.
 */
#include "main/agent_broker_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/brokers/approval.h"
#include "agent/brokers/checkpoint.h"
#include "agent/brokers/question.h"

namespace main_app {

namespace {

using ApprovalsState = std::shared_ptr<agent::approval::ApprovalBroker>;
using CheckpointsState = std::shared_ptr<agent::checkpoint::DesignCheckpointBroker>;

std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> broker_checkpoints(const CommandCall& call) {
  // Returns a copy of the shared_ptr, so the broker stays alive for the whole call.
  if (auto* registered = call.app.state().try_get<CheckpointsState>()) return *registered;
  return agent::checkpoint::shared_broker();
}

}  // namespace

// The registered instance; it is the process-wide one, which also serves where start-up did not run.
std::shared_ptr<agent::approval::ApprovalBroker> broker_approvals(const CommandCall& call) {
  if (auto* registered = call.app.state().try_get<ApprovalsState>()) return *registered;
  return agent::approval::shared_broker();
}

void register_agent_brokers(platform::StateRegistry& state) {
  // The lookups ask by type, so a broker has to be stored under exactly the alias they name; under
  // another type they would fall back to the process-wide one.
  state.manage<ApprovalsState>(agent::approval::shared_broker());
  state.manage<CheckpointsState>(agent::checkpoint::shared_broker());
}

void end_broker_answers(platform::StateRegistry& state) {
  auto* approvals = state.try_get<ApprovalsState>();
  (approvals ? *approvals : agent::approval::shared_broker())->end_answers();
  auto* checkpoints = state.try_get<CheckpointsState>();
  (checkpoints ? *checkpoints : agent::checkpoint::shared_broker())->end_answers();
  agent::question::shared_broker()->end_answers();
}

void add_agent_broker_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_approve"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    auto approvals = broker_approvals(call);
    OXV_TRY(const std::string request_id, arg<std::string>(call, "requestId"));
    OXV_TRY(const auto decision, arg<agent::approval::ApprovalDecision>(call, "decision"));
    return oxv::Json(approvals->resolve(request_id, decision));
  };

  bodies["agent_answer_question"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string request_id, arg<std::string>(call, "requestId"));
    // A missing `skipped` counts as false and missing answers as an empty list, so a request with
    // the id alone resolves as not skipped and without answers.
    OXV_TRY(const auto skipped, arg<std::optional<bool>>(call, "skipped"));
    OXV_TRY(auto answers, arg<std::optional<std::vector<agent::question::QuestionItemAnswer>>>(call, "answers"));
    using Answers = std::vector<agent::question::QuestionItemAnswer>;
    return oxv::Json(
        agent::question::shared_broker()->resolve(request_id, skipped.value_or(false), std::move(answers).value_or(Answers{})));
  };

  bodies["agent_ppt_checkpoint_resolve"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    auto checkpoints = broker_checkpoints(call);
    OXV_TRY(const std::string request_id, arg<std::string>(call, "requestId"));
    OXV_TRY(std::string run_id, arg<std::string>(call, "runId"));
    OXV_TRY(auto session_id, arg<std::optional<std::string>>(call, "sessionId"));
    OXV_TRY(const std::string decision, arg<std::string>(call, "decision"));
    OXV_TRY(auto edits, arg<std::optional<oxv::Json>>(call, "edits"));
    // Only the run and the session name the run that answers; the other parts stay empty.
    run_records::RunIdentity resolver;
    resolver.run_id = std::move(run_id);
    resolver.session_id = std::move(session_id);
    // A failure of the broker becomes the command's error, while `delivered` is a normal reply
    // even when it is false.
    OXV_TRY(const bool delivered, checkpoints->resolve(request_id, resolver, decision, std::move(edits)));
    return oxv::Json(delivered);
  };
}

}  // namespace main_app
