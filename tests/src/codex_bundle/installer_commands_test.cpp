// Windows installer command lines: built exactly from a prepared status, never run on this platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codex_bundle/installer_commands.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

codex_bundle::ManagedAppBundleStatus inst_status(std::string app_id, std::string kind, std::string path) {
  codex_bundle::ManagedAppBundleStatus status;
  status.app_id = std::move(app_id);
  status.display_name = "App";
  status.bundle_kind = std::move(kind);
  status.enabled = status.installed = status.verified = true;
  status.executable_path = std::move(path);
  return status;
}

TEST(InstallerCommands, BuildsEachKindExactly) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", "http://127.0.0.1:9/downloads/oxvantis-bundles/");
  EXPECT_EQ(*codex_bundle::windows_install_command(inst_status("zerak", "installer", "C:\\Setup\\Zerak-Setup.EXE")),
            (std::vector<std::string>{"explorer.exe", "C:\\Setup\\Zerak-Setup.EXE"}));

  auto store = *codex_bundle::windows_install_command(inst_status("codex", "installer", "C:\\It's\\OpenClaw.msix"));
  ASSERT_EQ(store.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(store.begin(), store.begin() + 5),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_NE(store[5].find("$package = 'C:\\It''s\\OpenClaw.msix'"), std::string::npos);
  EXPECT_NE(store[5].find((home.home() / ".oxvantis" / "logs" / "market" / "codex").string()), std::string::npos);
  EXPECT_NE(store[5].find("Codex Store package requires Windows 10 2004 / build 19041 or later; current build: "),
            std::string::npos);
  EXPECT_TRUE(codex_bundle::is_blocking_windows_install_command(store));

  auto hermes = *codex_bundle::windows_install_command(inst_status("hermes_agent", "archive_installer", "C:\\h.zip"));
  EXPECT_EQ(hermes[5],
            "$ErrorActionPreference = 'Stop'; $archive = 'C:\\h.zip'; $root = Join-Path $env:LOCALAPPDATA "
            "'OXVANTIS\\hermes-agent\\package'; if (Test-Path -LiteralPath $root) { Remove-Item -LiteralPath $root "
            "-Recurse -Force }; New-Item -ItemType Directory -Force -Path $root | Out-Null; Expand-Archive -LiteralPath "
            "$archive -DestinationPath $root -Force; $installer = Join-Path $root 'install-hermes-agent.ps1'; if (-not "
            "(Test-Path -LiteralPath $installer)) { throw 'Hermes installer script missing from archive' }; & $installer "
            "-MirrorBase 'http://127.0.0.1:9/downloads/oxvantis-bundles'");
  EXPECT_FALSE(codex_bundle::is_blocking_windows_install_command(hermes));

  struct Refusal {
    codex_bundle::ManagedAppBundleStatus status;
    std::string error;
  } refusals[] = {
      {inst_status("claude_code", "executable", "x.exe"), "App bundle is not an installer"},
      {[] { auto s = inst_status("zerak", "installer", "x.exe"); s.enabled = false; return s; }(), "App installer is disabled"},
      {[] { auto s = inst_status("zerak", "installer", "x.exe"); s.verified = false; return s; }(),
       "App installer must be prepared and checksum verified before execution"},
      {[] { auto s = inst_status("zerak", "installer", ""); s.executable_path.reset(); return s; }(), "App installer path is missing"},
      {inst_status("zerak", "installer", "C:\\z.zip"), "App installer extension is unsupported: C:\\z.zip"},
      {inst_status("zerak", "installer", "C:\\dir.d\\Setup"), "App installer extension is unsupported: C:\\dir.d\\Setup"},
  };
  for (const auto& r : refusals) EXPECT_EQ(codex_bundle::windows_install_command(r.status).error(), r.error);

  EXPECT_TRUE(codex_bundle::is_blocking_windows_install_command({"POWERSHELL.EXE", "-Command", "Add-AppxPackage x"}));
  EXPECT_FALSE(codex_bundle::is_blocking_windows_install_command({"powershell.exe", "-Command", "Get-Date"}));
  EXPECT_FALSE(codex_bundle::is_blocking_windows_install_command({}));
  EXPECT_EQ(codex_bundle::spawn_windows_install_command({}).error(), "installer command is empty");
  EXPECT_EQ(*codex_bundle::spawn_windows_install_command({"explorer.exe", "x"}), std::nullopt);
}

TEST(InstallerCommands, CodexStoreLaunch) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  auto status = inst_status("codex", "executable", "/p/Codex.msix");
  EXPECT_EQ(*codex_bundle::codex_store_launch_command(status),
            (std::vector<std::string>{"explorer.exe", "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App"}));
  const auto local = home.root() / "local";
  std::filesystem::create_directories(local / "Microsoft" / "WindowsApps");
  std::ofstream(local / "Microsoft" / "WindowsApps" / "OpenAI.Codex.exe") << "x";
  env.set("LOCALAPPDATA", local.string());
  EXPECT_EQ(*codex_bundle::codex_store_launch_command(status),
            (std::vector<std::string>{(local / "Microsoft" / "WindowsApps" / "OpenAI.Codex.exe").string()}));
  status.verified = false;
  EXPECT_EQ(codex_bundle::codex_store_launch_command(status).error(), "Codex must be installed and verified before launch");
  status.app_id = "zerak";
  EXPECT_EQ(codex_bundle::codex_store_launch_command(status).error(), "App is not the Codex bundle");
  status = inst_status("codex", "executable", "");
  status.executable_path.reset();
  EXPECT_EQ(codex_bundle::codex_store_launch_command(status).error(), "Codex installer path is missing");
}

}  // namespace
