// Slide geometry units: English Metric Units, 12700 to the point. A slide is 16:9 at 12192000 × 6858000.
#pragma once
#include <cstdint>

namespace pptx_gen {

inline constexpr int64_t kEmuPerPoint = 12700;
inline constexpr int64_t kEmuPerInch = 914400;
inline constexpr int64_t kSlideWidthEmu = 12192000;
inline constexpr int64_t kSlideHeightEmu = 6858000;

// Points to EMU, rounded to the nearest whole unit.
int64_t points_to_emu(double points);
double emu_to_points(int64_t emu);

// A rectangle on the slide in EMU: position of the top-left corner, width and height.
struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace pptx_gen
