// One agent run after the command has admitted it: the job that runs on a blocking-pool thread for the
// run's whole life, the worker it calls (gather the session's context, record a running task, call the
// run engine, store the turn) and the run end (stop the run's processes, finish it in the registry,
// release or pause the session's prompt queue, record collaboration events, send "agent://done").
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/collaboration.h"
#include "account/orchestrator.h"
#include "agent/quota.h"
#include "agent/run/outcome.h"
#include "run_records/run_identity.h"
#include "agent/run/run_request.h"
#include "agent/tool_grants.h"
#include "agent_records/cancel.h"
#include "agent_records/message.h"
#include "agent_records/run_spec.h"
#include "common/json.h"
#include "common/result.h"
#include "plugin_runtime/runtime.h"

namespace agent::run {
class RunRegistry;
}  // namespace agent::run
namespace agent_records::run {
struct RunState;
}  // namespace agent_records::run
namespace process_task {
class ProcessTaskRegistry;
}
namespace artifact_store {
class ArtifactStore;
}

namespace main_app {

class FormatConverterBinding;

inline constexpr std::string_view kWorkerPanicked = "agent_worker_panicked: 后台任务异常，本次运行已停止，请重试。";

// The run engine the worker calls; the product's is agent::run_with_checkpoint.
using AgentRunEngine = std::function<oxv::Result<agent::AgentOutcome>(agent::RunRequest request)>;

// Everything a run needs after admission, owned by its job.
struct AgentRunJobInput {
  platform::AppHandle* app = nullptr;
  std::shared_ptr<const orchestrator::Orchestrator> orc;
  std::shared_ptr<agent::TokenSource> token_source;
  std::shared_ptr<plugin_runtime::RunSnapshot> snapshot;
  std::shared_ptr<process_task::ProcessTaskRegistry> process_tasks;
  std::shared_ptr<agent::approval::ApprovalBroker> approval;
  std::shared_ptr<run_records::audit::AuditStore> audit;
  std::shared_ptr<agent::RunQuota> quota;
  std::shared_ptr<artifact_store::ArtifactStore> artifacts;
  std::string prompt;
  std::vector<agent_records::message::AgentMessage> history;
  std::optional<std::vector<agent_records::message::AgentMessage>> resume_history;
  agent::registry::AgentMode approval_mode = agent::registry::AgentMode::read_only;
  bool allow_web = true;
  // The user said no shell for this run or its session: no shell tools in any approval mode.
  bool bash_withheld = false;
  std::optional<std::string> workspace;
  std::optional<std::string> session_id;
  std::string model;
  std::string reasoning_effort;
  std::optional<oxv::Json> canvas_context;
  std::string agent_id;
  std::optional<oxv::Json> run_context;
  run_records::RunIdentity identity;
  agent_records::CancelToken cancel;
  std::optional<agent_records::run::BudgetGrant> budget;
  // The project's own limits of a run in a session; none for a run without one.
  std::optional<agent::quota::QuotaLimits> project_limits;
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  agent::registry::ToolGrantPolicy tool_grants;
  std::shared_ptr<agent::run::RunRegistry> runs;
  // Records the run's end; none in tests that keep no collaboration log.
  std::optional<collaboration::CollaborationStore> collaboration;
  std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> checkpoints;
  AgentRunEngine engine;
  // Set for a format converter run; releases the server's binding when the job ends.
  std::shared_ptr<FormatConverterBinding> format_converter;
};

// A run's failure as the worker hands it on: the error text, and whether storing the run's end failed
// (the text then is terminal_persistence_error's), which "agent://done" reports with its own code.
struct AgentRunFailure {
  AgentRunFailure(std::string text, bool persistence_failed = false)
      : text(std::move(text)), persistence_failed(persistence_failed) {}
  std::string text;
  bool persistence_failed = false;
};
using AgentRunOutcome = std::expected<agent::AgentOutcome, AgentRunFailure>;

// The worker: the engine's outcome, or the error text after the failure was recorded.
AgentRunOutcome agent_run_worker(const AgentRunJobInput& input);

// The job: the worker under a crash guard, then the run end. Reports only through the registry, the
// stores and the events.
void agent_run_job(AgentRunJobInput input);
// How many jobs have started and not yet told their end: a run leaves the registry's running list before
// its job has emitted "agent://done", so the quit waits for this to reach zero as well.
std::size_t agent_run_jobs_in_flight();

// "agent://done" before the identity stamp: the outcome's figures, or the error with its code.
oxv::Json agent_done_payload(const AgentRunOutcome& outcome);
// (succeeded, pause reason) for the session's prompt queue.
std::pair<bool, std::optional<std::string>> agent_queue_outcome(const AgentRunOutcome& outcome);

}  // namespace main_app
