// PNG and JPEG by the common image decoder, WebP by libwebp.
#include "asset_library/asset_decode.h"

#include <webp/decode.h>

#include <climits>
#include <cstring>
#include <optional>

#include "common/image_codec.h"

namespace asset_library {

namespace {

// PNG and JPEG only, no side longer than the decoder was ever asked to take.
constexpr oxv::image_codec::DecodeCaps kAssetDecoderCaps{.formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg,
                                                         .max_side = 16384};

bool asset_starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// The checks run in order and the first match wins. Only leading bytes are compared, so a name
// returned here does not mean the rest of the file is intact; decode_asset_image settles that.
oxv::Result<std::string> detect_asset_format(std::string_view bytes) {
  if (asset_starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "png";
  if (asset_starts_with(bytes, "\xff\xd8\xff")) return "jpeg";
  // RIFF is a container shared with other media, so the form type at bytes 8 to 11 has to say WEBP
  // too. The length check comes first because substr throws when it starts past the end.
  if (bytes.size() >= 12 && asset_starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  if (asset_starts_with(bytes, "GIF87a") || asset_starts_with(bytes, "GIF89a")) return "gif";
  if (asset_starts_with(bytes, "BM")) return "bmp";
  if (asset_starts_with(bytes, "II*") || asset_starts_with(bytes, "MM\0*")) return "tiff";
  return std::unexpected(std::string("The image format could not be determined"));
}

// Trusts the format name it is given, so pass the one detected from the same bytes. The PNG and
// JPEG branches report a size of any magnitude and leave the limits to the caller.
oxv::Result<AssetDimensions> read_asset_dimensions(std::string_view bytes, std::string_view format) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("image too large"));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (format == "png") {
    // The size straight from the IHDR chunk: the decoder's own header reader refuses sides above its
    // cap, and the caller tells an oversized picture apart from a damaged one.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::unexpected(std::string("missing PNG header"));
    // PNG stores its integers big-endian. The 24-byte check above covers both reads, the width at
    // 16 to 19 and the height at 20 to 23.
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) | (std::uint32_t(data[at + 2]) << 8) |
             std::uint32_t(data[at + 3]);
    };
    return AssetDimensions{be32(16), be32(20)};
  }
  if (format == "jpeg") {
    // The size from the first start-of-frame segment, for the same reason as PNG above.
    std::size_t at = 2;
    // Starts after the two-byte start-of-image marker and hops from segment to segment. Each round
    // needs four bytes, two for the marker and two for the length.
    while (at + 4 <= bytes.size()) {
      if (data[at] != 0xFF) return std::unexpected(std::string("corrupt JPEG marker"));
      const std::uint8_t marker = data[at + 1];
      // A marker may be preceded by extra 0xFF fill bytes, so one byte is skipped and the next is
      // tried as the marker.
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      // These markers stand alone without a length field; reading one would take the following
      // marker for a length.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        at += 2;
        continue;
      }
      if (marker == 0xD9 || marker == 0xDA) break;
      // The length counts its own two bytes but not the marker. FF E0 00 10 at offset 2 gives 16,
      // so the next marker is at 2 + 2 + 16 = 20. A value below 2 cannot be a real length.
      const std::size_t length = (std::size_t(data[at + 2]) << 8) | data[at + 3];
      if (length < 2) return std::unexpected(std::string("corrupt JPEG segment"));
      // 0xC4, 0xC8 and 0xCC lie within the start-of-frame range but do not carry a frame header.
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame) {
        if (at + 9 > bytes.size()) break;
        // After the length comes one byte of sample precision, then the height before the width.
        const std::uint32_t height = (std::uint32_t(data[at + 5]) << 8) | data[at + 6];
        const std::uint32_t width = (std::uint32_t(data[at + 7]) << 8) | data[at + 8];
        return AssetDimensions{width, height};
      }
      at += 2 + length;
    }
    return std::unexpected(std::string("JPEG frame header not found"));
  }
  if (format == "webp") {
    if (WebPGetInfo(data, bytes.size(), &w, &h) == 0) return std::unexpected(std::string("invalid WebP header"));
  } else {
    auto header = oxv::image_codec::read_header(bytes, kAssetDecoderCaps);
    if (!header) return std::unexpected(std::move(header.error().reason));
    w = static_cast<int>(header->width);
    h = static_cast<int>(header->height);
  }
  if (w < 0 || h < 0) return std::unexpected(std::string("invalid image size"));
  return AssetDimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// An empty result means success. Failures found from the header are reported as setup, failures in
// the pixel data as decode.
std::optional<AssetDecodeError> decode_asset_image(std::string_view bytes, std::string_view format,
                                                   std::uint32_t max_side, std::uint64_t max_bytes) {
  const auto size = read_asset_dimensions(bytes, format);
  if (!size) return AssetDecodeError{AssetDecodeFailure::setup, size.error()};
  if (size->width > max_side || size->height > max_side)
    return AssetDecodeError{AssetDecodeFailure::setup, "Image size exceeds limit"};
  // Four bytes a pixel, multiplied in 64 bits: 4000 by 3000 needs 48,000,000 bytes. It is checked
  // before decoding so that no pixel buffer is allocated for a picture over the limit.
  if (std::uint64_t(size->width) * size->height * 4 > max_bytes)
    return AssetDecodeError{AssetDecodeFailure::setup, "Memory limit exceeded"};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (format == "webp") {
    // The decode is only a test that the whole picture can be read. The buffer belongs to
    // libwebp's allocator and has to go back through WebPFree.
    std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (pixels == nullptr) return AssetDecodeError{AssetDecodeFailure::decode, "WebP decoding failed"};
    WebPFree(pixels);
    return std::nullopt;
  }
  auto decoded = oxv::image_codec::decode(bytes, kAssetDecoderCaps, 4);
  if (!decoded) return AssetDecodeError{AssetDecodeFailure::decode, std::move(decoded.error().reason)};
  return std::nullopt;
}

}  // namespace asset_library
