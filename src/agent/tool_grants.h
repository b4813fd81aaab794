// The two per-run filters besides the danger allowances that decide whether a run may use a tool: the
// project's grants (which tool names and which providers, with their digests, it admits) and the agent's
// tool surface (which tools the composed agent hides, plus the write and process tools of a read-only
// run); and the run mode those allowances follow from. The tool registry combines them; the module
// market, the agent-run command, the run loop and delegation build them.
#pragma once
#include <functional>
#include <map>
#include <memory>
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

// The provider grants of the user's own MCP servers as the MCP host holds them at the moment of the call.
using UserMcpProviderSource = std::function<std::vector<ProviderGrant>()>;

struct ToolGrantPolicy {
  // Absent: every tool name is granted.
  std::optional<std::set<std::string, std::less<>>> allowed_tools;
  bool restrict_providers = false;
  // Provider id to expected digest; an empty digest admits any.
  std::map<std::string, std::string, std::less<>> allowed_providers;
  // Where a restricting policy reads the user's MCP servers again. A run can save and connect a
  // server it did not know at its start (or change one it knew, and with it the digest); a grant
  // taken only at the start would refuse that server's tools for the rest of the run.
  std::shared_ptr<const UserMcpProviderSource> user_mcp_source;

  // The built-in providers, then each locked module under its own id and as "mcp:" + id.
  static ToolGrantPolicy for_project(std::span<const std::string> tool_names,
                                     std::span<const ProviderGrant> module_providers);
  // Adds the user's own MCP servers: only ids in "mcp:user." with 64-byte digests.
  static ToolGrantPolicy with_user_mcp_providers(ToolGrantPolicy policy, std::span<const ProviderGrant> grants);
  // The same with the grants `source` gives now, keeping the source for
  // with_current_user_mcp_providers. An unrestricted policy needs neither and comes back unchanged.
  static ToolGrantPolicy with_user_mcp_source(ToolGrantPolicy policy, UserMcpProviderSource source);
  // The user's MCP servers as the source names them now, in place of the ones this policy holds (a
  // removed server loses its grant, a changed one keeps only its new digest). Unchanged without a source.
  ToolGrantPolicy with_current_user_mcp_providers() const;

  // None when the policy admits the tool.
  std::optional<std::string_view> denial_reason(const tool::Tool& tool) const;
  // The same for a tool known only by its name and the provider id and digest it will report.
  std::optional<std::string_view> denial_reason(std::string_view name, std::string_view provider_id,
                                                const std::optional<std::string>& digest) const;
};

struct AgentToolSurface {
  // In order, without duplicates.
  std::vector<std::string> tools_remove;

  static AgentToolSurface from_composed(const agent_records::capability::ComposedAgentCapability& composed);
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
