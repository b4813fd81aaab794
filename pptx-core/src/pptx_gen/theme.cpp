/*
 * Turns a style word into a complete Theme and serialises that theme as DrawingML, and maps
 * loosely typed names to fixed values. A word is trimmed and lower-cased, matched to a constant
 * row of literals, and the row is then copied field by field into a Theme whose colours are parsed
 * at that moment. The font lookups go through the same normalisation, against two alias tables.
 * Nothing here holds mutable state: rows and tables are constants, so calls can come in any order,
 * and the returned font names stay valid for the whole run.
 */
#include "pptx_gen/theme.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "common/text.h"

namespace pptx_gen {

namespace {

// Both the preset words and the font aliases are compared after this step, so the literals they
// are compared with must themselves be lower-case and free of outer spaces, or they could never
// match.
std::string theme_normalised_word(std::string_view word) { return oxv::text::ascii_lower(oxv::text::trim(word)); }

bool theme_word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Rows are filled by position, and the first ten members are all plain strings, so two colours
// swapped in a row still compile and only show up as a wrong look. Sizes are hundredths of a
// point: 3800 is 38 pt. Colours are six hex digits without a leading "#".
struct ThemePresetRow {
  const char* primary;
  const char* secondary;
  const char* highlight;
  const char* positive;
  const char* negative;
  const char* background;
  const char* title;
  const char* subtitle;
  const char* text;
  const char* faint;
  std::array<const char*, 6> palette;
  uint32_t title_size;
  uint32_t body_size;
  uint32_t subtitle_size;
  const char* heading_ea;
  TypographyProfile profile;
};

constexpr ThemePresetRow kThemeLaunchPremium = {
    "1D4ED8", "16A34A", "F59E0B", "15803D", "DC2626", "F7F8FA", "111827", "4B5563", "1F2937", "CBD5E1",
    {"1D4ED8", "16A34A", "F59E0B", "06B6D4", "7C3AED", "E11D48"}, 3800, 2000, 1800, "PingFang SC",
    TypographyProfile::ModernSans};
constexpr ThemePresetRow kThemeLaunchStage = {
    "22D3EE", "2563EB", "FBBF24", "4ADE80", "FB7185", "09090B", "FAFAFA", "A1A1AA", "E4E4E7", "3F3F46",
    {"22D3EE", "FBBF24", "2563EB", "4ADE80", "A78BFA", "FB7185"}, 3900, 2000, 1800, "PingFang SC",
    TypographyProfile::StageDisplay};
constexpr ThemePresetRow kThemeLaunchEditorial = {
    "DC2626", "111827", "FACC15", "16A34A", "B91C1C", "FFFFFF", "111111", "525252", "262626", "D4D4D4",
    {"DC2626", "111827", "FACC15", "2563EB", "16A34A", "9333EA"}, 3900, 1900, 1700, "Songti SC",
    TypographyProfile::EditorialSerif};
constexpr ThemePresetRow kThemeProductLaunch = {
    "0F766E", "2563EB", "F59E0B", "16A34A", "DC2626", "F8FAFC", "0F172A", "475569", "334155", "94A3B8",
    {"0F766E", "2563EB", "F59E0B", "06B6D4", "7C3AED", "E11D48"}, 3100, 1800, 1600, "PingFang SC",
    TypographyProfile::ModernSans};
constexpr ThemePresetRow kThemeDataReport = {
    "0B57D0", "0F766E", "F59E0B", "15803D", "DC2626", "F8FAFC", "111827", "6B7280", "1F2937", "94A3B8",
    {"0B57D0", "0F766E", "F59E0B", "38BDF8", "7C3AED", "DC2626"}, 3000, 1700, 1500, "PingFang SC",
    TypographyProfile::TechnicalSans};
constexpr ThemePresetRow kThemeDarkTech = {
    "38BDF8", "818CF8", "FBBF24", "4ADE80", "FB7185", "0B1220", "F8FAFC", "94A3B8", "D1D5DB", "64748B",
    {"38BDF8", "818CF8", "FBBF24", "4ADE80", "C084FC", "FB7185"}, 3000, 1800, 1600, "PingFang SC",
    TypographyProfile::TechnicalSans};
constexpr ThemePresetRow kThemeDefault = {
    "245BDB", "0F766E", "F59E0B", "15803D", "DC2626", "FFFFFF", "111827", "64748B", "334155", "94A3B8",
    {"245BDB", "0F766E", "F59E0B", "38BDF8", "7C3AED", "DC2626"}, 3000, 1800, 1600, "PingFang SC",
    TypographyProfile::ModernSans};

// Returns a reference to a namespace-level constant, so callers may keep it. Matching is on the
// whole word: " Dark " finds the dark-tech row, while "darker" falls through to the default. Each
// word belongs to one row only, so the order of the tests does not affect the result.
const ThemePresetRow& theme_row_for(std::string_view style_word) {
  const std::string w = theme_normalised_word(style_word);
  if (theme_word_in(w, {"launch-premium", "launch_premium"})) return kThemeLaunchPremium;
  if (theme_word_in(w, {"launch-stage", "launch_stage"})) return kThemeLaunchStage;
  if (theme_word_in(w, {"launch-editorial", "launch_editorial"})) return kThemeLaunchEditorial;
  if (theme_word_in(w, {"product-launch", "product_launch", "product", "launch"})) return kThemeProductLaunch;
  if (theme_word_in(w, {"data-report", "data_report", "data", "report"})) return kThemeDataReport;
  if (theme_word_in(w, {"dark-tech", "dark_tech", "dark", "tech"})) return kThemeDarkTech;
  return kThemeDefault;
}

// Undoes the sRGB transfer curve for one channel of 0 to 255. Byte 10 gives 0.0392, below the
// 0.04045 knee, and is divided by 12.92 to about 0.0030; byte 11 gives 0.0431 and takes the power
// branch.
double theme_linear_channel(int byte) {
  const double x = byte / 255.0;
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

// Relative luminance, from 0 for black to 1 for white, since the three weights add up to 1. It
// reads hex digits at offsets 0, 2 and 4, two per channel, so the text must hold at least six
// digits; "FF" becomes 15 * 16 + 15 = 255.
double theme_luminance(const Color& c) {
  const std::string_view hex = c.as_hex();
  auto channel = [&](size_t at) {
    return theme_linear_channel(oxv::text::hex_digit_value(hex[at]) * 16 + oxv::text::hex_digit_value(hex[at + 1]));
  };
  return 0.2126 * channel(0) + 0.7152 * channel(2) + 0.0722 * channel(4);
}

using FontAlias = std::pair<std::string_view, std::string_view>;

// Left is the normalised key, right the family name handed back. Several keys may share one
// family, as the Chinese and Latin spellings do. A canonical name needs its own lower-case key to
// be recognised: "Heiti SC" is found through "heiti sc", not through the right-hand column.
constexpr FontAlias kEaFontAliases[] = {
    {"pingfang sc", "PingFang SC"},
    {"苹方", "PingFang SC"},
    {"microsoft yahei", "Microsoft YaHei"},
    {"微软雅黑", "Microsoft YaHei"},
    {"microsoft yahei ui", "Microsoft YaHei UI"},
    {"source han sans sc", "Source Han Sans SC"},
    {"思源黑体", "Source Han Sans SC"},
    {"noto sans cjk sc", "Noto Sans CJK SC"},
    {"noto sans sc", "Noto Sans CJK SC"},
    {"simhei", "SimHei"},
    {"黑体", "SimHei"},
    {"hiragino sans gb", "Hiragino Sans GB"},
    {"冬青黑体", "Hiragino Sans GB"},
    {"stheiti", "Heiti SC"},
    {"heiti sc", "Heiti SC"},
    {"dengxian", "DengXian"},
    {"等线", "DengXian"},
    {"simsun", "SimSun"},
    {"宋体", "SimSun"},
    {"songti sc", "Songti SC"},
    {"noto serif cjk sc", "Noto Serif CJK SC"},
    {"source han serif sc", "Noto Serif CJK SC"},
    {"思源宋体", "Noto Serif CJK SC"},
};

constexpr FontAlias kLatinFontAliases[] = {
    {"arial", "Arial"},
    {"aptos", "Aptos"},
    {"aptos display", "Aptos Display"},
    {"calibri", "Calibri"},
    {"helvetica", "Helvetica"},
    {"helvetica neue", "Helvetica Neue"},
    {"liberation sans", "Liberation Sans"},
    {"noto sans", "Noto Sans"},
};

// Taking the array by reference keeps its length, so both tables share one scan. The result views
// a literal in the table rather than the local key, and so outlives this call.
template <size_t N>
std::optional<std::string_view> theme_font_lookup(const FontAlias (&table)[N], std::string_view name) {
  const std::string key = theme_normalised_word(name);
  for (const auto& [alias, canonical] : table)
    if (alias == key) return canonical;
  return std::nullopt;
}

}  // namespace

std::string_view TypographyProfile::slug() const {
  switch (value_) {
    case TypographyProfile::ModernSans: return "modern-sans";
    case TypographyProfile::StageDisplay: return "stage-display";
    case TypographyProfile::EditorialSerif: return "editorial-serif";
    case TypographyProfile::TechnicalSans: return "technical-sans";
  }
  // Reached only when the stored value is none of the four enumerators, which a cast can produce.
  // A new enumerator needs its own case above, or it reports this slug.
  return "modern-sans";
}

// An unknown word gives an empty result instead of a default, unlike Theme::preset, so the caller
// can tell a typing error from a real choice.
std::optional<VisualSignature> VisualSignature::from_slug(std::string_view word) {
  const std::string w = theme_normalised_word(word);
  if (w == "restrained") return Restrained;
  if (w == "contrast") return Contrast;
  if (w == "editorial") return Editorial;
  if (w == "stage") return Stage;
  return std::nullopt;
}

// Only the East Asian heading font comes from the row; the other three typefaces are the same for
// every preset. A Theme field added later must be set here too, or it keeps its default value in
// all presets.
Theme Theme::preset(std::string_view style_word) {
  const ThemePresetRow& row = theme_row_for(style_word);
  Theme t;
  t.heading_latin = "Helvetica Neue";
  t.heading_ea = row.heading_ea;
  t.body_latin = "Arial";
  t.body_ea = "PingFang SC";
  for (size_t i = 0; i < t.chart_palette.size(); ++i) t.chart_palette[i] = Color::from_hex(row.palette[i]);
  t.title_size = row.title_size;
  t.body_size = row.body_size;
  t.subtitle_size = row.subtitle_size;
  t.primary = Color::from_hex(row.primary);
  t.secondary = Color::from_hex(row.secondary);
  t.highlight = Color::from_hex(row.highlight);
  t.positive = Color::from_hex(row.positive);
  t.negative = Color::from_hex(row.negative);
  t.background = Color::from_hex(row.background);
  t.title = Color::from_hex(row.title);
  t.subtitle = Color::from_hex(row.subtitle);
  t.text = Color::from_hex(row.text);
  t.faint = Color::from_hex(row.faint);
  t.typography_profile = row.profile;
  return t;
}

// Taking the larger luminance as numerator makes the argument order irrelevant. White on black
// gives 1.05 / 0.05 = 21, equal colours give 1, and the added 0.05 keeps the divisor above zero
// for black.
double Theme::contrast_ratio(const Color& a, const Color& b) {
  const double la = theme_luminance(a);
  const double lb = theme_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Only the chart palette and the four typefaces vary in this text. Role colours, sizes and the
// typography profile are not written, so shapes that need them must be given them directly.
// Element order follows the DrawingML schema, which fixes the sequence within the colour, font and
// format schemes.
std::string Theme::to_xml() const {
  std::string out;
  out.reserve(4096);
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)");
  line(R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="OXVANTIS">)");
  line("<a:themeElements>");
  line(R"(<a:clrScheme name="OXVANTIS">)");
  line(R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)");
  line(R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)");
  line(R"(<a:dk2><a:srgbClr val="44546A"/></a:dk2>)");
  line(R"(<a:lt2><a:srgbClr val="E7E6E6"/></a:lt2>)");
  // The palette index is zero-based and the accent names start at 1, so entry 0 becomes accent1
  // and entry 5 accent6. The schema wants exactly these six, which ties the array length to this
  // loop.
  for (size_t i = 0; i < chart_palette.size(); ++i)
    line(fmt::format(R"(<a:accent{0}><a:srgbClr val="{1}"/></a:accent{0}>)", i + 1, chart_palette[i].as_hex()));
  line(R"(<a:hlink><a:srgbClr val="0563C1"/></a:hlink>)");
  line(R"(<a:folHlink><a:srgbClr val="954F72"/></a:folHlink>)");
  line("</a:clrScheme>");
  line(R"(<a:fontScheme name="OXVANTIS">)");
  line(fmt::format(R"(<a:majorFont><a:latin typeface="{}"/><a:ea typeface="{}"/><a:cs typeface=""/><a:font script="Hans" typeface="{}"/></a:majorFont>)",
                   heading_latin, heading_ea, heading_ea));
  line(fmt::format(R"(<a:minorFont><a:latin typeface="{}"/><a:ea typeface="{}"/><a:cs typeface=""/><a:font script="Hans" typeface="{}"/></a:minorFont>)",
                   body_latin, body_ea, body_ea));
  line("</a:fontScheme>");
  // "phClr" stands for the colour given by the shape that refers to the style. The format scheme
  // needs at least three entries in each of its four lists, hence the repeated fills and empty
  // effects.
  constexpr std::string_view kSolid = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
  line(R"(<a:fmtScheme name="Office">)");
  line("<a:fillStyleLst>");
  for (int i = 0; i < 3; ++i) line(kSolid);
  line("</a:fillStyleLst>");
  line("<a:lnStyleLst>");
  // Line widths are in EMU at 12700 to the point: 0.5, 1 and 1.5 pt.
  for (int w : {6350, 12700, 19050})
    line(fmt::format(R"(<a:ln w="{}" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln>)",
                     w));
  line("</a:lnStyleLst>");
  line("<a:effectStyleLst>");
  for (int i = 0; i < 3; ++i) line("<a:effectStyle><a:effectLst/></a:effectStyle>");
  line("</a:effectStyleLst>");
  line("<a:bgFillStyleLst>");
  for (int i = 0; i < 3; ++i) line(kSolid);
  line("</a:bgFillStyleLst>");
  line("</a:fmtScheme>");
  line("</a:themeElements>");
  out += "</a:theme>";
  return out;
}

std::optional<std::string_view> known_ea_font(std::string_view name) { return theme_font_lookup(kEaFontAliases, name); }

std::optional<std::string_view> known_latin_font(std::string_view name) {
  return theme_font_lookup(kLatinFontAliases, name);
}

// No key occurs in both tables, so the order matters only once an alias is added to both.
std::optional<std::string_view> known_font(std::string_view name) {
  if (auto ea = known_ea_font(name)) return ea;
  return known_latin_font(name);
}

}  // namespace pptx_gen
