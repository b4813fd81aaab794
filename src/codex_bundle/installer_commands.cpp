#include "codex_bundle/installer_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "codex_bundle/mirror_client.h"
#include "common/text.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

// A text inside a PowerShell single-quoted string.
std::string ps_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\'') {
      out += "''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> powershell(std::string script) {
  return {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)};
}

// The extension of a path written with either separator, lower-cased, without the dot.
std::string lower_extension(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return oxv::text::ascii_lower(name.substr(dot + 1));
}

std::string store_package_script(std::string_view package, std::string_view log_dir) {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; $package = '{}'; $logDir = '{}'; "
      "New-Item -ItemType Directory -Force -Path $logDir | Out-Null; "
      "$summary = Join-Path $logDir 'install-summary.log'; "
      "function Write-Outcome([string]$text, [int]$code) {{ Set-Content -LiteralPath $summary -Value $text -Encoding UTF8; "
      "if ($code -eq 0) {{ Write-Output $text }} else {{ [Console]::Error.WriteLine($text) }}; exit $code }}; "
      "if (-not (Test-Path -LiteralPath $package)) {{ throw \"App package not found: $package\" }}; "
      "$build = 0; try {{ $build = [int](Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion').CurrentBuildNumber }} catch {{ $build = 0 }}; "
      "if ($build -gt 0 -and $build -lt 19041) {{ Write-Outcome (\"Codex Store package requires Windows 10 2004 / build 19041 or later; current build: \" + $build) 1 }}; "
      "$existing = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction SilentlyContinue | Select-Object -First 1; "
      "if ($existing) {{ Write-Outcome (\"Codex Store package already installed: \" + $existing.PackageFullName) 0 }}; "
      "try {{ Add-AppxPackage -Path $package -ForceApplicationShutdown -ErrorAction Stop; "
      "$installed = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction SilentlyContinue | Select-Object -First 1; "
      "if ($installed) {{ Write-Outcome (\"Codex Store package installed: \" + $installed.PackageFullName) 0 }} "
      "else {{ Write-Outcome 'Codex Store package install command completed; package not yet visible to current user' 0 }} }} "
      "catch {{ $message = $_.Exception.Message; "
      "$present = Get-AppxPackage -Name 'OpenAI.Codex' -ErrorAction SilentlyContinue | Select-Object -First 1; "
      "if ($present) {{ Write-Outcome (\"Codex Store package is available after Appx warning: \" + $present.PackageFullName + \"; original warning: \" + $message) 0 }}; "
      "$lines = @(\"Add-AppxPackage failed: \" + $message); "
      "if ($message -match '\\[ActivityId\\]\\s+([0-9a-fA-F\\-]+)') {{ $activity = $Matches[1]; $lines += \"ActivityId: \" + $activity; "
      "$lines += (Get-AppPackageLog -ActivityId $activity -ErrorAction SilentlyContinue | Select-Object -First 20 TimeCreated, Message | Format-List | Out-String).Trim() }}; "
      "Write-Outcome ($lines -join [Environment]::NewLine) 1 }}",
      ps_quoted(package), ps_quoted(log_dir));
}

std::string hermes_agent_script(std::string_view archive, std::string_view mirror_base) {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; $archive = '{}'; $root = Join-Path $env:LOCALAPPDATA "
      "'OXVANTIS\\hermes-agent\\package'; if (Test-Path -LiteralPath $root) {{ Remove-Item -LiteralPath $root "
      "-Recurse -Force }}; New-Item -ItemType Directory -Force -Path $root | Out-Null; Expand-Archive -LiteralPath "
      "$archive -DestinationPath $root -Force; $installer = Join-Path $root 'install-hermes-agent.ps1'; if (-not "
      "(Test-Path -LiteralPath $installer)) {{ throw 'Hermes installer script missing from archive' }}; & $installer "
      "-MirrorBase '{}'",
      ps_quoted(archive), mirror_base);
}

}  // namespace

oxv::Result<std::vector<std::string>> windows_install_command(const ManagedAppBundleStatus& status) {
  const std::string& name = status.display_name;
  if (status.bundle_kind != "installer" && status.bundle_kind != "archive_installer") {
    return oxv::fail(fmt::format("{} bundle is not an installer", name));
  }
  if (!status.enabled) return oxv::fail(fmt::format("{} installer is disabled", name));
  if (!status.installed || !status.verified) {
    return oxv::fail(fmt::format("{} installer must be prepared and checksum verified before execution", name));
  }
  if (!status.executable_path) return oxv::fail(fmt::format("{} installer path is missing", name));
  const std::string& path = *status.executable_path;
  const std::string extension = lower_extension(path);
  if (extension == "msix" || extension == "msixbundle" || extension == "appx" || extension == "appxbundle") {
    const fs::path log_dir = default_bundle_dir("logs") / "market" / "codex";
    return powershell(store_package_script(path, path_text(log_dir)));
  }
  if (extension == "exe") return std::vector<std::string>{"explorer.exe", path};
  if (extension == "zip" && status.app_id == "hermes_agent") {
    return powershell(hermes_agent_script(path, mirror_bundle_base()));
  }
  return oxv::fail(fmt::format("{} installer extension is unsupported: {}", name, path));
}

oxv::Result<std::optional<unsigned>> spawn_windows_install_command(const std::vector<std::string>& command) {
  if (command.empty()) return oxv::fail("installer command is empty");
  // Windows installers are shown, never run, on this platform.
  return std::optional<unsigned>();
}

bool is_blocking_windows_install_command(const std::vector<std::string>& command) {
  if (command.empty() || oxv::text::ascii_lower(command.front()) != "powershell.exe") return false;
  for (const auto& part : command) {
    if (part.find("Add-AppxPackage") != std::string::npos) return true;
  }
  return false;
}

oxv::Result<std::vector<std::string>> codex_store_launch_command(const ManagedAppBundleStatus& status) {
  if (status.app_id != "codex") return oxv::fail(fmt::format("{} is not the Codex bundle", status.display_name));
  if (!status.installed || !status.verified) return oxv::fail("Codex must be installed and verified before launch");
  if (!status.executable_path) return oxv::fail("Codex installer path is missing");
  if (auto local = env_raw("LOCALAPPDATA")) {
    const fs::path apps = fs::path(*local) / "Microsoft" / "WindowsApps";
    for (const fs::path& candidate :
         {apps / "Codex.exe", apps / "OpenAI.Codex.exe", apps / "OpenAI.Codex_2p2nqsd0c76g0" / "Codex.exe"}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) return std::vector<std::string>{path_text(candidate)};
    }
  }
  return std::vector<std::string>{"explorer.exe", "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App"};
}

}  // namespace codex_bundle
