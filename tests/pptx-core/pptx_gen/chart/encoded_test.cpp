// The encoded chart reader: every refusal with its exact text, in the order the checks run, and what the
// accepted charts become (orientation, candlesticks, waterfalls, doughnuts, heatmaps, bubble sizes,
// hierarchies and sankey diagrams).
#include <gtest/gtest.h>

#include <cmath>

#include "chart_test_support.h"
#include "pptx_gen/chart/encoded.h"

namespace {

using chart_test::encoded_error;
using chart_test::json;
using pptx_gen::chart::ChartType;

// A valid chart to break one piece at a time: "x" holds text, "y" numbers and "s" text that
// repeats, so a case can point an encoding at the wrong kind of column, or filter by "s", without
// supplying a table of its own.
constexpr const char* kBase =
    R"({"data":{"cols":["x","y","s"],"rows":[["a",1,"p"],["b",2,"q"],["c",3,"p"]]},"series":[{"type":"bar","encode":{"x":"x","y":"y"}}]})";

// The base chart with an RFC 7386 merge patch applied (arrays such as "series" are replaced whole).
std::string patched(const char* patch) {
  oxv::Json chart = json(kBase);
  // Objects merge member by member: {"data":{"rows":[]}} empties the rows but keeps the three
  // columns. A null member in a patch would delete the member it names.
  chart.merge_patch(json(patch));
  return oxv::json::compact(chart);
}

// Adds members to the base bar series, which has to be restated because the patch replaces the
// array. The text goes in after a comma, so it must hold at least one member and must not end in a
// comma itself.
std::string series(const char* members) {
  return patched((std::string(R"({"series":[{"type":"bar","encode":{"x":"x","y":"y"},)") + members + "}]}").c_str());
}

pptx_gen::chart::ChartSpec parsed(const std::string& text) {
  auto result = pptx_gen::chart::parse_encoded_spec(json(text));
  EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << text;
  // EXPECT_TRUE doesn't leave the function, so a refused chart still needs a return value: a
  // default spec, on which the caller's own expectations then run.
  return result ? std::move(*result) : pptx_gen::chart::ChartSpec{};
}

// Builds a line chart with n copies of one row, for the row limit; n = 2 gives [["a",1],["a",1]].
// Repeated category names are accepted, so the row count is the one thing that varies.
std::string rows_of(std::size_t n) {
  std::string rows;
  for (std::size_t i = 0; i < n; ++i) rows += (i ? "," : "") + std::string(R"(["a",1])");
  return R"({"data":{"cols":["x","y"],"rows":[)" + rows + R"(]},"series":[{"type":"line","encode":{"x":"x","y":"y"}}]})";
}

// Builds a treemap from name and parent pairs, each node with value 1. An empty parent is written
// as JSON null, which makes a root. Names are quoted without escaping, so they must not hold
// quotes or backslashes.
std::string hierarchy(const std::vector<std::pair<std::string, std::string>>& nodes) {
  std::string rows;
  for (const auto& [name, parent] : nodes)
    rows += (rows.empty() ? "" : ",") + fmt::format(R"(["{}",{},1])", name, parent.empty() ? "null" : "\"" + parent + "\"");
  return R"({"data":{"cols":["n","p","v"],"rows":[)" + rows +
         R"(]},"series":[{"type":"treemap","encode":{"category":"n","parent":"p","value":"v"}}]})";
}

// Builds a sankey from source, target and flow. Nodes aren't listed but follow from the link ends,
// so the links a to b and b to c make three nodes.
std::string sankey(const std::vector<std::tuple<std::string, std::string, double>>& links) {
  std::string rows;
  for (const auto& [s, t, f] : links) rows += (rows.empty() ? "" : ",") + fmt::format(R"(["{}","{}",{}])", s, t, f);
  return R"({"data":{"cols":["s","t","f"],"rows":[)" + rows +
         R"(]},"series":[{"type":"sankey","encode":{"source":"s","target":"t","flow":"f"}}]})";
}

// Charts that are wrong in more than one way fix the order of the checks, so moving a check in the
// parser can change the text a case gets even when the chart is still refused.
TEST(ChartEncoded, RefusesWithFixedTexts) {
  std::vector<std::pair<std::string, std::string>> deep;
  // A single chain with n0 as root and each node under the one before: 33 nodes make 33 levels,
  // one past the limit of 32, while staying far below the node limit.
  for (int i = 0; i < 33; ++i) deep.emplace_back("n" + std::to_string(i), i ? "n" + std::to_string(i - 1) : "");
  std::vector<std::pair<std::string, std::string>> wide;
  // 513 roots are one past the node limit, all on one level so that the depth limit can't be the
  // cause.
  for (int i = 0; i < 513; ++i) wide.emplace_back("n" + std::to_string(i), "");
  std::vector<std::tuple<std::string, std::string, double>> fan;
  // The hub counts as a node too, so 512 links to separate leaves make 513 nodes, one too many.
  for (int i = 0; i < 512; ++i) fan.emplace_back("hub", "leaf" + std::to_string(i), 1);

  struct Case {
    // Some charts hold two errors on purpose. With barGap 1 and barWidth 0 the gap is reported; a
    // heatmap with a bad colorScale and an empty encode is refused for the scale. Two heatmaps are
    // refused as exclusive although the second has no encodings.
    std::string chart;
    // The whole text has to match, including parts copied from the input: the type is echoed as
    // written, so "Bar" gives "Bar.encode.y missing" with its capital.
    const char* error;
  } cases[] = {
      // Chart options, then the table, then the series one by one, then the whole chart.
      {patched(R"({"barGap":1,"barWidth":0})"), "barGap must be in [0,1)"},
      {patched(R"({"categoryGap":-0.1})"), "categoryGap must be in [0,1)"},
      {patched(R"({"barWidth":0})"), "barWidth must be in (0,1]"},
      {patched(R"({"xAxis":[]})"), "native charts support one or two Cartesian axes and one spokeAxis"},
      {patched(R"({"yAxis":[{},{},{}]})"), "native charts support one or two Cartesian axes and one spokeAxis"},
      {patched(R"({"spokeAxis":[{}]})"), "native charts support one or two Cartesian axes and one spokeAxis"},
      {patched(R"({"xAxis":5})"), "axis configuration must be an object"},
      {patched(R"({"xAxis":{"type":"time"}})"), "axis.type must be category/value"},
      {patched(R"({"yAxis":[{},{"show":1}]})"), "axis.show must be boolean"},
      {patched(R"({"yAxis":{"reverse":"yes"}})"), "axis.reverse must be boolean"},
      {patched(R"({"yAxis":{"min":"1"}})"), "axis.min must be a finite number"},
      {patched(R"({"yAxis":{"min":2,"max":1}})"), "axis.min must be less than max"},
      {patched(R"({"yAxis":{"gridLine":"dash"}})"), "axis.gridLine must be boolean or an object"},
      {patched(R"({"shadow":false})"), "chart shadow rendering is not supported"},
      {patched(R"({"fill":{"type":"gradient","color":"FF0000"}})"), "chart frame supports solid fill only"},
      {patched(R"({"fill":"#12345"})"), "chart frame supports solid fill only"},
      {patched(R"({"data":{"cols":"x"}})"), "chart.data.cols missing"},
      {patched(R"({"data":{"cols":["x"," "]}})"), "chart.data.cols must be nonempty names"},
      {R"({"data":{"cols":[],"rows":[[]]},"series":[]})", "chart.data.cols must be unique"},
      {patched(R"({"data":{"cols":["x","y","x"]}})"), "chart.data.cols must be unique"},
      {patched(R"({"data":{"rows":[]}})"), "chart.data.rows must be nonempty"},
      {patched(R"({"data":{"rows":[["a",1,"p"],["b",2]]}})"), "chart.data.rows length mismatch"},
      {rows_of(10001), "chart.data.rows exceeds 10000"},
      {patched(R"({"series":[]})"), "chart.series missing"},
      {patched(R"({"series":[{"encode":{}}]})"), "chart.series.type missing"},
      {patched(R"({"series":[{"type":"histogram"}]})"), "unsupported chart series: histogram"},
      {series(R"("color":"FF0000")"), "unsupported series option: color"},
      {patched(R"({"seriesDefaults":{"bar":{"shadow":true}}})"), "unsupported series option: shadow"},
      {series(R"("smooth":"yes")"), "smooth must be boolean"},
      {series(R"("nullHandling":"none")"), "nullHandling must be zero/gap/connect"},
      {patched(R"({"series":[{"type":"line","stack":"value","encode":{"x":"x","y":"y"}}]})"),
       "unsupported stacking mode for series type"},
      {series(R"("stack":"stream")"), "unsupported stacking mode for series type"},
      {patched(R"({"series":[{"type":"area","stack":"stream","encode":{"x":"x","y":"y"}}]})"),
       "streamgraph rendering is not supported; use value/percent stacking"},
      {series(R"("xAxisIndex":-1)"), "xAxisIndex must be a nonnegative integer"},
      {series(R"("yAxisIndex":0.5)"), "yAxisIndex must be a nonnegative integer"},
      {series(R"("width":-1)"), "series.width must be nonnegative"},
      {series(R"("lineStyle":"dashdot")"), "lineStyle must be solid/dash/dot"},
      {series(R"("sizeScale":"cube")"), "sizeScale must be linear/sqrt/log"},
      {series(R"("sizeRange":[0,5])"), "sizeRange must contain two positive increasing numbers"},
      {series(R"("innerRadius":0.95)"), "native donut innerRadius must be in [0,0.9]"},
      {series(R"("levels":0)"), "levels must be a positive integer"},
      {series(R"("nodeAlign":"center")"), "nodeAlign must be left/right/justify"},
      {series(R"("fill":{"type":"linear","colors":["FF0000"]})"),
       "native series fill requires solid HEX colors or a nonempty color array; gradients, node-name maps and nested palettes are not supported"},
      {series(R"("lineColor":[])"),
       "native series lineColor requires solid HEX colors or a nonempty color array; gradients, node-name maps and nested palettes are not supported"},
      {patched(R"({"series":[{"type":"heatmap","colorScale":{"type":"log"},"encode":{}}]})"),
       "heatmap.colorScale requires linear/diverging and an increasing numeric domain"},
      {patched(R"({"series":[{"type":"heatmap","colorScale":{"domain":[2,1]},"encode":{}}]})"),
       "heatmap.colorScale requires linear/diverging and an increasing numeric domain"},
      {patched(R"({"series":[{"type":"heatmap","colorScale":{"type":"diverging"},"colorScheme":["FF0000","00FF00"],"encode":{}}]})"),
       "heatmap.colorScheme requires at least two solid colors, or exactly three for diverging"},
      {series(R"("symbol":"pin")"), "pictographic bar symbols are not supported by the native chart renderer"},
      {series(R"("dataLabels":true)"), "dataLabels must be an object"},
      {patched(R"({"series":[{"type":"scatter","marker":false,"encode":{"x":"y","y":"y"}}]})"), "scatter.marker cannot be false"},
      {series(R"("marker":true)"), "marker must be false or an object"},
      {series(R"("marker":{"shape":"star"})"), "unsupported marker shape"},
      {series(R"("marker":{"size":100})"), "native marker size must be in [2,72]"},
      {series(R"("dataFilter":{"col":"z","value":1})"), "dataFilter.col unknown"},
      {series(R"("dataFilter":{"col":"x"})"), "dataFilter.value missing"},
      {series(R"("dataFilter":{"col":"s","value":"zz"})"), "chart series has no rows after filtering"},
      {series(R"("xAxisIndex":1)"), "secondary category axes are not supported; use the value axis index"},
      {series(R"("yAxisIndex":1)"), "secondary axis requires an axis array (at most 2 axes)"},
      {patched(R"({"yAxis":[{},{}],"series":[{"type":"bar","yAxisIndex":2,"encode":{"x":"x","y":"y"}}]})"),
       "secondary axis requires an axis array (at most 2 axes)"},
      {patched(R"({"series":[{"type":"bar","encode":{"x":"x"}}]})"), "bar.encode.y missing"},
      {patched(R"({"series":[{"type":"Bar","encode":{"x":"x","y":5}}]})"), "Bar.encode.y missing"},
      {patched(R"({"series":[{"type":"bar","encode":{"x":"x","y":"nope"}}]})"), "UnknownColumnError: nope"},
      {patched(R"({"series":[{"type":"bar","encode":{"x":"x","y":"s"}}]})"), "NonNumericValueError: s"},
      {patched(R"({"data":{"rows":[["a",1,"p"],[{},2,"q"]]}})"), "invalid category: x"},
      {patched(R"({"series":[{"type":"bar","encode":{"x":"x","y":"y"}},{"type":"line","encode":{"x":"s","y":"y"}}]})"),
       "category axes must share the same data column"},
      {R"({"data":{"cols":["d","o","h","l","c"],"rows":[["m",1,2,3,2]]},"series":[{"type":"stock","encode":{"x":"d","open":"o","high":"h","low":"l","close":"c"}}]})",
       "OHLC values must satisfy low <= open/close <= high"},
      {R"({"data":{"cols":["d","o","h","l","c"],"rows":[["m",9,5,1,2]]},"series":[{"type":"stock","encode":{"x":"d","open":"o","high":"h","low":"l","close":"c"}}]})",
       "OHLC values must satisfy low <= open/close <= high"},
      {patched(R"({"series":[{"type":"pie","encode":{"category":"x","value":"y"}}],"data":{"rows":[["a",1,"p"],["b",-2,"q"]]}})"),
       "pie/donut values must be nonnegative and have a positive sum"},
      {patched(R"({"series":[{"type":"waterfall","encode":{"x":"x","y":"y"}}],"data":{"rows":[["a",1,"p"],["b",null,"q"]]}})"),
       "waterfall requires finite values"},
      {patched(R"({"series":[{"type":"waterfall","encode":{"x":"x","y":"y","isTotal":"s"}}]})"),
       "waterfall isTotal only accepts bool or null"},
      {patched(R"({"series":[{"type":"waterfall","encode":{"x":"x","y":"y"}}],"data":{"rows":[["a",5,"p"],["b",-8,"q"]]}})"),
       "native stacked waterfall requires nonnegative cumulative totals"},
      {patched(R"({"series":[{"type":"heatmap","encode":{"x":"x","y":"s","value":"y"}},{"type":"heatmap","encode":{}}]})"),
       "exclusive chart type requires one series"},
      {hierarchy(wide), "native hierarchy charts support at most 512 nodes"},
      {hierarchy({{"a", ""}, {"a", ""}}), "hierarchy requires unique names and nonnegative values"},
      {hierarchy({{"a", "b"}, {"b", "a"}}), "CyclicGraphError: hierarchy cycle"},
      {hierarchy(deep), "native hierarchy charts support at most 32 levels"},
      {hierarchy({{"a", "ghost"}}), "hierarchy parent does not exist"},
      {sankey({{"a", "b", -1}}), "sankey requires named nodes and nonnegative finite flows"},
      {sankey({{"a", "", 1}}), "sankey requires named nodes and nonnegative finite flows"},
      {sankey(fan), "native sankey charts support at most 512 nodes"},
      {sankey({{"a", "b", 1}, {"b", "a", 1}}), "CyclicGraphError: sankey requires a DAG"},
      {patched(R"({"series":[{"type":"pie","encode":{"category":"x","value":"y"}},{"type":"pie","encode":{"category":"x","value":"y"}}]})"),
       "incompatible chart series types"},
      {patched(R"({"series":[{"type":"line","encode":{"x":"x","y":"y"}},{"type":"pie","encode":{"category":"x","value":"y"}}]})"),
       "incompatible chart series types"},
      {patched(R"({"series":[{"type":"stock","encode":{"x":"x","high":"y","low":"y","close":"y"}},{"type":"column","encode":{"x":"x","y":"y"}}]})"),
       "candlestick only mixes with bar/line/area"},
      {patched(R"({"series":[{"type":"scatter","encode":{"x":"y","y":"y"}},{"type":"line","encode":{"x":"y","y":"y"}}]})"),
       "native XY and categorical series require separate charts"},
      {patched(R"({"series":[{"type":"bar","stack":"value","encode":{"x":"x","y":"y"}},{"type":"bar","encode":{"x":"x","y":"y"}}]})"),
       "StackModeMismatchError"},
      {R"({"data":{"cols":["k","v"],"rows":[["a",1],["b",2]]},"series":[{"type":"radar","encode":{"category":"k","y":"v"}}]})",
       "native radar requires at least three categories"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded_error(c.chart), c.error) << c.chart.substr(0, 300);

  // An empty text means that the chart was accepted. 10000 rows is the largest allowed count, the
  // neighbour of the refused 10001.
  EXPECT_EQ(encoded_error(rows_of(10000)), "");
  EXPECT_EQ(encoded_error(patched(R"({"barWidth":1,"fill":{"type":"solid","color":"FF0000"}})")), "");
  // Without its last link the fan has 511 leaves and the hub, exactly 512 nodes. The next check
  // does the same for depth: dropping the deepest node leaves 32 levels.
  EXPECT_EQ(encoded_error(sankey(std::vector<std::tuple<std::string, std::string, double>>(fan.begin(), fan.end() - 1))), "");
  EXPECT_EQ(encoded_error(hierarchy(std::vector<std::pair<std::string, std::string>>(deep.begin(), deep.end() - 1))), "");
  // Three rows meet the radar minimum, and two radar series may share a chart, unlike two pies.
  EXPECT_EQ(encoded_error(R"({"data":{"cols":["k","v","w"],"rows":[["a",1,2],["b",2,3],["c",3,1]]},"series":[{"type":"radar","encode":{"category":"k","y":"v"}},{"type":"radar","encode":{"category":"k","y":"w"}}]})"),
            "");
}

TEST(ChartEncoded, ReadsKindsOrientationAndSettings) {
  // A bar series with numbers in x and names in y, and no axis types, is horizontal: categories from "y".
  auto horizontal = parsed(R"({"data":{"cols":["v","k"],"rows":[[3,"a"],["4","b"]]},"series":[{"type":"bar","encode":{"x":"v","y":"k"}}]})");
  EXPECT_TRUE(horizontal.horizontal);
  EXPECT_EQ(horizontal.chart_type, ChartType::Bar);
  EXPECT_EQ(horizontal.categories, (std::vector<std::string>{"a", "b"}));
  // The cell "4" is text but reads as the number 4, so it neither blocks the horizontal reading
  // nor fails as non-numeric.
  EXPECT_EQ(horizontal.series[0].values, (std::vector<double>{3, 4}));
  // A series without a name takes that of its value column, which is the x column here because the
  // bars are horizontal.
  EXPECT_EQ(horizontal.series[0].name, "v");

  // A vertical bar chart is stored as a column chart; defaults merge under the series' own members.
  auto column = parsed(patched(R"({"title":{"text":"T","fontSize":18},"legend":{"show":false,"position":"top"},
    "dataLabels":{"show":true,"content":"category","numberFormat":"0.0"},"fill":"#ABCDEF80",
    "seriesDefaults":{"bar":{"lineStyle":"dash","width":2,"name":"dflt"}},
    "series":[{"type":"bar","name":"Own","marker":{"shape":"rect","size":10.7},"encode":{"x":"x","y":"y"}}]})"));
  EXPECT_EQ(column.chart_type, ChartType::Column);
  EXPECT_FALSE(column.horizontal);
  EXPECT_EQ(column.title, "T");
  ASSERT_TRUE(column.title_style);
  EXPECT_EQ(column.show_legend, false);
  ASSERT_TRUE(column.legend_style);
  EXPECT_TRUE(column.show_category_name);
  // "show" is true, yet the content "category" selects the category name in place of the value, so
  // the value labels stay off.
  EXPECT_FALSE(column.show_data_labels);
  EXPECT_EQ(column.number_format, "0.0");
  // The input #ABCDEF80 has eight digits; as_hex returns the six color digits without the last
  // two.
  EXPECT_EQ(column.frame_fill->as_hex(), "ABCDEF");
  // Both the defaults and the series give a name, and "Own" beats "dflt". Line style and width,
  // which the series doesn't set, come from the defaults.
  EXPECT_EQ(column.series[0].name, "Own");
  const auto& native = column.native_series[0];
  EXPECT_EQ(native.line_style, "dash");
  // The width is stored in EMU, 12700 to a point: 2 * 12700 = 25400.
  EXPECT_EQ(native.line_width, 25400);
  EXPECT_EQ(native.marker_shape, "square");
  // The fraction is cut, not rounded: 10.7 gives 10 rather than 11.
  EXPECT_EQ(native.marker_size, 10);

  // Mixed kinds make a combo chart; the legend shows for kinds below waterfall; zero fills the gaps.
  auto combo = parsed(patched(R"({"data":{"rows":[["a",1,"p"],["b",null,"q"]]},"series":[
    {"type":"bar","nullHandling":"zero","encode":{"x":"x","y":"y"}},{"type":"line","encode":{"x":"x","y":"y"}}]})"));
  EXPECT_EQ(combo.chart_type, ChartType::Combo);
  EXPECT_EQ(combo.show_legend, true);
  // Null handling is kept for the whole chart: the bar asks for "zero", and the line, which sets
  // nothing, has its null stored as 0 too.
  EXPECT_EQ(combo.null_handling, "zero");
  EXPECT_EQ(combo.series[1].values, (std::vector<double>{1, 0}));

  // A candlestick splits into three or four series; only a three-series close keeps its markers.
  auto candlestick = [](const char* open) {
    // The argument lands between "x" and "high", so it must bring its own trailing comma, or be
    // empty to leave the open price out. The second row's close is null, to test gaps.
    return parsed(std::string(R"({"data":{"cols":["d","o","h","l","c"],"rows":[["m",2,5,1,3],["t",3,6,2,null]]},)") +
                  R"("series":[{"type":"candlestick","encode":{"x":"d",)" + open + R"("high":"h","low":"l","close":"c"}}]})");
  };
  auto three = candlestick("");
  ASSERT_EQ(three.series.size(), 3u);
  EXPECT_EQ(three.series[0].name, "high");
  EXPECT_EQ(three.series[2].name, "close");
  EXPECT_EQ(three.native_series[0].marker_shape, "none");
  EXPECT_EQ(three.native_series[2].marker_shape, "circle");
  // NaN stands for the missing cell and compares unequal even to itself, hence isnan here instead
  // of comparing whole vectors.
  EXPECT_TRUE(std::isnan(three.series[2].values[1])) << "candlesticks keep their gaps";
  EXPECT_TRUE(three.native_series[0].source);
  auto four = candlestick(R"("open":"o",)");
  ASSERT_EQ(four.series.size(), 4u);
  EXPECT_EQ(four.series[0].name, "open");
  EXPECT_EQ(four.native_series[3].marker_shape, "none");
  EXPECT_EQ(four.show_legend, true);

  // A waterfall is an invisible base and the visible bars.
  auto waterfall = parsed(R"({"data":{"cols":["k","v","t"],"rows":[["a",10,null],["b",-4,false],["c",6,null],["sum",12,true]]},
    "series":[{"type":"waterfall","name":"W","totalBars":{"fill":"000000"},"encode":{"x":"k","y":"v","isTotal":"t"}}]})");
  ASSERT_EQ(waterfall.series.size(), 2u);
  EXPECT_EQ(waterfall.series[0].name, "W-base");
  // The base lifts each bar to the lower of the totals before and after it. The totals run 10, 6,
  // 12: "a" rises from 0, so its base is 0; "b" falls from 10 to 6, base 6; "c" rises from 6 to
  // 12, base 6. The row marked true is a total and stands on 0, while null and false both mean an
  // ordinary step.
  EXPECT_EQ(waterfall.series[0].values, (std::vector<double>{0, 6, 6, 0}));
  EXPECT_TRUE(waterfall.native_series[0].hidden);
  // These are heights, so the step of -4 is stored as 4; its direction shows in the fill checked
  // below.
  EXPECT_EQ(waterfall.series[1].values, (std::vector<double>{10, 4, 6, 12}));
  std::vector<std::string> fills;
  for (const auto& c : waterfall.native_series[1].fill_colors) fills.emplace_back(c.as_hex());
  // There is one fill per row: green for a rise, red for a fall, and the color from totalBars for
  // the total.
  EXPECT_EQ(fills, (std::vector<std::string>{"16A34A", "DC2626", "16A34A", "000000"}));
  EXPECT_EQ(waterfall.show_legend, false);
  EXPECT_EQ(waterfall.chart_type, ChartType::Waterfall);

  // A pie with an inner radius is a doughnut; the start angle wraps into 0..359.
  struct Pie {
    const char* members;
    ChartType::Value type;
    // The hole is a percentage with a floor of 10: radius 0.5 gives 50, while 0.05 would give 5
    // and is raised to 10. Radius 0 leaves a plain pie, whose 58 doesn't come from the radius.
    // Angles wrap by 360: -90 + 360 = 270 and 725 - 720 = 5.
    int hole, angle;
  } pies[] = {{R"("innerRadius":0.5,"startAngle":-90)", ChartType::Donut, 50, 270},
              {R"("innerRadius":0.05,"startAngle":725)", ChartType::Donut, 10, 5},
              {R"("innerRadius":0)", ChartType::Pie, 58, 0}};
  for (const auto& p : pies) {
    auto pie = parsed(patched((std::string(R"({"series":[{"type":"pie",)") + p.members + R"(,"encode":{"category":"x","value":"y"}}]})").c_str()));
    EXPECT_EQ(pie.chart_type, p.type) << p.members;
    EXPECT_EQ(pie.native_series[0].chart_type, p.type) << p.members;
    EXPECT_EQ(pie.donut_hole_size, p.hole) << p.members;
    EXPECT_EQ(pie.first_slice_angle, p.angle) << p.members;
  }

  // A radar takes its value axis from spokeAxis and connects gaps.
  auto radar = parsed(R"({"spokeAxis":{"max":10},"data":{"cols":["k","v"],"rows":[["a",1],["b",2],["c",3]]},"series":[{"type":"radar","encode":{"category":"k","y":"v"}}]})");
  // A single spokeAxis object becomes the one entry of y_axes. The size is asserted first because
  // the next line indexes the vector.
  ASSERT_EQ(radar.y_axes.size(), 1u);
  EXPECT_EQ(radar.y_axes[0].max, 10);
  EXPECT_EQ(radar.null_handling, "connect");
}

TEST(ChartEncoded, ShapeDataAndBubbleSizes) {
  auto heatmap = parsed(R"({"data":{"cols":["x","y","v"],"rows":[["a","r",-3],["b","r",2],["a","s",null]]},
    "series":[{"type":"heatmap","colorScale":{"type":"diverging"},"colorbar":false,"encode":{"x":"x","y":"y","value":"v"}}]})");
  const auto& h = std::get<pptx_gen::chart::HeatmapData>(heatmap.shape_data);
  // No domain is given, so it comes from the data, and a diverging scale is made symmetric around
  // zero: the values run from -3 to 2, the larger magnitude is 3, hence -3 to 3.
  EXPECT_EQ(h.domain, std::pair(-3.0, 3.0));
  EXPECT_EQ(h.colors.size(), 3u);
  EXPECT_EQ(h.x_labels, (std::vector<std::string>{"a", "b"}));
  // Labels are listed once each, in order of first appearance; "s" occurs just in the row whose
  // value is null.
  EXPECT_EQ(h.y_labels, (std::vector<std::string>{"r", "s"}));
  EXPECT_EQ(h.cells.size(), 2u) << "no cell for a missing value, but its labels count";
  EXPECT_FALSE(h.show_colorbar);
  // Categories keep one entry per row, so "a" appears twice, unlike in x_labels.
  EXPECT_EQ(heatmap.categories, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(heatmap.series[0].name, "heatmap");
  EXPECT_FALSE(pptx_gen::chart::validate_exact_spec(heatmap));

  auto tree = parsed(R"({"data":{"cols":["n","p","v"],"rows":[["root",null,0],["kid","root",4],[7,"",1]]},
    "series":[{"type":"sunburst","levels":2,"encode":{"category":"n","parent":"p","value":"v"}}]})");
  const auto& t = std::get<pptx_gen::chart::HierarchyData>(tree.shape_data);
  EXPECT_EQ(t.levels, 2u);
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[1].parent, "root");
  EXPECT_FALSE(t.nodes[2].parent) << "an empty parent cell is no parent";
  // The number 7 in the name column becomes the text "7", so a numeric cell can name a node.
  EXPECT_EQ(t.nodes[2].name, "7");

  auto flow = parsed(sankey({{"a", "b", 1}, {"b", "c", 2}}));
  const auto& f = std::get<pptx_gen::chart::SankeyData>(flow.shape_data);
  EXPECT_EQ(f.node_align, "justify");
  // There is one category per link, taken from its source. "c" is a target alone, so it is missing
  // here.
  EXPECT_EQ(flow.categories, (std::vector<std::string>{"a", "b"}));

  struct Bubble {
    const char* members;
    // The two cells of the size column, split at the comma below. There must be two, because the
    // chart text has two rows.
    const char* sizes;
    // Sizes are stored as the square of the scaled size. With sqrt, 4 scales to 2 and is stored as
    // 4; with linear it stays 4 and is stored as 16. A sizeRange maps the smallest and largest
    // onto its ends: 1 and 4 become 10 and 20, stored as 100 and 400. A negative size counts as 0,
    // so -5 gives 0. Range ends may be numeric strings and may be equal: "2" and "2" store 4
    // twice.
    std::vector<double> stored;
  } bubbles[] = {{R"("sizeRange":[10,20])", "1,4", {100, 400}},
                 {R"("sizeScale":"sqrt")", "1,4", {1, 4}},
                 {R"("sizeScale":"linear")", "1,4", {1, 16}},
                 {R"("sizeScale":"sqrt")", "-5,9", {0, 9}},
                 {R"("sizeScale":"log","sizeRange":["2","2"])", "1,4", {4, 4}}};
  for (const auto& b : bubbles) {
    const std::string sizes = b.sizes;
    const std::string first = sizes.substr(0, sizes.find(',')), second = sizes.substr(sizes.find(',') + 1);
    // Doubled braces are literal braces to fmt::format; the three single pairs take the two sizes
    // and then the members. The members stand between two commas, so they can't be empty.
    auto bubble = parsed(fmt::format(R"({{"data":{{"cols":["x","y","z"],"rows":[[1,2,{}],[2,3,{}]]}},"series":[{{"type":"bubble",{},"encode":{{"x":"x","y":"y","size":"z"}}}}]}})",
                                     first, second, b.members));
    EXPECT_EQ(bubble.native_series[0].sizes, b.stored) << b.members << " " << b.sizes;
    EXPECT_EQ(bubble.native_series[0].x_values, (std::vector<double>{1, 2}));
    EXPECT_EQ(bubble.chart_type, ChartType::Bubble);
  }
}

}  // namespace
