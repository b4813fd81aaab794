// The MCP filesystem server that scripts/setup.sh --test installs from npm, and the node that runs it.
// Header only: the server's path is a compile definition of the test programs (OXV_MCP_FS_SERVER).
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "common/process.h"

namespace oxv::testing {

struct McpFsServer {
  std::string node;   // canonical
  std::string entry;  // the server's entry script
};

// The server and node, or what is missing and how to install it.
inline std::expected<McpFsServer, std::string> mcp_fs_server() {
  const std::string entry = OXV_MCP_FS_SERVER;
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec))
    return std::unexpected("the MCP filesystem server is missing at " + entry +
                           "; install it with: scripts/setup.sh --test");
  const auto node = oxv::process::find_in_path("node");
  if (!node) return std::unexpected(std::string("node is missing; install it with: scripts/setup.sh --test (Debian nodejs)"));
  const auto canonical = std::filesystem::canonical(*node, ec);
  if (ec) return std::unexpected("node at " + node->string() + ": " + ec.message());
  return McpFsServer{canonical.string(), entry};
}

}  // namespace oxv::testing
