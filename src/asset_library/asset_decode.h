// The image decoding behind a catalog record: the format told from the content, the size read from the
// header, and a full decode within the pixel and memory limits, so a file that cannot be shown never
// becomes a record.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace asset_library {

// "png", "jpeg", "webp", "gif", "bmp" or "tiff" from the first bytes; an error for anything else.
oxv::Result<std::string> detect_asset_format(std::string_view bytes);

struct AssetDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size written in a PNG, JPEG or WebP header, without decoding pixels.
oxv::Result<AssetDimensions> read_asset_dimensions(std::string_view bytes, std::string_view format);

enum class AssetDecodeFailure { setup, decode };
struct AssetDecodeError {
  AssetDecodeFailure kind = AssetDecodeFailure::decode;
  std::string text;
};

// Decodes the whole picture with at most `max_side` pixels a side and `max_bytes` of pixel memory.
std::optional<AssetDecodeError> decode_asset_image(std::string_view bytes, std::string_view format,
                                                   std::uint32_t max_side, std::uint64_t max_bytes);

}  // namespace asset_library
