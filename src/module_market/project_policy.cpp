/*
 * Keeps two JSON files for each project: the policy, which says what agents, tools, tool packs,
 * versions, budgets and delegations the project may use, and the lock, which records the installed
 * modules behind it. project_policy_load repairs a policy by dropping what is no longer installed,
 * while project_policy_save refuses a policy that names such things. Neither takes the store lock,
 * so the public operations take it first and can then run both under one guard. Switching an agent
 * on or off is a load, an edit and a save. A lock that has to be rebuilt is built before anything
 * is written, so a policy that cannot be locked does not reach the disk that way.
 */
#include "module_market/project_policy.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "profiles/catalog_source.h"

// The budget record reads null like an absent key, which the generic record fields do not: it is read
// through a record of optional values and given its defaults afterwards.
namespace module_market {
namespace {

// The optionals keep an absent or null value apart from a written 0 until the codec below picks
// the defaults. For max_delegation_depth, absent becomes 3, while a written 0 stays 0 and is later
// refused by project_policy_save.
struct BudgetWire {
  std::optional<uint64_t> max_tokens_per_run;
  std::optional<uint64_t> max_cost_micros_per_run;
  std::optional<uint32_t> max_parallel_runs;
  std::optional<uint8_t> max_delegation_depth;
  std::optional<uint64_t> max_wall_time_ms_per_run;
  std::optional<uint64_t> max_tokens_per_project;
  std::optional<uint64_t> max_cost_micros_per_project;
  std::optional<uint64_t> max_wall_time_ms_per_project;
  std::optional<uint64_t> max_storage_bytes_per_project;
};

const oxv::Record<BudgetWire>& record_fields(oxv::Of<BudgetWire>) {
  using B = BudgetWire;
  // No field is required, so an empty object is a valid budget. The record goes by the name of the
  // policy type, not of this helper.
  static const oxv::Record<B> record(
      "AgentBudgetPolicy", {}, oxv::optional("max_tokens_per_run", &B::max_tokens_per_run),
      oxv::optional("max_cost_micros_per_run", &B::max_cost_micros_per_run),
      oxv::optional("max_parallel_runs", &B::max_parallel_runs),
      oxv::optional("max_delegation_depth", &B::max_delegation_depth),
      oxv::optional("max_wall_time_ms_per_run", &B::max_wall_time_ms_per_run),
      oxv::optional("max_tokens_per_project", &B::max_tokens_per_project),
      oxv::optional("max_cost_micros_per_project", &B::max_cost_micros_per_project),
      oxv::optional("max_wall_time_ms_per_project", &B::max_wall_time_ms_per_project),
      oxv::optional("max_storage_bytes_per_project", &B::max_storage_bytes_per_project));
  return record;
}

}  // namespace
}  // namespace module_market

namespace oxv::record_detail {

// A specialisation must be declared before the first use that would instantiate the general
// template, so this one has to stay above the ProjectAgentPolicy record, which has a budget field.
template <>
struct Codec<module_market::AgentBudgetPolicy> {
  static Status read(Source s, module_market::AgentBudgetPolicy& out, std::string_view) {
    module_market::BudgetWire wire;
    // Decoding goes into the helper first, so a budget that cannot be read leaves `out` as it was.
    OXV_TRY_VOID(Codec<module_market::BudgetWire>::read(s, wire, {}));
    out = module_market::AgentBudgetPolicy{};
    out.max_tokens_per_run = wire.max_tokens_per_run.value_or(0);
    out.max_cost_micros_per_run = wire.max_cost_micros_per_run.value_or(0);
    out.max_parallel_runs = wire.max_parallel_runs.value_or(0);
    // The one limit whose default is not 0.
    out.max_delegation_depth = wire.max_delegation_depth.value_or(3);
    out.max_wall_time_ms_per_run = wire.max_wall_time_ms_per_run.value_or(0);
    out.max_tokens_per_project = wire.max_tokens_per_project.value_or(0);
    out.max_cost_micros_per_project = wire.max_cost_micros_per_project.value_or(0);
    out.max_wall_time_ms_per_project = wire.max_wall_time_ms_per_project.value_or(0);
    out.max_storage_bytes_per_project = wire.max_storage_bytes_per_project.value_or(0);
    return {};
  }
  // Writes plain numbers for all the fields, so a null that was read comes back as its default and
  // not as null.
  static Json write(const module_market::AgentBudgetPolicy& b) {
    return Json{{"max_tokens_per_run", b.max_tokens_per_run},
                {"max_cost_micros_per_run", b.max_cost_micros_per_run},
                {"max_parallel_runs", b.max_parallel_runs},
                {"max_delegation_depth", b.max_delegation_depth},
                {"max_wall_time_ms_per_run", b.max_wall_time_ms_per_run},
                {"max_tokens_per_project", b.max_tokens_per_project},
                {"max_cost_micros_per_project", b.max_cost_micros_per_project},
                {"max_wall_time_ms_per_project", b.max_wall_time_ms_per_project},
                {"max_storage_bytes_per_project", b.max_storage_bytes_per_project}};
  }
};

}  // namespace oxv::record_detail

namespace module_market {

namespace fsys = std::filesystem;

namespace {

// Plain ASCII ranges keep the answer independent of the locale. Neither slash nor backslash is
// included, which keeps a project id to a single path component.
bool policy_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// JSON strings must be valid UTF-8 but a path on Linux may hold other bytes, so the result is for
// showing and may differ from the real path. File access uses the path itself.
std::string policy_path_text(const fsys::path& path) { return oxv::text::to_valid_utf8(path.string()); }

// A missing file, a folder and a failed query all give false without throwing. A link is followed
// to its target.
bool policy_is_regular_file(const fsys::path& path) {
  std::error_code ec;
  return fsys::is_regular_file(path, ec);
}

bool policy_contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Reads and decodes one of the two project files with the record's own rules.
template <class T>
oxv::Result<T> policy_read_record(const fsys::path& path) {
  auto bytes = oxv::fs::read_file(path);
  if (!bytes) {
    // The bare word carries no path, so a caller can tell a missing file from one that could not
    // be read or decoded.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("not_found");
    return oxv::fail(fmt::format("failed to read {}: {}", path.string(), bytes.error().cause));
  }
  auto decoded = oxv::decode_text<T>(*bytes);
  if (!decoded) return oxv::fail(fmt::format("failed to decode {}: {}", path.string(), decoded.error()));
  return decoded;
}

// Writes the policy, then the lock; the lock is not written when the policy could not be.
oxv::Status policy_write_pair(const ProjectAgentPolicyResult& result, const fsys::path& policy_path,
                              const fsys::path& lock_path) {
  OXV_TRY_VOID(write_json_atomic(policy_path, result.policy.to_json_value()));
  return write_json_atomic(lock_path, result.lock.to_json_value());
}

// Accepts ids such as "files:read/all". "/read" fails on its first character and "a b" on the
// space.
bool policy_valid_tool_id(std::string_view id) {
  // The empty case has to be settled before front() is called below.
  if (id.empty() || id.size() > 160) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// Checks the form only, so that "1.2.0-rc.1+5" passes; whether that version is installed is
// decided by the comparison in build_project_lock.
bool policy_valid_pin_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// The pointer refers to an element of `nodes`, so it is good only while that vector lives and is
// not changed. Null means the id is not in the catalog.
const AgentCatalogNode* policy_find_node(const std::vector<AgentCatalogNode>& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node.agent_id == id) return &node;
  }
  return nullptr;
}

// An id the catalog does not know is simply not a tool pack, not an error.
bool policy_is_tool_pack(const std::map<std::string, AgentPackageManifest, std::less<>>& catalog,
                         std::string_view id) {
  auto it = catalog.find(id);
  return it != catalog.end() && it->second.package_type == MarketPackageType::kToolPack;
}

}  // namespace

// ---- Records ----

const oxv::Record<ProjectAgentPolicy>& record_fields(oxv::Of<ProjectAgentPolicy>) {
  using P = ProjectAgentPolicy;
  // A file needs only schema_version, project_id and updated_at; the lists, pins, budgets and
  // rules may be left out.
  static const oxv::Record<P> record(
      "ProjectAgentPolicy", {}, oxv::required("schema_version", &P::schema_version),
      oxv::required("project_id", &P::project_id), oxv::defaulted("enabled_agent_ids", &P::enabled_agent_ids),
      oxv::defaulted("allowed_tool_ids", &P::allowed_tool_ids),
      oxv::defaulted("allowed_tool_pack_ids", &P::allowed_tool_pack_ids),
      oxv::defaulted("pinned_versions", &P::pinned_versions),
      oxv::defaulted("budgets", &P::budgets, AgentBudgetPolicy{}),
      oxv::defaulted("delegation_rules", &P::delegation_rules), oxv::required("updated_at", &P::updated_at));
  return record;
}

const oxv::Record<AgentLockEntry>& record_fields(oxv::Of<AgentLockEntry>) {
  using E = AgentLockEntry;
  static const oxv::Record<E> record("AgentLockEntry", {}, oxv::required("module_id", &E::module_id),
                                     oxv::required("package_type", &E::package_type),
                                     oxv::required("version", &E::version),
                                     oxv::required("platform_target", &E::platform_target),
                                     oxv::required("sha256", &E::sha256),
                                     oxv::required("manifest_digest", &E::manifest_digest));
  return record;
}

const oxv::Record<ProjectAgentLock>& record_fields(oxv::Of<ProjectAgentLock>) {
  using L = ProjectAgentLock;
  // All fields are required here, so a lock with a part missing fails to decode instead of being
  // read as one with fewer modules.
  static const oxv::Record<L> record(
      "ProjectAgentLock", {}, oxv::required("schema_version", &L::schema_version),
      oxv::required("project_id", &L::project_id), oxv::required("catalog_schema_version", &L::catalog_schema_version),
      oxv::required("package_schema_version", &L::package_schema_version),
      oxv::required("model_catalog_version", &L::model_catalog_version),
      oxv::required("generated_at", &L::generated_at), oxv::required("entries", &L::entries),
      oxv::required("dependency_graph", &L::dependency_graph));
  return record;
}

oxv::Json ProjectAgentPolicy::to_json_value() const { return oxv::encode(*this); }
oxv::Json ProjectAgentLock::to_json_value() const { return oxv::encode(*this); }

oxv::Json ProjectAgentPolicyResult::to_json_value() const {
  return oxv::Json{{"policy", policy.to_json_value()},
                   {"lock", lock.to_json_value()},
                   {"policy_path", policy_path},
                   {"lock_path", lock_path}};
}

oxv::Json DelegationExecutor::to_json_value() const {
  return oxv::Json{{"agent_id", agent_id},
                   {"name", name},
                   {"node_kind", node_kind},
                   {"version", version},
                   {"package_digest", package_digest},
                   {"manifest_digest", manifest_digest},
                   {"tool_pack_ids", tool_pack_ids},
                   {"permissions", permissions}};
}

// ---- Helpers ----

oxv::Result<std::string> validate_project_id(std::string_view project_id) {
  // The length is measured after trimming and the trimmed text is returned: " demo.1 " gives
  // "demo.1". Callers must go on with the returned id, since it becomes a folder name.
  const std::string_view id = oxv::text::trim(project_id);
  // "." and ".." would pass the character test, because dots are allowed, yet as folder names they
  // mean the current and the parent folder. They are therefore refused by name.
  if (id.empty() || id.size() > 128 || id == "." || id == ".." ||
      !std::all_of(id.begin(), id.end(), policy_id_char)) {
    return oxv::fail("invalid project_id");
  }
  return std::string(id);
}

// Gives one fixed form to a list of ids: " b", "a", "" and "b " become "a", "b". Lists with the
// same ids in another order are then written alike.
std::vector<std::string> normalize_id_list(std::vector<std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto& id : ids) {
    std::string_view trimmed = oxv::text::trim(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::unique drops only equal neighbours, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::map<std::string, AgentPackageManifest, std::less<>> official_catalog_map() {
  std::map<std::string, AgentPackageManifest, std::less<>> out;
  // The catalog is returned by value, so its entries may be moved from. The key is copied before
  // the manifest is moved, as a pair builds its first member first. If an id occurs twice the
  // earlier entry stays, so an extension cannot replace an official one.
  for (auto& entry : official_catalog()) out.emplace(entry.module_id, std::move(entry));
  return out;
}

// Moves ids that the catalog knows as tool packs out of the list of single tools. The return value
// tells project_policy_load that the stored policy has changed and must be written back. The
// comparison is exact, so ids with spaces around them are not recognised.
bool migrate_tool_pack_ids(ProjectAgentPolicy& policy) {
  std::set<std::string, std::less<>> tool_packs;
  for (const auto& entry : official_catalog()) {
    if (entry.package_type == MarketPackageType::kToolPack) tool_packs.insert(entry.module_id);
  }
  bool moved = false;
  std::vector<std::string> kept;
  for (auto& id : policy.allowed_tool_ids) {
    if (tool_packs.contains(id)) {
      policy.allowed_tool_pack_ids.push_back(std::move(id));
      moved = true;
    } else {
      kept.push_back(std::move(id));
    }
  }
  policy.allowed_tool_ids = std::move(kept);
  // A moved pack may already have been in the pack list, so the list is sorted and cleared of
  // duplicates again.
  if (moved) policy.allowed_tool_pack_ids = normalize_id_list(std::move(policy.allowed_tool_pack_ids));
  return moved;
}

// Takes the id as given; the caller has validated it. The agents named here need not be installed,
// because project_policy_load prunes them before the lock is built.
ProjectAgentPolicy default_project_policy(std::string project_id) {
  ProjectAgentPolicy policy;
  policy.schema_version = "1.0.0";
  policy.project_id = std::move(project_id);
  policy.enabled_agent_ids = {std::string(kGeneralAgentId), "com.oxvantis.agent.code", "com.oxvantis.agent.ppt"};
  // Both values lie inside the ranges project_policy_save demands, 1 to 64 and 1 to 8, so the
  // default budget can be saved unchanged.
  policy.budgets.max_parallel_runs = 2;
  policy.budgets.max_delegation_depth = 3;
  policy.updated_at = now_ms();
  return policy;
}

oxv::Result<ProjectAgentLock> read_project_lock(const fsys::path& path) {
  return policy_read_record<ProjectAgentLock>(path);
}

// Checks the lock against its project and the official catalog: known modules, no duplicates, no
// blank version, digest or platform. It does not compare the entries with what is installed now.
oxv::Status check_project_lock(const ProjectAgentLock& lock, std::string_view project_id) {
  if (oxv::text::trim(lock.schema_version).empty()) return oxv::fail("project lock schema_version is required");
  if (lock.project_id != project_id) return oxv::fail("project lock belongs to a different project");
  // The views point into the lock's own entries, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& entry : lock.entries) {
    // Only the error matters here; the manifest that comes back is dropped.
    OXV_TRY_VOID(official_manifest(entry.module_id));
    if (!seen.insert(entry.module_id).second) {
      return oxv::fail("project lock contains duplicate module: " + entry.module_id);
    }
    if (oxv::text::trim(entry.version).empty() || oxv::text::trim(entry.sha256).empty() ||
        oxv::text::trim(entry.platform_target).empty()) {
      return oxv::fail("project lock contains incomplete module: " + entry.module_id);
    }
  }
  return {};
}

// Breadth-first walk over required dependencies; the result includes the starting module. If A
// needs B, and B needs A and C, the result is A, B, C.
oxv::Result<std::set<std::string>> required_dependency_closure(
    std::string_view module_id, const std::map<std::string, AgentPackageManifest, std::less<>>& catalog) {
  std::set<std::string> closure{std::string(module_id)};
  std::deque<std::string> queue{std::string(module_id)};
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto entry = catalog.find(id);
    // Each module reached must have a manifest, unlike in build_project_lock, which skips unknown
    // ids while it collects.
    if (entry == catalog.end()) return oxv::fail("missing manifest for " + id);
    for (const auto& dependency : entry->second.dependencies) {
      // An id is queued only when it is new to the closure, so shared dependencies are visited
      // once and a cycle ends.
      if (dependency.required && closure.insert(dependency.module_id).second) queue.push_back(dependency.module_id);
    }
  }
  return closure;
}

// Climbs from the target through its primary parents until it meets the coordinator. The target
// itself is not compared, and an unknown target or a broken chain gives false.
bool is_in_coordinator_subtree(const std::vector<AgentCatalogNode>& catalog, std::string_view coordinator,
                               std::string_view target) {
  const AgentCatalogNode* node = policy_find_node(catalog, target);
  std::optional<std::string> parent = node ? node->primary_parent_id : std::nullopt;
  std::set<std::string> visited;
  while (parent) {
    if (*parent == coordinator) return true;
    // Meeting a parent for the second time means the chain is a loop that does not contain the
    // coordinator.
    if (!visited.insert(*parent).second) return false;
    const AgentCatalogNode* up = policy_find_node(catalog, *parent);
    parent = up ? up->primary_parent_id : std::nullopt;
  }
  return false;
}

// ---- The store's operations ----

fsys::path ModuleStore::project_policy_path(std::string_view project_id) const {
  // The id is used as a folder name without any check here, so it must already have come through
  // validate_project_id.
  return root() / "projects" / std::string(project_id) / std::string(kProjectPolicyFile);
}

fsys::path ModuleStore::project_lock_path(std::string_view project_id) const {
  return root() / "projects" / std::string(project_id) / std::string(kProjectLockFile);
}

oxv::Result<ProjectAgentLock> ModuleStore::build_project_lock(const ProjectAgentPolicy& policy) const {
  const auto catalog = official_catalog_map();
  OXV_TRY(const InstalledModuleIndex index, installed_module_index());

  // The set removes duplicates and also fixes the order of the lock's entries: they are sorted by
  // module id, whatever order the policy used.
  std::set<std::string> locked(policy.enabled_agent_ids.begin(), policy.enabled_agent_ids.end());
  locked.insert(policy.allowed_tool_pack_ids.begin(), policy.allowed_tool_pack_ids.end());
  std::deque<std::string> queue(locked.begin(), locked.end());
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto entry = catalog.find(id);
    // Not an error yet, because the loop over the locked ids below refuses this id with a message
    // of its own.
    if (entry == catalog.end()) continue;
    for (const auto& dependency : entry->second.dependencies) {
      // A required dependency that is not installed gets no lock entry and does not stop the
      // build. When an agent is switched on, project_agent_set_enabled is stricter and demands the
      // whole closure.
      if (!dependency.required || !index.contains(dependency.module_id)) continue;
      if (locked.insert(dependency.module_id).second) queue.push_back(dependency.module_id);
    }
  }

  ProjectAgentLock lock;
  const std::string platform = current_platform_target();
  for (const auto& id : locked) {
    auto installed = index.find(id);
    // Dependencies were added only if installed, so what can fail here is an agent or tool pack
    // the policy names itself. project_policy_load and project_policy_save have both dealt with
    // those before calling.
    if (installed == index.end()) return oxv::fail("module disappeared while building lock: " + id);
    auto entry = catalog.find(id);
    if (entry == catalog.end()) return oxv::fail("missing manifest while building lock: " + id);
    AgentLockEntry line;
    line.module_id = id;
    line.package_type = installed->second.package_type;
    line.version = installed->second.version;
    line.platform_target = platform;
    line.sha256 = installed->second.sha256;
    // Version and package digest come from the installed index, but this digest is taken over the
    // compact text of the catalog's manifest. A change to any written field of the catalog entry
    // shows up here even when the version stays the same.
    line.manifest_digest = sha256_hex(entry->second.to_json_text());
    lock.entries.push_back(std::move(line));
    // Looking the key up creates an empty list, so a module without dependencies still appears in
    // the graph.
    auto& graph = lock.dependency_graph[id];
    for (const auto& dependency : entry->second.dependencies) {
      if (dependency.required) graph.push_back(dependency.module_id);
    }
  }
  // A pin does not choose a version; it demands that the installed one matches. With 1.2.0
  // installed, a pin to 1.1.0 fails, and so does a pin on an installed module that did not get
  // into the lock.
  for (const auto& [module_id, version] : policy.pinned_versions) {
    auto entry = std::find_if(lock.entries.begin(), lock.entries.end(),
                              [&](const AgentLockEntry& e) { return e.module_id == module_id; });
    if (entry == lock.entries.end()) return oxv::fail("pinned module is not enabled by project policy: " + module_id);
    if (entry->version != version) {
      return oxv::fail(fmt::format("pinned module version is not installed: {}@{}", module_id, version));
    }
  }
  lock.schema_version = "1.0.0";
  lock.project_id = policy.project_id;
  lock.catalog_schema_version = "1.0.0";
  lock.package_schema_version = "1.0.0";
  lock.model_catalog_version = model_catalog::runtime_catalog_version();
  lock.generated_at = now_ms();
  return lock;
}

// Reading can also write: a first call for a project creates both files, and a repaired policy is
// stored again. That is why the store lock is held here.
oxv::Result<ProjectAgentPolicyResult> ModuleStore::project_policy_get(std::string_view project_id) const {
  OXV_TRY(auto guard, lock());
  return project_policy_load(project_id);
}

oxv::Result<ProjectAgentPolicyResult> ModuleStore::project_policy_load(std::string_view project_id) const {
  OXV_TRY(const std::string id, validate_project_id(project_id));
  const fsys::path policy_path = project_policy_path(id);
  const fsys::path lock_path = project_lock_path(id);

  // Noted before any repair, because a default policy has to be written even when nothing in it
  // was pruned.
  const bool file_existed = policy_is_regular_file(policy_path);
  ProjectAgentPolicy policy;
  if (file_existed) {
    OXV_TRY(policy, policy_read_record<ProjectAgentPolicy>(policy_path));
  } else {
    policy = default_project_policy(id);
  }
  const bool migrated = migrate_tool_pack_ids(policy);

  OXV_TRY(const InstalledModuleIndex index, installed_module_index());
  const auto nodes = agent_catalog_nodes();
  // An agent must be both installed and present in the agent catalog; either one alone is not
  // enough.
  const auto available = [&](std::string_view agent) {
    return index.contains(agent) && policy_find_node(nodes, agent) != nullptr;
  };

  bool pruned = false;
  std::erase_if(policy.enabled_agent_ids, [&](const std::string& agent) {
    const bool drop = !available(agent);
    pruned |= drop;
    return drop;
  });
  // Erasing returns the next rule, so the iterator moves on by itself only when the rule stays. If
  // a coordinator had targets a and b and only b was uninstalled, the rule keeps a; with both gone
  // the whole rule goes.
  for (auto rule = policy.delegation_rules.begin(); rule != policy.delegation_rules.end();) {
    if (!available(rule->first)) {
      rule = policy.delegation_rules.erase(rule);
      pruned = true;
      continue;
    }
    const std::size_t before = rule->second.size();
    std::erase_if(rule->second, [&](const std::string& target) { return !available(target); });
    pruned |= rule->second.size() != before;
    if (rule->second.empty()) {
      rule = policy.delegation_rules.erase(rule);
      pruned = true;
      continue;
    }
    ++rule;
  }
  // Pins and tool packs are tested against the installed index alone, since a pin may name a
  // module that is not an agent.
  std::erase_if(policy.pinned_versions, [&](const auto& pin) {
    const bool drop = !index.contains(pin.first);
    pruned |= drop;
    return drop;
  });
  std::erase_if(policy.allowed_tool_pack_ids, [&](const std::string& pack) {
    const bool drop = !index.contains(pack);
    pruned |= drop;
    return drop;
  });

  const bool unchanged = file_existed && !migrated && !pruned;
  ProjectAgentPolicyResult result;
  if (unchanged && policy_is_regular_file(lock_path)) {
    // An existing lock is kept and not rebuilt as long as the policy is unchanged. One that cannot
    // be decoded or fails the check is reported as an error and left on disk.
    OXV_TRY(result.lock, read_project_lock(lock_path));
    OXV_TRY_VOID(check_project_lock(result.lock, id));
  } else {
    // Must run before the policy is moved into the result below.
    OXV_TRY(result.lock, build_project_lock(policy));
  }
  result.policy = std::move(policy);
  result.policy_path = policy_path_text(policy_path);
  result.lock_path = policy_path_text(lock_path);

  if (!unchanged) {
    // A changed policy needs both files. If only the lock was missing, the branch below writes
    // that one and leaves the policy file alone.
    OXV_TRY_VOID(policy_write_pair(result, policy_path, lock_path));
  } else if (!policy_is_regular_file(lock_path)) {
    OXV_TRY_VOID(write_json_atomic(lock_path, result.lock.to_json_value()));
  }
  return result;
}

oxv::Result<ProjectAgentPolicyResult> ModuleStore::project_policy_set(ProjectAgentPolicy policy) const {
  OXV_TRY(auto guard, lock());
  return project_policy_save(std::move(policy));
}

// Brings the given policy into its stored form, checks it against the catalogs and the installed
// modules, and writes it with a fresh lock. The first problem ends the call before either file is
// touched.
oxv::Result<ProjectAgentPolicyResult> ModuleStore::project_policy_save(ProjectAgentPolicy policy) const {
  OXV_TRY(policy.project_id, validate_project_id(policy.project_id));
  policy.schema_version = "1.0.0";
  policy.enabled_agent_ids = normalize_id_list(std::move(policy.enabled_agent_ids));
  policy.allowed_tool_ids = normalize_id_list(std::move(policy.allowed_tool_ids));
  policy.allowed_tool_pack_ids = normalize_id_list(std::move(policy.allowed_tool_pack_ids));
  // Comes after the trimming above, since the ids are compared exactly with the catalog's.
  migrate_tool_pack_ids(policy);

  // Trimming can make two keys equal: "x" and " x" are separate in the given map but name one
  // module. The map is rebuilt so that this is refused instead of one version silently winning.
  std::map<std::string, std::string> pins;
  for (const auto& [given_id, given_version] : policy.pinned_versions) {
    const std::string module_id(oxv::text::trim(given_id));
    OXV_TRY_VOID(official_manifest(module_id));
    const std::string version(oxv::text::trim(given_version));
    if (!policy_valid_pin_version(version)) return oxv::fail("invalid pinned version for " + module_id);
    if (!pins.emplace(module_id, version).second) return oxv::fail("duplicate pinned module id: " + module_id);
  }
  policy.pinned_versions = std::move(pins);
  policy.updated_at = now_ms();

  // The values are unsigned, so the lower bound only has to catch 0. Both ends are allowed: 1 and
  // 64 pass, 65 fails.
  if (policy.budgets.max_parallel_runs < 1 || policy.budgets.max_parallel_runs > 64) {
    return oxv::fail("max_parallel_runs must be between 1 and 64");
  }
  if (policy.budgets.max_delegation_depth < 1 || policy.budgets.max_delegation_depth > 8) {
    return oxv::fail("max_delegation_depth must be between 1 and 8");
  }

  const auto nodes = agent_catalog_nodes();
  OXV_TRY(const InstalledModuleIndex index, installed_module_index());
  for (const auto& agent : policy.enabled_agent_ids) {
    if (policy_find_node(nodes, agent) == nullptr) return oxv::fail("unknown agent_id in project policy: " + agent);
    if (!index.contains(agent)) return oxv::fail("agent is not installed globally: " + agent);
  }
  for (const auto& pack : policy.allowed_tool_pack_ids) {
    auto installed = index.find(pack);
    if (installed == index.end()) return oxv::fail("tool pack is not installed globally: " + pack);
    // The installed index keeps the package type as text, hence the comparison by word.
    if (installed->second.package_type != package_type_name(MarketPackageType::kToolPack)) {
      return oxv::fail("allowed_tool_pack_ids contains non-tool module: " + pack);
    }
    OXV_TRY(const AgentPackageManifest manifest, official_manifest(pack));
    // Only released market packs need a verified signature; built-in and unreleased ones pass
    // without one. The manifest tested is the catalog's.
    if (manifest.distribution == ModuleDistribution::kMarket && manifest.released &&
        !verify_agent_manifest_signature(manifest)) {
      return oxv::fail("tool pack signed package not verified: " + pack);
    }
  }
  // Tool ids are checked for form only, so an id that no installed module provides is accepted.
  for (const auto& tool : policy.allowed_tool_ids) {
    if (!policy_valid_tool_id(tool)) return oxv::fail(fmt::format("invalid {} entry: {}", "allowed_tool_ids", tool));
  }
  for (const auto& [coordinator, targets] : policy.delegation_rules) {
    const AgentCatalogNode* node = policy_find_node(nodes, coordinator);
    if (node == nullptr) return oxv::fail("unknown delegation coordinator: " + coordinator);
    // The general agent may delegate to any other enabled agent, wherever it stands in the tree.
    // Any other source must be a coordinator and is limited to nodes below it.
    const bool general = coordinator == kGeneralAgentId;
    if (!general && node->node_kind != AgentCatalogNodeKind::kCoordinator) {
      return oxv::fail("delegation source is not a coordinator: " + coordinator);
    }
    // The ids in the rules were not trimmed, so they must match the cleaned list of enabled agents
    // exactly.
    if (!policy_contains(policy.enabled_agent_ids, coordinator)) {
      return oxv::fail("delegation coordinator is not enabled: " + coordinator);
    }
    for (const auto& target : targets) {
      if (target == coordinator) return oxv::fail("delegation source cannot target itself: " + target);
      if (!policy_contains(policy.enabled_agent_ids, target)) {
        return oxv::fail("delegation target is not enabled: " + target);
      }
      if (!general && !is_in_coordinator_subtree(nodes, coordinator, target)) {
        return oxv::fail(fmt::format("delegation target {} is outside coordinator subtree {}", target, coordinator));
      }
    }
  }

  ProjectAgentPolicyResult result;
  // Also the place where pins are compared with the installed versions, so a wrong pin still stops
  // the save here.
  OXV_TRY(result.lock, build_project_lock(policy));
  // Both paths need the project id, so they are made before the policy is moved away.
  const fsys::path policy_path = project_policy_path(policy.project_id);
  const fsys::path lock_path = project_lock_path(policy.project_id);
  result.policy = std::move(policy);
  result.policy_path = policy_path_text(policy_path);
  result.lock_path = policy_path_text(lock_path);
  OXV_TRY_VOID(policy_write_pair(result, policy_path, lock_path));
  return result;
}

oxv::Result<ProjectAgentPolicyResult> ModuleStore::project_agent_set_enabled(std::string_view project_id,
                                                                             std::string_view agent_id,
                                                                             bool enabled) const {
  OXV_TRY(auto guard, lock());
  OXV_TRY(const std::string project, validate_project_id(project_id));
  const std::string agent(oxv::text::trim(agent_id));
  const auto nodes = agent_catalog_nodes();
  // Done before the climb below, which keeps no record of visited nodes and so relies on parent
  // chains that end.
  OXV_TRY_VOID(validate_agent_catalog(nodes));
  const AgentCatalogNode* node = policy_find_node(nodes, agent);
  if (node == nullptr) return oxv::fail("unknown agent_id: " + agent);
  // Coordinators and collections cannot be switched directly. Coordinators with a package are
  // switched on with an agent below them and off when their last enabled agent goes.
  if (node->node_kind != AgentCatalogNodeKind::kAgent) {
    const char* kind = node->node_kind == AgentCatalogNodeKind::kCoordinator ? "Coordinator" : "Collection";
    return oxv::fail(fmt::format("{} is a {}; choose an individual Agent", node->name, kind));
  }

  const auto catalog = official_catalog_map();
  OXV_TRY(const InstalledModuleIndex index, installed_module_index());
  // This may already store a repaired or default policy, and that stays on disk even if a later
  // step here fails.
  OXV_TRY(ProjectAgentPolicyResult loaded, project_policy_load(project));
  ProjectAgentPolicy policy = std::move(loaded.policy);

  if (enabled) {
    std::set<std::string> selected{agent};
    const AgentCatalogNode* child = node;
    std::optional<std::string> parent_id = child->primary_parent_id;
    // Walks up to the root. Parents with a package are enabled too, and each such coordinator gets
    // the node directly below it on this path as a target. For an agent a below coordinator C
    // below coordinator D, C gains a and D gains C.
    while (parent_id) {
      const AgentCatalogNode* parent = policy_find_node(nodes, *parent_id);
      if (parent == nullptr) return oxv::fail("catalog parent is missing: " + *parent_id);
      // A parent without a package type only groups nodes, so there is nothing to enable for it.
      if (parent->package_type) {
        selected.insert(parent->agent_id);
        if (parent->node_kind == AgentCatalogNodeKind::kCoordinator) {
          auto& rule = policy.delegation_rules[parent->agent_id];
          if (!policy_contains(rule, child->agent_id)) rule.push_back(child->agent_id);
        }
      }
      child = parent;
      parent_id = child->primary_parent_id;
    }
    std::set<std::string> needed;
    for (const auto& id : selected) {
      OXV_TRY(const auto closure, required_dependency_closure(id, catalog));
      needed.insert(closure.begin(), closure.end());
    }
    // The closures include the selected modules themselves, so this also refuses an agent that is
    // not installed.
    for (const auto& id : needed) {
      if (!index.contains(id)) return oxv::fail("agent dependency is not installed: " + id);
    }
    // May repeat ids that were already enabled; project_policy_save sorts the list and removes
    // duplicates.
    policy.enabled_agent_ids.insert(policy.enabled_agent_ids.end(), selected.begin(), selected.end());
  } else {
    std::erase(policy.enabled_agent_ids, agent);
    policy.delegation_rules.erase(agent);
    for (auto& [coordinator, targets] : policy.delegation_rules) std::erase(targets, agent);
    // Switches off coordinators that have no enabled agent left below them. With agents a and b
    // under C, disabling a keeps C, and disabling b afterwards removes C and its rule.
    for (const auto& candidate : nodes) {
      if (candidate.node_kind != AgentCatalogNodeKind::kCoordinator) continue;
      if (!policy_contains(policy.enabled_agent_ids, candidate.agent_id)) continue;
      bool leads_to_agent = false;
      for (const auto& descendant : agent_descendants(nodes, candidate.agent_id)) {
        const AgentCatalogNode* below = policy_find_node(nodes, descendant);
        // Only individual agents count, not coordinators further down, so the result does not
        // depend on the order in which nested coordinators are visited.
        if (below != nullptr && below->node_kind == AgentCatalogNodeKind::kAgent &&
            policy_contains(policy.enabled_agent_ids, descendant)) {
          leads_to_agent = true;
          break;
        }
      }
      if (leads_to_agent) continue;
      std::erase(policy.enabled_agent_ids, candidate.agent_id);
      policy.delegation_rules.erase(candidate.agent_id);
    }
  }

  // Tool packs that agents bring follow the enabled agents; those the user allowed alone stay.
  std::set<std::string> packaged;
  for (const auto& candidate : nodes) {
    if (candidate.package_type) packaged.insert(candidate.agent_id);
  }
  // Packs that any packaged catalog node requires, whether it is enabled or not. Only these may be
  // removed below; a pack outside this set was not brought by an agent.
  std::set<std::string> agent_packs;
  for (const auto& id : packaged) {
    OXV_TRY(const auto closure, required_dependency_closure(id, catalog));
    for (const auto& member : closure) {
      if (policy_is_tool_pack(catalog, member)) agent_packs.insert(member);
    }
  }
  // The part of those packs that the agents enabled after this change still need.
  std::set<std::string> required_packs;
  for (const auto& id : policy.enabled_agent_ids) {
    if (!packaged.contains(id)) continue;
    OXV_TRY(const auto closure, required_dependency_closure(id, catalog));
    for (const auto& member : closure) {
      if (!policy_is_tool_pack(catalog, member)) continue;
      if (!index.contains(member)) return oxv::fail("agent tool pack is not installed: " + member);
      required_packs.insert(member);
    }
  }
  // If only the disabled agent needed pack p, p goes. If another enabled agent needs it too, it
  // stays.
  std::erase_if(policy.allowed_tool_pack_ids,
                [&](const std::string& id) { return agent_packs.contains(id) && !required_packs.contains(id); });
  policy.allowed_tool_pack_ids.insert(policy.allowed_tool_pack_ids.end(), required_packs.begin(),
                                      required_packs.end());
  policy.allowed_tool_pack_ids = normalize_id_list(std::move(policy.allowed_tool_pack_ids));

  // Runs the full set of checks on the edited policy under the guard taken above, then writes both
  // files.
  return project_policy_save(std::move(policy));
}

oxv::Result<bool> ModuleStore::project_remove_metadata(std::string_view project_id) const {
  OXV_TRY(auto guard, lock());
  OXV_TRY(const std::string id, validate_project_id(project_id));
  const fsys::path folder = root() / "projects" / id;
  std::error_code ec;
  // Does not follow a link, so a dangling link in the folder's place still counts as existing.
  const auto status = fsys::symlink_status(folder, ec);
  // False means nothing was removed, either because nothing is there or because its status could
  // not be read. Only a failed removal is an error.
  if (ec || !fsys::exists(status)) return false;
  if (auto removed = oxv::fs::remove_all(folder); !removed) {
    return oxv::fail(fmt::format("failed to remove Vantis project metadata {}: {}", folder.string(), removed.error()));
  }
  return true;
}

}  // namespace module_market
