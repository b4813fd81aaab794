// Turning a verified package of the bundle store into something the user can launch, and saying so in
// its status: the Claude Code shim (a small script in the bin folder that runs the prepared program,
// mirrored into the managed shim folder), installer packages (their Windows command shown, an installed
// app looked for), Codex (a plain program runs as prepared; its macOS disk image is kept prepared and
// verified but cannot be deployed here), and the removal of older versions and downloads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

// The step added for a Codex disk image on this platform.
inline constexpr std::string_view kCodexDmgNeedsMacos = "Codex.app deployment needs macOS";

oxv::Result<ManagedAppBundleStatus> deploy_prepared_app(ManagedAppBundleStatus status);
// app "codex", executable kind, executable name ending in ".dmg" (any case).
bool is_codex_dmg_config(const MarketAppConfig& config);
// The disk image stays prepared and verified; `status` comes back not deployed, with no command and the
// step kCodexDmgNeedsMacos added. No disk-image tool is run.
oxv::Result<std::optional<ManagedAppBundleStatus>> deploy_codex_dmg(const MarketAppConfig& config,
                                                                    const std::filesystem::path& image,
                                                                    ManagedAppBundleStatus status);
// Removes other prepared versions and other versions' downloads; failures joined with "; ".
oxv::Status prune_stale_bundles(const MarketAppConfig& config);
// The managed shim's path; nothing when the status is not a verified Claude Code install.
oxv::Result<std::optional<std::filesystem::path>> ensure_claude_code_shim(const ManagedAppBundleStatus& status);
// The shim's two lines for a program path.
std::string claude_code_shim_text(std::string_view executable);
oxv::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view version);

}  // namespace codex_bundle
