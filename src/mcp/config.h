// The configuration of the MCP servers the host may start: the records, their JSON form (read strictly,
// written in a fixed key order), the manual configuration file and validation. Every server, wherever it
// comes from (manual file, user file, IPC), is one McpStdioServerConfig checked by McpConfig::validate.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "mcp/error.h"

namespace mcp::config {

enum class McpTransport { stdio };
enum class McpStartupMode { eager, on_demand, disabled };
// Ordered from the most to the least restrictive.
enum class McpApprovalPolicy { deny, read_only, ask, trusted };

const oxv::EnumWords<McpTransport>& enum_words(oxv::Of<McpTransport>);
const oxv::EnumWords<McpStartupMode>& enum_words(oxv::Of<McpStartupMode>);
const oxv::EnumWords<McpApprovalPolicy>& enum_words(oxv::Of<McpApprovalPolicy>);

// "Deny", "ReadOnly", "Ask", "Trusted".
std::string_view display_name(McpApprovalPolicy policy);

struct McpTimeoutConfig {
  std::uint64_t startup_ms = 15000;
  std::uint64_t call_ms = 120000;
  std::uint64_t shutdown_ms = 3000;
  bool operator==(const McpTimeoutConfig&) const = default;
};
const oxv::Record<McpTimeoutConfig>& record_fields(oxv::Of<McpTimeoutConfig>);

struct McpEffectiveLimits {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> cpu_seconds;
  std::optional<std::uint32_t> max_processes;
  std::optional<std::uint64_t> max_open_files;
};

struct McpResourceLimits {
  std::optional<std::uint64_t> memory_mb;
  std::optional<std::uint64_t> cpu_seconds;
  std::optional<std::uint32_t> max_processes;
  std::optional<std::uint64_t> max_open_files;
  // Set: the server writes only these folders (absolute) and scratch folders of its own (/tmp,
  // /var/tmp, /dev/shm, its changes to the home folder), as a run's commands do; absent: wherever the
  // user may, outside the program's own folders.
  std::optional<std::vector<std::string>> writable_dirs;

  bool is_default() const {
    return !memory_mb && !cpu_seconds && !max_processes && !max_open_files && !writable_dirs;
  }
  McpEffectiveLimits effective() const;
  bool operator==(const McpResourceLimits&) const = default;
};
const oxv::Record<McpResourceLimits>& record_fields(oxv::Of<McpResourceLimits>);

// A reference to a secret, never its value: {"source":"environment","name":...}, a variable of the
// program's own environment read when the server starts (it must be set then, at least 8 characters),
// or {"source":"credential_store","id":...}, which is read but refused by the validation.
struct SecretRef {
  enum class Source { environment, credential_store };
  Source source = Source::environment;
  std::string key;  // the variable name, or the credential id
  bool operator==(const SecretRef&) const = default;
};

struct McpEnvironmentVariable {
  std::string name;
  SecretRef value;
  bool operator==(const McpEnvironmentVariable&) const = default;
};
const oxv::Record<McpEnvironmentVariable>& record_fields(oxv::Of<McpEnvironmentVariable>);

struct McpEnvironmentConfig {
  std::vector<std::string> inherit;
  std::vector<McpEnvironmentVariable> variables;
  bool operator==(const McpEnvironmentConfig&) const = default;
};
const oxv::Record<McpEnvironmentConfig>& record_fields(oxv::Of<McpEnvironmentConfig>);

struct McpToolPolicyConfig {
  std::string id;
  std::optional<McpApprovalPolicy> approval;
  bool operator==(const McpToolPolicyConfig&) const = default;
};
const oxv::Record<McpToolPolicyConfig>& record_fields(oxv::Of<McpToolPolicyConfig>);

struct McpStdioServerConfig {
  std::string id;
  McpTransport transport = McpTransport::stdio;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  McpStartupMode startup = McpStartupMode::on_demand;
  McpApprovalPolicy approval = McpApprovalPolicy::ask;
  McpTimeoutConfig timeouts;
  McpEnvironmentConfig environment;
  std::vector<McpToolPolicyConfig> tools;
  McpResourceLimits limits;

  McpApprovalPolicy policy_for_tool(std::string_view tool) const;
  oxv::Json to_json_value() const;
  bool operator==(const McpStdioServerConfig&) const = default;
};
const oxv::Record<McpStdioServerConfig>& record_fields(oxv::Of<McpStdioServerConfig>);

struct McpConfig {
  std::uint32_t schema_version = 1;
  std::vector<McpStdioServerConfig> servers;

  static std::expected<McpConfig, McpConfigError> from_json_path(const std::filesystem::path& path);
  static std::expected<McpConfig, McpConfigError> from_json_str(std::string_view text);
  static std::expected<McpConfig, McpConfigError> from_json_str_with_source(std::string_view text,
                                                                           std::string_view source);
  std::expected<void, McpConfigError> validate() const;

  oxv::Json to_json_value() const;
  bool operator==(const McpConfig&) const = default;
};
const oxv::Record<McpConfig>& record_fields(oxv::Of<McpConfig>);

inline constexpr std::uint64_t kMaxConfigBytes = 1048576;

// OXVANTIS_MCP_DEV_MODE is exactly "1".
bool manual_config_dev_mode_enabled();

// The reader's own text of a server given as a JSON value (the IPC form).
oxv::Result<McpStdioServerConfig> server_from_json_value(const oxv::Json& value);

}  // namespace mcp::config

namespace oxv::record_detail {
template <>
struct Codec<mcp::config::SecretRef> {
  static Status read(Source s, mcp::config::SecretRef& out, std::string_view);
  static Json write(const mcp::config::SecretRef& v);
};
}  // namespace oxv::record_detail
