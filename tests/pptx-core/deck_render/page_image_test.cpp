// Page image scaling and decoding: the triangle scaler against a plain reference filter computed in
// double, and the PNG decoder against the general decoder on the same bytes, pixels and messages.
#include "deck_render/page_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

using deck_render::PixelImage;

// Pixels from a fixed pseudo-random sequence, so that a wrong weight shows in the result.
PixelImage pit_noise(uint32_t width, uint32_t height, uint32_t channels, uint32_t seed = 7) {
  PixelImage image{width, height, channels, std::vector<uint8_t>(std::size_t(width) * height * channels)};
  uint32_t state = seed;
  for (auto& v : image.pixels) {
    state = state * 1664525u + 1013904223u;
    v = uint8_t(state >> 24);
  }
  return image;
}

// The triangle filter as written down: per target pixel centre, every source pixel within the
// (widened) triangle, positions beyond the border taken from the edge pixel; with alpha, colours
// weighted by opacity.
std::vector<std::vector<std::pair<uint32_t, double>>> pit_reference_weights(uint32_t source, uint32_t target) {
  const double scale = double(target) / source;
  const double radius = scale < 1 ? 1 / scale : 1;
  std::vector<std::vector<std::pair<uint32_t, double>>> out(target);
  for (uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) / scale;
    double total = 0;
    for (int64_t j = int64_t(std::floor(centre - radius)) - 2; j <= int64_t(std::ceil(centre + radius)) + 2; ++j) {
      const double w = std::max(0.0, 1 - std::abs(j + 0.5 - centre) / radius);
      if (w == 0) continue;
      out[i].push_back({uint32_t(std::clamp<int64_t>(j, 0, int64_t(source) - 1)), w});
      total += w;
    }
    for (auto& [index, w] : out[i]) w /= total;
  }
  return out;
}

PixelImage pit_reference_scale(const PixelImage& source, uint32_t width, uint32_t height) {
  const auto columns = pit_reference_weights(source.width, width);
  const auto rows = pit_reference_weights(source.height, height);
  const uint32_t n = source.channels;
  PixelImage out{width, height, n, std::vector<uint8_t>(std::size_t(width) * height * n)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      for (const auto& [sy, wy] : rows[y])
        for (const auto& [sx, wx] : columns[x]) {
          const uint8_t* p = &source.pixels[(std::size_t(sy) * source.width + sx) * n];
          const double a = n == 4 ? p[3] / 255.0 : 1.0;
          for (int c = 0; c < 3; ++c) sum[c] += wy * wx * a * p[c];
          sum[3] += wy * wx * a;
        }
      uint8_t* t = &out.pixels[(std::size_t(y) * width + x) * n];
      for (int c = 0; c < 3; ++c) t[c] = sum[3] > 0 ? uint8_t(std::lround(std::min(255.0, sum[c] / sum[3]))) : 0;
      if (n == 4) t[3] = uint8_t(std::lround(sum[3] * 255));
    }
  return out;
}

// The largest difference of two images of one size, in levels; colours of fully transparent pixels
// are not compared.
int pit_max_difference(const PixelImage& a, const PixelImage& b) {
  int most = 0;
  const uint32_t n = a.channels;
  for (std::size_t p = 0; p < a.pixels.size(); p += n)
    for (uint32_t c = 0; c < n; ++c) {
      if (n == 4 && c < 3 && a.pixels[p + 3] == 0 && b.pixels[p + 3] == 0) continue;
      most = std::max(most, std::abs(int(a.pixels[p + c]) - int(b.pixels[p + c])));
    }
  return most;
}

TEST(PageImageTriangleScale, MatchesTheReferenceFilter) {
  // A 4-channel page of noise, its top rows opaque and a transparent right third.
  PixelImage holed = pit_noise(60, 40, 4);
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 60; ++x) {
      uint8_t* p = &holed.pixels[(std::size_t(y) * 60 + x) * 4];
      if (x >= 40) p[3] = 0;
      else if (y < 10) p[3] = 255;
    }
  struct Case {
    const char* name;
    PixelImage source;
    uint32_t width, height;
  } cases[] = {
      {"page to the gate's size", pit_noise(1467, 825, 3), 961, 540},
      {"page to a tile", pit_noise(1467, 825, 3), 520, 292},
      {"one pixel to a tile", pit_noise(1, 1, 3), 64, 64},
      {"enlarged", pit_noise(7, 5, 3), 23, 17},
      {"enlarged across, shrunk down", pit_noise(9, 40, 3), 30, 7},
      {"to one pixel", pit_noise(300, 5, 3), 1, 1},
      {"same size", pit_noise(13, 11, 3), 13, 11},
      {"alpha shrunk", holed, 17, 11},
      {"alpha enlarged", holed, 150, 100},
  };
  for (const auto& c : cases) {
    const PixelImage scaled = deck_render::triangle_scale(c.source, c.width, c.height);
    ASSERT_EQ(scaled.width, c.width) << c.name;
    ASSERT_EQ(scaled.height, c.height) << c.name;
    ASSERT_EQ(scaled.channels, c.source.channels) << c.name;
    EXPECT_LE(pit_max_difference(scaled, pit_reference_scale(c.source, c.width, c.height)), 1) << c.name;
  }
  // Transparent pixels lend no colour: opaque red beside transparent green gives red (or nothing)
  // wherever the two meet, shrunk or enlarged, and the far right stays transparent.
  PixelImage edge{60, 40, 4, {}};
  for (uint32_t i = 0; i < 60 * 40; ++i)
    edge.pixels.insert(edge.pixels.end(), i % 60 < 40 ? std::initializer_list<uint8_t>{255, 0, 0, 255}
                                                      : std::initializer_list<uint8_t>{0, 255, 0, 0});
  for (const auto& [w, h] : {std::pair{17u, 11u}, std::pair{150u, 100u}, std::pair{1u, 1u}}) {
    const PixelImage scaled = deck_render::triangle_scale(edge, w, h);
    for (std::size_t p = 0; p < scaled.pixels.size(); p += 4) {
      if (scaled.pixels[p + 3] > 0) {
        EXPECT_TRUE(scaled.pixels[p] == 255 && scaled.pixels[p + 1] == 0 && scaled.pixels[p + 2] == 0) << w << " at " << p / 4;
      }
    }
    if (w > 1) {
      EXPECT_EQ(scaled.pixels[(std::size_t(h / 2) * w + w - 1) * 4 + 3], 0) << w;
    }
  }
}

TEST(PageImageTriangleScale, FlatColourThinLinesAndAnySize) {
  // Flat colour stays exact at every size, with and without alpha; an opaque RGBA image scales to
  // exactly the colours of its RGB form.
  const uint32_t sizes[] = {1, 2, 3, 7, 64, 520, 1467};
  PixelImage rgb{1467, 5, 3, {}}, rgba{1467, 5, 4, {}}, translucent{1467, 5, 4, {}};
  for (int i = 0; i < 1467 * 5; ++i) {
    rgb.pixels.insert(rgb.pixels.end(), {245, 247, 250});
    rgba.pixels.insert(rgba.pixels.end(), {30, 60, 90, 255});
    translucent.pixels.insert(translucent.pixels.end(), {200, 10, 99, 128});
  }
  for (uint32_t w : sizes)
    for (uint32_t h : {1u, 5u, 13u}) {
      for (const PixelImage* source : {&rgb, &rgba, &translucent}) {
        const PixelImage scaled = deck_render::triangle_scale(*source, w, h);
        ASSERT_EQ(scaled.pixels.size(), std::size_t(w) * h * source->channels);
        for (std::size_t i = 0; i < scaled.pixels.size(); ++i)
          ASSERT_EQ(scaled.pixels[i], source->pixels[i % source->channels]) << w << "x" << h << " at " << i;
      }
    }
  const PixelImage noise = pit_noise(1467, 825, 3);
  PixelImage opaque{1467, 825, 4, {}};
  for (std::size_t i = 0; i < noise.pixels.size(); i += 3)
    opaque.pixels.insert(opaque.pixels.end(), {noise.pixels[i], noise.pixels[i + 1], noise.pixels[i + 2], 255});
  const PixelImage from_rgb = deck_render::triangle_scale(noise, 520, 292);
  const PixelImage from_rgba = deck_render::triangle_scale(opaque, 520, 292);
  for (std::size_t p = 0; p < std::size_t(520) * 292; ++p) {
    ASSERT_TRUE(std::equal(&from_rgb.pixels[p * 3], &from_rgb.pixels[p * 3 + 3], &from_rgba.pixels[p * 4])) << p;
    ASSERT_EQ(from_rgba.pixels[p * 4 + 3], 255) << p;
  }

  // One-pixel lines on a light page, across and down, survive the shrink to a tile: every source
  // pixel is within the triangle's reach of some target pixel.
  for (uint32_t at : {400u, 401u, 402u}) {
    PixelImage page{1467, 825, 3, std::vector<uint8_t>(std::size_t(1467) * 825 * 3, 245)};
    for (uint32_t x = 0; x < 1467; ++x) std::fill_n(&page.pixels[(std::size_t(at) * 1467 + x) * 3], 3, 0);
    for (uint32_t y = 0; y < 825; ++y) std::fill_n(&page.pixels[(std::size_t(y) * 1467 + at + 300) * 3], 3, 0);
    const PixelImage tile = deck_render::triangle_scale(page, 520, 292);
    int darkest_row = 255, darkest_column = 255;
    for (uint32_t y = 0; y < 292; ++y) darkest_column = std::min<int>(darkest_column, tile.pixels[(std::size_t(y) * 520 + 10) * 3]);
    for (uint32_t x = 0; x < 520; ++x) darkest_row = std::min<int>(darkest_row, tile.pixels[(std::size_t(10) * 520 + x) * 3]);
    EXPECT_LT(darkest_column, 245 - 30) << "the line across at " << at;
    EXPECT_LT(darkest_row, 245 - 30) << "the line down at " << at + 300;
  }

  // A source whose pixels do not match its size gives an empty image.
  EXPECT_TRUE(deck_render::triangle_scale(PixelImage{4, 4, 3, std::vector<uint8_t>(10)}, 2, 2).pixels.empty());
  EXPECT_TRUE(deck_render::triangle_scale(PixelImage{0, 4, 3, {}}, 2, 2).pixels.empty());
}

// --- PNG decoding -------------------------------------------------------------------------------------

std::string pit_be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string pit_chunk(const char* type, const std::string& data) {
  const std::string body = std::string(type, 4) + data;
  return pit_be32(uint32_t(data.size())) + body +
         pit_be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// An 8-bit PNG of colour type `colour` whose rows take the five filters in turn (row y filter y mod 5),
// `extra` chunks before the image data and `packed_tail` raw bytes after the last row.
std::string pit_filtered_png(uint32_t w, uint32_t h, int colour, const std::vector<uint8_t>& samples,
                             const std::string& extra = {}, const std::string& packed_tail = {}) {
  const std::size_t bpp = samples.size() / (std::size_t(w) * h), stride = std::size_t(w) * bpp;
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    const int filter = int(y % 5);
    raw += char(filter);
    const uint8_t* cur = &samples[y * stride];
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? cur[i - bpp] : 0, b = y > 0 ? cur[i - stride] : 0,
                c = i >= bpp && y > 0 ? cur[i - stride - bpp] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      raw += char(uint8_t(cur[i] - predicted[filter]));
    }
  }
  raw += packed_tail;
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
  packed.resize(size);
  const std::string header = pit_be32(w) + pit_be32(h) + std::string{8, char(colour), 0, 0, 0};
  // The data split over two chunks, as writers with a chunk size do.
  const std::size_t half = packed.size() / 2;
  return std::string("\x89PNG\r\n\x1a\n", 8) + pit_chunk("IHDR", header) + extra +
         pit_chunk("IDAT", packed.substr(0, half)) + pit_chunk("IDAT", packed.substr(half)) + pit_chunk("IEND", "");
}

// decode_png gives what the general decoder gives for the same bytes: the same pixels, or the same
// message.
void pit_expect_as_general(const std::string& file, uint32_t channels, const std::string& name) {
  const auto* bytes = reinterpret_cast<const stbi_uc*>(file.data());
  int w = 0, h = 0, comp = 0;
  const bool known = stbi_info_from_memory(bytes, int(file.size()), &w, &h, &comp);
  const int wanted = channels != 0 ? int(channels) : comp == 2 || comp == 4 ? 4 : 3;
  stbi_uc* data = known ? stbi_load_from_memory(bytes, int(file.size()), &w, &h, &comp, wanted) : nullptr;
  const std::string reason = stbi_failure_reason() ? stbi_failure_reason() : "";
  auto decoded = deck_render::decode_png(file, channels);
  if (!data) {
    ASSERT_FALSE(decoded) << name;
    EXPECT_EQ(decoded.error(), reason) << name;
    return;
  }
  ASSERT_TRUE(decoded) << name << ": " << decoded.error();
  EXPECT_EQ(decoded->width, uint32_t(w)) << name;
  EXPECT_EQ(decoded->height, uint32_t(h)) << name;
  EXPECT_EQ(decoded->channels, uint32_t(wanted)) << name;
  EXPECT_TRUE(decoded->pixels == std::vector<uint8_t>(data, data + std::size_t(w) * h * wanted)) << name;
  stbi_image_free(data);
}

TEST(PageImagePngDecode, SamePixelsAsTheGeneralDecoder) {
  constexpr uint32_t kW = 37, kH = 23;
  struct Kind {
    const char* name;
    int colour;
    uint32_t bpp;
  } kinds[] = {{"grey", 0, 1}, {"grey-alpha", 4, 2}, {"rgb", 2, 3}, {"rgba", 6, 4}};
  for (const auto& kind : kinds) {
    const std::vector<uint8_t> samples = pit_noise(kW, kH * kind.bpp, 1, kind.bpp).pixels;
    const std::string png = pit_filtered_png(kW, kH, kind.colour, samples);
    for (uint32_t channels : {0u, 3u, 4u}) pit_expect_as_general(png, channels, fmt::format("{} as {}", kind.name, channels));
  }
  // The page writer's own files, in both channel counts.
  for (uint32_t n : {3u, 4u}) {
    const PixelImage page = pit_noise(211, 97, n);
    const std::string png = deck_render::encode_png(page).value();
    for (uint32_t channels : {0u, 3u, 4u}) pit_expect_as_general(png, channels, fmt::format("written {} as {}", n, channels));
    EXPECT_TRUE(deck_render::decode_png(png).value().pixels == page.pixels) << n;
    // The image data is a whole zlib stream whose checksum a strict reader accepts.
    std::string data;
    for (std::size_t at = 8; at + 12 <= png.size();) {
      const uint32_t length = (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
                              (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
      if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
      at += 12 + std::size_t(length);
    }
    std::vector<uint8_t> rows((std::size_t(211) * n + 1) * 97 + 1);
    uLongf size = uLongf(rows.size());
    EXPECT_EQ(uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size())), Z_OK) << n;
    EXPECT_EQ(size, rows.size() - 1) << n;
  }
}

TEST(PageImagePngDecode, OtherFilesAndDamageAsTheGeneralDecoder) {
  const std::vector<uint8_t> rgb = pit_noise(19, 11 * 3, 1).pixels;
  const std::string good = pit_filtered_png(19, 11, 2, rgb);
  std::string flipped = good;
  flipped[flipped.size() - 30] = char(flipped[flipped.size() - 30] ^ 0x5a);
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"cut in the image data", good.substr(0, good.size() / 2)},
      {"cut before the end chunk", good.substr(0, good.size() - 12)},
      {"a damaged byte in the data", flipped},
      {"more data than the image", pit_filtered_png(19, 11, 2, rgb, {}, std::string(19 * 3 + 1, '\0'))},
      {"an unknown critical chunk", pit_filtered_png(19, 11, 2, rgb, pit_chunk("ABCD", "xy"))},
      {"an ancillary chunk", pit_filtered_png(19, 11, 2, rgb, pit_chunk("tEXt", std::string("k\0v", 3)))},
      {"a transparency chunk", pit_filtered_png(19, 11, 2, rgb, pit_chunk("tRNS", std::string(6, '\0')))},
      {"a palette image", [] {
         const std::string header = pit_be32(2) + pit_be32(1) + std::string{8, 3, 0, 0, 0};
         const std::string raw("\0\1\0", 3);
         uLongf size = compressBound(uLong(raw.size()));
         std::string packed(size, '\0');
         compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), 3, 6);
         packed.resize(size);
         return std::string("\x89PNG\r\n\x1a\n", 8) + pit_chunk("IHDR", header) + pit_chunk("PLTE", std::string("\xff\0\0\0\0\xff", 6)) +
                pit_chunk("IDAT", packed) + pit_chunk("IEND", "");
       }()},
      {"not a PNG", "not a png"},
      {"empty", ""},
  };
  for (const auto& c : cases)
    for (uint32_t channels : {0u, 4u}) pit_expect_as_general(c.file, channels, fmt::format("{} as {}", c.name, channels));

  // Beyond the pixel cap nothing is decoded.
  const std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) +
                           pit_chunk("IHDR", pit_be32(16384) + pit_be32(8192) + std::string{8, 2, 0, 0, 0}) +
                           pit_chunk("IEND", "");
  EXPECT_EQ(deck_render::decode_png(huge).error(), "image is too large");
}

}  // namespace
