// The two per-run filters besides the danger allowances that decide whether a run may use a tool: the
// project's grants (which tool names and which providers, with their digests, it admits) and the agent's
// tool surface (which tools the composed agent hides, plus the write and process tools of a read-only
// run); and the run mode those allowances follow from. The tool registry combines them; the module
// market, the agent-run command, the run loop and delegation build them.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tool.h"
#include "agent_records/capability.h"

namespace agent::registry {

enum class AgentMode { read_only, automatic, full };

// Trimmed "auto" or "full" (exact case); anything else is read only.
AgentMode agent_mode_from_str_or_default(std::string_view text);
// "read_only", "auto", "full".
std::string_view agent_mode_name(AgentMode mode);

// The allowances a mode gives: write, bash and delegate outside read only, plan always, web as given.
tool::AllowRequirements allowances_for_mode(AgentMode mode, bool web_allowed);

inline constexpr std::string_view kReasonToolNotAllowed = "tool_not_allowed";
inline constexpr std::string_view kReasonProviderNotAllowed = "provider_not_allowed";
inline constexpr std::string_view kReasonProviderDigestMismatch = "provider_digest_mismatch";

using ProviderGrant = std::pair<std::string, std::string>;  // (provider id, digest)

struct ToolGrantPolicy {
  // Absent: every tool name is granted.
  std::optional<std::set<std::string, std::less<>>> allowed_tools;
  bool restrict_providers = false;
  // Provider id to expected digest; an empty digest admits any.
  std::map<std::string, std::string, std::less<>> allowed_providers;

  // The built-in providers, then each locked module under its own id and as "mcp:" + id.
  static ToolGrantPolicy for_project(std::span<const std::string> tool_names,
                                     std::span<const ProviderGrant> module_providers);
  // Adds the user's own MCP servers: only ids in "mcp:user." with 64-byte digests.
  static ToolGrantPolicy with_user_mcp_providers(ToolGrantPolicy policy, std::span<const ProviderGrant> grants);

  // None when the policy admits the tool.
  std::optional<std::string_view> denial_reason(const tool::Tool& tool) const;
};

struct AgentToolSurface {
  // In order, without duplicates.
  std::vector<std::string> tools_remove;

  static AgentToolSurface from_composed(const capability::ComposedAgentCapability& composed);
  bool hides(std::string_view name) const;
  // The parent's removals, then the child's that are new: a child never sees what its parent hides.
  static std::vector<std::string> child_effective_removes(const AgentToolSurface& parent,
                                                          const AgentToolSurface& child);
};

}  // namespace agent::registry

namespace agent::code_mode {

// The write, process and delegation tools a read-only run hides, in order.
std::span<const std::string_view> readonly_removed_tools();

// Unchanged unless read_only; then the list above is appended, skipping names already hidden.
registry::AgentToolSurface apply_readonly_surface(registry::AgentToolSurface surface, bool read_only);

}  // namespace agent::code_mode
