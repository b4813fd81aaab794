// Every tool the agent can call in this process (built-in tools, in-process plugin tools and tool
// providers such as the MCP host whose tool sets change on their own), and the questions a run and the
// user interface ask of them: which tools exist under unique names, which one a run may use, what the
// model and the prompt are told, the tool catalog, and the settling of one tool call into its
// tool-result message. The plugin host owns the shared registry behind its lock; runs use a pinned copy.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tool_context.h"
#include "agent/tool_grants.h"
#include "agent_records/message.h"
#include "common/json.h"

namespace agent::registry {

using ToolPtr = std::shared_ptr<const tool::Tool>;

// A source of tools whose list changes between snapshots. snapshot is called from any thread; the
// provider guards its own state.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  virtual std::vector<ToolPtr> snapshot() const = 0;
};

struct ToolSnapshot {
  // Tools whose name no other tool carries, in snapshot order.
  std::vector<ToolPtr> tools;
  // Names carried by two or more tools; none of those tools is in `tools`.
  std::set<std::string, std::less<>> conflicts;
};

struct ToolLookup {
  enum class Kind { found, conflict, not_found };
  Kind kind = Kind::not_found;
  ToolPtr tool;  // set only when found
};

struct CapabilityStatus {
  std::string capability;
  bool available = false;
  std::optional<std::string> unavailable_reason;

  // {"capability","available","unavailable_reason"}; the reason is left out when available.
  oxv::Json to_json() const;
  bool operator==(const CapabilityStatus&) const = default;
};

struct ToolCatalogEntry {
  tool::ToolDescriptor descriptor;
  bool enabled = false;
  std::optional<std::string> unavailable_reason;

  // The descriptor's keys, then "enabled" and (when disabled) "unavailable_reason".
  oxv::Json to_json() const;
};

struct ToolCatalogResult {
  std::string schema_version;
  std::string agent_id;
  std::string project_id;
  AgentMode mode = AgentMode::read_only;
  std::vector<std::string> capabilities;
  std::vector<ToolCatalogEntry> tools;
  std::vector<std::string> conflicts;
  std::vector<CapabilityStatus> capability_status;

  oxv::Json to_json() const;
};

inline constexpr std::string_view kReasonAgentToolRemoved = "agent_tool_removed";
// How many MCP aliases a refusal of an unknown alias lists.
inline constexpr std::size_t kMcpAliasHelpLimit = 24;

// Copying a registry copies its lists; the tool and provider objects are shared. Every query takes a
// fresh snapshot, so provider tools that appear or vanish are seen at once. No operation locks.
class ToolRegistry {
 public:
  ToolRegistry() = default;

  // The built-in tools, in registration order.
  void register_tool(ToolPtr tool);
  void register_provider(std::shared_ptr<const ToolProvider> provider);
  // True when entries holding this same provider object were removed.
  bool unregister_provider(const std::shared_ptr<const ToolProvider>& provider);
  // Replaces any list already held for the plugin id.
  void register_plugin_tools(std::string plugin_id, std::vector<ToolPtr> tools);
  // The number of tools that were held for the plugin id.
  std::size_t unregister_plugin_tools(std::string_view plugin_id);
  // A pinned copy leaves out the tools of providers that are draining.
  void exclude_provider(std::string provider_module_id);

  ToolSnapshot snapshot() const;
  ToolLookup lookup(std::string_view name) const;

  // "agent_tool_removed", a grant denial, or the danger's allowance reason; none when usable.
  static std::optional<std::string_view> unavailable_reason_with_surface(const tool::Tool& tool,
                                                                         const tool::AllowRequirements& allowances,
                                                                         const ToolGrantPolicy& grants,
                                                                         const AgentToolSurface& surface);
  static bool is_usable(const tool::Tool& tool, const tool::AllowRequirements& allowances,
                        const ToolGrantPolicy& grants, const AgentToolSurface& surface);

  // Whether the call may run in a parallel batch of reads; the arguments play no part.
  bool is_safe_read_call(std::string_view name, const tool::AllowRequirements& allowances,
                         const ToolGrantPolicy& grants, const AgentToolSurface& surface) const;

  // Unknown or conflicting names give the arguments back unchanged.
  agent_records::tool::ToolResult<oxv::Json> prepare_args(std::string_view tool_call_id, std::string_view name, oxv::Json args,
                                           const tool::ToolContext& context) const;

  // Never fails: refusals and tool errors become the content of the tool-result message.
  agent_records::message::AgentMessage settle_with_surface(std::string_view tool_call_id, std::string_view name, oxv::Json args,
                                            const tool::AllowRequirements& allowances, const ToolGrantPolicy& grants,
                                            const AgentToolSurface& surface,
                                            const tool::ToolContext& context) const;

  // One line "- name  description" per usable tool, in snapshot order.
  std::string describe_with_surface(const tool::AllowRequirements& allowances, const ToolGrantPolicy& grants,
                                    const AgentToolSurface& surface) const;
  // The chat request's tool definitions for the usable tools, in snapshot order.
  std::vector<oxv::Json> materialize_with_surface(const tool::AllowRequirements& allowances,
                                                  const ToolGrantPolicy& grants,
                                                  const AgentToolSurface& surface) const;

  static std::vector<CapabilityStatus> capability_status(std::span<const ToolPtr> tools,
                                                         const tool::AllowRequirements& allowances,
                                                         const ToolGrantPolicy& grants,
                                                         const AgentToolSurface& surface);

  ToolCatalogResult catalog_with_grants(std::string_view project_id, std::string_view agent_id, AgentMode mode,
                                        bool web_allowed, const ToolGrantPolicy& grants) const;

  std::vector<tool::NormalizedToolMetadata> normalized_catalog() const;

 private:
  std::vector<ToolPtr> tools_;
  std::vector<std::shared_ptr<const ToolProvider>> providers_;
  // Plugin id order: a stable order for the snapshot.
  std::map<std::string, std::vector<ToolPtr>, std::less<>> plugin_tools_;
  std::set<std::string, std::less<>> excluded_providers_;
};

// The allowance a danger level needs, with the reason text when the allowances lack it.
std::optional<std::string_view> danger_disabled_reason(tool::Danger danger, const tool::AllowRequirements& allowances);

}  // namespace agent::registry
