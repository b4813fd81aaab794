// The deck engine's chart reader in the simple form, the kind a simple chart is really drawn as, and the
// exact-spec check that refuses a chart which would not be drawn as written.
#include <gtest/gtest.h>

#include <cmath>

#include "chart_test_support.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/chart/values.h"
#include "pptx_gen/engine/chart_spec.h"

namespace {

using chart_test::json;
using chart_test::spec;
using pptx_gen::chart::ChartType;

// An eight-digit colour loses its last two digits and comes back in capitals, so "#1a2b3cff" reads
// as 1A2B3C. The later specs drop their parts one by one to show what the reader fills in and what
// it throws away.
TEST(ChartSpecSimple, ReadsTypeCategoriesAndSeries) {
  auto bar = spec(R"({"type":"bar","categories":["a","b"],"series":[{"name":"S","values":[1,2],"color":"#1a2b3cff"}]})");
  EXPECT_EQ(bar.chart_type, ChartType::Bar);
  EXPECT_EQ(bar.categories, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(bar.series.size(), 1u);
  EXPECT_EQ(bar.series[0].name, "S");
  EXPECT_EQ(bar.series[0].color->as_hex(), "1A2B3C");
  EXPECT_FALSE(bar.encoded);

  // Untyped is a column chart; numbers and booleans become texts, blanks stay, nulls go.
  auto plain = spec(R"({"categories":[1,2.5,true," ",null],"series":[{"values":[1,null,3]},{"values":[1,"2"]},7]})");
  EXPECT_EQ(plain.chart_type, ChartType::Column);
  EXPECT_EQ(plain.categories, (std::vector<std::string>{"1", "2.5", "true", " "}));
  // Three entries go in and one comes out. The string "2" costs the second series all its values,
  // not just that one, and the bare 7 is no series at all.
  ASSERT_EQ(plain.series.size(), 1u);
  // A null value is kept as NaN instead of being removed, so the 3 after it stays in line with its
  // category. Null categories, in contrast, are dropped from their list.
  EXPECT_TRUE(std::isnan(plain.series[0].values[1]));

  // Title, categories and series fall back to the data object; a scatter without categories is numbered.
  auto scatter = spec(R"({"type":"xy","data":{"title":"T","series":[{"values":[1,2,3]},{"values":[1,2,3,4,5]}]}})");
  EXPECT_EQ(scatter.title, "T");
  // The numbering runs to the longest series: the two series hold three and five values, so the
  // categories go up to "5".
  EXPECT_EQ(scatter.categories, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  // Each text must give no spec at all. Some name a kind the simple form does not read, some lose
  // their only series (string values, empty values, an object in place of the array), and the line
  // chart has no categories, which only the scatter above may leave out. In the last one data.cols
  // and data.rows are present, and the usable simple categories and series beside them do not
  // rescue it.
  const char* nothing[] = {
      R"({"type":"histogram","categories":["a"],"series":[{"values":[1]}]})",
      R"({"type":"bubble","categories":["a"],"series":[{"values":[1]}]})",
      R"({"type":"line","categories":["a"],"series":[{"values":["1"]}]})",
      R"({"type":"line","categories":["a"],"series":[{"values":[]}]})",
      R"({"type":"line","categories":["a"],"series":{"values":[1]}})",
      R"({"type":"line","series":[{"values":[1]}]})",
      R"({"categories":["a"],"data":{"cols":["x"],"rows":[]},"series":[{"values":[1]}]})",
  };
  // The reader and the renderable check are asked about the same text because they must agree on
  // it.
  for (const char* text : nothing) {
    EXPECT_FALSE(pptx_gen::engine::parse_chart_spec(json(text))) << text;
    EXPECT_FALSE(pptx_gen::engine::chart_is_renderable(json(text))) << text;
  }
}

TEST(ChartSpecSimple, ReadsOptions) {
  auto s = spec(R"({"categories":["a","b"],"series":[{"values":[1,2]}],"unit":"ignored",
    "options":{"show_data_labels":true,"show_legend":false,"number_format":"  )" + std::string(50, '0') + R"(  ",
    "unit":"abcdefghijklmnopqrst","highlight_series":3,"highlight_category":"  b  ","target_line":80,
    "target_label":"bad\u0007label","benchmark_label":"  Peer avg  ","combo_line_series":"S2","hole_size":5,
    "nullHandling":"Zero","null_handling":"gap","bar_width":0.5,"categoryGap":2,"y_axis":{"min":"3","max":10,"title":{"text":"Y"},"numberFormat":"0%","label":false}}})");
  EXPECT_TRUE(s.show_data_labels);
  EXPECT_EQ(s.show_legend, false);
  // Blanks are trimmed before the text is cut to 40 characters. Cutting first would count the two
  // leading blanks and leave only 38 zeros.
  EXPECT_EQ(s.number_format, std::string(40, '0'));
  // Twenty letters are cut to sixteen, and the unit inside options is the one read, not the
  // "ignored" one at the top level.
  EXPECT_EQ(s.unit, "abcdefghijklmnop");
  EXPECT_EQ(s.highlight_series, "3");
  EXPECT_EQ(s.highlight_category, "b");
  EXPECT_EQ(s.target_value, 80);
  // A control character costs the label as a whole; it is not stripped out to leave "badlabel".
  EXPECT_FALSE(s.target_label);
  EXPECT_EQ(s.benchmark_label, "Peer avg");
  // A single name is accepted where a list is expected and becomes a list of one.
  EXPECT_EQ(s.combo_line_series, (std::vector<std::string>{"S2"}));
  // The whole number 5 is below the range and is raised to its lower end, 10; the table further
  // down covers the other cases.
  EXPECT_EQ(s.donut_hole_size, 10);
  EXPECT_FALSE(s.null_handling) << "a present nullHandling of the wrong value hides null_handling";
  EXPECT_EQ(s.bar_width, 0.5);
  EXPECT_EQ(s.category_gap, 2);
  ASSERT_EQ(s.y_axes.size(), 1u);
  // The limit was written as the string "3" and still reads as a number, unlike series values,
  // where a string makes the series unusable.
  EXPECT_EQ(s.y_axes[0].min, 3);
  EXPECT_EQ(s.y_axes[0].title, "Y");
  EXPECT_EQ(s.y_axes[0].number_format, "0%");
  EXPECT_EQ(s.y_axes[0].show_labels, pptx_gen::chart::TriState::False);

  // Whole numbers from zero up are clamped to 10..90, so 5 gives 10 and 95 gives 90. A negative
  // number, a fraction or a string is not clamped but replaced by 58: -3 gives 58, not 10.
  struct Hole {
    const char* value;
    int size;
  } holes[] = {{"5", 10}, {"95", 90}, {"-3", 58}, {"40.5", 58}, {"\"40\"", 58}, {"40", 40}};
  for (const auto& h : holes) {
    // The value is pasted in as raw JSON, which is how the quoted 40 arrives as a string and 40.5
    // as a fraction.
    auto d = spec(std::string(R"({"type":"donut","categories":["a","b"],"series":[{"values":[1,2]}],"options":{"donut_hole_size":)") +
                  h.value + "}}");
    EXPECT_EQ(d.donut_hole_size, h.size) << h.value;
  }
}

TEST(ChartSpecSimple, EffectiveKindAndExactCheck) {
  // Each row holds a chart, the kind effective_spec turns it into and the refusal expected from
  // validate_exact_spec. The rows sit in pairs around a limit: seven slices turn a pie into
  // columns, or into bars once a name is long; a negative value or a gap turns an area into a
  // line; a scatter stays one only while its categories read as numbers; a radar with three
  // categories stays and one with two becomes columns.
  struct Case {
    const char* chart;
    ChartType::Value drawn;
    const char* exact;  // "" when the chart passes
  } cases[] = {
      {R"({"type":"pie","categories":["a","b","c","d","e","f","g"],"series":[{"values":[1,1,1,1,1,1,1]}]})",
       ChartType::Column, "chart_type_would_change: Pie -> Column"},
      {R"({"type":"pie","categories":["a","b","c","d","e","f","a very long name"],"series":[{"values":[1,1,1,1,1,1,1]}]})",
       ChartType::Bar, "chart_type_would_change: Pie -> Bar"},
      {R"({"type":"pie","categories":["a","b"],"series":[{"values":[0,0]}]})", ChartType::Column,
       "chart_type_would_change: Pie -> Column"},
      {R"({"type":"donut","categories":["a","b"],"series":[{"values":[1,2]}],"options":{"show_percentage":true}})",
       ChartType::Donut, ""},
      {R"({"categories":["twelve chars"],"series":[{"values":[1]}]})", ChartType::Bar,
       "chart_type_would_change: Column -> Bar"},
      {R"({"type":"area","categories":["a","b"],"series":[{"values":[1,-2]}]})", ChartType::Line,
       "chart_type_would_change: Area -> Line"},
      {R"({"type":"area","categories":["a","b"],"series":[{"values":[1,null]}]})", ChartType::Line,
       "chart_type_would_change: Area -> Line"},
      {R"({"type":"scatter","categories":["1","2","x"],"series":[{"values":[1,2,3]}]})", ChartType::Line,
       "chart_type_would_change: Scatter -> Line"},
      {R"({"type":"scatter","categories":["1","2.5","-3e2"],"series":[{"values":[1,2,3]}]})", ChartType::Scatter, ""},
      {R"({"type":"stacked-column","categories":["a","b"],"series":[{"values":[1,2]}]})", ChartType::Column,
       "chart_type_would_change: StackedColumn -> Column"},
      {R"({"type":"stacked-bar","categories":["a","b"],"series":[{"values":[1,2]},{"values":[1,-1]}]})", ChartType::Bar,
       "chart_type_would_change: StackedBar -> Bar"},
      {R"({"type":"line","categories":["a","b"],"series":[{"values":[1,2]}],"options":{"show_percentage":true}})",
       ChartType::Line, "chart_options_would_change: revise the explicit chart options"},
      {R"({"type":"line","categories":["a","b"],"series":[{"values":[1]}]})", ChartType::Column,
       "chart_type_would_change: Line -> Column"},
      {R"({"type":"combo","categories":["a","b"],"series":[{"name":"x","values":[1,2]},{"name":"y","values":[3,4]}],"options":{"combo_line_series":["y"]}})",
       ChartType::Combo, ""},
      {R"({"type":"combo","categories":["a","b"],"series":[{"values":[1,2]}],"options":{"combo_line_series":["0"]}})",
       ChartType::Column, "chart_type_would_change: Combo -> Column"},
      {R"({"type":"radar","categories":["a","b","c"],"series":[{"values":[1,2,3]}]})", ChartType::Radar, ""},
      {R"({"type":"radar","categories":["a","b"],"series":[{"values":[1,2]}]})", ChartType::Column,
       "chart_type_would_change: Radar -> Column"},
  };
  for (const auto& c : cases) {
    const auto s = spec(c.chart);
    // The result is a separate spec, and the exact check below is given the original s. Given the
    // drawn one, it would have no difference left to report.
    const auto drawn = pptx_gen::chart::effective_spec(s);
    EXPECT_EQ(drawn.chart_type, c.drawn) << c.chart;
    // A passing chart returns no text, which value_or turns into the empty string of its row. The
    // line chart with show_percentage keeps its kind and is refused all the same, because the
    // option would be dropped.
    EXPECT_EQ(pptx_gen::chart::validate_exact_spec(s).value_or(""), c.exact) << c.chart;
  }
  // show_percentage survives only on pies and doughnuts, the combo lines only on combo charts.
  auto column = spec(R"({"categories":["a","b"],"series":[{"values":[1,2]}],"options":{"show_percentage":true,"combo_line_series":"x"}})");
  EXPECT_FALSE(pptx_gen::chart::effective_spec(column).show_percentage);
  EXPECT_TRUE(pptx_gen::chart::effective_spec(column).combo_line_series.empty());

  // A simple spec of a later kind can only come from a caller; the encoded checks are about data.
  pptx_gen::chart::ChartSpec bubble;
  bubble.chart_type = ChartType::Bubble;
  // This spec has neither categories nor series, yet the refusal is about its kind, so that check
  // comes before the one for empty data.
  EXPECT_EQ(pptx_gen::chart::validate_exact_spec(bubble), "this chart type requires data.cols/rows and series.encode");
  pptx_gen::chart::ChartSpec heatmap;
  heatmap.encoded = true;
  heatmap.chart_type = ChartType::Heatmap;
  heatmap.categories = {"a"};
  heatmap.series = {{"h", {1}, std::nullopt}};
  // One category and one value are enough to get past the nonempty check, so what is reported is
  // the missing controlled data. Clearing the series below brings the nonempty message forward
  // instead.
  EXPECT_EQ(pptx_gen::chart::validate_exact_spec(heatmap), "controlled chart data missing");
  heatmap.series.clear();
  EXPECT_EQ(pptx_gen::chart::validate_exact_spec(heatmap), "chart data must be nonempty");
}

TEST(ChartValues, DecimalTextsAndNumbers) {
  using pptx_gen::chart::decimal_text;
  // The texts carry no exponent whatever the size, and just enough digits to read back as the same
  // double: 0.1 + 0.2 needs all seventeen, while 1e300 is a 1 followed by 300 zeros.
  struct Text {
    double value;
    std::string text;
  } texts[] = {{0, "0"},           {2, "2"},         {2.5, "2.5"},           {-0.001, "-0.001"},
               {100, "100"},       {1234.5, "1234.5"}, {0.1 + 0.2, "0.30000000000000004"},
               {1e300, "1" + std::string(300, '0')}, {-2.5e-7, "-0.00000025"}, {123456789012.0, "123456789012"}};
  for (const auto& t : texts) EXPECT_EQ(decimal_text(t.value), t.text) << t.value;
  // The smallest positive double must survive the trip through text, which fails if small values
  // are cut off after a fixed number of decimals.
  EXPECT_EQ(pptx_gen::chart::parse_number(decimal_text(5e-324)), 5e-324);
  // A number too small for a double reads as zero instead of being refused. Equality treats 0.0
  // and -0.0 alike, so the sign is not tested here.
  EXPECT_EQ(pptx_gen::chart::parse_number("-1e-400"), -0.0);

  using pptx_gen::chart::parse_number;
  EXPECT_EQ(parse_number("+1.5"), 1.5);
  EXPECT_EQ(parse_number("-3e2"), -300);
  EXPECT_EQ(parse_number(".5"), 0.5);
  // The whole text has to be the number: leading blanks, trailing letters, a second sign and the
  // empty string are refused, not read in part.
  EXPECT_FALSE(parse_number(" 1"));
  EXPECT_FALSE(parse_number("1x"));
  EXPECT_FALSE(parse_number(""));
  EXPECT_FALSE(parse_number("+-1"));
  // Overflow gives infinity, not an empty result, so a caller that needs a finite number has to
  // test for that itself.
  EXPECT_TRUE(std::isinf(*parse_number("1e999")));
}

}  // namespace
