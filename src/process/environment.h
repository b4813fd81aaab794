// The environment check that the account orchestrator runs before it starts the managed services: the
// running processes (and, on Linux, the loaded kernel modules) are compared with known monitoring and
// policy programs that conflict with computer use. OXVANTIS_BLOCKED_PROCESSES and
// OXVANTIS_BLOCKED_DRIVERS (comma-separated) extend the built-in lists.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace environment {

inline constexpr std::string_view kSupportedMessage = "current computer environment supports OXVANTIS";
inline constexpr std::string_view kUnsupportedMessage =
    "当前电脑环境不支持沃凡缇电脑使用，请关闭相关监控或安全策略后重试，30 秒后将强制关闭。";
inline constexpr std::string_view kProcessReason = "blocked monitoring or policy-conflict process detected";
inline constexpr std::string_view kDriverReason = "blocked kernel monitoring driver detected";
inline constexpr uint64_t kShutdownGraceSeconds = 30;

struct EnvironmentRisk {
  std::string process_name;  // as the system lists it, or "driver:" + the driver name
  std::string reason;

  auto operator<=>(const EnvironmentRisk&) const = default;
  oxv::Json to_json() const;
};

struct EnvironmentCheckResult {
  bool supported = true;
  std::string message;
  uint64_t shutdown_grace_seconds = 0;
  std::vector<EnvironmentRisk> risks;  // sorted, without duplicates

  // {"supported", "message", "shutdown_grace_seconds", "risks"}
  oxv::Json to_json() const;
};

// Trimmed, double quotes trimmed, the part after the last "/" or "\", ASCII lower case, one trailing
// ".exe" removed.
std::string normalize_process_name(std::string_view name);

// The process names of `ps -axo comm=` output, in order: each line trimmed and unquoted, cut before the
// first `","`, unquoted again and cut after the last "/" or "\"; empty lines skipped.
std::vector<std::string> parse_process_list(std::string_view output);

// The names of the loaded kernel modules, the first field of each line of /proc/modules; none when the
// file cannot be read.
std::vector<std::string> loaded_kernel_drivers();

// The running process names from `ps -axo comm=` (found through PATH); none when it cannot be started
// or fails.
std::vector<std::string> running_process_names();

// The check over given process and driver lists (the blocked lists include the environment's items).
EnvironmentCheckResult evaluate(const std::vector<std::string>& processes, const std::vector<std::string>& drivers);

// The check of this computer now. Never fails.
EnvironmentCheckResult check_environment();

}  // namespace environment
