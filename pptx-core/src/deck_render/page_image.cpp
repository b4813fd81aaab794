#include "deck_render/page_image.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <fmt/format.h>

#include "common/fs.h"
// The general decoder, for the PNG files the row reader does not take.
#include "common/image_codec.h"

namespace deck_render {

namespace {

constexpr uint64_t kPiMaxPixels = kMaxPageImagePixels;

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

// A filter's weights along one axis: per target pixel the first source pixel it takes, how many it
// takes and (from `offset` on in one flat array) the share of the target each has.
struct AxisWeights {
  std::vector<uint32_t> first, count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;

  explicit AxisWeights(uint32_t target) : first(target), count(target), offset(target) {}
};

AxisWeights pi_spans(uint32_t source, uint32_t target) {
  AxisWeights spans(target);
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
    spans.offset[i] = spans.weights.size();
    for (double c : covered) spans.weights.push_back(static_cast<float>(static_cast<float>(c) / total));
  }
  return spans;
}

// One source row reduced across: per target column the weighted sums of its `Channels` samples (with
// alpha, of premultiplied colours and of the alpha itself). The row's samples are made floats first, in
// one pass the compiler can vectorise, so the weighting loop converts nothing.
template <uint32_t Channels>
void pi_reduce_row(const uint8_t* row, std::size_t source_width, const AxisWeights& columns, std::vector<float>& floats,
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
  // The stream is zlib's format written by hand around a raw deflate stream: the two header bytes of
  // the fastest level, then the data, then its Adler-32, summed by libdeflate's vectorised routine
  // (zlib's own sum took a tenth of the encoding).
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return oxv::fail("deflate failed");
  std::string packed("\x78\x01", 2);
  packed.resize(2 + deflateBound(&zs, uLong((stride + 1) * height)) + 64);
  zs.next_out = reinterpret_cast<Bytef*>(packed.data() + 2);
  zs.avail_out = uInt(packed.size() - 2);
  std::vector<uint8_t> row(stride + 1);
  uint32_t adler = 1;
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
    adler = libdeflate_adler32(adler, row.data(), row.size());
    zs.next_in = row.data();
    zs.avail_in = uInt(row.size());
    ok = deflate(&zs, y + 1 == height ? Z_FINISH : Z_NO_FLUSH) != Z_STREAM_ERROR && zs.avail_in == 0;
  }
  const bool ended = ok && zs.avail_out > 0 && zs.total_out > 0;
  packed.resize(2 + zs.total_out);
  deflateEnd(&zs);
  if (!ended) return oxv::fail("deflate failed");
  pi_be32(packed, adler);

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
  const AxisWeights columns = pi_spans(source.width, width);
  const AxisWeights rows = pi_spans(source.height, height);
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

// --- Triangle scaling -------------------------------------------------------------------------------

namespace {

AxisWeights pi_triangle_axis(uint32_t source, uint32_t target) {
  AxisWeights axis(target);
  const double scale = double(target) / double(source);
  // In source pixels: one when enlarging, the shrink factor when shrinking.
  const double radius = scale < 1 ? 1 / scale : 1;
  const auto last_index = int64_t(source) - 1;
  std::vector<double> local;
  for (uint32_t i = 0; i < target; ++i) {
    const double centre = (double(i) + 0.5) / scale;
    const auto lo = int64_t(std::ceil(centre - radius - 0.5));
    const auto hi = int64_t(std::floor(centre + radius - 0.5));
    const int64_t first = std::clamp<int64_t>(lo, 0, last_index);
    const int64_t last = std::clamp<int64_t>(hi, 0, last_index);
    local.assign(std::size_t(last - first + 1), 0.0);
    double total = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double w = 1 - std::abs(double(j) + 0.5 - centre) / radius;
      if (w <= 0) continue;
      local[std::size_t(std::clamp<int64_t>(j, 0, last_index) - first)] += w;
      total += w;
    }
    // The nearest source pixel lies within half a pixel of the centre, so the total is at least 1/2.
    axis.first[i] = uint32_t(first);
    axis.count[i] = uint32_t(local.size());
    axis.offset[i] = axis.weights.size();
    for (double w : local) axis.weights.push_back(float(w / total));
  }
  return axis;
}

uint8_t pi_byte(float v) { return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, v) + 0.5f)); }

// `Stride` bytes a source pixel (3 or 4); with `Alpha`, colours weighted by the fourth byte, else the
// target's alpha (with a stride of 4) is opaque. Each target row is made in two steps: the source rows
// it takes are summed down into one row of column sums (contiguous, which the compiler vectorises), and
// that row is reduced across once. Summing down first puts the larger share of the work, a page's full
// width, on the cheap step.
template <uint32_t Stride, bool Alpha>
void pi_triangle(const PixelImage& source, PixelImage& out, const AxisWeights& columns, const AxisWeights& rows) {
  const std::size_t source_stride = std::size_t{source.width} * Stride;
  std::vector<float> down(source_stride);
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(down.begin(), down.end(), 0.0f);
    const float* wy = rows.weights.data() + rows.offset[y];
    for (uint32_t k = 0; k < rows.count[y]; ++k) {
      const uint8_t* row = source.pixels.data() + std::size_t{rows.first[y] + k} * source_stride;
      const float w = wy[k];
      float* d = down.data();
      if constexpr (Alpha) {
        for (std::size_t i = 0; i < source_stride; i += 4) {
          const float a = w * float(row[i + 3]);
          d[i] += a * float(row[i]);
          d[i + 1] += a * float(row[i + 1]);
          d[i + 2] += a * float(row[i + 2]);
          d[i + 3] += a;
        }
      } else {
        for (std::size_t i = 0; i < source_stride; ++i) d[i] += w * float(row[i]);
      }
    }
    uint8_t* target = out.pixels.data() + std::size_t{y} * out.width * Stride;
    for (uint32_t x = 0; x < out.width; ++x, target += Stride) {
      const float* wx = columns.weights.data() + columns.offset[x];
      const float* d = down.data() + std::size_t{columns.first[x]} * Stride;
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (uint32_t k = 0; k < columns.count[x]; ++k, d += Stride) {
        s0 += wx[k] * d[0];
        s1 += wx[k] * d[1];
        s2 += wx[k] * d[2];
        if constexpr (Alpha) s3 += wx[k] * d[3];
      }
      if constexpr (Alpha) {
        target[0] = s3 > 0 ? pi_byte(s0 / s3) : 0;
        target[1] = s3 > 0 ? pi_byte(s1 / s3) : 0;
        target[2] = s3 > 0 ? pi_byte(s2 / s3) : 0;
        target[3] = pi_byte(s3);
      } else {
        target[0] = pi_byte(s0);
        target[1] = pi_byte(s1);
        target[2] = pi_byte(s2);
        if constexpr (Stride == 4) target[3] = 255;
      }
    }
  }
}

}  // namespace

PixelImage triangle_scale(const PixelImage& source, uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1);
  height = std::max<uint32_t>(height, 1);
  const uint32_t channels = source.channels;
  if ((channels != 3 && channels != 4) || source.width == 0 || source.height == 0 ||
      source.pixels.size() != std::size_t{source.width} * source.height * channels)
    return PixelImage{0, 0, channels, {}};
  const AxisWeights columns = pi_triangle_axis(source.width, width);
  const AxisWeights rows = pi_triangle_axis(source.height, height);
  PixelImage out{width, height, channels, std::vector<uint8_t>(std::size_t{width} * height * channels)};
  if (channels == 3) {
    pi_triangle<3, false>(source, out, columns, rows);
    return out;
  }
  // An opaque image is scaled as its colours alone, which gives the same pixels as its RGB form.
  bool opaque = true;
  for (std::size_t i = 3; i < source.pixels.size() && opaque; i += 4) opaque = source.pixels[i] == 255;
  if (opaque) pi_triangle<4, false>(source, out, columns, rows);
  else pi_triangle<4, true>(source, out, columns, rows);
  return out;
}

// --- PNG decoding -----------------------------------------------------------------------------------

struct PngRowReader::Inflater {
  z_stream zs{};
  bool started = false;
  bool ended = false;
  ~Inflater() {
    if (started) inflateEnd(&zs);
  }
};

PngRowReader::PngRowReader(std::string_view file) : file_(file), inflater_(std::make_unique<Inflater>()) {}
PngRowReader::~PngRowReader() = default;

uint32_t PngRowReader::be32(std::size_t at) const {
  return (uint32_t(uint8_t(file_[at])) << 24) | (uint32_t(uint8_t(file_[at + 1])) << 16) |
         (uint32_t(uint8_t(file_[at + 2])) << 8) | uint32_t(uint8_t(file_[at + 3]));
}

const uint8_t* PngRowReader::fail() {
  ok_ = false;
  return nullptr;
}

bool PngRowReader::open() {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file_.size() < 33 || std::memcmp(file_.data(), kSignature, 8) != 0 || file_.substr(12, 4) != "IHDR" ||
      be32(8) != 13)
    return false;
  width_ = be32(16);
  height_ = be32(20);
  const auto depth = uint8_t(file_[24]), colour = uint8_t(file_[25]), compression = uint8_t(file_[26]),
             filtering = uint8_t(file_[27]), interlace = uint8_t(file_[28]);
  if (depth != 8 || compression != 0 || filtering != 0 || interlace != 0 || width_ == 0 || height_ == 0 ||
      uint64_t{width_} * height_ > kMaxPageImagePixels)
    return false;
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
  if (inflateInit(&inflater_->zs) != Z_OK) return false;
  inflater_->started = true;
  return true;
}

bool PngRowReader::next_chunk(std::size_t& data, uint32_t& length, std::string_view& type) {
  if (at_ > file_.size() || file_.size() - at_ < 8) return false;
  length = be32(at_);
  data = at_ + 8;
  if (length > file_.size() - data || file_.size() - data - length < 4) return false;
  type = file_.substr(at_ + 4, 4);
  at_ = data + length + 4;
  return true;
}

// The next IDAT chunk's data as the inflater's input. Before the image data only ancillary chunks are
// passed over; a transparency chunk (which gives the image alpha) or another critical chunk is not taken.
bool PngRowReader::feed() {
  std::size_t data = 0;
  uint32_t length = 0;
  std::string_view type;
  while (next_chunk(data, length, type)) {
    const bool idat = type == "IDAT";
    if (!idat && (seen_idat_ || type == "tRNS" || (uint8_t(type[0]) & 0x20) == 0)) return false;
    if (!idat || length == 0) continue;
    seen_idat_ = true;
    inflater_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file_.data() + data));
    inflater_->zs.avail_in = uInt(length);
    return true;
  }
  return false;
}

const uint8_t* PngRowReader::next_row() {
  if (rows_ == height_ || !ok_ || !inflater_->started) return nullptr;
  z_stream& zs = inflater_->zs;
  zs.next_out = row_.data();
  zs.avail_out = uInt(row_.size());
  while (zs.avail_out > 0) {
    if (inflater_->ended) return fail();
    if (zs.avail_in == 0 && !feed()) return fail();
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) inflater_->ended = true;
    else if (rc != Z_OK) return fail();
  }
  if (!unfilter()) return fail();
  ++rows_;
  return previous_.data();
}

bool PngRowReader::finish() {
  if (!ok_ || rows_ != height_) return false;
  z_stream& zs = inflater_->zs;
  // No data beyond the last row: the stream ends where the image does.
  while (!inflater_->ended) {
    uint8_t spare = 0;
    zs.next_out = &spare;
    zs.avail_out = 1;
    if (zs.avail_in == 0 && !feed()) return fail() != nullptr;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0 || (rc != Z_OK && rc != Z_STREAM_END)) return fail() != nullptr;
    if (rc == Z_STREAM_END) inflater_->ended = true;
  }
  // Then only image data chunks and ancillary ones up to the end chunk.
  std::size_t data = 0;
  uint32_t length = 0;
  std::string_view type;
  while (next_chunk(data, length, type)) {
    if (type == "IEND") return true;
    if (type != "IDAT" && (type == "tRNS" || (uint8_t(type[0]) & 0x20) == 0)) break;
  }
  return fail() != nullptr;
}

bool PngRowReader::unfilter() {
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

namespace {

// The general decoder, for every file the row reader does not finish.
oxv::Result<PixelImage> pi_decode_general(std::string_view file, uint32_t channels) {
  if (file.size() > std::size_t(std::numeric_limits<int>::max())) return oxv::fail("image is too large");
  const oxv::image_codec::DecodeCaps caps{.formats = oxv::image_codec::kPng, .max_pixels = kMaxPageImagePixels};
  auto header = oxv::image_codec::read_header(file, caps);
  if (!header) return oxv::fail(header.error().over_pixel_cap ? "image is too large" : header.error().reason);
  const uint32_t comp = header->channels;
  const uint32_t wanted = channels != 0 ? channels : (comp == 2 || comp == 4 ? 4 : 3);
  auto decoded = oxv::image_codec::decode(file, caps, wanted);
  if (!decoded) return oxv::fail(decoded.error().over_pixel_cap ? "image is too large" : decoded.error().reason);
  return PixelImage{decoded->width, decoded->height, wanted, std::move(decoded->pixels)};
}

}  // namespace

oxv::Result<PixelImage> decode_png(std::string_view file, uint32_t channels) {
  if (channels != 0 && channels != 3 && channels != 4) return oxv::fail("unsupported channel count");
  PngRowReader reader(file);
  if (reader.open()) {
    const uint32_t n = reader.channels();
    const uint32_t out = channels != 0 ? channels : (n == 2 || n == 4 ? 4 : 3);
    PixelImage image{reader.width(), reader.height(), out, {}};
    image.pixels.resize(std::size_t{image.width} * image.height * out);
    uint8_t* to = image.pixels.data();
    bool whole = true;
    for (uint32_t y = 0; y < image.height && whole; ++y) {
      const uint8_t* row = reader.next_row();
      if (row == nullptr) {
        whole = false;
        break;
      }
      if (n == out) {
        std::memcpy(to, row, std::size_t{image.width} * n);
        to += std::size_t{image.width} * n;
        continue;
      }
      // Grey gives its sample to all three colours; alpha is dropped or made opaque, as asked.
      for (uint32_t x = 0; x < image.width; ++x, row += n, to += out) {
        const bool grey = n <= 2;
        to[0] = row[0];
        to[1] = grey ? row[0] : row[1];
        to[2] = grey ? row[0] : row[2];
        if (out == 4) to[3] = n == 2 ? row[1] : n == 4 ? row[3] : 255;
      }
    }
    if (whole && reader.finish()) return image;
  }
  return pi_decode_general(file, channels);
}

oxv::Result<PixelImage> read_png(const std::filesystem::path& path, uint32_t channels) {
  auto bytes = oxv::fs::read_regular_file(path);
  if (!bytes) return oxv::fail(bytes.error().cause);
  return decode_png(*bytes, channels);
}

}  // namespace deck_render
