// The colour value of the deck engine and the escaping applied to every text it writes into XML.
// Themes, ornaments, shapes, charts and template brand colours are all Colors; the office tools parse
// user colours with Color::from_hex. Colour arithmetic here derives shades and chart palettes.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace pptx_gen {

// Six upper-case hexadecimal digits of red, green and blue ("1D4ED8"). Always valid: anything that is
// not a six-digit hexadecimal colour parses as black.
class Color {
 public:
  Color() = default;

  // One leading "#" is allowed; letters may be of either case.
  static Color from_hex(std::string_view text);

  // The six digits as written into srgbClr values.
  std::string_view as_hex() const { return std::string_view(hex_.data(), hex_.size()); }

  // Fractions are clamped to [0, 1].
  Color lighten(double fraction) const;
  Color darken(double fraction) const;
  Color desaturate(double fraction) const;
  Color hue_shift(double degrees) const;

  friend bool operator==(const Color&, const Color&) = default;

 private:
  std::array<char, 6> hex_ = {'0', '0', '0', '0', '0', '0'};
};

// Six chart colours derived from one brand colour: the colour, four hue rotations and a muted tint.
std::array<Color, 6> brand_chart_palette(const Color& brand);

// &quot; &apos; &lt; &gt; and last &amp;; numeric references stay.
std::string unescape_xml_text(std::string_view text);

}  // namespace pptx_gen
