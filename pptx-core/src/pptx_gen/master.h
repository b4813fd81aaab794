// The visual frame of generated pages: an ornament set chosen by a master word, the deck's theme and,
// on a user template, its content frame and placeholders. The deck style resolution builds masters;
// the slide renderer asks them for the ornament shapes of cover, content and section pages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/theme.h"

namespace pptx_gen {

struct MasterSlugResolution;

// The ornament set of a master, one byte.
class MasterSlug {
 public:
  enum Value : uint8_t {
    Minimal = 0,
    Professional = 1,
    Showcase = 2,
    Technical = 3,
    Restrained = 4,
    Contrast = 5,
    Editorial = 6,
    Stage = 7,
  };
  constexpr MasterSlug(Value value = Minimal) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and lower-cased in ASCII; an unknown word gives Minimal with the unrecognised flag set.
  static MasterSlugResolution resolve(std::string_view word);
  // The theme preset word the slug asks for when no style word is given.
  std::string_view default_theme_word() const;

 private:
  Value value_;
};

struct MasterSlugResolution {
  MasterSlug slug = MasterSlug::Minimal;
  bool unrecognised = false;  // set only when the word matched nothing
};

// One placeholder shape of a template layout (a shape holding p:ph). The template layout records own
// this shape of data; a master keeps the title and body placeholders of the adopted template.
struct Placeholder {
  std::optional<Rect> frame;
  std::optional<std::string> type;  // the p:ph type attribute as written
  std::optional<uint32_t> idx;
  std::optional<uint32_t> font_size;  // hundredths of a point

  // Date, footer and slide number.
  bool is_furniture() const;
  // No type, "body" or "subTitle".
  bool is_body() const;
  bool is_title() const;

  friend bool operator==(const Placeholder&, const Placeholder&) = default;
};

struct Master {
  MasterSlug slug = MasterSlug::Minimal;
  Theme theme;
  std::optional<Rect> content_frame;
  std::optional<Placeholder> title_placeholder;
  std::optional<Placeholder> body_placeholder;
  // The title placeholder's scale after fitting the page title into its layout (thousandths of a percent).
  std::optional<uint32_t> title_font_scale;
  // Generated slides write no background, so that a template's own shows through.
  bool suppress_background = false;
  std::optional<Color> title_color_override;

  // The style word picks the theme; when it is blank the slug's default preset does.
  static Master preset(std::string_view master_word, std::string_view style_word);

  // Ornament shapes in drawing order, with consecutive ids from first_id.
  std::vector<std::string> cover_ornaments(uint32_t first_id) const;
  std::vector<std::string> content_ornaments(uint32_t first_id) const;
  std::vector<std::string> section_ornaments(uint32_t first_id) const;
};

// The placeholder type name as a fixed text when it is one PresentationML defines (case-sensitive).
std::optional<std::string_view> ph_type(std::string_view name);

}  // namespace pptx_gen
