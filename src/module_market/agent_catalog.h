// The agent catalog: the agents a user can choose in a session, enable in a project or delegate to,
// fixed in code. Nodes form a tree through parent links; the checks every catalog must pass and the
// walks over the tree live here, with the two predicates other subsystems ask of it (is an id a known
// agent, is it a primary agent). Session commands, the agent framework, the run engine, agent views,
// project policies, admission checks and install plans call these.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "module_market/package_manifest.h"

namespace module_market {

enum class AgentCatalogNodeKind { kCoordinator, kAgent, kCollection };
const oxv::EnumWords<AgentCatalogNodeKind>& enum_words(oxv::Of<AgentCatalogNodeKind>);

struct AgentCatalogNode {
  std::string agent_id;  // for an agent or coordinator also the module id of its package
  std::string name;
  std::string description;
  AgentCatalogNodeKind node_kind = AgentCatalogNodeKind::kAgent;
  std::optional<MarketPackageType> package_type;  // none for a collection
  std::optional<std::string> primary_parent_id;   // none for a root
  std::vector<std::string> collection_ids;
  std::vector<std::string> capability_tags;
  ModuleDistribution distribution = ModuleDistribution::kBuiltIn;
  bool released = false;
  uint32_t sort_order = 0;  // among siblings

  // Keys in field order; package_type and primary_parent_id left out when none.
  oxv::Json to_json_value() const;
};

// A chain of 8 or more ancestors is refused.
inline constexpr std::size_t kMaxAgentCatalogDepth = 8;

// The four official agents in declaration order.
std::vector<AgentCatalogNode> official_agent_nodes();
// The catalog: the general, code and PPT agents first, then the others, each group in declaration order.
std::vector<AgentCatalogNode> agent_catalog_nodes();
// Whether a catalog node has this id, white space around it ignored.
bool is_known_agent_id(std::string_view agent_id);
// The general and the code agent (trimmed id); the PPT agent is not primary.
bool is_primary_agent(std::string_view agent_id);

// The first fault of a catalog: "agent catalog contains duplicate stable ids", "agent catalog node
// id/name cannot be empty", "collection <id> cannot carry a package", "executable node <id> is missing
// package_type", "agent catalog parent not found: <id>", a depth error, "agent catalog exceeds 8 levels".
oxv::Status validate_agent_catalog(const std::vector<AgentCatalogNode>& nodes);
// How many ancestors the node has: "agent catalog cycle detected at <id>", "agent catalog node not
// found: <id>".
oxv::Result<std::size_t> agent_node_depth(const std::vector<AgentCatalogNode>& nodes, std::string_view agent_id);
// Every node whose parent chain reaches `agent_id`; a walk ends at a root, an unknown node or a node it
// has already visited, so a damaged catalog cannot loop.
std::set<std::string> agent_descendants(const std::vector<AgentCatalogNode>& nodes, std::string_view agent_id);

}  // namespace module_market
