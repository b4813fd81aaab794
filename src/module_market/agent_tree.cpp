/*
 * Joins the fixed catalog with what the module store knows (installed modules, project policy,
 * revocations and pins) into two views, one for display and one for delegation. Both read the
 * store afresh and return the first error they meet instead of a partial view. The pins file is
 * the one thing written here, by agent_pin, which holds the store lock from reading to writing. A
 * missing pins file stands for the default pins, and it first appears when a pin is changed.
 */
#include "module_market/agent_tree.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "module_market/official_catalog.h"

namespace module_market {

namespace fsys = std::filesystem;

// The tree fields go into the same flat object as the catalog keys, so a new field here must not
// reuse a catalog key or it would overwrite it.
oxv::Json AgentTreeNode::to_json_value() const {
  oxv::Json out = node.to_json_value();
  out["depth"] = depth;
  out["installed"] = installed;
  out["project_enabled"] = project_enabled;
  out["pinned"] = pinned;
  out["installed_descendant_count"] = installed_descendant_count;
  out["enabled_descendant_count"] = enabled_descendant_count;
  return out;
}

oxv::Json AgentTreeResult::to_json_value() const {
  oxv::Json list = oxv::Json::array();
  for (const auto& node : nodes) list.push_back(node.to_json_value());
  return {{"schema_version", schema_version},
          {"catalog_revision", catalog_revision},
          {"nodes", std::move(list)},
          {"pinned_agent_ids", pinned_agent_ids},
          {"recent_agent_ids", recent_agent_ids}};
}

oxv::Json AgentPins::to_json_value() const { return {{"schema_version", schema_version}, {"agent_ids", agent_ids}}; }

// load_agent_pins decodes with this record, so a pins file without schema_version is an error
// there and does not fall back to the default pins.
const oxv::Record<AgentPins>& record_fields(oxv::Of<AgentPins>) {
  using P = AgentPins;
  static const oxv::Record<P> record("AgentPins", {}, oxv::required("schema_version", &P::schema_version),
                                     oxv::defaulted("agent_ids", &P::agent_ids));
  return record;
}

// The reason key appears just for an unavailable agent, and the parent key just for a node that
// has a parent.
oxv::Json AgentDelegateNode::to_json_value() const {
  oxv::Json out = {{"agent_id", agent_id}, {"name", name}, {"node_kind", oxv::encode(node_kind)}};
  if (primary_parent_id) out["primary_parent_id"] = *primary_parent_id;
  out["available"] = available;
  if (unavailable_reason) out["unavailable_reason"] = *unavailable_reason;
  return out;
}

oxv::Json AgentDelegateTreeResult::to_json_value() const {
  oxv::Json list = oxv::Json::array();
  for (const auto& node : nodes) list.push_back(node.to_json_value());
  return {{"project_id", project_id}, {"nodes", std::move(list)}};
}

fsys::path agent_pins_path(const ModuleStore& store) { return store.root() / "state" / std::string(kAgentPinsFile); }

// The order counts: the first id is the front pin, the same end at which agent_pin inserts.
AgentPins default_agent_pins() {
  return {"1.0.0", {"com.oxvantis.agent.ppt", "com.oxvantis.agent.code", "com.oxvantis.agent.general"}};
}

oxv::Result<AgentPins> load_agent_pins(const ModuleStore& store) {
  const fsys::path path = agent_pins_path(store);
  std::error_code ec;
  // A path that cannot be examined also counts as no file, because the error code is not looked
  // at.
  if (!fsys::is_regular_file(path, ec)) return default_agent_pins();
  auto bytes = oxv::fs::read_file(path);
  if (!bytes) {
    // Reached when the file disappears between the check above and the read.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("not_found");
    return oxv::fail(fmt::format("failed to read {}: {}", path.string(), bytes.error().cause));
  }
  auto decoded = oxv::decode_text<AgentPins>(*bytes);
  // A damaged file is reported and not replaced by the defaults, so agent_pin stops here too and
  // leaves the file as it is.
  if (!decoded) return oxv::fail(fmt::format("failed to decode {}: {}", path.string(), decoded.error()));
  return decoded;
}

oxv::Result<AgentTreeResult> agent_tree(const ModuleStore& store, const std::optional<std::string>& project_id) {
  const std::vector<AgentCatalogNode> nodes = agent_catalog_nodes();
  OXV_TRY_VOID(validate_agent_catalog(nodes));
  OXV_TRY(const InstalledModuleIndex index, store.installed_module_index());
  std::set<std::string, std::less<>> enabled;
  // Without a project the enabled set stays empty, so the nodes show as not enabled and the
  // enabled counts are 0.
  if (project_id) {
    OXV_TRY(const auto policy, store.project_policy_get(*project_id));
    enabled.insert(policy.policy.enabled_agent_ids.begin(), policy.policy.enabled_agent_ids.end());
  }
  OXV_TRY(const AgentPins pins, load_agent_pins(store));
  const std::set<std::string, std::less<>> pinned(pins.agent_ids.begin(), pins.agent_ids.end());

  AgentTreeResult result;
  for (const auto& node : nodes) {
    AgentTreeNode tree;
    tree.node = node;
    auto depth = agent_node_depth(nodes, node.agent_id);
    // The catalog passed validation above, which walks the same chains, so the fallback of 0 is
    // not expected to be used.
    tree.depth = depth ? *depth : 0;
    tree.installed = index.contains(node.agent_id);
    tree.project_enabled = enabled.contains(node.agent_id);
    tree.pinned = pinned.contains(node.agent_id);
    // The node itself is not among its descendants, so its own state does not add to these counts.
    for (const auto& descendant : agent_descendants(nodes, node.agent_id)) {
      if (index.contains(descendant)) ++tree.installed_descendant_count;
      if (enabled.contains(descendant)) ++tree.enabled_descendant_count;
    }
    result.nodes.push_back(std::move(tree));
  }
  // Ids are unique after validation, so the last comparison settles every tie and the order does
  // not depend on the catalog's. The four official agents share depth 0 and come out by sort
  // order: general 10, code 15, PPT 20, converter 50.
  std::stable_sort(result.nodes.begin(), result.nodes.end(), [](const AgentTreeNode& a, const AgentTreeNode& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.node.sort_order != b.node.sort_order) return a.node.sort_order < b.node.sort_order;
    return a.node.agent_id < b.node.agent_id;
  });
  // Keeps the order of the pins file, not that of the tree. Ids the catalog does not know are left
  // out of the answer but stay in the file.
  for (const auto& id : pins.agent_ids) {
    if (is_known_agent_id(id)) result.pinned_agent_ids.push_back(id);
  }
  // Hashes the plain catalog nodes in catalog order, without installed, enabled or pinned state,
  // so the revision stays the same when a user installs or pins something.
  oxv::Json list = oxv::Json::array();
  for (const auto& node : nodes) list.push_back(node.to_json_value());
  try {
    result.catalog_revision = sha256_hex(oxv::json::compact(list));
  } catch (const std::exception&) {
    // Text that cannot be written as UTF-8 JSON leaves the revision unknown.
    result.catalog_revision = "invalid";
  }
  return result;
}

oxv::Result<std::vector<std::string>> agent_pin(const ModuleStore& store, std::string_view agent_id, bool pinned) {
  // The guard lives until the function returns, so two callers cannot both read the old list and
  // lose one of the changes.
  OXV_TRY(auto guard, store.lock());
  const std::string id(oxv::text::trim(agent_id));
  const auto nodes = agent_catalog_nodes();
  if (std::none_of(nodes.begin(), nodes.end(), [&](const AgentCatalogNode& node) { return node.agent_id == id; })) {
    return oxv::fail(fmt::format("unknown agent_id: {}", id));
  }
  // Without a file the change applies to the defaults: pinning the converter first gives
  // converter, PPT, code, general.
  OXV_TRY(AgentPins pins, load_agent_pins(store));
  // Removing before inserting avoids duplicates and turns a repeated pin into a move to the front:
  // PPT, code, general becomes general, PPT, code when general is pinned.
  std::erase(pins.agent_ids, id);
  if (pinned) pins.agent_ids.insert(pins.agent_ids.begin(), id);
  // Cuts at the tail, so a new pin on a full list of 24 drops the last one.
  if (pins.agent_ids.size() > kMaxAgentPins) pins.agent_ids.resize(kMaxAgentPins);
  OXV_TRY_VOID(write_json_atomic(agent_pins_path(store), pins.to_json_value()));
  return pins.agent_ids;
}

oxv::Result<AgentDelegateTreeResult> agent_delegate_tree(const ModuleStore& store, std::string_view project_id) {
  OXV_TRY(const auto policy, store.project_policy_get(project_id));
  const std::set<std::string, std::less<>> enabled(policy.policy.enabled_agent_ids.begin(),
                                                   policy.policy.enabled_agent_ids.end());
  OXV_TRY(const InstalledModuleIndex index, store.installed_module_index());
  OXV_TRY(const ModuleRevocationList revocations, store.load_revocations());
  AgentDelegateTreeResult result;
  result.project_id = policy.policy.project_id;
  for (const auto& node : agent_catalog_nodes()) {
    // A collection carries no package, so there is nothing in it to hand work to.
    if (node.node_kind == AgentCatalogNodeKind::kCollection) continue;
    AgentDelegateNode out;
    out.agent_id = node.agent_id;
    out.name = node.name;
    out.node_kind = node.node_kind;
    out.primary_parent_id = node.primary_parent_id;
    // Two revocation actions make an agent unavailable for delegation; a record with another
    // action does not count here.
    const bool revoked = std::any_of(revocations.records.begin(), revocations.records.end(), [&](const auto& record) {
      return record.module_id == node.agent_id && (record.action == ModuleRevocationAction::kBlockNewRuns ||
                                                   record.action == ModuleRevocationAction::kStopRunning);
    });
    // The first reason that fits is given: an agent that is both missing and revoked reads
    // "not_installed".
    if (!index.contains(node.agent_id)) {
      out.unavailable_reason = "not_installed";
    } else if (!enabled.contains(node.agent_id)) {
      out.unavailable_reason = "not_enabled_for_project";
    } else if (revoked) {
      out.unavailable_reason = "revoked";
    }
    // Derived from the reason, so an available node cannot carry one.
    out.available = !out.unavailable_reason;
    result.nodes.push_back(std::move(out));
  }
  // Ordered by id and not by catalog order, which puts code before the format converter, then
  // general and PPT.
  std::stable_sort(result.nodes.begin(), result.nodes.end(),
                   [](const AgentDelegateNode& a, const AgentDelegateNode& b) { return a.agent_id < b.agent_id; });
  return result;
}

}  // namespace module_market
