// Image files for the image tests: PNGs and JPEGs written by stb (gradients, noise), a PNG made of a
// header alone that claims any size, and files ImageMagick's `convert` writes (WebP, progressive JPEG).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/gradient_jpeg.h"

namespace oxv::testing {

// A smooth pattern with `channels` samples a pixel (alpha, when there is one, fully opaque).
inline std::vector<unsigned char> pattern_pixels(int width, int height, int channels) {
  std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &out[(static_cast<std::size_t>(y) * width + x) * channels];
      const unsigned char values[4] = {static_cast<unsigned char>(x * 255 / width), static_cast<unsigned char>(y * 255 / height),
                                       120, 255};
      for (int c = 0; c < channels; ++c) p[c] = channels == 2 && c == 1 ? 255 : values[c];
    }
  return out;
}

// Samples a simple generator makes from `seed`: photographs of noise, which no encoder can pack.
inline std::vector<unsigned char> noise_pixels(int width, int height, int channels, std::uint32_t seed) {
  std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * channels);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<unsigned char>(seed >> 24);
  }
  return out;
}

inline std::string png_of(const std::vector<unsigned char>& pixels, int width, int height, int channels) {
  std::string out;
  stbi_write_png_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

inline std::string jpeg_of(const std::vector<unsigned char>& pixels, int width, int height, int quality = 90) {
  std::string out;
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, width, height, 3, pixels.data(), quality);
  return out;
}

inline std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(png_crc(body));
}

// A valid signature and header chunk claiming `width` x `height`, followed by a few bytes of image data
// that cannot hold those pixels, and the end chunk: a small file announcing a large image.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height, int depth = 8, int color = 2) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string header = be32(width) + be32(height);
  header += static_cast<char>(depth);
  header += static_cast<char>(color);
  header += std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", std::string("\x78\x9C\x63\x00\x00\x00\x01\x00\x01", 9)) + png_chunk("IEND", "");
}

// Runs ImageMagick's `convert` with `args`; the failure says how to install it when it is missing.
inline std::string run_convert(const std::vector<std::string>& args) {
  if (!oxv::process::find_in_path("convert")) return "ImageMagick's convert is missing: apt-get install imagemagick";
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = oxv::process::run(argv);
  if (!ran) return "convert did not start: " + ran.error();
  if (!ran->success()) return "convert failed: " + ran->err;
  return {};
}

}  // namespace oxv::testing
