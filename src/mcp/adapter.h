// The agent tool that stands for one exposed remote MCP tool: its description and metadata follow from
// the tool's approval policy and server; a call asks the user where the policy wants it (with the offer to
// approve every tool of a user's own server), runs through the manager with the run's cancel token and
// progress, and comes back converted and redacted.
#pragma once
#include <memory>

#include "agent/tool_registry.h"
#include "mcp/state.h"

namespace mcp::manager {
class McpManager;
}

namespace mcp::adapter {

inline constexpr std::string_view kBrowserServerId = "com.oxvantis.tool.browser";
inline constexpr std::string_view kFormatConverterServerId = "com.oxvantis.tool.format.converter";

agent::registry::ToolPtr make_tool_adapter(manager::ExposedMcpTool tool,
                                           std::shared_ptr<const manager::McpManager> manager);

}  // namespace mcp::adapter
