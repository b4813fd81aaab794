/*
 * Validates a chart element from its data table outwards: columns, rows, series mixing, axes and
 * common styling, then the series one by one. Unusable columns, rows or series end the check,
 * because later steps index into them; other problems are reported and checking goes on. For a
 * series, the defaults of its type are merged in, its channels are resolved to column indexes, and
 * the cells behind them are tested before the waterfall, hierarchy and candlestick passes reuse
 * those indexes. Findings go to the validation context as errors, except a waterfall total that
 * does not add up, which is a warning.
 */
#include "pptd/validate/chart.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "common/text.h"

namespace pptd::validate::chart {

namespace {

// The general code, used where a problem has no more specific code such as RowLengthError.
constexpr std::string_view kChartBad = "InvalidValueError";

// Null gives false, the same as a wrong word, so callers of optional keys must test for presence
// themselves.
bool chart_word_in(const YamlValue* value, std::initializer_list<std::string_view> words) {
  if (value == nullptr || !value->is_string()) return false;
  for (auto w : words) {
    if (value->text == w) return true;
  }
  return false;
}

bool chart_in_list(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

// An absent value is accepted; a present one must be a real boolean, so the string "true" is
// refused.
void chart_check_bool(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value != nullptr && !value->is_bool()) cx.error(std::string(kChartBad), path, "必须为布尔值");
}

// Formats are compared as exact text against a closed list: "0.0" passes, "0.00" does not, and
// neither does a value that is a number and not a string.
void check_number_format(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value != nullptr && !chart_word_in(value, {"0", "0.0", "0%", "0.0%", "#,##0", "0.0E+00"})) {
    cx.error(std::string(kChartBad), path, "不支持的 Excel 数字格式");
  }
}

// The fill of a bar style: a colour, and nothing else.
void check_bars(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  // Callers come here only for a key that is present, so anything but an object is an error and
  // not an omission.
  if (value == nullptr || !value->is_mapping()) {
    cx.error(std::string(kChartBad), path, "柱样式必须为对象");
    return;
  }
  if (const YamlValue* fill = value->get("fill")) check_color(cx, fill, child(path, "fill"));
  if (const YamlValue* border = value->get("border")) check_border(cx, border, child(path, "border"), BorderForm::object);
}

// The initializer_list members do not own their words. This works for the constant table below,
// whose arrays live as long as it does; an entry built from temporaries inside a function and
// copied out would dangle.
struct ChartSeriesType {
  std::string_view name;
  std::initializer_list<std::string_view> required;
  std::initializer_list<std::string_view> optional;
};

// Lists the channels a series type must and may encode. Rules outside this table go by the type's
// name too, such as exclusivity, numeric channels and allowed labels, so a new type has to be
// considered there as well.
const ChartSeriesType kChartSeriesTypes[] = {
    {"bar", {"x", "y"}, {}},
    {"line", {"x", "y"}, {}},
    {"area", {"x", "y"}, {}},
    {"scatter", {"x", "y"}, {}},
    {"bubble", {"x", "y", "size"}, {}},
    {"candlestick", {"x", "high", "low", "close"}, {"open"}},
    {"pie", {"category", "value"}, {}},
    {"radar", {"category", "value"}, {}},
    {"waterfall", {"x", "y"}, {"isTotal"}},
    {"heatmap", {"x", "y", "value"}, {}},
    {"treemap", {"category", "value"}, {"parent"}},
    {"sunburst", {"category", "value"}, {"parent"}},
    {"sankey", {"source", "target", "flow"}, {}},
};

// A missing, non-string or unknown type gives nullptr alike. A found entry points into the static
// table and stays valid.
const ChartSeriesType* find_chart_type(const YamlValue* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  for (const auto& type : kChartSeriesTypes) {
    if (type.name == value->text) return &type;
  }
  return nullptr;
}

// Types that cannot share a chart with another type. Radar is among them but may appear in several
// series, an exception made by validate_chart.
bool is_exclusive_chart(std::string_view type) {
  return chart_in_list(type, {"pie", "radar", "waterfall", "heatmap", "treemap", "sunburst", "sankey"});
}

void check_axis_entry(const ValidationContext& cx, const YamlValue& axis, std::string_view a) {
  if (!axis.is_mapping()) {
    cx.error(std::string(kChartBad), a, "轴必须为对象");
    return;
  }
  chart_check_bool(cx, axis.get("show"), child(a, "show"));
  chart_check_bool(cx, axis.get("reverse"), child(a, "reverse"));
  if (const YamlValue* type = axis.get("type"); type && !chart_word_in(type, {"category", "value"})) {
    cx.error(std::string(kChartBad), child(a, "type"), "轴类型必须为 category/value");
  }
  const YamlValue* min = axis.get("min");
  const YamlValue* max = axis.get("max");
  if (min) check_range(cx, min, child(a, "min"), -kMaxDouble, kMaxDouble);
  if (max) check_range(cx, max, child(a, "max"), -kMaxDouble, kMaxDouble);
  // Compared only when both bounds are finite numbers. Equal bounds are refused too: min 5 with
  // max 5 leaves no range.
  auto lo = is_finite_number(min), hi = is_finite_number(max);
  if (lo && hi && !(*lo < *hi)) cx.error(std::string(kChartBad), a, "轴 min 必须小于 max");
  if (const YamlValue* title = axis.get("title")) validate_title(cx, title, child(a, "title"));
  // A boolean label is a plain switch without a style to check; any other value is checked as a
  // style object.
  if (const YamlValue* label = axis.get("label"); label && !label->is_bool()) {
    validate_text_style(cx, label, child(a, "label"));
    check_number_format(cx, label->get("numberFormat"), child(child(a, "label"), "numberFormat"));
  }
  check_number_format(cx, axis.get("numberFormat"), child(a, "numberFormat"));
  for (std::string_view key : {"axisLine", "gridLine"}) {
    const YamlValue* line = axis.get(key);
    // A boolean turns the line on or off and has no further settings; otherwise it is checked as a
    // border that may also carry an arrow.
    if (line == nullptr || line->is_bool()) continue;
    check_border(cx, line, child(a, key), BorderForm::object);
    if (const YamlValue* arrow = line->get("arrow"); arrow && !arrow->is_bool() && !chart_word_in(arrow, {"start", "end", "both"})) {
      cx.error(std::string(kChartBad), child(child(a, key), "arrow"), "轴箭头必须为布尔值或 start/end/both");
    }
  }
}

// Nodes are kept once, in the order first seen, with the set for lookup. Edges run from source or
// parent to target or child, may repeat, and may start at a name that was never added as a node.
struct ChartGraph {
  std::vector<std::string> nodes;
  std::set<std::string, std::less<>> node_set;
  std::vector<std::pair<std::string, std::string>> edges;
  void add_node(const std::string& n) {
    if (node_set.insert(n).second) nodes.push_back(n);
  }
};

// Reports edge sources that are not nodes, then looks for cycles by repeatedly removing nodes that
// have no incoming edge left.
void check_chart_graph(const ValidationContext& cx, const ChartGraph& graph, std::string_view p) {
  // Remembers names already reported, so five children of the same missing parent give one error.
  std::set<std::string, std::less<>> reported;
  for (const auto& [source, target] : graph.edges) {
    if (!graph.node_set.contains(source) && reported.insert(source).second) {
      cx.error(std::string("UnknownParentError"), p, "父节点不存在：" + source);
    }
  }
  std::map<std::string, size_t, std::less<>> in_degree;
  std::map<std::string, std::vector<std::string>, std::less<>> targets;
  for (const auto& n : graph.nodes) in_degree.emplace(n, 0);
  for (const auto& [source, target] : graph.edges) {
    // Gives a source unknown as a node a count of 0 and leaves an existing count alone. Without
    // the entry a missing parent would never be removed, its children would keep their incoming
    // edge, and they would be reported as a cycle.
    in_degree.emplace(source, 0);
    // A repeated edge is counted twice here and listed twice in `targets`, so the removals below
    // still bring the count to 0.
    ++in_degree[target];
    targets[source].push_back(target);
  }
  std::deque<std::string> ready;
  for (const auto& [n, d] : in_degree) {
    if (d == 0) ready.push_back(n);
  }
  size_t taken = 0;
  while (!ready.empty()) {
    const std::string n = ready.front();
    ready.pop_front();
    ++taken;
    auto it = targets.find(n);
    if (it == targets.end()) continue;
    for (const auto& t : it->second) {
      if (--in_degree[t] == 0) ready.push_back(t);
    }
  }
  // Nodes on a cycle, and those reached only through it, never drop to 0. With A to B and B to A
  // both start at 1, nothing is ready, and 0 taken is less than 2; a node linked to itself fails
  // in the same way.
  if (taken < in_degree.size()) cx.error(std::string("CyclicGraphError"), p, "层级或桑基图不能含环");
}

}  // namespace

// Lets numbers be written as text: " 12.5 " is trimmed and gives 12.5. Text that does not parse,
// or parses to a value that is not finite, gives nothing.
std::optional<double> numeric_cell(const YamlValue& value) {
  if (value.is_string()) {
    auto parsed = parse_decimal(oxv::text::trim(value.text));
    if (parsed && std::isfinite(*parsed)) return parsed;
    return std::nullopt;
  }
  return is_finite_number(&value);
}

// Writes a number for a message without an exponent: 1200.0 becomes "1200" and 0.25 stays "0.25".
std::string plain_number(double value) {
  // Below 1e21 a whole number has at most 21 digits, which with a sign fits the small buffer.
  if (value == std::floor(value) && std::fabs(value) < 1e21) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    return std::string(buffer, end);
  }
  // Fixed notation of a double can run to more than 300 characters, for very large as for very
  // small values, so this buffer is larger and the error code needs no test.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

void validate_text_style(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr || !value->is_mapping()) {
    cx.error(std::string(kChartBad), path, "文字配置必须为对象");
    return;
  }
  if (const YamlValue* color = value->get("color")) check_color(cx, color, child(path, "color"));
  if (const YamlValue* size = value->get("fontSize")) check_range(cx, size, child(path, "fontSize"), kMinPositive, kMaxDouble);
}

// A bare string is a complete title. Otherwise an object with a string text is needed, and a null
// value yields two errors, one for the style and one for the text.
void validate_title(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value != nullptr && value->is_string()) return;
  validate_text_style(cx, value, path);
  const YamlValue* text = value ? value->get("text") : nullptr;
  if (text == nullptr || !text->is_string()) cx.error(std::string(kChartBad), child(path, "text"), "标题需要字符串 text");
}

// An empty series_type means labels set for the whole chart. A null value has already been
// reported by the style check, so the later lookups only guard against it.
void validate_data_labels(const ValidationContext& cx, const YamlValue* value, std::string_view path,
                          std::optional<std::string_view> series_type) {
  validate_text_style(cx, value, path);
  const YamlValue* show = value ? value->get("show") : nullptr;
  chart_check_bool(cx, show, child(path, "show"));
  check_number_format(cx, value ? value->get("numberFormat") : nullptr, child(path, "numberFormat"));
  const YamlValue* content = value ? value->get("content") : nullptr;
  if (content == nullptr) return;
  const std::string content_path = child(path, "content");
  if (!content->is_string()) {
    cx.error(std::string(kChartBad), content_path, "标签内容必须为 value/percentage/category");
    return;
  }
  bool allowed;
  // Without a known type the widest set applies. "percentage" thus passes for the chart or a pie
  // and is refused on a bar, which takes only "value".
  if (!series_type || *series_type == "pie") {
    allowed = chart_in_list(content->text, {"value", "percentage", "category"});
  } else if (chart_in_list(*series_type, {"waterfall", "treemap", "sunburst", "sankey"})) {
    allowed = chart_in_list(content->text, {"value", "category"});
  } else {
    allowed = content->text == "value";
  }
  if (!allowed) cx.error(std::string(kChartBad), content_path, "该图表类型不支持此标签内容");
}

// Runs on the seriesDefaults entries and again on a series merged with them, so a bad default is
// reported at its own path and once more for a series that inherits it.
void validate_series_style(const ValidationContext& cx, const YamlValue* value, std::string_view s,
                           std::string_view type) {
  if (value == nullptr || !value->is_mapping()) return;
  const YamlValue& style = *value;
  const std::string bad(kChartBad);
  for (std::string_view key : {"fill", "lineColor", "areaColor"}) {
    if (const YamlValue* v = style.get(key)) check_fill(cx, v, child(s, key), FillForm::series);
  }
  if (const YamlValue* v = style.get("border")) check_border(cx, v, child(s, "border"), BorderForm::object);
  if (const YamlValue* v = style.get("dataLabels")) validate_data_labels(cx, v, child(s, "dataLabels"), type);
  chart_check_bool(cx, style.get("smooth"), child(s, "smooth"));
  if (const YamlValue* v = style.get("nullHandling"); v && !chart_word_in(v, {"zero", "gap", "connect"})) {
    cx.error(bad, child(s, "nullHandling"), "必须为 zero/gap/connect");
  }
  if (const YamlValue* v = style.get("lineStyle"); v && !chart_word_in(v, {"solid", "dash", "dot"})) {
    cx.error(bad, child(s, "lineStyle"), "必须为 solid/dash/dot");
  }
  if (const YamlValue* v = style.get("width")) check_range(cx, v, child(s, "width"), 0, kMaxDouble);
  if (const YamlValue* v = style.get("stack")) {
    // Starts as refused, so a stack on any type but bar and area is an error; "stream" is accepted
    // for area and refused for bar.
    bool ok = false;
    if (type == "bar") ok = chart_word_in(v, {"value", "percent"});
    if (type == "area") ok = chart_word_in(v, {"value", "percent", "stream"});
    if (!ok) cx.error(bad, child(s, "stack"), "该类型不支持此堆叠方式");
  }
  if (const YamlValue* marker = style.get("marker")) {
    const std::string m = child(s, "marker");
    // False means no marker, which a scatter series may not ask for. True falls to the other
    // branch and is reported there as not being an object.
    if (marker->is_bool() && !marker->flag) {
      if (type == "scatter") cx.error(bad, m, "scatter.marker不能为false");
    } else {
      validate_text_style(cx, marker, m);
      if (const YamlValue* shape = marker->get("shape"); shape && !chart_word_in(shape, {"circle", "rect", "diamond", "triangle"})) {
        cx.error(bad, child(m, "shape"), "不支持的 marker.shape");
      }
      if (const YamlValue* size = marker->get("size")) check_range(cx, size, child(m, "size"), kMinPositive, kMaxDouble);
      if (const YamlValue* fill = marker->get("fill")) check_fill(cx, fill, child(m, "fill"), FillForm::series);
      if (const YamlValue* border = marker->get("border")) check_border(cx, border, child(m, "border"), BorderForm::object);
    }
  }
  for (std::string_view key : {"upBars", "downBars", "totalBars", "increaseBars", "decreaseBars"}) {
    if (const YamlValue* v = style.get(key)) check_bars(cx, v, child(s, key));
  }
  if (const YamlValue* v = style.get("wickStyle")) check_border(cx, v, child(s, "wickStyle"), BorderForm::object);
  if (const YamlValue* v = style.get("innerRadius")) check_range(cx, v, child(s, "innerRadius"), 0, 1);
  if (const YamlValue* v = style.get("startAngle")) check_range(cx, v, child(s, "startAngle"), -kMaxDouble, kMaxDouble);
  if (const YamlValue* v = style.get("levels")) {
    auto n = is_finite_number(v);
    // Only whole numbers from 1 pass: 3 does, 0 and 1.5 do not.
    if (!n || *n < 1 || std::floor(*n) != *n) cx.error(bad, child(s, "levels"), "levels必须为正整数");
  }
  if (const YamlValue* v = style.get("sizeScale"); v && !chart_word_in(v, {"linear", "sqrt", "log"})) {
    cx.error(bad, child(s, "sizeScale"), "必须为 linear/sqrt/log");
  }
  if (const YamlValue* v = style.get("sizeRange")) {
    auto range = number_list(v, 2);
    // Both ends may be equal, so [4, 4] passes, while [0, 10] fails because the lower size must be
    // above 0.
    if (!range || !((*range)[0] > 0 && (*range)[1] >= (*range)[0])) {
      cx.error(bad, child(s, "sizeRange"), "sizeRange必须为递增的正数二元数组");
    }
  }
  if (const YamlValue* v = style.get("nodeAlign"); v && !chart_word_in(v, {"left", "right", "justify"})) {
    cx.error(bad, child(s, "nodeAlign"), "必须为 left/right/justify");
  }
  // Fetched before the colours are looked at, since the number of colours needed depends on the
  // scale's type.
  const YamlValue* scale = style.get("colorScale");
  if (const YamlValue* scheme = style.get("colorScheme")) {
    const std::string path = child(s, "colorScheme");
    if (!scheme->is_sequence()) {
      cx.error(bad, path, "必须为颜色数组");
    } else {
      const bool diverging = scale && scale->is_mapping() && chart_word_in(scale->get("type"), {"diverging"});
      const size_t n = scheme->items.size();
      // A diverging scale takes exactly three colours, any other at least two. A wrong count does
      // not stop the check of the single colours.
      if (n < 2 || (diverging && n != 3)) cx.error(bad, path, "linear至少2色，diverging必须3色");
      for (size_t i = 0; i < n; ++i) check_color(cx, &scheme->items[i], child(path, i));
    }
  }
  if (scale) {
    const std::string path = child(s, "colorScale");
    if (!scale->is_mapping()) {
      cx.error(bad, path, "必须为对象");
    } else {
      if (const YamlValue* t = scale->get("type"); t && !chart_word_in(t, {"linear", "diverging"})) {
        cx.error(bad, child(path, "type"), "必须为 linear/diverging");
      }
      if (const YamlValue* domain = scale->get("domain")) {
        auto d = number_list(domain, 2);
        // Unlike sizeRange, the domain must strictly increase, so [1, 1] is refused.
        if (!d || !((*d)[0] < (*d)[1])) cx.error(bad, child(path, "domain"), "domain必须为递增数字二元数组");
      }
    }
  }
}

void validate_chart(const ValidationContext& cx, const YamlValue& element, std::string_view p) {
  const std::string bad(kChartBad);
  if (element.get("type")) cx.error(bad, child(p, "type"), "PPTD图表类型应写在series[].type");

  const YamlValue* data = element.get("data");
  const std::string data_path = child(p, "data");
  const YamlValue* cols = data ? data->get("cols") : nullptr;
  const std::string cols_path = child(data_path, "cols");
  // Series refer to their data by column name, so without columns nothing below can be checked.
  if (cols == nullptr || !cols->is_sequence() || cols->items.empty()) {
    cx.error("EmptyColumnError", cols_path, "必须声明非空列名数组");
    return;
  }
  // Maps a column name to its position. Blank names are reported and left out, but still take up
  // their position, so the indexes keep matching the cells of a row.
  std::unordered_map<std::string, size_t> columns;
  for (size_t i = 0; i < cols->items.size(); ++i) {
    const YamlValue& name = cols->items[i];
    if (!is_non_blank(&name)) {
      cx.error("EmptyColumnError", child(cols_path, i), "列名必须为非空字符串");
      continue;
    }
    auto [it, inserted] = columns.emplace(name.text, i);
    if (!inserted) {
      cx.error("DuplicateColumnError", child(cols_path, i), "重复列名：" + name.text);
      // The last of several equal names wins: for the columns a, b, a the name a refers to index
      // 2.
      it->second = i;
    }
  }
  const YamlValue* rows = data->get("rows");
  const std::string rows_path = child(data_path, "rows");
  if (rows == nullptr || !rows->is_sequence()) {
    cx.error("RowLengthError", rows_path, "必须声明二维数据数组");
    return;
  }
  // A wrong row count is reported without stopping, so the rows present are still checked.
  if (rows->items.empty() || rows->items.size() > 10000) cx.error(bad, rows_path, "数据行数必须为1到10000");
  for (size_t r = 0; r < rows->items.size(); ++r) {
    const YamlValue& row = rows->items[r];
    // A row of the wrong length stays in the table after its error, so code that reads cells later
    // must test the row's size itself.
    if (!row.is_sequence() || row.items.size() != cols->items.size()) {
      cx.error("RowLengthError", child(rows_path, r), "数据行长度必须与cols一致");
    }
  }
  const YamlValue* series = element.get("series");
  const std::string series_path = child(p, "series");
  if (series == nullptr || !series->is_sequence() || series->items.empty()) {
    cx.error(bad, series_path, "必须声明非空series数组");
    return;
  }

  // Collects the type words as written, unknown ones included. Those are reported in the series
  // loop below, yet they already count as another type in the mixing rules.
  std::vector<std::string> types;
  for (const auto& s : series->items) {
    if (const YamlValue* t = s.get("type"); t && t->is_string()) types.push_back(t->text);
  }
  for (const auto& x : types) {
    if (!is_exclusive_chart(x)) continue;
    // Two pie series are refused by the count, a radar beside a line by the comparison, while two
    // radar series pass both tests.
    bool mixed = x != "radar" && series->items.size() > 1;
    for (const auto& other : types) mixed = mixed || other != x;
    if (mixed) cx.error("SeriesTypeMixError", series_path, "此类型不能混合，且除radar外只能声明一个series");
    // One pass is enough: if the first exclusive type is not mixed, the other collected types
    // equal it.
    break;
  }
  if (std::find(types.begin(), types.end(), "candlestick") != types.end()) {
    for (const auto& other : types) {
      if (!chart_in_list(other, {"bar", "line", "area", "candlestick"})) {
        cx.error("SeriesTypeMixError", series_path, "candlestick只能与bar/line/area混合");
        break;
      }
    }
  }

  for (std::string_view key : {"xAxis", "yAxis", "spokeAxis"}) {
    const YamlValue* axis = element.get(key);
    if (axis == nullptr) continue;
    const std::string a = child(p, key);
    if (axis->is_sequence()) {
      // The x and y axes may be arrays for use with an axis index, but must not be empty ones; the
      // spoke axis is a single object.
      if (key == "spokeAxis" || axis->items.empty()) {
        cx.error(bad, a, "轴配置必须为对象或非空数组；spokeAxis仅接受对象");
        continue;
      }
      for (size_t i = 0; i < axis->items.size(); ++i) check_axis_entry(cx, axis->items[i], child(a, i));
    } else {
      check_axis_entry(cx, *axis, a);
    }
  }
  for (std::string_view key : {"barGap", "categoryGap"}) {
    if (const YamlValue* v = element.get(key)) {
      auto n = is_finite_number(v);
      // The upper end is excluded: 0 and 0.5 pass, 1 does not.
      if (!n || *n < 0 || *n >= 1) cx.error(bad, child(p, key), "必须为[0,1)范围内的数字");
    }
  }
  if (const YamlValue* v = element.get("barWidth")) check_range(cx, v, child(p, "barWidth"), kMinPositive, 1.0);
  if (const YamlValue* v = element.get("title")) validate_title(cx, v, child(p, "title"));
  if (const YamlValue* v = element.get("dataLabels")) validate_data_labels(cx, v, child(p, "dataLabels"), std::nullopt);
  if (const YamlValue* legend = element.get("legend"); legend && !legend->is_bool()) {
    validate_text_style(cx, legend, child(p, "legend"));
    chart_check_bool(cx, legend->get("show"), child(child(p, "legend"), "show"));
  }

  // Only the first y axis decides the direction. When its type is category, bar and waterfall
  // series have their values on x and their categories on y.
  const YamlValue* y_axis = element.get("yAxis");
  const YamlValue* first_y = y_axis && y_axis->is_sequence() ? (y_axis->items.empty() ? nullptr : &y_axis->items[0]) : y_axis;
  const bool horizontal = first_y != nullptr && chart_word_in(first_y->get("type"), {"category"});

  const YamlValue* defaults = element.get("seriesDefaults");
  const std::string defaults_path = child(p, "seriesDefaults");
  if (defaults != nullptr) {
    if (!defaults->is_mapping()) {
      cx.error(bad, defaults_path, "必须为对象");
    } else {
      for (const auto& [key, value] : defaults->entries) {
        // Only these seven types can have defaults, so a pie entry is refused although pie is a
        // valid series type.
        if (!chart_in_list(key, {"bar", "line", "area", "scatter", "bubble", "candlestick", "radar"})) {
          cx.error(bad, defaults_path, "不支持此类型的seriesDefaults");
          continue;
        }
        validate_series_style(cx, &value, child(defaults_path, key), key);
      }
    }
  }

  // Gathers the distinct stack modes used by a type. The separate order list keeps the final
  // errors in order of first use and not in the map's alphabetical order.
  std::map<std::string, std::vector<std::string>> stacks;
  std::vector<std::string> stack_order;
  std::optional<std::string> radar_category;
  for (size_t i = 0; i < series->items.size(); ++i) {
    const YamlValue& item = series->items[i];
    const std::string s = child(series_path, i);
    const ChartSeriesType* type = find_chart_type(item.get("type"));
    if (type == nullptr) {
      cx.error(bad, child(s, "type"), "不支持的图表类型");
      // Without a known type there are no channel rules to apply, so the rest of this series is
      // skipped.
      continue;
    }
    const std::string_view t = type->name;
    YamlValue merged;
    // The kind is set by hand because validate_series_style passes over anything that is not a
    // mapping, and a series without defaults must still be checked.
    merged.kind = YamlValue::Kind::mapping;
    if (const YamlValue* base = defaults && defaults->is_mapping() ? defaults->get(t) : nullptr; base && base->is_mapping()) {
      merged = *base;
    }
    // The series' own entries replace defaults whole and are not merged deeper: a default marker
    // with shape and size, overridden by one with only a size, loses its shape. `merged` is a
    // copy, so the defaults stay as they were for the next series.
    for (const auto& [key, value] : item.entries) {
      bool replaced = false;
      for (auto& [k, v] : merged.entries) {
        if (k == key) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) merged.entries.emplace_back(key, value);
    }
    validate_series_style(cx, &merged, s, t);
    if (const YamlValue* stack = merged.get("stack"); stack && stack->is_string()) {
      auto& modes = stacks[std::string(t)];
      if (modes.empty()) stack_order.emplace_back(t);
      if (std::find(modes.begin(), modes.end(), stack->text) == modes.end()) modes.push_back(stack->text);
    }
    const YamlValue* encode = item.get("encode");
    const std::string encode_path = child(s, "encode");
    if (t == "radar" && encode && encode->is_mapping()) {
      if (const YamlValue* category = encode->get("category"); category && category->is_string()) {
        if (radar_category && *radar_category != category->text) {
          cx.error("RadarCategoryMismatchError", child(encode_path, "category"), "所有radar必须引用同一category列");
        }
        // The comparison is with the previous radar series, not the first: categories A, B, B give
        // one error and A, B, A give two.
        radar_category = category->text;
      }
    }
    for (std::string_view key : {"xAxisIndex", "yAxisIndex"}) {
      const YamlValue* index = merged.get(key);
      if (index == nullptr) continue;
      auto n = is_finite_number(index);
      bool ok = n && *n >= 0 && std::floor(*n) == *n;
      // Index 0 needs no axis array. Index 1 needs an array of at least two axes.
      if (ok && *n > 0) {
        const YamlValue* axes = element.get(key == "xAxisIndex" ? "xAxis" : "yAxis");
        ok = axes && axes->is_sequence() && static_cast<double>(axes->items.size()) > *n;
      }
      if (!ok) cx.error("AxisIndexError", child(s, key), "非零轴索引必须对应足够长的轴数组");
    }
    // Only tests that a required channel names something; whether such a column exists is tested
    // in the loop over the entries below, so an unknown name is not reported twice.
    for (auto channel : type->required) {
      const YamlValue* named = encode ? encode->get(channel) : nullptr;
      if (named == nullptr || !named->is_string()) {
        cx.error("UnknownColumnError", child(encode_path, channel), "必须声明数据列名");
      }
    }
    // Holds the channels whose column was found, and is what the passes further down rely on.
    std::map<std::string, size_t, std::less<>> channels;
    if (encode == nullptr || !encode->is_mapping()) {
      cx.error("UnknownColumnError", encode_path, "encode必须为对象");
    } else {
      for (const auto& [name, column] : encode->entries) {
        const std::string channel_path = child(encode_path, name);
        // An unsupported channel is reported but still resolved, so the cells of its column are
        // checked as well.
        if (!chart_in_list(name, type->required) && !chart_in_list(name, type->optional)) {
          cx.error("UnknownChannelError", channel_path, "此类型不支持该编码通道");
        }
        auto found = column.is_string() ? columns.find(column.text) : columns.end();
        if (found == columns.end()) {
          cx.error("UnknownColumnError", channel_path, "编码引用了不存在的数据列");
          continue;
        }
        const size_t c = found->second;
        channels[name] = c;
        const bool horizontal_kind = horizontal && (t == "bar" || t == "waterfall");
        // Which channels must hold numbers depends on type and direction. With a category y axis a
        // bar series needs numbers on x and not on y, while a line is unaffected; a heatmap has
        // its numbers in value and takes names on both axes.
        const bool numeric = chart_in_list(name, {"value", "open", "high", "low", "close", "size", "flow"}) ||
                             (name == "y" && t != "heatmap" && !horizontal_kind) ||
                             (name == "x" && (t == "scatter" || t == "bubble" || horizontal_kind));
        for (size_t r = 0; r < rows->items.size(); ++r) {
          const YamlValue& row = rows->items[r];
          // Short rows were reported earlier, and a null cell is a permitted gap.
          if (!row.is_sequence() || row.items.size() <= c || row.items[c].is_null()) continue;
          const YamlValue& v = row.items[c];
          const std::string cell_path = child(child(rows_path, r), c);
          if (numeric) {
            auto number = numeric_cell(v);
            if (!number) {
              // Negative values are refused after parsing, so the text "-5" in a pie fails just
              // like the number.
              cx.error("NonNumericValueError", cell_path, "数值通道必须是数字、可解析数字字符串或null");
            } else if (*number < 0 && chart_in_list(t, {"pie", "treemap", "sunburst", "sankey"})) {
              cx.error(bad, cell_path, "此类型数值不能为负");
            }
          } else if (name == "isTotal") {
            if (!v.is_bool()) cx.error(bad, cell_path, "isTotal只能为bool或null");
          } else if (chart_in_list(t, {"heatmap", "sankey", "treemap", "sunburst"})) {
            if (!v.is_string()) cx.error(bad, cell_path, "该类别通道必须为字符串");
          }
        }
      }
    }
    // Gives nullptr for an unresolved channel, a row that is no array or a row too short, so the
    // passes below need not repeat these tests.
    auto cell_at = [&](const YamlValue& row, std::string_view channel) -> const YamlValue* {
      auto it = channels.find(channel);
      if (it == channels.end() || !row.is_sequence() || row.items.size() <= it->second) return nullptr;
      return &row.items[it->second];
    };
    if (t == "waterfall" && channels.contains("isTotal")) {
      const std::string_view value_channel = channels.contains("y") ? "y" : "x";
      if (channels.contains(value_channel)) {
        // Keeps a running sum down the rows. For 100, -30 and a total of 70 the sum is 70 and
        // matches; a total of 80 differs by 10 and gives a warning.
        double sum = 0;
        for (size_t r = 0; r < rows->items.size(); ++r) {
          const YamlValue& row = rows->items[r];
          const YamlValue* cell = cell_at(row, value_channel);
          auto v = cell ? numeric_cell(*cell) : std::nullopt;
          if (!v) continue;
          const YamlValue* total = cell_at(row, "isTotal");
          if (total && total->is_bool() && total->flag) {
            // A total in the first row is an opening value with nothing to compare. The tolerance
            // is a millionth of the larger amount, but never below a millionth itself: 2 for two
            // million, 0.000001 around zero.
            if (r != 0 && std::fabs(*v - sum) > std::max({std::fabs(*v), std::fabs(sum), 1.0}) * 0.000001) {
              const std::string row_path = child(rows_path, r);
              push_issue(*cx.warnings, "WaterfallTotalMismatchWarning", cx.file, cx.line(row_path),
                         row_path + ": 合计" + plain_number(*v) + "与累计" + plain_number(sum) + "不一致");
            }
            // Continues from the stated total, not the computed one, so one wrong total does not
            // make the later ones fail too.
            sum = *v;
          } else {
            sum += *v;
          }
        }
      }
    }
    if (t == "sankey" || t == "treemap" || t == "sunburst") {
      ChartGraph graph;
      // Stays false when the needed columns were not resolved, which has been reported already, so
      // no graph is judged from missing data.
      bool usable = false;
      if (t == "sankey" && channels.contains("source") && channels.contains("target")) {
        usable = true;
        for (const auto& row : rows->items) {
          const YamlValue* source = cell_at(row, "source");
          const YamlValue* target = cell_at(row, "target");
          if (source && target && source->is_string() && target->is_string()) {
            graph.add_node(source->text);
            graph.add_node(target->text);
            graph.edges.emplace_back(source->text, target->text);
          }
        }
      } else if (t != "sankey" && channels.contains("category")) {
        usable = true;
        for (size_t r = 0; r < rows->items.size(); ++r) {
          const YamlValue& row = rows->items[r];
          const YamlValue* name = cell_at(row, "category");
          if (name == nullptr || !name->is_string()) continue;
          // A repeated name is reported but its parent link is still recorded, so a cycle formed
          // through the second row is found as well.
          if (name->text.empty() || graph.node_set.contains(name->text)) {
            cx.error("DuplicateNodeError", child(rows_path, r), "层级节点名称必须非空且唯一");
          }
          graph.add_node(name->text);
          const YamlValue* parent = cell_at(row, "parent");
          // An empty or null parent marks a root and adds no edge.
          if (parent && parent->is_string() && !parent->text.empty()) graph.edges.emplace_back(parent->text, name->text);
        }
      }
      if (usable) check_chart_graph(cx, graph, p);
    }
    if (t == "candlestick") {
      for (size_t r = 0; r < rows->items.size(); ++r) {
        const YamlValue& row = rows->items[r];
        if (!row.is_sequence()) continue;
        auto number = [&](std::string_view channel) -> std::optional<double> {
          const YamlValue* cell = cell_at(row, channel);
          return cell ? numeric_cell(*cell) : std::nullopt;
        };
        auto high = number("high"), low = number("low");
        // A row without both bounds cannot be judged and is passed over; a missing open or close
        // is simply not compared.
        if (!high || !low) continue;
        bool bad_row = *low > *high;
        for (std::string_view channel : {"open", "close"}) {
          auto v = number(channel);
          if (v && (*v < *low || *v > *high)) bad_row = true;
        }
        // At most one error per row: with low 10, high 20, open 5 and close 25 both prices are out
        // of range, yet the row is reported once.
        if (bad_row) cx.error(bad, child(rows_path, r), "OHLC必须满足low≤open/close≤high");
      }
    }
  }
  // Runs after the loop because the modes of a type are known only then. Two bar series with value
  // and percent give one error, while a bar with value beside an area with percent gives none.
  for (const auto& type : stack_order) {
    if (stacks[type].size() > 1) cx.error("StackModeMismatchError", series_path, "所有" + type + "堆叠系列必须使用相同stack模式");
  }
}

}  // namespace pptd::validate::chart
