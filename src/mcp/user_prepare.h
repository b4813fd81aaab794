// Turns a pasted server definition (one server object, or another host's {"mcpServers": {...}} wrapper
// holding exactly one server) into a user server configuration ready to be shown, approved and saved:
// the id carries "user.", the command is an existing program fixed to its canonical file (npx and npm
// become node with the package manager's entry script first), a missing start-up time-out is 120 s and
// an empty inherit list gets the default names. Nothing is saved or registered here.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "mcp/config.h"
#include "mcp/error.h"

namespace mcp::user_config {

// Where a bare program name is looked for, in order: each PATH entry as written (empty and relative
// entries included; callers that need absolute folders skip the others), then the usual install folders
// (Homebrew, /usr/local/bin, /usr/bin).
std::vector<std::filesystem::path> command_search_folders();
// A command beginning with "/" unchanged; otherwise a bare program name looked up in PATH and then in
// the fallback folders. The found path is not canonicalised.
std::expected<std::filesystem::path, McpError> resolve_command(const std::string& command);
// The canonical path of an existing regular file; a path where nothing exists comes back unchanged.
std::expected<std::filesystem::path, McpError> canonical_command_file(const std::filesystem::path& path);
std::expected<config::McpStdioServerConfig, McpError> prepare_user_server(const oxv::Json& value);

}  // namespace mcp::user_config
