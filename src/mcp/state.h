// The MCP manager's tables and the operations the runtime applies to them. Each table sits behind its
// own read-write lock; the generations lock is always taken first. A lock whose holder was unwound is
// taken over: the tables are plain maps that no half-done operation can leave inconsistent.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/lock.h"
#include "common/redaction.h"
#include "mcp/config.h"

namespace mcp::client {
class StdioClient;
}

namespace mcp::manager {

enum class McpServerState { disabled, disconnected, connecting, connected, failed };
std::string_view state_name(McpServerState state);

// The status warning of a server whose `tools` list is empty: it connects and its tools are
// discovered, but only the tools listed there are offered to runs.
inline constexpr std::string_view kNoToolsWarning =
    "tools 为空：服务可以连接并发现工具，但不会把任何工具提供给模型；请在 tools 中列出要授权的远端工具 ID";

struct McpServerStatus {
  std::string id;
  McpServerState state = McpServerState::disconnected;
  std::uint64_t tool_count = 0;
  std::optional<std::string> protocol_version;
  std::optional<std::string> server_name;
  std::optional<std::string> error;
  // Why none of the server's tools reach the model although it may connect: its configuration
  // authorises no tool. Set at registration, kept through every change of the status.
  std::optional<std::string> warning;

  // Keys in field order; absent optional fields are left out.
  oxv::Json to_json() const;
  static McpServerStatus initial(const config::McpStdioServerConfig& config);
};

struct ExposedMcpTool {
  std::string exposed_name;
  std::string server_id;
  std::string remote_name;
  std::string description;
  std::string provider_module_id;
  std::optional<std::string> provider_digest;
  oxv::Json input_schema;
  config::McpApprovalPolicy approval = config::McpApprovalPolicy::ask;
};

// A resolved child environment: the whole variable map and the secret values found on the way.
struct ResolvedEnvironment {
  std::map<std::string, std::string> variables;
  std::vector<std::string> secrets;
};

template <class T>
using Table = oxv::RwLock<std::map<std::string, T, std::less<>>>;

struct ManagerState {
  Table<config::McpStdioServerConfig> configurations{"mcp configurations"};
  Table<ExposedMcpTool> exposed_tools{"mcp exposed tools"};
  Table<std::vector<std::string>> discovered_tool_names{"mcp discovered tools"};
  Table<McpServerStatus> statuses{"mcp statuses"};
  Table<std::uint64_t> generations{"mcp generations"};
  Table<oxv::redaction::SecretRedactor> redactors{"mcp redactors"};
  Table<ResolvedEnvironment> run_environments{"mcp run environments"};
  Table<std::uint64_t> environment_revisions{"mcp environment revisions"};
  Table<std::string> provider_digests{"mcp provider digests"};
  Table<std::string> market_owners{"mcp market owners"};

  // Every child still alive, so that the end of the program can stop what an unfinished close left.
  std::mutex live_mutex;
  std::vector<std::weak_ptr<client::StdioClient>> live_clients;
  void track(const std::shared_ptr<client::StdioClient>& client);
  void kill_live_clients();
};

std::uint64_t bump_connection_generation(ManagerState& state, const std::string& id);
bool is_connection_generation_current(ManagerState& state, const std::string& id, std::uint64_t generation);

// A change of one status entry (created as "disconnected" when missing); returns the new status.
McpServerStatus set_status(ManagerState& state, const std::string& id,
                           const std::function<void(McpServerStatus&)>& change);
std::optional<McpServerStatus> set_status_if_current(ManagerState& state, const std::string& id,
                                                     std::uint64_t generation,
                                                     const std::function<void(McpServerStatus&)>& change);
bool fail_connection_if_current(ManagerState& state, const std::string& id, std::uint64_t generation,
                                const std::string& message);

void clear_server_tools(ManagerState& state, const std::string& id);
void set_server_redactor(ManagerState& state, const std::string& id, oxv::redaction::SecretRedactor redactor);
void clear_server_redactor(ManagerState& state, const std::string& id);
oxv::redaction::SecretRedactor server_redactor(ManagerState& state, const std::string& id);

struct InstallResult {
  bool applied = false;
  std::uint64_t count = 0;
};
InstallResult replace_server_tools_if_current(ManagerState& state, const config::McpStdioServerConfig& config,
                                              std::uint64_t generation, const std::vector<oxv::Json>& tools,
                                              const oxv::redaction::SecretRedactor& redactor);

// "mcp__" + server part + "__" + tool part, cut to 52 bytes, + "__" + 10 hex digits of SHA-256.
std::string exposed_tool_name(std::string_view server_id, std::string_view tool_name);

// The provider id and digest the server's tools report: "mcp:" + the owning market plugin, else
// "mcp:" + the server id; the digest is the server's entry in the provider digests table, if any.
struct ExposedProvider {
  std::string module_id;
  std::optional<std::string> digest;
};
ExposedProvider exposed_tool_provider(ManagerState& state, const std::string& server_id);

}  // namespace mcp::manager
