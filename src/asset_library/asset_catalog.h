// The catalog build: read roots and the asset library folder, the workspace's research runs, the
// generated images recorded in deck jobs' resolved sidecars, on request the generated-image history,
// then the stored inspections and the final order. Never fails: every problem becomes a warning. The
// workspace's part (runs, sidecars, the images they name, the index) is reached only through the
// workspace held open (asset_workspace.h): what a link there points at is refused by name, never listed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asset_library/asset_records.h"

namespace asset_library {

inline constexpr std::uint64_t kMaxIndexFileBytes = 8'388'608;
inline constexpr std::size_t kMaxResearchManifests = 64;
inline constexpr std::size_t kMaxResolvedSidecars = 64;

// "$OXVANTIS_ASSET_LIBRARY" (even empty), else the office home's "assets".
std::optional<std::filesystem::path> asset_library_dir();

// The origin "scheme://host[:port]" of an http(s) URL without credentials.
std::optional<std::string> normalized_origin(std::string_view text);

AssetCatalog build_catalog_with_options(const std::filesystem::path& workspace,
                                        const std::vector<std::filesystem::path>& read_roots,
                                        const AssetCatalogOptions& options);

}  // namespace asset_library
