#include "codex_bundle/app_config.h"

#include <fmt/format.h>

#include "codex_bundle/detection.h"
#include "codex_bundle/mirror_client.h"
#include "codex_bundle/proxy_args.h"
#include "common/fs.h"
#include "platform/version.h"
#include "updates/bundle_mirror.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "bundle-manifest.json";
// A manifest is a few kilobytes; anything past this is not one.
constexpr uint64_t kMaxManifestBytes = 4 * 1024 * 1024;

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The typed reading of one per-platform entry: "sha256" required, the file names and "url" optional
// texts. Nothing when the entry does not fit.
struct ArchEntry {
  std::string sha256;
  std::optional<std::string> file_name;
  std::optional<std::string> url;
};

// An optional text member: absent or null is none; another type makes the whole manifest unfit.
bool optional_text_member(const oxv::Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_arch_entry(const oxv::Json& value, std::optional<ArchEntry>& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  auto sha = value.find("sha256");
  if (sha == value.end() || !sha->is_string()) return false;
  std::optional<std::string> executable, installer, archive, url;
  if (!optional_text_member(value, "executable", executable) || !optional_text_member(value, "installer", installer) ||
      !optional_text_member(value, "archive", archive) || !optional_text_member(value, "url", url)) {
    return false;
  }
  ArchEntry entry;
  entry.sha256 = sha->get<std::string>();
  entry.file_name = executable ? executable : installer ? installer : archive;
  entry.url = std::move(url);
  out = std::move(entry);
  return true;
}

struct AppEntry {
  std::optional<std::string> version;
  std::optional<ArchEntry> platform;
};

constexpr std::string_view kArchKeys[] = {"arm64", "x64", "macos_arm64", "macos_x64", "linux_arm64", "linux_x64"};
constexpr std::string_view kAppIds[] = {"codex", "openclaw", "claude_code", "hermes_agent", "zerak"};

// The typed manifest: every present entry of every app is checked, so one unfit entry makes the whole
// manifest contribute nothing.
bool read_manifest(const oxv::Json& root, std::string_view wanted_app, std::optional<AppEntry>& out) {
  if (!root.is_object()) return false;
  for (auto app_id : kAppIds) {
    auto app = root.find(std::string(app_id));
    if (app == root.end() || app->is_null()) continue;
    if (!app->is_object()) return false;
    AppEntry entry;
    if (!optional_text_member(*app, "version", entry.version)) return false;
    for (auto key : kArchKeys) {
      auto arch = app->find(std::string(key));
      std::optional<ArchEntry> parsed;
      if (arch != app->end() && !read_arch_entry(*arch, parsed)) return false;
      if (key == manifest_platform_key()) entry.platform = std::move(parsed);
    }
    if (app_id == wanted_app) out = std::move(entry);
  }
  return true;
}

std::optional<std::string_view> default_relative_path(std::string_view app_id) {
  const bool arm = current_arch() == "arm64";
  if (app_id == "codex") {
    return arm ? "codex/official-macos-dmg/linux-arm64/Codex.dmg" : "codex/official-macos-dmg/linux-x64/Codex-latest-x64.dmg";
  }
  if (app_id == "claude_code") return arm ? "claude-code/2.1.201/linux-arm64/claude" : "claude-code/2.1.201/linux-x64/claude";
  return std::nullopt;
}

std::string strip_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return std::string(text);
}

// The parts every configuration shares, with the app's constants in place.
struct CommonParts {
  std::string_view app_id;
  std::string_view display_name;
  MarketBundleKind kind;
  std::string_view prefix;
  std::string_view command_variable;
  std::string_view folder_name;
  std::string_view executable_name;
  std::string default_version;
  std::string_view unavailable_message;
};

std::string setting(std::string_view prefix, std::string_view suffix) { return fmt::format("{}{}", prefix, suffix); }

MarketAppConfig build_config(const CommonParts& parts) {
  ResolvedOfflineBundle resolved = resolve_offline_bundle(parts.app_id);
  MarketAppConfig config;
  config.app_id = std::string(parts.app_id);
  config.display_name = std::string(parts.display_name);
  config.bundle_kind = parts.kind;
  config.unavailable_message = std::string(parts.unavailable_message);

  if (auto path = env_raw(setting(parts.prefix, "_BUNDLE_PATH"))) {
    config.source_path = fs::path(*path);
  } else {
    config.source_path = resolved.source_path;
  }
  config.download_url = env_value(setting(parts.prefix, "_BUNDLE_URL"));
  if (!config.download_url) config.download_url = resolved.download_url;
  if (auto version = env_value(setting(parts.prefix, "_VERSION"))) {
    config.version = *version;
  } else {
    config.version = resolved.version.value_or(parts.default_version);
  }
  if (auto dir = env_raw(setting(parts.prefix, "_INSTALL_DIR"))) {
    config.install_dir = fs::path(*dir);
  } else {
    config.install_dir = default_bundle_dir(parts.folder_name);
  }
  if (auto name = env_value(setting(parts.prefix, "_EXECUTABLE_NAME"))) {
    config.executable_name = *name;
  } else {
    config.executable_name = resolved.executable_name.value_or(std::string(parts.executable_name));
  }
  config.sha256 = env_value(setting(parts.prefix, "_SHA256"));
  if (!config.sha256) config.sha256 = resolved.sha256;
  if (auto command = env_value(parts.command_variable)) config.command_override = proxy_core::split_run_args(*command);
  if (auto args = env_value(setting(parts.prefix, "_RUN_ARGS"))) config.run_args = proxy_core::split_run_args(*args);
  config.manifest_error = resolved.manifest_error;
  return config;
}

// Whether the prepared package is already in the store. A version that cannot name a folder has none.
bool prepared_package_present(const MarketAppConfig& config) {
  auto package = prepared_package(config);
  return package && regular_file_at(*package);
}

}  // namespace

const StandardAppSpec& claude_code_spec() {
  static const StandardAppSpec spec{
      "claude_code", "Claude Code", MarketBundleKind::executable, "OXVANTIS_CLAUDE_CODE", "VANTIS_CLAUDE_CODE_CMD",
      "claude-code-bundle", "claude", "pending-mirror",
      "Claude Code 尚未上架到沃凡缇组件源；请先将安装包和 sha256 放入 55 镜像清单"};
  return spec;
}

const StandardAppSpec& hermes_agent_spec() {
  static const StandardAppSpec spec{
      "hermes_agent", "Hermes Agent", MarketBundleKind::archive_installer, "OXVANTIS_HERMES_AGENT",
      "VANTIS_HERMES_AGENT_CMD", "hermes-agent-bundle", "hermes-agent-offline.zip", "pending-mirror",
      "Hermes Agent 尚未上架到沃凡缇组件源；请先将安装包和 sha256 放入 55 镜像清单"};
  return spec;
}

const StandardAppSpec& zerak_spec() {
  static const StandardAppSpec spec{
      "zerak", "Zerak", MarketBundleKind::installer, "OXVANTIS_ZERAK", "VANTIS_ZERAK_CMD", "zerak-bundle",
      "Zerak-Setup", "pending-mirror", "Zerak 尚未上架到沃凡缇组件源；请先将安装包和 sha256 放入 55 镜像清单"};
  return spec;
}

std::string_view manifest_platform_key() { return current_arch() == "arm64" ? "linux_arm64" : "linux_x64"; }

std::optional<fs::path> offline_bundles_dir() {
  if (auto dir = env_raw("OXVANTIS_OFFLINE_BUNDLES_DIR")) return fs::path(*dir);
  const auto exe = current_exe_dir();
  if (!exe) return std::nullopt;
  const fs::path candidates[] = {
      *exe / "bundles" / "windows",
      *exe / "resources" / "windows",
      *exe / "resources" / "bundles" / "windows",
      *exe / ".." / "bundles" / "windows",
      *exe / ".." / "resources" / "windows",
      *exe / ".." / "resources" / "bundles" / "windows",
      *exe / ".." / "Resources" / "_up_" / "bundles" / "windows",
  };
  for (const auto& candidate : candidates) {
    if (regular_file_at(candidate / kManifestName)) return candidate;
  }
  return std::nullopt;
}

ResolvedOfflineBundle resolve_offline_bundle(std::string_view app_id) {
  ResolvedOfflineBundle resolved;
  const auto dir = offline_bundles_dir();
  if (!dir) return resolved;
  auto text = oxv::fs::read_regular_file(*dir / kManifestName, kMaxManifestBytes);
  if (!text) return resolved;
  auto value = oxv::json::parse(*text);
  if (!value) {
    resolved.manifest_error = value.error();
    return resolved;
  }
  if (auto urls = validate_manifest_urls(*value, "$"); !urls) {
    resolved.manifest_error = urls.error();
    return resolved;
  }
  std::optional<AppEntry> entry;
  if (!read_manifest(*value, app_id, entry) || !entry || !entry->platform) return resolved;
  const ArchEntry& platform = *entry->platform;
  if (platform.file_name) {
    const fs::path candidate = *dir / *platform.file_name;
    if (regular_file_at(candidate)) resolved.source_path = candidate;
  }
  if (platform.url) {
    resolved.download_url = platform.url;
  } else if (env_value(updates::bundle_mirror::kBundleMirrorBaseSetting)) {
    std::optional<std::string> relative;
    if (platform.file_name) {
      relative = *platform.file_name;
    } else if (auto fallback = default_relative_path(app_id)) {
      relative = std::string(*fallback);
    }
    if (relative) resolved.download_url = mirror_bundle_base() + "/" + strip_leading_slashes(*relative);
  }
  if (platform.file_name) {
    const fs::path name(*platform.file_name);
    if (name.has_filename()) resolved.executable_name = path_text(name.filename());
  }
  resolved.version = entry->version;
  resolved.sha256 = platform.sha256;
  return resolved;
}

oxv::Result<MarketAppConfig> market_app_config(std::string_view app_id, bool enable_by_default) {
  if (app_id == "codex") return codex_config();
  if (app_id == "openclaw") return openclaw_config(enable_by_default);
  if (app_id == "claude_code") return standard_app_config(enable_by_default, claude_code_spec());
  if (app_id == "hermes_agent") return standard_app_config(enable_by_default, hermes_agent_spec());
  if (app_id == "zerak") return standard_app_config(enable_by_default, zerak_spec());
  return oxv::fail(fmt::format("unknown market app: {}", app_id));
}

MarketAppConfig codex_config() {
  MarketAppConfig config = build_config({"codex", "Codex", MarketBundleKind::executable, "OXVANTIS_CODEX",
                                         "VANTIS_CODEX_CMD", "codex-bundle", "Codex.dmg", "official-macos-dmg",
                                         "Codex is optional; install a verified macOS package from the marketplace "
                                         "to use this integration"});
  // Codex has no built-in digest on this platform: its disk image is a macOS package.
  config.enabled = true;
  return config;
}

MarketAppConfig openclaw_config(bool enable_by_default) {
  MarketAppConfig config = build_config({"openclaw", "OpenClaw", MarketBundleKind::installer, "OXVANTIS_OPENCLAW",
                                         "VANTIS_OPENCLAW_CMD", "openclaw-bundle", "openclaw-setup",
                                         fmt::format("{}-0.1.0-dev", platform::kVersion),
                                         "OpenClaw is optional; use the install action to prepare the verified 55 "
                                         "mirror bundle"});
  config.enabled = prepared_package_present(config) || env_flag("OXVANTIS_ENABLE_OPENCLAW") || enable_by_default ||
                   detect_openclaw_app().has_value();
  return config;
}

MarketAppConfig standard_app_config(bool enable_by_default, const StandardAppSpec& spec) {
  MarketAppConfig config =
      build_config({spec.app_id, spec.display_name, spec.bundle_kind, spec.prefix, spec.command_variable,
                    spec.folder_name, spec.executable_name, std::string(spec.version), spec.unavailable_message});
  config.enabled = env_flag(setting(spec.prefix, "_ENABLED")) || enable_by_default ||
                   prepared_package_present(config) || config.source_path.has_value() ||
                   config.download_url.has_value();
  return config;
}

}  // namespace codex_bundle
