#include "deck_render/page_image.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "common/fs.h"

namespace deck_render {

namespace {

// A page image may not claim more pixels than this: a hostile header could otherwise ask for gigabytes.
constexpr uint64_t kPiMaxPixels = uint64_t{16384} * 16384 / 4;

// The next header field of a PPM: white space and comments skipped, then a decimal number.
bool pi_number(std::string_view bytes, std::size_t& at, uint64_t& value) {
  while (at < bytes.size()) {
    const char c = bytes[at];
    if (c == '#') {
      while (at < bytes.size() && bytes[at] != '\n') ++at;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else {
      break;
    }
  }
  const std::size_t start = at;
  value = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 10)
    value = value * 10 + uint64_t(bytes[at++] - '0');
  return at > start;
}

void pi_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void pi_chunk(std::string& out, std::string_view type, std::string_view data) {
  pi_be32(out, static_cast<uint32_t>(data.size()));
  const std::size_t typed = out.size();
  out.append(type);
  out.append(data);
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + typed), static_cast<uInt>(out.size() - typed));
  pi_be32(out, static_cast<uint32_t>(crc));
}

// The source pixels one target pixel of an axis covers, with the share of each: target pixel i covers
// [i * from / to, (i + 1) * from / to) of the source, its edge pixels in part.
struct PiTap {
  uint32_t first = 0;
  std::vector<float> weights;
};
std::vector<PiTap> pi_taps(uint32_t from, uint32_t to) {
  std::vector<PiTap> taps(to);
  const double step = double(from) / double(to);
  for (uint32_t i = 0; i < to; ++i) {
    const double begin = i * step;
    const double end = std::min(double(from), (i + 1) * step);
    PiTap& tap = taps[i];
    tap.first = std::min(from - 1, static_cast<uint32_t>(begin));
    for (uint32_t p = tap.first; p < from && double(p) < end; ++p) {
      const double covered = std::min(end, double(p) + 1) - std::max(begin, double(p));
      tap.weights.push_back(static_cast<float>(covered / (end - begin)));
    }
  }
  return taps;
}

}  // namespace

oxv::Result<PixelImage> read_ppm(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_regular_file(path, kPiMaxPixels * 3 + 4096);
  if (!bytes) return oxv::fail(fmt::format("{}: {}", path.string(), bytes.error().cause));
  const std::string_view b = *bytes;
  std::size_t at = 2;
  uint64_t width = 0, height = 0, maxval = 0;
  if (b.size() < 2 || b[0] != 'P' || b[1] != '6' || !pi_number(b, at, width) || !pi_number(b, at, height) ||
      !pi_number(b, at, maxval) || at >= b.size())
    return oxv::fail(path.string() + ": not a PPM image");
  ++at;  // the one white space character after the header
  if (maxval != 255 || width == 0 || height == 0 || width * height > kPiMaxPixels)
    return oxv::fail(path.string() + ": unsupported PPM image");
  const uint64_t size = width * height * 3;
  if (b.size() - at < size) return oxv::fail(path.string() + ": PPM image is cut short");
  PixelImage image{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3, {}};
  image.pixels.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
  return image;
}

oxv::Result<std::string> encode_png(uint32_t width, uint32_t height, uint32_t channels, const uint8_t* pixels) {
  const std::size_t stride = std::size_t(width) * channels;
  if (width == 0 || height == 0 || (channels != 3 && channels != 4) || width > INT32_MAX / 4 || height > INT32_MAX ||
      pixels == nullptr)
    return oxv::fail("image has no pixels");
  // Every row but the first is filtered against the row above ("Up"): page images and contact sheets
  // are mostly flat colour, which this turns into runs of zeros for the fastest deflate.
  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_SPEED) != Z_OK) return oxv::fail("deflate failed");
  std::string packed;
  packed.resize(deflateBound(&zs, uLong((stride + 1) * height)) + 64);
  zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_out = uInt(packed.size());
  std::vector<uint8_t> row(stride + 1);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    const uint8_t* cur = pixels + std::size_t(y) * stride;
    if (y == 0) {
      row[0] = 0;
      std::memcpy(row.data() + 1, cur, stride);
    } else {
      row[0] = 2;
      const uint8_t* up = cur - stride;
      for (std::size_t i = 0; i < stride; ++i) row[i + 1] = uint8_t(cur[i] - up[i]);
    }
    zs.next_in = row.data();
    zs.avail_in = uInt(row.size());
    ok = deflate(&zs, y + 1 == height ? Z_FINISH : Z_NO_FLUSH) != Z_STREAM_ERROR && zs.avail_in == 0;
  }
  const bool ended = ok && zs.avail_out > 0 && zs.total_out > 0;
  packed.resize(zs.total_out);
  deflateEnd(&zs);
  if (!ended) return oxv::fail("deflate failed");

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  pi_be32(header, width);
  pi_be32(header, height);
  header.push_back(8);                               // bit depth
  header.push_back(channels == 4 ? 6 : 2);           // RGBA or RGB
  header.append(std::string_view("\0\0\0", 3));      // deflate, adaptive filters, no interlace
  pi_chunk(out, "IHDR", header);
  pi_chunk(out, "IDAT", packed);
  pi_chunk(out, "IEND", "");
  return out;
}

PixelImage area_scale(const PixelImage& image, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const uint32_t n = image.channels;
  const std::vector<PiTap> across = pi_taps(image.width, width);
  const std::vector<PiTap> down = pi_taps(image.height, height);
  std::vector<float> rows(std::size_t(width) * image.height * n);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* in = &image.pixels[std::size_t(y) * image.width * n];
    float* out = &rows[std::size_t(y) * width * n];
    for (uint32_t x = 0; x < width; ++x) {
      const PiTap& tap = across[x];
      for (uint32_t c = 0; c < n; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * in[(tap.first + k) * n + c];
        out[x * n + c] = sum;
      }
    }
  }
  PixelImage scaled{width, height, n, std::vector<uint8_t>(std::size_t(width) * height * n)};
  const std::size_t stride = std::size_t(width) * n;
  for (uint32_t y = 0; y < height; ++y) {
    const PiTap& tap = down[y];
    uint8_t* out = &scaled.pixels[std::size_t(y) * stride];
    for (std::size_t x = 0; x < stride; ++x) {
      float sum = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * rows[(tap.first + k) * stride + x];
      // The weights of a pixel sum to 1, so the mean lies in 0..255 but for rounding error.
      out[x] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, sum) + 0.5f));
    }
  }
  return scaled;
}

}  // namespace deck_render
