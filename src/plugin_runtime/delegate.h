// Child runs: a running agent hands a subtask to another agent of its project. prepare_child_run checks
// the delegation against the project's policy and the parent's grants, composes the child's run spec and
// registers it in the run registry under its parent (nothing is registered when a check fails);
// spawn_child_worker starts the child's own detached thread, whose body runs the child through the run
// loop, stops its processes, records its end and tells the main window. The delegation tools and the
// front end's sub-run command are the callers; the status and result views are what a parent sees.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/collaboration.h"
#include "run_records/run_identity.h"
#include "agent/run/run_request.h"
#include "agent/run/worker_guard.h"
#include "agent/tool_grants.h"
#include "agent_records/cancel.h"
#include "agent_records/message.h"
#include "agent_records/run_spec.h"
#include "common/json.h"
#include "common/result.h"
#include "plugin_runtime/runtime.h"
#include "process/task_registry.h"

namespace module_market {
class ModuleStore;
struct ProjectAgentPolicyResult;
}  // namespace module_market
namespace agent::quota {
class QuotaStore;
}

namespace plugin_runtime::delegate {

// The per-project limits of the project's budget policy; 0 means none.
struct ProjectQuotaLimits {
  uint64_t tokens = 0;
  uint64_t cost_micros = 0;
  uint64_t wall_time_ms = 0;
  uint64_t storage_bytes = 0;
};

// What the launcher knows of the child's run beyond the ids.
struct ChildRunContext {
  std::string account_token;
  std::filesystem::path workspace;
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> session_id;
  std::optional<std::vector<agent_records::message::AgentMessage>> history;
  std::optional<std::string> reference_context;
  std::optional<std::string> office_context;
  std::optional<std::vector<std::filesystem::path>> reference_roots;
  std::shared_ptr<agent::approval::ApprovalBroker> approvals;
  std::shared_ptr<run_records::audit::AuditStore> audit;
  std::shared_ptr<agent::quota::QuotaStore> quota;
  std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> checkpoints;
  bool web_allowed = false;
  agent::registry::AgentMode approval_mode = agent::registry::AgentMode::read_only;
  // The user withheld the shell from the calling run or its session: the child gets none either.
  bool bash_withheld = false;
};

// Everything the child's thread needs, owned by it.
struct PreparedChildRun {
  agent::registry::ToolGrantPolicy grant_policy;
  std::optional<ProjectQuotaLimits> project_quota_limits;
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  std::string run_id;
  run_records::RunIdentity identity;
  process_task::ProcessTaskOwner process_owner;
  std::string account_token;
  std::string prompt;
  std::string model;
  std::string reasoning_effort;
  std::string agent_id;
  std::optional<std::vector<agent_records::message::AgentMessage>> history;
  std::string workspace;
  std::string project_id;
  std::optional<std::string> reference_context;
  std::optional<std::string> office_context;
  std::optional<std::vector<std::filesystem::path>> reference_roots;
  agent_records::CancelToken cancel;
  std::shared_ptr<agent::approval::ApprovalBroker> approvals;
  std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> checkpoints;
  std::shared_ptr<run_records::audit::AuditStore> audit;
  std::shared_ptr<agent::quota::QuotaStore> quota;
  agent_records::run::BudgetGrant budget;
  bool web_allowed = false;
  agent::registry::AgentMode approval_mode = agent::registry::AgentMode::read_only;
  bool bash_withheld = false;
};

// Starts `body` on a new thread called `name` and lets it run detached; the error is the system's reason
// when no thread can be made.
using ThreadStarter = std::function<oxv::Status(std::string name, std::function<void()> body)>;

// The shared handles the child's thread holds until it ends, so they outlive the calling run.
struct ChildRunServices {
  // May be absent: the child's run then fails with the missing-handle error and nothing is emitted.
  platform::AppHandle* app = nullptr;
  // The tool registry and service registry the child runs with (the service registry may be absent: the
  // child then uses the process-wide stores it was given).
  std::shared_ptr<plugin_runtime::RunSnapshot> snapshot;
  std::shared_ptr<agent::run::RunRegistry> runs;
  std::optional<collaboration::CollaborationStore> collaboration;
  std::shared_ptr<process_task::ProcessTaskRegistry> process_tasks;
  // Absent: a named thread of the runtime.
  ThreadStarter start_thread;
};

// Replaces the child's run loop as a whole (tests of the child-run machinery).
using ChildRunner = std::function<agent::run::WorkerResult(agent::run::ChildWorkerInputs&)>;

inline constexpr uint8_t kChildMaxDelegationDepth = 3;

struct ChildRunRequest {
  std::string parent_run_id;
  std::string agent_id;
  std::string prompt;
  std::optional<agent_records::run::BudgetGrant> budget;
  std::optional<std::vector<std::string>> tools;
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  std::optional<ProjectQuotaLimits> project_quota_limits;
};

// Refusals, each alone: "prompt required", "agent_parent_run_not_found", "agent_parent_run_not_running",
// "agent_parent_project_required", "agent_child_project_mismatch", the module store's delegation and
// executor texts unchanged, "agent_child_grant_escalation", "agent_tool_catalog_conflict:<ids>", and the
// registry's own refusals. The collaboration store may be absent (nothing is appended).
oxv::Result<PreparedChildRun> prepare_child_run(const module_market::ModuleStore& modules,
                                                const agent::registry::ToolRegistry& tools, agent::run::RunRegistry& runs,
                                                const collaboration::CollaborationStore* collaboration,
                                                const module_market::ProjectAgentPolicyResult& policy,
                                                const ChildRunContext& context, const ChildRunRequest& request);

// Starts the thread "delegate-<run id>" and returns at once. When no thread can be made the child is
// finished as failed with the error "child worker spawn failed: <cause>", so it holds no budget, slot or
// wake lock of its parent.
oxv::Status spawn_child_worker(PreparedChildRun prepared, ChildRunServices services,
                               std::optional<ChildRunner> runner = std::nullopt);

// The thread's body: run, stop the child's processes, record its end and usage, append the finish event
// and send "agent://done" stamped with the child's identity to the main window.
void run_child_worker(PreparedChildRun prepared, ChildRunServices services, std::optional<ChildRunner> runner);

// The "agent://done" payload of a child from its recorded result (none: a cancelled child).
oxv::Json child_done_payload(const std::optional<agent::run::WorkerResult>& result);

// The run loop's view of a pinned service registry.
std::shared_ptr<agent::ServiceResolver> snapshot_service_resolver(agent_records::SharedServiceRegistry services);
// The tools' view of it: a copy sharing the service objects; null when the registry is unusable.
std::shared_ptr<agent_records::ServiceRegistry> snapshot_tool_services(const agent_records::SharedServiceRegistry& services);

struct SubrunStatusView {
  std::string run_id;
  std::string agent_id;
  agent_records::run::RunStatus status = agent_records::run::RunStatus::running;
  bool delegation_authorized = false;
  uint8_t depth = 0;
  uint32_t step = 0;
  uint32_t max_steps = 0;
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  bool cancel_requested = false;
  std::optional<std::string> error;

  static SubrunStatusView from_state(const agent_records::run::RunState& state);
  oxv::Json to_json() const;
};

struct SubrunResultView {
  agent_records::run::ChildResult result;

  static SubrunResultView from_typed_result(agent_records::run::ChildResult result);
  oxv::Json to_json() const;
};

}  // namespace plugin_runtime::delegate
