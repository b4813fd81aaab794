/*
 * Compares page images in pairs and writes, for each pair of equal size, a copy of the current
 * page with its changed pixels painted over, then one JSON summary. The arguments are checked
 * first, the output folder is created next, and each page is then loaded, compared and recorded in
 * turn. An error on one page ends the whole call, while a size difference is only recorded. The
 * overload taking an output path opens its parent folder and hands over to the one that works
 * through a folder descriptor.
 */
#include "deck_render/visual_diff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/image_codec.h"

namespace deck_render::visual_diff {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

// One channel beyond the tolerance is enough, and the test is strict: with a tolerance of 16, a
// difference of 16 passes and 17 counts. Blending first makes two fully transparent pixels equal
// whatever colours they store.
bool vd_pixel_changed(const uint8_t* a, const uint8_t* b, uint8_t tolerance) {
  for (int c = 0; c < 3; ++c) {
    const int left = composite_on_white(a[c], a[3]);
    const int right = composite_on_white(b[c], b[3]);
    if (std::abs(left - right) > tolerance) return true;
  }
  return false;
}

Json vd_size(const RgbaImage& image) { return Json::array({image.width, image.height}); }

// The checks made before anything is written, in the order their errors take precedence.
oxv::Status vd_check_arguments(const std::vector<stdfs::path>& current, const std::vector<stdfs::path>& baseline,
                               const std::optional<std::vector<uint64_t>>& page_map, double threshold) {
  // NaN would pass both range comparisons, so isfinite has to reject it.
  if (!std::isfinite(threshold) || threshold < 0.0 || threshold > 1.0)
    return oxv::fail("visual_diff_threshold_out_of_range");
  if (current.empty() || baseline.empty()) return oxv::fail("visual_diff_missing_pages");
  // Without a map pages pair by position, so the counts must agree. With one they may differ, and
  // a baseline page may be used twice or not at all.
  if (!page_map && current.size() != baseline.size())
    return oxv::fail("visual_diff_page_count_mismatch: 请明确提供逐页映射");
  if (page_map) {
    if (page_map->size() != current.size()) return oxv::fail("visual_diff_invalid_page_mapping");
    // This range check is what lets compare_pages index the baseline with entry - 1 without a
    // check of its own.
    for (uint64_t entry : *page_map)
      if (entry < 1 || entry > baseline.size()) return oxv::fail("visual_diff_invalid_page_mapping");
  }
  return {};
}

}  // namespace

uint8_t composite_on_white(uint8_t channel, uint8_t alpha) {
  // Adding 127 rounds to the nearest value: channel 10 at alpha 200 gives (2000 + 14025 + 127) /
  // 255 = 63, where plain division would give 62. The largest sum, 65152, still divides to 255, so
  // the cast loses nothing.
  return static_cast<uint8_t>((unsigned(channel) * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

oxv::Result<PageImage> load_page_image(const stdfs::path& path) {
  // Regular files only, read under the cap: a FIFO would block for ever, a huge file would be read whole.
  auto bytes = oxv::fs::read_regular_file(path, kMaxPageFileBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("visual_diff_image_too_large");
    return oxv::fail(bytes.error().cause);
  }
  // The header alone decides: pixels are allocated only for a page within the limit.
  const oxv::image_codec::DecodeCaps caps{.formats = oxv::image_codec::kPng, .max_pixels = kMaxPagePixels};
  auto header = oxv::image_codec::read_header(*bytes, caps);
  if (!header) return oxv::fail(header.error().over_pixel_cap ? "visual_diff_pixel_limit" : header.error().reason);
  // Four channels are requested because the comparison steps four bytes per pixel and reads alpha
  // at index 3.
  auto decoded = oxv::image_codec::decode(*bytes, caps, 4);
  if (!decoded) return oxv::fail(decoded.error().over_pixel_cap ? "visual_diff_pixel_limit" : decoded.error().reason);
  PageImage page;
  page.image.width = decoded->width;
  page.image.height = decoded->height;
  page.image.pixels = std::move(decoded->pixels);
  // The hash covers the encoded file, so equal pixels stored in differently encoded files give
  // different hashes.
  page.sha256 = oxv::crypto::sha256_hex(*bytes);
  return page;
}

oxv::Result<Json> compare_pages(const std::vector<stdfs::path>& current, const std::vector<stdfs::path>& baseline,
                                const std::optional<std::vector<uint64_t>>& page_map, double threshold,
                                const oxv::fs::BeneathDir& into, const stdfs::path& folder, uint8_t channel_tolerance) {
  OXV_TRY_VOID(vd_check_arguments(current, baseline, page_map, threshold));
  // The folder itself only, and never one that exists: earlier evidence is not overwritten.
  if (auto made = into.make_dir(folder); !made)
    return oxv::fail("visual_diff_output_exists_or_unwritable: " + made.error().cause());
  auto opened = into.open_dir(folder);
  if (!opened) return oxv::fail("visual_diff_output_exists_or_unwritable: " + opened.error().cause());
  const oxv::fs::BeneathDir& out = *opened;
  // Used only for error texts and the paths in the summary; the writes themselves go through the
  // descriptor.
  const stdfs::path output_dir = into.path() / folder;
  const auto write_in = [&](const std::string& name, std::string_view bytes) -> oxv::Status {
    if (auto written = out.write_atomic(name, bytes, {.sync = false}); !written)
      return oxv::fail(fmt::format("{}: {}", (output_dir / name).string(), written.error().cause()));
    return {};
  };

  Json pages = Json::array();
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Numbered from 1 in both cases: a map starting with 3 compares the first current page with
    // baseline[2].
    const uint64_t baseline_page = page_map ? (*page_map)[i] : i + 1;
    const stdfs::path& baseline_path = baseline[baseline_page - 1];
    OXV_TRY(PageImage now, load_page_image(current[i]));
    OXV_TRY(const PageImage before, load_page_image(baseline_path));
    Json record{{"page", i + 1},
                {"baseline_page", baseline_page},
                {"current_path", current[i].string()},
                {"current_sha256", now.sha256},
                {"baseline_path", baseline_path.string()},
                {"baseline_sha256", before.sha256}};
    // Nothing is scaled to fit. Such a page gets both sizes but no ratio, region or difference
    // image, and the loop goes on.
    if (now.image.width != before.image.width || now.image.height != before.image.height) {
      record["status"] = "size_mismatch";
      record["current_size"] = vd_size(now.image);
      record["baseline_size"] = vd_size(before.image);
      pages.push_back(std::move(record));
      continue;
    }
    const uint32_t w = now.image.width, h = now.image.height;
    // Painting in place saves a copy and cannot disturb the result, because each pixel is compared
    // before it is overwritten and is not compared again. The hash was taken from the file's bytes
    // at loading.
    RgbaImage& diff = now.image;  // the current page, painted where it changed
    uint64_t changed = 0;
    // The minimums start at the far edge and the maximums at 0, so the first changed pixel sets
    // all four. The maximums lie one past the last changed pixel: a single change at (3, 5) gives
    // 3, 5, 4, 6, a region of 1 by 1.
    uint32_t min_x = w, min_y = h, max_x = 0, max_y = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // Widening y before the multiplication keeps the offset out of 32-bit arithmetic. In a
        // page 10 wide, pixel (3, 2) starts at byte 92.
        const std::size_t at = (std::size_t(y) * w + x) * 4;
        if (!vd_pixel_changed(&diff.pixels[at], &before.image.pixels[at], channel_tolerance)) continue;
        std::memcpy(&diff.pixels[at], kChangedPixel, 4);
        ++changed;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x + 1);
        max_y = std::max(max_y, y + 1);
      }
    // Numbered by the current page, so names stay distinct when the map repeats a baseline page.
    const std::string diff_name = "page-" + std::to_string(i + 1) + ".diff.png";
    const stdfs::path diff_path = output_dir / diff_name;
    // Encoded even when nothing changed; the image is then the current page unpainted.
    OXV_TRY(const std::string png, encode_png(diff));
    OXV_TRY_VOID(write_in(diff_name, png));
    const double ratio = double(changed) / (double(w) * double(h));
    // A ratio equal to the threshold is within it; a threshold of 0 reports a single changed
    // pixel.
    record["status"] = ratio > threshold ? "changed" : "within_threshold";
    record["changed_pixels"] = changed;
    record["changed_ratio"] = ratio;
    // Left, top, width and height as fractions of the page. On a 200 by 100 page, changes over x
    // 50 to 99 and y 20 to 29 give 0.25, 0.2, 0.25, 0.1. Without changes the minimums still exceed
    // the maximums, hence the null.
    record["region"] = changed == 0 ? Json(nullptr)
                                    : Json::array({double(min_x) / w, double(min_y) / h, double(max_x - min_x) / w,
                                                   double(max_y - min_y) / h});
    record["diff_path"] = diff_path.string();
    pages.push_back(std::move(record));
  }

  Json summary{{"schema", "oxvantis.visual_diff.v1"},
               {"threshold", threshold},
               {"channel_tolerance", channel_tolerance},
               {"method", "RGB_on_white_max_channel"},
               {"resized", false},
               {"pages", std::move(pages)},
               {"visual_qa_passed", false},
               {"interpretation", "像素差异仅定位变化；内容替换产生的差异不自动判为缺陷，低差异也不等于可读或符合模板。"}};
  // Written last, so a folder left behind by a failed page holds difference images at most,
  // without a summary.
  OXV_TRY_VOID(write_in("visual-diff.json", oxv::json::pretty(summary)));
  return summary;
}

oxv::Result<Json> compare_pages(const std::vector<stdfs::path>& current, const std::vector<stdfs::path>& baseline,
                                const std::optional<std::vector<uint64_t>>& page_map, double threshold,
                                const stdfs::path& output_dir, uint8_t channel_tolerance) {
  // A bare name such as "out" has no parent path, so the folder is created in the working
  // directory.
  const stdfs::path parent = output_dir.has_parent_path() ? output_dir.parent_path() : stdfs::path(".");
  auto into = oxv::fs::BeneathDir::open(parent);
  // The argument checks come first, as they do below.
  if (!into) {
    OXV_TRY_VOID(vd_check_arguments(current, baseline, page_map, threshold));
    return oxv::fail("visual_diff_output_exists_or_unwritable: " + into.error());
  }
  return compare_pages(current, baseline, page_map, threshold, *into, output_dir.filename(), channel_tolerance);
}

}  // namespace deck_render::visual_diff
