// The generated-image cache of deck jobs: one content-addressed folder ("generated-images" under
// "$HOME/.oxvantis/office") whose files are named by the SHA-256 of everything that shapes a picture.
// `generate_visual_with_cache` turns one page visual into a prompt and a request, serves it from the
// cache or generates it, and writes the outcome into the visual; `collect_image_cache` runs once at
// the end of every job: expiry and size eviction under a per-folder rate limit, never touching the
// files the job used nor any file that is not a valid cache entry.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "visual_fetch/images_api.h"

namespace visual_fetch {

inline constexpr std::size_t kMaxCacheScanEntries = 10000;

// What the per-visual resolution receives for every visual of one job.
struct ResolutionContext {
  std::uint64_t attempted = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cached = 0;
  std::string art_direction;
  ImagesApiConfig config;
  bool generation_enabled = true;
  bool has_token = false;
  std::optional<std::string> credential_error;
  std::optional<std::filesystem::path> cache_dir;
  ImageGenerator* generator = nullptr;
  std::set<std::string> protected_paths;
};

// "$HOME/.oxvantis/office/generated-images" (USERPROFILE without HOME), created with its parents; none
// without a home, when creating fails, or when the path is then not a real folder.
std::optional<std::filesystem::path> default_cache_dir();

// The full prompt of a visual from the fixed template.
std::string full_prompt(std::string_view art_direction, std::string_view prompt, bool with_reference,
                        std::string_view style_role, std::string_view focal_position, std::string_view page_context);
// "1024x1024", "1024x1536" or "1536x1024" by the aspect ratio, unless OXV_IMAGE_SIZE says otherwise.
std::string image_size_for(std::string_view aspect_ratio);
// The cache key in lower-case hex.
std::string cache_key(const ImagesApiConfig& config, const ImageRequest& request,
                      const std::optional<std::string>& generation_nonce);

void generate_visual_with_cache(ResolutionContext& context, oxv::Json& visual, std::uint64_t& remaining_budget,
                                std::string_view page_context);

struct CacheGcSettings {
  bool enabled = true;
  std::uint64_t max_files = 512;
  std::uint64_t max_bytes = 2147483648ULL;
  std::uint64_t max_age_secs = 180ULL * 86400;
  std::uint64_t gc_interval_secs = 21600;

  static CacheGcSettings from_environment();
  oxv::Json to_json() const;
};

struct ImageCacheGcReport {
  std::optional<std::uint64_t> cache_files_before;
  std::optional<std::uint64_t> cache_files_after;
  std::optional<std::uint64_t> cache_bytes_before;
  std::optional<std::uint64_t> cache_bytes_after;
  std::string gc_status;
  std::string quota_status = "unknown";
  std::optional<std::string> gc_error;
  std::uint64_t evicted_files = 0;
  std::uint64_t evicted_bytes = 0;

  // Appends the report's members to `image_generation` in their order.
  void write_into(oxv::Json& image_generation, const CacheGcSettings& settings) const;
};

// One scanned cache file.
struct CacheEntry {
  std::string path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool keep = false;  // a protected path of the running job
};

// An entry the size eviction may still mark: not yet marked and not kept.
bool cache_gc_candidate(const std::vector<bool>& marks, const CacheEntry& entry, std::size_t position);

ImageCacheGcReport collect_image_cache(const std::optional<std::filesystem::path>& folder, bool caller_supplied,
                                       const CacheGcSettings& settings, const std::set<std::string>& protected_paths,
                                       std::chrono::system_clock::time_point now);

}  // namespace visual_fetch
