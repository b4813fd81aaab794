// The process-wide table of agent runs, root and child. Every run is registered here before its worker
// starts and finished here when its loop returns. The registry hands out run ids and cancel tokens, admits
// root runs (one running root per session, a parallel limit per project) and child runs (checks against
// the parent, grants that never widen, a depth limit, a budget reserved from the parent), keeps status,
// step, usage, steering queues and results, rolls usage up the delegation tree, keeps the last finished
// runs, and answers the read-only views of runs. The IPC commands, the agent-run worker, the child-run
// machinery, the delegation tools and the run loop all use the one instance registered at start-up.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/outcome.h"
#include "agent_records/cancel.h"
#include "agent_records/run_spec.h"
#include "common/lock.h"
#include "common/result.h"

namespace agent::run {

// Told the number of running runs after every registration and finish, outside the registry's lock
// (the power guard keeps the machine awake while it is above zero).
class ActiveRunsObserver {
 public:
  virtual ~ActiveRunsObserver() = default;
  virtual void sync_active_runs(std::size_t running) = 0;
};

inline constexpr std::size_t kSteerQueueLimit = 16;
inline constexpr std::size_t kSteerContentLimit = 16000;
inline constexpr std::size_t kFinishedRunsKept = 16;
inline constexpr uint8_t kMaxDelegationDepth = 8;

// A registered run: its new id and the cancel token its entry holds.
struct RunTicket {
  std::string run_id;
  agent_records::CancelToken cancel;
};

// A steering message queued for the running root run of a session.
struct SessionSteer {
  std::string run_id;
  agent_records::run::SteerMessage steer;
};

// What a run's worker hands back: the loop's outcome or its failure text.
using RunResult = oxv::Result<AgentOutcome>;

// The trimmed content of a steering message, or "steer_content_empty" / "steer_content_too_long:16000".
oxv::Result<std::string> normalize_steer_content(std::string_view content);

class RunRegistry {
 public:
  explicit RunRegistry(std::shared_ptr<ActiveRunsObserver> power_guard = nullptr);
  ~RunRegistry();
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // ---- Admission and bookkeeping ----

  // Refusals: "agent_file_scope_empty", "agent_file_scope_not_canonicalizable:<scope>:<error>",
  // "agent_run_already_active", "agent_project_parallel_limit:<limit>".
  oxv::Result<RunTicket> try_begin_root(agent_records::run::RunSpec spec, std::optional<uint32_t> max_parallel_runs);
  // Further refusals, checked in this order after the scopes: "agent_parent_run_not_found",
  // "agent_parent_run_not_running", "agent_parent_project_required", "agent_child_project_mismatch",
  // "agent_child_lock_snapshot_mismatch", "agent_child_model_catalog_snapshot_mismatch",
  // "agent_self_delegation_denied", "agent_delegation_depth_limit:<limit>", "agent_child_grant_escalation",
  // "agent_project_parallel_limit:<limit>", "agent_parent_budget_exhausted". Without requested grants the
  // parent's grants are the ceiling.
  oxv::Result<RunTicket> try_begin_child(const std::string& parent_run_id, agent_records::run::RunSpec spec,
                                         std::optional<agent_records::run::RunGrants> requested_grants);

  // Records the end of a running run with its final usage; later calls for the same id are ignored.
  void finish_with_usage(const std::string& run_id, RunResult result, agent_records::run::RunUsage usage);
  // Raises each dimension of a running run's usage to the given value when that is larger.
  void note_usage(const std::string& run_id, agent_records::run::RunUsage usage);
  void note_step(const std::string& run_id, uint32_t step, uint32_t max_steps);
  void attach_task(const std::string& run_id, std::string task_id);
  void set_result_artifact_ids(const std::string& run_id, std::vector<std::string> artifact_ids);

  std::optional<agent_records::run::RunUsage> direct_usage(const std::string& run_id) const;
  // Budget minus total usage (floored at 0), minus what running children hold (floored at 0).
  std::optional<agent_records::run::BudgetGrant> remaining_budget(const std::string& run_id) const;

  // ---- Steering and cancellation ----

  // Refusals in order: the content's, "agent_run_not_found", "agent_run_not_running",
  // "agent_steer_inbox_full:16".
  oxv::Result<agent_records::run::SteerMessage> push_steer(const std::string& run_id, std::string_view content);
  // The running, uncancelled root run of the trimmed session id. Refusals in order: the content's,
  // "session_id_required", "agent_run_not_running", "agent_steer_inbox_full:16".
  oxv::Result<SessionSteer> push_steer_for_session(std::string_view session_id, std::string_view content);
  // Every queued message of a running run, oldest first, leaving its queue empty.
  std::vector<agent_records::run::SteerMessage> drain_steers(const std::string& run_id);
  // Sets the flag of a running run ("cancel_requested") and of its running descendants
  // ("parent_cancelled"); a finished or unknown run is left alone.
  void cancel(const std::string& run_id);
  // The same for every running run whose own session id is exactly this one.
  void cancel_session(std::string_view session_id);

  // ---- Views ----

  std::optional<agent_records::run::RunState> state(const std::string& run_id) const;
  std::optional<agent_records::run::RunStatusView> status(const std::string& run_id) const;
  // Every running run, oldest first.
  std::vector<agent_records::run::RunStatusView> running() const;
  // None while unknown or running; the outcome of a finished run; the error ("agent run failed" when none
  // was recorded) of a failed one.
  std::optional<RunResult> result(const std::string& run_id) const;
  // The registered children of the parent, in registration order.
  std::vector<agent_records::run::RunState> child_list(const std::string& parent_run_id) const;
  // Only for a registered direct child of the parent.
  std::optional<agent_records::run::RunState> child_status(const std::string& parent_run_id, const std::string& child_run_id) const;
  std::optional<agent_records::run::ChildResult> child_typed_result(const std::string& parent_run_id,
                                                const std::string& child_run_id) const;
  // The run, then its descendants breadth first; empty for an unknown run.
  std::vector<std::string> subtree_ids(const std::string& run_id) const;

  // The first broken rule of the registry's own bookkeeping (one running root per session, the parallel
  // limits, reservations equal to the budgets of running children, usage never above its roll-up, the
  // children lists matching the entries), or none. Taken under the lock, so it sees one moment.
  std::optional<std::string> invariant_violation() const;

 private:
  struct Tables;

  std::string next_id(std::string_view prefix);
  void finish(const std::string& run_id, RunResult result, agent_records::run::RunUsage usage);
  std::size_t refresh_running_index(const Tables& tables) const;
  void notify_power_guard(std::size_t running) const;

  const uint64_t registry_id_;
  std::atomic<uint64_t> id_counter_{0};
  std::atomic<uint64_t> finish_seq_{0};
  std::shared_ptr<ActiveRunsObserver> power_guard_;
  // A holder unwound by an exception does not make the tables unusable: every operation leaves them
  // consistent before anything that can throw.
  std::unique_ptr<oxv::Mutex<Tables>> tables_;
};

// Whether a running run of any registry belongs to this project (session); the id is trimmed and an
// empty one gives false. The office store asks before it changes a project or session.
bool is_project_running_anywhere(std::string_view project_id);
bool is_session_running_anywhere(std::string_view session_id);

}  // namespace agent::run
