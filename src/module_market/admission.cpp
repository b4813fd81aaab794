// ModuleStore::project_agent_runtime_check, project_agent_delegation_check and resolve_executor: the
// checks every agent run, delegated child run and change of a session's agent passes. They rebuild the
// catalogs, the installed-module index and the health line on every call and write nothing.
#include <fmt/format.h>

#include "common/text.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"

namespace module_market {

namespace {

// The pointer leads into `nodes`, so the caller must keep that vector alive while using it. Null
// when no node has the id.
const AgentCatalogNode* admission_node(const std::vector<AgentCatalogNode>& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node.agent_id == id) return &node;
  }
  return nullptr;
}

// Points into the caller's lock and is valid only as long as that is; the first entry with the id
// wins.
const AgentLockEntry* admission_lock_entry(const ProjectAgentLock& lock, std::string_view id) {
  for (const auto& entry : lock.entries) {
    if (entry.module_id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

// The checks run in a fixed order and the first failure decides the error text: catalog, enabled
// list, lock entry, platform, installed index, package match, health.
oxv::Status ModuleStore::project_agent_runtime_check(const ProjectAgentPolicyResult& policy,
                                                     std::string_view agent_id) const {
  const std::string id(oxv::text::trim(agent_id));
  // The temporary catalog dies at the end of this condition, so the result is only compared with
  // null and not kept.
  if (admission_node(agent_catalog_nodes(), id) == nullptr) {
    return oxv::fail("agent is not included in this desktop build: " + id);
  }
  const auto& enabled = policy.policy.enabled_agent_ids;
  if (std::find(enabled.begin(), enabled.end(), id) == enabled.end()) {
    return oxv::fail("agent is not enabled for project: " + id);
  }
  // Being enabled is not enough: the enabled list and the lock are separate parts of the policy,
  // and an id may be in one without the other.
  const AgentLockEntry* locked = admission_lock_entry(policy.lock, id);
  if (locked == nullptr) return oxv::fail("agent is missing from project lock: " + id);
  auto manifest = official_manifest(id);
  // Built-in agents ship with the program: their lock entry cannot go stale against another platform
  // or package.
  const bool built_in = manifest && manifest->distribution == ModuleDistribution::kBuiltIn;
  // A manifest that cannot be read leaves `built_in` false, so the stricter comparisons apply.
  // Built-in agents skip only the platform and package comparisons; they still need a lock entry,
  // an installed entry and an executable health line.
  if (!built_in && locked->platform_target != current_platform_target()) {
    return oxv::fail("agent platform does not match project lock: " + id);
  }
  OXV_TRY(const InstalledModuleIndex index, installed_module_index());
  auto installed = index.find(id);
  if (installed == index.end()) return oxv::fail("agent is not installed globally: " + id);
  // Version and hash must both match: the same version with a different sha256 is refused.
  if (!built_in && (installed->second.version != locked->version || installed->second.sha256 != locked->sha256)) {
    return oxv::fail("agent package does not match project lock: " + id);
  }
  OXV_TRY(const auto health, module_health(id));
  if (health.empty()) return oxv::fail("unknown module_id: " + id);
  if (!health.front().executable) {
    return oxv::fail(fmt::format("agent module is not executable: {} ({})", id, health.front().state));
  }
  return {};
}

// Rules are directional and keyed by the source: a rule from A listing B does not let B delegate
// to A. Ids are trimmed before they are compared, so " a" to "a" counts as self-delegation.
oxv::Status ModuleStore::project_agent_delegation_check(const ProjectAgentPolicyResult& policy,
                                                        std::string_view source, std::string_view target) const {
  const std::string from(oxv::text::trim(source));
  const std::string to(oxv::text::trim(target));
  if (from.empty() || to.empty()) return oxv::fail("delegation source and target are required");
  if (from == to) return oxv::fail("agent_self_delegation_denied");
  const auto& rules = policy.policy.delegation_rules;
  auto rule = rules.find(from);
  // A source without any rule is refused just like one whose rule omits the target.
  if (rule == rules.end() || std::find(rule->second.begin(), rule->second.end(), to) == rule->second.end()) {
    return oxv::fail(fmt::format("delegation is not allowed by project policy: {} -> {}", from, to));
  }
  // An allowed rule does not replace the runtime check, which both ends must pass. The source goes
  // first, so its error is the one reported when both would fail.
  OXV_TRY_VOID(project_agent_runtime_check(policy, from));
  return project_agent_runtime_check(policy, to);
}

oxv::Result<DelegationExecutor> ModuleStore::resolve_executor(const ProjectAgentPolicyResult& policy,
                                                              std::string_view agent_id) const {
  const std::string id(oxv::text::trim(agent_id));
  // Held in a local because `node` points into it and is read again further down.
  const auto nodes = agent_catalog_nodes();
  const AgentCatalogNode* node = admission_node(nodes, id);
  if (node == nullptr) return oxv::fail("unknown agent_id: " + id);
  OXV_TRY_VOID(project_agent_runtime_check(policy, id));
  // The runtime check returns only a status, so the entry is looked up again for its version and
  // digests.
  const AgentLockEntry* locked = admission_lock_entry(policy.lock, id);
  if (locked == nullptr) return oxv::fail("agent is missing from project lock: " + id);
  // The runtime check tolerates a missing manifest, but here it is required: dependencies and
  // permissions come from it.
  OXV_TRY(const AgentPackageManifest manifest, official_manifest(id));

  DelegationExecutor executor;
  executor.agent_id = id;
  executor.name = node->name;
  executor.node_kind = std::string(oxv::encode(node->node_kind).get<std::string>());
  executor.version = locked->version;
  executor.package_digest = locked->sha256;
  executor.manifest_digest = locked->manifest_digest;
  const auto catalog = official_catalog_map();
  for (const auto& dependency : manifest.dependencies) {
    auto entry = catalog.find(dependency.module_id);
    // Dependencies that are of another type or not in the catalog are left out without an error,
    // and the rest keep the manifest's order.
    if (entry != catalog.end() && entry->second.package_type == MarketPackageType::kToolPack) {
      executor.tool_pack_ids.push_back(dependency.module_id);
    }
  }
  executor.permissions = manifest.permissions;
  return executor;
}

}  // namespace module_market
