// What an agent run takes from its project's loaded policy besides admission: the tool grants (tool
// names and the locked tool packs with their digests) and the optional process limits that the policy
// file may carry under "process_policy". Run preparation, child runs and the tool catalog commands call
// these; neither fails.
#pragma once
#include <optional>

#include "agent/tool_grants.h"
#include "agent_records/run_spec.h"
#include "module_market/project_policy.h"

namespace agent::run {

// The policy's allowed tool ids, and (module id, lock sha256) of every lock entry that is an allowed
// tool pack, in lock order.
agent::registry::ToolGrantPolicy project_tool_grants(const module_market::ProjectAgentPolicyResult& policy);

// "process_policy" of the policy file as it is on disk; none when the file cannot be read or parsed,
// the key is missing or its value is not a process policy.
std::optional<agent_records::run::ProcessPolicy> process_policy_from_project(const module_market::ProjectAgentPolicyResult& policy);

}  // namespace agent::run
