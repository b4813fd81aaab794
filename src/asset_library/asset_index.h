// The stored JSON the asset library reads back: the narrow view of a research run's manifest, and the
// workspace's inspection index with its load, the application of its entries to catalog records, and
// the persistence of new inspection results; plus the selection of the best records for one deck page.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "asset_library/asset_records.h"
#include "asset_library/asset_workspace.h"
#include "common/json.h"
#include "common/result.h"

namespace asset_library {

inline constexpr std::string_view default_primary_source_role = "primary";

struct ResearchPageIndex {
  std::string id;
  std::string url;
  std::string source_role{default_primary_source_role};
};

struct ResearchAssetIndex {
  std::string id;
  std::string url;
  std::string local_path;
  std::string source_page;
  std::string alt;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
  std::string asset_role;
};

struct ResearchManifestIndex {
  std::uint8_t schema_version = 0;
  std::string seed_url;
  std::uint64_t retrieved_at_epoch_ms = 0;
  std::vector<ResearchPageIndex> pages;
  std::vector<ResearchAssetIndex> assets;
};

// Readers from JSON text: object or array form, absent members take their defaults, unknown members are
// skipped, a repeated member and a value of the wrong kind fail with the reader's error.
oxv::Result<ResearchManifestIndex> read_research_manifest_index(std::string_view text);
oxv::Result<ResearchPageIndex> read_research_page_index(std::string_view text);
oxv::Result<ResearchAssetIndex> read_research_asset_index(std::string_view text);

// The enumerations from a JSON value: the exact name as a string, or an object of one member whose value
// is null.
oxv::Result<AssetRole> read_asset_role(const oxv::Json& value);
oxv::Result<AssetTreatment> read_asset_treatment(const oxv::Json& value);
oxv::Result<AssetFit> read_asset_fit(const oxv::Json& value);

struct StoredAssetInspection {
  std::string path;
  std::uint64_t updated_at_epoch_ms = 0;
  std::optional<AssetRole> role;
  bool protected_evidence = false;
  std::optional<AssetTreatment> treatment;
  std::optional<AssetFit> fit;
  std::string focal_point;
  AssetInspection inspection;
};

struct AssetInspectionIndex {
  std::uint32_t schema_version = 1;
  std::uint64_t updated_at_epoch_ms = 0;
  std::map<std::string, StoredAssetInspection> assets;

  static AssetInspectionIndex empty() { return {}; }
  // Removes every entry whose key is not in `keep`.
  void retain(const std::set<std::string>& keep);
};

oxv::Result<AssetInspection> read_asset_inspection(const oxv::Json& value);
oxv::Result<StoredAssetInspection> read_stored_asset_inspection(const oxv::Json& value);
oxv::Result<AssetInspectionIndex> read_asset_inspection_index(const oxv::Json& value);
oxv::Json stored_inspection_to_json(const StoredAssetInspection& entry);
oxv::Json inspection_index_to_json(const AssetInspectionIndex& index);

inline constexpr std::size_t kMaxInspectionEntries = 1000;

// "<workspace>/.oxvantis/assets/inspection-index.json".
std::filesystem::path inspection_index_path(const std::filesystem::path& workspace);
// The process-wide lock every load, apply and persist of an inspection index runs under.
std::mutex& inspection_index_lock();
// The workspace's index, read through the workspace held open: none when the file (or its folder) does
// not exist; a link on the way or at the index, a FIFO or a socket there is refused by name. The caller
// holds inspection_index_lock().
oxv::Result<std::optional<AssetInspectionIndex>> load_inspection_index(const WorkspaceDir& workspace);
// Applies the stored entries to the records; protection once given is never taken away.
void apply_inspection_index(const AssetInspectionIndex& index, std::vector<AssetRecord>& records);
// Stores the inspection results for the inspected inputs; the number of entries stored. The index is
// loaded and replaced through the workspace held open (a temporary sibling renamed over it), so a link
// planted at ".oxvantis", "assets" or the index, or a folder swapped in meanwhile, is refused by name
// and nothing is written outside the workspace.
oxv::Result<std::size_t> persist_inspection_results(const std::filesystem::path& workspace,
                                                    const std::vector<oxv::Json>& inputs, const oxv::Json& results);

struct AssetSelectRequest {
  std::string intent;
  std::optional<AssetRole> role{};
  std::vector<AssetSource> sources{};
  bool protected_only = false;
  std::optional<std::string> placement{};
  std::size_t limit = 3;
};

bool is_keyword_token(std::string_view word);

struct ScoredAsset {
  std::uint32_t score = 0;
  std::uint16_t source_priority = 0;
  const AssetRecord* asset = nullptr;
};

std::optional<ScoredAsset> score_asset(const AssetSelectRequest& request, const std::vector<std::string>& keywords,
                                       AssetRole intent_role, const AssetRecord& asset);

// The best records for one deck page, best first, at most `limit` (0 counts as 1, at most 50).
std::vector<AssetRecord> select(const AssetCatalog& catalog, const AssetSelectRequest& request);

}  // namespace asset_library
