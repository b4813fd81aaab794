// Comparing the rendered pages of a deck with those of a baseline render, pixel by pixel: one
// highlighted difference image per comparable page and the summary "oxvantis.visual_diff.v1" go into a
// fresh output folder. The diff only locates change; it never judges a page, and its summary says so.
// The deck visual review calls it with pages from the renderer and a channel tolerance of 16.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "deck_render/render.h"

namespace deck_render::visual_diff {

// A page file is read whole and decoded whole: these bounds keep one hostile page from taking the
// process's memory. Both are checked before any pixel is decoded.
inline constexpr uint64_t kMaxPageFileBytes = uint64_t{32} << 20;
inline constexpr uint64_t kMaxPagePixels = 20'000'000;

// The colour painted over every changed pixel of a difference image.
inline constexpr uint8_t kChangedPixel[4] = {255, 0, 80, 255};

struct PageImage {
  RgbaImage image;     // 8-bit RGBA
  std::string sha256;  // of the file's bytes, lower-case hex
};

// A page image from a regular file (a FIFO, device or folder is refused without blocking):
// "visual_diff_image_too_large" above kMaxPageFileBytes, "visual_diff_pixel_limit" when the header
// claims more than kMaxPagePixels; read and decode failures give the reader's own text.
oxv::Result<PageImage> load_page_image(const std::filesystem::path& path);

// A channel value seen over white: (c * a + 255 * (255 - a) + 127) / 255.
uint8_t composite_on_white(uint8_t channel, uint8_t alpha);

// Compares current page i (from 0) with baseline page page_map[i] (from 1), or with baseline page i + 1
// without a map. The output folder `folder` below the open folder `into` must not exist; it is created
// there (through the descriptor, never through a link) and stays on every outcome after its creation,
// with the difference images written before an error; every file goes in through that folder's own
// descriptor. The summary names the pages as given and the difference images below `into.path()`.
// Returns the summary that "visual-diff.json" holds, or the first error.
oxv::Result<oxv::Json> compare_pages(const std::vector<std::filesystem::path>& current,
                                     const std::vector<std::filesystem::path>& baseline,
                                     const std::optional<std::vector<uint64_t>>& page_map, double threshold,
                                     const oxv::fs::BeneathDir& into, const std::filesystem::path& folder,
                                     uint8_t channel_tolerance);
// The same into `output_dir`, whose parent the caller names and trusts (opened as itself).
oxv::Result<oxv::Json> compare_pages(const std::vector<std::filesystem::path>& current,
                                     const std::vector<std::filesystem::path>& baseline,
                                     const std::optional<std::vector<uint64_t>>& page_map, double threshold,
                                     const std::filesystem::path& output_dir, uint8_t channel_tolerance);

}  // namespace deck_render::visual_diff
