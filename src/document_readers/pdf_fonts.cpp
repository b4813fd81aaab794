/*
 * Turns the glyph names, encodings and font programs found in a PDF into characters and widths.
 * Name lookups go through sorted tables by binary search, and glyph names outside the table fall
 * back to the "uniXXXX" and "uXXXX" spellings. The Type 1 and CFF readers each give 256 glyph
 * names indexed by character code, which glyph_char or glyph_text can then turn into text, while
 * the TrueType reader goes straight from glyph ids to characters. Font bytes are read through
 * small big-endian helpers that give 0 past the end, so the binary readers test ranges themselves
 * wherever a 0 would mislead. There is no mutable shared state, and the functions can be called in
 * any order.
 */
#include "document_readers/pdf_fonts.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/text.h"

namespace document_readers::pdf_fonts {
namespace {

// Gives none for U+0000, surrogates and values above U+10FFFF as well as for bad digits. The
// callers pass four to six digits, so the 32-bit value cannot overflow.
std::optional<char32_t> pdff_hex_char(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char d : digits) {
    const int v = oxv::text::hex_digit_value(d);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(v);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Lower-case digits are refused, so "uni00e9" is not read as a code while "uni00E9" is. An empty
// view passes, which is why callers check the length first.
bool pdff_upper_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Big-endian, and 0 when either byte lies past the end; a caller that must tell a stored 0 from
// missing data has to compare the size itself.
uint32_t pdff_u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint32_t pdff_u32(std::string_view b, std::size_t at) { return (pdff_u16(b, at) << 16) | pdff_u16(b, at + 2); }

// Mappings a cmap subtable is read for at most: twice every character there is.
constexpr std::size_t kPdffCmapSteps = 2 * 0x110000;

uint32_t pdff_u8(std::string_view b, std::size_t at) { return at < b.size() ? static_cast<unsigned char>(b[at]) : 0; }

// A CFF INDEX at `at`: its items' ranges, and where it ends. None when it runs past the data.
struct PdffIndex {
  std::vector<std::pair<std::size_t, std::size_t>> items;  // start, end
  std::size_t end = 0;
};
std::optional<PdffIndex> pdff_index(std::string_view b, std::size_t at) {
  PdffIndex index;
  const uint32_t count = pdff_u16(b, at);
  // A count of 0 may only mean that the read fell off the data, so this test has to come before
  // the empty INDEX is accepted.
  if (at + 2 > b.size()) return std::nullopt;
  if (count == 0) {
    index.end = at + 2;
    return index;
  }
  const uint32_t size = pdff_u8(b, at + 2);
  if (size < 1 || size > 4) return std::nullopt;
  // Offsets count from 1, hence the "- 1": `data` is the byte before the first item. With at = 0,
  // count = 2 and size = 1 the three offsets fill bytes 3 to 5, `data` is 5, and a first offset of
  // 1 gives byte 6.
  const std::size_t offsets = at + 3, data = offsets + (count + 1) * size - 1;
  if (offsets + (count + 1) * size > b.size()) return std::nullopt;
  auto offset = [&](uint32_t i) {
    std::size_t v = 0;
    for (uint32_t k = 0; k < size; ++k) v = v << 8 | pdff_u8(b, offsets + i * size + k);
    return v;
  };
  // There is one more offset than there are items, so item i ends where item i + 1 starts and the
  // last offset gives the end of the whole INDEX.
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t start = data + offset(i), end = data + offset(i + 1);
    if (end < start || end > b.size()) return std::nullopt;
    index.items.emplace_back(start, end);
  }
  index.end = data + offset(count);
  return index;
}

}  // namespace

// The suffix is cut only at a period that is not the first character, so ".notdef" is looked up
// whole instead of becoming an empty name. The table is asked before the hexadecimal spellings.
std::optional<char32_t> glyph_char(std::string_view name) {
  // "A.sc", "f_i" and the like: the part before the first period names the glyph (ligature parts beyond
  // the first are not kept, a glyph being one character here).
  if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  const GlyphName* end = kGlyphNames + kGlyphNameCount;
  const GlyphName* found = std::lower_bound(kGlyphNames, end, name,
                                            [](const GlyphName& g, std::string_view n) { return std::string_view(g.name) < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end, so equality still has to be tested.
  if (found != end && std::string_view(found->name) == name) return found->c;
  // Several groups are accepted but just the first is used: "uni00410042" gives "A" here, while
  // glyph_text gives "AB".
  if (name.size() >= 7 && name.starts_with("uni") && (name.size() - 3) % 4 == 0 && pdff_upper_hex(name.substr(3))) {
    return pdff_hex_char(name.substr(3, 4));
  }
  if (name.size() >= 5 && name.size() <= 7 && name.front() == 'u' && pdff_upper_hex(name.substr(1))) {
    return pdff_hex_char(name.substr(1));
  }
  return std::nullopt;
}

// Splits at underscores and resolves each part, so "f_i" gives "fi". The result is all or nothing:
// one unresolved part discards what was already appended, and a caller never sees half a ligature.
std::string glyph_text(std::string_view name) {
  if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string out;
  while (!name.empty()) {
    const auto cut = name.find('_');
    const std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    // More than seven characters means at least two groups of four digits; a single "uniXXXX" is
    // left to glyph_char below.
    if (part.size() > 7 && part.starts_with("uni") && (part.size() - 3) % 4 == 0 && pdff_upper_hex(part.substr(3))) {
      for (std::size_t at = 3; at < part.size(); at += 4) {
        const auto c = pdff_hex_char(part.substr(at, 4));
        if (!c) return {};
        oxv::text::append_utf8(out, *c);
      }
      continue;
    }
    // A leading or doubled underscore makes an empty part, which counts as unknown. A trailing one
    // does not, since the loop ends once nothing is left: "f_" gives "f".
    const auto c = part.empty() ? std::nullopt : glyph_char(part);
    if (!c) return {};
    oxv::text::append_utf8(out, *c);
  }
  return out;
}

// The result points to a static table of 256 entries, some of them null. The Symbol and
// ZapfDingbats tables are not reached by name here.
const char* const* base_encoding(std::string_view name) {
  if (name == "StandardEncoding") return kStandardEncoding;
  if (name == "WinAnsiEncoding") return kWinAnsiEncoding;
  if (name == "MacRomanEncoding") return kMacRomanEncoding;
  return nullptr;
}

const StandardFontMetrics* standard_font(std::string_view base_font) {
  // Only the "+" in seventh place is checked, not the six characters before it.
  // "ABCDEF+Arial,Bold" becomes "Arial,Bold" and then, through the aliases, "Helvetica-Bold".
  if (base_font.size() > 7 && base_font[6] == '+') base_font.remove_prefix(7);
  // Names that producers write for the same fonts.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"Arial", "Helvetica"}, {"Arial,Bold", "Helvetica-Bold"}, {"Arial,BoldItalic", "Helvetica-BoldOblique"},
      {"Arial,Italic", "Helvetica-Oblique"}, {"Arial-Bold", "Helvetica-Bold"}, {"Arial-BoldItalic", "Helvetica-BoldOblique"},
      {"Arial-BoldItalicMT", "Helvetica-BoldOblique"}, {"Arial-BoldMT", "Helvetica-Bold"},
      {"Arial-Italic", "Helvetica-Oblique"}, {"Arial-ItalicMT", "Helvetica-Oblique"}, {"ArialMT", "Helvetica"},
      {"Courier,Bold", "Courier-Bold"}, {"Courier,BoldItalic", "Courier-BoldOblique"}, {"Courier,Italic", "Courier-Oblique"},
      {"CourierNew", "Courier"}, {"CourierNew,Bold", "Courier-Bold"}, {"CourierNew,BoldItalic", "Courier-BoldOblique"},
      {"CourierNew,Italic", "Courier-Oblique"}, {"CourierNewPSMT", "Courier"}, {"CourierNewPS-BoldMT", "Courier-Bold"},
      {"CourierNewPS-ItalicMT", "Courier-Oblique"}, {"CourierNewPS-BoldItalicMT", "Courier-BoldOblique"},
      {"Helvetica,Bold", "Helvetica-Bold"}, {"Helvetica,BoldItalic", "Helvetica-BoldOblique"},
      {"Helvetica,Italic", "Helvetica-Oblique"}, {"Helvetica-Italic", "Helvetica-Oblique"},
      {"Helvetica-BoldItalic", "Helvetica-BoldOblique"}, {"Times", "Times-Roman"}, {"Times,Bold", "Times-Bold"},
      {"Times,BoldItalic", "Times-BoldItalic"}, {"Times,Italic", "Times-Italic"}, {"TimesNewRoman", "Times-Roman"},
      {"TimesNewRoman,Bold", "Times-Bold"}, {"TimesNewRoman,BoldItalic", "Times-BoldItalic"},
      {"TimesNewRoman,Italic", "Times-Italic"}, {"TimesNewRomanPSMT", "Times-Roman"},
      {"TimesNewRomanPS-BoldMT", "Times-Bold"}, {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic"},
      {"TimesNewRomanPS-ItalicMT", "Times-Italic"},
  };
  // Aliases match exactly, case included, and one replacement is made at most. The replacement
  // views a string literal, so it outlives the loop.
  for (const auto& [alias, name] : kAliases) {
    if (alias == base_font) {
      base_font = name;
      break;
    }
  }
  const StandardFontMetrics* end = kStandardFonts + kStandardFontCount;
  const StandardFontMetrics* found = std::lower_bound(
      kStandardFonts, end, base_font, [](const StandardFontMetrics& f, std::string_view n) { return std::string_view(f.name) < n; });
  return found != end && std::string_view(found->name) == base_font ? found : nullptr;
}

// None means the font has no such glyph, which differs from a glyph whose width is 0. The search
// relies on the widths being sorted by name in byte order.
std::optional<double> glyph_width(const StandardFontMetrics& font, std::string_view glyph) {
  const GlyphWidth* end = font.widths + font.count;
  const GlyphWidth* found = std::lower_bound(font.widths, end, glyph,
                                             [](const GlyphWidth& g, std::string_view n) { return std::string_view(g.name) < n; });
  if (found != end && std::string_view(found->name) == glyph) return found->width;
  return std::nullopt;
}

std::optional<std::vector<std::string>> type1_encoding(std::string_view program) {
  // The clear-text part ends where the encrypted one begins.
  if (const auto eexec = program.find("eexec"); eexec != std::string_view::npos) program = program.substr(0, eexec);
  const auto at = program.find("/Encoding");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = program.substr(at + 9);
  const auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first);
  std::vector<std::string> names(256);
  if (rest.starts_with("StandardEncoding")) {
    // Codes without a glyph are null in the table, and a std::string must not be built from null,
    // so those names stay empty.
    for (int c = 0; c < 256; ++c) {
      if (kStandardEncoding[c]) names[c] = kStandardEncoding[c];
    }
    return names;
  }
  // "dup <code> /<name> put" entries up to the closing "readonly def" or "def".
  const auto end = rest.find(" def");
  // The space in " def" matters: the usual filler "/.notdef put" contains "def" without one and so
  // does not end the array early.
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  bool any = false;
  for (std::size_t pos = rest.find("dup"); pos != std::string_view::npos; pos = rest.find("dup", pos + 3)) {
    std::size_t i = pos + 3;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    std::size_t code = 0, digits = 0;
    // At most four digits are taken, which keeps the number small; a fifth digit would then stand
    // where the "/" is expected and the entry is passed over.
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && digits < 4) {
      code = code * 10 + static_cast<std::size_t>(rest[i++] - '0');
      ++digits;
    }
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (digits == 0 || code > 255 || i >= rest.size() || rest[i] != '/') continue;
    const std::size_t start = ++i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i])) && rest[i] != '/') ++i;
    // For "dup 65 /A put" this stores "A" at 65. A code given twice keeps its last name.
    names[code] = std::string(rest.substr(start, i - start));
    any = true;
  }
  if (!any) return std::nullopt;
  return names;
}

std::optional<std::vector<std::string>> cff_encoding(std::string_view b) {
  // Byte 2 of the header is the header's size, where the name INDEX starts. The top dictionary
  // INDEX and the string INDEX follow directly, so each can only be located once the one before it
  // has been read.
  const auto names = pdff_index(b, pdff_u8(b, 2));
  const auto top = names ? pdff_index(b, names->end) : std::nullopt;
  const auto strings = top ? pdff_index(b, top->end) : std::nullopt;
  if (!strings || top->items.empty()) return std::nullopt;
  // The top dictionary's charset (15), Encoding (16) and CharStrings (17) offsets; ROS (12 30) marks a
  // CID-keyed font.
  std::size_t charset = 0, encoding = 0, charstrings = 0;
  std::vector<double> operands;
  // Operands come before their operator in a dictionary, so numbers collect in `operands` until an
  // operator byte uses and clears them. Only the first font's dictionary is read.
  for (std::size_t i = top->items[0].first; i < top->items[0].second;) {
    const uint32_t b0 = pdff_u8(b, i);
    if (b0 == 28) {
      operands.push_back(static_cast<int16_t>(pdff_u16(b, i + 1)));
      i += 3;
    } else if (b0 == 29) {
      operands.push_back(static_cast<int32_t>(pdff_u32(b, i + 1)));
      i += 5;
    } else if (b0 == 30) {
      // A real number is packed in half bytes and ends at the first half byte of 15. Its value is
      // not needed by the three operators kept, but a 0 is pushed to hold its place.
      ++i;
      while (i < top->items[0].second && (pdff_u8(b, i) & 0x0F) != 0x0F && (pdff_u8(b, i) >> 4) != 0x0F) ++i;
      ++i;
      operands.push_back(0);
    } else if (b0 >= 32 && b0 <= 246) {
      // One byte covers -107 to 107: byte 139 is 0 and byte 246 is 107.
      operands.push_back(static_cast<double>(b0) - 139);
      ++i;
    } else if (b0 >= 247 && b0 <= 250) {
      // Two bytes cover 108 to 1131: 247 with 0 gives 108, and 250 with 255 gives 3 * 256 + 255 +
      // 108 = 1131. The next branch mirrors this for negative numbers.
      operands.push_back((b0 - 247.0) * 256 + pdff_u8(b, i + 1) + 108);
      i += 2;
    } else if (b0 >= 251 && b0 <= 254) {
      operands.push_back(-(b0 - 251.0) * 256 - pdff_u8(b, i + 1) - 108);
      i += 2;
    } else {
      if (b0 == 12 && pdff_u8(b, i + 1) == 30) return std::nullopt;
      // A missing or negative operand becomes 0, the same as an operator that is absent, so no
      // negative offset is converted to an unsigned one.
      const std::size_t value = operands.empty() || operands.back() < 0 ? 0 : static_cast<std::size_t>(operands.back());
      if (b0 == 15) charset = value;
      if (b0 == 16) encoding = value;
      if (b0 == 17) charstrings = value;
      operands.clear();
      // Operators that start with 12 take a second byte. It must be skipped too, or a second byte
      // of 15 to 17 would be read as one of the offsets above.
      i += b0 == 12 ? 2 : 1;
    }
  }
  std::vector<std::string> out(256);
  // Offset 0 is the predefined StandardEncoding and also the default when the operator is absent;
  // it needs no glyph data, so it is answered before CharStrings is read.
  if (encoding == 0) {
    for (int c = 0; c < 256; ++c) {
      if (kStandardEncoding[c]) out[c] = kStandardEncoding[c];
    }
    return out;
  }
  const auto glyphs = charstrings ? pdff_index(b, charstrings) : std::nullopt;
  if (!glyphs || encoding == 1) return std::nullopt;
  const std::size_t count = glyphs->items.size();
  // String ids below the standard count name built-in strings, and the rest index the font's own
  // string INDEX from 0: with 391 standard strings, id 393 is item 2. An id past both gives an
  // empty name.
  auto name = [&](uint32_t sid) -> std::string {
    if (sid < kCffStandardStringCount) return kCffStandardStrings[sid];
    const std::size_t i = sid - kCffStandardStringCount;
    if (i >= strings->items.size()) return {};
    return std::string(b.substr(strings->items[i].first, strings->items[i].second - strings->items[i].first));
  };
  // Glyph id to string id; the predefined charsets (0 to 2) are taken as ISOAdobe, whose ids are the gids.
  std::vector<uint32_t> sids(count, 0);
  for (std::size_t g = 0; g < count; ++g) sids[g] = static_cast<uint32_t>(g);
  if (charset > 2) {
    const uint32_t format = pdff_u8(b, charset);
    // Glyph 0 is .notdef and is not stored in the charset, so the list starts with glyph 1.
    std::size_t at = charset + 1, g = 1;
    while (g < count && at < b.size()) {
      if (format == 0) {
        sids[g++] = pdff_u16(b, at);
        at += 2;
      } else if (format == 1 || format == 2) {
        const uint32_t first = pdff_u16(b, at);
        const uint32_t left = format == 1 ? pdff_u8(b, at + 2) : pdff_u16(b, at + 2);
        at += format == 1 ? 3 : 4;
        // `left` does not count the first id: first = 100 and left = 2 name three glyphs, 100, 101
        // and 102.
        for (uint32_t k = 0; k <= left && g < count; ++k) sids[g++] = first + k;
      } else {
        return std::nullopt;
      }
    }
  }
  // The low seven bits choose the layout, and the high bit says that supplements follow it.
  const uint32_t format = pdff_u8(b, encoding);
  std::size_t at = encoding + 1;
  if ((format & 0x7F) == 0) {
    const uint32_t codes = pdff_u8(b, at++);
    for (uint32_t g = 1; g <= codes && g < count; ++g) out[pdff_u8(b, at++)] = name(sids[g]);
  } else if ((format & 0x7F) == 1) {
    const uint32_t ranges = pdff_u8(b, at++);
    std::size_t g = 1;
    for (uint32_t r = 0; r < ranges; ++r, at += 2) {
      const uint32_t first = pdff_u8(b, at), left = pdff_u8(b, at + 1);
      // `g` runs on across ranges, since codes are handed to glyphs in glyph order: first = 65 and
      // left = 2 give codes 65, 66 and 67 to the next three glyphs.
      for (uint32_t k = 0; k <= left && first + k < 256 && g < count; ++k) out[first + k] = name(sids[g++]);
    }
  } else {
    return std::nullopt;
  }
  // Supplements give further codes to glyphs, each a code byte and a two-byte string id. They are
  // applied last and replace a name already set. `at` must stand right after the main table here.
  if (format & 0x80) {
    const uint32_t supplements = pdff_u8(b, at++);
    for (uint32_t k = 0; k < supplements; ++k, at += 3) out[pdff_u8(b, at)] = name(pdff_u16(b, at + 1));
  }
  return out;
}

std::unordered_map<uint32_t, char32_t> truetype_glyph_chars(std::string_view font) {
  std::unordered_map<uint32_t, char32_t> out;
  const uint32_t tables = pdff_u16(font, 4);
  std::size_t cmap = 0, cmap_end = 0;
  for (uint32_t i = 0; i < tables && 12 + 16 * (i + 1) <= font.size(); ++i) {
    const std::size_t entry = 12 + 16 * i;
    if (font.substr(entry, 4) == "cmap") {
      cmap = pdff_u32(font, entry + 8);
      cmap_end = std::min<std::size_t>(font.size(), cmap + pdff_u32(font, entry + 12));
    }
  }
  // This covers a font without a cmap as well as one whose offset lies past the end, for which the
  // substr below would throw.
  if (cmap == 0 || cmap >= cmap_end) return out;
  const std::string_view table = font.substr(cmap, cmap_end - cmap);
  // The Unicode subtable: format 12 (full repertoire) before format 4 (basic plane).
  std::size_t best = 0;
  uint32_t best_format = 0;
  const uint32_t count = pdff_u16(table, 2);
  for (uint32_t i = 0; i < count && 4 + 8 * (i + 1) <= table.size(); ++i) {
    const uint32_t platform = pdff_u16(table, 4 + 8 * i), encoding = pdff_u16(table, 6 + 8 * i);
    const uint32_t offset = pdff_u32(table, 8 + 8 * i);
    if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) || offset + 4 > table.size()) continue;
    const uint32_t format = pdff_u16(table, offset);
    // A format 12 subtable replaces a format 4 one found earlier, never the reverse; among
    // subtables of the same format the first stays.
    if ((format == 12 && best_format != 12) || (format == 4 && best_format == 0)) {
      best = offset;
      best_format = format;
    }
  }
  // Overlapping segments or groups of a hostile cmap would repeat the whole character range many times.
  std::size_t budget = kPdffCmapSteps;
  // The cmap maps characters to glyphs and this inverts it. If U+0020 and U+00A0 both use glyph 3,
  // glyph 3 keeps U+0020 in whichever order they arrive.
  auto add = [&](uint32_t c, uint32_t gid) {
    if (gid == 0 || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
    auto [it, inserted] = out.emplace(gid, static_cast<char32_t>(c));
    if (!inserted && c < it->second) it->second = static_cast<char32_t>(c);
  };
  if (best_format == 4) {
    const std::string_view sub = table.substr(best);
    const uint32_t segments = pdff_u16(sub, 6) / 2;
    // Four parallel arrays of 16-bit values follow the 14-byte header, with two padding bytes
    // after the first. Two segments put `ends` at 14, `starts` at 20, `deltas` at 24 and `ranges`
    // at 28.
    const std::size_t ends = 14, starts = ends + 2 * segments + 2, deltas = starts + 2 * segments,
                      ranges = deltas + 2 * segments;
    if (ranges + 2 * segments > sub.size()) return out;
    for (uint32_t s = 0; s < segments; ++s) {
      const uint32_t end = pdff_u16(sub, ends + 2 * s), start = pdff_u16(sub, starts + 2 * s);
      const uint32_t delta = pdff_u16(sub, deltas + 2 * s), range = pdff_u16(sub, ranges + 2 * s);
      // `c` is wider than 16 bits, so a segment ending at 0xFFFF cannot wrap around. The budget is
      // shared by all segments, and what was mapped before it ran out is kept.
      for (uint32_t c = start; c <= end && c != 0xFFFF && budget > 0; ++c, --budget) {
        uint32_t gid = 0;
        if (range == 0) {
          // The delta is added modulo 65536, which lets it act as a negative number: 0x41 + 0xFFC2
          // = 0x10003 gives glyph 3.
          gid = (c + delta) & 0xFFFF;
        } else {
          // The range offset counts from its own place in the `ranges` array, hence the "ranges +
          // 2 * s". With ranges = 28, s = 1, range = 4 and the third character of the segment, the
          // glyph id is at 28 + 2 + 4 + 4 = 38.
          const std::size_t at = ranges + 2 * s + range + 2 * (c - start);
          if (at + 2 > sub.size()) break;
          gid = pdff_u16(sub, at);
          // A stored 0 means no glyph, so the delta must not turn it into a real id.
          if (gid != 0) gid = (gid + delta) & 0xFFFF;
        }
        add(c, gid);
      }
    }
  } else if (best_format == 12) {
    const std::string_view sub = table.substr(best);
    const uint32_t groups = pdff_u32(sub, 12);
    for (uint32_t g = 0; g < groups && 16 + 12 * (g + 1) <= sub.size(); ++g) {
      const uint32_t first = pdff_u32(sub, 16 + 12 * g), last = pdff_u32(sub, 20 + 12 * g);
      const uint32_t gid = pdff_u32(sub, 24 + 12 * g);
      // The order test comes first because the subtraction is unsigned. A group spanning more than
      // 0x10000 is skipped whole rather than cut, and later groups are still read.
      if (last < first || last > 0x10FFFF || last - first > 0x10000) continue;
      for (uint32_t c = first; c <= last && budget > 0; ++c, --budget) add(c, gid + (c - first));
    }
  }
  return out;
}

std::string expand_ligatures(std::string text) {
  static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  // U+FB00 to U+FB06 are EF AC 80 to EF AC 86 in UTF-8.
  std::size_t at = text.find("\xEF\xAC");
  if (at == std::string::npos) return text;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos && at + 2 < text.size(); at = text.find("\xEF\xAC", at + 1)) {
    const auto last = static_cast<unsigned char>(text[at + 2]);
    // Other characters that share the first two bytes are left alone; `from` does not move, so
    // they are copied with the next run of plain text.
    if (last < 0x80 || last > 0x86) continue;
    out.append(text, from, at - from);
    out += kLetters[last - 0x80];
    // Both positions step past the three-byte ligature, as the loop searches on from at + 1. In
    // "o", U+FB03, "ce" the last byte is 0x83, which picks "ffi" and gives "office".
    from = at + 3;
    at += 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Both ends of the name must match: "UniGB-UCS2-H" qualifies, while "UniJIS-UTF8-H" and
// "Identity-H" do not.
bool unicode_cmap(std::string_view name) {
  return name.starts_with("Uni") && (name.ends_with("-UCS2-H") || name.ends_with("-UCS2-V") ||
                                     name.ends_with("-UTF16-H") || name.ends_with("-UTF16-V"));
}

}  // namespace document_readers::pdf_fonts
