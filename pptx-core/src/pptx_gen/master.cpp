/*
 * Resolves words to slide masters, pairs each master with a theme, and draws the fixed ornaments
 * of cover, content and section slides. Master::preset sets the slug first, because a blank style
 * word takes its theme from that slug. The three ornament methods look up a table by slug and hand
 * it to master_draw, which turns each entry's colour role into a theme colour. Geometry therefore
 * depends only on the master, and changing the theme recolours the ornaments without moving them.
 */
#include "pptx_gen/master.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "common/text.h"
#include "pptx_gen/shape.h"

namespace pptx_gen {

namespace {

// Which theme colour an ornament takes. C0..C3 are the four-colour palette of the visual families.
enum class OrnamentColor : uint8_t { Primary, Secondary, Highlight, Title, Subtitle, Faint, C0, C1, C2, C3 };

// The rectangle is in EMU on a 12192000 by 6858000 slide. The colour is a role rather than a
// value, so the tables can be constexpr and work with any theme.
struct Ornament {
  Rect rect;
  OrnamentColor color;
};

using Ornaments = std::span<const Ornament>;
using OC = OrnamentColor;

// index must be 0 to 3, as it goes into a four-entry array unchecked. The same role differs by
// family: C1 is the title colour for Editorial, the primary for Contrast and the secondary for
// Restrained and Stage.
Color master_family_color(MasterSlug slug, const Theme& t, int index) {
  // Columns c0..c3 per visual family.
  switch (slug) {
    case MasterSlug::Restrained: {
      const Color c[] = {t.primary, t.secondary, t.primary, t.faint};
      return c[index];
    }
    case MasterSlug::Contrast: {
      const Color c[] = {t.title, t.primary, t.highlight, t.secondary};
      return c[index];
    }
    case MasterSlug::Editorial: {
      const Color c[] = {t.primary, t.title, t.highlight, t.subtitle};
      return c[index];
    }
    case MasterSlug::Stage: {
      const Color c[] = {t.primary, t.secondary, t.highlight, t.subtitle};
      return c[index];
    }
    // The other four masters have no palette of their own; their tables name theme colours
    // directly and do not use C0 to C3.
    default: return t.primary;
  }
}

Color master_ornament_color(MasterSlug slug, const Theme& t, OrnamentColor which) {
  switch (which) {
    case OC::Primary: return t.primary;
    case OC::Secondary: return t.secondary;
    case OC::Highlight: return t.highlight;
    case OC::Title: return t.title;
    case OC::Subtitle: return t.subtitle;
    case OC::Faint: return t.faint;
    case OC::C0: return master_family_color(slug, t, 0);
    case OC::C1: return master_family_color(slug, t, 1);
    case OC::C2: return master_family_color(slug, t, 2);
    case OC::C3: return master_family_color(slug, t, 3);
  }
  return t.primary;
}

// Each table is a static array because the returned span does not own its entries; a plain local
// array would leave the span dangling. Entries are drawn in order, so a later rectangle covers an
// earlier one where they overlap.
Ornaments master_cover_table(MasterSlug slug) {
  switch (slug) {
    case MasterSlug::Minimal: return {};
    case MasterSlug::Professional: {
      static constexpr Ornament kOrn[] = {{{390144, 0, 97536, 6858000}, OC::Primary},
                                          {{609600, 685800, 5852160, 137160}, OC::Faint}};
      return kOrn;
    }
    // The large block ends at the slide's bottom and, to within one unit, at its right edge,
    // filling that corner.
    case MasterSlug::Showcase: {
      static constexpr Ornament kOrn[] = {{{0, 0, 12192000, 96012}, OC::Primary},
                                          {{7071359, 4251960, 5120640, 2606040}, OC::Primary},
                                          {{853440, 3017520, 2438400, 41148}, OC::Subtitle}};
      return kOrn;
    }
    case MasterSlug::Technical:
      // Rules at 68%, 74%, 80% and 86% of the slide height.
      {
        static constexpr Ornament kOrn[] = {{{609600, 4663440, 10972800, 6858}, OC::Faint},
                                            {{609600, 5074920, 10972800, 6858}, OC::Faint},
                                            {{609600, 5486400, 10972800, 6858}, OC::Faint},
                                            {{609600, 5897880, 10972800, 6858}, OC::Faint}};
        return kOrn;
      }
    case MasterSlug::Restrained: {
      static constexpr Ornament kOrn[] = {{{670560, 514350, 3901440, 20574}, OC::C3},
                                          {{670560, 822960, 73152, 1371600}, OC::C0}};
      return kOrn;
    }
    // The small third bar lies inside the right-hand column, from y 5760720 to 6000750, and has to
    // follow it to stay visible.
    case MasterSlug::Contrast: {
      static constexpr Ornament kOrn[] = {{{0, 0, 219455, 6858000}, OC::C0},
                                          {{11216640, 0, 975360, 6858000}, OC::C1},
                                          {{11216640, 5760720, 975360, 240030}, OC::C2}};
      return kOrn;
    }
    case MasterSlug::Editorial: {
      static constexpr Ornament kOrn[] = {{{670560, 342900, 10850880, 41148}, OC::C1},
                                          {{670560, 822960, 146304, 3429000}, OC::C0},
                                          {{9631680, 5349240, 1828800, 274320}, OC::C2}};
      return kOrn;
    }
    // Bands run along the top and bottom edges, and the two side bars share one y range, 1371600
    // to 5486400, so they must be changed together to stay symmetrical.
    case MasterSlug::Stage: {
      static constexpr Ornament kOrn[] = {{{0, 0, 12192000, 96012}, OC::C0},
                                          {{0, 6617970, 12192000, 240030}, OC::C1},
                                          {{0, 1371600, 219455, 4114800}, OC::C2},
                                          {{11972544, 1371600, 219455, 4114800}, OC::C2}};
      return kOrn;
    }
  }
  return {};
}

// Content slides carry thinner ornaments near the edges than covers do. Minimal and Professional
// have none, so their content slides use no ornament ids.
Ornaments master_content_table(MasterSlug slug) {
  switch (slug) {
    case MasterSlug::Minimal:
    case MasterSlug::Professional: return {};
    case MasterSlug::Showcase: {
      static constexpr Ornament kOrn[] = {{{0, 0, 146304, 1920240}, OC::Primary}};
      return kOrn;
    }
    // Two hairlines of equal height form side rails, both running from y 1645920 to 6309360.
    case MasterSlug::Technical: {
      static constexpr Ornament kOrn[] = {{{365760, 1645920, 12192, 4663440}, OC::Faint},
                                          {{11765280, 1645920, 12192, 4663440}, OC::Faint}};
      return kOrn;
    }
    case MasterSlug::Restrained: {
      static constexpr Ornament kOrn[] = {{{670560, 123443, 10607040, 10287}, OC::C3},
                                          {{670560, 6604254, 731520, 27432}, OC::C0}};
      return kOrn;
    }
    // The corner tab starts at y 0 and overlaps the top band, so it comes second to be painted
    // over it.
    case MasterSlug::Contrast: {
      static constexpr Ornament kOrn[] = {{{0, 0, 12192000, 82296}, OC::C0},
                                          {{11460480, 0, 731520, 274320}, OC::C2},
                                          {{0, 6707124, 1950720, 150876}, OC::C1}};
      return kOrn;
    }
    // The two lower bars form one broken line: the first ends at x 2133600 and the second starts
    // 60960 further right at the same height.
    case MasterSlug::Editorial: {
      static constexpr Ornament kOrn[] = {{{670560, 192024, 10607040, 27432}, OC::C1},
                                          {{670560, 6617970, 1463040, 41148}, OC::C0},
                                          {{2194560, 6617970, 487680, 41148}, OC::C2}};
      return kOrn;
    }
    // The tab at the right begins at y 68580, exactly where the top band ends, so a change to the
    // band's height must move the tab too.
    case MasterSlug::Stage: {
      static constexpr Ornament kOrn[] = {{{0, 0, 12192000, 68580}, OC::C0},
                                          {{0, 6761988, 12192000, 96012}, OC::C2},
                                          {{10972800, 68580, 1219200, 240030}, OC::C1}};
      return kOrn;
    }
  }
  return {};
}

Ornaments master_section_table(MasterSlug slug) {
  switch (slug) {
    case MasterSlug::Minimal: return {};
    case MasterSlug::Professional: {
      static constexpr Ornament kOrn[] = {{{0, 1097280, 12192000, 13716}, OC::Primary}};
      return kOrn;
    }
    case MasterSlug::Showcase: {
      static constexpr Ornament kOrn[] = {{{1219200, 3771900, 2438400, 54864}, OC::Primary},
                                          {{9144000, 960120, 1950720, 137160}, OC::Faint}};
      return kOrn;
    }
    // Four thin rectangles make an open frame. The horizontal rules stop at x 11460480, where the
    // right-hand line starts, so that line is 10287 taller than the left one, the thickness of a
    // rule, to close the bottom right corner.
    case MasterSlug::Technical: {
      static constexpr Ornament kOrn[] = {{{8290560, 617220, 3169920, 10287}, OC::Faint},
                                          {{8290560, 2811780, 3169920, 10287}, OC::Faint},
                                          {{8290560, 617220, 10287, 2194560}, OC::Faint},
                                          {{11460480, 617220, 10287, 2204847}, OC::Faint}};
      return kOrn;
    }
    case MasterSlug::Restrained: {
      static constexpr Ornament kOrn[] = {{{1219200, 1165860, 9997440, 13716}, OC::C3}};
      return kOrn;
    }
    // The two upper bars share y 960120 and a height of 82296, so they read as one line with a gap
    // between x 8046720 and 9144000.
    case MasterSlug::Contrast: {
      static constexpr Ornament kOrn[] = {{{426720, 1028700, 219455, 4800600}, OC::C0},
                                          {{1219200, 960120, 6827520, 82296}, OC::C1},
                                          {{9144000, 960120, 1950720, 82296}, OC::C2}};
      return kOrn;
    }
    case MasterSlug::Editorial: {
      static constexpr Ornament kOrn[] = {{{1219200, 1097280, 9753600, 34290}, OC::C1},
                                          {{1219200, 1371600, 2682240, 123443}, OC::C0},
                                          {{9387840, 3977639, 1706880, 192024}, OC::C2}};
      return kOrn;
    }
    // The bottom band starts at 6720840 and is 137160 high, so it ends exactly on the slide's
    // lower edge.
    case MasterSlug::Stage: {
      static constexpr Ornament kOrn[] = {{{0, 0, 12192000, 82296}, OC::C0},
                                          {{0, 6720840, 12192000, 137160}, OC::C1},
                                          {{8778240, 822960, 2438400, 109728}, OC::C2}};
      return kOrn;
    }
  }
  return {};
}

// Ids run from first_id without gaps, one per ornament, so a caller can move its own counter on by
// the size of the result. An empty table gives an empty vector.
std::vector<std::string> master_draw(const Master& m, Ornaments table, uint32_t first_id) {
  std::vector<std::string> out;
  out.reserve(table.size());
  uint32_t id = first_id;
  for (const Ornament& o : table)
    out.push_back(decor_rect(id++, o.rect, master_ornament_color(m.slug, m.theme, o.color)));
  return out;
}

bool master_word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

// Matching is exact after trimming and ASCII lowering, so " Launch " gives Showcase but "launch
// deck" does not. The fixed word lists are tried before the visual families, so a word known to
// both takes the master listed here.
MasterSlugResolution MasterSlug::resolve(std::string_view word) {
  const std::string w = oxv::text::ascii_lower(oxv::text::trim(word));
  // A blank word is a normal request for the default, so its flag stays false; the flag is true
  // only when a word was given and nothing recognised it.
  if (w.empty() || w == "minimal") return {MasterSlug::Minimal, false};
  if (master_word_in(w, {"professional", "formal", "proposal", "客户提案"})) return {MasterSlug::Professional, false};
  if (master_word_in(w, {"showcase", "launch", "brand", "发布会"})) return {MasterSlug::Showcase, false};
  if (master_word_in(w, {"technical", "tech", "data", "grid", "技术"})) return {MasterSlug::Technical, false};
  if (auto family = VisualSignature::from_slug(w)) {
    switch (*family) {
      case VisualSignature::Restrained: return {MasterSlug::Restrained, false};
      case VisualSignature::Contrast: return {MasterSlug::Contrast, false};
      case VisualSignature::Editorial: return {MasterSlug::Editorial, false};
      case VisualSignature::Stage: return {MasterSlug::Stage, false};
    }
  }
  return {MasterSlug::Minimal, true};
}

// The theme a master takes when no style is named. Minimal, Professional and Restrained share one,
// so by default they differ in ornaments rather than colours.
std::string_view MasterSlug::default_theme_word() const {
  switch (value_) {
    case MasterSlug::Showcase: return "product-launch";
    case MasterSlug::Technical: return "dark-tech";
    case MasterSlug::Contrast: return "launch-premium";
    case MasterSlug::Editorial: return "launch-editorial";
    case MasterSlug::Stage: return "launch-stage";
    case MasterSlug::Minimal:
    case MasterSlug::Professional:
    case MasterSlug::Restrained: return "executive-clean";
  }
  return "executive-clean";
}

Master Master::preset(std::string_view master_word, std::string_view style_word) {
  Master m;
  // The flag for an unrecognised word is dropped here, so such a word quietly gives Minimal; a
  // caller that wants to report it has to call MasterSlug::resolve itself.
  m.slug = MasterSlug::resolve(master_word).slug;
  std::string_view style = oxv::text::trim(style_word);
  // A blank style follows the master: "launch" alone resolves to Showcase and takes
  // "product-launch". A named style replaces the colours while the Showcase ornaments stay.
  if (style.empty()) style = m.slug.default_theme_word();
  m.theme = Theme::preset(style);
  return m;
}

std::vector<std::string> Master::cover_ornaments(uint32_t first_id) const {
  return master_draw(*this, master_cover_table(slug), first_id);
}

std::vector<std::string> Master::content_ornaments(uint32_t first_id) const {
  return master_draw(*this, master_content_table(slug), first_id);
}

std::vector<std::string> Master::section_ornaments(uint32_t first_id) const {
  return master_draw(*this, master_section_table(slug), first_id);
}

// The returned view points into the static table, not into name, so it stays valid after the
// caller's string is gone. The comparison is case-sensitive, as these are XML attribute values:
// "ctrTitle" is found, "ctrtitle" is not.
std::optional<std::string_view> ph_type(std::string_view name) {
  static constexpr std::string_view kTypes[] = {"title",  "ctrTitle", "subTitle", "body", "obj",
                                                "chart",  "tbl",      "clipArt",  "dgm",  "media",
                                                "sldImg", "pic",      "dt",       "ftr",  "sldNum"};
  for (std::string_view t : kTypes)
    if (t == name) return t;
  return std::nullopt;
}

}  // namespace pptx_gen
