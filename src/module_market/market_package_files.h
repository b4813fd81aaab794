// The integrity check of a market package on disk against the file list of its signed manifest: every
// declared file present inside the package root as a plain file reached without links, with the
// declared length and SHA-256; a process package must also declare its verified "mcp_process"
// entrypoint and may hold nothing undeclared. The install checks a fresh stage this way (no metadata
// file may exist yet), hydration, rollback and uninstall an installed version (its three metadata files
// tolerated). The check only reads.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "module_market/package_manifest.h"

namespace module_market {

// The metadata files an install writes next to the package files of a version.
inline constexpr std::string_view kPluginDeclarationFile = "plugin-v2.json";

// Checks the package at `root` against `manifest`; `installed` tolerates the reserved metadata names
// ("receipt.json", "plugin-v2.json", "manifest-v1.json") directly in the root. The first fault's text.
oxv::Status verify_market_package_files(const AgentPackageManifest& manifest, const std::filesystem::path& root,
                                        bool installed);

// The canonical path of the declared file `relative` below `root`, walked one component at a time
// without following a link; refused when it names anything but a plain file strictly inside the root.
oxv::Result<std::filesystem::path> resolve_market_package_file(const std::filesystem::path& root,
                                                               std::string_view relative);

// Lower-case hex SHA-256 of a file read in 64 KiB blocks: "failed to open <path>: <cause>", "failed to
// read <path>: <cause>".
oxv::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// A copy of a package's version folder to run from: "<store root>/run/<module id>/<version>-<random>",
// in folders made with mode 0700 that only this program writes (refused when one is a link, not a
// folder or not ours), earlier copies of the module removed first. Links are copied as links, never
// followed; what the copy holds is for the caller to check before it runs anything from it.
oxv::Result<std::filesystem::path> copy_market_package_to_run(const std::filesystem::path& store_root,
                                                              std::string_view module_id, std::string_view version,
                                                              const std::filesystem::path& version_dir);

// ASCII case-insensitive equality of two digest texts.
bool market_digest_equal(std::string_view a, std::string_view b);

}  // namespace module_market
