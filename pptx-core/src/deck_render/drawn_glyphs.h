// The characters a rendered page shows against the characters its slide writes: a character the host
// has no font for is drawn as a missing-glyph box, or not at all (LibreOffice drops colour emoji from a
// PDF), while the PDF's text layer may still carry it, so reading the page's words does not see it.
// The extraction program reports per page which characters its glyphs draw and which only as a box or
// as nothing; the rendered-text audit compares them here with each slide's text and files what is
// missing, by script, with the font that draws it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace deck_render::drawn_glyphs {

// What the page's glyphs draw, each character once: `drawn` by a real glyph, `undrawn` only by the
// missing-glyph outline or by a glyph without an outline; `undrawn_glyphs` counts those glyphs (of
// visible characters), the proof that the host lacked glyphs on this page.
struct PageGlyphs {
  std::string drawn;
  std::string undrawn;
  uint64_t undrawn_glyphs = 0;
};

// The characters of one script a page writes and does not draw.
struct MissingScript {
  std::string script;  // Unicode script name ("Thai", "Devanagari"), "Emoji" for emoji
  std::u32string characters;
};

// Written characters that are never drawn on their own (white space, control and format characters,
// variation selectors) are not compared. A character counts as missing when the page draws it nowhere
// with a real glyph and either its glyphs are missing-glyph boxes, or it is absent from the page's
// drawn text altogether while the page shows missing glyphs or the character is an emoji (the host
// drops those without a trace). Marks are judged only by their own glyphs: a shaped cluster may be
// drawn as fewer glyphs than characters, its marks mapped to the glyph of another character or to none.
// A character the text layer names as a box and the page draws nowhere counts too, written in the
// slide's text or not (a chart's labels, a diagram's).
std::vector<MissingScript> missing_on_page(const std::vector<std::string>& written, const PageGlyphs& page);

std::string script_name(char32_t c);

// A font that draws the script on Debian, and its package; none for a script without one listed.
struct FontFix {
  std::string_view family;
  std::string_view package;
};
std::optional<FontFix> font_fix(std::string_view script);

// The audit's finding for one script of one page.
oxv::Json finding(uint64_t page, const MissingScript& missing);

// One sentence for the page verdict, naming the script, the characters and the fix.
std::string observation(const oxv::Json& finding);

// The findings of several pages as one line ("第 2 页 Thai（ก ข）…"), followed by the fonts that fix them.
std::string summary_line(const oxv::Json& findings);

}  // namespace deck_render::drawn_glyphs
