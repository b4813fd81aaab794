#include "codex_bundle/bundle_lifecycle.h"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "codex_bundle/app_config.h"
#include "codex_bundle/deployment.h"
#include "codex_bundle/detection.h"
#include "codex_bundle/install_plan.h"
#include "codex_bundle/mirror_client.h"
#include "codex_bundle/prepared_bundle.h"
#include "common/fs.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

std::string blc_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::vector<std::string> blc_script(std::string_view app_id) {
  if (app_id == "codex") {
    return {"$package = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction SilentlyContinue | Select-Object -First 1",
            "if ($package) { Remove-AppxPackage -Package $package.PackageFullName -ErrorAction Stop; Write-Host "
            "('Removed ' + $package.PackageFullName) } else { Write-Host 'Codex Store package is not installed' }",
            "$aumid = 'OpenAI.Codex_2p2nqsd0c76g0!App'", "Write-Host ('OXVANTIS Codex AUMID checked: ' + $aumid)"};
  }
  if (app_id == "openclaw") {
    return {"$ErrorActionPreference = 'SilentlyContinue'",
            "Get-Process -Name 'OpenClaw Desktop','OpenClaw','openclaw','node' | Where-Object { $_.Path -like "
            "'*OpenClaw*' -or $_.ProcessName -like 'OpenClaw*' } | Stop-Process -Force",
            "$roots = @($env:LOCALAPPDATA, (Join-Path $env:USERPROFILE 'AppData\\Local')) | Where-Object { $_ } | "
            "Select-Object -Unique",
            "foreach ($root in $roots) { foreach ($name in @('OpenClaw Desktop','OpenClaw','openclaw-desktop','openclaw')) "
            "{ $target = Join-Path (Join-Path $root 'Programs') $name; if (Test-Path -LiteralPath $target) { "
            "Remove-Item -LiteralPath $target -Recurse -Force } } }",
            "$shortcuts = @( (Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs\\OpenClaw Desktop.lnk'), "
            "(Join-Path $env:USERPROFILE 'Desktop\\OpenClaw Desktop.lnk') )",
            "foreach ($shortcut in $shortcuts) { if (Test-Path -LiteralPath $shortcut) { Remove-Item -LiteralPath "
            "$shortcut -Force } }",
            "Write-Host 'OpenClaw files removed if present'"};
  }
  if (app_id == "claude_code") {
    return {"$roots = @($env:USERPROFILE, $env:LOCALAPPDATA) | Where-Object { $_ }",
            "foreach ($root in $roots) { $stage = Join-Path $root '.oxvantis\\claude-code-bundle'; if (Test-Path "
            "-LiteralPath $stage) { Remove-Item -LiteralPath $stage -Recurse -Force -ErrorAction SilentlyContinue } }",
            "$shim = Join-Path $env:LOCALAPPDATA 'OXVANTIS\\bin\\claude.cmd'",
            "if (Test-Path -LiteralPath $shim) { Remove-Item -LiteralPath $shim -Force -ErrorAction SilentlyContinue }",
            "Write-Host 'Claude Code managed executable removed if present'"};
  }
  if (app_id == "hermes_agent") {
    return {"$ErrorActionPreference = 'SilentlyContinue'",
            "Get-Process -Name 'python','pythonw','hermes','hermes-agent' | Where-Object { $_.Path -like "
            "'*OXVANTIS*hermes-agent*' } | Stop-Process -Force",
            "$targets = @( (Join-Path $env:LOCALAPPDATA 'OXVANTIS\\hermes-agent'), (Join-Path $env:LOCALAPPDATA "
            "'OXVANTIS\\bin\\hermes.cmd'), (Join-Path $env:LOCALAPPDATA 'OXVANTIS\\bin\\hermes-agent.cmd'), (Join-Path "
            "$env:LOCALAPPDATA 'OXVANTIS\\bin\\hermes-acp.cmd') )",
            "foreach ($target in $targets) { if (Test-Path -LiteralPath $target) { Remove-Item -LiteralPath $target "
            "-Recurse -Force } }",
            "$stage = Join-Path $env:USERPROFILE '.oxvantis\\hermes-agent-bundle'",
            "if (Test-Path -LiteralPath $stage) { Remove-Item -LiteralPath $stage -Recurse -Force }",
            "Write-Host 'Hermes Agent managed runtime removed if present'"};
  }
  return {"$ErrorActionPreference = 'SilentlyContinue'",
          "Get-Process -Name 'Zerak','Zerak Dev','Zerak Beta' | Stop-Process -Force",
          "$roots = @($env:LOCALAPPDATA, (Join-Path $env:USERPROFILE 'AppData\\Local')) | Where-Object { $_ } | "
          "Select-Object -Unique",
          "foreach ($root in $roots) { foreach ($name in @('Zerak','Zerak Dev','Zerak Beta')) { $target = Join-Path "
          "(Join-Path $root 'Programs') $name; if (Test-Path -LiteralPath $target) { Remove-Item -LiteralPath $target "
          "-Recurse -Force } } }",
          "$shortcuts = @( (Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs\\Zerak.lnk'), (Join-Path "
          "$env:USERPROFILE 'Desktop\\Zerak.lnk') )",
          "foreach ($shortcut in $shortcuts) { if (Test-Path -LiteralPath $shortcut) { Remove-Item -LiteralPath "
          "$shortcut -Force } }",
          "Write-Host 'Zerak files removed if present'"};
}

bool blc_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool blc_is_installed(const MarketAppConfig& config) {
  if (config.app_id == "codex") {
    auto folder = prepared_dir(config);
    return folder && blc_regular_file(*folder / "Codex.app" / "Contents/MacOS/Codex");
  }
  if (config.app_id == "openclaw") return detect_openclaw_app().has_value();
  if (config.app_id == "claude_code") {
    return blc_regular_file(windows_bin_dir() / "claude") || blc_regular_file(managed_bin_dir() / "claude");
  }
  if (config.app_id == "hermes_agent") return detect_hermes_agent_shim().has_value();
  return detect_zerak_app().has_value();
}

}  // namespace

std::mutex& app_store_lock(std::string_view app_id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard guard(table_mutex);
  auto it = locks.find(app_id);
  if (it == locks.end()) it = locks.emplace(std::string(app_id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

oxv::Result<ManagedAppBundleStatus> prepare_openclaw_bundle() {
  const MarketAppConfig config = openclaw_config(true);
  const std::string& name = config.display_name;
  if (auto reason = validate_configured_download_url(config)) return oxv::fail(std::move(*reason));
  if (config.command_override) return command_override_status(config, *config.command_override);
  if (config.source_path) return prepare_from_source(config, *config.source_path);
  OXV_TRY(auto existing, load_existing_install(config));
  if (existing) return std::move(*existing);
  if (!config.download_url) return fallback_status(config);
  const std::string& url = *config.download_url;
  if (!config.sha256) return oxv::fail(fmt::format("{} sha256 is required when download url is set", name));
  const std::string& expected = *config.sha256;
  OXV_TRY_VOID(validate_sha256(expected, name));
  OXV_TRY(const fs::path package, download_path_for_config(config, url));

  OXV_TRY_VOID(fetch_verified_package(config, url, expected, package, nullptr));
  OXV_TRY(ManagedAppBundleStatus status, prepare_from_source(config, package));
  status.message = fmt::format("downloaded verified {} bundle from controlled mirror", name);
  status.source_path = url;
  return status;
}

oxv::Result<ManagedAppBundleStatus> install_openclaw_bundle() {
  OXV_TRY(ManagedAppBundleStatus status, prepare_openclaw_bundle());
  return deploy_prepared_app(std::move(status));
}

std::vector<std::string> uninstall_command(std::string_view app_id) {
  return {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", blc_join(blc_script(app_id), "; ")};
}

namespace {

// What an uninstall says of an install folder it could not remove: a folder holding entries the bundle
// store did not place there (listed as they are now, sorted), or a path that is not a real folder (a link
// to one, or a file), which is never removed.
std::string blc_left_folder_message(const fs::path& folder) {
  const std::string shown = path_text(folder);
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status))
    return fmt::format("kept managed bundle cache {}: it is not a real folder", shown);
  std::vector<std::string> left;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    left.push_back(path_text(it->path().filename()));
  std::sort(left.begin(), left.end());
  return fmt::format("removed the bundle store's entries from managed bundle cache {} and kept the folder with "
                     "entries the bundle store did not place there: {}",
                     shown, blc_join(left, ", "));
}

}  // namespace

oxv::Result<ManagedAppBundleStatus> uninstall_market_app(std::string_view app_id) {
  OXV_TRY(const MarketAppConfig config, market_app_config(app_id, true));
  const std::string& name = config.display_name;
  if (auto reason = validate_configured_download_url(config)) return oxv::fail(std::move(*reason));
  std::error_code ec;
  const bool cache_present = fs::exists(fs::symlink_status(config.install_dir, ec));
  const bool installed = blc_is_installed(config);
  const bool action = installed || cache_present;

  std::vector<std::string> messages;
  const bool dry_run = env_flag("OXVANTIS_INSTALLER_DRY_RUN");
  if (action) {
    if (dry_run) {
      messages.push_back("uninstaller dry run: " + blc_join(uninstall_command(config.app_id), " "));
    } else {
      messages.emplace_back("uninstaller execution is Windows-only; managed cache removed");
    }
  } else {
    messages.push_back(fmt::format("{} managed install was not present", name));
  }

  const std::string folder_text = path_text(config.install_dir);
  if (!cache_present) {
    messages.push_back(fmt::format("managed bundle cache was already absent: {}", folder_text));
  } else {
    // The install folder comes from a setting and may be any folder, the user's home included: only
    // what the bundle store placed there is removed.
    OXV_TRY(StoreEntries entries, list_store_entries(config));
    for (const auto* group : {&entries.versions, &entries.downloads}) {
      for (const auto& folder : *group) {
        if (auto removed = remove_store_folder(folder); !removed) {
          return oxv::fail(fmt::format("failed to remove {} managed bundle cache {}: {}", name,
                                       path_text(folder.path), removed.error()));
        }
      }
    }
    OXV_TRY_VOID(forget_removed_store_folders(config));
    const fs::path downloads = config.install_dir / ".downloads";
    if (!entries.downloads.empty()) remove_if_empty(downloads);
    // The install folder itself goes when nothing else is left in it; a link to a folder stays.
    remove_if_empty(config.install_dir);
    if (!fs::exists(fs::symlink_status(config.install_dir, ec))) {
      messages.push_back(fmt::format("removed managed bundle cache {}", folder_text));
    } else {
      // The folder is still there, so the messages say what went and what stayed, never that it went.
      if (!dry_run) messages.front() = "uninstaller execution is Windows-only";
      messages.push_back(blc_left_folder_message(config.install_dir));
    }
  }

  ManagedAppBundleStatus status =
      (!config.download_url || !config.sha256) ? fallback_status(config) : mirror_available_status(config);
  status.installed = false;
  status.verified = false;
  status.command.clear();
  status.executable_path.reset();
  status.actual_sha256.reset();
  status.message = action ? blc_join(messages, "; ") : fmt::format("未发现{}托管安装或缓存，无需卸载", name);
  return status;
}

}  // namespace codex_bundle
