// A real baseline JPEG of a two-colour gradient, for decks that need a photograph.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace oxv::testing {

inline std::string gradient_jpeg(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
      // Integer arithmetic keeps both ramps within a byte: for a width of 100, red runs from 40 to
      // 40 + 99 * 180 / 100 = 218, and for a height of 100, blue falls from 200 to 52.
      p[0] = static_cast<unsigned char>(40 + x * 180 / width);
      p[1] = 90;
      p[2] = static_cast<unsigned char>(200 - y * 150 / height);
    }
  std::string out;
  // The encoder hands over its output in pieces, and the callback appends each to the string
  // passed as ctx. A lambda without captures is needed to convert to the C function pointer.
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &out, width, height, 3, rgb.data(), 90);
  return out;
}

}  // namespace oxv::testing
