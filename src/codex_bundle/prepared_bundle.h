// The bundle store's two operations everything else relies on: preparing a package (a local file, a
// file of the offline bundle folder or a finished download) into the store after checking its digest,
// and recognising a package already there, checked again and enriched by the deployment steps.
// A record "<app_id>-bundle.json" beside the package describes the prepared version; the version folder
// itself is made and marked by claim_store_folder, which refuses a folder the store did not make.
#pragma once
#include <filesystem>
#include <optional>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

// Copies the source into a temporary sibling of the prepared package, hashing what it writes, and
// moves it into place only when that digest is the configured one, so the package reported as
// verified is exactly the bytes that were checked.
oxv::Result<ManagedAppBundleStatus> prepare_from_source(const MarketAppConfig& config,
                                                        const std::filesystem::path& source);
// Nothing when no package is prepared; an error when one is there but does not match the digest.
oxv::Result<std::optional<ManagedAppBundleStatus>> load_existing_install(const MarketAppConfig& config);

}  // namespace codex_bundle
