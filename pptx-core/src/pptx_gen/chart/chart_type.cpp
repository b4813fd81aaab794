/*
 * Turns the texts that name chart kinds into kinds, and kinds into names and axis identifiers, all
 * from fixed tables. from_slug and is_supported_slug share one table search and differ only in how
 * they take a miss: the first falls back to a column chart, the second answers false. A caller
 * that must refuse unknown texts therefore asks is_supported_slug first.
 */
#include "pptx_gen/chart/chart_type.h"

#include <string>

#include "common/text.h"

namespace pptx_gen::chart {

namespace {

struct ChartSlugRow {
  ChartType::Value type;
  std::string_view slugs[4];
};

// In the order from_slug tests them; Column comes last because it also takes every unknown text.
constexpr ChartSlugRow kChartSlugRows[] = {
    {ChartType::Bar, {"bar", "barh", "horizontal-bar"}},
    {ChartType::StackedColumn, {"stacked-column", "stacked_column", "stackedcolumn"}},
    {ChartType::StackedBar, {"stacked-bar", "stacked_bar", "stackedbar"}},
    {ChartType::Line, {"line", "折线"}},
    {ChartType::Pie, {"pie", "饼", "饼图"}},
    {ChartType::Donut, {"donut", "doughnut", "环形", "环形图"}},
    {ChartType::Area, {"area", "面积"}},
    {ChartType::Combo, {"combo", "combination", "组合", "组合图"}},
    {ChartType::Scatter, {"scatter", "xy", "散点", "散点图"}},
    {ChartType::Radar, {"radar", "雷达", "雷达图", "能力图"}},
    {ChartType::Bubble, {"bubble"}},
    {ChartType::Candlestick, {"candlestick", "stock"}},
    {ChartType::Waterfall, {"waterfall"}},
    {ChartType::Heatmap, {"heatmap"}},
    {ChartType::Treemap, {"treemap"}},
    {ChartType::Sunburst, {"sunburst"}},
    {ChartType::Sankey, {"sankey"}},
    {ChartType::Column, {"column", "columns", "bars"}},
};

// Indexed by the enum's number, so the names must stand in the order of ChartType::Value.
constexpr std::string_view kChartTypeNames[] = {
    "Column", "Bar",     "StackedColumn", "StackedBar",  "Line",      "Pie",     "Donut",    "Area",   "Combo",
    "Scatter", "Radar",  "Bubble",        "Candlestick", "Waterfall", "Heatmap", "Treemap", "Sunburst", "Sankey",
};

const ChartSlugRow* chart_slug_row(std::string_view text) {
  const std::string folded = oxv::text::ascii_lower(oxv::text::trim(text));
  // Rows with fewer than four slugs end in empty views. The emptiness test keeps a blank text from
  // matching the unused fourth slot of the Bar row.
  for (const auto& row : kChartSlugRows)
    for (std::string_view slug : row.slugs)
      if (!slug.empty() && slug == folded) return &row;
  return nullptr;
}

}  // namespace

ChartType ChartType::from_slug(std::string_view text) {
  const ChartSlugRow* row = chart_slug_row(text);
  return row ? ChartType(row->type) : ChartType(Column);
}

bool ChartType::is_supported_slug(std::string_view text) { return chart_slug_row(text) != nullptr; }

std::string_view ChartType::name() const { return kChartTypeNames[value_]; }

// A non-zero value axis id leaves the next number free for a secondary axis: 222222222 gives
// 222222223, which no other kind uses. Pie, doughnut and the shape-drawn kinds reach the default.
std::pair<uint64_t, uint64_t> axis_ids(ChartType type) {
  switch (type) {
    case ChartType::Column:
    case ChartType::Bar:
    case ChartType::StackedColumn:
    case ChartType::StackedBar: return {111111111, 222222222};
    case ChartType::Line: return {333333333, 444444444};
    case ChartType::Area: return {555555555, 666666666};
    case ChartType::Combo: return {777777777, 888888888};
    case ChartType::Scatter: return {999999991, 999999992};
    case ChartType::Radar: return {888888881, 888888882};
    case ChartType::Bubble:
    case ChartType::Candlestick:
    case ChartType::Waterfall: return {777777771, 777777772};
    default: return {0, 0};
  }
}

}  // namespace pptx_gen::chart
