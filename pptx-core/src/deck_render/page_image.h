// Page images as the render makes them: the rasteriser writes raw pixmaps (PPM), which are written as
// PNG here with a fast deflate (the rasterisers' own PNG writers spend most of their time compressing),
// and scaled to another resolution from the same pixels, without decoding a PNG again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace deck_render {

// 8-bit pixels, `channels` per pixel (3: RGB, 4: RGBA), rows top to bottom.
struct PixelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  std::vector<uint8_t> pixels;
};

// A binary PPM ("P6", maxval 255) as written by pdftoppm and mutool. A header that claims more pixels
// than a page may have, or fewer bytes than it claims, is an error.
oxv::Result<PixelImage> read_ppm(const std::filesystem::path& path);

// A PNG file of 8-bit RGB (3 channels) or RGBA (4) pixels, packed for speed rather than size: every row
// filtered against the one above, zlib's fastest level.
oxv::Result<std::string> encode_png(uint32_t width, uint32_t height, uint32_t channels, const uint8_t* pixels);
inline oxv::Result<std::string> encode_png(const PixelImage& image) {
  if (image.pixels.size() != std::size_t(image.width) * image.height * image.channels) return oxv::fail("image has no pixels");
  return encode_png(image.width, image.height, image.channels, image.pixels.data());
}

// The image at `width` x `height` (at least 1 each), each target pixel the mean of the source area it
// covers, partial pixels weighted by the part they cover: a page shrinks without losing thin lines
// between samples. With alpha, colours are weighted by their opacity so that transparent pixels lend no
// colour.
PixelImage area_average(const PixelImage& source, uint32_t width, uint32_t height);

}  // namespace deck_render
