// The deck asset library's records: the roles, sources, treatments and fits of catalog images, the
// record of one image file and what an inspection found out about it, the bounded catalog with its
// de-duplication and look-ups, the scan budget every catalog build draws on, the walk that finds image
// files, and the build of one record from one file (validated, decoded once, fingerprinted, classified).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace asset_library {

enum class AssetRole { logo, certificate, screenshot, product_render, photo, evidence, diagram, concept_visual, unknown };
enum class AssetSource { user, official_website, generated };
enum class AssetTreatment { preserve, crop, regenerate };
enum class AssetFit { contain, cover };

std::string_view role_name(AssetRole role);
// The role's type name in a deck visual ("evidence" for certificates, "photo" for unknown).
std::string_view asset_type(AssetRole role);
// The role's variant name the selection searches ("Logo", "ProductRender", ...).
std::string_view role_variant_name(AssetRole role);
bool is_protected(AssetRole role);
std::string_view source_name(AssetSource source);
std::uint16_t source_priority(AssetSource source);
std::string_view source_prefix(AssetSource source);
std::string_view treatment_name(AssetTreatment treatment);
std::string_view fit_name(AssetFit fit);

struct AssetInspection {
  std::string subject;
  std::vector<std::string> visible_text;
  std::optional<bool> crop_safe;
  std::string prompt_seed;
  std::string reason;
};

struct AssetRecord {
  std::string id;
  std::string path;
  AssetSource source = AssetSource::user;
  std::optional<std::string> source_url;
  std::optional<std::string> source_page;
  std::optional<std::string> source_asset_id;
  AssetRole role = AssetRole::unknown;
  AssetTreatment treatment = AssetTreatment::preserve;
  AssetFit fit = AssetFit::contain;
  std::string focal_point = "center";
  bool protected_evidence = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string mime;
  std::string sha256;
  std::string label;
  std::vector<std::string> tags;
  std::optional<AssetInspection> inspection;
};

oxv::Json inspection_to_json(const AssetInspection& inspection);
// The record in its serialised order, optional members left out when absent or empty.
oxv::Json record_to_json(const AssetRecord& record);
// The object a deck outline page names this image with.
oxv::Json visual_json(const AssetRecord& record);

inline constexpr std::size_t kMaxCatalogAssets = 500;

// The canonical path's text, or the path's own text when it cannot be canonicalised.
std::string path_key(const std::filesystem::path& path);

struct AssetCatalog {
  std::vector<AssetRecord> assets;
  std::vector<std::string> warnings;

  // Appends a warning unless the same text is already there.
  void warn(std::string text);
  // At most 500 records; one record per path, a higher source priority replacing a lower one.
  void add_record(AssetRecord record);
  const AssetRecord* find_by_path(const std::filesystem::path& path) const;
  std::vector<const AssetRecord*> find_by_identifier(std::string_view identifier) const;
};

struct AssetCatalogOptions {
  std::vector<std::string> origin_scope{};
  bool include_history = false;
};

// "$OXVANTIS_HOME/office", else "$HOME/.oxvantis/office" (USERPROFILE without HOME); none without either.
std::optional<std::filesystem::path> office_home();
std::optional<std::filesystem::path> generated_images_dir();
// Where deck jobs write their generated images: always under the user's home folder.
std::optional<std::filesystem::path> home_generated_images_dir();

std::optional<AssetRole> parse_role(std::optional<std::string_view> text);
std::optional<AssetSource> parse_source(std::string_view text);
AssetRole infer_role(std::string_view text, AssetRole fallback);
std::vector<std::string> tokens(std::string_view text);

bool asset_matches_identifier(const AssetRecord& asset, std::string_view identifier);
std::optional<AssetRecord> asset_for_path(std::string_view path, const AssetCatalog& catalog);

// The limits of one catalog build, shared by every source it reads.
class ScanBudget {
 public:
  static constexpr std::uint64_t kMaxEntries = 20'000;
  static constexpr std::uint64_t kMaxBytes = 268'435'456;
  static constexpr std::uint64_t kMaxPixels = 500'000'000;
  static constexpr std::uint64_t kMaxImagePixels = 50'000'000;
  static constexpr std::chrono::milliseconds kMaxTime{3000};

  ScanBudget();
  // Counts one directory entry; the message when time or entries are used up.
  std::optional<std::string> tick();
  std::optional<std::string> charge_bytes(std::uint64_t bytes);
  std::optional<std::string> charge_pixels(std::uint64_t width, std::uint64_t height);

  // For tests: pretend the build started this long ago.
  void age_by(std::chrono::milliseconds elapsed) { started_ -= elapsed; }

 private:
  std::chrono::steady_clock::time_point started_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t pixels_ = 0;
};

inline constexpr int kMaxWalkDepth = 5;

// The image files (png, jpg, jpeg, webp) at or below `path`, as canonical paths, sorted by name per
// folder, at most `limit`; links are refused and ".git", "node_modules" and "target" are not entered.
void walk_images(const std::filesystem::path& path, const std::filesystem::path& root, int depth, std::size_t limit,
                 ScanBudget& budget, std::vector<std::filesystem::path>& files, std::vector<std::string>& warnings);

inline constexpr std::uint64_t kMaxImageFileBytes = 20'971'520;
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxDecodeBytes = 200'000'000;
inline constexpr std::size_t kProbeCacheEntries = 2048;

struct BuildRecordResult {
  std::optional<AssetRecord> record;
  std::string message;  // set when there is no record
};

// One image file as a record of `source`; the role is inferred from the file name when not given.
BuildRecordResult build_record(const std::filesystem::path& file, AssetSource source, std::optional<AssetRole> role,
                               ScanBudget& budget);
// The same for a file the caller opened itself (`fd`, read from its start; the caller closes it), such
// as one reached below a workspace held open: the checks, the probe and the digest all concern that
// descriptor, and the record is shown and keyed as `shown`, the path it was opened at. Nothing is
// reopened by name, so a link swapped in after the open changes nothing.
BuildRecordResult build_record_from_open(int fd, const std::filesystem::path& shown, AssetSource source,
                                         std::optional<AssetRole> role, ScanBudget& budget);

// The number of decoded images the process remembers (for tests and benchmarks).
std::size_t probe_cache_size();

}  // namespace asset_library
