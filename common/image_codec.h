// The one PNG, JPEG and GIF decoder of the program (stb_image), with the resizing and the PNG and JPEG
// writing its callers need. Every part that reads pictures (the deck renderer, the deck review, the image
// previews, the asset library, the reference style analysis, the research assets, the generated-image
// check) decodes here, each under its own caps, passed with every call: the formats it reads, the
// longest side and the pixel count it allows. Sizes are checked from the header before pixels are
// allocated, so a small file announcing a huge picture costs nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oxv::image_codec {

// The formats a caller reads, as a set of bits.
enum Format : unsigned { kPng = 1u, kJpeg = 2u, kGif = 4u };

// The decoder's own limit on a side, used when a caller names none.
inline constexpr uint32_t kDecoderMaxSide = 1u << 24;

struct DecodeCaps {
  // A picture of any other format is refused as the decoder refuses data it does not know
  // ("unknown image type").
  unsigned formats = kPng;
  // Sides above it are refused in the decoder's own words: decode() says "too large", read_header()
  // "unknown image type", as the decoder does when this limit is built into it.
  uint32_t max_side = kDecoderMaxSide;
  // Width × height above it (0: no cap) is refused with `over_pixel_cap` set, for the caller to name
  // in its own words.
  uint64_t max_pixels = 0;
};

struct DecodeError {
  std::string reason;  // the decoder's text
  bool over_pixel_cap = false;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

struct ImageHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  // The channels the file stores: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  uint32_t channels = 0;
};

// 8-bit samples, rows top to bottom without padding.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  std::vector<uint8_t> pixels;
};

// The size and channels the header announces; nothing is decoded. A header the decoder cannot read,
// whatever the reason, is "unknown image type".
DecodeResult<ImageHeader> read_header(std::string_view bytes, const DecodeCaps& caps);

// The pixels at `channels` samples each (1 to 4; 0: as the file stores them), the caps checked from
// the header first. A damaged file gives the decoder's text for the first fault it meets.
DecodeResult<DecodedImage> decode(std::string_view bytes, const DecodeCaps& caps, uint32_t channels);

// `from` (width × height × channels bytes) resampled into `to` (to_width × to_height × channels) with
// the decoder library's default interpolating filters; false when the library refuses.
bool resize(const uint8_t* from, uint32_t width, uint32_t height, uint8_t* to, uint32_t to_width,
            uint32_t to_height, uint32_t channels);

// A PNG of 8-bit pixels (1 to 4 channels, rows `stride` bytes apart; 0: packed), its image data packed
// by zlib at its default level; none when the writer fails.
std::optional<std::string> write_png(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                     std::size_t stride = 0);

// A baseline JPEG of 8-bit pixels (1 to 4 channels, alpha ignored) at `quality` (1 to 100); none when
// the writer fails.
std::optional<std::string> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                      int quality);

}  // namespace oxv::image_codec
