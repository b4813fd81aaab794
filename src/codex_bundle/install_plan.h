// What installing a market app involves and the steps that fetch its package: the install plan (where
// the package and the executable lie, the digest to match, whether the app can be launched already, the
// Windows installer command of an installer package), the download layout below the install folder, the
// first-install download that reuses a verified package, the update that discards the prepared folder
// and the package and fetches again, and the install step of a prepared package. The market task
// thread calls these; each call works from the settings and the files on disk.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_bundle/bundle_records.h"
#include "codex_bundle/mirror_client.h"
#include "common/json.h"
#include "common/result.h"

namespace codex_bundle {

struct MarketInstallPlan {
  std::string app_id;
  std::string display_name;
  std::string version;
  std::string bundle_kind;
  std::string executable_path;
  std::string install_dir;
  std::string message;
  std::optional<std::string> download_url;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> source_path;
  std::optional<std::vector<std::string>> install_command;
  bool enabled = false;
  // Made from a package on disk (installed, prepared, downloaded or reused), not before a download.
  bool package_ready = false;
  bool launch_ready = false;

  oxv::Json to_json_value() const;
};

// Trimmed, ASCII lower-cased, "-" as "_"; "claudecode" and "claude" are "claude_code", "hermes" is
// "hermes_agent". Other ids pass unchanged (the configuration lookup refuses unknown ones).
std::string normalize_market_app_id(std::string_view app_id);

oxv::Result<MarketInstallPlan> market_install_plan(std::string_view app_id);
oxv::Result<MarketInstallPlan> install_plan_with_config(const MarketAppConfig& config, bool package_ready);
oxv::Result<MarketInstallPlan> install_plan_from_status(const MarketAppConfig& config,
                                                        const ManagedAppBundleStatus& status, bool package_ready);

// install_dir / ".downloads" / sanitised version / the URL's last segment (the executable name when
// that segment is empty or holds "\" or ".."); the folder is made and marked for the store, or refused
// when it is a folder of someone else's (claim_store_folder).
oxv::Result<std::filesystem::path> download_path_for_config(const MarketAppConfig& config, std::string_view url);
// The package path with its extension replaced by "download".
std::filesystem::path download_temp_path(const std::filesystem::path& package);
// The package at `package`: kept when its SHA-256 is `expected` (true: reused, no network), otherwise
// fetched from `url` into its temporary sibling, checked, and renamed over a file standing there (a
// mismatch removes the temporary file and leaves the old package). A folder in its place is refused.
oxv::Result<bool> fetch_verified_package(const MarketAppConfig& config, std::string_view url, std::string_view expected,
                                         const std::filesystem::path& package, const ProgressObserver& progress);
// Removes the prepared version folder when the store placed it, a folder of someone else's never
// ("failed to remove <name> prepared bundle cache <folder>: <cause>").
oxv::Status remove_prepared_bundle_cache(const MarketAppConfig& config);

// First install: reuses what is prepared or a verified package without network access.
oxv::Result<MarketInstallPlan> download_bundle_with_progress(std::string_view app_id, const ProgressObserver& progress);
// Update: the prepared folder and the package go first, then the package is fetched again.
oxv::Result<MarketInstallPlan> update_bundle_with_progress(std::string_view app_id, const ProgressObserver& progress);
oxv::Result<MarketInstallPlan> download_bundle_with_progress_inner(std::string_view app_id, bool update,
                                                                   const ProgressObserver& progress);

// The install step: the prepared package's status handed to deploy_prepared_app.
oxv::Result<ManagedAppBundleStatus> install_market_prepared_app(std::string_view app_id);

}  // namespace codex_bundle
