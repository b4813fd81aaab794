/*
 * Holds a colour as six hexadecimal digits and derives other shades from it. Each operation turns
 * the digits into numbers, changes them and rounds back to bytes, so chained calls round at every
 * step. Lightening, desaturating and hue shifts go through HSL, with hue in degrees and the other
 * two from 0 to 1, while darkening scales the channels directly. The text function at the end is
 * independent of colours.
 */
#include "pptx_gen/core.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"

namespace pptx_gen {
namespace {

struct CoreRgb {
  double r, g, b;  // channel / 255
};

struct CoreHsl {
  double h, s, l;
};

int core_channel(const std::array<char, 6>& hex, int index) {
  return oxv::text::hex_digit_value(hex[index * 2]) * 16 + oxv::text::hex_digit_value(hex[index * 2 + 1]);
}

double core_clamp01(double f) {
  // std::clamp would hand NaN back, because comparisons with it are false.
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, 1.0);
}

// std::round rounds half away from zero, which is the rounding every channel uses.
int core_to_byte(double value) {
  const double r = std::round(value);
  // Written as a negation so that NaN lands here along with negative values; casting NaN to int
  // would be undefined.
  if (!(r >= 0.0)) return 0;
  if (r > 255.0) return 255;
  return static_cast<int>(r);
}

// std::fmod keeps the sign of `value`, so -30 with m = 360 gives -30 and is lifted to 330.
double core_mod(double value, double m) {
  double r = std::fmod(value, m);
  if (r < 0) r += m;
  if (r >= m) r = 0;  // -tiny + m can round to m
  return r;
}

CoreRgb core_rgb(const std::array<char, 6>& hex) {
  return {core_channel(hex, 0) / 255.0, core_channel(hex, 1) / 255.0, core_channel(hex, 2) / 255.0};
}

// For 1D4ED8 (29, 78, 216) blue is the largest channel, so the hue is 60 * ((29 - 78) / 187 + 4),
// about 224.3, with saturation near 0.763 and lightness near 0.480.
CoreHsl core_to_hsl(CoreRgb c) {
  const double mx = std::max({c.r, c.g, c.b});
  const double mn = std::min({c.r, c.g, c.b});
  const double l = (mx + mn) / 2.0;
  const double d = mx - mn;
  // Greys leave early with hue 0. This also covers black and white, where the saturation divisor
  // below would be 0.
  if (d == 0.0) return {0.0, 0.0, l};
  const double s = d / (1.0 - std::fabs(2.0 * l - 1.0));
  double h;
  if (mx == c.r) {
    h = 60.0 * core_mod((c.g - c.b) / d, 6.0);
  } else if (mx == c.g) {
    h = 60.0 * ((c.b - c.r) / d + 2.0);
  } else {
    h = 60.0 * ((c.r - c.g) / d + 4.0);
  }
  return {core_mod(h, 360.0), s, l};
}

Color core_from_bytes(int r, int g, int b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (int v : {r, g, b}) {
    hex.push_back(kDigits[(v >> 4) & 0xF]);
    hex.push_back(kDigits[v & 0xF]);
  }
  return Color::from_hex(hex);
}

// Spreads the chroma c and the intermediate x over two channels chosen by the 60-degree sector,
// then adds m to all three to reach the lightness. Hue 224.3 falls in sector 3: no red, x to
// green, c to blue.
Color core_from_hsl(CoreHsl hsl) {
  const double h = core_mod(hsl.h, 360.0);
  const double l = core_clamp01(hsl.l);
  const double s = core_clamp01(hsl.s);
  const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
  const double m = l - c / 2.0;
  const double hp = h / 60.0;
  const int sector = static_cast<int>(std::floor(hp)) % 6;
  const double x = c * (1.0 - std::fabs(core_mod(hp, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0: r = c, g = x, b = 0; break;
    case 1: r = x, g = c, b = 0; break;
    case 2: r = 0, g = c, b = x; break;
    case 3: r = 0, g = x, b = c; break;
    case 4: r = x, g = 0, b = c; break;
    default: r = c, g = 0, b = x; break;
  }
  return core_from_bytes(core_to_byte((r + m) * 255.0), core_to_byte((g + m) * 255.0),
                         core_to_byte((b + m) * 255.0));
}

}  // namespace

// Digits are copied only after all six have been checked, so a bad one cannot leave a half-written
// colour. Short forms such as "FFF" give black.
Color Color::from_hex(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  Color out;
  if (text.size() != 6) return out;
  for (char ch : text)
    if (oxv::text::hex_digit_value(ch) < 0) return out;
  for (size_t i = 0; i < 6; ++i) out.hex_[i] = oxv::text::ascii_upper(text[i]);
  return out;
}

// Moves the lightness that fraction of the remaining way to white: 0.4 lightened by 0.5 becomes
// 0.7.
Color Color::lighten(double fraction) const {
  const double f = core_clamp01(fraction);
  CoreHsl hsl = core_to_hsl(core_rgb(hex_));
  hsl.l = hsl.l + f * (1.0 - hsl.l);
  return core_from_hsl(hsl);
}

Color Color::darken(double fraction) const {
  const double f = core_clamp01(fraction);
  return core_from_bytes(core_to_byte((1.0 - f) * core_channel(hex_, 0)),
                         core_to_byte((1.0 - f) * core_channel(hex_, 1)),
                         core_to_byte((1.0 - f) * core_channel(hex_, 2)));
}

Color Color::desaturate(double fraction) const {
  const double f = core_clamp01(fraction);
  CoreHsl hsl = core_to_hsl(core_rgb(hex_));
  hsl.s = hsl.s * (1.0 - f);
  return core_from_hsl(hsl);
}

Color Color::hue_shift(double degrees) const {
  CoreHsl hsl = core_to_hsl(core_rgb(hex_));
  // An infinite or NaN angle is ignored, since it would make the hue NaN.
  if (std::isfinite(degrees)) hsl.h = core_mod(hsl.h + degrees, 360.0);
  return core_from_hsl(hsl);
}

// A grey brand has no saturation, so its four rotations all return the same grey.
std::array<Color, 6> brand_chart_palette(const Color& brand) {
  return {brand,
          brand.hue_shift(30),
          brand.hue_shift(-30),
          brand.hue_shift(150),
          brand.hue_shift(180),
          brand.lighten(0.4).desaturate(0.9)};
}

std::string unescape_xml_text(std::string_view text) {
  std::string out(text);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string next;
    next.reserve(out.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = out.find(from, at)) != std::string::npos; at = hit + from.size())
      next.append(out, at, hit - at).append(to);
    next.append(out, at);
    out = std::move(next);
  };
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  // Has to run last: "&amp;lt;" must become "&lt;", and decoding the ampersand first would turn it
  // into "<".
  replace_all("&amp;", "&");
  return out;
}

}  // namespace pptx_gen
