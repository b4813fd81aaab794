// Chart kinds from slugs, the supported slugs and the axis identifiers of every kind.
#include <gtest/gtest.h>

#include "pptx_gen/chart/chart_type.h"

namespace {

using pptx_gen::chart::ChartType;

// A slug that isn't recognised still maps to Column, so from_slug alone can't tell a fallback from
// a match. That is why each slug also goes through is_supported_slug.
TEST(ChartType, SlugsSupportAndAxisIds) {
  struct Case {
    // Matching ignores ASCII case and surrounding spaces, the ideographic space U+3000 included,
    // but full-width letters aren't folded. Plurals matter: "bar" is Bar while "bars" is Column.
    // "Stacked_Column" is known, yet "stacked column" with an inner space falls back to Column.
    const char* slug;
    ChartType::Value type;
    // False marks the Column fallback: "histogram" and "column" both give Column, the first with
    // false and the second with true.
    bool supported;
  } cases[] = {
      {" bar ", ChartType::Bar, true},          {"BARS", ChartType::Column, true},
      {"bars", ChartType::Column, true},        {"barh", ChartType::Bar, true},
      {"horizontal-bar", ChartType::Bar, true}, {"Stacked_Column", ChartType::StackedColumn, true},
      {"stackedbar", ChartType::StackedBar, true}, {"stacked column", ChartType::Column, false},
      {"column", ChartType::Column, true},      {"columns", ChartType::Column, true},
      {"折线", ChartType::Line, true},          {"饼", ChartType::Pie, true},
      {"饼图", ChartType::Pie, true},           {"doughnut", ChartType::Donut, true},
      {"环形图", ChartType::Donut, true},       {"面积", ChartType::Area, true},
      {"组合图", ChartType::Combo, true},       {"xy", ChartType::Scatter, true},
      {"散点图", ChartType::Scatter, true},     {"能力图", ChartType::Radar, true},
      {"bubble", ChartType::Bubble, true},      {"stock", ChartType::Candlestick, true},
      {"waterfall", ChartType::Waterfall, true}, {"heatmap", ChartType::Heatmap, true},
      {"treemap", ChartType::Treemap, true},    {"sunburst", ChartType::Sunburst, true},
      {"Sankey", ChartType::Sankey, true},      {"", ChartType::Column, false},
      {"histogram", ChartType::Column, false},  {"ＢＡＲ", ChartType::Column, false},
      {"\u3000pie\u3000", ChartType::Pie, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChartType::from_slug(c.slug), c.type) << c.slug;
    EXPECT_EQ(ChartType::is_supported_slug(c.slug), c.supported) << c.slug;
  }

  const char* all[] = {"column", "columns", "bars", "bar", "barh", "horizontal-bar", "stacked-column", "stacked_column",
                       "stackedcolumn", "stacked-bar", "stacked_bar", "stackedbar", "line", "折线", "area", "面积",
                       "pie", "饼", "饼图", "donut", "doughnut", "环形", "环形图", "combo", "combination", "组合",
                       "组合图", "scatter", "xy", "散点", "散点图", "radar", "雷达", "雷达图", "能力图", "bubble",
                       "candlestick", "stock", "waterfall", "heatmap", "treemap", "sunburst", "sankey"};
  // Ties the list to its length, so adding or dropping a spelling fails to compile until the
  // number is changed too.
  static_assert(std::size(all) == 43);
  // This checks acceptance alone; the kind of a spelling is checked where it also stands in the
  // table above.
  for (const char* slug : all) EXPECT_TRUE(ChartType::is_supported_slug(slug)) << slug;

  struct Ids {
    ChartType::Value type;
    // Kinds may share a pair, as Bubble, Candlestick and Waterfall do, so an identifier doesn't
    // name one kind. Pie, Donut and Sankey give 0 for both.
    uint64_t category, value;
  } ids[] = {{ChartType::Column, 111111111, 222222222},   {ChartType::StackedBar, 111111111, 222222222},
             {ChartType::Line, 333333333, 444444444},     {ChartType::Area, 555555555, 666666666},
             {ChartType::Combo, 777777777, 888888888},    {ChartType::Scatter, 999999991, 999999992},
             {ChartType::Radar, 888888881, 888888882},    {ChartType::Bubble, 777777771, 777777772},
             {ChartType::Candlestick, 777777771, 777777772}, {ChartType::Waterfall, 777777771, 777777772},
             {ChartType::Pie, 0, 0},                      {ChartType::Donut, 0, 0},
             {ChartType::Sankey, 0, 0}};
  for (const auto& c : ids) {
    EXPECT_EQ(pptx_gen::chart::axis_ids(c.type), std::pair(c.category, c.value)) << ChartType(c.type).name();
  }
  // name() gives the enumerator's spelling, not a slug such as "stacked-column".
  EXPECT_EQ(ChartType(ChartType::StackedColumn).name(), "StackedColumn");
  EXPECT_EQ(ChartType(ChartType::Sankey).name(), "Sankey");
}

}  // namespace
