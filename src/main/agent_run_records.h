// What an agent run leaves in its office session: the result card shown in the transcript, the task
// record in each outcome (running, ended, failed, storing failed), the turn summary of the card, the one
// error text for every failure to store a run's end, the directory a session's file work acts on, and
// the turn of a run an ended process left behind. The agent-run worker, the agent-run job and start-up
// are the callers.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/quota.h"
#include "agent/run/outcome.h"
#include "run_records/run_identity.h"
#include "agent/tool_context.h"
#include "common/json.h"
#include "common/result.h"
#include "office_store/message.h"
#include "office_store/session.h"
#include "run_records/turn_snapshot.h"

namespace agent::run {
class RunRegistry;
}

namespace main_app {

// The session's deck state as the office store answers it (null when the session has none); a failed
// read is the store's error and callers apply their failed-read rules.
oxv::Result<oxv::Json> session_artifact_state_get(std::string_view session_id);

// The view-only assistant message with the "agent_result" card: {"kind","run_id","reply",
// "stopped_reason","completion_state","final_plan","turn_meta"?}.
office_store::StoredMessageInput agent_result_message(const std::string& run_id, const std::string& reply,
                                                      agent::StopReason stop_reason,
                                                      agent::CompletionState completion_state,
                                                      const std::vector<agent::tool::TrackedPlanStep>& final_plan,
                                                      std::optional<oxv::Json> turn_meta);

// (stage, error text), in the order the failures happened.
using PersistenceFailures = std::vector<std::pair<std::string, std::string>>;

// "agent_terminal_persistence_failed: " + ["agent: <error>"] + "<stage>: <error>"..., joined by "; ".
std::string terminal_persistence_error(const std::optional<std::string>& agent_error,
                                       const PersistenceFailures& failures);

// The session's worktree, else its workspace, resolved; none when the session names neither.
oxv::Result<std::optional<std::string>> session_work_dir(const office_store::SessionInfo& session);

// {"duration_ms","usage","start_snapshot","end_snapshot","total_added","total_deleted","changed_files",
// "deliverables","artifact_revision"}. Never fails: what cannot be had is null or empty. Also records in
// the backup journal what the run left at each file it journalled since `started_ms` (wall time).
oxv::Json turn_summary_meta(std::string_view session_id, const std::optional<std::string>& workspace,
                            const std::string& run_id, const agent::run::RunRegistry* runs,
                            std::chrono::steady_clock::time_point started, uint64_t started_ms,
                            const std::optional<run_records::turn_snapshot::TurnSnapshotRef>& before_snapshot);

// "智能体任务" for a blank prompt, else "智能体：" + the first 24 characters (+ "…" when cut).
std::string agent_task_title(std::string_view prompt);

// What every write of a run's task record needs, built once by the worker.
struct AgentTaskContext {
  std::optional<std::string> session_id;
  run_records::RunIdentity identity;
  std::optional<std::string> task_id;
  std::optional<std::string> task_create_error;
  std::string prompt;
  std::string approval_mode;
  bool allow_web = true;
  bool bash_withheld = false;
  std::string model;
  std::string reasoning_effort;
  std::optional<std::string> workspace;
  std::size_t reference_count = 0;
  std::optional<oxv::Json> run_context;

  bool root_run() const { return !identity.parent_run_id.has_value(); }
};

// Task meta: run, permissions, model, workspace and reference count, then the run context's entries,
// then `extra`; a repeated key keeps its first position and takes the later value.
oxv::Json agent_task_meta(const AgentTaskContext& context, const oxv::Json& extra);

// The terminal state of the run's task record ("task update failed: …"); without a running record a
// whole record is appended ("initial task append failed: …; terminal task append failed: …").
oxv::Status finish_agent_task(const AgentTaskContext& context, std::string_view status, const std::string& output,
                              const oxv::Json& extra);

// After storing failed: the failure card (root runs) and the "error" record. "task failure recovery
// failed: …" or "terminal display recovery failed: …".
oxv::Status recover_terminal_failure(const AgentTaskContext& context, const std::string& failure_text,
                                     const oxv::Json& extra);

// Start-up: each journal an ended process left "running" gives its session what the run got through
// (the prompt, then the completed replies and tool exchanges, as the run's end would have stored them)
// and its recorded usage to the session's project quota, once; the journal stays resumable. Failures
// are texts in the result, one per journal, and that journal is tried again at the next start.
struct InterruptedTurns {
  std::size_t stored = 0;
  std::vector<std::string> failures;
};
InterruptedTurns store_interrupted_turns(const std::filesystem::path& journal_root, agent::quota::QuotaStore& quota);

}  // namespace main_app
