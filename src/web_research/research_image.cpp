// Image decoding for research assets: PNG, JPEG and GIF by the common image decoder, WebP by libwebp,
// each only after its header's pixel size has passed the caps.
#include <webp/decode.h>

#include <fmt/format.h>

#include "common/image_codec.h"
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
  const oxv::image_codec::DecodeCaps caps{
      .formats = oxv::image_codec::kPng | oxv::image_codec::kJpeg | oxv::image_codec::kGif, .max_side = 16384};
  auto decoded = oxv::image_codec::decode(bytes, caps, 0);
  if (!decoded) return oxv::fail(std::move(decoded.error().reason));
  return ImageSize{decoded->width, decoded->height};
}

}  // namespace web_research
