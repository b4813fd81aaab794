// What the glyphs of PDF fonts mean as text when a font carries no ToUnicode map: glyph names (the Adobe
// Glyph List, "uniXXXX", "uXXXX"), the base encodings of simple fonts, the built-in encoding of an embedded
// Type 1 program, the Unicode cmap of an embedded TrueType program, the predefined CMaps whose codes are
// Unicode, and the glyph widths of the 14 standard fonts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace document_readers::pdf_fonts {

struct GlyphName {
  const char* name;
  char32_t c;
};
struct GlyphWidth {
  const char* name;
  uint16_t width;  // thousandths of an em
};
struct StandardFontMetrics {
  const char* name;
  const GlyphWidth* widths;  // sorted by name
  std::size_t count;
};

// Generated tables (pdf_glyph_list.cpp). Encodings hold glyph names, nullptr where a code has none.
extern const GlyphName kGlyphNames[];  // sorted by name
extern const std::size_t kGlyphNameCount;
extern const char* const kStandardEncoding[256];
extern const char* const kWinAnsiEncoding[256];
extern const char* const kMacRomanEncoding[256];
extern const char* const kSymbolEncoding[256];
extern const char* const kZapfDingbatsEncoding[256];
extern const char* const kCffStandardStrings[];  // the names of the CFF string ids below 391
extern const std::size_t kCffStandardStringCount;
extern const StandardFontMetrics kStandardFonts[];  // sorted by name
extern const std::size_t kStandardFontCount;

// The character of a glyph name; none for names of a font's own making.
std::optional<char32_t> glyph_char(std::string_view name);

// The text of a glyph name: its character, the characters of every "uniXXXX" group, or those of the
// parts of a ligature name ("f_i"); a variant suffix (".sc", ".alt") is dropped. Empty when any part is
// unknown.
std::string glyph_text(std::string_view name);

// The glyph names of a base encoding by its PDF name; null for any other name.
const char* const* base_encoding(std::string_view name);

// The standard font a /BaseFont names (a subset prefix "ABCDEF+" and the common aliases such as Arial or
// TimesNewRoman,Bold included), or null.
const StandardFontMetrics* standard_font(std::string_view base_font);

// The width of a glyph of a standard font, or none.
std::optional<double> glyph_width(const StandardFontMetrics& font, std::string_view glyph);

// The built-in encoding of a Type 1 font program (its clear-text "/Encoding" part): 256 glyph names, empty
// where a code has none. None when the program has no encoding of its own; StandardEncoding when it
// names that.
std::optional<std::vector<std::string>> type1_encoding(std::string_view program);

// The built-in encoding of a CFF font program (FontFile3 /Type1C): its encoding and charset as 256 glyph
// names, empty where a code has none; StandardEncoding when it uses that. None for CID-keyed or unreadable
// programs.
std::optional<std::vector<std::string>> cff_encoding(std::string_view program);

// Glyph ids of a TrueType (or OpenType) program to the characters its Unicode cmap maps to them (the
// lowest character where several share a glyph).
std::unordered_map<uint32_t, char32_t> truetype_glyph_chars(std::string_view program);

// The text with the Latin ligatures U+FB00 to U+FB06 written out as their letters ("fi" for U+FB01), as
// text extractors give them.
std::string expand_ligatures(std::string text);

// Whether a predefined CMap of a composite font has Unicode codes: UCS-2 ("Uni…-UCS2-H/V") or UTF-16
// ("Uni…-UTF16-H/V").
bool unicode_cmap(std::string_view name);

}  // namespace document_readers::pdf_fonts
