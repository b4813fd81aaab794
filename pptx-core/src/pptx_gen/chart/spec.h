// ChartSpec, the one in-memory description of a chart: what the simple and the encoded chart readers
// produce, what the native chart writer, the workbook writer and the shape-drawn charts draw, and what
// the exact-spec check compares. Also here: the effective spec (the kind that will really be drawn),
// colour values, the axis settings reader and validate_exact_spec. Specs are plain data, copied by value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "pptx_gen/chart/chart_type.h"
#include "pptx_gen/core.h"

namespace pptx_gen::chart {

// One series: its name (may be empty), its values (NaN is a gap; never empty after a reader) and colour.
struct ChartSeries {
  std::string name;
  std::vector<double> values;
  std::optional<Color> color;
};

// The drawing settings of one drawable series of the encoded form. Its name, values and line colour are
// the ChartSeries at the same position of ChartSpec::series.
struct NativeSeries {
  std::vector<double> x_values;  // scatter and bubble x positions
  std::vector<double> sizes;     // bubble sizes after scaling (bubble areas)
  std::string marker_shape = "circle";  // circle, square, diamond, triangle or none
  std::string line_style = "solid";     // solid, dash or dot
  std::vector<Color> fill_colors;       // one per point, or a single colour
  std::optional<std::string> stack;     // value or percent
  std::optional<oxv::Json> source;      // the whole series object (candlestick bars and wicks)
  std::optional<oxv::Json> marker_border;
  std::optional<oxv::Json> data_labels;  // an object
  uint32_t value_axis = 0;               // 0 or 1
  int64_t line_width = 25400;            // EMU
  uint32_t input_index = 0;  // position of the series object this came from; one object may give several
  bool smooth = false;
  bool hidden = false;  // the invisible base of a waterfall
  std::optional<Color> marker_fill;
  std::optional<Color> area_color;
  ChartType chart_type = ChartType::Column;
  uint8_t marker_size = 6;  // 2 to 72
};

// A tri-state of the axis settings: unset leaves the writer's default.
enum class TriState : uint8_t { Unset, False, True };

struct AxisSettings {
  std::optional<double> min;
  std::optional<double> max;
  std::string title;
  std::optional<std::string> number_format;
  std::optional<oxv::Json> grid_line;
  std::optional<oxv::Json> axis_line;
  bool reverse = false;
  TriState show = TriState::Unset;
  TriState show_labels = TriState::Unset;
};

struct HeatmapData {
  std::optional<std::pair<double, double>> domain;  // (low, high)
  std::vector<std::string> x_labels;                 // first-appearance order
  std::vector<std::string> y_labels;
  struct Cell {
    std::size_t x = 0;
    std::size_t y = 0;
    double value = 0;
  };
  std::vector<Cell> cells;
  std::vector<Color> colors;  // two or more; three for a diverging scale
  bool show_colorbar = true;
};

struct HierarchyNode {
  std::string name;
  std::optional<std::string> parent;
  double value = 0;
};

struct HierarchyData {  // treemaps and sunbursts
  std::optional<uint64_t> levels;
  std::vector<HierarchyNode> nodes;
};

struct SankeyLink {
  std::string source;
  std::string target;
  double flow = 0;
};

struct SankeyData {
  std::vector<SankeyLink> links;
  std::string node_align = "justify";  // left, right or justify
};

// The data of a shape-drawn chart; monostate for every other chart.
using ShapeChartData = std::variant<std::monostate, HeatmapData, HierarchyData, SankeyData>;

struct ChartSpec {
  ChartType chart_type = ChartType::Column;  // as requested (encoded: derived from its series)
  std::string title;
  std::vector<std::string> categories;
  std::vector<ChartSeries> series;
  bool show_data_labels = false;
  bool show_category_name = false;
  bool show_percentage = false;
  std::optional<bool> show_legend;  // absent: the writer decides
  std::optional<std::string> number_format;
  std::optional<std::string> unit;
  std::optional<std::string> highlight_series;
  std::optional<std::string> highlight_category;
  std::optional<double> target_value;
  std::optional<double> benchmark_value;
  std::optional<std::string> target_label;
  std::optional<std::string> benchmark_label;
  bool dim_other_series = false;
  std::vector<std::string> combo_line_series;
  uint8_t donut_hole_size = 58;  // percent, 10 to 90
  // Never set by the readers: the deck engine sets them from its theme before drawing.
  std::optional<Color> highlight_color;
  std::optional<Color> title_color;
  std::optional<Color> text_color;
  std::optional<Color> gridline_color;
  bool encoded = false;
  std::vector<NativeSeries> native_series;
  std::vector<AxisSettings> x_axes;
  std::vector<AxisSettings> y_axes;  // for an encoded radar chart: the spoke axis
  bool horizontal = false;
  std::optional<std::string> null_handling;  // zero, gap or connect
  std::optional<double> bar_gap;
  std::optional<double> category_gap;
  std::optional<double> bar_width;
  uint16_t first_slice_angle = 0;
  ShapeChartData shape_data;
  std::optional<Color> frame_fill;
  std::optional<oxv::Json> border;
  std::vector<Color> palette;  // colours of shape-drawn charts; set by the deck engine, never by a reader
  std::optional<oxv::Json> font_family;
  std::optional<oxv::Json> title_style;   // an object
  std::optional<oxv::Json> legend_style;  // an object

  // Every series has exactly as many values as there are categories.
  bool is_rectangular() const;
};

// The spec as it will be drawn: an encoded spec unchanged; a simple one with its kind replaced where the
// data does not suit the requested kind (a pie of seven slices becomes columns, long category names turn
// columns into bars, ...), show_percentage kept only for pies and doughnuts and the combo line series
// only for combo charts.
ChartSpec effective_spec(const ChartSpec& spec);

// A colour value of a chart request: 6 or 8 hexadecimal digits with or without "#"; the first six count.
std::optional<Color> color_value(const oxv::Json& value);

// Axis settings from one axis object.
AxisSettings axis_settings(const oxv::Json& object);
// One per object of an array, one for an object, none for anything else.
std::vector<AxisSettings> one_or_many(const oxv::Json& value);

// Nothing when the spec will be drawn exactly as given, else why not: "chart_type_would_change: Pie ->
// Column", "chart_options_would_change: ...", "chart data must be nonempty", ...
std::optional<std::string> validate_exact_spec(const ChartSpec& spec);

}  // namespace pptx_gen::chart
