// The contact sheet of a render: decoding, resizing and writing page images with stb.
#include <algorithm>
#include <cmath>
#include <vector>
#include <fmt/format.h>

#include "common/runtime.h"
#include "deck_render/page_image.h"
#include "deck_render/render.h"

#include <zlib.h>

#include <cstdlib>

// The contact sheet is mostly flat colour: zlib's fastest deflate packs it about as tight as stb's own
// deflate, in a fraction of the time, whatever level stb asks for.
static unsigned char* mt_zlib_compress(unsigned char* data, int length, int* out_length, int /*quality*/) {
  uLongf bound = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  if (compress2(out, &bound, data, static_cast<uLong>(length), Z_BEST_SPEED) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(bound);
  return out;
}
#define STBIW_ZLIB_COMPRESS mt_zlib_compress

// The single-header library is not ours: its own warnings stay out of the build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace deck_render {

namespace {

// A page image may not claim more pixels than this before it is decoded: a hostile header could
// otherwise ask for gigabytes.
constexpr uint64_t kMaxPagePixels = uint64_t{16384} * 16384 / 4;

oxv::Result<RgbaImage> mt_load(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  if (!stbi_info(path.c_str(), &w, &h, &channels))
    return oxv::fail(fmt::format("open {}: {}", path.string(), stbi_failure_reason() ? stbi_failure_reason() : "unreadable"));
  if (w <= 0 || h <= 0 || uint64_t(w) * uint64_t(h) > kMaxPagePixels)
    return oxv::fail(fmt::format("open {}: image is too large", path.string()));
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 4);
  if (!data)
    return oxv::fail(fmt::format("open {}: {}", path.string(), stbi_failure_reason() ? stbi_failure_reason() : "unreadable"));
  RgbaImage image{uint32_t(w), uint32_t(h), std::vector<uint8_t>(data, data + std::size_t(w) * std::size_t(h) * 4)};
  stbi_image_free(data);
  return image;
}

// One page scaled to a tile `w` pixels wide, its height kept in proportion.
oxv::Result<RgbaImage> mt_tile(const std::filesystem::path& page, uint32_t w) {
  OXV_TRY(RgbaImage source, mt_load(page));
  const double scaled = double(std::max<uint32_t>(source.height, 1)) * w / double(std::max<uint32_t>(source.width, 1));
  const auto h = std::max<uint32_t>(static_cast<uint32_t>(std::llround(scaled)), 1);
  RgbaImage tile{w, h, std::vector<uint8_t>(std::size_t(w) * h * 4)};
  stbir_resize_uint8_generic(source.pixels.data(), int(source.width), int(source.height), 0, tile.pixels.data(), int(w),
                             int(h), 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return tile;
}

}  // namespace

oxv::Result<bool> png_has_ink(const std::filesystem::path& path) {
  OXV_TRY(const RgbaImage image, mt_load(path));
  const uint8_t* background = image.pixels.data();
  for (std::size_t p = 4; p + 3 < image.pixels.size(); p += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(image.pixels[p + c]) - int(background[c])) > kInkTolerance) return true;
  return false;
}

oxv::Result<RgbaImage> build_montage(const std::vector<std::filesystem::path>& pages, uint32_t tile_width) {
  if (pages.empty()) return oxv::fail("no slides to montage");
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  // Each page is decoded and scaled on a pool thread of its own; the first page that fails, in page
  // order, names the error.
  std::vector<oxv::runtime::JoinHandle<oxv::Result<RgbaImage>>> jobs;
  jobs.reserve(pages.size());
  for (const auto& page : pages) jobs.push_back(oxv::runtime::spawn_blocking([&page, w] { return mt_tile(page, w); }));
  std::vector<oxv::Result<RgbaImage>> made;
  made.reserve(jobs.size());
  for (auto& job : jobs) {
    auto done = job.join();
    made.push_back(done ? std::move(*done) : oxv::Result<RgbaImage>(oxv::fail(done.error())));
  }
  std::vector<RgbaImage> tiles;
  uint32_t tallest = 0;
  for (auto& tile : made) {
    if (!tile) return oxv::fail(tile.error());
    tallest = std::max(tallest, tile->height);
    tiles.push_back(std::move(*tile));
  }
  const auto [columns, rows] = montage_grid_dims(tiles.size());
  RgbaImage sheet;
  sheet.width = columns * (w + 12) + 12;
  sheet.height = rows * (tallest + 12) + 12;
  sheet.pixels.resize(std::size_t(sheet.width) * sheet.height * 4);
  for (std::size_t i = 0; i < sheet.pixels.size(); i += 4) {
    sheet.pixels[i] = 0xF5;
    sheet.pixels[i + 1] = 0xF7;
    sheet.pixels[i + 2] = 0xFA;
    sheet.pixels[i + 3] = 0xFF;
  }
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const RgbaImage& tile = tiles[i];
    const uint32_t x0 = uint32_t(i % columns) * (w + 12) + 12;
    const uint32_t y0 = uint32_t(i / columns) * (tallest + 12) + 12;
    for (uint32_t y = 0; y < tile.height; ++y) {
      for (uint32_t x = 0; x < tile.width; ++x) {
        const uint8_t* src = &tile.pixels[(std::size_t(y) * tile.width + x) * 4];
        uint8_t* dst = &sheet.pixels[(std::size_t(y0 + y) * sheet.width + x0 + x) * 4];
        const unsigned a = src[3];
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
        dst[3] = 0xFF;
      }
    }
  }
  return sheet;
}

oxv::Status write_scaled_png(const std::filesystem::path& from, const std::filesystem::path& to, uint32_t width,
                             uint32_t height) {
  OXV_TRY(RgbaImage source, mt_load(from));
  const PixelImage scaled =
      area_scale(PixelImage{source.width, source.height, 4, std::move(source.pixels)}, width, height);
  return write_png(to, RgbaImage{scaled.width, scaled.height, scaled.pixels});
}

oxv::Status write_png(const std::filesystem::path& path, const RgbaImage& image) {
  if (!stbi_write_png(path.c_str(), int(image.width), int(image.height), 4, image.pixels.data(), int(image.width * 4)))
    return oxv::fail("failed to write " + path.string());
  return {};
}

}  // namespace deck_render
