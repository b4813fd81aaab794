/*
 * Finds, checks, reads and writes the JSON configuration of the user's own MCP servers. Loading
 * and saving both pass through validate_user_config and the same size limit, so a file edited by
 * hand meets the same rules as one written here. Failures come back as errors with the code
 * "mcp_user_config_invalid", whether the cause is the content or the file system.
 */
#include "mcp/user_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/redaction.h"
#include "common/settings.h"
#include "common/text.h"

namespace mcp::user_config {

namespace {
constexpr const char* kTooLarge = "MCP 配置超过 1 MB";
constexpr const char* kOnDemandAsk = "用户 MCP 必须按需启动，工具使用 ask 审批策略";
// Gives, for example, "No such file or directory (os error 2)" for ENOENT on Linux.
std::string errno_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }
}  // namespace

McpError invalid_user_config(std::string message) { return McpError("mcp_user_config_invalid", std::move(message)); }

std::filesystem::path user_config_path() {
  std::filesystem::path home;
  if (auto value = oxv::settings::get("OXVANTIS_HOME")) {
    // This value is the application home itself, so ".oxvantis" is appended just to the fallbacks
    // below; the last of them is relative to the working directory.
    home = *value;
  } else if (auto h = oxv::settings::get("HOME")) {
    home = std::filesystem::path(*h) / ".oxvantis";
  } else if (auto p = oxv::settings::get("USERPROFILE")) {
    home = std::filesystem::path(*p) / ".oxvantis";
  } else {
    home = std::filesystem::path(".") / ".oxvantis";
  }
  return home / "mcp" / "user-servers.json";
}

// Applying it twice changes nothing: "rea" becomes "user.rea", and "user.rea" stays. An empty name
// gives "user.", which validation refuses.
std::string user_server_id(std::string_view name) {
  if (name.starts_with("user.")) return std::string(name);
  return "user." + std::string(name);
}

std::expected<void, McpError> validate_user_config(const config::McpConfig& config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(invalid_user_config(valid.error().to_string()));
  for (const auto& server : config.servers) {
    // "user." alone has 5 characters, so a size of at least 6 demands something after the prefix.
    if (!server.id.starts_with("user.") || server.id.size() < 6) {
      return std::unexpected(invalid_user_config("用户 MCP 服务 ID 必须以 user. 开头，例如 user.rea"));
    }
    if (server.startup == config::McpStartupMode::eager || server.approval != config::McpApprovalPolicy::ask) {
      return std::unexpected(invalid_user_config(kOnDemandAsk));
    }
    for (const auto& tool : server.tools) {
      // A tool without its own policy passes; an explicit one must be ask, so even deny is
      // refused.
      if (tool.approval && *tool.approval != config::McpApprovalPolicy::ask) {
        return std::unexpected(invalid_user_config(kOnDemandAsk));
      }
    }
    if (oxv::redaction::arguments_contain_secret(server.args)) {
      return std::unexpected(invalid_user_config("启动参数不能包含凭据，请使用 environment.variables 的 SecretRef"));
    }
  }
  return {};
}

std::expected<config::McpConfig, McpError> load_user_config(const std::filesystem::path& path) {
  std::error_code ec;
  // A user who has no file yet gets an empty configuration, not an error.
  if (!std::filesystem::exists(path, ec) || ec) return config::McpConfig{};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(invalid_user_config(ec.message()));
  // Checked before reading, so an oversized file is never pulled into memory.
  if (size > config::kMaxConfigBytes) return std::unexpected(invalid_user_config(kTooLarge));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(invalid_user_config(errno_text(errno)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!oxv::text::is_valid_utf8(text)) return std::unexpected(invalid_user_config("stream did not contain valid UTF-8"));
  auto config = config::McpConfig::from_json_str(text);
  if (!config) return std::unexpected(invalid_user_config(config.error().to_string()));
  if (auto valid = validate_user_config(*config); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<void, McpError> save_user_config(const std::filesystem::path& path, const config::McpConfig& config) {
  if (auto valid = validate_user_config(config); !valid) return std::unexpected(valid.error());
  const std::string text = oxv::json::pretty(config.to_json_value());
  // Measured on the indented text that reaches the disk, since loading applies the limit to the
  // file's size.
  if (text.size() > config::kMaxConfigBytes) return std::unexpected(invalid_user_config(kTooLarge));
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(invalid_user_config("MCP 配置目录无效"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(invalid_user_config(ec.message()));
  std::filesystem::path pending = path;
  // "user-servers.json" becomes "user-servers.json.pending" in the same folder; staying on one
  // file system lets the rename replace the old file in one step.
  pending.replace_extension("json.pending");
  // O_TRUNC empties a pending file left by an earlier failed save; mode 0600 gives a newly created
  // one to its owner alone.
  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(invalid_user_config(errno_text(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    // One write may take only part of the text, so the loop continues from what was accepted; a
    // call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(invalid_user_config(errno_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(invalid_user_config(errno_text(error)));
  }
  ::close(fd);
  std::filesystem::rename(pending, path, ec);
  if (ec) return std::unexpected(invalid_user_config(ec.message()));
  return {};
}

}  // namespace mcp::user_config
