// Recognises the picture files a deck embeds (PNG, JPEG, WebP; GIF only to refuse it) and learns their
// pixel size with bounded readers: every length field is checked against the bytes present, sizes are
// capped before anything is allocated, and PNG data is inflated in small blocks to prove it decodes.
// The deck image registry calls it before a picture is given a relationship; the slide renderer then
// places the picture by the size found here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace pptx_gen {

enum class ImageFormat : uint8_t { Png, Jpeg, WebP, Gif };

struct ImageInfo {
  ImageFormat format = ImageFormat::Png;
  uint32_t width = 0;
  uint32_t height = 0;
  // "png", "jpeg", "webp" or "gif", as media part names carry it.
  std::string_view extension() const;
};

// What an image may claim before it is refused: hostile headers announce sizes whose pixels would
// exhaust memory wherever the picture is later decoded (LibreOffice, thumbnails, the QA renderer).
struct ImageLimits {
  uint32_t max_width = 16384;
  uint32_t max_height = 16384;
  uint64_t max_pixels = uint64_t{16384} * 8192;
  // Bytes the decoded pixel rows may take (PNG is checked against it while inflating).
  uint64_t max_decoded_bytes = uint64_t{512} << 20;
  uint64_t max_file_bytes = uint64_t{64} << 20;
};

// The format and pixel size, or one of the texts "image format not recognised", "image data is
// truncated", "image data is corrupt: <why>" and "image is too large: <why>".
oxv::Result<ImageInfo> probe_image(std::string_view bytes, const ImageLimits& limits = {});

// Reads at most max_file_bytes (+1 to detect a larger file) and probes them; "failed to read <path>"
// when the file cannot be read.
oxv::Result<ImageInfo> probe_image_file(const std::filesystem::path& path, const ImageLimits& limits = {});

}  // namespace pptx_gen
