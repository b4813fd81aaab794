#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kTextFffd = "\xEF\xBF\xBD";

std::string text_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kTextFffd;
  return out;
}

TEST(Text, RepairsInvalidUtf8PerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\x80", text_fffd(1)},
      {"\xFF", text_fffd(1)},
      {"a\xC3", "a" + text_fffd(1)},
      {"\xE2\x82", text_fffd(1)},               // a truncated sequence is one subpart
      {"\xE2\x82" "A", text_fffd(1) + "A"},     // the breaking byte is not swallowed
      {"\xF0\x9F\x98", text_fffd(1)},
      {"\xC0\xAF", text_fffd(2)},               // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", text_fffd(3)},           // overlong three-byte form
      {"\xED\xA0\x80", text_fffd(3)},           // surrogate
      {"\xF4\x90\x80\x80", text_fffd(4)},       // above U+10FFFF
      {"\xF0\x80\x80", text_fffd(3)},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"12345678\x80" "12345678", "12345678" + text_fffd(1) + "12345678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oxv::text::to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(oxv::text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(oxv::text::is_valid_utf8(c.out));
  }
}

TEST(Text, CountsAndCutsByCharacter) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀: 1+2+3+4 bytes
  EXPECT_EQ(oxv::text::char_count(s), 4u);
  EXPECT_EQ(oxv::text::char_count(""), 0u);
  EXPECT_EQ(oxv::text::char_count("\xE2\x82" "A"), 2u);
  EXPECT_EQ(oxv::text::first_chars(s, 0), "");
  EXPECT_EQ(oxv::text::first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(oxv::text::first_chars(s, 9), s);

  // Long ASCII runs (taken a word at a time) between characters of every length and invalid bytes: the
  // count and every cut agree with stepping one character at a time.
  const std::string ascii_runs = std::string(21, 'x') + "\xC3\xA9" + std::string(9, 'y') + "\xE2\x82" +
                                   std::string(16, 'z') + "\xF0\x9F\x98\x80" + "\xFF" + std::string(3, 'w');
  std::vector<std::size_t> ends = {0};
  for (std::size_t i = 0; i < ascii_runs.size();) ends.push_back(i += oxv::text::char_at(ascii_runs, i).len);
  EXPECT_EQ(oxv::text::char_count(ascii_runs), ends.size() - 1);
  for (std::size_t n = 0; n < ends.size() + 2; ++n) {
    EXPECT_EQ(oxv::text::first_chars(ascii_runs, n).size(), ends[std::min(n, ends.size() - 1)]) << n;
  }

  const std::string expected_by_budget[] = {
      "", "a", "a", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9\xE4\xB8\xAD",
      "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9\xE4\xB8\xAD", "a\xC3\xA9\xE4\xB8\xAD", s, s};
  for (std::size_t budget = 0; budget < std::size(expected_by_budget); ++budget) {
    EXPECT_EQ(oxv::text::cut_to_bytes(s, budget), expected_by_budget[budget]) << budget;
  }
  // Invalid bytes count as units of their own and are never split from a following character.
  EXPECT_EQ(oxv::text::cut_to_bytes("a\xFF\xC3\xA9", 3), "a\xFF");

  // Stepping through text one character at a time; an invalid subpart is one U+FFFD of its length.
  const std::string mixed = "\xE4\xB8\xAD\xE2\x82" "A";
  struct Step {
    std::size_t at;
    char32_t c;
    std::size_t len;
  } steps[] = {{0, U'\u4E2D', 3}, {3, 0xFFFD, 2}, {5, U'A', 1}};
  for (const Step& step : steps) {
    const auto got = oxv::text::char_at(mixed, step.at);
    EXPECT_EQ(got.c, step.c) << step.at;
    EXPECT_EQ(got.len, step.len) << step.at;
  }
}

TEST(Text, DecodesAndEncodesCharacters) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(oxv::text::to_chars32(s), std::u32string(U"a\u00e9\u4e2d\U0001F600"));
  // Invalid input decodes as the repaired text would.
  EXPECT_EQ(oxv::text::to_chars32("\xE2\x82" "A\xFF"), std::u32string(U"\uFFFDA\uFFFD"));
  std::string out;
  for (const char32_t c : oxv::text::to_chars32(s)) oxv::text::append_utf8(out, c);
  EXPECT_EQ(out, s);
  out.clear();
  oxv::text::append_utf8(out, 0xD800);
  oxv::text::append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", nel = "\xC2\x85", para = "\xE2\x80\xA9";
  const std::string zwsp = "\xE2\x80\x8B";  // zero-width space is not white space
  struct Case {
    std::string in, both, start, end;
  } cases[] = {
      {" \t\nx y\r\n", "x y", "x y\r\n", " \t\nx y"},
      {ideographic + nbsp + "x" + nel + para, "x", "x" + nel + para, ideographic + nbsp + "x"},
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {" \xE2\x80\x80\xE2\x80\x8A ", "", "", ""},
      {"x \xE2\x80", "x \xE2\x80", "x \xE2\x80", "x \xE2\x80"},  // a broken tail is not white space
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oxv::text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(oxv::text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(oxv::text::trim_end(c.in), c.end) << c.in;
  }
}

TEST(Text, FoldsAsciiCaseOnly) {
  EXPECT_EQ(oxv::text::ascii_lower("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
  EXPECT_EQ(oxv::text::ascii_upper("abc-\xC3\xA9"), "ABC-\xC3\xA9");
  EXPECT_TRUE(oxv::text::equal_ignoring_ascii_case("Content-Type", "cONTENT-tYPE"));
  EXPECT_FALSE(oxv::text::equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ
  EXPECT_FALSE(oxv::text::equal_ignoring_ascii_case("abc", "abcd"));
  EXPECT_FALSE(oxv::text::equal_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B are not letters
}

TEST(Text, QuotesWithEscapes) {
  EXPECT_EQ(oxv::text::quoted("a b"), "\"a b\"");
  EXPECT_EQ(oxv::text::quoted("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\"");
  EXPECT_EQ(oxv::text::quoted(std::string("\n\r\t\0\x1b\x7f\x01", 7)), "\"\\n\\r\\t\\0\\u{1b}\\u{7f}\\u{1}\"");
  EXPECT_EQ(oxv::text::quoted("中文"), "\"中文\"");
}

}  // namespace
