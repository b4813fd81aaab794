// The kinds of chart the deck engine draws, the short texts (slugs) that name them in chart requests,
// and the fixed axis identifiers every native chart part of a kind uses. The chart readers, the Page IR
// checks and the deck engine read slugs; the native chart writer reads the axis identifiers.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

namespace pptx_gen::chart {

class ChartType {
 public:
  // The numbering is fixed: rules compare kinds by it ("Radar or below", "below Waterfall").
  enum Value : uint8_t {
    Column = 0,  // vertical bars
    Bar = 1,     // horizontal bars
    StackedColumn = 2,
    StackedBar = 3,
    Line = 4,
    Pie = 5,
    Donut = 6,
    Area = 7,
    Combo = 8,
    Scatter = 9,
    Radar = 10,
    Bubble = 11,
    Candlestick = 12,
    Waterfall = 13,
    Heatmap = 14,
    Treemap = 15,
    Sunburst = 16,
    Sankey = 17,
  };

  constexpr ChartType(Value value = Column) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Trimmed and ASCII-folded, then matched exactly; Chinese slugs match as written. Never fails: a text
  // that names no kind is a column chart. "bar" is horizontal, "bars" vertical.
  static ChartType from_slug(std::string_view text);
  // Whether the text (normalised the same way) is one of the 43 slugs.
  static bool is_supported_slug(std::string_view text);

  // "Column", "Bar", "StackedColumn", ...: the name messages use.
  std::string_view name() const;

  // Heatmaps, treemaps, sunbursts and sankey diagrams have no native chart form; they are drawn as shapes.
  bool is_shape_drawn() const { return value_ >= Heatmap; }

 private:
  Value value_;
};

// (category axis id, value axis id) written as c:axId; for scatter and bubble charts the first is the
// horizontal value axis. A secondary value axis uses the value axis id plus 1. Kinds without axes give 0, 0.
std::pair<uint64_t, uint64_t> axis_ids(ChartType type);

}  // namespace pptx_gen::chart
