#include "deck_render/page_image.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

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

// The target pixels along an axis: for each, the first source pixel it covers, how many it covers and
// (from `offset` on in `weights`) the share of the target each has.
struct AxisSpans {
  std::vector<uint32_t> first, count, offset;
  std::vector<float> weights;
};

AxisSpans pi_spans(uint32_t source, uint32_t target) {
  AxisSpans spans;
  spans.first.resize(target);
  spans.count.resize(target);
  spans.offset.resize(target);
  const double scale = double(source) / double(target);
  std::vector<double> covered;
  for (uint32_t i = 0; i < target; ++i) {
    const double start = i * scale, end = std::min(double(source), (i + 1) * scale);
    const auto first = static_cast<uint32_t>(std::floor(start));
    const auto last = std::min(source, static_cast<uint32_t>(std::ceil(end)));
    covered.clear();
    double total = 0;
    for (uint32_t j = first; j < last; ++j) {
      covered.push_back(std::max(0.0, std::min(end, double(j) + 1) - std::max(start, double(j))));
      total += covered.back();
    }
    spans.first[i] = first;
    spans.count[i] = uint32_t(covered.size());
    spans.offset[i] = uint32_t(spans.weights.size());
    for (double c : covered) spans.weights.push_back(static_cast<float>(static_cast<float>(c) / total));
  }
  return spans;
}

// One source row reduced across: per target column the weighted sums of its `Channels` samples (with
// alpha, of premultiplied colours and of the alpha itself). The row's samples are made floats first, in
// one pass the compiler can vectorise, so the weighting loop converts nothing.
template <uint32_t Channels>
void pi_reduce_row(const uint8_t* row, std::size_t source_width, const AxisSpans& columns, std::vector<float>& floats,
                   float* reduced) {
  const std::size_t samples = source_width * Channels;
  floats.resize(samples);
  float* f = floats.data();
  for (std::size_t i = 0; i < samples; ++i) f[i] = float(row[i]);
  const std::size_t width = columns.first.size();
  for (std::size_t x = 0; x < width; ++x) {
    const float* w = columns.weights.data() + columns.offset[x];
    const float* p = f + std::size_t{columns.first[x]} * Channels;
    float* out = reduced + x * Channels;
    if constexpr (Channels == 4) {
      float r = 0, g = 0, b = 0, a = 0;
      for (uint32_t k = 0, n = columns.count[x]; k < n; ++k, p += 4) {
        const float wa = w[k] * p[3];
        r += wa * p[0];
        g += wa * p[1];
        b += wa * p[2];
        a += wa;
      }
      out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    } else {
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0, n = columns.count[x]; k < n; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[0] = r, out[1] = g, out[2] = b;
    }
  }
}

// Reads until `size` bytes are in or the file ends; the count read, or -1 on an error.
ssize_t pi_read_full(int fd, uint8_t* into, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = ::read(fd, into + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    used += std::size_t(n);
  }
  return ssize_t(used);
}

}  // namespace

oxv::Result<PixelImage> read_ppm(const std::filesystem::path& path) {
  auto opened = oxv::fs::open_regular_file(path);
  if (!opened) return oxv::fail(fmt::format("{}: {}", path.string(), opened.error().cause));
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The header is short; the pixels are read straight into the image, not through a copy of the file.
  uint8_t head[4096];
  const ssize_t got = pi_read_full(fd, head, sizeof head);
  if (got < 0) return oxv::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  const std::string_view b(reinterpret_cast<const char*>(head), std::size_t(got));
  std::size_t at = 2;
  uint64_t width = 0, height = 0, maxval = 0;
  if (b.size() < 2 || b[0] != 'P' || b[1] != '6' || !pi_number(b, at, width) || !pi_number(b, at, height) ||
      !pi_number(b, at, maxval) || at >= b.size())
    return oxv::fail(path.string() + ": not a PPM image");
  ++at;  // the one white space character after the header
  if (maxval != 255 || width == 0 || height == 0 || width * height > kPiMaxPixels)
    return oxv::fail(path.string() + ": unsupported PPM image");
  const uint64_t size = width * height * 3;
  PixelImage image{static_cast<uint32_t>(width), static_cast<uint32_t>(height), 3, {}};
  image.pixels.resize(size);
  const std::size_t in_head = std::min<std::size_t>(b.size() - at, size);
  std::memcpy(image.pixels.data(), head + at, in_head);
  const ssize_t rest = pi_read_full(fd, image.pixels.data() + in_head, size - in_head);
  if (rest < 0) return oxv::fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (in_head + std::size_t(rest) < size) return oxv::fail(path.string() + ": PPM image is cut short");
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

PixelImage area_average(const PixelImage& source, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const uint32_t channels = source.channels;
  const bool alpha = channels == 4;
  const AxisSpans columns = pi_spans(source.width, width);
  const AxisSpans rows = pi_spans(source.height, height);
  const std::size_t row_samples = std::size_t{width} * channels;
  std::vector<float> floats;
  const auto reduce_row = [&](uint32_t y, float* reduced) {
    const uint8_t* row = source.pixels.data() + std::size_t{y} * source.width * channels;
    if (alpha) pi_reduce_row<4>(row, source.width, columns, floats, reduced);
    else pi_reduce_row<3>(row, source.width, columns, floats, reduced);
  };

  PixelImage out{width, height, channels, std::vector<uint8_t>(std::size_t{width} * height * channels)};
  std::vector<float> sums(row_samples);
  // The weights of a pixel sum to 1, so a mean lies in 0..255 but for rounding error.
  auto to_byte = [](float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v) + 0.5f)); };
  // The reduced source rows that the current target row covers, each reduced once: the spans of
  // consecutive target rows start at ascending rows and share their edge rows. The window is a ring of
  // as many rows as the widest span covers.
  const uint32_t depth = std::max<uint32_t>(1, *std::max_element(rows.count.begin(), rows.count.end()));
  std::vector<float> ring(std::size_t{depth} * row_samples);
  const auto slot = [&](uint32_t y) { return ring.data() + std::size_t{y % depth} * row_samples; };
  uint32_t reduced_end = 0;  // source rows below this one are reduced (those still needed are in the ring)
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t first = rows.first[y], count = rows.count[y];
    reduced_end = std::max(reduced_end, first);
    for (; reduced_end < first + count; ++reduced_end) reduce_row(reduced_end, slot(reduced_end));
    std::fill(sums.begin(), sums.end(), 0.0f);
    const float* weights = rows.weights.data() + rows.offset[y];
    for (uint32_t k = 0; k < count; ++k) {
      const float* reduced = slot(first + k);
      const float w = weights[k];
      for (std::size_t i = 0; i < row_samples; ++i) sums[i] += w * reduced[i];
    }
    uint8_t* target = out.pixels.data() + std::size_t{y} * row_samples;
    if (alpha) {
      for (uint32_t x = 0; x < width; ++x) {
        const float* s = sums.data() + std::size_t{x} * 4;
        uint8_t* t = target + std::size_t{x} * 4;
        const float a = s[3];
        for (int c = 0; c < 3; ++c) t[c] = a > 0 ? to_byte(s[c] / a) : 0;
        t[3] = to_byte(a);
      }
    } else {
      const float* v = sums.data();
      for (std::size_t i = 0; i < row_samples; ++i) {
        const float clamped = std::min(255.0f, std::max(0.0f, v[i]) + 0.5f);
        target[i] = static_cast<uint8_t>(static_cast<int32_t>(clamped));
      }
    }
  }
  return out;
}

}  // namespace deck_render
