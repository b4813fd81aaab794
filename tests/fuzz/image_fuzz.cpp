// Fuzzes the image probe: any bytes give a format and size or an error text, never a crash, a read past
// the input or an allocation beyond the caps. A probe that succeeded must stay within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pptx_gen/image_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pptx_gen::ImageLimits limits;
  limits.max_width = 4096;
  limits.max_height = 4096;
  limits.max_pixels = 4096 * 2048;
  auto info = pptx_gen::probe_image(bytes, limits);
  if (info && (info->width == 0 || info->height == 0 || info->width > limits.max_width ||
               info->height > limits.max_height))
    std::abort();
  return 0;
}
