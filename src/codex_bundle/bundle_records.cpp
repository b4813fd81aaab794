#include "codex_bundle/bundle_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/settings.h"
#include "common/text.h"
#include "updates/signed_bundle.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

// The fields every status takes from its configuration.
ManagedAppBundleStatus base_status(const MarketAppConfig& config) {
  ManagedAppBundleStatus status;
  status.app_id = config.app_id;
  status.display_name = config.display_name;
  status.bundle_kind = std::string(bundle_kind_name(config.bundle_kind));
  status.enabled = config.enabled;
  status.version = config.version;
  status.install_dir = path_text(config.install_dir);
  status.expected_sha256 = config.sha256;
  return status;
}

std::optional<std::string> source_text(const MarketAppConfig& config) {
  if (!config.source_path) return std::nullopt;
  return path_text(*config.source_path);
}

}  // namespace

std::string_view bundle_kind_name(MarketBundleKind kind) {
  switch (kind) {
    case MarketBundleKind::executable:
      return "executable";
    case MarketBundleKind::installer:
      return "installer";
    case MarketBundleKind::archive_installer:
      return "archive_installer";
  }
  return "executable";
}

oxv::Json ManagedAppBundleStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["app_id"] = app_id;
  out["display_name"] = display_name;
  out["bundle_kind"] = bundle_kind;
  out["enabled"] = enabled;
  out["version"] = version;
  out["install_dir"] = install_dir;
  out["executable_path"] = oxv::json::or_null(executable_path);
  out["source_path"] = oxv::json::or_null(source_path);
  out["expected_sha256"] = oxv::json::or_null(expected_sha256);
  out["actual_sha256"] = oxv::json::or_null(actual_sha256);
  out["prepared"] = prepared;
  out["deployed"] = deployed;
  out["launch_ready"] = launch_ready;
  out["installed"] = installed;
  out["verified"] = verified;
  out["fallback"] = fallback;
  out["command"] = command;
  out["message"] = message;
  return out;
}

std::optional<std::string> env_value(std::string_view name) {
  auto raw = oxv::settings::get(name);
  if (!raw || !oxv::text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool env_flag(std::string_view name) {
  const auto value = env_value(name);
  if (!value) return false;
  return *value == "1" || *value == "true" || *value == "TRUE" || *value == "yes" || *value == "YES";
}

std::optional<std::string> env_raw(std::string_view name) { return oxv::settings::get(name); }

std::string_view current_arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

std::optional<fs::path> current_exe_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path default_bundle_dir(std::string_view name) {
  fs::path home(".");
  if (auto value = env_raw("HOME")) {
    home = *value;
  } else if (auto profile = env_raw("USERPROFILE")) {
    home = *profile;
  }
  return home / ".oxvantis" / std::string(name);
}

oxv::Status validate_bundle_version(std::string_view version) {
  if (!updates::signed_bundle::plain_version(version)) {
    return oxv::fail(fmt::format("invalid bundle version: {}", version));
  }
  return {};
}

oxv::Result<fs::path> prepared_dir(const MarketAppConfig& config) {
  OXV_TRY_VOID(validate_bundle_version(config.version));
  return config.install_dir / config.version;
}

oxv::Result<fs::path> prepared_package(const MarketAppConfig& config) {
  OXV_TRY(fs::path dir, prepared_dir(config));
  return dir / config.executable_name;
}

std::string sanitized_version(std::string_view version) {
  std::string out(version);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

fs::path download_dir(const MarketAppConfig& config) {
  return config.install_dir / ".downloads" / sanitized_version(config.version);
}

oxv::Result<std::string> file_sha256(const fs::path& path) {
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (!digest) return oxv::fail(digest.error().cause());
  return std::move(*digest);
}

oxv::Status validate_sha256(std::string_view digest, std::string_view label) {
  if (!updates::signed_bundle::hex64(digest)) return oxv::fail(fmt::format("{} bundle sha256 is invalid", label));
  return {};
}

oxv::Status make_executable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return oxv::fail(std::strerror(errno));
  if (::chmod(path.c_str(), 0755) != 0) return oxv::fail(std::strerror(errno));
  return {};
}

std::string path_text(const fs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && oxv::text::ascii_lower(a) == oxv::text::ascii_lower(b);
}

ManagedAppBundleStatus disabled_status(const MarketAppConfig& config) {
  ManagedAppBundleStatus status = base_status(config);
  status.enabled = false;
  status.source_path = source_text(config);
  status.message = fmt::format("{} optional bundle is disabled", config.display_name);
  return status;
}

ManagedAppBundleStatus command_override_status(const MarketAppConfig& config, const std::vector<std::string>& command) {
  ManagedAppBundleStatus status = base_status(config);
  status.source_path = source_text(config);
  status.launch_ready = !command.empty();
  status.command = command;
  status.message = fmt::format("using {} command override", config.display_name);
  return status;
}

ManagedAppBundleStatus fallback_status(const MarketAppConfig& config) {
  ManagedAppBundleStatus status = base_status(config);
  status.fallback = true;
  status.command = {"sh", "-c", std::string(kFallbackLoop)};
  status.message = config.unavailable_message;
  return status;
}

ManagedAppBundleStatus mirror_available_status(const MarketAppConfig& config) {
  ManagedAppBundleStatus status = base_status(config);
  status.source_path = config.download_url;
  status.message = "controlled mirror bundle is available but not installed";
  return status;
}

ManagedAppBundleStatus deployed_bundle_status(const MarketAppConfig& config, const fs::path& executable,
                                              const std::optional<std::string>& source, std::string actual_sha256,
                                              std::string message) {
  ManagedAppBundleStatus status = base_status(config);
  const bool is_executable = config.bundle_kind == MarketBundleKind::executable;
  status.executable_path = path_text(executable);
  status.source_path = source;
  status.verified = config.sha256 && same_digest(*config.sha256, actual_sha256);
  status.actual_sha256 = std::move(actual_sha256);
  status.prepared = true;
  status.installed = true;
  status.deployed = is_executable;
  if (is_executable) {
    status.command.push_back(*status.executable_path);
    status.command.insert(status.command.end(), config.run_args.begin(), config.run_args.end());
  }
  status.launch_ready = is_executable && !status.command.empty();
  status.message = std::move(message);
  return status;
}

}  // namespace codex_bundle
