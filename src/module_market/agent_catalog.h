// The agent catalog: the agents a user can choose for a session, fixed in code, and the two
// predicates other subsystems ask of it (is an id a known agent, is it a primary agent). The session
// commands, the agent framework and the run engine call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace module_market {

struct AgentCatalogNode {
  std::string agent_id;
  std::string name;
  std::string description;
  std::string node_kind;                    // "coordinator", "agent" or "collection"
  std::optional<std::string> package_type;  // none for a collection
  std::optional<std::string> primary_parent_id;
  std::vector<std::string> collection_ids;
  std::vector<std::string> capability_tags;
  std::string distribution;  // "built_in" or "market"
  bool released = false;
  uint32_t sort_order = 0;
};

// The four official agents in declaration order.
std::vector<AgentCatalogNode> official_agent_nodes();
// The catalog: the general, code and PPT agents first, then the others, each group in declaration order.
std::vector<AgentCatalogNode> agent_catalog_nodes();
// Whether a catalog node has this id, white space around it ignored.
bool is_known_agent_id(std::string_view agent_id);
// The general and the code agent (trimmed id).
bool is_primary_agent(std::string_view agent_id);

}  // namespace module_market
