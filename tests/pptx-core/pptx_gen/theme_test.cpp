// Theme presets chosen by style word, the theme part written byte for byte, contrast and font tables.
#include <gtest/gtest.h>

#include "pptx_gen/theme.h"

namespace {

using pptx_gen::Color;
using pptx_gen::Theme;

// A style word is matched after trimming the outer spaces, folding case and treating an underscore
// like a hyphen, so "  Launch_Premium " finds launch-premium. An inner space is not folded:
// "launch premium" misses and gets the same default as an empty or unknown word, 245BDB at 3000.
TEST(Theme, PresetChosenByStyleWord) {
  struct Case {
    const char* word;
    const char* primary;
    uint32_t title_size;
  } cases[] = {
      {"  Launch_Premium ", "1D4ED8", 3800}, {"launch-stage", "22D3EE", 3900}, {"launch_editorial", "DC2626", 3900},
      {"product", "0F766E", 3100},          {"launch", "0F766E", 3100},       {"report", "0B57D0", 3000},
      {"tech", "38BDF8", 3000},             {"DARK", "38BDF8", 3000},         {"executive-clean", "245BDB", 3000},
      {"", "245BDB", 3000},                 {"unknown", "245BDB", 3000},      {"launch premium", "245BDB", 3000},
  };
  // The size is compared along with the colour because some presets share one of the two: both
  // 38BDF8 rows and the default row have 3000.
  for (const auto& c : cases) {
    const Theme t = Theme::preset(c.word);
    EXPECT_EQ(t.primary.as_hex(), c.primary) << c.word;
    EXPECT_EQ(t.title_size, c.title_size) << c.word;
  }
}

TEST(Theme, PresetFieldsOfOneFullRow) {
  const Theme t = Theme::preset("launch-editorial");
  const char* expected[] = {"DC2626", "111827", "FACC15", "16A34A", "B91C1C",
                            "FFFFFF", "111111", "525252", "262626", "D4D4D4"};
  const Color got[] = {t.primary, t.secondary, t.highlight, t.positive, t.negative,
                       t.background, t.title, t.subtitle, t.text, t.faint};
  // The two arrays are paired by position, so a field added to one needs its value at the same
  // index in the other and a higher loop limit. The failure message is that index.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i].as_hex(), expected[i]) << i;
  const char* palette[] = {"DC2626", "111827", "FACC15", "2563EB", "16A34A", "9333EA"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(t.chart_palette[i].as_hex(), palette[i]) << i;
  // Sizes are in hundredths of a point, so 1900 is 19 pt.
  EXPECT_EQ(t.body_size, 1900u);
  EXPECT_EQ(t.subtitle_size, 1700u);
  EXPECT_EQ(t.heading_latin, "Helvetica Neue");
  EXPECT_EQ(t.heading_ea, "Songti SC");
  EXPECT_EQ(t.body_latin, "Arial");
  EXPECT_EQ(t.body_ea, "PingFang SC");
  EXPECT_EQ(t.typography_profile.slug(), "editorial-serif");
  EXPECT_EQ(Theme::preset("data").typography_profile.slug(), "technical-sans");
  EXPECT_EQ(Theme::preset("launch-stage").typography_profile.slug(), "stage-display");
}

TEST(Theme, ThemePartIsWrittenExactly) {
  const std::string expected =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="OXVANTIS">
<a:themeElements>
<a:clrScheme name="OXVANTIS">
<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>
<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>
<a:dk2><a:srgbClr val="44546A"/></a:dk2>
<a:lt2><a:srgbClr val="E7E6E6"/></a:lt2>
<a:accent1><a:srgbClr val="245BDB"/></a:accent1>
<a:accent2><a:srgbClr val="0F766E"/></a:accent2>
<a:accent3><a:srgbClr val="F59E0B"/></a:accent3>
<a:accent4><a:srgbClr val="38BDF8"/></a:accent4>
<a:accent5><a:srgbClr val="7C3AED"/></a:accent5>
<a:accent6><a:srgbClr val="DC2626"/></a:accent6>
<a:hlink><a:srgbClr val="0563C1"/></a:hlink>
<a:folHlink><a:srgbClr val="954F72"/></a:folHlink>
</a:clrScheme>
<a:fontScheme name="OXVANTIS">
<a:majorFont><a:latin typeface="Helvetica Neue"/><a:ea typeface="PingFang SC"/><a:cs typeface=""/><a:font script="Hans" typeface="PingFang SC"/></a:majorFont>
<a:minorFont><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/><a:cs typeface=""/><a:font script="Hans" typeface="PingFang SC"/></a:minorFont>
</a:fontScheme>
<a:fmtScheme name="Office">
<a:fillStyleLst>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
</a:fillStyleLst>
<a:lnStyleLst>
<a:ln w="6350" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln>
<a:ln w="12700" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln>
<a:ln w="19050" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln>
</a:lnStyleLst>
<a:effectStyleLst>
<a:effectStyle><a:effectLst/></a:effectStyle>
<a:effectStyle><a:effectLst/></a:effectStyle>
<a:effectStyle><a:effectLst/></a:effectStyle>
</a:effectStyleLst>
<a:bgFillStyleLst>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>
</a:bgFillStyleLst>
</a:fmtScheme>
</a:themeElements>
</a:theme>)";
  // The comparison covers the line breaks too, and the expected text stops right after the closing
  // theme tag, so a newline added at the end of the part would fail here.
  EXPECT_EQ(Theme::preset("").to_xml(), expected);

  // Fonts changed by the style resolution reach both font slots of their group.
  Theme t = Theme::preset("launch-editorial");
  // Only the body face changes. The heading face stays Songti SC, so a writer that filled both
  // groups from one field would fail one of the two searches below.
  t.body_ea = "Noto Sans CJK SC";
  const std::string xml = t.to_xml();
  // The searched text runs up to the closing tag of its group, which ties the match to the heading
  // fonts. Without that tag the same faces in the body group would satisfy it.
  EXPECT_NE(xml.find(R"(<a:ea typeface="Songti SC"/><a:cs typeface=""/><a:font script="Hans" typeface="Songti SC"/></a:majorFont>)"),
            std::string::npos);
  EXPECT_NE(xml.find(R"(<a:ea typeface="Noto Sans CJK SC"/><a:cs typeface=""/><a:font script="Hans" typeface="Noto Sans CJK SC"/></a:minorFont>)"),
            std::string::npos);
}

// The ratio is (lighter + 0.05) / (darker + 0.05) on relative luminance. White is 1 and black is
// 0, which gives 1.05 / 0.05 = 21, and swapping the arguments must not turn it into 1/21.
TEST(Theme, ContrastRatio) {
  const Color white = Color::from_hex("FFFFFF");
  const Color black = Color::from_hex("000000");
  EXPECT_DOUBLE_EQ(Theme::contrast_ratio(black, white), 21.0);
  EXPECT_DOUBLE_EQ(Theme::contrast_ratio(white, black), 21.0);
  EXPECT_DOUBLE_EQ(Theme::contrast_ratio(Color::from_hex("1D4ED8"), Color::from_hex("1D4ED8")), 1.0);
  // Byte 0x77 is 0.467 of full scale and becomes about 0.184 in linear light, so the ratio is 1.05
  // / 0.234, close to 4.48. In a grey the three channels are equal, so their weights do not matter
  // here.
  EXPECT_NEAR(Theme::contrast_ratio(white, Color::from_hex("777777")), 4.48, 0.005);
  // The linear segment of the curve: a channel at or below 0.04045 (byte 10).
  EXPECT_NEAR(Theme::contrast_ratio(Color::from_hex("0A0A0A"), black), (10 / 255.0 / 12.92 + 0.05) / 0.05, 1e-12);
}

// A name must match a whole table entry once case and outer white space, including the ideographic
// space U+3000, are ignored. "Microsoft YaHei Light" and a doubled inner space therefore find
// nothing. A hit returns the table's own spelling or a substitute, as STHeiti gives Heiti SC.
TEST(Theme, FontNameTables) {
  struct Case {
    const char* name;
    std::optional<std::string_view> ea, latin, any;
  } cases[] = {
      {"微软雅黑", "Microsoft YaHei", std::nullopt, "Microsoft YaHei"},
      {" ARIAL ", std::nullopt, "Arial", "Arial"},
      {"Arial", std::nullopt, "Arial", "Arial"},
      {"Microsoft YaHei Light", std::nullopt, std::nullopt, std::nullopt},
      {"Microsoft YaHei UI", "Microsoft YaHei UI", std::nullopt, "Microsoft YaHei UI"},
      {"noto sans sc", "Noto Sans CJK SC", std::nullopt, "Noto Sans CJK SC"},
      {"Noto Sans", std::nullopt, "Noto Sans", "Noto Sans"},
      {"STHeiti", "Heiti SC", std::nullopt, "Heiti SC"},
      {"\u3000思源宋体\n", "Noto Serif CJK SC", std::nullopt, "Noto Serif CJK SC"},
      {"Source Han Serif SC", "Noto Serif CJK SC", std::nullopt, "Noto Serif CJK SC"},
      {"helvetica  neue", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each name goes through all three lookups, so a row also proves that an East Asian name is
  // absent from the Latin table and the reverse. The combined lookup must return whichever of the
  // two matched.
  for (const auto& c : cases) {
    EXPECT_EQ(pptx_gen::known_ea_font(c.name), c.ea) << c.name;
    EXPECT_EQ(pptx_gen::known_latin_font(c.name), c.latin) << c.name;
    EXPECT_EQ(pptx_gen::known_font(c.name), c.any) << c.name;
  }
}

TEST(Theme, VisualSignatureFromSlug) {
  using pptx_gen::VisualSignature;
  EXPECT_EQ(VisualSignature::from_slug(" Stage "), VisualSignature::Stage);
  EXPECT_EQ(VisualSignature::from_slug("restrained"), VisualSignature::Restrained);
  EXPECT_EQ(VisualSignature::from_slug("CONTRAST"), VisualSignature::Contrast);
  EXPECT_EQ(VisualSignature::from_slug("editorial"), VisualSignature::Editorial);
  // An unknown slug gives an empty optional, unlike Theme::preset, which falls back to a default.
  // The caller has to choose its own fallback.
  EXPECT_EQ(VisualSignature::from_slug("minimal"), std::nullopt);
}

}  // namespace
