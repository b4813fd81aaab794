// The user's own MCP servers: user-servers.json under the application home, read fresh on every use and
// written whole through a pending file and a rename, so a failed save never touches the old file. Every
// server in it obeys the user-server rules on top of the general validation.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/config.h"
#include "mcp/error.h"

namespace mcp::user_config {

std::filesystem::path user_config_path();
std::expected<config::McpConfig, McpError> load_user_config(const std::filesystem::path& path);
std::expected<void, McpError> save_user_config(const std::filesystem::path& path, const config::McpConfig& config);
std::expected<void, McpError> validate_user_config(const config::McpConfig& config);
std::string user_server_id(std::string_view name);
McpError invalid_user_config(std::string message);

}  // namespace mcp::user_config
