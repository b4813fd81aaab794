// The IPC command "agent_run": prepares and admits one agent run (a user's prompt in an office session
// or without one, or a child run an agent delegates), registers it in the run registry, hands it to the
// agent-run job and replies {"run_id"} at once. The run's progress and end reach the front end only
// through events and the session's records.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/tool_grants.h"
#include "agent_records/run_spec.h"
#include "common/json.h"
#include "common/result.h"
#include "main/agent_run_worker.h"
#include "main/dispatch.h"
#include "office_store/session.h"

namespace agent::run {
class RunRegistry;
}

namespace main_app {

inline constexpr std::string_view kGeneralAgentId = "com.oxvantis.agent.general";
inline constexpr std::string_view kFormatConverterAgentId = "com.oxvantis.agent.format.converter";
inline constexpr std::string_view kFormatConverterToolPackId = "com.oxvantis.tool.format.converter";
inline constexpr std::string_view kDefaultBranchId = "main";

// What admission decides for a run: its context, project, lock digest, package, budget and limits.
struct AgentRunPlan {
  oxv::Json run_context = oxv::Json::object();
  std::optional<std::string> project_id;
  std::optional<std::string> lock_digest;
  agent_records::run::PackageIdentity package;
  std::optional<agent_records::run::BudgetGrant> budget;  // absent: unlimited
  std::optional<agent::quota::QuotaLimits> project_limits;
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  std::optional<uint32_t> parallel_run_limit;
  agent::registry::ToolGrantPolicy tool_grants;
};

void add_agent_run_command(std::map<std::string, CommandBody, std::less<>>& bodies);

// Lower-case hex SHA-256 of the lock's compact JSON in field order.
oxv::Result<std::string> project_lock_digest(const oxv::Json& lock);

// The project form's branch: the given branch, "wt.<worktree id>", "agent.<id with '.' as '_'>" for a
// child run, else "main".
std::string project_run_branch(const office_store::SessionInfo& session, const std::optional<std::string>& branch_id,
                               bool child_run, std::string_view agent_id);

}  // namespace main_app
