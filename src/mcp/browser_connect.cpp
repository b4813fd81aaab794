// The browser tool pack server: a prepared launch becomes the configuration under the one browser server
// id, registered with its launch and provider digest and connected with the launch's own environment
// (the bridge token is a secret of the connection, so it never comes back in a result). At most one
// persistent browser profile is in use at a time.
#include <fmt/format.h>

#include "mcp/adapter.h"
#include "mcp/manager.h"

namespace mcp::manager {

namespace {

bool browser_digest_valid(const std::string& digest) {
  if (digest.size() != 64) return false;
  return digest.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

config::McpStdioServerConfig browser_server_config(const browser_bridge::BrowserBridgeLaunch& launch,
                                                   const std::filesystem::path& command) {
  config::McpStdioServerConfig out;
  out.id = std::string(adapter::kBrowserServerId);
  out.command = command.string();
  out.args = launch.args;
  out.cwd = launch.cwd.string();
  out.startup = config::McpStartupMode::on_demand;
  out.approval = config::McpApprovalPolicy::ask;
  out.timeouts.startup_ms = launch.call_timeout_ms;
  out.timeouts.call_ms = launch.call_timeout_ms;
  out.timeouts.shutdown_ms = launch.shutdown_timeout_ms;
  for (const auto& name : browser_bridge::browser_tool_names()) {
    out.tools.push_back({name, browser_bridge::is_browser_read_only_tool(name) ? config::McpApprovalPolicy::read_only
                                                                               : config::McpApprovalPolicy::trusted});
  }
  return out;
}

}  // namespace

std::expected<McpServerStatus, McpError> McpManager::connect_browser_launch(
    const browser_bridge::BrowserBridgeLaunch& launch, const std::string& provider_digest) const {
  if (!browser_digest_valid(provider_digest)) {
    return std::unexpected(McpError("mcp_provider_digest_invalid", "Browser Tool Pack provider digest must be a SHA-256"));
  }
  if (launch.profile_dir) {
    std::lock_guard lock(browser_profile_lock_);
    if (active_browser_profile_ && *active_browser_profile_ != *launch.profile_dir) {
      return std::unexpected(McpError("browser_profile_in_use", "another persistent browser profile is already active"));
    }
  }
  auto command = browser_bridge::trusted_regular_file(launch.command, "Browser Runtime command");
  if (!command) return std::unexpected(McpError(command.error().code, command.error().message));
  std::error_code ec;
  if (*command != launch.command || launch.cwd.empty() || !std::filesystem::is_directory(launch.cwd, ec)) {
    return std::unexpected(McpError("browser_launch_identity_changed", "Browser launch identity changed after preparation"));
  }
  const config::McpStdioServerConfig configuration = browser_server_config(launch, *command);
  ResolvedEnvironment environment;
  environment.variables = launch.env;
  environment.secrets = {launch.bridge_token};
  const std::string id = configuration.id;
  (*state_->configurations.write_ignoring_poison())[id] = configuration;
  (*state_->statuses.write_ignoring_poison())[id] = McpServerStatus::initial(configuration);
  (*browser_launches_.write_ignoring_poison())[id] = launch;
  (*state_->provider_digests.write_ignoring_poison())[id] = provider_digest;

  // Node runs the bytes it had when the launch was prepared, and reads the entrypoint its manifest pins,
  // whatever is put at either path meanwhile.
  runtime::ApprovedCommand approved;
  approved.path = command->string();
  approved.sha256 = launch.command_sha256;
  approved.read_by_name = {{launch.entrypoint.string(), launch.entrypoint_sha256}};
  auto connected = connect_with_environment(configuration, std::move(environment), std::move(approved));
  if (!connected) return connected;
  if (launch.profile_dir && connected->state == McpServerState::connected) {
    std::lock_guard lock(browser_profile_lock_);
    active_browser_profile_ = *launch.profile_dir;
  }
  return connected;
}

std::optional<browser_bridge::BrowserBridgeLaunch> McpManager::browser_launch(const std::string& server_id) const {
  auto table = browser_launches_.read_ignoring_poison();
  auto it = table->find(server_id);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> McpManager::active_browser_profile() const {
  std::lock_guard lock(browser_profile_lock_);
  return active_browser_profile_;
}

}  // namespace mcp::manager
