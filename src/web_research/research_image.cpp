// Image decoding for research assets: PNG, JPEG and GIF through a private copy of stb_image, WebP through
// libwebp, each only after its header's pixel size has passed the caps. Kept out of the unity batches
// (the image library's macros stay in this file).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 16384
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <webp/decode.h>

#include <fmt/format.h>

#include "pptx_gen/image_probe.h"
#include "web_research/research_assets.h"

namespace web_research {

oxv::Result<ImageSize> decode_image_size(std::string_view bytes) {
  // A small file can announce a huge picture: the header's size is read and checked first, and PNG
  // data is proven to inflate to no more than that size, so decoding never holds more than the caps.
  pptx_gen::ImageLimits limits;
  limits.max_width = kAssetMaxImageSide;
  limits.max_height = kAssetMaxImageSide;
  limits.max_pixels = kAssetMaxImagePixels;
  limits.max_decoded_bytes = kAssetMaxDecodedBytes;
  limits.max_file_bytes = bytes.size();
  OXV_TRY(const pptx_gen::ImageInfo header, pptx_gen::probe_image(bytes, limits));
  if (header.format == pptx_gen::ImageFormat::WebP) {
    // The frame libwebp decodes may differ from the size the container announces.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK) {
      return oxv::fail("webp data does not decode");
    }
    if (std::uint32_t(features.width) != header.width || std::uint32_t(features.height) != header.height) {
      return oxv::fail(fmt::format("webp frame size {} x {} differs from its header", features.width, features.height));
    }
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    int width = 0, height = 0;
    std::uint8_t* pixels =
        WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    if (pixels == nullptr) return oxv::fail("webp data does not decode");
    WebPFree(pixels);
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return oxv::fail("image too large");
  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &width, &height, &channels, 0);
  if (pixels == nullptr) return oxv::fail(stbi_failure_reason() ? stbi_failure_reason() : "unknown image format");
  stbi_image_free(pixels);
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace web_research
