// The one process-wide manager of MCP servers: registered configurations, statuses, connection
// generations, exposed tools and redactors, the user's own servers, approved connects bound to a
// fingerprint of what will run, and tool calls. It never talks to a server itself: it sends commands to
// the MCP runtime and waits for the replies. It is the ToolProvider whose snapshot offers every exposed
// remote tool to runs.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_records/run_identity.h"
#include "agent/tool_registry.h"
#include "agent_records/cancel.h"
#include "common/json.h"
#include "mcp/browser_bridge.h"
#include "mcp/config.h"
#include "mcp/error.h"
#include "mcp/runtime.h"
#include "mcp/state.h"
#include "process/launch.h"

namespace platform {
class AppHandle;
}

namespace mcp::manager {

struct McpConnectPreparation {
  config::McpStdioServerConfig configuration;
  std::string command_path;
  std::string command_digest;
  // Whether the command is a "#!" script, and its interpreter as the card shows it.
  bool command_is_script = false;
  process_task::InterpreterIdentity interpreter;
  // The interpreters after the first of the script's "#!" chain.
  std::vector<process_task::InterpreterIdentity> later_interpreters;
  // What the command, a known interpreter, runs as its code (the script its arguments name), pinned
  // like the command and served from the checked bytes.
  process_task::InterpreterScripts scripts;
  // For a compiled command: the libraries it loads from beside it, pinned like its scripts.
  std::vector<process_task::OriginLibrary> libraries;
  std::string scope;
  std::string detail;
  std::uint64_t environment_revision = 0;
  // The names of the variables the server's environment will hold (never their values), for the card
  // the user confirms.
  std::vector<std::string> environment_names;
};

// A run's launch of the format converter server: its configuration and the environment it runs in.
struct FormatConverterRunLaunch {
  config::McpStdioServerConfig configuration;
  ResolvedEnvironment environment;
  std::map<std::string, std::string> variables;
};

struct CommandIdentity {
  std::string path;
  std::string digest;
};
std::expected<CommandIdentity, McpError> command_identity(const std::string& command);

// Where a call's progress goes: "agent://tool_progress" to the main window, stamped with the run.
struct ProgressContext {
  platform::AppHandle* app = nullptr;
  run_records::RunIdentity identity;
  std::string exposed_name;
  std::string server_id;
};

struct WakeProbeReport {
  std::uint64_t checked_servers = 0;
  std::uint64_t healthy_servers = 0;
  std::vector<std::string> reconnected_servers;
  std::vector<std::string> failed_servers;
};

class McpManager : public agent::registry::ToolProvider, public std::enable_shared_from_this<McpManager> {
 public:
  // The manual file (only in dev mode) and the user's file; never fails.
  static std::shared_ptr<McpManager> from_default_config();
  static std::shared_ptr<McpManager> create(const config::McpConfig& config);
  ~McpManager() override;
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  std::vector<McpServerStatus> statuses() const;
  // Sends Shutdown and returns at once.
  void shutdown() const;
  // Sends Shutdown, waits at most `limit` in all for the runtime to close every server, then kills the
  // process groups of whatever is still running.
  void shutdown_and_wait(std::chrono::milliseconds limit) const;

  std::expected<config::McpStdioServerConfig, McpError> server_config(const std::string& id) const;
  std::expected<McpServerStatus, McpError> connect_config(const config::McpStdioServerConfig& config) const;
  // With an approved command, the start runs only bytes with its digest, from its canonical path.
  std::expected<McpServerStatus, McpError> connect_with_environment(
      const config::McpStdioServerConfig& config, std::optional<ResolvedEnvironment> environment,
      std::optional<runtime::ApprovedCommand> approved = std::nullopt) const;
  std::expected<void, McpError> ensure_connectable(const config::McpStdioServerConfig& config) const;
  std::expected<McpConnectPreparation, McpError> prepare_connect(const std::string& id) const;
  // Starts exactly the command file the preparation's card showed: opened once at the start, its digest
  // compared ("mcp_connect_command_changed" when it differs) and, for a compiled program, those very
  // bytes run under the canonical path; a `#!` command runs from its path once its digest matched.
  std::expected<McpServerStatus, McpError> connect_prepared(const McpConnectPreparation& preparation) const;
  std::expected<oxv::Json, McpError> user_connect_preview(const std::string& id) const;
  std::expected<McpServerStatus, McpError> connect_user_confirmed(const std::string& id, const std::string& scope) const;
  std::expected<McpServerStatus, McpError> disconnect(const std::string& id) const;

  std::expected<config::McpConfig, McpError> user_servers() const;
  std::expected<void, McpError> save_user_server(const config::McpStdioServerConfig& config) const;
  std::expected<void, McpError> remove_user_server(const std::string& id) const;
  void register_user_server(const config::McpStdioServerConfig& config) const;

  std::map<std::string, std::vector<std::string>> user_discovered_tools() const;
  std::vector<std::pair<std::string, std::string>> user_provider_grants() const;

  // Runs one remote call on the caller's thread: progress is emitted as it comes, a cancelled run sends
  // one cancel request. The tools/call result object, or the error.
  std::expected<oxv::Json, McpError> call_tool(const std::string& call_id, const std::string& server_id,
                                               const std::string& tool, const oxv::Json& arguments,
                                               const ProgressContext& progress, const agent_records::CancelToken& cancel) const;

  std::vector<agent::registry::ToolPtr> snapshot() const override;

  // The format converter server bound to one run at a time (format_converter.cpp).
  std::expected<FormatConverterRunLaunch, McpError> prepare_format_converter_run_launch(
      const std::filesystem::path& workspace) const;
  std::expected<McpServerStatus, McpError> bind_format_converter_run_launch(const FormatConverterRunLaunch& launch,
                                                                           const std::string& provider_digest) const;
  std::optional<McpError> release_format_converter_run_launch() const;

  // The MCP server of a market plugin (market_servers.cpp): registered as owned by `owner_id` with its
  // provider digest and connected at once; a failed connect unregisters it again. With `entry` (the
  // command's canonical path and the digest its signed manifest pins), only those bytes start.
  std::expected<McpServerStatus, McpError> connect_market_plugin(
      const std::string& owner_id, const config::McpStdioServerConfig& config, const std::string& provider_digest,
      std::optional<runtime::ApprovedCommand> entry = std::nullopt) const;
  // Disconnects the plugin's server when it runs, then unregisters it.
  std::expected<void, McpError> disconnect_market_plugin(const std::string& owner_id, const std::string& server_id) const;
  // Forgets the plugin's server: owner, tools, redactor, configuration, status, generation and digest.
  std::expected<void, std::string> unregister_market_server(const std::string& owner_id,
                                                            const std::string& server_id) const;

  // The browser tool pack server (browser_connect.cpp): registers the prepared launch under the browser
  // server id and connects it with the launch's environment and token; the launch last registered; the
  // profile folder of the connected browser server.
  std::expected<McpServerStatus, McpError> connect_browser_launch(const browser_bridge::BrowserBridgeLaunch& launch,
                                                                  const std::string& provider_digest) const;
  std::optional<browser_bridge::BrowserBridgeLaunch> browser_launch(const std::string& server_id) const;
  std::optional<std::filesystem::path> active_browser_profile() const;

  // After a wake: counts the servers still connected and reconnects the manual "eager" ones; blocks
  // while it reconnects.
  WakeProbeReport probe_wake_health() const;

  ManagerState& state() const { return *state_; }

 private:
  McpManager() = default;
  std::expected<McpServerStatus, McpError> wait_status(oxv::runtime::Channel<runtime::StatusResult>& reply,
                                                       std::chrono::milliseconds limit, std::string_view label) const;

  // Starts the runtime thread before the first command that needs it; after a shutdown it starts
  // nothing and the command fails as on a runtime that has stopped.
  void ensure_runtime() const;

  std::shared_ptr<ManagerState> state_;
  mutable runtime::RuntimeHandle runtime_;
  // The runtime thread starts with the first connect, disconnect or call, not with the manager.
  enum class RuntimeStart { idle, started, shut };
  mutable std::mutex runtime_start_lock_;
  mutable RuntimeStart runtime_start_ = RuntimeStart::idle;
  mutable std::mutex registration_lock_;
  mutable std::mutex connect_lock_;
  mutable oxv::RwLock<std::map<std::string, browser_bridge::BrowserBridgeLaunch, std::less<>>> browser_launches_{
      "mcp browser launches"};
  mutable std::mutex browser_profile_lock_;
  mutable std::optional<std::filesystem::path> active_browser_profile_;
};

// The progress message as the window shows it: controls flattened, the call's texts replaced, words
// joined by single blanks, at most 240 characters.
std::string clean_progress_message(std::string_view message, const std::vector<std::string>& secrets, bool overflow);

}  // namespace mcp::manager
