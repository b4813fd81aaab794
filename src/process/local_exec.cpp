#include "process/local_exec.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace local_exec {
namespace {

constexpr std::string_view kProtected[] = {".ssh",
                                           ".gnupg",
                                           ".aws",
                                           ".oxvantis",
                                           "Library/Keychains",
                                           "Library/Application Support/Google/Chrome",
                                           "Library/Application Support/Firefox",
                                           "Library/Cookies"};

std::atomic<bool> g_stop_flag{false};
std::atomic<uint64_t> g_paused_until{0};
std::atomic<pid_t> g_running_group{0};
std::atomic<uint64_t> g_stop_count{0};

uint64_t lx_now_secs() { return oxv::clock::now_ms() / 1000; }

// The part of `input` below `home` when `input` is `home` or lies below it, compared component by
// component; none otherwise.
std::optional<std::string> lx_below_home(const std::filesystem::path& home, const std::filesystem::path& input) {
  auto h = home.begin();
  auto i = input.begin();
  for (; h != home.end(); ++h) {
    if (h->empty()) continue;  // a trailing separator of the home folder
    while (i != input.end() && i->empty()) ++i;
    if (i == input.end() || *i != *h) return std::nullopt;
    ++i;
  }
  std::string rest;
  for (; i != input.end(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += i->string();
  }
  return rest;
}

// The names kept from the relative part, joined with "/".
oxv::Result<std::string> lx_relative(const std::filesystem::path& home, std::string_view raw) {
  std::string input(oxv::text::trim(raw));
  std::string relative;
  if (input.empty() || input == "~") {
    relative.clear();
  } else if (input.starts_with("~/")) {
    relative = input.substr(2);
  } else if (input.starts_with('/')) {
    auto below = lx_below_home(home, std::filesystem::path(input));
    if (!below) return oxv::fail(std::string(kOutsideHome));
    return lx_relative(home, "~/" + *below);
  } else {
    relative = input;
  }
  std::string kept;
  for (const auto& part : std::filesystem::path(relative)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || part.has_root_name() || part.has_root_directory() || name == "/")
      return oxv::fail(std::string(kInvalidPath));
    if (!kept.empty()) kept += '/';
    kept += name;
  }
  for (std::string_view place : kProtected) {
    if (kept == place || (kept.size() > place.size() && kept.starts_with(place) && kept[place.size()] == '/'))
      return oxv::fail(std::string(kProtectedPath));
  }
  return kept;
}

}  // namespace

std::filesystem::path home() {
  auto value = oxv::settings::get("HOME");
  return value ? std::filesystem::path(*value) : std::filesystem::path("/");
}

std::filesystem::path settings_path() { return home() / ".oxvantis" / std::string(kSettingsFileName); }

std::string new_device_id() {
  const std::string seed = fmt::format("{}ThreadId({})", lx_now_secs(), static_cast<long>(::syscall(SYS_gettid)));
  return "dev_" + oxv::crypto::sha256_hex(seed).substr(0, 16);
}

oxv::Json settings() {
  oxv::Json value = oxv::Json::object();
  if (auto text = oxv::fs::read_file(settings_path())) {
    if (auto parsed = oxv::json::parse(*text); parsed && parsed->is_object()) value = std::move(*parsed);
  }
  if (!value.contains("enabled") || !value["enabled"].is_boolean()) value["enabled"] = true;
  const bool has_id = value.contains("device_id") && value["device_id"].is_string() &&
                      value["device_id"].get_ref<const std::string&>().size() >= 8;
  if (!has_id) {
    value["device_id"] = new_device_id();
    (void)save_settings(value);
  }
  return value;
}

oxv::Status save_settings(const oxv::Json& value) {
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  auto written = oxv::fs::write_atomic(settings_path(), oxv::json::compact(value), options);
  if (!written) return oxv::fail(written.error().cause);
  return {};
}

oxv::Result<oxv::Json> set_enabled(bool on) {
  oxv::Json value = settings();
  value["enabled"] = on;
  OXV_TRY_VOID(save_settings(value));
  if (!on) stop();
  return value;
}

oxv::Result<std::vector<std::string>> normalize_scope_dirs(const std::filesystem::path& home,
                                                           const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  const std::size_t count = std::min(entries.size(), kMaxScopeEntries);
  for (std::size_t i = 0; i < count; ++i) {
    if (oxv::text::trim(entries[i]).empty()) continue;
    OXV_TRY(std::string relative, lx_relative(home, entries[i]));
    relative = oxv::text::to_valid_utf8(relative);
    if (relative.empty() || std::find(kept.begin(), kept.end(), relative) != kept.end()) continue;
    kept.push_back(std::move(relative));
  }
  return kept;
}

oxv::Result<oxv::Json> set_scope(const std::vector<std::string>& allowed, const std::vector<std::string>& blocked) {
  const auto base = home();
  OXV_TRY(const auto allowed_dirs, normalize_scope_dirs(base, allowed));
  OXV_TRY(const auto blocked_dirs, normalize_scope_dirs(base, blocked));
  oxv::Json value = settings();
  value["allowed_dirs"] = allowed_dirs;
  value["blocked_dirs"] = blocked_dirs;
  OXV_TRY_VOID(save_settings(value));
  oxv::Json out = oxv::Json::object();
  out["allowed_dirs"] = allowed_dirs;
  out["blocked_dirs"] = blocked_dirs;
  return out;
}

oxv::Result<std::filesystem::path> resolve_in(const std::filesystem::path& home, std::string_view input) {
  OXV_TRY(const std::string relative, lx_relative(home, input));
  if (relative.empty()) return home;
  return home / relative;
}

std::optional<std::string> permission_url(std::string_view kind) {
  if (kind == "screen") return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  if (kind == "accessibility") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  if (kind == "full_disk") return "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
  return std::nullopt;
}

oxv::Result<oxv::Json> open_permission(std::string_view kind) {
  if (!permission_url(kind)) return oxv::fail(std::string(kUnknownPermission));
  // The panes belong to macOS System Settings; a Linux desktop has no counterpart to open.
  return oxv::fail(std::string(kPermissionPaneFailed));
}

void stop() {
  g_stop_flag.exchange(true);
  g_stop_count.fetch_add(1);
  g_paused_until.exchange(lx_now_secs() + kStopPauseSecs);
  const pid_t group = g_running_group.exchange(0);
  if (group > 0) ::kill(-group, SIGKILL);
}

void record_running_group(pid_t group) { g_running_group.exchange(group); }
pid_t running_group() { return g_running_group.load(); }
bool stop_requested() { return g_stop_flag.load(); }
uint64_t stop_count() { return g_stop_count.load(); }
uint64_t paused_until() { return g_paused_until.load(); }

}  // namespace local_exec
