// The proxy core: a separate local proxy (HTTP and SOCKS ports) limited to the Codex agent host and this
// application. This decides which command starts it (an override, a core installed from a digest-pinned
// source file, an installed core, or a harmless development fallback) and writes the policy file
// "proxy-core-policy.json" that the core reads. The orchestrator's `start` runs it before it starts the
// core as a managed process. Settings are read on every call; nothing is kept in memory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"
#include "process/launch.h"

namespace proxy_core {

inline constexpr const char* kPolicyFileName = "proxy-core-policy.json";
inline constexpr const char* kDefaultVersion = "0.3.25-proxy-core";
inline constexpr const char* kDefaultSubscriptionUrl = "https://gateway.oxvantis.com/proxy/subscription";
inline constexpr std::uint16_t kDefaultHttpPort = 18080;
inline constexpr std::uint16_t kDefaultSocksPort = 18081;

struct ProxyCorePolicy {
  bool subscription_url_present = true;
  std::string mode;
  bool codex_only = true;
  bool native_frontend_visible = false;
  std::uint16_t local_http_port = kDefaultHttpPort;
  std::uint16_t local_socks_port = kDefaultSocksPort;
  std::vector<std::string> allowed_processes{"codex", "oxvantis"};

  oxv::Json to_json_value() const;
};

struct ProxyCoreApplyResult {
  std::string config_path;
  ProxyCorePolicy policy;
  std::string version;
  std::string install_dir;
  std::optional<std::string> executable_path;
  std::optional<std::string> source_path;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> actual_sha256;
  bool installed = false;
  bool verified = false;
  bool fallback = false;
  std::vector<std::string> command;
  std::string message;
  // How the installed core starts from the bytes that were checked: a compiled core from a sealed copy
  // of the bytes hashed (or the file's own descriptor where only root can change it), a `#!` core
  // served to its interpreter (process/launch.h). It is what runs (command[0] only names it), so
  // neither a file put in its place nor one rewritten in place after the check starts. Empty for the
  // override and the fallback.
  process_task::CheckedStart start;

  oxv::Json to_json_value() const;
};

// Decides the command and writes the policy file; a failure to choose the runtime writes nothing.
oxv::Result<ProxyCoreApplyResult> apply_proxy_policy();

// Exactly 64 characters of 0-9, a-f, A-F, else "proxy core sha256 is invalid".
oxv::Status validate_sha256(std::string_view digest);
// Lower-case hex SHA-256 of the whole file, or the read error's text.
oxv::Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// Trimmed; a blank or unset variable is none.
std::optional<std::string> env_text(std::string_view name);
// A trimmed unsigned 16-bit decimal number; unset, unparsable or 0 gives `fallback`.
std::uint16_t env_port(std::string_view name, std::uint16_t fallback);

}  // namespace proxy_core
