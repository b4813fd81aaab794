// The look of a generated deck: role colours, chart palette, sizes and fonts, chosen from built-in
// presets by a style word and written as the package's theme part. The deck style resolution, the
// master presets and the slide renderer are the callers; the font tables canonicalise user font names.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pptx_gen/core.h"

namespace pptx_gen {

// The typographic family of a preset, named in the typography report.
class TypographyProfile {
 public:
  enum Value : uint8_t { ModernSans, StageDisplay, EditorialSerif, TechnicalSans };
  constexpr TypographyProfile(Value value = ModernSans) : value_(value) {}
  constexpr operator Value() const { return value_; }
  // "modern-sans", "stage-display", "editorial-serif", "technical-sans".
  std::string_view slug() const;

 private:
  Value value_;
};

// A visual family; the master presets map each to an ornament set.
class VisualSignature {
 public:
  enum Value : uint8_t { Restrained, Contrast, Editorial, Stage };
  constexpr VisualSignature(Value value = Restrained) : value_(value) {}
  constexpr operator Value() const { return value_; }
  // The word is trimmed and lower-cased in ASCII; "restrained", "contrast", "editorial" or "stage".
  static std::optional<VisualSignature> from_slug(std::string_view word);

 private:
  Value value_;
};

struct Theme {
  std::string heading_latin;
  std::string heading_ea;
  std::string body_latin;
  std::string body_ea;
  std::array<Color, 6> chart_palette;
  uint32_t title_size = 0;  // hundredths of a point
  uint32_t body_size = 0;
  uint32_t subtitle_size = 0;
  Color primary;
  Color secondary;
  Color highlight;
  Color positive;
  Color negative;
  Color background;
  Color title;
  Color subtitle;
  Color text;
  Color faint;
  TypographyProfile typography_profile = TypographyProfile::ModernSans;

  // Any word that names no preset gives the default preset ("executive-clean" among them).
  static Theme preset(std::string_view style_word);

  // WCAG contrast ratio, 1 to 21.
  static double contrast_ratio(const Color& a, const Color& b);

  // The text of "ppt/theme/theme1.xml". Fonts are written unescaped: only canonical or admitted
  // names, which hold no XML special characters, reach a theme.
  std::string to_xml() const;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// Canonical family names for the names users type (trimmed, ASCII lower-cased, exact alias match).
std::optional<std::string_view> known_ea_font(std::string_view name);
std::optional<std::string_view> known_latin_font(std::string_view name);
// The East Asian table first, then the Latin one.
std::optional<std::string_view> known_font(std::string_view name);

}  // namespace pptx_gen
