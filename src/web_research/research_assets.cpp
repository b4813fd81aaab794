/*
 * Turns the image candidates of a run into stored, scored assets. The download step takes
 * candidates in order, obtains bytes from a carried capture or the bounded fetch, insists that
 * they decode, and builds one record for each success; a failed fetch, decode or write becomes a
 * warning and the loop moves on. The ranking step is separate and does no I/O: it scores those
 * records from their source page, role, size and extraction, then sorts and numbers them. Asset
 * ids come from the download order, ranks from the score.
 */
#include "web_research/research_assets.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "common/text.h"
#include "web_research/page_fetch.h"
#include "web_research/research_helpers.h"

namespace web_research {
namespace {

constexpr std::size_t kAssetMaxCount = 40;
constexpr std::size_t kAssetImageLimit = 12u * 1024 * 1024;

// Judges by the leading bytes, not the declared content type. In a WebP body bytes 4 to 7 hold the
// RIFF size and are skipped; the length check comes first because substr(8, 4) throws on a body
// shorter than 8 bytes.
std::optional<std::string_view> asset_stored_extension(std::string_view body) {
  if (body.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (body.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "png";
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// Groups are tried in order and the first word found decides, so an image with alt "partner
// certificate" is evidence, not brand. Words are searched in lowered text and must be lower case
// here. Without a match, size decides: 1200x600 is a photo, 1200x400 is decorative.
std::string asset_role_of(const ResearchAsset& asset) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kGroups{
      {"evidence", {"证书", "资质", "专利", "软著", "certificate", "qualification", "patent"}},
      {"brand", {"logo", "标志", "客户", "client", "partner"}},
      {"product-ui", {"产品", "界面", "系统", "平台", "product", "dashboard", "screenshot", "screen"}}};
  const std::string text = oxv::text::ascii_lower(asset.alt + " " + asset.url);
  for (const auto& [role, words] : kGroups) {
    for (std::string_view word : words) {
      if (text.find(word) != std::string::npos) return std::string(role);
    }
  }
  return asset.width >= 1000 && asset.height >= 500 ? "photo" : "decorative";
}

}  // namespace

std::vector<ResearchAsset> download_assets(const std::vector<AssetCandidate>& candidates, RunFolder& run,
                                           std::vector<std::string>& warnings, const Resolver& resolver,
                                           const FetchCancelled& cancelled) {
  std::vector<ResearchAsset> assets;
  std::set<std::string> taken;
  for (const AssetCandidate& candidate : candidates) {
    // Stopping keeps what was gathered: the assets stored so far are still returned.
    if (cancelled && cancelled()) break;
    // The cap counts stored assets, not attempts, so failed candidates do not use it up.
    if (assets.size() >= kAssetMaxCount) continue;
    const std::string& url = candidate.image.url;
    // The URL is marked before the attempt, so a URL that failed is not tried again when another
    // page offers it.
    if (!taken.insert(url).second) continue;
    ResearchAsset asset;
    std::string body;
    if (url.starts_with("file://")) {
      // A canvas capture of this run's own render, whose bytes came with it; any other file URL (a page
      // may name one as an image) is never read.
      const std::string path = url.substr(7);
      if (!candidate.capture) continue;
      auto size = decode_image_size(*candidate.capture);
      if (!size) continue;
      asset.url = url;
      asset.local_path = oxv::text::to_valid_utf8(path);
      asset.mime = "image/png";
      asset.width = size->width;
      asset.height = size->height;
      body = *candidate.capture;
    } else {
      auto fetched = http_get_public(url, kAssetImageLimit, "image/*", std::nullopt, resolver, cancelled);
      if (!fetched && fetched.error() == kFetchCancelled) break;
      if (!fetched) {
        warnings.push_back("asset " + url + ": " + fetched.error());
        continue;
      }
      auto size = decode_image_size(fetched->body);
      if (!size) {
        warnings.push_back("asset " + url + ": web-asset-decode: " + size.error());
        continue;
      }
      // Decoding also accepts GIF, so a valid GIF gets this far and is turned away here as
      // unsupported.
      const auto extension = asset_stored_extension(fetched->body);
      if (!extension) {
        warnings.push_back("asset " + url + ": web-asset-unsupported-format");
        continue;
      }
      // The same number is computed again for asset.id below. Both agree because nothing is added
      // to assets in between, and a failed candidate leaves its number to the next one.
      const std::string id = numbered_id('a', assets.size() + 1);
      const std::filesystem::path file = std::filesystem::path("assets") /
                                         (id + "-" + oxv::crypto::sha256_hex(fetched->body).substr(0, 12) + "." +
                                          std::string(*extension));
      if (auto written = run.write(file, fetched->body); !written) {
        warnings.push_back("asset " + url + ": web-asset-write: " + written.error());
        continue;
      }
      // The address after redirects, which can differ from the candidate URL used for the
      // duplicate check.
      asset.url = fetched->final_url;
      asset.local_path = display_path(run.path(file));
      asset.mime = fetched->content_type;
      asset.width = size->width;
      asset.height = size->height;
      // Moved only after the body has been hashed for the file name and written; the hash below
      // reads it from here.
      body = std::move(fetched->body);
    }
    asset.id = numbered_id('a', assets.size() + 1);
    asset.source_page = candidate.page_id;
    asset.alt = candidate.image.alt;
    asset.sha256 = oxv::crypto::sha256_hex(body);
    asset.extraction = candidate.image.extraction;
    assets.push_back(std::move(asset));
  }
  return assets;
}

// Adds points for source, role, size and extraction. A srcset product screen 1600 pixels wide from
// a primary page of rank 0 gets 35 + 28 + 18 + 12 + 8 = 101, stored as 100 and "high". An asset
// whose source page is not in pages gets no source points.
std::vector<ResearchAsset> rank_assets(std::vector<ResearchAsset> assets, const std::vector<ResearchPage>& pages) {
  static constexpr int kRankPoints[] = {28, 28, 24, 18, 12, 5};
  for (ResearchAsset& asset : assets) {
    int points = 0;
    std::vector<std::string> reasons;
    const auto page = std::find_if(pages.begin(), pages.end(), [&](const ResearchPage& p) { return p.id == asset.source_page; });
    if (page != pages.end()) {
      if (page->source_role == "primary") {
        points += 35;
        reasons.push_back("primary_official_source");
      }
      // The bound check guards the table index; from rank 6 on the page adds no points, though the
      // reason is still recorded.
      points += page->source_rank < 6 ? kRankPoints[page->source_rank] : 0;
      reasons.push_back("source_rank_" + std::to_string(page->source_rank));
    }
    const std::string role = asset_role_of(asset);
    if (role == "evidence") {
      points += 22;
      reasons.push_back("protected_evidence");
    } else if (role == "product-ui") {
      points += 18;
      reasons.push_back("product_interface");
    } else if (role == "brand") {
      points += 15;
      reasons.push_back("brand_asset");
    } else if (role == "photo") {
      points += 10;
      reasons.push_back("presentation_scale");
    }
    if (asset.width >= 1600 || asset.height >= 1200) {
      points += 12;
      reasons.push_back("high_resolution");
    } else if (asset.width >= 1000 || asset.height >= 720) {
      points += 8;
      reasons.push_back("usable_resolution");
    } else if (std::min(asset.width, asset.height) <= 119 && role != "brand") {
      points -= 18;
      reasons.push_back("too_small");
    }
    if (asset.extraction == "srcset" || asset.extraction == "lazy-src") points += 8;
    else if (asset.extraction == "img-src") points += 5;
    else if (asset.extraction == "social-meta") points += 3;
    else if (asset.extraction == "canvas-screenshot") points += 1;
    // Clamped before the cast, since a negative total would wrap to a large unsigned score.
    asset.priority_score = static_cast<std::uint16_t>(std::clamp(points, 0, 100));
    asset.priority_tier = points >= 75 ? "high" : points >= 50 ? "medium" : "low";
    asset.asset_role = role;
    asset.priority_reasons = std::move(reasons);
  }
  std::stable_sort(assets.begin(), assets.end(), [](const ResearchAsset& a, const ResearchAsset& b) {
    if (a.priority_score != b.priority_score) return a.priority_score > b.priority_score;
    // Widened to 64 bits before multiplying, so the area of two 32-bit sides cannot overflow.
    const std::uint64_t area_a = std::uint64_t{a.width} * a.height, area_b = std::uint64_t{b.width} * b.height;
    if (area_a != area_b) return area_a > area_b;
    return a.id < b.id;
  });
  for (std::size_t i = 0; i < assets.size(); ++i) assets[i].priority_rank = i + 1;
  return assets;
}

}  // namespace web_research
