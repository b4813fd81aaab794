#include "main/agent_run_commands.h"

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "main/agent_run_worker.h"
#include "office_store/queue.h"

namespace main_app {

oxv::Result<agent::run::RunRegistry*> agent_run_registry(const CommandCall& call) {
  auto* shared = call.app.state().try_get<SharedRunRegistry>();
  if (shared == nullptr || !*shared) {
    return oxv::fail(fmt::format("state not managed for field `runs` on command `{}`", call.command));
  }
  return shared->get();
}

namespace {

std::optional<std::string> agent_run_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

oxv::Result<oxv::Json> agent_steer(const CommandCall& call) {
  OXV_TRY(auto* runs, agent_run_registry(call));
  OXV_TRY(const auto session_arg, arg<std::optional<std::string>>(call, "sessionId"));
  OXV_TRY(const auto run_arg, arg<std::optional<std::string>>(call, "runId"));
  OXV_TRY(const std::string content, arg<std::string>(call, "content"));
  OXV_TRY(const auto remove_arg, arg<std::optional<std::string>>(call, "removeQueueItemId"));
  const auto session_id = agent_run_trimmed(session_arg);
  const auto run_id = agent_run_trimmed(run_arg);

  std::string target;
  agent_records::run::SteerMessage steer;
  if (run_id) {
    OXV_TRY(steer, runs->push_steer(*run_id, content));
    target = *run_id;
  } else if (session_id) {
    OXV_TRY(auto pushed, runs->push_steer_for_session(*session_id, content));
    target = std::move(pushed.run_id);
    steer = std::move(pushed.steer);
  } else {
    return oxv::fail("run_id_or_session_id_required");
  }

  // The message came from the session's prompt queue: it leaves the queue now that the run has it.
  if (const auto item_id = agent_run_trimmed(remove_arg); session_id && item_id) {
    auto queue = office_store::office_queue_remove(*session_id, *item_id);
    if (queue && call.app.has_window("main")) office_store::emit_queue_updated(call.app, "main", *queue);
  }
  oxv::Json reply = oxv::Json::object();
  reply["run_id"] = std::move(target);
  reply["steer"] = steer.to_json();
  return reply;
}

}  // namespace

void cancel_run_subtree_processes(const AgentRunServices& services, const agent::run::RunRegistry& runs,
                                  const std::string& run_id) {
  if (!services.cancel_process_tasks_for_run) return;
  for (const auto& id : runs.subtree_ids(run_id)) services.cancel_process_tasks_for_run(id);
}

void add_agent_run_commands(std::map<std::string, CommandBody, std::less<>>& bodies, AgentRunServices services) {
  bodies["agent_steer"] = agent_steer;

  bodies["agent_cancel"] = [services](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    runs->cancel(run_id);
    cancel_run_subtree_processes(services, *runs, run_id);
    return oxv::Json(nullptr);
  };

  bodies["agent_run_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    const auto status = runs->status(run_id);
    return status ? status->to_json() : oxv::Json(nullptr);
  };

  bodies["agent_run_result"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    auto result = runs->result(run_id);
    if (!result) return oxv::Json(nullptr);
    if (!*result) return oxv::fail(result->error());
    return (*result)->to_json();
  };

  bodies["agent_runs_active"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    oxv::Json out = oxv::Json::array();
    for (const auto& view : runs->running()) out.push_back(view.to_json());
    return out;
  };

  bodies["agent_subrun_list"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string parent, arg<std::string>(call, "parentRunId"));
    if (!runs->state(parent)) return oxv::fail("agent_parent_run_not_found");
    oxv::Json out = oxv::Json::array();
    for (const auto& state : runs->child_list(parent)) out.push_back(agent_records::run::run_state_to_value(state));
    return out;
  };

  bodies["agent_subrun_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string parent, arg<std::string>(call, "parentRunId"));
    OXV_TRY(const std::string child, arg<std::string>(call, "childRunId"));
    const auto state = runs->child_status(parent, child);
    return state ? agent_records::run::run_state_to_value(*state) : oxv::Json(nullptr);
  };

  bodies["agent_subrun_result"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string parent, arg<std::string>(call, "parentRunId"));
    OXV_TRY(const std::string child, arg<std::string>(call, "childRunId"));
    const auto result = runs->child_typed_result(parent, child);
    return result ? result->to_json() : oxv::Json(nullptr);
  };

  bodies["agent_subrun_cancel"] = [services](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto* runs, agent_run_registry(call));
    OXV_TRY(const std::string parent, arg<std::string>(call, "parentRunId"));
    OXV_TRY(const std::string child, arg<std::string>(call, "childRunId"));
    // Two separate looks at the registry: the parent relation first, then the cancellation.
    if (!runs->child_status(parent, child)) return oxv::Json(false);
    runs->cancel(child);
    cancel_run_subtree_processes(services, *runs, child);
    return oxv::Json(true);
  };
}

uint64_t stop_agent_runs(agent::run::RunRegistry& runs, std::chrono::milliseconds limit) {
  uint64_t cancelled = 0;
  for (const auto& run : runs.running()) {
    runs.cancel(run.run_id);
    ++cancelled;
  }
  // A run ends once its loop has returned, after its tool has stopped its child and that child's group,
  // and is told once its job has emitted its end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((!runs.running().empty() || agent_run_jobs_in_flight() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return cancelled;
}

}  // namespace main_app
