// Compiled outside the unity units: the image libraries' implementations and their macros stay here.
#include "agent/tools/image_inspect/image_preview.h"

#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "document_readers/image_metadata.h"
#include "pptx_gen/image_probe.h"

namespace {

// stb writes PNG data through zlib, whose deflate packs photographs tighter and faster than stb's own;
// its default level, whatever stb asks for.
unsigned char* image_preview_zlib_compress(unsigned char* data, int length, int* out_length, int /*quality*/) {
  uLongf bound = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  if (compress2(out, &bound, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(bound);
  return out;
}

}  // namespace

#define STBIW_ZLIB_COMPRESS image_preview_zlib_compress
#include "common/stb_private.h"

namespace agent::tools::image_inspect {

namespace {

namespace docs = agent::tools::document;

uint32_t image_preview_be32(std::string_view s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// What decoding a PNG gives: whether it has an alpha channel (an alpha colour type, or a transparency
// chunk before the image data) and the bytes per sample. The header was read already.
struct PngLayout {
  bool alpha = false;
  uint32_t sample_bytes = 1;
};

PngLayout image_preview_png_layout(std::string_view s) {
  PngLayout layout;
  const uint8_t depth = uint8_t(s[24]), color = uint8_t(s[25]);
  layout.sample_bytes = depth == 16 ? 2 : 1;
  layout.alpha = color == 4 || color == 6;
  std::size_t at = 33;
  while (!layout.alpha && s.size() >= at + 8) {
    const uint32_t length = image_preview_be32(s, at);
    const std::string_view type = s.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "tRNS") layout.alpha = true;
    if (length > s.size() - at - 8) break;
    at += 12 + std::size_t{length};
  }
  return layout;
}

std::string image_preview_stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown decoder failure";
}

std::expected<RasterImage, std::string> image_preview_stb_decode(std::string_view bytes, PixelSize size,
                                                                  uint32_t channels) {
  int width = 0, height = 0, found = 0;
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                        &width, &height, &found, static_cast<int>(channels));
  if (data == nullptr) return std::unexpected(image_preview_stb_reason());
  RasterImage image;
  if (uint32_t(width) != size.width || uint32_t(height) != size.height) {
    stbi_image_free(data);
    return std::unexpected(fmt::format("decoded size {}x{} differs from the header", width, height));
  }
  image.width = size.width;
  image.height = size.height;
  image.channels = channels;
  const std::size_t length = std::size_t{size.width} * size.height * channels;
  image.pixels.assign(data, data + length);
  stbi_image_free(data);
  return image;
}

std::expected<RasterImage, std::string> image_preview_webp_decode(std::string_view bytes, PixelSize size,
                                                                   bool alpha) {
  RasterImage image;
  image.width = size.width;
  image.height = size.height;
  image.channels = alpha ? 4 : 3;
  image.pixels.resize(std::size_t{size.width} * size.height * image.channels);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const int stride = static_cast<int>(size.width * image.channels);
  const uint8_t* done = alpha ? WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                              : WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  if (done == nullptr) return std::unexpected(std::string("webp data does not decode"));
  return image;
}

// One target pixel along an axis: the source pixels it covers and the share of the target each has.
struct AxisSpan {
  uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<AxisSpan> image_preview_spans(uint32_t source, uint32_t target) {
  std::vector<AxisSpan> spans(target);
  const double scale = double(source) / double(target);
  for (uint32_t i = 0; i < target; ++i) {
    const double start = i * scale, end = std::min(double(source), (i + 1) * scale);
    const auto first = static_cast<uint32_t>(std::floor(start));
    const auto last = std::min(source, static_cast<uint32_t>(std::ceil(end)));
    AxisSpan& span = spans[i];
    span.first = first;
    double total = 0;
    for (uint32_t j = first; j < last; ++j) {
      const double covered = std::min(end, double(j) + 1) - std::max(start, double(j));
      span.weights.push_back(static_cast<float>(std::max(0.0, covered)));
      total += std::max(0.0, covered);
    }
    for (float& w : span.weights) w = static_cast<float>(w / total);
  }
  return spans;
}

}  // namespace

PixelSize preview_size(PixelSize source) {
  const uint32_t box_w = std::min(source.width, kPreviewBox), box_h = std::min(source.height, kPreviewBox);
  if (source.width <= box_w && source.height <= box_h) return source;
  // The smaller of the two ratios decides; the other side is rounded, and kept at least 1.
  const uint64_t w = source.width, h = source.height;
  if (uint64_t{box_w} * h <= uint64_t{box_h} * w) {
    const uint64_t other = (h * box_w + w / 2) / w;
    return {box_w, static_cast<uint32_t>(std::max<uint64_t>(1, other))};
  }
  const uint64_t other = (w * box_h + h / 2) / h;
  return {static_cast<uint32_t>(std::max<uint64_t>(1, other)), box_h};
}

RasterImage area_average(const RasterImage& source, uint32_t width, uint32_t height) {
  const uint32_t channels = source.channels;
  const bool alpha = channels == 4;
  const std::vector<AxisSpan> columns = image_preview_spans(source.width, width);
  const std::vector<AxisSpan> rows = image_preview_spans(source.height, height);

  // One source row reduced across: per target column the weighted sums (with alpha, of premultiplied
  // colours and of the alpha itself).
  std::vector<float> reduced(std::size_t{width} * channels);
  auto reduce_row = [&](uint32_t y) {
    const uint8_t* row = source.pixels.data() + std::size_t{y} * source.width * channels;
    for (uint32_t x = 0; x < width; ++x) {
      const AxisSpan& span = columns[x];
      float sum[4] = {0, 0, 0, 0};
      const uint8_t* p = row + std::size_t{span.first} * channels;
      for (float w : span.weights) {
        if (alpha) {
          const float a = w * p[3];
          sum[0] += a * p[0];
          sum[1] += a * p[1];
          sum[2] += a * p[2];
          sum[3] += a;
        } else {
          sum[0] += w * p[0];
          sum[1] += w * p[1];
          sum[2] += w * p[2];
        }
        p += channels;
      }
      std::copy(sum, sum + channels, reduced.begin() + std::ptrdiff_t{x} * channels);
    }
  };

  RasterImage out;
  out.width = width;
  out.height = height;
  out.channels = channels;
  out.pixels.resize(std::size_t{width} * height * channels);
  std::vector<float> sums(std::size_t{width} * channels);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    const AxisSpan& span = rows[y];
    for (std::size_t k = 0; k < span.weights.size(); ++k) {
      reduce_row(span.first + static_cast<uint32_t>(k));
      const float w = span.weights[k];
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += w * reduced[i];
    }
    uint8_t* target = out.pixels.data() + std::size_t{y} * width * channels;
    auto to_byte = [](float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (uint32_t x = 0; x < width; ++x) {
      const float* s = sums.data() + std::size_t{x} * channels;
      uint8_t* t = target + std::size_t{x} * channels;
      if (alpha) {
        const float a = s[3];
        for (int c = 0; c < 3; ++c) t[c] = a > 0 ? to_byte(s[c] / a) : 0;
        t[3] = to_byte(a);
      } else {
        for (int c = 0; c < 3; ++c) t[c] = to_byte(s[c]);
      }
    }
  }
  return out;
}

namespace {

void image_preview_append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::expected<std::string, std::string> encode_png(const RasterImage& image) {
  std::string out;
  const int stride = static_cast<int>(image.width * image.channels);
  if (!stbi_write_png_to_func(image_preview_append, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                              static_cast<int>(image.channels), image.pixels.data(), stride))
    return std::unexpected(std::string("png encoder failed"));
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const RasterImage& image, int quality) {
  std::string out;
  if (!stbi_write_jpg_to_func(image_preview_append, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                              static_cast<int>(image.channels), image.pixels.data(), quality))
    return std::unexpected(std::string("jpeg encoder failed"));
  return out;
}

std::expected<ImagePreview, std::string> make_image_preview(std::string_view bytes) {
  const std::optional<docs::LocalImageFormat> format = docs::recognise_local_image(bytes);
  if (!format) return std::unexpected(std::string("图片格式识别失败：the content is not a PNG, JPEG or WebP image"));
  const auto header = docs::read_local_image_size(*format, bytes);
  if (!header) return std::unexpected("图片尺寸读取失败：" + header.error());
  const PixelSize source{header->width, header->height};
  const uint64_t pixels = uint64_t{source.width} * source.height;
  if (source.width > kMaxImageSide || source.height > kMaxImageSide || pixels == 0 || pixels > kMaxImagePixels)
    return std::unexpected(std::string("图片像素尺寸超出安全限制"));

  // What decoding will hold, checked before it starts.
  bool alpha = false;
  uint32_t sample_bytes = 1;
  if (*format == docs::LocalImageFormat::png) {
    const PngLayout layout = image_preview_png_layout(bytes);
    alpha = layout.alpha;
    sample_bytes = layout.sample_bytes;
  } else if (*format == docs::LocalImageFormat::webp) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK)
      return std::unexpected(std::string("图片解码失败：webp features are unreadable"));
    if (uint32_t(features.width) != source.width || uint32_t(features.height) != source.height)
      return std::unexpected(std::string("图片解码失败：webp frame size differs from its header"));
    alpha = features.has_alpha != 0;
  }
  const uint32_t channels = alpha ? 4 : 3;
  const uint64_t decoded = pixels * channels * sample_bytes;
  if (decoded > kMaxDecodedBytes)
    return std::unexpected(
        fmt::format("图片解码失败：decoding needs {} bytes, more than the {} allowed", decoded, kMaxDecodedBytes));
  if (*format == docs::LocalImageFormat::png) {
    // Proves the compressed rows inflate to exactly what the header allows, in small blocks, so that the
    // decoder below never meets a stream that inflates without end.
    pptx_gen::ImageLimits limits;
    limits.max_width = kMaxImageSide;
    limits.max_height = kMaxImageSide;
    limits.max_pixels = kMaxImagePixels;
    limits.max_decoded_bytes = kMaxDecodedBytes;
    limits.max_file_bytes = bytes.size();
    if (auto probed = pptx_gen::probe_image(bytes, limits); !probed)
      return std::unexpected("图片解码失败：" + probed.error());
  }

  auto image = *format == docs::LocalImageFormat::webp ? image_preview_webp_decode(bytes, source, alpha)
                                                       : image_preview_stb_decode(bytes, source, channels);
  if (!image) return std::unexpected("图片解码失败：" + image.error());

  const PixelSize size = preview_size(source);
  if (size != source) *image = area_average(*image, size.width, size.height);

  ImagePreview preview;
  preview.source = source;
  preview.size = size;
  preview.mime = alpha ? "image/png" : "image/jpeg";
  auto encoded = alpha ? encode_png(*image) : encode_jpeg(*image, kPreviewJpegQuality);
  if (!encoded) return std::unexpected("图片预览编码失败：" + encoded.error());
  preview.bytes = std::move(*encoded);
  return preview;
}

}  // namespace agent::tools::image_inspect
