// Reference pictures: format detection, size checks before any pixel is allocated, decoding (PNG and
// JPEG by the common image decoder, WebP by libwebp), shrinking and PNG encoding.
#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/image_codec.h"
#include "office_engine/ppt_reference_style.h"

namespace ppt_reference_style {
namespace {

constexpr uint64_t kMaxSide = 16384;
// Needed beside the side limit: 10000 x 6000 passes that one but has 60,000,000 pixels and is
// refused.
constexpr uint64_t kMaxPixels = 50'000'000;
// At three bytes a pixel the pixel limit already stops at 150,000,000 bytes, so this one takes
// effect only if kMaxPixels is raised above 66,666,666.
constexpr uint64_t kMaxDecodeBytes = 200'000'000;

enum class PictureFormat { png, jpeg, webp, unknown };

// The caller must make sure that four bytes exist at `at`. The cast to uint8_t comes before
// widening, because a negative char would otherwise fill the upper bits with ones.
uint32_t ri_be32(std::string_view s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

uint32_t ri_be16(std::string_view s, std::size_t at) {
  return (uint32_t(uint8_t(s[at])) << 8) | uint32_t(uint8_t(s[at + 1]));
}

PictureFormat ri_guess(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::png;
  if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xD8 && uint8_t(bytes[2]) == 0xFF)
    return PictureFormat::jpeg;
  // RIFF is a container shared with other formats, so the form name at byte 8, after the four-byte
  // size, has to match as well.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return PictureFormat::webp;
  return PictureFormat::unknown;
}

struct RiSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The signature takes 8 bytes and the chunk length 4, which puts "IHDR" at 12, the width at 16 and
// the height at 20; hence the minimum of 24.
std::expected<RiSize, std::string> ri_png_size(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR")
    return std::unexpected(std::string("PNG header is incomplete"));
  return RiSize{ri_be32(bytes, 16), ri_be32(bytes, 20)};
}

// The frame header (SOF0-SOF15 except DHT, JPG and DAC) found by walking the marker segments.
std::expected<RiSize, std::string> ri_jpeg_size(std::string_view bytes) {
  // Skips the two bytes FF D8 that ri_guess has already matched.
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (uint8_t(bytes[at]) != 0xFF) return std::unexpected(std::string("JPEG marker expected"));
    const uint8_t marker = uint8_t(bytes[at + 1]);
    // A marker may be preceded by extra FF fill bytes; moving one byte keeps the last FF as the
    // prefix of the real marker.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone without a length field, so reading one would misinterpret the
    // bytes that follow.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const uint32_t length = ri_be16(bytes, at + 2);
    // The length includes its own two bytes, so a smaller value is impossible.
    if (length < 2) return std::unexpected(std::string("JPEG segment is malformed"));
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // After marker, length and one precision byte come the height at +5 and the width at +7, so
      // nine bytes are needed.
      if (at + 9 > bytes.size()) break;
      return RiSize{ri_be16(bytes, at + 7), ri_be16(bytes, at + 5)};
    }
    // After the start of scan comes compressed data, not segments, so the walk cannot continue.
    if (marker == 0xD9 || marker == 0xDA) break;
    // The 2 is for the marker: a segment at 2 with length 16 leads to the next at 20.
    at += 2 + length;
  }
  return std::unexpected(std::string("JPEG frame header not found"));
}

}  // namespace

std::expected<DecodedPicture, std::string> decode_reference_image(std::string_view bytes) {
  const PictureFormat format = ri_guess(bytes);
  // Starts as the unknown-format error, so that case needs no assignment in the switch.
  std::expected<RiSize, std::string> size = std::unexpected(std::string("unsupported image format"));
  switch (format) {
    case PictureFormat::png:
      size = ri_png_size(bytes);
      break;
    case PictureFormat::jpeg:
      size = ri_jpeg_size(bytes);
      break;
    case PictureFormat::webp: {
      int w = 0, h = 0;
      if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
        size = std::unexpected(std::string("WebP header does not read"));
      } else {
        size = RiSize{uint64_t(w), uint64_t(h)};
      }
      break;
    }
    case PictureFormat::unknown:
      break;
  }
  if (!size) return std::unexpected("图片尺寸读取失败：" + size.error());
  // Cannot overflow: both factors fit in 32 bits and the product is 64 bits wide.
  const uint64_t pixels = size->width * size->height;
  if (size->width > kMaxSide || size->height > kMaxSide || pixels == 0 || pixels > kMaxPixels)
    return std::unexpected(std::string("图片像素尺寸超出安全限制"));
  if (pixels * 3 > kMaxDecodeBytes) return std::unexpected(std::string("图片解码失败：memory limit exceeded"));

  DecodedPicture picture;
  picture.width = static_cast<uint32_t>(size->width);
  picture.height = static_cast<uint32_t>(size->height);
  if (format == PictureFormat::webp) {
    picture.rgb.resize(pixels * 3);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The buffer is exactly stride times height. libwebp returns null when the data is bad or the
    // buffer is too small.
    const uint8_t* done = WebPDecodeRGBInto(data, bytes.size(), picture.rgb.data(), picture.rgb.size(),
                                            static_cast<int>(picture.width * 3));
    if (done == nullptr) return std::unexpected(std::string("图片解码失败：WebP data does not decode"));
    return picture;
  }
  const oxv::image_codec::DecodeCaps caps{.formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg,
                                          .max_side = uint32_t(kMaxSide)};
  auto decoded = oxv::image_codec::decode(bytes, caps, 3);
  if (!decoded) return std::unexpected("图片解码失败：" + decoded.error().reason);
  // The limits were checked against the header, and width and height come from it; a differing
  // size would leave them out of step with the pixel buffer.
  if (decoded->width != size->width || decoded->height != size->height)
    return std::unexpected(std::string("图片解码失败：decoded size differs from the header"));
  picture.rgb = std::move(decoded->pixels);
  return picture;
}

DecodedPicture shrink_to_fit(const DecodedPicture& picture, uint32_t max_side) {
  if (picture.width <= max_side && picture.height <= max_side) return picture;
  // The smaller ratio makes both sides fit. Results are cut to whole pixels but kept at 1 or more:
  // 2048 x 16 for a limit of 64 has scale 1/32 and becomes 64 x 1, not 64 x 0.
  const double scale = std::min(double(max_side) / picture.width, double(max_side) / picture.height);
  DecodedPicture out;
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(picture.width * scale));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(picture.height * scale));
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  oxv::image_codec::resize(picture.rgb.data(), picture.width, picture.height, out.rgb.data(), out.width, out.height, 3);
  return out;
}

std::optional<std::string> encode_png(const DecodedPicture& picture) {
  return oxv::image_codec::write_png(picture.rgb.data(), picture.width, picture.height, 3);
}

}  // namespace ppt_reference_style
