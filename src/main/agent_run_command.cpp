/*
 * Starts one agent run: it settles session, workspace, agent, model, tools and budget, registers
 * the run, hands a job to the blocking pool and replies with the run id. The order matters,
 * because steps up to the registration can refuse the command, while failures after it are at most
 * logged and the job still starts. Runs in a session take their choices mainly from the session
 * and the project's policy and lock; runs without one use the arguments and the module's health. A
 * child run names a parent and must pass further checks.
 */
#include "main/agent_run_command.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/collaboration.h"
#include "account/orchestrator.h"
#include "agent/brokers/checkpoint.h"
#include "agent/capability_catalog.h"
#include "agent/execution_settings.h"
#include "agent/quota.h"
#include "agent/run/project_grants.h"
#include "agent/run/run_intent.h"
#include "agent/run/run_registry.h"
#include "agent/tool_registry.h"
#include "agent_records/capability.h"
#include "common/crypto.h"
#include "common/curl_library.h"
#include "common/runtime.h"
#include "common/text.h"
#include "main/agent_run_records.h"
#include "main/arg_utils.h"
#include "main/command_state.h"
#include "main/format_converter_binding.h"
#include "main/mcp_commands.h"
#include "main/run_jobs.h"
#include "main/run_services.h"
#include "main/startup.h"
#include "main/workspace_dir.h"
#include "mcp/manager.h"
#include "module_market/store.h"
#include "office_engine/ppt_knowledge.h"
#include "office_store/project.h"
#include "office_store/turn_receipt.h"
#include "plugin_runtime/runtime.h"
#include "profiles/catalog_source.h"
#include "run_records/run_journal.h"
#include "run_records/worktree_task.h"
#include "skills_market/office_model.h"

namespace main_app {
namespace {

using agent::run::RunRegistry;

// Stands for "no limit" in the budget fields, so the code that compares against a budget needs no
// special case for it.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// The session keeps a deck state; a failed read counts as none.
bool session_has_deck_state(const std::optional<std::string>& session_id) {
  // A run without a session has no deck state to look up.
  if (!session_id) return false;
  const auto state = session_artifact_state_get(*session_id);
  return state && state->is_object();
}

// The account's current token for every gateway call of the run, so a refresh or a sign-out is seen.
class GatewayTokenSource final : public agent::TokenSource {
 public:
  explicit GatewayTokenSource(orchestrator::Orchestrator orc) : orc_(std::move(orc)) {}
  // `refused` is the token a gateway call was turned down with, if there was one. It is copied
  // into an owned string and handed to the orchestrator, which answers with a session or an error.
  oxv::Result<std::string> current_token(std::optional<std::string_view> refused) override {
    std::optional<std::string> refused_token;
    if (refused) refused_token = std::string(*refused);
    OXV_TRY(auto session, orc_.session_for_request_or_rejection(refused_token));
    return session.session_token;
  }

 private:
  // An own copy, because the source is stored in the job and outlives the command that made it.
  orchestrator::Orchestrator orc_;
};

// The budget of a root run whose plan carries none, which is the case without a session.
agent_records::run::BudgetGrant unlimited_budget() { return {kUnlimited, kUnlimited, kUnlimited}; }

// The agent's tools as this run may use them; a name two providers offer stops every run.
struct RunToolCatalog {
  // In order of tool name, so the same tools give the same list on each run.
  std::vector<std::string> granted_tools;
  // The permissions of the granted tools together, sorted and without duplicates.
  std::vector<std::string> granted_permissions;
};

// Works on one snapshot of the registry. The agent's composed capability gives the tool surface,
// the mode and the web and shell switches give the allowances, and a tool is granted when no
// reason against it is found under allowances, grants and surface.
oxv::Result<RunToolCatalog> run_tool_catalog(const agent::registry::ToolRegistry& registry, std::string_view agent_id,
                                             agent::registry::AgentMode mode, bool allow_web, bool bash_withheld,
                                             const agent::registry::ToolGrantPolicy& grants) {
  const agent::registry::ToolSnapshot tools = registry.snapshot();
  auto composed = agent::capability::compose_agent(agent_id);
  // An agent that cannot be composed does not fail the run here; it goes on with an empty
  // capability.
  const auto composition =
      composed ? std::move(*composed) : agent_records::capability::ComposedAgentCapability::empty(std::string(agent_id));
  const auto surface = agent::registry::AgentToolSurface::from_composed(composition);
  auto allowances = agent::registry::allowances_for_mode(mode, allow_web);
  // Applied after the mode has set its allowances, so a withheld shell wins over a mode that would
  // allow it.
  if (bash_withheld) allowances.bash = false;
  if (!tools.conflicts.empty()) {
    std::vector<std::string> ids(tools.conflicts.begin(), tools.conflicts.end());
    // Sorted so that the same conflicts give the same error text.
    std::sort(ids.begin(), ids.end());
    return oxv::fail(fmt::format("agent_tool_catalog_conflict:{}", fmt::join(ids, ",")));
  }
  std::vector<agent::registry::ToolPtr> sorted = tools.tools;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
  RunToolCatalog catalog;
  std::set<std::string> permissions;
  for (const auto& tool : sorted) {
    // A returned value is the reason why the tool is unavailable, so having one means skipping the
    // tool.
    if (agent::registry::ToolRegistry::unavailable_reason_with_surface(*tool, allowances, grants, surface)) continue;
    catalog.granted_tools.push_back(tool->name());
    // The descriptor's permissions are the tool's own; building the whole descriptor would also build its
    // input schema, which is large for some tools and not needed here.
    for (auto& permission : tool->permissions()) permissions.insert(std::move(permission));
  }
  catalog.granted_permissions.assign(permissions.begin(), permissions.end());
  return catalog;
}

// "official model is not available in the current account catalog: <model> (it offers: a, b; see
// office_model_options)": the refusal of the model choice, with the way to the models that can be named.
std::string model_not_offered_text(const std::string& model,
                                   const std::vector<model_catalog::OfficialModelOption>& models) {
  // Lists enabled models only, since a disabled one would be refused as well.
  std::vector<std::string> offered;
  for (const auto& option : models) {
    if (option.enabled) offered.push_back(option.id);
  }
  const std::string list =
      offered.empty() ? std::string("it offers none") : fmt::format("it offers: {}", fmt::join(offered, ", "));
  return fmt::format(
      "official model is not available in the current account catalog: {} ({}; see office_model_options)", model, list);
}

// A policy writes 0 for "no limit": 0 becomes the largest 64-bit number, while 5000 stays 5000.
uint64_t unlimited_if_zero(uint64_t value) { return value == 0 ? kUnlimited : value; }

// The project form of the plan: policy and lock, the runtime check, grants, branch, lock digest and,
// for a child run, its parent in the same project with a delegation the policy allows.
oxv::Result<AgentRunPlan> project_run_plan(const module_market::ModuleStore& modules,
                                           const office_store::SessionInfo& session, const std::string& agent_id,
                                           const std::optional<std::string>& branch_id,
                                           const std::optional<std::string>& parent_run_id, const RunRegistry& runs) {
  // The policy is read once and each later check and copy uses this same value, so grants, digest,
  // context and budget describe one state of the project.
  OXV_TRY(const auto policy, modules.project_policy_get(session.project_id));
  OXV_TRY_VOID(modules.project_agent_runtime_check(policy, agent_id));
  // The lock entry is needed beyond this check: its version and hash become the run's package
  // below.
  const auto entry = std::find_if(policy.lock.entries.begin(), policy.lock.entries.end(),
                                  [&](const auto& e) { return e.module_id == agent_id; });
  if (entry == policy.lock.entries.end()) return oxv::fail("agent is missing from project lock: " + agent_id);
  AgentRunPlan plan;
  plan.tool_grants = agent::run::project_tool_grants(policy);
  // The branch is settled here once, stored in the context, and later read back from there for the
  // run's scope.
  const std::string branch = project_run_branch(session, branch_id, parent_run_id.has_value(), agent_id);
  const oxv::Json lock = policy.lock.to_json_value();
  OXV_TRY(plan.lock_digest, project_lock_digest(lock));
  if (parent_run_id) {
    const auto parent = runs.state(*parent_run_id);
    if (!parent) return oxv::fail("agent_parent_run_not_found");
    // A parent without a project is refused too, because a delegated run has to stay in the
    // project of its parent.
    if (!parent->spec.scope.project_id || *parent->spec.scope.project_id != session.project_id) {
      return oxv::fail("agent_child_project_mismatch");
    }
    OXV_TRY_VOID(modules.project_agent_delegation_check(policy, parent->spec.package.agent_id, agent_id));
  }
  const oxv::Json policy_json = policy.policy.to_json_value();
  oxv::Json context = oxv::Json::object();
  context["agent_id"] = agent_id;
  context["project_id"] = session.project_id;
  context["branch_id"] = branch;
  context["parent_run_id"] = parent_run_id ? oxv::Json(*parent_run_id) : oxv::Json(nullptr);
  context["project_policy_schema_version"] = policy.policy.schema_version;
  context["agent_lock_schema_version"] = policy.lock.schema_version;
  context["agent_lock"] = lock;
  // A policy without a "budgets" key gives an empty object here instead of an error.
  context["budget"] = policy_json.value("budgets", oxv::Json::object());
  context["allowed_tool_ids"] = policy.policy.allowed_tool_ids;
  context["allowed_tool_pack_ids"] = policy.policy.allowed_tool_pack_ids;
  plan.run_context = std::move(context);
  plan.project_id = session.project_id;
  plan.package = {agent_id, entry->version, entry->sha256};
  const auto& budgets = policy.policy.budgets;
  // These limits hold for one run and go through the zero rule, so a policy with all three at 0
  // gives the same grant as unlimited_budget.
  plan.budget = agent_records::run::BudgetGrant{unlimited_if_zero(budgets.max_tokens_per_run),
                                        unlimited_if_zero(budgets.max_cost_micros_per_run),
                                        unlimited_if_zero(budgets.max_wall_time_ms_per_run)};
// The totals for the project are passed on as the policy states them, zeros included.
plan.project_limits = agent::quota::QuotaLimits{budgets.max_tokens_per_project, budgets.max_cost_micros_per_project,
                                                  budgets.max_wall_time_ms_per_project,
                                                  budgets.max_storage_bytes_per_project};
  plan.process_policy = agent::run::process_policy_from_project(policy);
  plan.parallel_run_limit = budgets.max_parallel_runs;
  return plan;
}

// The command's arguments as sent, before trimming, defaults or checks. With the exception of the
// prompt they may be absent, and later steps decide what absence means.
struct AgentRunArgs {
  std::string prompt;
  std::optional<std::vector<agent_records::message::AgentMessage>> history;
  // Used only without a session; a session's own approval mode takes its place otherwise. The same
  // goes for the reasoning effort.
  std::optional<std::string> approval_mode;
  std::optional<bool> allow_web;
  // Absent is not the same as false: only an explicit false withholds the shell, and an absent
  // value leaves it to the mode and the session.
  std::optional<bool> allow_bash;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  // With a session this does not choose the model, but it is still checked against the catalog.
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<oxv::Json> canvas_context;
  std::optional<std::string> agent_id;
  // Its presence, once trimmed and checked, is what makes the run a child.
  std::optional<std::string> parent_run_id;
  std::optional<std::string> branch_id;
  // Read for child runs only, where it is required and each part must be above zero.
  std::optional<agent_records::run::BudgetGrant> delegation_budget;
  std::optional<std::string> resume_run_id;
};

// Binds in a fixed order and stops at the first argument that does not fit, so that one is the
// error the caller sees.
oxv::Result<AgentRunArgs> bind_agent_run_args(const CommandCall& call) {
  AgentRunArgs a;
  OXV_TRY(a.prompt, arg<std::string>(call, "prompt"));
  OXV_TRY(a.history, arg<std::optional<std::vector<agent_records::message::AgentMessage>>>(call, "history"));
  OXV_TRY(a.approval_mode, arg<std::optional<std::string>>(call, "approvalMode"));
  OXV_TRY(a.allow_web, arg<std::optional<bool>>(call, "allowWeb"));
  OXV_TRY(a.allow_bash, arg<std::optional<bool>>(call, "allowBash"));
  OXV_TRY(a.workspace, arg<std::optional<std::string>>(call, "workspace"));
  OXV_TRY(a.session_id, arg<std::optional<std::string>>(call, "sessionId"));
  OXV_TRY(a.model, arg<std::optional<std::string>>(call, "model"));
  OXV_TRY(a.reasoning_effort, arg<std::optional<std::string>>(call, "reasoningEffort"));
  OXV_TRY(a.canvas_context, arg<std::optional<oxv::Json>>(call, "canvasContext"));
  OXV_TRY(a.agent_id, arg<std::optional<std::string>>(call, "agentId"));
  OXV_TRY(a.parent_run_id, arg<std::optional<std::string>>(call, "parentRunId"));
  OXV_TRY(a.branch_id, arg<std::optional<std::string>>(call, "branchId"));
  OXV_TRY(a.resume_run_id, arg<std::optional<std::string>>(call, "resumeRunId"));
  OXV_TRY(a.delegation_budget, arg<std::optional<agent_records::run::BudgetGrant>>(call, "delegationBudget"));
  return a;
}

// The run's first request (the model catalog, step 18) needs libcurl, which a fresh process has not
// loaded yet. Loading it on the blocking pool while steps 1-17 read the session, the project's policy
// and the grants takes most of its cost off the run's path; the catalog's request waits for the load
// to end. Started once per process.
void prefetch_http_client() {
  static std::once_flag started;
  // The result is dropped on purpose: this is only a head start, and a failed load does not stop
  // the command here.
  std::call_once(started, [] { (void)oxv::runtime::spawn_blocking([] { return oxv::curl_library::load(); }); });
}

// Nothing is registered before the ticket is taken, but a refusal does not undo everything: a
// pending revert may already be committed and the session's model already rewritten. A new check
// that can refuse belongs before the ticket, since an error returned later would leave a
// registered run without a job.
oxv::Result<oxv::Json> agent_run(const CommandCall& call) {
  // Managed values bind before the arguments, in the command's parameter order.
  OXV_TRY(const RunCommandState state, run_command_state(call));
  const auto& [orc, modules, collab, runs, checkpoints, runtime] = state;
  OXV_TRY(AgentRunArgs args, bind_agent_run_args(call));
  prefetch_http_client();

  // 1-3: journal root, resume, prompt.
  const std::filesystem::path journal_root = run_records::run_journal::default_root();
  std::optional<run_records::run_journal::ResumePlan> resume;
  std::string prompt = args.prompt;
  std::optional<std::vector<agent_records::message::AgentMessage>> resume_history;
  if (const auto resume_id = trimmed_or_none(args.resume_run_id)) {
    // Tested on the argument as sent, before the parent id is trimmed and checked further down.
    if (args.parent_run_id) return oxv::fail("resume is only supported for root runs");
    OXV_TRY(resume, run_records::run_journal::RunJournal::prepare_resume(journal_root, *resume_id));
    // Both sides are trimmed, so a blank id equals none. A journal without a session can thus be
    // resumed only without one, and a journal of one session not from another.
    const auto plan_session = resume->session_id ? trimmed_or_none(resume->session_id) : std::nullopt;
    if (plan_session != trimmed_or_none(args.session_id)) return oxv::fail("resume session mismatch");
    // The journal's prompt replaces the one that was sent, which is why the empty check comes
    // after this block: a resume may send a blank prompt.
    prompt = resume->resume_prompt;
    resume_history = resume->messages;
  }
  if (oxv::text::trim(prompt).empty()) return oxv::fail("prompt required");

  // 4-7: account, session, parent, session record.
  OXV_TRY(const auto account, orc.session_for_request());
  const std::optional<std::string> session_id = trimmed_or_none(args.session_id);
  OXV_TRY(const std::optional<std::string> parent_run_id, optional_identifier_arg("parent_run_id", args.parent_run_id));
  const bool child = parent_run_id.has_value();
  std::optional<office_store::SessionInfo> session;
  if (session_id) {
    OXV_TRY(session, office_store::office_session_get(*session_id));
    // A root run makes a pending revert final before it builds on the session. A child run leaves
    // it alone and works with the record as read.
    if (!child && session->revert) {
      OXV_TRY(session, office_store::office_session_revert_commit(*session_id));
    }
  }

  // 8: workspace.
  std::string chosen;
  // The folder is chosen in the order session, project, argument; the first text that is not blank
  // wins.
  if (session && !oxv::text::trim(session->workspace).empty()) {
    chosen = session->workspace;
  } else if (session && !oxv::text::trim(session->project_id).empty()) {
    // A project that cannot be read is no error here; the choice just stays empty and passes to
    // the next source.
    if (auto project = office_store::office_project_get(session->project_id)) chosen = project->worktree;
  }
  // A folder typed for this run is used as it is or refused by name: never created, and never taken
  // from the program's own folder (a relative text, or a "~" that no shell expanded). A bad one is
  // refused even where the session's folder is used instead.
  if (args.workspace) OXV_TRY_VOID(check_typed_run_workspace(*args.workspace));
  if (oxv::text::trim(chosen).empty() && args.workspace) chosen = *args.workspace;
  OXV_TRY(std::string workspace, resolve_workspace_dir(chosen));
  // Both the id and the path must be set. With one of them blank the run stays in the folder found
  // above.
  if (session && !oxv::text::trim(session->worktree_id).empty() && !oxv::text::trim(session->worktree_path).empty()) {
    // The record names the folder; only the repository's own managed worktree of that id may be used.
    OXV_TRY(const auto worktree, run_records::worktree_task::verify_managed_worktree(
                                     workspace, oxv::text::trim(session->worktree_id),
                                     std::string(oxv::text::trim(session->worktree_path))));
    // From here on the worktree is the workspace, so file scope, converter and job all use it. The
    // path is made valid UTF-8 because it travels on as text.
    workspace = oxv::text::to_valid_utf8(worktree.native());
  }

  // 9-12: agent, branch, PPT intent, steps.
  std::string agent_id;
  const auto agent_candidate = trimmed_or_none(args.agent_id);
  if (child) {
    // A child has to name its agent; it does not inherit the agent of the session.
    if (!agent_candidate) return oxv::fail("delegated run requires agent_id");
    agent_id = *agent_candidate;
  } else if (session) {
    // The session's agent is used even if the arguments name another one.
    agent_id = office_store::session_agent_id(*session);
  } else {
    agent_id = agent_candidate.value_or(std::string(kGeneralAgentId));
  }
  OXV_TRY(const std::optional<std::string> branch_id, optional_identifier_arg("branch_id", args.branch_id));
  const bool allow_web = args.allow_web.value_or(true);
  // Said false for this run or for its session: no shell tools, whatever the approval mode allows.
  const bool bash_withheld = args.allow_bash == false || (session && session->bash_withheld);
  // Any one of three signs is enough: the wording of the prompt, a canvas context sent along, or a
  // deck state already kept for the session. The result feeds the step limit below.
  const bool ppt = ppt_knowledge::is_ppt_intent(prompt, "") || args.canvas_context.has_value() ||
                   session_has_deck_state(session_id);
  const uint32_t max_steps = agent::default_max_steps_for_agent(
      prompt, allow_web, agent_id, ppt,
      [](std::string_view id) { return agent::execution_settings::stored_steps_for(id); });

  // 13: project and module checks.
  AgentRunPlan plan;
  if (!session) {
    // Without a session there is no project policy that could allow the delegation.
    if (child) return oxv::fail("delegated runs require a project-owned conversation");
    OXV_TRY(const auto health, modules.module_health(agent_id));
    const auto status = std::find_if(health.begin(), health.end(), [&](const auto& h) { return h.module_id == agent_id; });
    if (status == health.end()) return oxv::fail("unknown module_id: " + agent_id);
    if (!status->executable) return oxv::fail(fmt::format("agent module is not executable: {} ({})", agent_id, status->state));
    // This context has no "agent_lock", and the package gets an empty hash, because there is no
    // project lock to take them from.
    plan.run_context = oxv::Json::object();
    plan.run_context["agent_id"] = agent_id;
    plan.run_context["branch_id"] = branch_id.value_or(std::string(kDefaultBranchId));
    plan.run_context["parent_run_id"] = nullptr;
    plan.package = {agent_id, status->version.value_or(std::string()), std::string()};
  } else {
    OXV_TRY(plan, project_run_plan(modules, *session, agent_id, branch_id, parent_run_id, *runs));
  }

  // 14-17: grants (with the providers of the user's own MCP servers), approval mode, reasoning effort,
  // requested model.
  // Read now and again whenever the run connects a server, so a server saved or changed during the run
  // is granted from its connect on.
  agent::registry::UserMcpProviderSource user_mcp_grants;
  if (auto* mcp_manager = call.app.state().try_get<SharedMcpManager>(); mcp_manager != nullptr && *mcp_manager) {
    // The source holds the manager weakly, since it is kept in the job's grants and must not
    // prolong the manager's life. Once the manager is gone, it yields an empty list.
    user_mcp_grants = [manager = std::weak_ptr<const mcp::manager::McpManager>(*mcp_manager)] {
      const auto held = manager.lock();
      return held ? held->user_provider_grants() : std::vector<agent::registry::ProviderGrant>{};
    };
  }
  const agent::registry::ToolGrantPolicy grants =
      agent::registry::ToolGrantPolicy::with_user_mcp_source(plan.tool_grants, std::move(user_mcp_grants));
  // The session's stored mode wins over the argument. With neither, an empty text is passed and
  // the function falls back to its default.
  const agent::registry::AgentMode mode = agent::registry::agent_mode_from_str_or_default(
      session ? office_store::approval_mode_or_default(*session) : args.approval_mode.value_or(std::string()));
  std::optional<std::string> effort_text = session ? std::optional<std::string>(session->reasoning_effort)
                                                   : args.reasoning_effort;
  OXV_TRY(const std::string reasoning_effort, skills_market::normalize_reasoning_effort(effort_text));
  const std::optional<std::string> requested_model = trimmed_or_none(session ? std::optional<std::string>(session->model) : args.model);

  // 18-20: the catalog, the model, the session's stored model.
  OXV_TRY(const auto catalog, run_blocking([account] { return model_catalog::model_catalog_for_session(account); }));
  // Stays the choice unless the requested model is found among the enabled ones.
  std::string chosen_model = catalog.catalog.default_model_id;
  // A session's run takes the session's model, but a model the request names that the catalog does
  // not offer is still refused by name rather than passed over.
  if (const auto named = trimmed_or_none(args.model); named && session) {
    const auto& models = catalog.catalog.models;
    if (std::none_of(models.begin(), models.end(),
                     [&](const auto& option) { return option.enabled && option.id == *named; })) {
      return oxv::fail(model_not_offered_text(*named, models));
    }
  }
  // For a session with stored model "a" and a catalog offering only "b", the run falls back to the
  // default. Without a session, a request for "a" ends in the refusal.
  if (requested_model) {
    const auto& models = catalog.catalog.models;
    const bool offered = std::any_of(models.begin(), models.end(), [&](const auto& option) {
      return option.enabled && option.id == *requested_model;
    });
    if (offered) {
      chosen_model = *requested_model;
    } else if (!session) {
      // A model the request names is run as named or refused; only a session's stored choice, which
      // the catalog may have dropped since, falls back to the default.
      return oxv::fail(model_not_offered_text(*requested_model, models));
    }
  }
  OXV_TRY(const std::string model, skills_market::normalize_office_model(chosen_model));
  // Writes the model back when it differs, for instance after a fallback, so the session record
  // shows what really runs. The effort is stored along with it, but a change of effort alone does
  // not cause a write.
  if (session && session->model != model) {
    OXV_TRY(session, office_store::office_session_set_ai_options(*session_id, model, reasoning_effort));
  }

  // 21: the format converter server, bound to this run until its job ends (or this start fails).
  std::shared_ptr<FormatConverterBinding> format_converter;
  if (agent_id == kFormatConverterAgentId) {
    auto lock = plan.run_context.find("agent_lock");
    // A run without a session stops here, because its context holds no lock.
    if (lock == plan.run_context.end()) return oxv::fail("run_context missing agent_lock for format converter run");
    auto entries = lock->find("entries");
    if (entries == lock->end() || !entries->is_array()) return oxv::fail("agent_lock entries missing");
    auto entry = std::find_if(entries->begin(), entries->end(),
                              [](const oxv::Json& e) { return e.value("module_id", std::string()) == kFormatConverterToolPackId; });
    if (entry == entries->end()) return oxv::fail("format converter tool pack missing from project lock");
    // The hash is checked before the host is asked for anything, since the bind below takes it as
    // the expected content of the tool pack.
    if (!entry->contains("sha256") || !(*entry)["sha256"].is_string()) {
      return oxv::fail("format converter tool pack lock entry missing sha256");
    }
    auto* registered = call.app.state().try_get<SharedMcpManager>();
    if (registered == nullptr || !*registered) return oxv::fail("format converter run requires the MCP host");
    auto launch = (*registered)->prepare_format_converter_run_launch(workspace);
    if (!launch) return oxv::fail(launch.error().to_string());
    auto bound = (*registered)->bind_format_converter_run_launch(*launch, (*entry)["sha256"].get<std::string>());
    if (!bound) return oxv::fail(bound.error().to_string());
    // Made only after the bind has succeeded. It is moved into the job at the end, and an early
    // return before that drops it.
    format_converter = std::make_shared<FormatConverterBinding>(*registered);
  }

  // 22: the pinned snapshot and its services, in order.
  OXV_TRY(auto pinned, plugin_runtime::pin_run_snapshot(runtime));
  // Shared, so the job keeps the snapshot alive after the command has returned. The services and
  // the tool list below come from this one snapshot.
  auto snapshot = std::make_shared<plugin_runtime::RunSnapshot>(std::move(pinned));
  OXV_TRY(auto process_tasks, snapshot_process_tasks_service(snapshot->services));
  OXV_TRY(auto approval, snapshot_approval_service(snapshot->services));
  OXV_TRY(auto audit, snapshot_audit_service(snapshot->services));
  OXV_TRY(auto quota_service, snapshot_quota_service(snapshot->services));
  OXV_TRY(auto artifacts, snapshot_artifacts_service(snapshot->services));

  // 23: the agent's tool catalog.
  OXV_TRY(const RunToolCatalog tools,
          run_tool_catalog(*snapshot->tools, agent_id, mode, allow_web, bash_withheld, grants));

  // Registration (budget, spec, registry).
  agent_records::run::BudgetGrant budget;
  if (child) {
    if (!args.delegation_budget) return oxv::fail("delegated run requires delegation_budget");
    const auto& grant = *args.delegation_budget;
    // Zero is refused here rather than read as "no limit", as a project policy would have it, so a
    // parent cannot hand out an unlimited budget by leaving a field at 0.
    if (grant.token_budget == 0 || grant.cost_budget_micros == 0 || grant.wall_time_budget_ms == 0) {
      return oxv::fail("delegation_budget requires positive token_budget, cost_budget_micros and wall_time_budget_ms");
    }
    budget = grant;
  } else {
    budget = plan.budget.value_or(unlimited_budget());
  }
  agent_records::run::RunSpec spec;
  spec.scope.session_id = session_id;
  spec.scope.project_id = plan.project_id;
  spec.scope.conversation_id = session_id;
  auto branch = plan.run_context.find("branch_id");
  // Both plan forms put a branch into the context; the default covers a context where it is absent
  // or not a string.
  spec.scope.branch_id = branch != plan.run_context.end() && branch->is_string() ? branch->get<std::string>()
                                                                                 : std::string(kDefaultBranchId);
  spec.scope.lock_digest = plan.lock_digest;
  // Joins both versions, so a change of prices alone also shows: catalog "7" with prices "3" gives
  // "7:3".
  spec.scope.model_catalog_version = catalog.catalog.catalog_version + ":" + catalog.catalog.price_version;
  spec.scope.provider_kind = "oxvantis_official";
  spec.scope.delegation_authorized = false;
  spec.principal = {"agent:" + agent_id, "agent"};
  spec.package = plan.package;
  spec.grants.granted_tools = tools.granted_tools;
  spec.grants.granted_permissions = tools.granted_permissions;
  // The final workspace is the one scope, after a worktree has taken the place of the chosen
  // folder.
  spec.grants.file_scopes = {workspace};
  spec.budget = budget;
  spec.process_policy = plan.process_policy;
  spec.max_steps = max_steps;
  spec.max_delegation_depth = 3;
  // A limit of 0 becomes none. The limit is passed for root runs only; a child registers under its
  // parent without it.
  const std::optional<uint32_t> parallel =
      plan.parallel_run_limit && *plan.parallel_run_limit > 0 ? plan.parallel_run_limit : std::nullopt;
  // From here on the run exists in the registry under ticket.run_id, and no later step returns an
  // error.
  OXV_TRY(const auto ticket, child ? runs->try_begin_child(*parent_run_id, spec, std::nullopt) : runs->try_begin_root(spec, parallel));

  // Collaboration events never fail the command.
  if (auto state = runs->state(ticket.run_id)) {
    using collaboration::AgentRunEventKind;
    // Set only when the delegated event was written. The start event is then placed under it;
    // otherwise it is written without a parent, so a lost delegation does not also cost the start.
    std::optional<std::string> delegated_id;
    if (child) {
      if (auto parent = runs->state(*parent_run_id)) {
        auto delegated = collab.append_agent_run_delegated(*state, *parent);
        if (delegated) delegated_id = *delegated;
        else append_startup_log(fmt::format("agent collaboration delegated event failed for {}: {}", ticket.run_id, delegated.error()));
      }
    }
    auto started = delegated_id ? collab.append_agent_run_event_with_parent(*state, AgentRunEventKind::kStarted, *delegated_id)
                                : collab.append_agent_run_event(*state, AgentRunEventKind::kStarted);
    if (!started) {
      append_startup_log(fmt::format("agent collaboration start event failed for {}: {}", ticket.run_id, started.error()));
    }
  }

  run_records::RunIdentity identity;
  identity.run_id = ticket.run_id;
  identity.session_id = session_id;
  identity.project_id = plan.project_id;
  identity.principal_id = spec.principal.principal_id;
  identity.principal_type = spec.principal.principal_type;
  // Root, parent and depth come from the registry's own record. If that is gone already, only the
  // parent the caller named is known.
  if (auto state = runs->state(ticket.run_id)) {
    identity.root_run_id = state->lineage.root_run_id;
    identity.parent_run_id = state->lineage.parent_run_id;
    identity.delegation_depth = state->lineage.depth;
  } else {
    identity.parent_run_id = parent_run_id;
  }
  // Marked only now, so a start refused earlier leaves the old journal entry unmarked. A failure
  // to mark it is ignored.
  if (resume) (void)run_records::run_journal::RunJournal::set_status(journal_root, resume->run_id, "resumed");

  AgentRunJobInput job;
  // A borrowed pointer, not a share in ownership: the app has to outlive the job.
  job.app = &call.app;
  job.orc = std::make_shared<const orchestrator::Orchestrator>(orc);
  job.token_source = std::make_shared<GatewayTokenSource>(orc);
  job.snapshot = snapshot;
  job.process_tasks = std::move(process_tasks);
  job.approval = std::move(approval);
  job.audit = std::move(audit);
  // Without project limits the quota gets a default QuotaLimits, while job.project_limits below
  // stays empty and keeps the difference visible.
  job.quota = agent::quota::run_quota(quota_service, plan.project_limits.value_or(agent::quota::QuotaLimits{}));
  job.artifacts = std::move(artifacts);
  job.prompt = prompt;
  job.history = args.history.value_or(std::vector<agent_records::message::AgentMessage>{});
  // Kept apart from job.history, so the job can tell a journal's messages from those the caller
  // sent. It is empty when nothing is resumed.
  job.resume_history = std::move(resume_history);
  job.approval_mode = mode;
  job.allow_web = allow_web;
  job.bash_withheld = bash_withheld;
  job.workspace = workspace;
  job.session_id = session_id;
  job.model = model;
  job.reasoning_effort = reasoning_effort;
  job.canvas_context = args.canvas_context;
  job.agent_id = agent_id;
  job.run_context = plan.run_context;
  job.identity = identity;
  job.cancel = ticket.cancel;
  job.budget = budget;
  job.project_limits = plan.project_limits;
  job.process_policy = plan.process_policy;
  // The same grants the catalog was built from, including the live source of the user's servers.
  job.tool_grants = grants;
  job.runs = runs;
  job.collaboration = collab;
  job.checkpoints = checkpoints;
  job.format_converter = std::move(format_converter);
  // The run holds its pool thread for its whole life; the command does not wait for it. The hold is taken
  // before the reply, so the end of input, which waits for the replies first, also waits for this run.
  (void)oxv::runtime::spawn_blocking([job = std::move(job), hold = hold_run_job()]() mutable {
    agent_run_job(std::move(job));
    // Released after the job has returned, so whoever waits on the holds sees the run as finished
    // only then.
    hold.reset();
  });

  oxv::Json reply = oxv::Json::object();
  // The reply says that the run was started, not how it ended.
  reply["run_id"] = ticket.run_id;
  return reply;
}

}  // namespace

oxv::Result<std::string> project_lock_digest(const oxv::Json& lock) {
  try {
    // The digest covers the compact JSON text, so any change in a field of the lock changes it. An
    // exception on the way is turned into a failed result.
    return oxv::crypto::sha256_hex(oxv::json::compact(lock));
  } catch (const std::exception& e) {
    return oxv::fail(std::string("agent lock digest failed: ") + e.what());
  }
}

// An explicit branch comes first, then the session's worktree, then the child's agent, then the
// default. A worktree "a1" gives "wt.a1", even for a child run.
std::string project_run_branch(const office_store::SessionInfo& session, const std::optional<std::string>& branch_id,
                               bool child_run, std::string_view agent_id) {
  if (branch_id) return *branch_id;
  if (const auto worktree = oxv::text::trim(session.worktree_id); !worktree.empty()) {
    return fmt::format("wt.{}", worktree);
  }
  if (child_run) {
    std::string flattened(agent_id);
    // Dots in the agent id become underscores, so the only dot left is the one after the prefix:
    // "docs.writer" gives "agent.docs_writer".
    std::replace(flattened.begin(), flattened.end(), '.', '_');
    return fmt::format("agent.{}", flattened);
  }
  return std::string(kDefaultBranchId);
}

void add_agent_run_command(std::map<std::string, CommandBody, std::less<>>& bodies) { bodies["agent_run"] = agent_run; }

}  // namespace main_app
