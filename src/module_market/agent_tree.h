// The agent tree the front end shows (every catalog node with its depth, whether it is installed,
// enabled in a project and pinned, and how many of its descendants are), the user's pinned agents
// ("state/agent-pins.json" of the store) and a project's delegation view (for each agent whether a run
// of the project may hand work to it, and why not). Trees are computed on every call; only the pins are
// stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "module_market/agent_catalog.h"
#include "module_market/store.h"

namespace module_market {

inline constexpr std::string_view kAgentPinsFile = "agent-pins.json";
inline constexpr std::size_t kMaxAgentPins = 24;

struct AgentTreeNode {
  AgentCatalogNode node;
  uint64_t depth = 0;
  bool installed = false;
  bool project_enabled = false;
  bool pinned = false;
  uint64_t installed_descendant_count = 0;
  uint64_t enabled_descendant_count = 0;

  // The catalog node's keys, then the tree fields.
  oxv::Json to_json_value() const;
};

struct AgentTreeResult {
  std::string schema_version = "1.0.0";
  std::string catalog_revision;
  std::vector<AgentTreeNode> nodes;
  std::vector<std::string> pinned_agent_ids;
  std::vector<std::string> recent_agent_ids;  // nothing records recent agents: always empty

  oxv::Json to_json_value() const;
};

// schema_version is required, agent_ids defaults to empty, unknown keys are ignored.
struct AgentPins {
  std::string schema_version;
  std::vector<std::string> agent_ids;

  oxv::Json to_json_value() const;
};
const oxv::Record<AgentPins>& record_fields(oxv::Of<AgentPins>);

struct AgentDelegateNode {
  std::string agent_id;
  std::string name;
  AgentCatalogNodeKind node_kind = AgentCatalogNodeKind::kAgent;
  std::optional<std::string> primary_parent_id;
  bool available = false;
  std::optional<std::string> unavailable_reason;  // "not_installed", "not_enabled_for_project", "revoked"

  oxv::Json to_json_value() const;
};

struct AgentDelegateTreeResult {
  std::string project_id;
  std::vector<AgentDelegateNode> nodes;

  oxv::Json to_json_value() const;
};

// "<store root>/state/agent-pins.json".
std::filesystem::path agent_pins_path(const ModuleStore& store);
// The pins without a file: the PPT, code and general agents.
AgentPins default_agent_pins();

// Nodes sorted by depth, sort order, then id; the pins that name catalog agents. No lock taken.
oxv::Result<AgentTreeResult> agent_tree(const ModuleStore& store, const std::optional<std::string>& project_id);
// The default pins when no regular file is there; "not_found", "failed to read <path>: <cause>",
// "failed to decode <path>: <message>".
oxv::Result<AgentPins> load_agent_pins(const ModuleStore& store);
// Under the store lock: the trimmed id must be a catalog node ("unknown agent_id: <id>"); removes it,
// puts it first when pinning, keeps 24, writes the file. The new list.
oxv::Result<std::vector<std::string>> agent_pin(const ModuleStore& store, std::string_view agent_id, bool pinned);
// Every node that is not a collection, by id: not installed, not enabled, revoked or available.
oxv::Result<AgentDelegateTreeResult> agent_delegate_tree(const ModuleStore& store, std::string_view project_id);

}  // namespace module_market
