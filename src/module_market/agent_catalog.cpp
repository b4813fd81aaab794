/*
 * Holds the fixed agent list, the rules a catalog must pass and the walks over its parent links.
 * The list is built anew on each call and handed out by value, so nothing here is shared or needs
 * a lock. Nodes refer to their parent by id alone, so the walks look ids up one step at a time
 * with a linear search. The validator relies on the depth walk to find cycles, while the
 * descendant walk guards itself and also ends on a catalog that was not validated.
 */
#include "module_market/agent_catalog.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/text.h"

namespace module_market {

namespace {

// Sets kind and package type together, because validate_agent_catalog refuses a node that is not a
// collection and has no package type. The parent and the collection ids stay empty, so a node made
// here is a root at depth 0.
AgentCatalogNode catalog_agent(std::string id, std::string name, std::string description,
                               ModuleDistribution distribution, bool released, uint32_t sort_order,
                               std::vector<std::string> tags) {
  AgentCatalogNode node;
  node.agent_id = std::move(id);
  node.name = std::move(name);
  node.description = std::move(description);
  node.node_kind = AgentCatalogNodeKind::kAgent;
  node.package_type = MarketPackageType::kAgent;
  node.capability_tags = std::move(tags);
  node.distribution = distribution;
  node.released = released;
  node.sort_order = sort_order;
  return node;
}

// Compares the id as given, without trimming. It decides which group a node falls into, not its
// place within the group.
bool catalog_is_front_agent(std::string_view id) {
  return id == "com.oxvantis.agent.general" || id == "com.oxvantis.agent.code" || id == "com.oxvantis.agent.ppt";
}

// The returned pointer points into `nodes` and dies with that vector. With duplicate ids the first
// one wins.
const AgentCatalogNode* catalog_find(const std::vector<AgentCatalogNode>& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node.agent_id == id) return &node;
  }
  return nullptr;
}

}  // namespace

const oxv::EnumWords<AgentCatalogNodeKind>& enum_words(oxv::Of<AgentCatalogNodeKind>) {
  static const oxv::EnumWords<AgentCatalogNodeKind> words{
      {AgentCatalogNodeKind::kCoordinator, "coordinator"},
      {AgentCatalogNodeKind::kAgent, "agent"},
      {AgentCatalogNodeKind::kCollection, "collection"},
  };
  return words;
}

// agent_tree hashes this output for its catalog revision, so a changed key or value format here
// changes the revision even when the agents stay the same.
oxv::Json AgentCatalogNode::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["agent_id"] = agent_id;
  out["name"] = name;
  out["description"] = description;
  out["node_kind"] = oxv::encode(node_kind);
  if (package_type) out["package_type"] = oxv::encode(*package_type);
  if (primary_parent_id) out["primary_parent_id"] = *primary_parent_id;
  out["collection_ids"] = collection_ids;
  out["capability_tags"] = capability_tags;
  out["distribution"] = oxv::encode(distribution);
  out["released"] = released;
  out["sort_order"] = sort_order;
  return out;
}

// The gaps between the sort orders (10, 15, 20, 50) leave room to put an agent between two others
// without renumbering.
std::vector<AgentCatalogNode> official_agent_nodes() {
  constexpr auto kBuiltIn = ModuleDistribution::kBuiltIn;
  return {
      catalog_agent("com.oxvantis.agent.general", "通用", "轻量通用任务协调与执行", kBuiltIn, true, 10,
                    {"reasoning", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.code", "Code", "OpenCode 风格的代码理解、修改、调试、测试与评审", kBuiltIn,
                    true, 15, {"code", "repository", "debug", "testing", "review", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.ppt", "PPT", "演示文稿策划、生成、编辑与审查", kBuiltIn, true, 20,
                    {"office", "slides", "pptd", "vision", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.format.converter", "格式转换工具箱",
                    "工程候选公测：探测并转换 GLB/GLTF、UDBX、3D Tiles 等空间/三维格式，产物写入项目工作区",
                    ModuleDistribution::kMarket, false, 50,
                    {"format_conversion", "spatial", "udbx", "glb", "tool_calling"}),
  };
}

std::vector<AgentCatalogNode> agent_catalog_nodes() {
  auto nodes = official_agent_nodes();
  // A stable partition keeps the declared order inside both groups, which a plain partition does
  // not promise.
  std::stable_partition(nodes.begin(), nodes.end(),
                        [](const AgentCatalogNode& n) { return catalog_is_front_agent(n.agent_id); });
  return nodes;
}

bool is_known_agent_id(std::string_view agent_id) {
  // The temporary catalog lives until the end of this expression, so the pointer may be compared
  // with null here but not kept.
  return catalog_find(agent_catalog_nodes(), oxv::text::trim(agent_id)) != nullptr;
}

// Compares with literals instead of asking the catalog, so a renamed id has to be changed here as
// well as in the list and in catalog_is_front_agent.
bool is_primary_agent(std::string_view agent_id) {
  const std::string_view id = oxv::text::trim(agent_id);
  return id == "com.oxvantis.agent.general" || id == "com.oxvantis.agent.code";
}

oxv::Status validate_agent_catalog(const std::vector<AgentCatalogNode>& nodes) {
  std::set<std::string_view> ids;
  // The set holds views into the strings of `nodes`, which stay put while this function runs.
  for (const auto& node : nodes) ids.insert(node.agent_id);
  // Ids a, b, a give a set of 2 for 3 nodes. This comes first because the later lookups by id
  // would stop at the first of two equal ids.
  if (ids.size() < nodes.size()) return oxv::fail("agent catalog contains duplicate stable ids");
  for (const auto& node : nodes) {
    if (oxv::text::trim(node.agent_id).empty() || oxv::text::trim(node.name).empty()) {
      return oxv::fail("agent catalog node id/name cannot be empty");
    }
    // A coordinator counts as executable here, so it needs a package type just as an agent does.
    const bool collection = node.node_kind == AgentCatalogNodeKind::kCollection;
    if (collection && node.package_type) {
      return oxv::fail(fmt::format("collection {} cannot carry a package", node.agent_id));
    }
    if (!collection && !node.package_type) {
      return oxv::fail(fmt::format("executable node {} is missing package_type", node.agent_id));
    }
    // A node that names itself as parent passes this test and is caught as a cycle by the depth
    // walk below.
    if (node.primary_parent_id && !ids.contains(*node.primary_parent_id)) {
      return oxv::fail(fmt::format("agent catalog parent not found: {}", *node.primary_parent_id));
    }
    OXV_TRY(const std::size_t depth, agent_node_depth(nodes, node.agent_id));
    // Depth counts ancestors, so a depth of 7 is the eighth level and passes, while 8 is refused.
    if (depth >= kMaxAgentCatalogDepth) {
      return oxv::fail(fmt::format("agent catalog exceeds {} levels", kMaxAgentCatalogDepth));
    }
  }
  return {};
}

oxv::Result<std::size_t> agent_node_depth(const std::vector<AgentCatalogNode>& nodes, std::string_view agent_id) {
  std::set<std::string, std::less<>> visited;
  std::size_t depth = 0;
  std::string current(agent_id);
  while (true) {
    // The id is noted before it is looked up, so the walk ends after visiting each node at most
    // once. For a with parent b and b with parent a, the third step meets a again and reports it.
    if (!visited.insert(current).second) return oxv::fail(fmt::format("agent catalog cycle detected at {}", current));
    const AgentCatalogNode* node = catalog_find(nodes, current);
    if (node == nullptr) return oxv::fail(fmt::format("agent catalog node not found: {}", current));
    if (!node->primary_parent_id) return depth;
    ++depth;
    current = *node->primary_parent_id;
  }
}

// Nodes know their parents but not their children, so this climbs from each node and keeps those
// that meet `agent_id` on the way.
std::set<std::string> agent_descendants(const std::vector<AgentCatalogNode>& nodes, std::string_view agent_id) {
  std::set<std::string> out;
  for (const auto& node : nodes) {
    std::set<std::string_view> visited;
    // Starting at the parent keeps a node of a proper tree from counting as its own descendant.
    std::optional<std::string_view> parent = node.primary_parent_id;
    while (parent && visited.insert(*parent).second) {
      if (*parent == agent_id) {
        out.insert(node.agent_id);
        break;
      }
      const AgentCatalogNode* up = catalog_find(nodes, *parent);
      if (up == nullptr) break;
      parent = up->primary_parent_id;
    }
  }
  return out;
}

}  // namespace module_market
