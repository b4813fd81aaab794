// The MCP settings page's commands over the process-wide MCP manager: statuses, the user's own server
// file, saving and removing a user server, and the two-step confirmed connect and the disconnect.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "main/dispatch.h"

namespace mcp::manager {
class McpManager;
}

namespace main_app {

using SharedMcpManager = std::shared_ptr<mcp::manager::McpManager>;

void add_mcp_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
