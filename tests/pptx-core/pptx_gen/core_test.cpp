/*
 * Pins colour parsing, colour arithmetic and the six-colour brand palette to exact hex values.
 * Results are compared as capital hex text, so a change in rounding by a single step shows up.
 */
#include "pptx_gen/core.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string color_hex(const pptx_gen::Color& c) { return std::string(c.as_hex()); }

}  // namespace

TEST(Color, FromHexAcceptsSixDigitsOnly) {
  // Text that is no colour gives black, which cannot be told from a real 000000. The last row is
  // two Chinese characters in six bytes, so a check of length alone would let it through.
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
  // Amounts are clamped to 0..1: 7.0 acts as 1 and gives white, and the negative amounts below
  // change nothing.
  EXPECT_EQ(color_hex(c("FF0000").lighten(7.0)), "FFFFFF");
  EXPECT_EQ(color_hex(c("808080").darken(0.5)), "404040");
  EXPECT_EQ(color_hex(c("123456").darken(-0.3)), "123456");
  EXPECT_EQ(color_hex(c("123456").darken(1.0)), "000000");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(1.0)), "808080");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(2.0)), "808080");
  EXPECT_EQ(color_hex(c("FF0000").desaturate(-1.0)), "FF0000");
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(120)), "00FF00");
  // Hue wraps around the circle, so -30 from red lands on 330 degrees.
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(-30)), "FF0080");
  EXPECT_EQ(color_hex(c("FF0000").hue_shift(720)), "FF0000");
  EXPECT_EQ(color_hex(c("808080").hue_shift(90)), "808080");  // grey has no hue to turn
}

TEST(Color, BrandChartPalette) {
  // The brand colour comes first and a greyed form of it last. For red the hues between are turned
  // by 30, -30, 150 and 180 degrees.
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
