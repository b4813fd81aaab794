// The image libraries' implementations are compiled here, once, in a unit of their own (kept out of the
// unity batches, so their macros and file-local names meet nothing else). The decoder keeps its public
// functions visible: the deck renderer's tests compare its own PNG reader against them.
#include "common/image_codec.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// stb writes PNG data through zlib, whose deflate packs photographs tighter and faster than stb's own;
// at its default level, whatever stb asks for.
unsigned char* imgc_zlib_compress(unsigned char* data, int length, int* out_length, int /*quality*/) {
  uLongf bound = compressBound(static_cast<uLong>(length));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  if (compress2(out, &bound, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_length = static_cast<int>(bound);
  return out;
}

}  // namespace

// The libraries are not ours: their own warnings stay out of the build.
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
// The decoder's own side limit stays at its default: each caller's lower one is checked from the header
// (DecodeCaps::max_side).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_ZLIB_COMPRESS imgc_zlib_compress
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace oxv::image_codec {

namespace {

// The decoder names the data it does not know so, and so any header it cannot read.
constexpr std::string_view kUnknownImage = "unknown image type";
// What the decoder says of a side over its limit while decoding.
constexpr std::string_view kSideTooLarge = "too large";

DecodeError imgc_error(std::string_view reason) { return DecodeError{std::string(reason), false}; }

DecodeError imgc_decoder_error() {
  const char* reason = stbi_failure_reason();
  return imgc_error(reason != nullptr ? reason : "unreadable image");
}

// The format the decoder would take the bytes for, by its own tests in its own order (0: none of them).
unsigned imgc_format_of(const stbi_uc* data, int length) {
  stbi__context context;
  stbi__start_mem(&context, data, length);
  if (stbi__png_test(&context)) return kPng;
  if (stbi__gif_test(&context)) return kGif;
  if (stbi__jpeg_test(&context)) return kJpeg;
  return 0;
}

// Bytes the decoder may be given: an int's worth, of a format the caller reads (or of none, which the
// decoder refuses itself).
std::optional<DecodeError> imgc_refused(std::string_view bytes, const DecodeCaps& caps) {
  if (bytes.size() > std::size_t(INT_MAX)) return imgc_error("image too large to decode");
  const unsigned format = imgc_format_of(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()));
  if (format != 0 && (format & caps.formats) == 0) return imgc_error(kUnknownImage);
  return std::nullopt;
}

bool imgc_over_side(int width, int height, const DecodeCaps& caps) {
  return uint64_t(width) > caps.max_side || uint64_t(height) > caps.max_side;
}

bool imgc_over_pixels(int width, int height, const DecodeCaps& caps) {
  return caps.max_pixels != 0 && uint64_t(width) * uint64_t(height) > caps.max_pixels;
}

DecodeError imgc_over_pixel_cap() { return DecodeError{"too many pixels", true}; }

void imgc_append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

DecodeResult<ImageHeader> read_header(std::string_view bytes, const DecodeCaps& caps) {
  if (auto refused = imgc_refused(bytes, caps)) return std::unexpected(std::move(*refused));
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &width, &height,
                             &channels))
    return std::unexpected(imgc_decoder_error());
  if (imgc_over_side(width, height, caps)) return std::unexpected(imgc_error(kUnknownImage));
  if (imgc_over_pixels(width, height, caps)) return std::unexpected(imgc_over_pixel_cap());
  return ImageHeader{uint32_t(width), uint32_t(height), uint32_t(channels)};
}

DecodeResult<DecodedImage> decode(std::string_view bytes, const DecodeCaps& caps, uint32_t channels) {
  if (channels > 4) return std::unexpected(imgc_error("unsupported channel count"));
  if (auto refused = imgc_refused(bytes, caps)) return std::unexpected(std::move(*refused));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int width = 0, height = 0, stored = 0;
  // The caps from the header, before any pixel is allocated. A header that does not read is left to
  // the decoding below, which stops at the same fault and names it.
  if (stbi_info_from_memory(data, int(bytes.size()), &width, &height, &stored)) {
    if (imgc_over_side(width, height, caps)) return std::unexpected(imgc_error(kSideTooLarge));
    if (imgc_over_pixels(width, height, caps)) return std::unexpected(imgc_over_pixel_cap());
  }
  stbi_uc* pixels = stbi_load_from_memory(data, int(bytes.size()), &width, &height, &stored, int(channels));
  if (pixels == nullptr) return std::unexpected(imgc_decoder_error());
  DecodedImage image{uint32_t(width), uint32_t(height), channels != 0 ? channels : uint32_t(stored), {}};
  if (imgc_over_side(width, height, caps) || imgc_over_pixels(width, height, caps)) {
    stbi_image_free(pixels);
    return std::unexpected(imgc_over_side(width, height, caps) ? imgc_error(kSideTooLarge) : imgc_over_pixel_cap());
  }
  image.pixels.assign(pixels, pixels + std::size_t(image.width) * image.height * image.channels);
  stbi_image_free(pixels);
  return image;
}

bool resize(const uint8_t* from, uint32_t width, uint32_t height, uint8_t* to, uint32_t to_width,
            uint32_t to_height, uint32_t channels) {
  return stbir_resize_uint8(from, int(width), int(height), 0, to, int(to_width), int(to_height), 0, int(channels)) != 0;
}

std::optional<std::string> write_png(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                     std::size_t stride) {
  std::string out;
  const std::size_t row = stride != 0 ? stride : std::size_t(width) * channels;
  if (stbi_write_png_to_func(imgc_append, &out, int(width), int(height), int(channels), pixels, int(row)) == 0 ||
      out.empty())
    return std::nullopt;
  return out;
}

std::optional<std::string> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                      int quality) {
  std::string out;
  if (stbi_write_jpg_to_func(imgc_append, &out, int(width), int(height), int(channels), pixels, quality) == 0 ||
      out.empty())
    return std::nullopt;
  return out;
}

}  // namespace oxv::image_codec
