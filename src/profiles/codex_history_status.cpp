// The history status of one Codex home, reported with the runtime status.
#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "profiles/codex_history.h"
#include "profiles/codex_history_internal.h"
#include "profiles/switch_core.h"

namespace codex_history {

namespace {

constexpr std::size_t kHsLinesPerFile = 20;

// One conversation file of the status walk: counts it, adds its size and its provider.
void hs_scan_file(const std::filesystem::path& file, CodexHistoryStatus& status, std::set<std::string>& seen) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    status.errors.push_back(fmt::format("metadata failed {}: {}", detail::path_text(file), ec.message()));
  } else {
    status.total_bytes += size;
  }
  auto fd = detail::open_for_reading(file);
  if (!fd) {
    status.errors.push_back(fmt::format("session read failed {}: {}", detail::path_text(file), fd.error()));
    return;
  }
  detail::LineReader reader(*fd);
  std::string provider;
  std::string line;
  for (std::size_t n = 0; n < kHsLinesPerFile; ++n) {
    auto more = reader.next(line);
    if (!more) {
      status.errors.push_back(fmt::format("session read failed {}: {}", detail::path_text(file), more.error()));
      return;
    }
    if (!*more) break;
    if (!oxv::text::is_valid_utf8(line)) {
      status.errors.push_back(
          fmt::format("session read failed {}: stream did not contain valid UTF-8", detail::path_text(file)));
      return;
    }
    auto parsed = oxv::json::parse(oxv::text::trim(line));
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || *type != "session_meta") continue;
    if (const oxv::Json* value = oxv::json::pointer(*parsed, "/payload/model_provider"); value && value->is_string()) {
      provider = value->get<std::string>();
    }
    break;
  }
  ++status.provider_counts[provider];
  if (!provider.empty()) seen.insert(provider);
}

}  // namespace

oxv::Json CodexHistoryStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["codex_home"] = codex_home;
  out["current_provider"] = current_provider ? oxv::Json(*current_provider) : oxv::Json(nullptr);
  out["defined_providers"] = defined_providers;
  out["missing_history_providers"] = missing_history_providers;
  out["session_index_entries"] = session_index_entries;
  out["active_session_files"] = active_session_files;
  out["archived_session_files"] = archived_session_files;
  out["total_jsonl_files"] = total_jsonl_files;
  out["total_bytes"] = total_bytes;
  oxv::Json counts = oxv::Json::object();
  for (const auto& [provider, count] : provider_counts) counts[provider] = count;
  out["provider_counts"] = std::move(counts);
  out["errors"] = errors;
  return out;
}

CodexHistoryStatus scan_codex_history(const std::filesystem::path& home) {
  CodexHistoryStatus status;
  status.codex_home = detail::path_text(home);
  bool config_listed = false;
  status.current_provider = read_current_provider(home, status.errors, config_listed);

  std::set<std::string> defined;
  if (auto config = detail::read_small_file(home / "config.toml"); !config) {
    if (!config_listed) status.errors.push_back("config.toml unreadable: " + config.error());
  } else {
    std::string_view rest(*config);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = oxv::text::trim(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      constexpr std::string_view kHeader = "[model_providers.";
      if (!line.starts_with(kHeader)) continue;
      line.remove_prefix(kHeader.size());
      if (!line.ends_with(']')) continue;
      line.remove_suffix(1);
      line = oxv::text::trim(line);
      if (line.empty()) continue;
      while (line.starts_with('"')) line.remove_prefix(1);
      while (line.ends_with('"')) line.remove_suffix(1);
      defined.insert(oxv::text::to_valid_utf8(line));
    }
  }
  status.defined_providers.assign(defined.begin(), defined.end());

  if (auto index = detail::read_small_file(home / "session_index.jsonl")) {
    std::string_view rest(*index);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (!oxv::text::trim(rest.substr(0, end)).empty()) ++status.session_index_entries;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  } else {
    std::error_code ec;
    const bool missing = !std::filesystem::exists(std::filesystem::symlink_status(home / "session_index.jsonl", ec));
    if (!missing) status.errors.push_back("session_index.jsonl unreadable: " + index.error());
  }

  std::set<std::string> seen;
  const auto active = collect_session_files(home, "sessions");
  for (const auto& file : active) hs_scan_file(file, status, seen);
  const auto archived = collect_session_files(home, "archived_sessions");
  for (const auto& file : archived) hs_scan_file(file, status, seen);
  status.active_session_files = active.size();
  status.archived_session_files = archived.size();
  status.total_jsonl_files = status.active_session_files + status.archived_session_files;
  for (const auto& provider : seen) {
    if (!defined.contains(provider)) status.missing_history_providers.push_back(provider);
  }
  return status;
}

CodexHistoryStatus scan_default_codex_history() { return scan_codex_history(switch_core::default_codex_home()); }

}  // namespace codex_history
