#include "document_readers/pdf_fonts.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/text.h"

namespace agent::tools::document::pdf_fonts {
namespace {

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

bool pdff_upper_hex(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

uint32_t pdff_u16(std::string_view b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

uint32_t pdff_u32(std::string_view b, std::size_t at) { return (pdff_u16(b, at) << 16) | pdff_u16(b, at + 2); }

}  // namespace

std::optional<char32_t> glyph_char(std::string_view name) {
  // "A.sc", "f_i" and the like: the part before the first period names the glyph (ligature parts beyond
  // the first are not kept, a glyph being one character here).
  if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  const GlyphName* end = kGlyphNames + kGlyphNameCount;
  const GlyphName* found = std::lower_bound(kGlyphNames, end, name,
                                            [](const GlyphName& g, std::string_view n) { return std::string_view(g.name) < n; });
  if (found != end && std::string_view(found->name) == name) return found->c;
  if (name.size() >= 7 && name.starts_with("uni") && (name.size() - 3) % 4 == 0 && pdff_upper_hex(name.substr(3))) {
    return pdff_hex_char(name.substr(3, 4));
  }
  if (name.size() >= 5 && name.size() <= 7 && name.front() == 'u' && pdff_upper_hex(name.substr(1))) {
    return pdff_hex_char(name.substr(1));
  }
  return std::nullopt;
}

std::string glyph_text(std::string_view name) {
  if (const auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string out;
  while (!name.empty()) {
    const auto cut = name.find('_');
    const std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    if (part.size() > 7 && part.starts_with("uni") && (part.size() - 3) % 4 == 0 && pdff_upper_hex(part.substr(3))) {
      for (std::size_t at = 3; at < part.size(); at += 4) {
        const auto c = pdff_hex_char(part.substr(at, 4));
        if (!c) return {};
        oxv::text::append_utf8(out, *c);
      }
      continue;
    }
    const auto c = part.empty() ? std::nullopt : glyph_char(part);
    if (!c) return {};
    oxv::text::append_utf8(out, *c);
  }
  return out;
}

const char* const* base_encoding(std::string_view name) {
  if (name == "StandardEncoding") return kStandardEncoding;
  if (name == "WinAnsiEncoding") return kWinAnsiEncoding;
  if (name == "MacRomanEncoding") return kMacRomanEncoding;
  return nullptr;
}

const StandardFontMetrics* standard_font(std::string_view base_font) {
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
    for (int c = 0; c < 256; ++c) {
      if (kStandardEncoding[c]) names[c] = kStandardEncoding[c];
    }
    return names;
  }
  // "dup <code> /<name> put" entries up to the closing "readonly def" or "def".
  const auto end = rest.find(" def");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  bool any = false;
  for (std::size_t pos = rest.find("dup"); pos != std::string_view::npos; pos = rest.find("dup", pos + 3)) {
    std::size_t i = pos + 3;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    std::size_t code = 0, digits = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && digits < 4) {
      code = code * 10 + static_cast<std::size_t>(rest[i++] - '0');
      ++digits;
    }
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (digits == 0 || code > 255 || i >= rest.size() || rest[i] != '/') continue;
    const std::size_t start = ++i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i])) && rest[i] != '/') ++i;
    names[code] = std::string(rest.substr(start, i - start));
    any = true;
  }
  if (!any) return std::nullopt;
  return names;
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
    if ((format == 12 && best_format != 12) || (format == 4 && best_format == 0)) {
      best = offset;
      best_format = format;
    }
  }
  auto add = [&](uint32_t c, uint32_t gid) {
    if (gid == 0 || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
    auto [it, inserted] = out.emplace(gid, static_cast<char32_t>(c));
    if (!inserted && c < it->second) it->second = static_cast<char32_t>(c);
  };
  if (best_format == 4) {
    const std::string_view sub = table.substr(best);
    const uint32_t segments = pdff_u16(sub, 6) / 2;
    const std::size_t ends = 14, starts = ends + 2 * segments + 2, deltas = starts + 2 * segments,
                      ranges = deltas + 2 * segments;
    if (ranges + 2 * segments > sub.size()) return out;
    for (uint32_t s = 0; s < segments; ++s) {
      const uint32_t end = pdff_u16(sub, ends + 2 * s), start = pdff_u16(sub, starts + 2 * s);
      const uint32_t delta = pdff_u16(sub, deltas + 2 * s), range = pdff_u16(sub, ranges + 2 * s);
      for (uint32_t c = start; c <= end && c != 0xFFFF; ++c) {
        uint32_t gid = 0;
        if (range == 0) {
          gid = (c + delta) & 0xFFFF;
        } else {
          const std::size_t at = ranges + 2 * s + range + 2 * (c - start);
          if (at + 2 > sub.size()) break;
          gid = pdff_u16(sub, at);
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
      if (last < first || last > 0x10FFFF || last - first > 0x10000) continue;
      for (uint32_t c = first; c <= last; ++c) add(c, gid + (c - first));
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
    if (last < 0x80 || last > 0x86) continue;
    out.append(text, from, at - from);
    out += kLetters[last - 0x80];
    from = at + 3;
    at += 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

bool unicode_cmap(std::string_view name) {
  return name.starts_with("Uni") && (name.ends_with("-UCS2-H") || name.ends_with("-UCS2-V") ||
                                     name.ends_with("-UTF16-H") || name.ends_with("-UTF16-V"));
}

}  // namespace agent::tools::document::pdf_fonts
