// The contact sheet of a render: page images decoded (page_image.h, decode_png), scaled to tiles with
// a triangle filter and laid out on one sheet.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>
#include <fmt/format.h>

#include "common/fs.h"
#include "common/runtime.h"
#include "common/usable_cores.h"
#include "deck_render/page_image.h"
#include "deck_render/render.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace deck_render {

namespace {

oxv::Result<PixelImage> mt_load(const std::filesystem::path& path) {
  auto image = read_png(path);
  if (!image) return oxv::fail(fmt::format("open {}: {}", path.string(), image.error()));
  return image;
}

// Whether the rows hold ink, reading no further than the first inked pixel; none when the reader could
// not finish (the whole decoder then judges the file).
std::optional<bool> mt_scan_for_ink(std::string_view file) {
  PngRowReader reader(file);
  if (!reader.open()) return std::nullopt;
  const uint32_t n = reader.channels();
  // Grey images give one sample for all three colour channels, as the decoder's RGBA does.
  const auto colour = [n](const uint8_t* px, int c) { return n <= 2 ? px[0] : px[c]; };
  int background[3] = {0, 0, 0};
  bool first = true;
  while (const uint8_t* row = reader.next_row()) {
    for (uint32_t x = 0; x < reader.width(); ++x) {
      const uint8_t* px = row + std::size_t(x) * n;
      if (first) {
        for (int c = 0; c < 3; ++c) background[c] = colour(px, c);
        first = false;
        continue;
      }
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(colour(px, c)) - background[c]) > kInkTolerance) return true;
    }
  }
  if (!reader.ok()) return std::nullopt;
  return false;
}

// The threads the sheet may take: the cores this process may run on, at most one a page.
// As many workers as the process has cores, at most one per job.
std::size_t mt_worker_count(std::size_t jobs) {
  return std::clamp<std::size_t>(oxv::runtime::usable_cores(), 1, std::max<std::size_t>(jobs, 1));
}

}  // namespace

oxv::Result<PixelImage> montage_tile(const PixelImage& page, uint32_t tile_width) {
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  if (page.width == 0 || page.height == 0 || (page.channels != 3 && page.channels != 4) ||
      page.pixels.size() != std::size_t(page.width) * page.height * page.channels)
    return oxv::fail("page image has no pixels");
  const double scaled = double(page.height) * w / double(page.width);
  const auto h = std::max<uint32_t>(static_cast<uint32_t>(std::llround(scaled)), 1);
  return triangle_scale(page, w, h);
}

oxv::Result<RgbaImage> montage_sheet(const std::vector<PixelImage>& tiles, uint32_t tile_width) {
  if (tiles.empty()) return oxv::fail("no slides to montage");
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  uint32_t tallest = 0;
  for (const auto& tile : tiles) {
    if (tile.width != w || (tile.channels != 3 && tile.channels != 4) ||
        tile.pixels.size() != std::size_t(tile.width) * tile.height * tile.channels)
      return oxv::fail("montage tile has the wrong size");
    tallest = std::max(tallest, tile.height);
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
    const PixelImage& tile = tiles[i];
    const uint32_t n = tile.channels;
    const uint32_t x0 = uint32_t(i % columns) * (w + 12) + 12;
    const uint32_t y0 = uint32_t(i / columns) * (tallest + 12) + 12;
    for (uint32_t y = 0; y < tile.height; ++y) {
      const uint8_t* src = &tile.pixels[std::size_t(y) * tile.width * n];
      uint8_t* dst = &sheet.pixels[(std::size_t(y0 + y) * sheet.width + x0) * 4];
      for (uint32_t x = 0; x < tile.width; ++x, src += n, dst += 4) {
        const unsigned a = n == 4 ? src[3] : 255;
        for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + dst[c] * (255 - a) + 127) / 255);
        dst[3] = 0xFF;
      }
    }
  }
  return sheet;
}

oxv::Result<bool> png_has_ink(const std::filesystem::path& path) {
  auto file = oxv::fs::read_regular_file(path);
  if (file)
    if (auto ink = mt_scan_for_ink(*file)) return *ink;
  OXV_TRY(const PixelImage image, file ? decode_png(*file) : mt_load(path));
  const uint8_t* background = image.pixels.data();
  const std::size_t n = image.channels;
  for (std::size_t p = n; p + n - 1 < image.pixels.size(); p += n)
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(int(image.pixels[p + c]) - int(background[c])) > kInkTolerance) return true;
  return false;
}

oxv::Result<RgbaImage> build_montage(const std::vector<std::filesystem::path>& pages, uint32_t tile_width) {
  if (pages.empty()) return oxv::fail("no slides to montage");
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  // The pages are decoded and scaled on as many pool threads as the process has cores, each taking the
  // next page; the first page that fails, in page order, names the error.
  std::vector<std::optional<oxv::Result<PixelImage>>> made(pages.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < pages.size(); i = next.fetch_add(1)) {
      try {
        made[i] = [&]() -> oxv::Result<PixelImage> {
          OXV_TRY(PixelImage source, mt_load(pages[i]));
          return montage_tile(source, w);
        }();
      } catch (const std::exception& e) {
        made[i] = oxv::Result<PixelImage>(oxv::fail(fmt::format("open {}: {}", pages[i].string(), e.what())));
      }
    }
    return true;
  };
  std::vector<oxv::runtime::JoinHandle<bool>> helpers;
  for (std::size_t n = mt_worker_count(pages.size()); n > 1; --n) helpers.push_back(oxv::runtime::spawn_blocking(work));
  work();
  for (auto& helper : helpers) (void)helper.join();
  std::vector<PixelImage> tiles;
  tiles.reserve(pages.size());
  for (auto& tile : made) {
    if (!*tile) return oxv::fail(tile->error());
    tiles.push_back(std::move(**tile));
  }
  return montage_sheet(tiles, w);
}

oxv::Result<std::string> encode_png(const RgbaImage& image) {
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4) return oxv::fail("image has no pixels");
  return encode_png(image.width, image.height, 4, image.pixels.data());
}

oxv::Status write_scaled_png(const std::filesystem::path& from, const std::filesystem::path& to, uint32_t width,
                             uint32_t height) {
  auto source = read_png(from, 4);
  if (!source) return oxv::fail(fmt::format("open {}: {}", from.string(), source.error()));
  PixelImage scaled = area_average(*source, width, height);
  return write_png(to, RgbaImage{scaled.width, scaled.height, std::move(scaled.pixels)});
}

oxv::Status write_png(const std::filesystem::path& path, const RgbaImage& image) {
  auto png = encode_png(image);
  if (!png || !oxv::fs::write_file_atomic(path, *png, {.sync = false})) return oxv::fail("failed to write " + path.string());
  return {};
}

}  // namespace deck_render
