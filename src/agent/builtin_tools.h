// What every tool built into the application answers about itself beyond its id and level: its own class,
// permissions, capabilities, progress support, output schema and provider where they differ from the
// defaults of the Tool interface, and the rules of the tool that wraps one tool of a connected MCP server.
// Built-in tools derive from BuiltinTool so that their descriptors come from this one table; the tool
// registry, grant policy, approval logic and the front end's permission plan read those descriptors.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"

namespace agent::tool {

struct BuiltinToolTraits {
  std::string_view id;
  Danger level = Danger::safe;
  // Each set field replaces the default the interface derives from the id and level.
  std::optional<ToolDangerClass> own_class;
  std::optional<std::vector<std::string_view>> own_permissions;
  std::optional<std::vector<std::string_view>> own_capabilities;
  std::optional<bool> own_progress;
  // The tool supplies its own output schema (the file-management tools).
  bool own_output_schema = false;
  // Empty: the default provider.
  std::string_view own_provider;
};

// Every built-in tool, in the order of the tool families.
std::span<const BuiltinToolTraits> builtin_tool_traits();

// Null when `id` is not a built-in tool.
const BuiltinToolTraits* find_builtin_tool(std::string_view id);

// The provider of the two MCP management tools.
inline constexpr std::string_view kCoreMcpProvider = "com.oxvantis.core.mcp";

// A built-in tool: id, level and every override come from its row of the table. The tool itself gives
// its description, parameter schema and execution, and its output schema where its row says so.
class BuiltinTool : public Tool {
 public:
  // An id missing from the table (a programming error, caught by the table's test) gives a level-0 tool
  // with every default.
  explicit BuiltinTool(std::string_view id);

  std::string name() const override;
  Danger danger() const override;
  std::string provider_module_id() const override;
  std::vector<std::string> capabilities() const override;
  std::vector<std::string> permissions() const override;
  ToolDangerClass danger_class() const override;
  bool supports_progress() const override;

  const BuiltinToolTraits& traits() const { return traits_; }

 private:
  std::string id_;
  BuiltinToolTraits traits_;
};

// ---- Tools of a connected MCP server ----------------------------------------------------------------

// The browser tool pack's server: its tools need the web allowance and carry the browser permissions.
inline constexpr std::string_view kBrowserToolPack = "com.oxvantis.tool.browser";

// How the MCP host classes one wrapped tool: a read-only policy, or one that asks or is trusted.
enum class McpToolAccess { read_only, external_side_effect };

Danger mcp_tool_danger(McpToolAccess access);
ToolDangerClass mcp_tool_danger_class(McpToolAccess access);
// Decided by the tool's server id (not its provider: a market plugin may own any server).
std::vector<std::string> mcp_tool_permissions(std::string_view server_id, Danger danger);
std::vector<std::string> mcp_tool_capabilities(std::string_view server_id, std::string_view remote_tool);
AllowRequirements mcp_tool_allow_requirements(std::string_view server_id);

}  // namespace agent::tool
