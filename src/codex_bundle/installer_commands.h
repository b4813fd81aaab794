// The command lines that would install a verified Windows installer package (a Store package, a setup
// program, the Hermes Agent archive) and the launch of an installed Codex Store app. They are built so
// the install plan and the task status can show them; on this platform nothing is ever run.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

oxv::Result<std::vector<std::string>> windows_install_command(const ManagedAppBundleStatus& status);
// "installer command is empty" for an empty list; otherwise success without a process (no id).
oxv::Result<std::optional<unsigned>> spawn_windows_install_command(const std::vector<std::string>& command);
// The Store package script blocks the task until it ends; setup programs and the archive script do not.
bool is_blocking_windows_install_command(const std::vector<std::string>& command);
oxv::Result<std::vector<std::string>> codex_store_launch_command(const ManagedAppBundleStatus& status);

}  // namespace codex_bundle
