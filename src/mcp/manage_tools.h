// The two agent tools the MCP manager offers every run beside the remote tools: "mcp_manage" (look at
// the user's own servers, save or remove one after the user approves the exact configuration text) and
// "mcp_connect" (start one enabled, unconnected server after the user approves the host-computed
// command, arguments and command-file digest).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "agent/tool_registry.h"

namespace mcp::manager {
class McpManager;
}

namespace mcp::manage_tools {

inline constexpr std::string_view kMcpProvider = "com.oxvantis.core.mcp";

agent::registry::ToolPtr make_manage_tool(std::shared_ptr<const manager::McpManager> manager);
agent::registry::ToolPtr make_connect_tool(std::shared_ptr<const manager::McpManager> manager,
                                           std::vector<std::string> connectable);

}  // namespace mcp::manage_tools
