/*
 * Turns the bytes of a PNG, JPEG or WebP image into a small PNG or JPEG preview.
 * make_image_preview drives the rest: it recognises the format, reads the size from the header,
 * and works out the memory that decoding needs before any pixel buffer is allocated here. Only
 * then does it decode, shrink to the preview box if needed, and encode. Whether the image has
 * alpha is settled early, since that decides the channel count, the memory estimate and the output
 * format. No state is kept between calls.
 */
#include "agent/tools/image_inspect/image_preview.h"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/image_codec.h"
#include "document_readers/image_metadata.h"
#include "pptx_gen/image_probe.h"

namespace agent::tools::image_inspect {

namespace {

namespace docs = document_readers;

// Reads four bytes, most significant first: 00 00 01 02 gives 258. There is no bounds check, so
// the caller must ensure that at + 4 lies within s. The uint8_t casts keep bytes above 127 from
// being sign-extended.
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
  // Offsets in the PNG header: 8 signature bytes, 8 for chunk length and type, and 8 for width and
  // height put the bit depth at 24 and the colour type at 25. Types 4 and 6 are grey and RGB with
  // alpha.
  const uint8_t depth = uint8_t(s[24]), color = uint8_t(s[25]);
  layout.sample_bytes = depth == 16 ? 2 : 1;
  layout.alpha = color == 4 || color == 6;
  // The first chunk after the header: 8 signature bytes plus 25 for the IHDR chunk (4 length, 4
  // type, 13 data, 4 checksum).
  std::size_t at = 33;
  while (!layout.alpha && s.size() >= at + 8) {
    const uint32_t length = image_preview_be32(s, at);
    const std::string_view type = s.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    if (type == "tRNS") layout.alpha = true;
    // A length running past the end stops the walk. The loop condition guarantees at + 8 bytes, so
    // the subtraction cannot wrap.
    if (length > s.size() - at - 8) break;
    // Skips length, type and checksum (12 bytes) plus the data: a chunk at 33 with 6 data bytes
    // leads to 51.
    at += 12 + std::size_t{length};
  }
  return layout;
}

std::expected<RasterImage, std::string> image_preview_codec_decode(std::string_view bytes, PixelSize size,
                                                                  uint32_t channels) {
  const oxv::image_codec::DecodeCaps caps{.formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg,
                                          .max_side = kMaxImageSide};
  auto decoded = oxv::image_codec::decode(bytes, caps, channels);
  if (!decoded) return std::unexpected(std::move(decoded.error().reason));
  // The limits and the preview size were computed from the header, so a decoder that reports
  // another size must not be believed.
  if (decoded->width != size.width || decoded->height != size.height)
    return std::unexpected(fmt::format("decoded size {}x{} differs from the header", decoded->width, decoded->height));
  RasterImage image;
  image.width = size.width;
  image.height = size.height;
  image.channels = channels;
  image.pixels = std::move(decoded->pixels);
  return image;
}

std::expected<RasterImage, std::string> image_preview_webp_decode(std::string_view bytes, PixelSize size,
                                                                   bool alpha) {
  RasterImage image;
  image.width = size.width;
  image.height = size.height;
  image.channels = alpha ? 4 : 3;
  // Widened before multiplying, so the product is not computed in 32 bits. The buffer is exactly
  // stride times height, which is what the WebP calls below are told they may fill.
  image.pixels.resize(std::size_t{size.width} * size.height * image.channels);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const int stride = static_cast<int>(size.width * image.channels);
  const uint8_t* done = alpha ? WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                              : WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  if (done == nullptr) return std::unexpected(std::string("webp data does not decode"));
  return image;
}

}  // namespace

// Fits the source into a kPreviewBox square, keeping its proportions and never enlarging. With a
// box of 1000, 4000x3000 gives 1000x750. Both sides must be nonzero, which make_image_preview
// checks beforehand.
PixelSize preview_size(PixelSize source) {
  const uint32_t box_w = std::min(source.width, kPreviewBox), box_h = std::min(source.height, kPreviewBox);
  if (source.width <= box_w && source.height <= box_h) return source;
  // The smaller of the two ratios decides; the other side is rounded, and kept at least 1.
  const uint64_t w = source.width, h = source.height;
  // Compares box_w/w with box_h/h by cross-multiplying in 64 bits, which avoids fractions. For
  // 4000x3000 and a box of 1000, 3,000,000 <= 4,000,000, so the width decides and the height is
  // (3,000,000 + 2000) / 4000 = 750.
  if (uint64_t{box_w} * h <= uint64_t{box_h} * w) {
    const uint64_t other = (h * box_w + w / 2) / w;
    // A very flat image would otherwise round to nothing: 5000x1 with a box of 1000 gives (1000 +
    // 2500) / 5000 = 0, raised to 1.
    return {box_w, static_cast<uint32_t>(std::max<uint64_t>(1, other))};
  }
  const uint64_t other = (w * box_h + h / 2) / h;
  return {static_cast<uint32_t>(std::max<uint64_t>(1, other)), box_h};
}

std::expected<std::string, std::string> encode_png(const RasterImage& image) {
  auto png = oxv::image_codec::write_png(image.pixels.data(), image.width, image.height, image.channels);
  if (!png) return std::unexpected(std::string("png encoder failed"));
  return std::move(*png);
}

std::expected<std::string, std::string> encode_jpeg(const RasterImage& image, int quality) {
  auto jpeg = oxv::image_codec::write_jpeg(image.pixels.data(), image.width, image.height, image.channels, quality);
  if (!jpeg) return std::unexpected(std::string("jpeg encoder failed"));
  return std::move(*jpeg);
}

std::expected<ImagePreview, std::string> make_image_preview(std::string_view bytes) {
  // The content decides the format; no file name or extension reaches this function.
  const std::optional<docs::LocalImageFormat> format = docs::recognise_local_image(bytes);
  if (!format) return std::unexpected(std::string("图片格式识别失败：the content is not a PNG, JPEG or WebP image"));
  const auto header = docs::read_local_image_size(*format, bytes);
  if (!header) return std::unexpected("图片尺寸读取失败：" + header.error());
  const PixelSize source{header->width, header->height};
  // Multiplied in 64 bits, since 70000x70000 is 4,900,000,000 and would wrap in 32. A zero here
  // means that one side is zero, which is refused below before any division by it.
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
    // The decode buffer is sized from the header read earlier, so libwebp must agree with it
    // before decoding begins.
    if (uint32_t(features.width) != source.width || uint32_t(features.height) != source.height)
      return std::unexpected(std::string("图片解码失败：webp frame size differs from its header"));
    alpha = features.has_alpha != 0;
  }
  const uint32_t channels = alpha ? 4 : 3;
  // Bytes for the full-size pixels: a 4000x3000 PNG with alpha and 16-bit samples counts
  // 12,000,000 * 4 * 2 = 96,000,000. JPEG and WebP count one byte per sample.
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
    // Set to the input's own length, so the probe adds no file size limit of its own.
    limits.max_file_bytes = bytes.size();
    if (auto probed = pptx_gen::probe_image(bytes, limits); !probed)
      return std::unexpected("图片解码失败：" + probed.error());
  }

  auto image = *format == docs::LocalImageFormat::webp ? image_preview_webp_decode(bytes, source, alpha)
                                                       : image_preview_codec_decode(bytes, source, channels);
  if (!image) return std::unexpected("图片解码失败：" + image.error());

  const PixelSize size = preview_size(source);
  // An image that already fits the box skips resampling but is still re-encoded below.
  if (size != source) *image = area_average(*image, size.width, size.height);

  ImagePreview preview;
  preview.source = source;
  preview.size = size;
  // JPEG cannot carry alpha, so only images with alpha stay PNG; an opaque PNG leaves as JPEG. The
  // encoder choice below tests the same flag, which keeps the MIME type true to the bytes.
  preview.mime = alpha ? "image/png" : "image/jpeg";
  auto encoded = alpha ? image_inspect::encode_png(*image) : image_inspect::encode_jpeg(*image, kPreviewJpegQuality);
  if (!encoded) return std::unexpected("图片预览编码失败：" + encoded.error());
  preview.bytes = std::move(*encoded);
  return preview;
}

}  // namespace agent::tools::image_inspect
