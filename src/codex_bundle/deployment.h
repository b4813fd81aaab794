// Turning a verified package of the bundle store into something the user can launch, and saying so in
// its status: the Claude Code shim (a small script in the bin folder that runs the prepared program,
// mirrored into the managed shim folder), installer packages (their Windows command shown, an installed
// app looked for), Codex (a plain program runs as prepared; its macOS disk image is kept prepared and
// verified but cannot be deployed here), the removal of older versions and downloads, and which folders
// of an install folder the bundle store placed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Removes the store's other prepared versions and other versions' downloads (the folders of the bundle store below say
// which folders are the store's); failures joined with "; ".
oxv::Status prune_stale_bundles(const MarketAppConfig& config);
// The managed shim's path; nothing when the status is not a verified Claude Code install.
oxv::Result<std::optional<std::filesystem::path>> ensure_claude_code_shim(const ManagedAppBundleStatus& status);
// The shim's two lines for a program path.
std::string claude_code_shim_text(std::string_view executable);
oxv::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view version);

// ---- Folders of the bundle store ----
//
// Which folders below an app's install folder the bundle store placed, and their removal. The install
// folder comes from a setting and may be any folder of the user's (the home folder included), so the
// store never judges a folder by its look (a file named like the app's program, a marker or a record
// copied in by hand). A folder the store makes gets a random install id, written into the store's own
// record of its folders (kept outside every install folder, in the bundle store's folder of the home)
// beside the folder's path, and into the marker in the folder; the folder is the store's while both
// agree, and goes whole. Folders from before the ids count only where the store puts the version they
// name: one whose marker has no id, in the layout under the marker's version; one that holds only the
// app's "<app_id>-bundle.json" (from before the markers), as the version folder the record names, and
// of it the store removes only the files it put there. Links are never followed. Everything else in the
// install folder is left as it is.
// The marker in every version and download folder the store makes:
// {"app_id": ..., "version": ..., "install_id": ...}.
inline constexpr std::string_view kStoreMarkerName = ".oxvantis-bundle-store.json";

enum class StoreOwnership {
  foreign,   // not the store's: left alone
  marked,    // made by the store: removed whole
  recorded,  // made by an earlier version (record, no marker): only the recorded files go
};

// A real folder (never a link) whose marker's install id the store's record gives for this folder, or
// whose marker has no id and sits in the layout under its version, is `marked`; else one holding the
// app's "<app_id>-bundle.json" where the store puts the version that record names is `recorded`;
// anything else is `foreign`.
StoreOwnership store_folder_ownership(const MarketAppConfig& config, const std::filesystem::path& folder);

// The install id in the store's marker in `folder`, when there is one.
std::optional<std::string> store_install_id(const std::filesystem::path& folder);

// Drops from the store's record the folders that are gone (or no longer hold the marker they got).
oxv::Status forget_removed_store_folders(const MarketAppConfig& config);

// Makes `folder` (and the folders above it) for the store, records it with a new install id and marks
// it. An existing folder is used when it is the store's already or empty (then recorded and marked);
// anything else there is refused with
// "<name> will not use <folder>: it was not made by the bundle store; choose another install folder or
// version", so a package is never written into a folder of the user's.
oxv::Status claim_store_folder(const MarketAppConfig& config, const std::filesystem::path& folder);

struct StoreFolder {
  std::filesystem::path path;
  StoreOwnership ownership = StoreOwnership::foreign;
  // For a recorded folder: the entries the store put there (removed when present; folders among them
  // only where the store made a folder, Codex.app).
  std::vector<std::filesystem::path> placed;
};

// What the store placed in the install folder: its version folders, its download folders (inside
// ".downloads"), and the names of the install folder's other entries.
struct StoreEntries {
  std::vector<StoreFolder> versions;
  std::vector<StoreFolder> downloads;
  std::vector<std::string> kept;
};

// An install folder that is not a folder has no entries. Listing failures are the system's text.
oxv::Result<StoreEntries> list_store_entries(const MarketAppConfig& config);

// The version folder at `folder` as the store sees it (foreign when it is not the store's).
StoreFolder store_version_folder(const MarketAppConfig& config, const std::filesystem::path& folder);

// Removes a marked folder whole, or a recorded folder's placed entries and then the folder when nothing
// else is left in it. A foreign folder is not touched. The error is the system's text.
oxv::Status remove_store_folder(const StoreFolder& folder);

// Removes `folder` when it is a real folder and empty; whether it went.
bool remove_if_empty(const std::filesystem::path& folder);


}  // namespace codex_bundle
