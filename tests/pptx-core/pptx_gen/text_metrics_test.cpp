/*
 * Fixes the numbers and break rules of the text estimator, from single character widths up to
 * whole paragraphs laid out in a box. The tests use a size of 10 points, so a width of 0.52 em
 * reads as 5.2 points and the expected line widths can be added up by hand. Layout cases compare
 * the text of the lines first and then, where it matters, their widths and the hanging flag.
 */
#include "pptx_gen/text_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

pptx_gen::TextLayoutStyle tm_style(double size, pptx_gen::TextRole role = pptx_gen::TextRole::Body,
                                   bool bold = false) {
  // The spacing of 1.2 is what makes the expected line height 12 points at size 10.
  pptx_gen::TextLayoutStyle style;
  style.size_pt = size;
  style.line_spacing = 1.2;
  style.role = role;
  style.bold = bold;
  return style;
}

std::vector<std::string> tm_texts(const pptx_gen::TextLayout& layout) {
  std::vector<std::string> out;
  for (const auto& line : layout.lines) out.push_back(line.text);
  return out;
}

// Counts copies of the piece, not bytes; one ideograph takes three bytes in UTF-8.
std::string tm_repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(TextMetrics, CharacterWidthTable) {
  struct Case { char32_t c; double em; } cases[] = {
      {U'\t', 1.32}, {U'\u3000', 1.0}, {U'中', 1.0}, {U'。', 1.0}, {U' ', 0.33}, {U'\u00A0', 0.33},
      {U'I', 0.3}, {U'M', 0.86}, {U'W', 0.86}, {U'A', 0.66}, {U'i', 0.3}, {U't', 0.3}, {U'm', 0.8},
      {U'f', 0.52}, {U'r', 0.52}, {U'7', 0.56}, {U'-', 0.45}, {U'_', 0.45}, {U'!', 0.34}, {U'~', 0.34},
      {U'\u0301', 0.0}, {U'é', 0.9}, {U'Ж', 0.9}, {U'\u3200', 0.9}, {U'\x01', 0.9}};
  for (const auto& c : cases) {
    // The code point is printed as a number because several of these characters are invisible.
    EXPECT_DOUBLE_EQ(pptx_gen::estimate_char_width(c.c, false, 10.0), 10.0 * c.em) << int(c.c);
  }
  // Bold widens a character by 2.5 percent: 5.2 points become 5.33.
  EXPECT_DOUBLE_EQ(pptx_gen::estimate_char_width(U'a', true, 10.0), 10.0 * 0.52 * 1.025);
}

TEST(TextMetrics, EastAsianClassAndUnwrappedWidth) {
  EXPECT_TRUE(pptx_gen::contains_east_asian("abc 中"));
  EXPECT_TRUE(pptx_gen::contains_east_asian("\xEF\xBC\x81"));  // full-width !
  EXPECT_FALSE(pptx_gen::contains_east_asian("abc \xE3\x88\x80"));  // U+3200 is outside the class
  EXPECT_FALSE(pptx_gen::contains_east_asian("\xFF\xFE"));
  auto style = tm_style(10.0);
  EXPECT_DOUBLE_EQ(pptx_gen::measure_unwrapped_width("", style), 0.0);
  EXPECT_DOUBLE_EQ(pptx_gen::measure_unwrapped_width("ab\n中文 ", style), 23.3);
  // An opening bracket may not end a line and a full stop may not begin one. A change between
  // Latin and Chinese text allows a break, as does a slash, but the inside of a word does not.
  EXPECT_FALSE(pptx_gen::can_break_between(U'(', U'中'));
  EXPECT_FALSE(pptx_gen::can_break_between(U'中', U'。'));
  EXPECT_TRUE(pptx_gen::can_break_between(U'a', U'中'));
  EXPECT_TRUE(pptx_gen::can_break_between(U'/', U'a'));
  EXPECT_FALSE(pptx_gen::can_break_between(U'a', U'b'));
}

TEST(TextMetrics, ParagraphsAndBlankText) {
  // An empty line between paragraphs is kept, while one holding only spaces is dropped. A final
  // newline adds an empty line, and spaces and the carriage return at the ends of a line are
  // trimmed.
  struct Case { std::string text; std::vector<std::string> lines; } cases[] = {
      {"", {""}}, {"    ", {""}}, {"a\n\nb", {"a", "", "b"}}, {"a\n", {"a", ""}},
      {"a\n   \nb", {"a", "b"}}, {"  a \r\nb", {"a", "b"}}};
  for (const auto& c : cases) {
    auto layout = pptx_gen::layout_text(c.text, tm_style(10.0), 200.0, 0.0);
    EXPECT_EQ(tm_texts(layout), c.lines) << c.text;
  }
  auto layout = pptx_gen::layout_text("x", tm_style(10.0), 100.0, 14.4);
  EXPECT_DOUBLE_EQ(layout.line_height_pt, 12.0);
  // The last argument is taken off the box width: 100 - 14.4.
  EXPECT_DOUBLE_EQ(layout.max_width_pt, 85.6);
  // Width never below one em; CJK text is capped by role.
  EXPECT_DOUBLE_EQ(pptx_gen::layout_text("x", tm_style(10.0), 5.0, 0.0).max_width_pt, 10.0);
  // The box is far wider than the cap, so the role alone decides the result.
  EXPECT_DOUBLE_EQ(
      pptx_gen::layout_text("中", tm_style(10.0, pptx_gen::TextRole::Title), 900.0, 0.0).max_width_pt,
      220.0);
  EXPECT_DOUBLE_EQ(
      pptx_gen::layout_text("中", tm_style(10.0, pptx_gen::TextRole::Caption), 900.0, 0.0).max_width_pt,
      340.0);
}

TEST(TextMetrics, LatinWordsBreakAtSpaces) {
  auto layout = pptx_gen::layout_text("Hello world", tm_style(10.0), 40.0, 0.0);
  ASSERT_EQ(tm_texts(layout), (std::vector<std::string>{"Hello", "world"}));
  // The space at the break belongs to neither line. With it the text would need 23 + 3.3 + 26.6 =
  // 52.9 points, more than the 40 there are.
  EXPECT_DOUBLE_EQ(layout.lines[0].width_pt, 23.0);
  EXPECT_DOUBLE_EQ(layout.lines[1].width_pt, 26.6);
  EXPECT_FALSE(layout.lines[0].hanging);

  // A URL wider than the box stays whole; a long word moves to the next line whole.
  std::string url = "https://example.com/a/very/long/path?query=value";
  layout = pptx_gen::layout_text(url, tm_style(10.0), 60.0, 0.0);
  ASSERT_EQ(tm_texts(layout), std::vector<std::string>{url});
  EXPECT_GT(layout.lines[0].width_pt, 60.0);
  layout = pptx_gen::layout_text("abc abcdefghijklm", tm_style(10.0), 50.0, 0.0);
  EXPECT_EQ(tm_texts(layout), (std::vector<std::string>{"abc", "abcdefghijklm"}));
}

TEST(TextMetrics, CjkBreakingRules) {
  // Eleven ideographs: a one-character last line is avoided, giving 7 + 4.
  auto layout = pptx_gen::layout_text(tm_repeat("中", 11), tm_style(10.0), 100.0, 0.0);
  // Ten ideographs fill the 100 points exactly, so plain filling would give 10 + 1.
  ASSERT_EQ(tm_texts(layout), (std::vector<std::string>{tm_repeat("中", 7), tm_repeat("中", 4)}));
  EXPECT_DOUBLE_EQ(layout.lines[0].width_pt, 70.0);
  EXPECT_DOUBLE_EQ(layout.lines[1].width_pt, 40.0);

  // A full-width stop cannot hang (a whole em) nor begin a line.
  layout = pptx_gen::layout_text(tm_repeat("中", 10) + "。", tm_style(10.0), 100.0, 0.0);
  // The stop would bring the line to 110 points. It moves down together with four ideographs, so
  // it neither starts a line nor stands nearly alone.
  EXPECT_EQ(tm_texts(layout), (std::vector<std::string>{tm_repeat("中", 6), tm_repeat("中", 4) + "。"}));

  // An ASCII comma or stop at the overflow point hangs.
  for (std::string mark : {",", "."}) {
    layout = pptx_gen::layout_text(tm_repeat("中", 10) + mark + tm_repeat("中", 10), tm_style(10.0),
                                   100.0, 0.0);
    ASSERT_GE(layout.lines.size(), 2u);
    EXPECT_EQ(layout.lines[0].text, tm_repeat("中", 10) + mark);
    EXPECT_TRUE(layout.lines[0].hanging);
    // The hanging mark is part of the width, so a hanging line may exceed the box: 100 + 3.4.
    EXPECT_DOUBLE_EQ(layout.lines[0].width_pt, 103.4);
  }

  // Opening punctuation does not end a line.
  layout = pptx_gen::layout_text(tm_repeat("中", 9) + "《书名》" + tm_repeat("中", 10), tm_style(10.0),
                                 100.0, 0.0);
  // The opening mark would fit as the tenth character but would then end the line, so it moves
  // down with its title.
  EXPECT_EQ(layout.lines[0].text, tm_repeat("中", 9));
  // rfind with position 0 tests only for a prefix, since it cannot match further on.
  EXPECT_EQ(layout.lines[1].text.rfind("《书名》", 0), 0u);
  // A short last line is pulled back only as far as the head keeps two characters.
  layout = pptx_gen::layout_text(tm_repeat("中", 9) + "《书名》", tm_style(10.0), 100.0, 0.0);
  EXPECT_EQ(tm_texts(layout), (std::vector<std::string>{tm_repeat("中", 7), "中中《书名》"}));
}

TEST(TextMetrics, BulletMarkerStaysWithItsText) {
  // The space after the marker is the only white space, but breaking there would strand the marker.
  auto layout = pptx_gen::layout_text("• 中文中文中文", tm_style(10.0), 40.0, 0.0);
  // The second line is exactly 40 points wide, so a line equal to the box width still fits.
  EXPECT_EQ(tm_texts(layout), (std::vector<std::string>{"• 中文", "中文中文"}));
}

TEST(TextMetrics, InvalidUtf8IsReplaced) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  auto layout = pptx_gen::layout_text("a\xFF" "b", tm_style(10.0), 100.0, 0.0);
  ASSERT_EQ(layout.lines.size(), 1u);
  EXPECT_EQ(layout.lines[0].text, "a\xEF\xBF\xBD" "b");
  // The bad byte becomes one U+FFFD, measured at 0.9 em between two letters of 5.2 points.
  EXPECT_DOUBLE_EQ(layout.lines[0].width_pt, 5.2 + 9.0 + 5.2);
}
