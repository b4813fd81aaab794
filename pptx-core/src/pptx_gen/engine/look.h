// The look of one deck request, settled once and shared by every step that needs it: the built-in master
// and theme chosen by the design system, the deck style or the preset word, the colour, size and font
// overrides of the request, and a record of how the master was chosen. Deck generation, the preflight
// checks and table pagination planning call resolve_deck_look; the office engine asks for the
// typography report. Nothing here fails: bad values are ignored field by field.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/master.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::tmpl {
struct TemplateBundle;
// How much of every template slide loading describes: all of it (the probe, clone decks, inspection), or
// only its part and layout, for a deck drawn on the template's layouts that reads nothing else of the
// template's slides (a bundle loaded for cloning slides is always described in full).
enum class SourceSlideDetail : uint8_t { Full, Layout };
}

namespace pptx_gen::engine {

// Overrides read from one style object; an unset field never changes anything.
struct DeckStyle {
  std::optional<uint32_t> title_size;  // hundredths of a point
  std::optional<uint32_t> subtitle_size;
  std::optional<uint32_t> body_size;
  // Kept by value: a long-running program sees many decks, and exact names must never be refused
  // because earlier decks used others.
  std::optional<std::string> title_latin;
  std::optional<std::string> title_ea;
  std::optional<std::string> body_latin;
  std::optional<std::string> body_ea;
  std::optional<Color> primary;
  std::optional<Color> secondary;
  std::optional<Color> highlight;
  std::optional<Color> positive;
  std::optional<Color> negative;
  std::optional<std::array<Color, 6>> chart_palette;
  std::optional<Color> background;
  std::optional<Color> title_color;
  std::optional<Color> subtitle_color;
  std::optional<Color> body_color;

  bool sets_any_font() const { return title_latin || title_ea || body_latin || body_ea; }
};

struct MasterResolution {
  std::optional<std::string> declared;
  std::string requested;
  std::string effective;
  std::string source;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> ignored_declaration;
  std::optional<std::string> policy_override_reason;
  bool used_fallback = false;
  bool template_adopted = false;

  // The report's "master_resolution" object, keys in their fixed order, absent values as null.
  oxv::Json to_json() const;
};

// What the request's `template` object asks for, handed to template loading.
struct TemplateOptions {
  std::string path;
  std::optional<uint64_t> master_index;
  std::optional<std::string> cover_layout;
  std::optional<std::string> section_layout;
  std::optional<std::string> content_layout;
  std::optional<std::string> closing_layout;
  bool strict = false;
  bool page_sequence = false;
  bool clone_slides = false;
  // Every template layout's safe zone, when given (the template probe passes one through).
  std::optional<Rect> safe_zone_override;
};

struct ResolvedDeckLook {
  Master master;  // carries the deck theme after every override
  // True when the request's template loaded and the look adopted it.
  bool template_loaded = false;
  // The adopted template and the options it was loaded with; shared, since every step of one deck reads
  // the same bundle and a bundle holds the whole template in memory.
  std::shared_ptr<const tmpl::TemplateBundle> template_bundle;
  std::optional<TemplateOptions> template_options;
  std::vector<std::string> warnings;
  MasterResolution master_resolution;
};

// `detail` is how much of the template's slides the caller reads (see tmpl::SourceSlideDetail).
ResolvedDeckLook resolve_deck_look(const oxv::Json& request, tmpl::SourceSlideDetail detail = tmpl::SourceSlideDetail::Full);

// A value that is not an object (or none) gives a style with every field unset.
DeckStyle deck_style_from_params(const oxv::Json* style);
Theme apply_deck_style(Theme theme, const DeckStyle& style);

// The typography report: {"platform", "title_latin", "title_ea", "body_latin", "body_ea", "profile",
// "source", "script_roles_separated", "title_body_ea_distinct", "page_overrides"}.
oxv::Json resolved_typography(const oxv::Json& request);

// The report entry of outline page `page_number` (1-based) whose style sets a font; nothing otherwise.
std::optional<oxv::Json> typography_page_override(uint64_t page_number, const oxv::Json& page_style,
                                                  const Theme& deck_theme);

// Font names: canonical names in platform mode, the name itself in exact mode when it is acceptable.
std::optional<std::string> latin_font_for_role(std::string_view name, bool is_title, bool exact);
std::optional<std::string> ea_font_for_role(std::string_view name, bool is_title, bool exact);
std::optional<std::string> latin_font_from_generic(std::string_view name, bool is_title, bool exact);
std::optional<std::string> ea_font_from_generic(std::string_view name, bool is_title, bool exact);
// The name verbatim when it is safe to write into a theme as it stands.
std::optional<std::string> exact_font_name(std::string_view name);
bool is_exact_font_mode(const oxv::Json* value);

// The template options of a request whose `template`.`path` is a non-blank string.
std::optional<TemplateOptions> template_options(const oxv::Json& request);

// The member `key` of an object value, or null.
const oxv::Json* member(const oxv::Json& object, std::string_view key);
// Room for `extra` more members in an object value (nothing for other values). Growing an object
// copies its members deep, as their keys are const; here the members are moved into the larger room and
// only their keys are copied, so that members added afterwards copy nothing.
void make_room(oxv::Json& object, std::size_t extra);
// A string member's text, or none.
std::optional<std::string_view> string_member(const oxv::Json& object, std::string_view key);
bool is_blank(std::string_view text);

}  // namespace pptx_gen::engine
