// The MCP servers that market plugins bring: each plugin owns at most one, registered under its owner id
// with the package digest as provider digest, connected when the plugin loads and disconnected and
// forgotten when it goes away. Only the owner can remove its server.
#include <fmt/format.h>

#include <cctype>

#include "common/redaction.h"
#include "common/text.h"
#include "mcp/manager.h"

namespace mcp::manager {

namespace {

// Accepts exactly 64 hex digits in either case; 63 or 65 digits, a prefix such as "sha256:" or a
// blank fail. The cast matters because isxdigit is undefined for the negative values a plain char
// can hold.
bool market_server_digest_valid(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Every check that needs no shared state runs first, so a refused plugin leaves no trace. The four
// maps are filled before the connect, and a failed connect takes those entries out again.
std::expected<McpServerStatus, McpError> McpManager::connect_market_plugin(
    const std::string& owner_id, const config::McpStdioServerConfig& config, const std::string& provider_digest,
    std::optional<runtime::ApprovedCommand> entry) const {
  if (oxv::text::trim(owner_id).empty()) {
    return std::unexpected(McpError("mcp_market_owner_invalid", "market MCP plugin owner is empty"));
  }
  if (!market_server_digest_valid(provider_digest)) {
    return std::unexpected(McpError("mcp_provider_digest_invalid", "market MCP provider digest must be a SHA-256"));
  }
  config::McpConfig single;
  single.servers.push_back(config);
  if (auto valid = single.validate(); !valid) {
    return std::unexpected(
        McpError(valid.error().code(), "invalid market MCP configuration: " + valid.error().to_string()));
  }
  if (oxv::redaction::arguments_contain_secret(config.args)) {
    return std::unexpected(
        McpError("mcp_connect_sensitive_arguments", "market MCP startup arguments must not contain credentials"));
  }
  // Held through the connect and its rollback, so a disconnect of the same plugin waits and never
  // meets a half-registered server. The mutex is not recursive, which is why
  // unregister_market_server does not take it.
  std::lock_guard registration(registration_lock_);
  {
    // The map is keyed by server id, so finding an owner takes a scan. The block ends the read
    // lock before market_owners is locked for writing below.
    auto owners = state_->market_owners.read_ignoring_poison();
    for (const auto& [server, owner] : *owners) {
      if (owner == owner_id) {
        return std::unexpected(
            McpError("mcp_market_owner_active", fmt::format("market plugin {} already owns an MCP server", owner_id)));
      }
    }
  }
  // Refusing an id that is already taken also protects the rollback: it erases by id and would
  // otherwise remove another server's entries.
  if (state_->configurations.read_ignoring_poison()->contains(config.id)) {
    return std::unexpected(McpError("mcp_server_duplicate", fmt::format("MCP server {} is already registered", config.id)));
  }
  (*state_->configurations.write_ignoring_poison())[config.id] = config;
  (*state_->statuses.write_ignoring_poison())[config.id] = McpServerStatus::initial(config);
  (*state_->provider_digests.write_ignoring_poison())[config.id] = provider_digest;
  (*state_->market_owners.write_ignoring_poison())[config.id] = owner_id;
  auto connected = connect_with_environment(config, std::nullopt, std::move(entry));
  if (connected) return connected;
  McpError error = connected.error();
  // The caller gets the connect's own error code even when the rollback fails, but marked as not
  // retryable, since the registration may still be there.
  if (auto forgotten = unregister_market_server(owner_id, config.id); !forgotten) {
    McpError combined(error.code, fmt::format("{}; market MCP registration cleanup failed: {}", error.message,
                                              forgotten.error()));
    combined.retryable = false;
    return std::unexpected(std::move(combined));
  }
  return std::unexpected(std::move(error));
}

// The owner is checked and erased under one write lock, so a wrong owner changes nothing and a
// second call for the same server fails. Both callers in this file already hold
// registration_lock_.
std::expected<void, std::string> McpManager::unregister_market_server(const std::string& owner_id,
                                                                      const std::string& server_id) const {
  {
    auto owners = state_->market_owners.write_ignoring_poison();
    auto it = owners->find(server_id);
    if (it == owners->end()) return std::unexpected(fmt::format("market MCP server {} has no registered owner", server_id));
    if (it->second != owner_id) {
      return std::unexpected(
          fmt::format("market MCP server {} belongs to {}, not {}", server_id, it->second, owner_id));
    }
    owners->erase(it);
  }
  clear_server_tools(*state_, server_id);
  clear_server_redactor(*state_, server_id);
  state_->configurations.write_ignoring_poison()->erase(server_id);
  state_->statuses.write_ignoring_poison()->erase(server_id);
  state_->generations.write_ignoring_poison()->erase(server_id);
  state_->provider_digests.write_ignoring_poison()->erase(server_id);
  return {};
}

// Checks the owner, closes the server, then forgets it. When the close fails the registration
// stays, so the same call can be repeated.
std::expected<void, McpError> McpManager::disconnect_market_plugin(const std::string& owner_id,
                                                                   const std::string& server_id) const {
  std::lock_guard registration(registration_lock_);
  {
    auto owners = state_->market_owners.read_ignoring_poison();
    auto it = owners->find(server_id);
    if (it == owners->end()) {
      return std::unexpected(
          McpError("mcp_market_server_not_found", fmt::format("market MCP server {} is not registered", server_id)));
    }
    if (it->second != owner_id) {
      return std::unexpected(McpError("mcp_market_owner_mismatch", fmt::format("market MCP server {} belongs to {}, not {}",
                                                                               server_id, it->second, owner_id)));
    }
  }
  // The state is copied out so that the read lock is gone before disconnect, during which the
  // runtime thread has to write this server's status.
  std::optional<McpServerState> current;
  {
    auto statuses = state_->statuses.read_ignoring_poison();
    if (auto it = statuses->find(server_id); it != statuses->end()) current = it->second.state;
  }
  // A failed server is disconnected too, which moves it to a new generation before its entries go.
  // In the remaining states there is nothing to close.
  if (current == McpServerState::connecting || current == McpServerState::connected ||
      current == McpServerState::failed) {
    if (auto closed = disconnect(server_id); !closed) return std::unexpected(closed.error());
  }
  if (auto forgotten = unregister_market_server(owner_id, server_id); !forgotten) {
    return std::unexpected(McpError("mcp_market_cleanup_failed", forgotten.error()));
  }
  return {};
}

}  // namespace mcp::manager
