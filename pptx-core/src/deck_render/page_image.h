// Page images as the render makes them: the rasteriser writes raw pixmaps (PPM), which are written as
// PNG here with a fast deflate (the rasterisers' own PNG writers spend most of their time compressing),
// and scaled to another resolution from the same pixels, without decoding a PNG again. Where only the
// PNG file is at hand, the page writer's kind of file is decoded here too, row by row.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <memory>
#include <string_view>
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

// The image at `width` x `height` (at least 1 each) through a triangle (bilinear) filter: each target
// pixel the weighted mean of the source pixels within the triangle's reach around its centre, the
// triangle widened by the shrink factor when shrinking (no source pixel is skipped), edge pixels
// repeated beyond the border. With alpha, colours are weighted by their opacity so that transparent
// pixels lend no colour; an opaque RGBA image gives the same colours as its RGB pixels. Any size pair
// is taken; a source whose pixels do not match its size (or of another channel count) gives an empty
// image.
PixelImage triangle_scale(const PixelImage& source, uint32_t width, uint32_t height);

// A page image may not claim more pixels than this before it is decoded: a hostile header could
// otherwise ask for gigabytes.
inline constexpr uint64_t kMaxPageImagePixels = uint64_t{16384} * 16384 / 4;

// The rows of a plain 8-bit, non-interlaced PNG (grey, RGB, grey with alpha or RGBA, no transparency
// chunk), unfiltered one by one while its data is inflated, so a reader can stop at any row. Anything
// else (palette, other depths, interlacing, unknown critical chunks, a damaged stream) is not taken:
// `open` false, or `ok` false once a row cannot be read. The file's bytes must outlive the reader.
class PngRowReader {
 public:
  explicit PngRowReader(std::string_view file);
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  // Reads the header; false when the image is not one this reader takes.
  bool open();
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Samples per pixel as stored: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  uint32_t channels() const { return channels_; }
  // The next row's unfiltered samples, or null at the end of the image or on damage (`ok` tells).
  const uint8_t* next_row();
  // After the last row: whether the compressed stream ends there and the file goes on to its end chunk,
  // as a strict decoder asks.
  bool finish();
  bool ok() const { return ok_; }

 private:
  uint32_t be32(std::size_t at) const;
  const uint8_t* fail();
  bool next_chunk(std::size_t& data, uint32_t& length, std::string_view& type);
  bool feed();
  bool unfilter();

  struct Inflater;
  std::string_view file_;
  std::unique_ptr<Inflater> inflater_;
  bool ok_ = true;
  bool seen_idat_ = false;
  std::size_t at_ = 0;
  uint32_t width_ = 0, height_ = 0, channels_ = 0, rows_ = 0;
  std::size_t stride_ = 0;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> previous_;
};

// A PNG file's pixels at 8 bits: `channels` 3 (RGB) or 4 (RGBA), or 0 for the file's own: RGBA when it
// stores alpha (as the general decoder's header reading tells), else RGB. Plain 8-bit non-interlaced
// files are read by PngRowReader; every other file, and every file it cannot finish, by the general
// decoder, whose messages the errors are. More pixels than kMaxPageImagePixels: "image is too large".
oxv::Result<PixelImage> decode_png(std::string_view file, uint32_t channels = 0);
// decode_png of a file on disk; a file that cannot be read gives the operating system's message.
oxv::Result<PixelImage> read_png(const std::filesystem::path& path, uint32_t channels = 0);

}  // namespace deck_render
