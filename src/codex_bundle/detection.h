// Market apps present on the machine outside the bundle store: the OpenClaw and Zerak desktop apps and
// the Hermes Agent command shim, found from their settings and a fixed list of candidate places; and the
// two folders where managed command shims live. Detection never fails: a missing or unreadable place is
// simply not a match. On this platform the Windows roots exist only when their variables name them.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

struct DeployedApp {
  std::filesystem::path path;
  std::vector<std::string> command;
};

// The candidates in the order they are tried, repeats removed (compared by components).
std::vector<std::filesystem::path> openclaw_candidates();
std::vector<std::filesystem::path> zerak_candidates();
std::vector<std::filesystem::path> hermes_agent_shim_candidates();

// The first candidate that is an existing regular file.
std::optional<std::filesystem::path> detect_openclaw_app();
std::optional<std::filesystem::path> detect_zerak_app();
std::optional<std::filesystem::path> detect_hermes_agent_shim();

// Nothing for another app's status; for a status of the app that is installed and verified the detected
// app, if any; otherwise the app's "... must be verified before deployment detection".
oxv::Result<std::optional<DeployedApp>> detect_deployed_openclaw(const ManagedAppBundleStatus& status);
oxv::Result<std::optional<DeployedApp>> detect_deployed_hermes_agent(const ManagedAppBundleStatus& status);
oxv::Result<std::optional<DeployedApp>> detect_deployed_zerak(const ManagedAppBundleStatus& status);

// The path alone, as text.
std::vector<std::string> launch_command_for(const std::filesystem::path& path);
// OXVANTIS_TEST_CODEX_STORE_INSTALLED as a flag.
bool test_codex_store_installed();
// OXVANTIS_BIN_DIR; else USERPROFILE (else HOME) / ".oxvantis" / "bin"; else windows_bin_dir().
std::filesystem::path managed_bin_dir();
// LOCALAPPDATA / "OXVANTIS" / "bin"; else USERPROFILE / "AppData" / "Local" / "OXVANTIS" / "bin"; else
// default_bundle_dir("bin").
std::filesystem::path windows_bin_dir();

}  // namespace codex_bundle
