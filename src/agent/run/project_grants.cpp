#include "agent/run/project_grants.h"

#include <set>

#include "common/fs.h"
#include "common/json.h"

namespace agent::run {

agent::registry::ToolGrantPolicy project_tool_grants(const module_market::ProjectAgentPolicyResult& policy) {
  const std::set<std::string, std::less<>> packs(policy.policy.allowed_tool_pack_ids.begin(),
                                                 policy.policy.allowed_tool_pack_ids.end());
  std::vector<agent::registry::ProviderGrant> providers;
  for (const auto& entry : policy.lock.entries) {
    if (packs.contains(entry.module_id)) providers.emplace_back(entry.module_id, entry.sha256);
  }
  const std::vector<std::string> tools = policy.policy.allowed_tool_ids;
  return agent::registry::ToolGrantPolicy::for_project(tools, providers);
}

std::optional<agent_records::run::ProcessPolicy> process_policy_from_project(const module_market::ProjectAgentPolicyResult& policy) {
  auto bytes = oxv::fs::read_file(std::filesystem::path(policy.policy_path));
  if (!bytes) return std::nullopt;
  auto document = oxv::json::parse(*bytes);
  if (!document || !document->is_object()) return std::nullopt;
  auto value = document->find("process_policy");
  if (value == document->end()) return std::nullopt;
  auto decoded = oxv::decode<agent_records::run::ProcessPolicy>(*value);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace agent::run
