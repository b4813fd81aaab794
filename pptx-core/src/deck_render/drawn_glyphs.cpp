#include "deck_render/drawn_glyphs.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "common/text.h"

namespace deck_render::drawn_glyphs {

namespace {

// A page lists at most this many characters of one script; the count says how many there were.
constexpr std::size_t kDgListedCharacters = 24;

std::string dg_utf8(char32_t c) {
  std::string out;
  oxv::text::append_utf8(out, c);
  return out;
}

// Characters never drawn as glyphs of their own.
bool dg_not_compared(char32_t c) {
  if (oxv::text::is_white_space(c) || c == 0xFFFC || c == 0xFFFD) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_VARIATION_SELECTOR);
}

bool dg_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

bool dg_emoji(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) && script == USCRIPT_COMMON && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// The host drew the character in another case (a run set in capitals draws capital glyphs).
bool dg_drawn(const std::set<char32_t>& drawn, char32_t c) {
  return drawn.contains(c) || drawn.contains(static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)))) ||
         drawn.contains(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::set<char32_t> dg_set(std::string_view text) {
  const std::u32string chars = oxv::text::to_chars32(text);
  return {chars.begin(), chars.end()};
}

}  // namespace

std::string script_name(char32_t c) {
  if (dg_emoji(c)) return "Emoji";
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  const char* name = U_SUCCESS(status) ? uscript_getName(script) : nullptr;
  return name != nullptr ? std::string(name) : std::string("Unknown");
}

namespace {

// Adds `c` to its script's characters.
void dg_add(std::vector<MissingScript>& out, char32_t c) {
  const std::string script = script_name(c);
  auto it = std::find_if(out.begin(), out.end(), [&](const MissingScript& m) { return m.script == script; });
  if (it == out.end()) out.push_back({script, std::u32string(1, c)});
  else it->characters.push_back(c);
}

}  // namespace

std::vector<MissingScript> missing_on_page(const std::vector<std::string>& written, const PageGlyphs& page) {
  const std::set<char32_t> drawn = dg_set(page.drawn), undrawn = dg_set(page.undrawn);
  const bool host_lacked_glyphs = page.undrawn_glyphs > 0;
  // The scripts the host drew glyphs of, and those it drew boxes for.
  std::set<std::string> drawn_scripts, boxed_scripts;
  if (host_lacked_glyphs) {
    for (char32_t c : drawn)
      if (!dg_not_compared(c) && !dg_mark(c)) drawn_scripts.insert(script_name(c));
    for (char32_t c : undrawn) boxed_scripts.insert(script_name(c));
  }
  // An emoji drawn that the slide's text does not hold: the host had a font for emoji, and an emoji
  // of the text that is not drawn was drawn as another one, which the word comparison names.
  std::set<char32_t> written_chars;
  for (const std::string& text : written)
    for (char32_t c : oxv::text::to_chars32(text)) written_chars.insert(c);
  const bool other_emoji_drawn = std::any_of(drawn.begin(), drawn.end(), [&](char32_t c) { return dg_emoji(c) && !written_chars.contains(c); });
  std::set<char32_t> seen;
  std::vector<MissingScript> out;
  for (const std::string& text : written) {
    for (char32_t c : oxv::text::to_chars32(text)) {
      if (!seen.insert(c).second || dg_not_compared(c) || dg_drawn(drawn, c)) continue;
      bool missing = undrawn.contains(c);
      // Absent from the drawn text altogether: a glyph shared by several characters is mapped to one of
      // them, and the host drops emoji it has no font for. ASCII is drawn by every font the host falls
      // back to, so its absence is text the host set otherwise (a field, a transformed run), not a font.
      // Nor is a character absent from a script the host drew and drew no box for: a conjunct or a
      // ligature drawn as one glyph is mapped to some of its characters only.
      if (!missing && !dg_mark(c) && c >= 0x80) {
        const std::string script = host_lacked_glyphs ? script_name(c) : std::string();
        missing = (dg_emoji(c) && !other_emoji_drawn) ||
                  (host_lacked_glyphs && (boxed_scripts.contains(script) || !drawn_scripts.contains(script)));
      }
      if (!missing) continue;
      dg_add(out, c);
    }
  }
  // Boxes of text the slide's own text does not hold (a chart's labels, a diagram's): the text layer
  // names them, and nowhere on the page are they drawn.
  for (char32_t c : undrawn)
    if (!seen.contains(c) && !dg_not_compared(c) && !dg_mark(c) && !dg_drawn(drawn, c)) dg_add(out, c);
  return out;
}

std::optional<FontFix> font_fix(std::string_view script) {
  // Noto's fonts for the scripts LibreOffice falls back to by script; colour emoji fonts are not drawn
  // into the PDF by LibreOffice's export (their glyphs are bitmaps), so emoji need a font with outlines.
  static constexpr std::array<std::pair<std::string_view, FontFix>, 30> kFixes{{
      {"Thai", {"Noto Sans Thai", "fonts-noto-core"}},
      {"Devanagari", {"Noto Sans Devanagari", "fonts-noto-core"}},
      {"Bengali", {"Noto Sans Bengali", "fonts-noto-core"}},
      {"Tamil", {"Noto Sans Tamil", "fonts-noto-core"}},
      {"Telugu", {"Noto Sans Telugu", "fonts-noto-core"}},
      {"Kannada", {"Noto Sans Kannada", "fonts-noto-core"}},
      {"Malayalam", {"Noto Sans Malayalam", "fonts-noto-core"}},
      {"Gujarati", {"Noto Sans Gujarati", "fonts-noto-core"}},
      {"Gurmukhi", {"Noto Sans Gurmukhi", "fonts-noto-core"}},
      {"Oriya", {"Noto Sans Oriya", "fonts-noto-core"}},
      {"Sinhala", {"Noto Sans Sinhala", "fonts-noto-core"}},
      {"Khmer", {"Noto Sans Khmer", "fonts-noto-core"}},
      {"Lao", {"Noto Sans Lao", "fonts-noto-core"}},
      {"Myanmar", {"Noto Sans Myanmar", "fonts-noto-core"}},
      {"Tibetan", {"Noto Serif Tibetan", "fonts-noto-core"}},
      {"Ethiopic", {"Noto Sans Ethiopic", "fonts-noto-core"}},
      {"Arabic", {"Noto Naskh Arabic", "fonts-noto-core"}},
      {"Hebrew", {"Noto Sans Hebrew", "fonts-noto-core"}},
      {"Armenian", {"Noto Sans Armenian", "fonts-noto-core"}},
      {"Georgian", {"Noto Sans Georgian", "fonts-noto-core"}},
      {"Greek", {"Noto Sans", "fonts-noto-core"}},
      {"Cyrillic", {"Noto Sans", "fonts-noto-core"}},
      {"Latin", {"Noto Sans", "fonts-noto-core"}},
      {"Common", {"Noto Sans", "fonts-noto-core"}},
      {"Han", {"Noto Sans CJK SC", "fonts-noto-cjk"}},
      {"Hiragana", {"Noto Sans CJK JP", "fonts-noto-cjk"}},
      {"Katakana", {"Noto Sans CJK JP", "fonts-noto-cjk"}},
      {"Hangul", {"Noto Sans CJK KR", "fonts-noto-cjk"}},
      {"Emoji", {"Symbola", "fonts-symbola"}},
      {"Thaana", {"Noto Sans Thaana", "fonts-noto-core"}},
  }};
  for (const auto& [name, fix] : kFixes)
    if (name == script) return fix;
  return std::nullopt;
}

oxv::Json finding(uint64_t page, const MissingScript& missing) {
  std::string listed;
  oxv::Json code_points = oxv::Json::array();
  for (std::size_t i = 0; i < missing.characters.size() && i < kDgListedCharacters; ++i) {
    if (!listed.empty()) listed += ' ';
    listed += dg_utf8(missing.characters[i]);
    code_points.push_back(fmt::format("U+{:04X}", static_cast<uint32_t>(missing.characters[i])));
  }
  const auto fix = font_fix(missing.script);
  return oxv::Json{{"page", page},
                   {"kind", "missing_glyphs"},
                   {"script", missing.script},
                   {"characters", listed},
                   {"code_points", std::move(code_points)},
                   {"character_count", missing.characters.size()},
                   {"font", fix ? oxv::Json(std::string(fix->family)) : oxv::Json(nullptr)},
                   {"package", fix ? oxv::Json(std::string(fix->package)) : oxv::Json(nullptr)}};
}

namespace {

std::string dg_member(const oxv::Json& f, std::string_view key) {
  auto it = f.find(key);
  return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string dg_fix_text(const oxv::Json& f) {
  const std::string package = dg_member(f, "package"), family = dg_member(f, "font");
  if (package.empty()) return fmt::format("安装覆盖{}的字体", dg_member(f, "script"));
  return fmt::format("安装 {}（{}）", package, family);
}

}  // namespace

std::string observation(const oxv::Json& f) {
  const std::string script = dg_member(f, "script");
  return fmt::format("实际渲染PDF中{}文字“{}”画成了缺字方框或没有画出：渲染机缺少覆盖{}的字体，这是渲染环境问题，不要修改文字；{}后重新渲染审校。",
                     script, dg_member(f, "characters"), script, dg_fix_text(f));
}

std::string summary_line(const oxv::Json& findings) {
  if (!findings.is_array() || findings.empty()) return {};
  std::string pages, fixes;
  std::set<std::string> fixes_seen;
  for (const oxv::Json& f : findings) {
    if (!f.is_object()) continue;
    const auto page = f.find("page");
    if (!pages.empty()) pages += "；";
    pages += fmt::format("第 {} 页 {}（{}）", page != f.end() && page->is_number_unsigned() ? page->get<uint64_t>() : 0,
                         dg_member(f, "script"), dg_member(f, "characters"));
    const std::string fix = dg_fix_text(f);
    if (fixes_seen.insert(fix).second) fixes += (fixes.empty() ? "" : "、") + fix;
  }
  return fmt::format("渲染缺字：{}。渲染机缺少覆盖这些文字的字体，字体清单检查不证明宿主画出每个字形；{}后重新 inspect_deck，不要修改文字。",
                     pages, fixes);
}

}  // namespace deck_render::drawn_glyphs
