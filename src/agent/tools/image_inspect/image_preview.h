// The preview `image_inspect` sends the model for one local image: the format recognised from the
// content, the pixel size read from the header and checked before anything is decoded, the image decoded
// under a cap on the bytes its pixels take (PNG and JPEG by stb, WebP by libwebp), reduced by area
// averaging to fit the preview box without ever being enlarged, and encoded as PNG when the image has an
// alpha channel, else as JPEG at quality 90.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "deck_render/page_image.h"

namespace agent::tools::image_inspect {

inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = 50'000'000;
// What the decoded pixels of one image may take, refused from the header before decoding.
inline constexpr uint64_t kMaxDecodedBytes = 200'000'000;
inline constexpr uint32_t kPreviewBox = 1600;
inline constexpr int kPreviewJpegQuality = 90;

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const PixelSize&) const = default;
};

// 8-bit samples, rows top to bottom without padding: RGB (3 channels) or RGBA (4).
using RasterImage = deck_render::PixelImage;

struct ImagePreview {
  PixelSize source;
  // "image/png" or "image/jpeg".
  std::string mime;
  PixelSize size;
  std::string bytes;
};

// The size that fits within min(width, 1600) x min(height, 1600) keeping the aspect ratio: the source
// size itself when it already fits, never larger, never below 1 pixel a side.
PixelSize preview_size(PixelSize source);

// Each target pixel is the mean of the source area it covers (deck_render/page_image.h).
using deck_render::area_average;

// The encoded image, or the encoder's reason.
std::expected<std::string, std::string> encode_png(const RasterImage& image);
std::expected<std::string, std::string> encode_jpeg(const RasterImage& image, int quality);

// The preview of one image file's content, or the tool's message for the first check it fails:
// "图片格式识别失败：{}", "图片尺寸读取失败：{}", "图片像素尺寸超出安全限制", "图片解码失败：{}" or
// "图片预览编码失败：{}".
std::expected<ImagePreview, std::string> make_image_preview(std::string_view bytes);

}  // namespace agent::tools::image_inspect
