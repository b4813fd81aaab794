// A project's agent policy and lock: which catalog agents the project may run, which tools and tool
// packs its runs are granted, the module versions it insists on, its run budgets and delegation rules
// ("projects/<id>/agent-policy.json" of the module store), and the exact installed module versions the
// policy resolves to on this machine ("agent-lock.json" beside it). The records, the id rule and the
// pure helpers live here; ModuleStore loads, saves and edits them under its lock (store.h). Agent runs,
// the office store, the agent views and the policy IPC commands are the callers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "module_market/agent_catalog.h"
#include "module_market/package_manifest.h"

namespace module_market {

inline constexpr std::string_view kGeneralAgentId = "com.oxvantis.agent.general";
inline constexpr std::string_view kProjectPolicyFile = "agent-policy.json";
inline constexpr std::string_view kProjectLockFile = "agent-lock.json";

// One record per project. Read from an object (every key optional, "max_delegation_depth" 3 when
// absent or null, the rest 0) or from an array of at most nine values in field order.
struct AgentBudgetPolicy {
  uint64_t max_tokens_per_run = 0;
  uint64_t max_cost_micros_per_run = 0;
  uint32_t max_parallel_runs = 0;
  uint8_t max_delegation_depth = 3;
  uint64_t max_wall_time_ms_per_run = 0;
  uint64_t max_tokens_per_project = 0;
  uint64_t max_cost_micros_per_project = 0;
  uint64_t max_wall_time_ms_per_project = 0;
  uint64_t max_storage_bytes_per_project = 0;

  bool operator==(const AgentBudgetPolicy&) const = default;
};

// schema_version, project_id and updated_at are required when read; a key of the record given twice is
// refused, a key repeated inside one of the two maps keeps its last value. Keys the record does not
// hold are ignored and gone when the system writes the file again.
struct ProjectAgentPolicy {
  std::string schema_version;
  std::string project_id;
  std::vector<std::string> enabled_agent_ids;
  std::vector<std::string> allowed_tool_ids;
  std::vector<std::string> allowed_tool_pack_ids;
  std::map<std::string, std::string> pinned_versions;
  AgentBudgetPolicy budgets;
  std::map<std::string, std::vector<std::string>> delegation_rules;
  uint64_t updated_at = 0;

  oxv::Json to_json_value() const;
  bool operator==(const ProjectAgentPolicy&) const = default;
};
const oxv::Record<ProjectAgentPolicy>& record_fields(oxv::Of<ProjectAgentPolicy>);

struct AgentLockEntry {
  std::string module_id;
  std::string package_type;
  std::string version;
  std::string platform_target;
  std::string sha256;
  std::string manifest_digest;  // SHA-256 of the catalog manifest's compact JSON, or "invalid"

  bool operator==(const AgentLockEntry&) const = default;
};
const oxv::Record<AgentLockEntry>& record_fields(oxv::Of<AgentLockEntry>);

// Every key required when read.
struct ProjectAgentLock {
  std::string schema_version;
  std::string project_id;
  std::string catalog_schema_version;
  std::string package_schema_version;
  std::string model_catalog_version;
  uint64_t generated_at = 0;
  std::vector<AgentLockEntry> entries;  // ascending by module id
  std::map<std::string, std::vector<std::string>> dependency_graph;

  oxv::Json to_json_value() const;
  bool operator==(const ProjectAgentLock&) const = default;
};
const oxv::Record<ProjectAgentLock>& record_fields(oxv::Of<ProjectAgentLock>);

// What every policy operation answers.
struct ProjectAgentPolicyResult {
  ProjectAgentPolicy policy;
  ProjectAgentLock lock;
  std::string policy_path;  // invalid UTF-8 replaced
  std::string lock_path;

  // {"policy", "lock", "policy_path", "lock_path"}
  oxv::Json to_json_value() const;
};

// The package that executes an admitted agent for a project.
struct DelegationExecutor {
  std::string agent_id;
  std::string name;
  std::string node_kind;
  std::string version;
  std::string package_digest;
  std::string manifest_digest;
  std::vector<std::string> tool_pack_ids;
  std::vector<std::string> permissions;

  oxv::Json to_json_value() const;
};

// The trimmed id: 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", neither "." nor ".." (both
// name a folder other than the project's own); else "invalid project_id".
oxv::Result<std::string> validate_project_id(std::string_view project_id);
// Entries trimmed, empty ones dropped, sorted by bytes, repeats removed.
std::vector<std::string> normalize_id_list(std::vector<std::string> ids);
// Moves official tool-pack ids from allowed_tool_ids to allowed_tool_pack_ids (then normalised);
// whether one moved.
bool migrate_tool_pack_ids(ProjectAgentPolicy& policy);
// The policy of a project without a file: the general, code and PPT agents, two parallel runs.
ProjectAgentPolicy default_project_policy(std::string project_id);

// Reads and decodes a stored lock: "not_found", "failed to read <path>: <cause>", "failed to decode
// <path>: <message>".
oxv::Result<ProjectAgentLock> read_project_lock(const std::filesystem::path& path);
// The form check of a stored lock: schema, owner, known, distinct and complete entries.
oxv::Status check_project_lock(const ProjectAgentLock& lock, std::string_view project_id);

// The module and every module it requires, followed through the official catalog whether installed or
// not; "missing manifest for <id>".
oxv::Result<std::set<std::string>> required_dependency_closure(
    std::string_view module_id, const std::map<std::string, AgentPackageManifest, std::less<>>& catalog);
// Whether the coordinator is a proper ancestor of the target in the catalog (a cycle answers false).
bool is_in_coordinator_subtree(const std::vector<AgentCatalogNode>& catalog, std::string_view coordinator,
                               std::string_view target);

// The official catalog by module id.
std::map<std::string, AgentPackageManifest, std::less<>> official_catalog_map();

}  // namespace module_market
