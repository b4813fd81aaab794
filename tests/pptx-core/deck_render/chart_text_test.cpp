/*
 * Builds small chart parts as XML strings and checks the text that read_chart_text takes from
 * them, then checks how single numbers are formatted and recognised. The cache builders make the
 * data of a series, and chart_xml wraps the finished plot, title and legend for the reader. The
 * first two tests cover what a drawn chart must show: titles, categories, series names and data
 * labels. The third takes a cached value and its format code through shown_number, then hands the
 * result to number_shows, which decides whether a drawn word stands for that number.
 */
#include "deck_render/chart_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace deck_render::chart_text;

// A chart part around `plot` (the plot area's inside), after `head` (title, autoTitleDeleted) and
// before `tail` (legend).
std::string chart_xml(const std::string& head, const std::string& plot, const std::string& tail = "") {
  // The c: and a: prefixes are never declared, so these tests rely on the reader accepting names
  // whose prefix has no namespace.
  return "<c:chartSpace><c:chart>" + head + "<c:plotArea>" + plot + "</c:plotArea>" + tail + "</c:chart></c:chartSpace>";
}

// Points are numbered from 0 in the order given. Values go in unescaped, so one holding & or <
// would break the XML.
std::string str_cache(const std::vector<std::string>& values) {
  std::string out = "<c:strRef><c:strCache>";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return out + "</c:strCache></c:strRef>";
}

// Values are strings so that the cache holds exactly the digits a test wrote, and `format` applies
// to the whole cache rather than to one point.
std::string num_cache(const std::string& format, const std::vector<std::string>& values) {
  std::string out = "<c:numRef><c:numCache><c:formatCode>" + format + "</c:formatCode>";
  for (std::size_t i = 0; i < values.size(); ++i)
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + values[i] + "</c:v></c:pt>";
  return out + "</c:numCache></c:numRef>";
}

// A title with its own text. Rows that use it leave the host no title to make up, so a true
// host_words there has another cause.
const std::string kTitle = "<c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx></c:title>";
// Both axes are kept (delete is 0), so a bar or line chart built with these shows its category
// labels.
const std::string kAxes = "<c:catAx><c:delete val=\"0\"/></c:catAx><c:valAx><c:delete val=\"0\"/></c:valAx>";

TEST(ChartText, WhatTheFrameMustShow) {
  // One series with a name, two categories and two values, shared by most rows. What differs
  // between those rows is the title, the chart type, the axes and the legend.
  const std::string series = "<c:ser><c:tx>" + str_cache({"North"}) + "</c:tx><c:cat>" + str_cache({"Q1", "Q2"}) +
                             "</c:cat><c:val>" + num_cache("General", {"1", "2"}) + "</c:val></c:ser>";
  struct Case {
    std::string name, xml;
    std::vector<std::string> titles, categories, series_names;
    // True where the drawn chart may hold words that the part does not spell out, such as a
    // made-up title, dates or formatted number categories. Known strings may still be required
    // beside it: the date axis row expects Q1 and Q2 as well.
    bool host_words;
  } cases[] = {
      {"title, axis, legend", chart_xml(kTitle, "<c:barChart>" + series + "</c:barChart>" + kAxes, "<c:legend/>"),
       {"Sales"}, {"Q1", "Q2"}, {"North"}, false},
      {"a title the host makes", chart_xml("", "<c:barChart>" + series + "</c:barChart>" + kAxes), {}, {"Q1", "Q2"}, {}, true},
      {"no title at all", chart_xml("<c:autoTitleDeleted val=\"1\"/>", "<c:barChart>" + series + "</c:barChart>" + kAxes),
       {}, {"Q1", "Q2"}, {}, false},
      {"a deleted category axis", chart_xml(kTitle, "<c:barChart>" + series + "</c:barChart><c:catAx><c:delete val=\"1\"/></c:catAx>"),
       {"Sales"}, {}, {}, false},
      {"an edited legend names no series", chart_xml(kTitle, "<c:barChart>" + series + "</c:barChart>" + kAxes,
                                                      "<c:legend><c:legendEntry><c:idx val=\"0\"/></c:legendEntry></c:legend>"),
       {"Sales"}, {"Q1", "Q2"}, {}, false},
      {"a pie's legend shows its categories", chart_xml(kTitle, "<c:pieChart>" + series + "</c:pieChart>", "<c:legend/>"),
       {"Sales"}, {"Q1", "Q2"}, {}, false},
      {"a pie without legend or category labels", chart_xml(kTitle, "<c:pieChart>" + series + "</c:pieChart>"), {"Sales"}, {}, {}, false},
      {"a date axis the host formats", chart_xml(kTitle, "<c:lineChart>" + series + "</c:lineChart><c:dateAx/>" + kAxes),
       {"Sales"}, {"Q1", "Q2"}, {}, true},
      {"formatted number categories", chart_xml(kTitle, "<c:barChart><c:ser><c:cat>" + num_cache("0.0", {"1", "2"}) +
                                                            "</c:cat><c:val>" + num_cache("General", {"1", "2"}) +
                                                            "</c:val></c:ser></c:barChart>" + kAxes),
       {"Sales"}, {}, {}, true},
  };
  for (const auto& c : cases) {
    const ChartText chart = read_chart_text(c.xml);
    EXPECT_EQ(chart.titles, c.titles) << c.name;
    EXPECT_EQ(chart.categories, c.categories) << c.name;
    EXPECT_EQ(chart.series_names, c.series_names) << c.name;
    EXPECT_EQ(chart.host_words, c.host_words) << c.name;
    // No row carries a dLbls element, so the values 1 and 2 must not turn up as labels.
    EXPECT_TRUE(chart.labels.empty()) << c.name;
  }

  // A host leaves out category labels that crowd their axis: more than twelve are not required.
  std::vector<std::string> many;
  // Makes C0 to C12, thirteen names and so one above the limit.
  for (int i = 0; i < 13; ++i) many.push_back("C" + std::to_string(i));
  const std::string crowded = "<c:barChart><c:ser><c:cat>" + str_cache(many) + "</c:cat><c:val>" +
                              num_cache("General", {"1"}) + "</c:val></c:ser></c:barChart>" + kAxes;
  EXPECT_TRUE(read_chart_text(chart_xml(kTitle, crowded)).categories.empty());
}

TEST(ChartText, DataLabelsInTheirFormats) {
  // Labels shown by the group, one point's label deleted and another's format its own; the value
  // cache's format where a label has none.
  const std::string labels =
      "<c:dLbls><c:dLbl><c:idx val=\"1\"/><c:delete val=\"1\"/></c:dLbl>"
      "<c:dLbl><c:idx val=\"2\"/><c:numFmt formatCode=\"0.00\" sourceLinked=\"0\"/><c:showVal val=\"1\"/></c:dLbl>"
      "<c:showVal val=\"1\"/></c:dLbls>";
  // The labels follow the closing ser tag, which makes them the chart group's and not the series'
  // own. The series has to inherit them.
  const std::string plot = "<c:barChart><c:ser><c:val>" + num_cache("0.0", {"4.2", "3", "1200"}) + "</c:val></c:ser>" +
                           labels + "</c:barChart>" + kAxes;
  const ChartText chart = read_chart_text(chart_xml(kTitle, plot));
  // Three points give two labels: 4.2 in the cache's 0.0, nothing for the deleted point 1, and
  // 1200 in its own 0.00. The assertion stops the test before the indexing below could run past
  // the end.
  ASSERT_EQ(chart.labels.size(), 2u);
  EXPECT_EQ(chart.labels[0].value, "4.2");
  EXPECT_EQ(chart.labels[0].format, "0.0");
  EXPECT_EQ(chart.labels[1].value, "1200");
  EXPECT_EQ(chart.labels[1].format, "0.00");
  // Every text the chart holds may be drawn: its strings, values and format codes.
  for (const char* word : {"Sales", "4.2", "1200", "0.0"})
    EXPECT_NE(std::find(chart.known.begin(), chart.known.end(), word), chart.known.end()) << word;
  // A series whose labels are hidden shows no values.
  const std::string hidden = "<c:barChart><c:ser><c:dLbls><c:showVal val=\"0\"/></c:dLbls><c:val>" +
                             num_cache("General", {"4.2"}) + "</c:val></c:ser></c:barChart>" + kAxes;
  EXPECT_TRUE(read_chart_text(chart_xml(kTitle, hidden)).labels.empty());
}

// In the table a percent format scales by 100 (0.425 in 0.0% gives 42.5%), while quoted text,
// colours and currency brackets drop out. Conditions, a trailing scaling comma, dates and formats
// without a digit placeholder give no result.
TEST(ChartText, NumbersAsALabelShowsThem) {
  struct Case {
    std::string cached, format;
    std::optional<std::string> text;  // none: a format the check does not follow
    // The digits of `text` without sign, point or percent sign. With `decimals` they fix the value
    // whatever separators are drawn: 42.5% is 425 with 1, and -3.14 is 314 with 2.
    std::string digits;
    int decimals;
  } cases[] = {
      {"4.2", "General", "4.2", "42", 1},
      {"4.2", "", "4.2", "42", 1},
      {"0.425", "0.0%", "42.5%", "425", 1},
      {"-3.14159", "0.00", "-3.14", "314", 2},
      {"1200", "#,##0", "1200", "1200", 0},
      {"1200", "0.0 \"εκ. €\"", "1200.0", "12000", 1},
      {"5", "[Red]0", "5", "5", 0},
      {"5", "[$€-x]0.0", "5.0", "50", 1},
      {"0.05", "0", "0", "0", 0},
      {"1e5", "General", std::nullopt, "", 0},
      {"1.1234567", "General", std::nullopt, "", 0},
      {"abc", "General", std::nullopt, "", 0},
      {"5", "[<10]0;0", std::nullopt, "", 0},
      {"1200000", "#,##0,", std::nullopt, "", 0},
      {"44927", "yyyy-mm-dd", std::nullopt, "", 0},
      {"5", "\"only text\"", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    const auto shown = shown_number(c.cached, c.format);
    // Must be an assertion: if only one side had a value, the code below would read an empty
    // `c.text` or skip the mismatch.
    ASSERT_EQ(shown.has_value(), c.text.has_value()) << c.cached << " in " << c.format;
    if (!shown) continue;
    EXPECT_EQ(shown->text, *c.text) << c.cached << " in " << c.format;
    EXPECT_EQ(shown->digits, c.digits) << c.cached << " in " << c.format;
    EXPECT_EQ(shown->decimals, c.decimals) << c.cached << " in " << c.format;
  }

  // Either locale's decimal and group signs read; other digits or decimals do not.
  const ShownNumber decimal = *shown_number("4.2", "General"), whole = *shown_number("1200", "General");
  // A separator counts as a group sign only before three digits: 1.200 shows 1200, but 12,00 does
  // not. Decimals must match in number, so 4.20 does not show 4.2, while a leading zero as in
  // 01200 is accepted.
  struct Drawn {
    std::u32string word;
    const ShownNumber* number;
    bool shows;
  } drawn[] = {
      {U"4.2", &decimal, true},   {U"4,2", &decimal, true},  {U"42", &decimal, false},   {U"4.20", &decimal, false},
      {U"2.4", &decimal, false},  {U"1200", &whole, true},   {U"1,200", &whole, true},   {U"1.200", &whole, true},
      {U"12,00", &whole, false},  {U"1200.0", &whole, false}, {U"01200", &whole, true},
  };
  for (const auto& d : drawn) EXPECT_EQ(number_shows(d.word, *d.number), d.shows) << d.number->text;

  // A number word needs at least one digit, and a percent sign may follow the digits but not lead
  // them.
  struct Word {
    std::u32string folded;
    bool number;
  } words[] = {{U"4,2", true}, {U"1.200", true}, {U"42%", true}, {U"%42", false}, {U".,", false}, {U"12a", false}, {U"", false}};
  for (const auto& w : words) EXPECT_EQ(is_number_word(w.folded), w.number);
}

}  // namespace
