// The images of a website research run: up to 40 candidates stored in the run's assets folder (JPEG, PNG
// and WebP bodies only; canvas captures of the run's own renders stay where the render published them) and
// ranked for decks, preferring the site's own certificates, product screens and logos in large sizes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web_research/admission.h"
#include "web_research/page_fetch.h"
#include "web_research/research_records.h"

namespace web_research {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// What one image may announce before it is refused, undecoded: at most 16384 pixels a side, 50 million
// pixels and 200 MB of decoded pixel rows (the caps image_inspect applies to local images).
inline constexpr std::uint32_t kAssetMaxImageSide = 16384;
inline constexpr std::uint64_t kAssetMaxImagePixels = 50'000'000;
inline constexpr std::uint64_t kAssetMaxDecodedBytes = 200'000'000;

// Reads the pixel size from the header, refuses an image over the caps above ("image is too large: …")
// before decoding anything, then decodes PNG, JPEG, GIF or WebP bytes fully; the size, or the reason.
oxv::Result<ImageSize> decode_image_size(std::string_view bytes);

// A candidate with the page that offered it; a canvas capture of the run's own render carries its bytes,
// read from the program's copy of the render (a "file://" candidate without them is never read).
struct AssetCandidate {
  std::string page_id;
  ImageCandidate image;
  std::optional<std::string> capture;
};

// Downloads are written to the run folder's "assets" through its descriptor; a write refused there (a
// link or a swapped folder on the way) is the candidate's "web-asset-write: " warning naming the path.
// `cancelled` stops the downloads: an image in flight is abandoned and the rest are not asked for.
std::vector<ResearchAsset> download_assets(const std::vector<AssetCandidate>& candidates, RunFolder& run,
                                           std::vector<std::string>& warnings,
                                           const Resolver& resolver = system_resolver(),
                                           const FetchCancelled& cancelled = {});
std::vector<ResearchAsset> rank_assets(std::vector<ResearchAsset> assets, const std::vector<ResearchPage>& pages);

}  // namespace web_research
