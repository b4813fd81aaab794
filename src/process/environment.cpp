#include "process/environment.h"

#include <algorithm>
#include <set>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"

namespace environment {
namespace {

constexpr std::string_view kBlockedProcesses[] = {"QQPCMgr.exe",     "QQPCRTP.exe",
                                                  "QQPCTray.exe",    "QQPCNetFlow.exe",
                                                  "QQPCRealTimeSpeedup.exe", "QQSysMonX64.exe",
                                                  "qmbsrv.exe",      "TsQBDrv.exe",
                                                  "XLWFP.exe"};
constexpr std::string_view kBlockedDrivers[] = {"TSSysKit", "QQSysMonX64", "qmbsrv", "TsQBDrv", "XLWFP"};

std::string_view env_trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string_view env_after_last_separator(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// The normalised names of a built-in list followed by the items of the setting; empty names dropped.
std::set<std::string> env_blocked_set(const std::string_view* begin, const std::string_view* end,
                                      std::string_view setting) {
  std::set<std::string> names;
  for (auto it = begin; it != end; ++it) names.insert(normalize_process_name(*it));
  if (auto value = oxv::settings::get(setting); value && oxv::text::is_valid_utf8(*value)) {
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = oxv::text::trim(rest.substr(0, comma));
      if (!item.empty()) names.insert(normalize_process_name(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  names.erase(std::string());
  return names;
}

}  // namespace

oxv::Json EnvironmentRisk::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["process_name"] = process_name;
  out["reason"] = reason;
  return out;
}

oxv::Json EnvironmentCheckResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["supported"] = supported;
  out["message"] = message;
  out["shutdown_grace_seconds"] = shutdown_grace_seconds;
  oxv::Json list = oxv::Json::array();
  for (const auto& risk : risks) list.push_back(risk.to_json());
  out["risks"] = std::move(list);
  return out;
}

std::string normalize_process_name(std::string_view name) {
  std::string out = oxv::text::ascii_lower(env_after_last_separator(env_trim_quotes(oxv::text::trim(name))));
  if (out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

std::vector<std::string> parse_process_list(std::string_view output) {
  const std::string text = oxv::text::to_valid_utf8(output);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line = env_trim_quotes(oxv::text::trim(line));
    if (auto field_end = line.find("\",\""); field_end != std::string_view::npos) line = line.substr(0, field_end);
    line = env_after_last_separator(env_trim_quotes(line));
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

std::vector<std::string> loaded_kernel_drivers() {
  std::vector<std::string> names;
  auto text = oxv::fs::read_file("/proc/modules");
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const std::string_view name = line.substr(0, line.find(' '));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> running_process_names() {
  if (!oxv::process::find_in_path("ps")) return {};
  auto run = oxv::process::run({"ps", "-axo", "comm="});
  if (!run || !run->success()) return {};
  return parse_process_list(run->out);
}

EnvironmentCheckResult evaluate(const std::vector<std::string>& processes, const std::vector<std::string>& drivers) {
  const auto blocked_processes = env_blocked_set(std::begin(kBlockedProcesses), std::end(kBlockedProcesses),
                                                 "OXVANTIS_BLOCKED_PROCESSES");
  const auto blocked_drivers =
      env_blocked_set(std::begin(kBlockedDrivers), std::end(kBlockedDrivers), "OXVANTIS_BLOCKED_DRIVERS");
  EnvironmentCheckResult result;
  for (const auto& name : processes) {
    if (blocked_processes.contains(normalize_process_name(name)))
      result.risks.push_back({name, std::string(kProcessReason)});
  }
  for (const auto& name : drivers) {
    if (blocked_drivers.contains(normalize_process_name(name)))
      result.risks.push_back({"driver:" + name, std::string(kDriverReason)});
  }
  std::sort(result.risks.begin(), result.risks.end());
  result.risks.erase(std::unique(result.risks.begin(), result.risks.end()), result.risks.end());
  result.supported = result.risks.empty();
  result.message = std::string(result.supported ? kSupportedMessage : kUnsupportedMessage);
  result.shutdown_grace_seconds = result.supported ? 0 : kShutdownGraceSeconds;
  return result;
}

EnvironmentCheckResult check_environment() { return evaluate(running_process_names(), loaded_kernel_drivers()); }

}  // namespace environment
