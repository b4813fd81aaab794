#include "main/agent_subrun_command.h"

#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/collaboration.h"
#include "account/orchestrator.h"
#include "agent/brokers/checkpoint.h"
#include "agent/run/compact.h"
#include "agent/run/project_grants.h"
#include "agent/run/run_registry.h"
#include "agent/tool_grants.h"
#include "common/runtime.h"
#include "common/text.h"
#include "main/arg_utils.h"
#include "main/command_state.h"
#include "main/run_jobs.h"
#include "main/run_services.h"
#include "main/selection_context.h"
#include "main/workspace_dir.h"
#include "module_market/store.h"
#include "office_store/project.h"
#include "office_store/reference.h"
#include "office_store/session.h"
#include "plugin_runtime/delegate.h"
#include "plugin_runtime/runtime.h"
#include "profiles/catalog_source.h"
#include "run_records/worktree_task.h"
#include "skills_market/office_model.h"

namespace main_app {
namespace {

struct SubrunArgs {
  std::string parent_run_id;
  std::string agent_id;
  std::string prompt;
  agent_records::run::BudgetGrant delegation_budget;
  std::optional<std::vector<agent_records::message::AgentMessage>> history;
  std::optional<std::string> approval_mode;
  std::optional<bool> allow_web;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  std::optional<oxv::Json> canvas_context;
};

// In the command's parameter order. "model", "reasoningEffort" and "branchId" are decoded for their
// errors only: the child's model and effort are the conversation's.
oxv::Result<SubrunArgs> bind_subrun_args(const CommandCall& call) {
  SubrunArgs a;
  OXV_TRY(a.parent_run_id, arg<std::string>(call, "parentRunId"));
  OXV_TRY(a.agent_id, arg<std::string>(call, "agentId"));
  OXV_TRY(a.prompt, arg<std::string>(call, "prompt"));
  OXV_TRY(a.delegation_budget, arg<agent_records::run::BudgetGrant>(call, "delegationBudget"));
  OXV_TRY(a.history, arg<std::optional<std::vector<agent_records::message::AgentMessage>>>(call, "history"));
  OXV_TRY(a.approval_mode, arg<std::optional<std::string>>(call, "approvalMode"));
  OXV_TRY(a.allow_web, arg<std::optional<bool>>(call, "allowWeb"));
  OXV_TRY(a.workspace, arg<std::optional<std::string>>(call, "workspace"));
  OXV_TRY(a.session_id, arg<std::optional<std::string>>(call, "sessionId"));
  OXV_TRY_VOID(arg<std::optional<std::string>>(call, "model"));
  OXV_TRY_VOID(arg<std::optional<std::string>>(call, "reasoningEffort"));
  OXV_TRY(a.canvas_context, arg<std::optional<oxv::Json>>(call, "canvasContext"));
  OXV_TRY_VOID(arg<std::optional<std::string>>(call, "branchId"));
  return a;
}

// The session's workspace, else its project's folder, else the argument; none gives a new managed one.
// A session bound to a managed worktree works only in that repository's own worktree of that id.
oxv::Result<std::string> subrun_workspace(const office_store::SessionInfo& session,
                                          const std::optional<std::string>& argument) {
  std::string chosen;
  if (!oxv::text::trim(session.workspace).empty()) {
    chosen = session.workspace;
  } else if (!oxv::text::trim(session.project_id).empty()) {
    if (auto project = office_store::office_project_get(session.project_id)) chosen = project->worktree;
  }
  if (oxv::text::trim(chosen).empty() && argument) chosen = *argument;
  OXV_TRY(std::string workspace, resolve_workspace_dir(chosen));
  if (!oxv::text::trim(session.worktree_id).empty() && !oxv::text::trim(session.worktree_path).empty()) {
    OXV_TRY(const auto worktree, run_records::worktree_task::verify_managed_worktree(
                                     workspace, oxv::text::trim(session.worktree_id),
                                     std::string(oxv::text::trim(session.worktree_path))));
    workspace = oxv::text::to_valid_utf8(worktree.native());
  }
  return workspace;
}

// The child's thread counts as a run job, so the end of input lets it finish like every run the front
// end started.
oxv::Status subrun_start_thread(std::string name, std::function<void()> body) {
  OXV_TRY(auto handle, oxv::runtime::try_spawn_named(std::move(name), [body = std::move(body), hold = hold_run_job()]() mutable {
    body();
    hold.reset();
  }));
  (void)handle;  // dropped: the child runs detached
  return {};
}

oxv::Result<oxv::Json> agent_subrun_start(const CommandCall& call) {
  // 1: managed values, then the arguments, in the command's parameter order.
  OXV_TRY(const RunCommandState state, run_command_state(call));
  const auto& [orc, modules, collab, runs, checkpoints, runtime] = state;
  OXV_TRY(const SubrunArgs args, bind_subrun_args(call));

  // 2-4: account, parent, conversation.
  OXV_TRY(const auto account, orc.session_for_request());
  OXV_TRY(const auto parent_run_id, optional_identifier_arg("parent_run_id", args.parent_run_id));
  if (!parent_run_id) return oxv::fail("parent_run_id required");
  const auto session_id = trimmed_or_none(args.session_id);
  if (!session_id) return oxv::fail("agent_subrun_start requires a project-owned conversation");
  OXV_TRY(const office_store::SessionInfo session, office_store::office_session_get(*session_id));

  // 5-9: workspace, project policy, approval mode, effort, requested model.
  OXV_TRY(const std::string workspace, subrun_workspace(session, args.workspace));
  OXV_TRY(const auto policy, modules.project_policy_get(session.project_id));
  const auto approval_mode = trimmed_or_none(args.approval_mode).value_or(office_store::approval_mode_or_default(session));
  const agent::registry::AgentMode mode = agent::registry::agent_mode_from_str_or_default(approval_mode);
  OXV_TRY(const std::string reasoning_effort, skills_market::normalize_reasoning_effort(session.reasoning_effort));
  const auto requested_model = trimmed_or_none(session.model);

  // 10-11: the catalog (the only wait) and the model.
  OXV_TRY(const auto catalog, run_blocking([account] { return model_catalog::model_catalog_for_session(account); }));
  std::string chosen_model = catalog.catalog.default_model_id;
  if (requested_model) {
    for (const auto& option : catalog.catalog.models) {
      if (option.id == *requested_model && option.enabled) {
        chosen_model = *requested_model;
        break;
      }
    }
  }
  OXV_TRY(const std::string model, skills_market::normalize_office_model(chosen_model));

  // 12-15: references, history, process policy (the budget is taken at step 18).
  OXV_TRY(const std::string reference_text, office_store::office_reference_context(*session_id));
  OXV_TRY(const auto reference_roots, office_store::office_reference_roots(*session_id));
  // The window may ask the gateway for a summary, so it is built on the blocking pool; nothing can cancel
  // the child before it exists, so under a flag nobody sets.
  OXV_TRY(auto history, run_blocking([sid = *session_id, token = account.session_token,
                                      model]() -> oxv::Result<std::vector<agent_records::message::AgentMessage>> {
    return agent::compact::history_for_run(sid, token, model, agent_records::CancelToken());
  }));
  if (history.empty()) history = args.history.value_or(std::vector<agent_records::message::AgentMessage>{});
  const auto process_policy = agent::run::process_policy_from_project(policy);

  // 16: the pinned snapshot and its services, in order.
  OXV_TRY(auto pinned, plugin_runtime::pin_run_snapshot(runtime));
  auto snapshot = std::make_shared<plugin_runtime::RunSnapshot>(std::move(pinned));
  OXV_TRY(auto process_tasks, snapshot_process_tasks_service(snapshot->services));
  OXV_TRY(auto approval, snapshot_approval_service(snapshot->services));
  OXV_TRY(auto audit, snapshot_audit_service(snapshot->services));
  OXV_TRY(auto quota, snapshot_quota_service(snapshot->services));
  OXV_TRY_VOID(snapshot_artifacts_service(snapshot->services));

  // 17: the office context: the presentation guidance with the desktop selection.
  const std::optional<std::string> office_context =
      run_office_context(args.prompt, reference_text, workspace_selection_context(session_id, args.canvas_context));

  // 18: preparation, the first step that registers anything.
  plugin_runtime::delegate::ChildRunContext context;
  context.account_token = account.session_token;
  context.workspace = std::filesystem::path(workspace);
  context.model = model;
  context.reasoning_effort = reasoning_effort;
  context.session_id = session_id;
  context.history = std::move(history);
  context.reference_context = reference_text;
  context.office_context = office_context;
  context.reference_roots = std::vector<std::filesystem::path>(reference_roots.begin(), reference_roots.end());
  context.approvals = std::move(approval);
  context.audit = std::move(audit);
  context.quota = std::move(quota);
  context.checkpoints = checkpoints;
  context.web_allowed = args.allow_web.value_or(true);
  context.approval_mode = mode;
  context.bash_withheld = session.bash_withheld;
  plugin_runtime::delegate::ChildRunRequest request;
  request.parent_run_id = *parent_run_id;
  request.agent_id = std::string(oxv::text::trim(args.agent_id));
  request.prompt = args.prompt;
  // Read right before the registration checks it, so the parent's usage is as recent as it can be.
  request.budget = subrun_budget(args.delegation_budget, runs->remaining_budget(*parent_run_id));
  request.process_policy = process_policy;
  // The child counts against the project's quota like every run of the project.
  const auto& limits = policy.policy.budgets;
  request.project_quota_limits =
      plugin_runtime::delegate::ProjectQuotaLimits{limits.max_tokens_per_project, limits.max_cost_micros_per_project,
                                          limits.max_wall_time_ms_per_project, limits.max_storage_bytes_per_project};
  OXV_TRY(auto prepared, plugin_runtime::delegate::prepare_child_run(modules, *snapshot->tools, *runs, &collab, policy, context,
                                                            request));

  // 19-20: the child's own thread; the reply does not wait for it.
  const std::string child_run_id = prepared.run_id;
  plugin_runtime::delegate::ChildRunServices services;
  services.app = &call.app;
  services.snapshot = snapshot;
  services.runs = runs;
  services.collaboration = collab;
  services.process_tasks = std::move(process_tasks);
  services.start_thread = subrun_start_thread;
  OXV_TRY_VOID(plugin_runtime::delegate::spawn_child_worker(std::move(prepared), std::move(services)));
  oxv::Json reply = oxv::Json::object();
  reply["run_id"] = child_run_id;
  return reply;
}

}  // namespace

agent_records::run::BudgetGrant subrun_budget(const agent_records::run::BudgetGrant& requested,
                                      const std::optional<agent_records::run::BudgetGrant>& parent_remaining) {
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  const agent_records::run::BudgetGrant ceiling = parent_remaining.value_or(agent_records::run::BudgetGrant{kNoLimit, kNoLimit, kNoLimit});
  auto own_or_ceiling = [](uint64_t value, uint64_t left) { return value == 0 ? left : value; };
  return {own_or_ceiling(requested.token_budget, ceiling.token_budget),
          own_or_ceiling(requested.cost_budget_micros, ceiling.cost_budget_micros),
          own_or_ceiling(requested.wall_time_budget_ms, ceiling.wall_time_budget_ms)};
}

void add_agent_subrun_command(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_subrun_start"] = agent_subrun_start;
}

}  // namespace main_app
