// The full decode behind validate_image_bytes: PNG and JPEG by the common image decoder, WebP by libwebp.
// The picture's size is read from its header first and checked against the pixel caps before any pixel
// memory is taken.
#include <webp/decode.h>

#include <cstdint>

#include "common/image_codec.h"
#include "visual_fetch/images_api.h"

namespace visual_fetch {

namespace {

constexpr std::uint64_t kDecodeMaxSide = 16384;
constexpr std::uint64_t kDecodeMaxPixels = 40'000'000;

bool decode_size_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= kDecodeMaxSide && height <= kDecodeMaxSide &&
         width * height <= kDecodeMaxPixels;
}

}  // namespace

bool image_decodes(std::string_view bytes) {
  const auto format = detect_image_format(bytes);
  if (!format || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (*format == "webp") {
    int w = 0, h = 0;
    if (WebPGetInfo(data, bytes.size(), &w, &h) == 0 || !decode_size_allowed(std::uint64_t(w), std::uint64_t(h)))
      return false;
    std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (pixels == nullptr) return false;
    WebPFree(pixels);
    return true;
  }
  const oxv::image_codec::DecodeCaps caps{.formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg,
                                          .max_side = uint32_t(kDecodeMaxSide), .max_pixels = kDecodeMaxPixels};
  const auto header = oxv::image_codec::read_header(bytes, caps);
  if (!header || !decode_size_allowed(header->width, header->height)) return false;
  return oxv::image_codec::decode(bytes, caps, 0).has_value();
}

}  // namespace visual_fetch
