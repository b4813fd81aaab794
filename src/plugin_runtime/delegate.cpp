/*
 * Runs an agent as a child of another run, in three stages. Preparation checks the request against
 * the parent run and the project policy, works out grants and budget, and registers the child; its
 * result is a self-contained value that outlives the caller's references. Spawning hands that
 * value to a thread, or records the child as ended when no thread starts. The worker runs the loop
 * under a crash guard, ends the child's processes, records usage and outcome, and tells the main
 * window. The run registry is the shared state that ties the stages together through the run id.
 */
#include "plugin_runtime/delegate.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/capability_catalog.h"
#include "agent/execution_settings.h"
#include "agent/quota.h"
#include "agent/run/project_grants.h"
#include "agent/run/run_intent.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "agent/tool_registry.h"
#include "agent_records/capability.h"
#include "common/command_scope.h"
#include "common/runtime.h"
#include "common/text.h"
#include "module_market/store.h"
#include "office_engine/ppt_knowledge.h"
#include "platform/shell.h"
#include "profiles/catalog_source.h"

namespace plugin_runtime::delegate {
namespace {

// Stands for "no limit" in the three budget fields when neither the request nor the registry
// supplies a budget.
constexpr uint64_t kChildUnlimited = std::numeric_limits<uint64_t>::max();

// Looks services up in the registry it was constructed with. The shared handle keeps that registry
// alive as long as the resolver, and the lock is held for one lookup at a time.
class PinnedServiceResolver final : public agent::ServiceResolver {
 public:
  explicit PinnedServiceResolver(agent_records::SharedServiceRegistry registry) : registry_(std::move(registry)) {}
  oxv::Result<std::shared_ptr<void>> resolve(std::string_view service_id) override {
    auto guard = registry_->lock();
    if (!guard) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
    return (*guard)->resolve_any(service_id);
  }

 private:
  agent_records::SharedServiceRegistry registry_;
};

// An agent that cannot be composed is treated as an empty composition, not as an error, so
// computing the surface cannot stop a delegation.
agent::registry::AgentToolSurface child_surface_of(std::string_view agent_id) {
  auto composed = agent::capability::compose_agent(agent_id);
  const auto composition = composed ? std::move(*composed) : agent_records::capability::ComposedAgentCapability::empty(std::string(agent_id));
  return agent::registry::AgentToolSurface::from_composed(composition);
}

void child_erase_ids(std::vector<std::string>& ids, const std::vector<std::string>& removed) {
  std::erase_if(ids, [&](const std::string& id) { return std::find(removed.begin(), removed.end(), id) != removed.end(); });
}

// The requested ids that occur in `pool`, in the order of the request.
std::vector<std::string> child_requested_subset(const std::vector<std::string>& requested, const std::vector<std::string>& pool) {
  // Repeats in the request are kept and ids missing from the pool are left out silently: requested
  // {b, x, b} against the pool {a, b} gives {b, b}.
  std::vector<std::string> out;
  for (const auto& id : requested) {
    if (std::find(pool.begin(), pool.end(), id) != pool.end()) out.push_back(id);
  }
  return out;
}

void child_collab_failure(std::string_view stage, const std::string& run_id, const std::string& error) {
  // A string_view need not end in a null byte, hence the explicit length for `stage`.
  std::fprintf(stderr, "agent collaboration %.*s event failed for %s: %s\n", static_cast<int>(stage.size()),
               stage.data(), run_id.c_str(), error.c_str());
}

// The operating system's reason, without the runtime's "failed to start thread <name>: " frame.
std::string child_spawn_cause(const std::string& error) {
  // For "failed to start thread delegate-7: no resources" the search starts after the frame, finds
  // the colon behind the thread name and returns "no resources". Text without the frame or without
  // a later ": " comes back whole.
  constexpr std::string_view kFrame = "failed to start thread ";
  if (!error.starts_with(kFrame)) return error;
  const auto colon = error.find(": ", kFrame.size());
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

oxv::Status child_start_detached(std::string name, std::function<void()> body) {
  OXV_TRY(auto handle, oxv::runtime::try_spawn_named(std::move(name), std::move(body)));
  (void)handle;  // dropped: the child runs detached
  return {};
}

// The child's end in the registry (its reservation released, its usage rolled up) and in the project's
// collaboration log.
void child_record_end(const ChildRunServices& services, const std::string& run_id, agent::run::WorkerResult result,
                      agent_records::run::RunUsage usage) {
  // Without a run registry there is no state to describe, so the collaboration log gets no entry
  // either. The state is read after the finish call so that the event describes the run as it
  // ended.
  if (!services.runs) return;
  services.runs->finish_with_usage(run_id, std::move(result), usage);
  if (auto state = services.runs->state(run_id); state && services.collaboration) {
    if (auto event = services.collaboration->append_agent_run_event(*state, collaboration::AgentRunEventKind::kFinished);
        !event) {
      child_collab_failure("finish", run_id, event.error());
    }
  }
}

// Copies from `prepared` and `services` instead of moving, since the worker still needs the
// process owner, the identity and the registry after the loop has ended. Absent optional texts
// become empty strings.
agent::RunRequest child_request(const PreparedChildRun& prepared, const ChildRunServices& services) {
  agent::RunRequest request;
  request.app = services.app;
  if (services.snapshot) request.tool_registry = services.snapshot->tools;
  request.account_token = prepared.account_token;
  request.prompt = prepared.prompt;
  if (prepared.history) request.history = *prepared.history;
  request.web_allowed = prepared.web_allowed;
  request.workspace = prepared.workspace;
  request.tool_grants = prepared.grant_policy;
  request.references_text = prepared.reference_context.value_or(std::string());
  request.canvas_context = prepared.office_context.value_or(std::string());
  request.office_prompt_context = ppt_knowledge::office_prompt_context;
  request.read_roots = prepared.reference_roots;
  request.cancel_token = prepared.cancel;
  request.identity = prepared.identity;
  request.run_registry = services.runs;
  request.budget = prepared.budget;
  request.approval_mode = prepared.approval_mode;
  // The flags are derived from mode, web access and prompt as usual, and then bash alone is
  // switched off. When bash is not withheld, the request's flags are not set here.
  if (prepared.bash_withheld) {
    agent::RunPermissionFlags flags = agent::derive_permission_flags(prepared.approval_mode, prepared.web_allowed, prepared.prompt);
    flags.bash = false;
    request.permission_flags = flags;
  }
  request.approval_service = prepared.approvals;
  request.model = prepared.model;
  request.reasoning_effort = prepared.reasoning_effort;
  request.agent_id = prepared.agent_id;
  request.audit_store = prepared.audit;
  // The quota store is attached whenever one exists, with default limits if the project set none.
  // Whether checks are switched on depends on the project having given limits: a store without
  // limits yields quota_checks false.
  if (prepared.quota) {
    const ProjectQuotaLimits limits = prepared.project_quota_limits.value_or(ProjectQuotaLimits{});
    request.quota_store = agent::quota::run_quota(
        prepared.quota, agent::quota::QuotaLimits{limits.tokens, limits.cost_micros, limits.wall_time_ms, limits.storage_bytes});
    request.quota_checks = prepared.project_quota_limits.has_value();
  }
  if (services.snapshot && services.snapshot->services) {
    // The resolver goes on reading the shared registry, while the tool services are a copy taken
    // at this moment.
    request.service_registry = snapshot_service_resolver(services.snapshot->services);
    request.tool_services = snapshot_tool_services(services.snapshot->services);
  }
  request.project_id = prepared.project_id;
  request.checkpoint_broker = prepared.checkpoints;
  request.process_policy = prepared.process_policy;
  // A model the catalog has no tier for is treated as "full".
  request.model_tier = [](std::string_view model) {
    return model_catalog::runtime_agent_tier(model).value_or(std::string("full"));
  };
  return request;
}

}  // namespace

std::shared_ptr<agent::ServiceResolver> snapshot_service_resolver(agent_records::SharedServiceRegistry services) {
  return std::make_shared<PinnedServiceResolver>(std::move(services));
}

std::shared_ptr<agent_records::ServiceRegistry> snapshot_tool_services(const agent_records::SharedServiceRegistry& services) {
  // A null registry and a poisoned lock both give nullptr, so callers cannot tell them apart and
  // must accept a missing result. The copy is made while the lock is held, so no registration
  // changes midway through it.
  if (!services) return nullptr;
  auto guard = services->lock();
  if (!guard) return nullptr;
  return std::make_shared<agent_records::ServiceRegistry>(**guard);
}

// Every check comes before the registration, so a refused request leaves no child behind to clean
// up. After the registration nothing returns an error: a missing state or a failed event only
// leaves the prepared run with less detail.
oxv::Result<PreparedChildRun> prepare_child_run(const module_market::ModuleStore& modules,
                                                const agent::registry::ToolRegistry& tools, agent::run::RunRegistry& runs,
                                                const collaboration::CollaborationStore* collaboration,
                                                const module_market::ProjectAgentPolicyResult& policy,
                                                const ChildRunContext& context, const ChildRunRequest& request) {
  // 1-6: prompt, agent id and the parent.
  const std::string prompt(oxv::text::trim(request.prompt));
  if (prompt.empty()) return oxv::fail("prompt required");
  const std::string agent_id(oxv::text::trim(request.agent_id));
  const auto parent = runs.state(request.parent_run_id);
  if (!parent) return oxv::fail("agent_parent_run_not_found");
  // A parent that is still running but has been asked to cancel is refused too, so that it gains
  // no new children while it winds down.
  if (parent->status != agent_records::run::RunStatus::running || parent->cancel_requested) {
    return oxv::fail("agent_parent_run_not_running");
  }
  if (!parent->spec.scope.project_id) return oxv::fail("agent_parent_project_required");
  const std::string project_id = *parent->spec.scope.project_id;
  // The policy arrives separately from the parent run, and the delegation check, the executor and
  // the tool packs below are all taken from it. A policy of another project would apply the wrong
  // rules.
  if (policy.policy.project_id != project_id) return oxv::fail("agent_child_project_mismatch");

  // 7-8: the project's delegation edge and the target's executor.
  OXV_TRY_VOID(modules.project_agent_delegation_check(policy, parent->spec.package.agent_id, agent_id));
  OXV_TRY(const auto executor, modules.resolve_executor(policy, agent_id));

  // 9: a subset never widens the parent's grants.
  const auto& parent_tools = parent->spec.grants.granted_tools;
  // An unset list means no narrowing, while an empty list passes this check and later leaves the
  // child without tools. One foreign id refuses the whole request: with parent tools {read,
  // write}, {read} passes and {read, shell} fails.
  if (request.tools) {
    for (const auto& id : *request.tools) {
      if (std::find(parent_tools.begin(), parent_tools.end(), id) == parent_tools.end()) {
        return oxv::fail("agent_child_grant_escalation");
      }
    }
  }

  // 10: grants from the target's tool packs, or a copy of the parent's.
  const std::string workspace = oxv::text::to_valid_utf8(context.workspace.native());
  const bool has_packs = !executor.tool_pack_ids.empty();
  agent_records::run::RunGrants grants;
  // Set only when the target has tool packs; it is then a second copy of the grants that goes to
  // the registry along with the spec.
  std::optional<agent_records::run::RunGrants> bounding;
  if (has_packs) {
    const auto catalog = tools.catalog_with_grants(project_id, agent_id, context.approval_mode, context.web_allowed,
                                                   agent::run::project_tool_grants(policy));
    if (!catalog.conflicts.empty()) {
      return oxv::fail(fmt::format("agent_tool_catalog_conflict:{}", fmt::join(catalog.conflicts, ",")));
    }
    // Sets drop the duplicates that arise when several tools need the same permission, and give
    // the lists a sorted order. Disabled catalog entries add neither a tool nor a permission.
    std::set<std::string> granted, permissions;
    for (const auto& entry : catalog.tools) {
      if (!entry.enabled) continue;
      granted.insert(entry.descriptor.tool_id);
      permissions.insert(entry.descriptor.permissions.begin(), entry.descriptor.permissions.end());
    }
    grants.granted_tools.assign(granted.begin(), granted.end());
    grants.granted_permissions.assign(permissions.begin(), permissions.end());
    grants.file_scopes = {workspace};
    // The request was checked against the parent's tools, yet the target's catalog may lack some
    // of them; those are dropped here without an error. Permissions stay as collected from the
    // whole catalog.
    if (request.tools) grants.granted_tools = child_requested_subset(*request.tools, grants.granted_tools);
    bounding = grants;
  } else {
    // Without packs the child takes over the parent's permissions and file scopes unchanged, and
    // only the tool list can shrink.
    grants = parent->spec.grants;
    if (request.tools) grants.granted_tools = child_requested_subset(*request.tools, parent_tools);
  }

  // 11: what the child's surface takes away.
  const auto removed = agent::registry::AgentToolSurface::child_effective_removes(child_surface_of(parent->spec.package.agent_id),
                                                                         child_surface_of(agent_id));
  // Both copies lose the same tools, otherwise the bounding grants would still list what the
  // child's own grants no longer hold.
  if (!removed.empty()) {
    child_erase_ids(grants.granted_tools, removed);
    if (bounding) child_erase_ids(bounding->granted_tools, removed);
  }

  // 12-15: the spec.
  agent_records::run::RunSpec spec;
  spec.process_policy = request.process_policy;
  spec.scope = parent->spec.scope;
  // Must follow the copy of the parent's scope, which would overwrite it. A child whose target has
  // no tool packs is thus marked as not authorized to delegate, whatever its parent's scope says.
  spec.scope.delegation_authorized = has_packs;
  spec.principal = {"agent:" + agent_id, "agent"};
  spec.package = {agent_id, executor.version, executor.package_digest};
  spec.grants = grants;
  // A requested budget goes into the spec as given, with no comparison here against what the
  // parent has left. Otherwise the child is offered the parent's whole remainder, or the unlimited
  // value if the registry reports none.
  if (request.budget) {
    spec.budget = *request.budget;
  } else {
    spec.budget = runs.remaining_budget(request.parent_run_id).value_or(agent_records::run::BudgetGrant{kChildUnlimited, kChildUnlimited, kChildUnlimited});
  }
  spec.max_steps = agent::planned_max_steps_for_agent(prompt, context.web_allowed, agent_id, [](std::string_view id) {
    return agent::execution_settings::stored_steps_for(id);
  });
  spec.max_delegation_depth = kChildMaxDelegationDepth;

  // 16: registration, the only step with an effect.
  OXV_TRY(auto ticket, runs.try_begin_child(request.parent_run_id, spec, bounding));

  // 17-18: identity and process owner.
  const auto state = runs.state(ticket.run_id);
  PreparedChildRun prepared;
  prepared.identity.run_id = ticket.run_id;
  prepared.identity.session_id = context.session_id;
  prepared.identity.project_id = project_id;
  prepared.identity.principal_id = spec.principal.principal_id;
  prepared.identity.principal_type = spec.principal.principal_type;
  if (state) {
    prepared.identity.root_run_id = state->lineage.root_run_id;
    prepared.identity.parent_run_id = state->lineage.parent_run_id;
    prepared.identity.delegation_depth = state->lineage.depth;
  }
  prepared.process_owner = process_task::ProcessTaskOwner{ticket.run_id, context.session_id, project_id};

  // 19: the start event never stops the child.
  if (state && collaboration != nullptr) {
    if (auto event = collaboration->append_agent_run_event(*state, collaboration::AgentRunEventKind::kStarted); !event) {
      child_collab_failure("start", ticket.run_id, event.error());
    }
  }

  // 20: the child's grant policy: its registered tools and the project's locked tool packs.
  std::vector<agent::registry::ProviderGrant> module_grants;
  // A locked module counts only if the policy also allows it as a tool pack: with locked modules
  // {m1, m2} and allowed packs {m2, m3}, the one grant is m2 with its locked digest.
  for (const auto& entry : policy.lock.entries) {
    const auto& packs = policy.policy.allowed_tool_pack_ids;
    if (std::find(packs.begin(), packs.end(), entry.module_id) != packs.end()) {
      module_grants.emplace_back(entry.module_id, entry.sha256);
    }
  }
  // Takes the tools from the registered state, not from the local `grants`, so the policy follows
  // what the registry recorded. With no state the list is empty.
  const std::vector<std::string> registered = state ? state->spec.grants.granted_tools : std::vector<std::string>{};
  prepared.grant_policy = agent::registry::ToolGrantPolicy::for_project(registered, module_grants);

  // 21.
  prepared.project_quota_limits = request.project_quota_limits;
  prepared.process_policy = request.process_policy;
  prepared.run_id = ticket.run_id;
  prepared.account_token = context.account_token;
  prepared.prompt = prompt;
  prepared.model = context.model;
  prepared.reasoning_effort = context.reasoning_effort;
  prepared.agent_id = agent_id;
  prepared.history = context.history;
  prepared.workspace = workspace;
  prepared.project_id = project_id;
  prepared.reference_context = context.reference_context;
  prepared.office_context = context.office_context;
  prepared.reference_roots = context.reference_roots;
  prepared.cancel = ticket.cancel;
  prepared.approvals = context.approvals;
  prepared.checkpoints = context.checkpoints;
  prepared.audit = context.audit;
  prepared.quota = context.quota;
  prepared.budget = spec.budget;
  prepared.web_allowed = context.web_allowed;
  prepared.approval_mode = context.approval_mode;
  prepared.bash_withheld = context.bash_withheld;
  return prepared;
}

// Returns once the thread has started and does not wait for the child. After an error the caller
// has nothing to undo, because the child has already been recorded as ended.
oxv::Status spawn_child_worker(PreparedChildRun prepared, ChildRunServices services, std::optional<ChildRunner> runner) {
  // Copied first, since `prepared` is moved into the shared slot before the id is needed for the
  // thread name and the failure record.
  const std::string run_id = prepared.run_id;
  ThreadStarter start = services.start_thread ? services.start_thread : ThreadStarter(child_start_detached);
  // The body owns its inputs through a shared slot, so a start that fails leaves them with us.
  struct Inputs {
    PreparedChildRun prepared;
    ChildRunServices services;
    std::optional<ChildRunner> runner;
  };
  auto inputs = std::make_shared<Inputs>(Inputs{std::move(prepared), std::move(services), std::move(runner)});
  // The body moves its inputs out, so it may run once only. A custom starter must not report an
  // error after running it: the failure path below still reads `services` from the slot.
  auto started = start("delegate-" + run_id, [inputs] {
    run_child_worker(std::move(inputs->prepared), std::move(inputs->services), std::move(inputs->runner));
  });
  if (started) return {};
  const std::string error = "child worker spawn failed: " + child_spawn_cause(started.error());
  // A child left "running" would hold its parent's budget reservation, a parallel slot and the wake lock
  // for the rest of the process.
  child_record_end(inputs->services, run_id, oxv::fail(error), agent_records::run::RunUsage{});
  return oxv::fail(error);
}

// The order of the steps matters. Processes are ended before the run is recorded as finished,
// usage is read before the finish call that takes it, and the window hears of the end last, when
// the registry already holds the result.
void run_child_worker(PreparedChildRun prepared, ChildRunServices services, std::optional<ChildRunner> runner) {
  const std::string run_id = prepared.run_id;

  // 1: the run under the crash guard.
  agent::run::ChildWorkerInputs inputs;
  inputs.app = services.app;
  if (runner) inputs.replacement_runner = std::move(*runner);
  // The request is built now and moved into the loop when called, so this function serves a single
  // run. Its app pointer is replaced by the handle the guard passes in.
  inputs.run_loop = [request = child_request(prepared, services)](platform::AppHandle& app) mutable {
    request.app = &app;
    return agent::run_with_checkpoint(std::move(request));
  };
  agent::run::WorkerResult result = agent::run::catch_worker_panic(std::move(inputs));

  // 2: whatever ended the child, its processes end with it.
  if (services.process_tasks) (void)services.process_tasks->cancel_owner(prepared.process_owner);
  oxv::process::end_command_scope(run_id);

  // 3-5: usage, the end in the registry, the finish event.
  std::optional<agent::run::RunResult> recorded;
  if (services.runs) {
    const agent_records::run::RunUsage usage = services.runs->direct_usage(run_id).value_or(agent_records::run::RunUsage{});
    child_record_end(services, run_id, std::move(result), usage);
    // The payload is built from what the registry recorded, not from the local result, which has
    // been moved away by now.
    recorded = services.runs->result(run_id);
  }

  // 6: the front end learns of the end.
  if (services.app != nullptr && services.app->has_window("main")) {
    (void)services.app->emit_to("main", "agent://done", prepared.identity.stamp(child_done_payload(recorded)));
  }
}

// Two layers decide the shape. No result at all reads as "cancelled", a result holding an error as
// "error" with its text, and both report an empty reply and 0 steps. Only a real outcome carries
// `completion_state` and `final_plan`, so readers must not expect those keys in the other cases.
oxv::Json child_done_payload(const std::optional<agent::run::WorkerResult>& result) {
  oxv::Json payload = oxv::Json::object();
  if (!result) {
    payload["reply"] = "";
    payload["steps_used"] = 0;
    payload["stopped_reason"] = "cancelled";
    return payload;
  }
  if (!*result) {
    payload["reply"] = "";
    payload["steps_used"] = 0;
    payload["stopped_reason"] = "error";
    payload["error"] = result->error();
    return payload;
  }
  const agent::AgentOutcome& outcome = **result;
  payload["reply"] = outcome.reply;
  payload["steps_used"] = outcome.steps_used;
  payload["stopped_reason"] = std::string(agent::stop_reason_name(outcome.stopped_reason));
  payload["completion_state"] = std::string(agent::completion_state_name(outcome.completion_state));
  oxv::Json plan = oxv::Json::array();
  for (const auto& step : outcome.final_plan) plan.push_back(step.to_json());
  payload["final_plan"] = std::move(plan);
  return payload;
}

// Copies the fields out of the run state, so the view stays valid after the state has changed or
// gone. Grants and budget are not carried over.
SubrunStatusView SubrunStatusView::from_state(const agent_records::run::RunState& state) {
  SubrunStatusView view;
  view.run_id = state.run_id;
  view.agent_id = state.spec.package.agent_id;
  view.status = state.status;
  view.delegation_authorized = state.spec.scope.delegation_authorized;
  view.depth = state.lineage.depth;
  view.step = state.step;
  view.max_steps = state.max_steps;
  view.started_at_ms = state.started_at_ms;
  view.finished_at_ms = state.finished_at_ms;
  view.cancel_requested = state.cancel_requested;
  view.error = state.error;
  return view;
}

oxv::Json SubrunStatusView::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["run_id"] = run_id;
  out["agent_id"] = agent_id;
  out["status"] = agent_records::run::run_status_name(status);
  out["delegation_authorized"] = delegation_authorized;
  out["depth"] = depth;
  out["step"] = step;
  out["max_steps"] = max_steps;
  out["started_at_ms"] = started_at_ms;
  // The end time and the error are left out when unset instead of being written as null, so a
  // reader must test for the key.
  if (finished_at_ms) out["finished_at_ms"] = *finished_at_ms;
  out["cancel_requested"] = cancel_requested;
  if (error) out["error"] = *error;
  return out;
}

SubrunResultView SubrunResultView::from_typed_result(agent_records::run::ChildResult result) { return SubrunResultView{std::move(result)}; }

oxv::Json SubrunResultView::to_json() const { return result.to_json(); }

}  // namespace plugin_runtime::delegate
