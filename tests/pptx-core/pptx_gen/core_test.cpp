#include "pptx_gen/core.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string color_hex(const pptx_gen::Color& c) { return std::string(c.as_hex()); }

}  // namespace

TEST(Color, FromHexAcceptsSixDigitsOnly) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {{"#1a2b3c", "1A2B3C"}, {"1D4ED8", "1D4ED8"}, {"ffffff", "FFFFFF"}, {"1a2b3", "000000"},
               {"##112233", "000000"}, {"GG0000", "000000"}, {"", "000000"}, {"#", "000000"},
               {"1a2b3c4", "000000"}, {" 1a2b3c", "000000"}, {"\xE4\xB8\xAD\xE6\x96\x87", "000000"}};
  for (const auto& c : cases) EXPECT_EQ(color_hex(pptx_gen::Color::from_hex(c.text)), c.hex) << c.text;
  EXPECT_EQ(color_hex(pptx_gen::Color()), "000000");
}

TEST(Color, Arithmetic) {
  auto c = [](const char* h) { return pptx_gen::Color::from_hex(h); };
  EXPECT_EQ(color_hex(c("000000").lighten(0.5)), "808080");  // 127.5 rounds away from zero
  EXPECT_EQ(color_hex(c("FF0000").lighten(0.5)), "FF8080");
  EXPECT_EQ(color_hex(c("FF0000").lighten(7.0)), "FFFFFF");
  EXPECT_EQ(color_hex(c("808080").darken(0.5)), "404040");
  EXPECT_EQ(color_hex(c("123456").darken(-0.3)), "123456");
  EXPECT_EQ(color_hex(c("123456").darken(1.0)), "000000");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(1.0)), "808080");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(2.0)), "808080");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(-1.0)), "FF0000");
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(120)), "00FF00");
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(-30)), "FF0080");
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(720)), "FF0000");
  EXPECT_EQ(color_hex(c("808080").hue_shift(90)), "808080");  // grey has no hue to turn
}

TEST(Color, BrandChartPalette) {
  struct Case {
    const char* brand;
    std::array<const char*, 6> palette;
  } cases[] = {{"1F6FEB", {"1F6FEB", "351FEB", "1FD5EB", "EB351F", "EB9B1F", "B0B5BC"}},
               {"FF0000", {"FF0000", "FF8000", "FF0080", "00FF80", "00FFFF", "BAABAB"}}};
  for (const auto& c : cases) {
    auto palette = pptx_gen::brand_chart_palette(pptx_gen::Color::from_hex(c.brand));
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(color_hex(palette[i]), c.palette[i]) << c.brand << " #" << i;
  }
}

TEST(XmlEscape, ReplacesTheFiveCharactersOnly) {
  EXPECT_EQ(pptx_gen::xml_escape(R"(a<b & "c" 'd'> 中文)"),
            "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt; 中文");
  // Not idempotent: an escaped text escaped again escapes its own entities.
  EXPECT_EQ(pptx_gen::xml_escape(pptx_gen::xml_escape("&")), "&amp;amp;");
  EXPECT_EQ(pptx_gen::xml_escape(""), "");
}

TEST(XmlEscape, DropsCharactersXmlCannotCarry) {
  // A vertical tab pasted from a word processor, the other C0 controls, U+FFFE and U+FFFF go; tab, line
  // feed, carriage return and the neighbours of the two non-characters stay.
  EXPECT_EQ(pptx_gen::xml_escape(std::string("a\x0b\x01\x00" "b\x1f\x0c", 7) + "\tc\nd\re"), "ab\tc\nd\re");
  EXPECT_EQ(pptx_gen::xml_escape("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");
  EXPECT_EQ(pptx_gen::xml_escape("\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBE"), "\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBE");
  EXPECT_EQ(pptx_gen::xml_escape("\xEF\xBF"), "\xEF\xBF");
}

// Appending escapes onto what is already there, exactly as xml_escape would give it.
TEST(XmlEscape, AppendedEscapeMatchesTheEscapedCopy) {
  for (bool quotes : {true, false}) {
    for (std::string_view text : {std::string_view(R"(a<b & "c" 'd'> 中文)"), std::string_view("\x01<\xEF\xBF\xBE>\x02"),
                                  std::string_view("plain"), std::string_view("")}) {
      std::string out = "<a:t>";
      pptx_gen::append_xml_escaped(out, text, quotes);
      EXPECT_EQ(out, "<a:t>" + pptx_gen::xml_escape(text, quotes)) << text << " quotes " << quotes;
    }
  }
  EXPECT_EQ(pptx_gen::xml_escape(R"("x" 'y' <z>)", false), R"("x" 'y' &lt;z&gt;)");
}
