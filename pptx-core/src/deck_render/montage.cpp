// The contact sheet of a render: decoding and resizing page images with stb, writing them with zlib.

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

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// The first rows of a plain 8-bit, non-interlaced PNG (grey, RGB, grey with alpha or RGBA), unfiltered
// one by one while its data is inflated, so a reader can stop at any row. Anything else (palette, other
// depths, interlacing, a damaged stream) is left to the whole decoder: `ok` false.
class MtRowReader {
 public:
  explicit MtRowReader(const std::string& file) : file_(file) {}
  ~MtRowReader() {
    if (started_) inflateEnd(&zs_);
  }
  MtRowReader(const MtRowReader&) = delete;
  MtRowReader& operator=(const MtRowReader&) = delete;

  // Reads the header; false when the image is not one this reader takes.
  bool open() {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file_.size() < 33 || std::memcmp(file_.data(), kSignature, 8) != 0 || file_.compare(12, 4, "IHDR") != 0 ||
        be32(8) != 13)
      return false;
    width_ = be32(16);
    height_ = be32(20);
    const auto depth = uint8_t(file_[24]), colour = uint8_t(file_[25]), interlace = uint8_t(file_[28]);
    if (depth != 8 || interlace != 0 || width_ == 0 || height_ == 0) return false;
    switch (colour) {
      case 0: channels_ = 1; break;
      case 2: channels_ = 3; break;
      case 4: channels_ = 2; break;
      case 6: channels_ = 4; break;
      default: return false;
    }
    stride_ = std::size_t(width_) * channels_;
    row_.assign(stride_ + 1, 0);
    previous_.assign(stride_, 0);
    at_ = 33;
    if (inflateInit(&zs_) != Z_OK) return false;
    started_ = true;
    return true;
  }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t channels() const { return channels_; }

  // The next row's unfiltered samples, or null at the end of the image or on damage (`ok` tells).
  const uint8_t* next_row() {
    if (rows_ == height_ || !ok_) return nullptr;
    zs_.next_out = row_.data();
    zs_.avail_out = uInt(row_.size());
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0 && !feed()) return fail();
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END && zs_.avail_out > 0) return fail();
      if (rc != Z_OK && rc != Z_STREAM_END) return fail();
    }
    if (!unfilter()) return fail();
    ++rows_;
    return previous_.data();
  }
  bool ok() const { return ok_; }

 private:
  uint32_t be32(std::size_t at) const {
    return (uint32_t(uint8_t(file_[at])) << 24) | (uint32_t(uint8_t(file_[at + 1])) << 16) |
           (uint32_t(uint8_t(file_[at + 2])) << 8) | uint32_t(uint8_t(file_[at + 3]));
  }
  const uint8_t* fail() {
    ok_ = false;
    return nullptr;
  }
  // The next IDAT chunk's data as the inflater's input.
  bool feed() {
    while (at_ + 8 <= file_.size()) {
      const uint32_t length = be32(at_);
      const std::size_t data = at_ + 8;
      if (length > file_.size() - data || file_.size() - data - length < 4) return false;
      const bool idat = file_.compare(at_ + 4, 4, "IDAT") == 0;
      if (!idat && seen_idat_) return false;
      at_ = data + length + 4;
      if (!idat || length == 0) continue;
      seen_idat_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file_.data() + data));
      zs_.avail_in = uInt(length);
      return true;
    }
    return false;
  }
  bool unfilter() {
    const uint8_t filter = row_[0];
    uint8_t* cur = row_.data() + 1;
    const uint8_t* up = previous_.data();
    const std::size_t bpp = channels_;
    switch (filter) {
      case 0: break;
      case 1:
        for (std::size_t i = bpp; i < stride_; ++i) cur[i] = uint8_t(cur[i] + cur[i - bpp]);
        break;
      case 2:
        for (std::size_t i = 0; i < stride_; ++i) cur[i] = uint8_t(cur[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < stride_; ++i)
          cur[i] = uint8_t(cur[i] + ((unsigned(i >= bpp ? cur[i - bpp] : 0) + up[i]) >> 1));
        break;
      case 4:
        for (std::size_t i = 0; i < stride_; ++i) {
          const int a = i >= bpp ? cur[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          cur[i] = uint8_t(cur[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
      default: return false;
    }
    std::memcpy(previous_.data(), cur, stride_);
    return true;
  }

  const std::string& file_;
  z_stream zs_{};
  bool started_ = false;
  bool ok_ = true;
  bool seen_idat_ = false;
  std::size_t at_ = 0;
  uint32_t width_ = 0, height_ = 0, channels_ = 0, rows_ = 0;
  std::size_t stride_ = 0;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> previous_;
};

// Whether the rows hold ink, reading no further than the first inked pixel; none when the reader could
// not finish (the whole decoder then judges the file).
std::optional<bool> mt_scan_for_ink(const std::string& file) {
  MtRowReader reader(file);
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

// One page scaled to a tile `tile_width` (at least 64) pixels wide, its height kept in proportion.
oxv::Result<RgbaImage> mt_tile(const RgbaImage& source, uint32_t tile_width) {
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  if (source.width == 0 || source.height == 0 || source.pixels.size() != std::size_t(source.width) * source.height * 4)
    return oxv::fail("page image has no pixels");
  const double scaled = double(std::max<uint32_t>(source.height, 1)) * w / double(std::max<uint32_t>(source.width, 1));
  const auto h = std::max<uint32_t>(static_cast<uint32_t>(std::llround(scaled)), 1);
  RgbaImage tile{w, h, std::vector<uint8_t>(std::size_t(w) * h * 4)};
  stbir_resize_uint8_generic(source.pixels.data(), int(source.width), int(source.height), 0, tile.pixels.data(), int(w),
                             int(h), 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  return tile;
}

// The sheet of the tiles, in page order, on F5F7FA with 12-pixel gaps.
oxv::Result<RgbaImage> mt_sheet(std::vector<RgbaImage> tiles, uint32_t tile_width) {
  if (tiles.empty()) return oxv::fail("no slides to montage");
  const uint32_t w = std::max<uint32_t>(tile_width, 64);
  uint32_t tallest = 0;
  for (const auto& tile : tiles) {
    if (tile.width != w || tile.pixels.size() != std::size_t(tile.width) * tile.height * 4)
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

}  // namespace

oxv::Result<bool> png_has_ink(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  if (stbi_info(path.c_str(), &w, &h, &channels) && w > 0 && h > 0 && uint64_t(w) * uint64_t(h) <= kMaxPagePixels) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof())
      if (auto ink = mt_scan_for_ink(file)) return *ink;
  }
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
  // The pages are decoded and scaled on as many pool threads as the process has cores, each taking the
  // next page; the first page that fails, in page order, names the error.
  std::vector<std::optional<oxv::Result<RgbaImage>>> made(pages.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < pages.size(); i = next.fetch_add(1)) {
      try {
        made[i] = [&]() -> oxv::Result<RgbaImage> {
          OXV_TRY(RgbaImage source, mt_load(pages[i]));
          return mt_tile(source, w);
        }();
      } catch (const std::exception& e) {
        made[i] = oxv::Result<RgbaImage>(oxv::fail(fmt::format("open {}: {}", pages[i].string(), e.what())));
      }
    }
    return true;
  };
  std::vector<oxv::runtime::JoinHandle<bool>> helpers;
  for (std::size_t n = mt_worker_count(pages.size()); n > 1; --n) helpers.push_back(oxv::runtime::spawn_blocking(work));
  work();
  for (auto& helper : helpers) (void)helper.join();
  std::vector<RgbaImage> tiles;
  tiles.reserve(pages.size());
  for (auto& tile : made) {
    if (!*tile) return oxv::fail(tile->error());
    tiles.push_back(std::move(**tile));
  }
  return mt_sheet(std::move(tiles), w);
}

oxv::Result<std::string> encode_png(const RgbaImage& image) {
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4) return oxv::fail("image has no pixels");
  return encode_png(image.width, image.height, 4, image.pixels.data());
}

oxv::Status write_scaled_png(const std::filesystem::path& from, const std::filesystem::path& to, uint32_t width,
                             uint32_t height) {
  OXV_TRY(RgbaImage source, mt_load(from));
  PixelImage scaled = area_average(PixelImage{source.width, source.height, 4, std::move(source.pixels)}, width, height);
  return write_png(to, RgbaImage{scaled.width, scaled.height, std::move(scaled.pixels)});
}

oxv::Status write_png(const std::filesystem::path& path, const RgbaImage& image) {
  auto png = encode_png(image);
  if (!png || !oxv::fs::write_file_atomic(path, *png, {.sync = false})) return oxv::fail("failed to write " + path.string());
  return {};
}

}  // namespace deck_render
