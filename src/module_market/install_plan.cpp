/*
 * Turns a set of chosen agent ids into an install plan and, on request, into receipts for what the
 * plan adds. Planning validates the official catalog, climbs from each chosen agent to its
 * packaged ancestors, follows required dependencies from there and compares every result with the
 * store's index of installed modules. Problems with the selection or its packages are collected in
 * the plan and make it not installable, while an invalid catalog or a failed index read ends the
 * call with an error. Installing holds the store lock, computes the plan afresh under it and goes
 * on only if that plan is installable.
 */
#include "module_market/install_plan.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "common/text.h"
#include "module_market/agent_catalog.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"

namespace module_market {

namespace {

// Rank used as the second sort key of plan items. The 7 after the switch is reached only by a
// value outside the listed enumerators, which then sorts last.
int plan_type_rank(MarketPackageType type) {
  switch (type) {
    case MarketPackageType::kAgent: return 0;
    case MarketPackageType::kCoordinator: return 1;
    case MarketPackageType::kSkillPack: return 2;
    case MarketPackageType::kToolPack: return 3;
    case MarketPackageType::kRuntimePack: return 4;
    case MarketPackageType::kConnector: return 5;
    case MarketPackageType::kExternalApp: return 6;
  }
  return 7;
}

// The separator is written only once `out` has text, so "a" and "b" give "a; b" and an empty list
// gives an empty string.
std::string plan_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

bool plan_same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && oxv::text::ascii_lower(a) == oxv::text::ascii_lower(b);
}

// The result points into `nodes`, so it stays valid only while that vector lives unchanged.
const AgentCatalogNode* plan_find_node(const std::vector<AgentCatalogNode>& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node.agent_id == id) return &node;
  }
  return nullptr;
}

// `emplace` keeps the first manifest of a repeated id and drops later ones;
// validate_install_catalog relies on the smaller map to notice duplicates.
ManifestById plan_catalog_map(const std::vector<AgentPackageManifest>& catalog) {
  ManifestById out;
  for (const auto& manifest : catalog) out.emplace(manifest.module_id, manifest);
  return out;
}

// Has no side effects on the store. The catalog is validated first because the steps below take
// unique ids and matching dependency versions for granted.
oxv::Result<AgentInstallPlan> plan_compute(const ModuleStore& store, const std::vector<std::string>& selected) {
  const std::vector<AgentPackageManifest> catalog = official_catalog();
  OXV_TRY_VOID(validate_install_catalog(catalog));
  const ManifestById by_id = plan_catalog_map(catalog);
  OXV_TRY(const InstalledModuleIndex index, store.installed_module_index());
  const std::vector<AgentCatalogNode> nodes = agent_catalog_nodes();

  AgentInstallPlan plan;
  // Trimming into a set drops blanks and duplicates and sorts the rest: " b", "a", "b" and ""
  // become "a", "b".
  std::set<std::string> normalized;
  for (const auto& id : selected) {
    const std::string_view trimmed = oxv::text::trim(id);
    if (!trimmed.empty()) normalized.emplace(trimmed);
  }
  plan.selected_agent_ids.assign(normalized.begin(), normalized.end());

  std::set<std::string> problems;
  std::set<std::string> needed;
  std::set<std::string> ancestors;
  for (const auto& id : plan.selected_agent_ids) {
    const AgentCatalogNode* node = plan_find_node(nodes, id);
    if (node == nullptr) {
      problems.insert(fmt::format("unknown agent_id: {}", id));
      continue;
    }
    if (node->node_kind != AgentCatalogNodeKind::kAgent) {
      const char* kind = node->node_kind == AgentCatalogNodeKind::kCoordinator ? "Coordinator" : "Collection";
      problems.insert(fmt::format("{} is a {}; choose individual descendant agents instead", node->name, kind));
      continue;
    }
    // An unreleased agent is reported but still planned, so the caller sees its item and
    // dependencies beside the reason it cannot be installed.
    if (!node->released) problems.insert(fmt::format("{} 尚未发布可安装的官方签名包", node->name));
    needed.insert(id);
    // Up the tree; a damaged catalog with a parent loop stops once a node repeats.
    std::set<std::string> seen{id};
    const AgentCatalogNode* current = node;
    while (current->primary_parent_id) {
      const AgentCatalogNode* parent = plan_find_node(nodes, *current->primary_parent_id);
      if (parent == nullptr || !seen.insert(parent->agent_id).second) break;
      // A parent without a package type only groups nodes: it is climbed through but not
      // installed. An agent below such a group below a packaged coordinator thus pulls in the
      // coordinator alone.
      if (parent->package_type) {
        needed.insert(parent->agent_id);
        ancestors.insert(parent->agent_id);
      }
      current = parent;
    }
  }

  // `needed` doubles as the visited set: an id is queued only when its insertion is new. If A
  // requires B and C, and both require D, D is queued once.
  std::deque<std::string> queue(needed.begin(), needed.end());
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      // The id stays in `needed`, and the item loop below skips it; this entry is what keeps the
      // plan from being installable.
      problems.insert(fmt::format("missing manifest for {}", id));
      continue;
    }
    for (const auto& dependency : found->second.dependencies) {
      if (dependency.required && needed.insert(dependency.module_id).second) queue.push_back(dependency.module_id);
    }
  }

  // Gathered from the whole catalog, so an item counts as shared even when the manifest that
  // declares it so is not part of this plan.
  std::set<std::string> shared;
  for (const auto& manifest : catalog) {
    for (const auto& dependency : manifest.dependencies) {
      if (dependency.shared) shared.insert(dependency.module_id);
    }
  }
  for (const auto& id : needed) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    const AgentPackageManifest& manifest = found->second;
    AgentInstallPlanItem item;
    item.module_id = id;
    item.display_name = manifest.display_name;
    item.package_type = manifest.package_type;
    item.version = manifest.version;
    item.sha256 = manifest.sha256;
    item.size_bytes = manifest.size_bytes;
    const auto installed = index.find(id);
    // Digests are hexadecimal text, written in either case by different producers.
    item.already_installed = installed != index.end() && installed->second.version == manifest.version &&
                             plan_same_digest(installed->second.sha256, manifest.sha256);
    // An installed copy with the same version and digest is exempt here, since nothing has to be
    // obtained for it.
    if (!item.already_installed && !manifest.released) {
      problems.insert(fmt::format("{} package is not released", manifest.display_name));
    }
    // Applies to installed items as well: a released market manifest whose signature does not
    // verify blocks the plan either way.
    if (manifest.distribution == ModuleDistribution::kMarket && manifest.released &&
        !verify_agent_manifest_signature(manifest)) {
      problems.insert(fmt::format("{} signed package not verified", manifest.display_name));
    }
    item.selected = normalized.contains(id);
    item.ancestor = ancestors.contains(id);
    item.shared_dependency = shared.contains(id);
    item.permissions = manifest.permissions;
    plan.items.push_back(std::move(item));
  }
  // New items come first, then type rank, then id: a new tool pack (rank 3) precedes an installed
  // agent (rank 0). Ids are unique within the plan, so the order is fully determined. It is not a
  // dependency order, as an agent precedes the tool pack it requires.
  std::sort(plan.items.begin(), plan.items.end(), [](const AgentInstallPlanItem& a, const AgentInstallPlanItem& b) {
    if (a.already_installed != b.already_installed) return !a.already_installed;
    const int ra = plan_type_rank(a.package_type), rb = plan_type_rank(b.package_type);
    if (ra != rb) return ra < rb;
    return a.module_id < b.module_id;
  });

  // Only items still to be installed count: sizes 10, 20 (installed) and 5 give a total of 15.
  std::set<std::string> permissions;
  for (const auto& item : plan.items) {
    if (item.already_installed) continue;
    plan.total_download_bytes += item.size_bytes;
    permissions.insert(item.permissions.begin(), item.permissions.end());
  }
  plan.new_permissions.assign(permissions.begin(), permissions.end());
  plan.compatibility_issues.assign(problems.begin(), problems.end());
  // An empty selection raises no problem, so it has to be ruled out separately. A plan whose items
  // are all installed remains installable.
  plan.installable = !plan.selected_agent_ids.empty() && plan.compatibility_issues.empty();
  return plan;
}

}  // namespace

oxv::Json AgentInstallPlanItem::to_json_value() const {
  return {{"module_id", module_id},
          {"display_name", display_name},
          {"package_type", oxv::encode(package_type)},
          {"version", version},
          {"sha256", sha256},
          {"size_bytes", size_bytes},
          {"selected", selected},
          {"ancestor", ancestor},
          {"shared_dependency", shared_dependency},
          {"already_installed", already_installed},
          {"permissions", permissions}};
}

oxv::Json AgentInstallPlan::to_json_value() const {
  oxv::Json list = oxv::Json::array();
  for (const auto& item : items) list.push_back(item.to_json_value());
  return {{"schema_version", schema_version},
          {"selected_agent_ids", selected_agent_ids},
          {"items", std::move(list)},
          {"total_download_bytes", total_download_bytes},
          {"new_permissions", new_permissions},
          {"compatibility_issues", compatibility_issues},
          {"installable", installable}};
}

oxv::Json AgentInstallResult::to_json_value() const {
  oxv::Json receipts = oxv::Json::array();
  for (const auto& receipt : installed) receipts.push_back(receipt.to_json_value());
  return {{"installed", std::move(receipts)}, {"already_installed", already_installed}, {"plan", plan.to_json_value()}};
}

// Depth-first walk in which `visiting` holds the current path and `done` the modules already
// cleared. With A requiring B and B requiring A, the second arrival at A fails to insert and is
// reported. A module reached by two separate branches is found in `done` and passes. After a
// failure `visiting` keeps its entries, so the sets must not be reused.
oxv::Status check_dependency_cycle(const std::string& module_id, const ManifestById& catalog,
                                   std::set<std::string>& visiting, std::set<std::string>& done) {
  if (done.contains(module_id)) return {};
  if (!visiting.insert(module_id).second) return oxv::fail(fmt::format("module dependency cycle detected at {}", module_id));
  // An id without a manifest counts as a leaf; reporting it is left to validate_install_catalog.
  if (const auto found = catalog.find(module_id); found != catalog.end()) {
    for (const auto& dependency : found->second.dependencies) {
      // Optional dependencies are not followed, so a loop closed only by an optional one is
      // accepted.
      if (!dependency.required) continue;
      OXV_TRY_VOID(check_dependency_cycle(dependency.module_id, catalog, visiting, done));
    }
  }
  visiting.erase(module_id);
  done.insert(module_id);
  return {};
}

// Stops at the first fault. Optional dependencies must also exist in the catalog and match its
// version exactly as text, so "1.2" does not match "1.2.0".
oxv::Status validate_install_catalog(const std::vector<AgentPackageManifest>& catalog) {
  OXV_TRY_VOID(validate_agent_catalog(agent_catalog_nodes()));
  const ManifestById by_id = plan_catalog_map(catalog);
  if (by_id.size() < catalog.size()) return oxv::fail("module manifest ids must be unique");
  for (const auto& manifest : catalog) {
    for (const auto& dependency : manifest.dependencies) {
      const auto found = by_id.find(dependency.module_id);
      if (found == by_id.end()) {
        return oxv::fail(fmt::format("missing dependency {} required by {}", dependency.module_id, manifest.module_id));
      }
      if (dependency.version != found->second.version) {
        return oxv::fail(fmt::format("dependency version mismatch for {}: {} != {}", dependency.module_id,
                                     dependency.version, found->second.version));
      }
    }
    std::set<std::string> visiting, done;
    OXV_TRY_VOID(check_dependency_cycle(manifest.module_id, by_id, visiting, done));
  }
  return {};
}

// A preview that takes no lock itself, so the store may change before an install;
// agent_install_selected therefore accepts ids, not a finished plan.
oxv::Result<AgentInstallPlan> agent_install_plan(const ModuleStore& store, const std::vector<std::string>& selected) {
  return plan_compute(store, selected);
}

oxv::Result<AgentInstallResult> agent_install_selected(const ModuleStore& store, const std::vector<std::string>& selected) {
  // Held until return, so the plan and the receipts built from it belong to one locked span.
  OXV_TRY(auto guard, store.lock());
  OXV_TRY(AgentInstallPlan plan, plan_compute(store, selected));
  if (!plan.installable) {
    return oxv::fail(fmt::format("agent install plan is not installable: {}", plan_join(plan.compatibility_issues)));
  }
  const ManifestById by_id = plan_catalog_map(official_catalog());
  OXV_TRY(const InstalledModuleIndex index, store.installed_module_index());
  AgentInstallResult result;
  for (const auto& item : plan.items) {
    if (item.already_installed) {
      result.already_installed.push_back(item.module_id);
      continue;
    }
    const auto found = by_id.find(item.module_id);
    if (found == by_id.end()) return oxv::fail(fmt::format("missing manifest for {}", item.module_id));
    const AgentPackageManifest& manifest = found->second;
    // One market item still to be installed fails the whole call, and receipts gathered for
    // earlier items are dropped with `result`.
    if (manifest.distribution == ModuleDistribution::kMarket) {
      return oxv::fail(fmt::format(
          "{} requires a verified .oxvagent package; catalog metadata alone cannot install executable code",
          manifest.display_name));
    }
    InstalledModuleReceipt receipt;
    receipt.schema_version = "1.0.0";
    receipt.module_id = manifest.module_id;
    receipt.package_type = std::string(package_type_name(manifest.package_type));
    receipt.version = manifest.version;
    receipt.sha256 = manifest.sha256;
    receipt.source = "embedded_official";
    receipt.installed_at = now_ms();
    // Copied rather than read from the clock again, so both times are equal on a new receipt.
    receipt.last_used_at = receipt.installed_at;
    result.installed.push_back(std::move(receipt));
  }
  // Moved only after the loop, which reads `plan.items` by reference.
  result.plan = std::move(plan);
  return result;
}

}  // namespace module_market
