/*
 * Runs a table of written texts through compare_words, each with the lines a page extraction gave
 * back for it, and checks the exact list of word differences that comes out. Rows that expect an
 * empty list fix which quirks of layout, typography and script order must pass unnoticed. Rows
 * that expect pairs fix what must still be reported, often a near twin of a tolerated case. After
 * the table come two checks on size: how words are counted, and a long text that gets no result at
 * all.
 */
#include "deck_render/word_compare.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using namespace deck_render::word_compare;

TEST(WordCompare, Comparison) {
  using D = std::vector<std::pair<std::string, std::string>>;
  // Tolerance and strictness are tested side by side, so loosening one rule tends to break a
  // neighbouring row. "31.5 %" passes for "31.5%", yet "45" for "45%" is reported. The first row
  // matters because "0%" is also the tail of "100%", so a plain substring search would find it and
  // miss the change.
  struct Case {
    std::string name, written;
    // One entry per extracted line, and the breaks carry meaning. "inter-" followed by "national
    // markets" is joined into one word, and "1. Results" loses its list number because that stands
    // at the start of a line, while the 2 in "Results 2 Channels" is reported.
    std::vector<std::string> rendered;
    // Pairs of written and rendered words in reading order. An empty side marks a missing or an
    // extra word, as in {"down", ""} and {"", "net"}. Neighbouring changes share one pair ("one"
    // against "1 two"), while changes with equal words between them stay apart.
    D differences;
  } cases[] = {
      {"a changed number", "Revenue grew 0% year over year", {"Revenue grew 100% year", "over year"}, {{"0%", "100%"}}},
      {"the same words in other lines", "Revenue grew 18% year\nover year", {"Revenue grew", "18% year over year"}, {}},
      {"a word hyphenated across lines", "international markets", {"inter-", "national markets"}, {}},
      {"a soft hyphen where the line broke", "interna\u00ADtional", {"interna\u00AD", "tional"}, {}},
      {"ligatures, quotes, dashes, case", "The office’s “final” figures — Q3", {"THE OFﬁCE'S \"FINAL\" FIGURES - q3"}, {}},
      {"full-width forms", "ＡＢＣ １２％", {"ABC 12%"}, {}},
      {"letters the extractor spaced out", "Revenue", {"R e v e n u e"}, {}},
      {"words the extractor ran together", "Revenue up 18%", {"Revenueup18%"}, {}},
      {"Han characters and their punctuation", "收入增长18％，成本下降6%。", {"收入增长 18%", "成本下降 6%"}, {}},
      {"a changed Han character", "华东区域收入", {"华南区域收入"}, {{"东", "南"}}},
      {"a decimal point", "Margin 31.5%", {"Margin 315%"}, {{"31.5%", "315%"}}},
      {"a thousands separator", "1,200 units", {"1200 units"}, {{"1,200", "1200"}}},
      {"a percent sign", "Share 45%", {"Share 45"}, {{"45%", "45"}}},
      {"a gap before the percent sign", "Margin 31.5%", {"Margin 31.5 %"}, {}},
      {"a currency sign", "Price $5", {"Price €5"}, {{"$", "€"}}},
      {"a missing word", "Cost down 6%", {"Cost 6%"}, {{"down", ""}}},
      {"an extra word", "Cost 6%", {"Cost net 6%"}, {{"", "net"}}},
      {"list numbers and symbol bullets", "Results\nChannels\nRegions", {"1. Results", "\xEF\x83\x98 Channels", "iv) Regions"}, {}},
      {"a number inside a line is no list number", "Results Channels", {"Results 2 Channels"}, {{"", "2"}}},
      {"a list number beside a changed word", "Step one", {"Step", "1 two"}, {{"one", "1 two"}}},
      {"two changes apart", "Q1 revenue 24 and Q4 revenue 36", {"Q1 revenue 42 and Q4 revenue 63"}, {{"24", "42"}, {"36", "63"}}},
      {"nothing rendered", "Revenue", {}, {{"Revenue", ""}}},
      // Words as a reader reads them, whatever order the extraction gives their marks in.
      {"niqqud typed in another order", "\u05E8\u05B7\u05D1\u05B8\u05BC\u05D4", {"\u05E8\u05B7\u05D1\u05BC\u05B8\u05D4"}, {}},
      {"tanween read before its word", "شكراً لكم", {"ًشكرا لكم"}, {}},
      {"Thai SARA AM drawn in two parts", "ผลการดำเนินงาน น้ำใจ", {"ผลการดำาเนินงาน นำ้าใจ"}, {}},
      {"Lao SARA AM drawn in two parts", "ຜົນການດຳເນີນງານ", {"ຜົນການດຳາເນີນງານ"}, {}},
      {"a vowel sign drawn before its consonant", "किताब परिणाम", {"िकताब पिरणाम"}, {}},
      {"a joiner the page does not draw", "ප්\u200Dරතිඵල", {"ප්රතිඵල"}, {}},
      {"digits of the language around them", "سال ۱۴۰۳", {"سال 1403"}, {}},
      {"presentation forms", "لا سلام", {"\uFEFB \uFEB3\uFEE0\uFE8E\uFEE1"}, {}},
      {"LAM-ALEF ligatures read in the other order", "الإيرادات الأول", {"اإليرادات األول"}, {}},
      {"a Khmer subscript read after the next cluster", "នៅភ្នំពេញ ថ្មី", {"នៅភំពេ្នញ ថី្ម"}, {}},
      {"a Khmer nikahit read after the next consonant", "ខ្លាំង", {"ខ្លា ងំ"}, {}},
      {"a Khmer subscript RO the text layer maps to its COENG", "ប្រចាំ ការប្រជុំ", {"ប្ចា ំ ការប្ជំុ"}, {}},
      {"a Bengali two-part vowel read in parts, its first part before the consonant", "কোটি", {"েকাটি"}, {}},
      {"a Tamil two-part vowel read in parts", "கோடி", {"ேகாடி"}, {}},
      {"emoji with and without their presentation selector", "Plan 📈 2026", {"Plan 📈️ 2026"}, {}},
      // and twins in those scripts still differ.
      {"another Arabic word after its article", "الربع الثاني", {"الربع الثالث"}, {{"الثاني", "الثالث"}}},
      {"another Khmer subscript", "ភ្នំ", {"ភ្ងំ"}, {{"ភ្នំ", "ភ្ងំ"}}},
      {"another word with a subscript RO", "ប្រចាំ", {"ប្ជុំ"}, {{"ប្រចាំ", "ប្ជុំ"}}},
      {"another emoji", "Plan 📈", {"Plan 📉"}, {{"📈", "📉"}}},
      {"another Thai tone mark", "ไม่ ดี", {"ไม้ ดี"}, {{"ไม่", "ไม้"}}},
      {"Thai syllables in another order", "ดำเนิน", {"เนินดำ"}, {{"ดำเนิน", "เนินดำ"}}},
      {"another vowel sign", "की", {"कि"}, {{"की", "कि"}}},
      {"a mathematical letter is not its plain letter", "𝔼[X] 2026", {"E[X] 2026"}, {{"𝔼", "E"}}},
      {"a changed number in Persian digits", "سال ۱۴۰۳", {"سال ۱۴۰۴"}, {{"۱۴۰۳", "۱۴۰۴"}}},
  };
  for (const auto& c : cases) {
    auto found = compare_words(c.written, c.rendered);
    // An empty list means no differences, whereas no result means that no comparison was made. The
    // loop below dereferences the result, so this has to stop the test first.
    ASSERT_TRUE(found) << c.name;
    D got;
    // Copied into plain pairs so that one equality check covers number, order and both sides of
    // the differences.
    for (const auto& d : *found) got.emplace_back(d.written, d.rendered);
    EXPECT_EQ(got, c.differences) << c.name;
  }
  // Each Han character counts as a word of its own and the middle dot as none: four characters,
  // "18%", "Revenue", "up" and "18%" make 8.
  EXPECT_EQ(compare_word_count("收入增长 18% · Revenue up 18%"), 8u);
  std::string long_text;
  for (int i = 0; i < 1600; ++i) long_text += fmt::format("w{} ", i);
  // The 1600 distinct words w0 to w1599 share nothing with "other". The answer must be no result,
  // not a list of differences.
  EXPECT_FALSE(compare_words(long_text, {"other"}));
}

}  // namespace
