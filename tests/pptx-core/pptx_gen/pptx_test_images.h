// Small real image files for the picture tests, built byte by byte: PNG (zlib-compressed rows with
// checksums), a minimal JPEG marker stream, GIF and WebP headers.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>

namespace pptx_test {

inline void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  out += type;
  out += data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<uint32_t>(crc));
  return out;
}

// An 8-bit RGB PNG of one colour; `rows_override` lets a test claim a size its data does not have.
inline std::string solid_png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b,
                             uint32_t claimed_width = 0, uint32_t claimed_height = 0) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < width; ++x) {
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string header;
  put_be32(header, claimed_width ? claimed_width : width);
  put_be32(header, claimed_height ? claimed_height : height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", header) + png_chunk("IDAT", packed) +
         png_chunk("IEND", "");
}

inline std::string tiny_jpeg(uint16_t width, uint16_t height, bool with_end = true) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xFF\xC0\x00\x0B\x08", 5);
  out += static_cast<char>(height >> 8);
  out += static_cast<char>(height & 0xFF);
  out += static_cast<char>(width >> 8);
  out += static_cast<char>(width & 0xFF);
  out += std::string("\x01\x01\x11\x00", 4);
  out += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  out += std::string("\x12\x34\x56", 3);
  if (with_end) out += std::string("\xFF\xD9", 2);
  return out;
}

}  // namespace pptx_test
