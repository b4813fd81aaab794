// One whole agent run on the calling thread: the entry checks (services, token, prompt, permissions,
// workspace, model, agent), the set-up (tool surface, system prompt, journal, audit, quota), then step
// after step a model request with streamed text, its tool calls under events, approvals and budgets,
// until the model answers, a limit or budget is reached, the run is cancelled or an error ends it. The
// agent-run worker and the child-run thread call run_with_checkpoint after registering the run.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/outcome.h"
#include "agent/run/run_request.h"
#include "common/result.h"

namespace agent {

inline constexpr uint32_t kRunStepBound = 1000;
inline constexpr std::string_view kHeadlessWorkspaceName = "oxvantis-headless-workspace";

// The request with what the entry settled: its workspace, the web origins it names, its permissions,
// model, effort and agent.
struct ResolvedRun {
  RunRequest request;
  std::filesystem::path workspace;
  std::vector<std::string> web_origins;
  RunPermissionFlags flags;
  std::string model;
  std::string reasoning_effort;
  std::string agent_id;
};

// The run's outcome, or the error text of a missing service or a refused entry. The run's journal is
// finalised with the result.
oxv::Result<AgentOutcome> run_with_checkpoint(RunRequest request);
oxv::Result<AgentOutcome> run_entry(RunRequest request);
oxv::Result<AgentOutcome> run_loop(ResolvedRun run);

// Write, process and delegation outside the default mode; web as asked, else when the prompt names a
// web address; planning always.
RunPermissionFlags derive_permission_flags(registry::AgentMode mode, std::optional<bool> web_allowed,
                                           std::string_view prompt);

// A non-blank workspace as given; else a new managed workspace; else the headless folder in the
// per-user private temporary folder. Created when missing, then made canonical.
oxv::Result<std::filesystem::path> resolve_run_workspace(const std::optional<std::string>& workspace);

// "service <id> unavailable; the desktop host must compose the kernel".
std::string service_unavailable_text(std::string_view service_id);

}  // namespace agent
