/*
 * Reads a chart request whose series map table columns to channels (x, y, category, value ...) and
 * builds a ChartSpec from it. parse_encoded_spec checks the chart options and the table, then for
 * each series merges the defaults, checks the members, filters the rows and calls the native or
 * the shape reader. The rules on mixing kinds come last, once the series have settled their kinds.
 * Member checks must run before reading, because the readers take many members without testing
 * them again. The first failure ends the parse with its message.
 */
#include "pptx_gen/chart/encoded.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "common/text.h"
#include "pptx_gen/chart/values.h"

namespace pptx_gen::chart {

namespace {

using Json = oxv::Json;

// The options a series may carry once its defaults are merged in; another key fails the parse.
// Being listed does not mean being supported: "symbol" passes this test and is then refused by
// enc_check_series_members with its own message.
constexpr std::string_view kSeriesMembers[] = {
    "type",         "encode",      "name",        "xAxisIndex", "yAxisIndex",   "stack",        "symbol",
    "fill",         "border",      "dataLabels",  "smooth",     "lineStyle",    "width",        "marker",
    "nullHandling", "lineColor",   "areaColor",   "dataFilter", "sizeScale",    "sizeRange",    "upBars",
    "downBars",     "wickStyle",   "innerRadius", "startAngle", "totalBars",    "increaseBars", "decreaseBars",
    "colorScheme",  "colorScale",  "colorbar",    "levels",     "nodeAlign",
};

bool enc_is_string(const Json* v, std::initializer_list<std::string_view> allowed) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

bool enc_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The first element of an array, or the value itself.
const Json* enc_first(const Json* v) {
  if (!v) return nullptr;
  if (v->is_array()) return v->empty() ? nullptr : &(*v)[0];
  return v;
}

std::optional<std::string> enc_check_axis(const Json& axis) {
  if (!axis.is_object()) return "axis configuration must be an object";
  if (const Json* type = json_member(axis, "type"); type && !enc_is_string(type, {"category", "value"}))
    return "axis.type must be category/value";
  for (const char* key : {"show", "reverse"})
    if (const Json* v = json_member(axis, key); v && !v->is_boolean()) return fmt::format("axis.{} must be boolean", key);
  for (const char* key : {"min", "max"})
    if (const Json* v = json_member(axis, key); v && !enc_finite_number(*v))
      return fmt::format("axis.{} must be a finite number", key);
  // The loop above has already proved both bounds finite numbers, so get<double> cannot meet
  // another type here. Equal bounds are refused too: min 0 with max 0 would leave an axis without
  // length.
  const Json* min = json_member(axis, "min");
  const Json* max = json_member(axis, "max");
  if (min && max && min->get<double>() >= max->get<double>()) return "axis.min must be less than max";
  for (const char* key : {"axisLine", "gridLine", "label"})
    if (const Json* v = json_member(axis, key); v && !v->is_boolean() && !v->is_object())
      return fmt::format("axis.{} must be boolean or an object", key);
  return std::nullopt;
}

std::optional<std::string> enc_check_chart_options(const Json& chart) {
  // The range test is a negated conjunction, so NaN, which fails both comparisons, is refused as
  // well. 0 passes and 1 does not; parse_encoded_spec later reads these members with no test of
  // its own.
  for (const char* key : {"barGap", "categoryGap"}) {
    if (const Json* v = json_member(chart, key)) {
      if (!v->is_number() || !(v->get<double>() >= 0 && v->get<double>() < 1)) return fmt::format("{} must be in [0,1)", key);
    }
  }
  if (const Json* v = json_member(chart, "barWidth"); v && (!v->is_number() || !(v->get<double>() > 0 && v->get<double>() <= 1)))
    return "barWidth must be in (0,1]";
  for (const char* key : {"xAxis", "yAxis", "spokeAxis"}) {
    const Json* v = json_member(chart, key);
    if (!v) continue;
    // The second entry of an axis array is the secondary axis that a series selects with index 1.
    // spokeAxis has to be a single object, so even an array of one is refused.
    if (v->is_array()) {
      if (std::string_view(key) == "spokeAxis" || v->empty() || v->size() > 2)
        return "native charts support one or two Cartesian axes and one spokeAxis";
      for (const auto& axis : *v)
        if (auto error = enc_check_axis(axis)) return error;
    } else if (auto error = enc_check_axis(*v)) {
      return error;
    }
  }
  if (json_member(chart, "shadow")) return "chart shadow rendering is not supported";
  if (const Json* fill = json_member(chart, "fill"); fill && !color_value(*fill) && !enc_is_string(json_member(*fill, "type"), {"solid"}))
    return "chart frame supports solid fill only";
  return std::nullopt;
}

// A colour value, or a non-empty array of them.
bool enc_colors_ok(const Json& v) {
  if (color_value(v)) return true;
  if (!v.is_array() || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](const Json& e) { return color_value(e).has_value(); });
}

std::vector<Color> enc_colors(const Json* v) {
  std::vector<Color> out;
  if (!v) return out;
  if (auto c = color_value(*v)) {
    out.push_back(*c);
  } else if (v->is_array()) {
    for (const auto& e : *v)
      if (auto c = color_value(e)) out.push_back(*c);
  }
  return out;
}

bool enc_nonnegative_integer(const Json& v) { return oxv::json::as_u64(v).has_value(); }

// Checks colorScale and colorScheme together, because the scale's type decides how many colours
// the scheme must hold. Without a scale or a type the rules for linear apply.
std::optional<std::string> enc_check_heatmap_scale(const Json& series) {
  const Json* scale = json_member(series, "colorScale");
  std::string type = "linear";
  if (scale) {
    bool ok = scale->is_object();
    if (ok) {
      for (const auto& [key, value] : scale->items())
        if (key != "type" && key != "domain") ok = false;
      if (const Json* t = json_member(*scale, "type")) {
        if (enc_is_string(t, {"linear", "diverging"}))
          type = t->get<std::string>();
        else
          ok = false;
      }
      if (const Json* d = json_member(*scale, "domain")) {
        ok = ok && d->is_array() && d->size() == 2 && (*d)[0].is_number() && (*d)[1].is_number() &&
             (*d)[0].get<double>() < (*d)[1].get<double>();
      }
    }
    if (!ok) return "heatmap.colorScale requires linear/diverging and an increasing numeric domain";
  }
  if (const Json* scheme = json_member(series, "colorScheme")) {
    bool ok = scheme->is_array() && scheme->size() >= 2 &&
              std::all_of(scheme->begin(), scheme->end(), [](const Json& e) { return color_value(e).has_value(); });
    // Diverging needs exactly three colours, for the low end, the middle and the high end. Four
    // colours pass for linear and fail here.
    if (ok && type == "diverging") ok = scheme->size() == 3;
    if (!ok) return "heatmap.colorScheme requires at least two solid colors, or exactly three for diverging";
  }
  return std::nullopt;
}

// Step by step, the checks of one (merged) series object's members.
std::optional<std::string> enc_check_series_members(const Json& s, ChartType type) {
  // What passes here is read further on with plain get calls, so a member that loses its check
  // could make the JSON library throw there.
  if (const Json* v = json_member(s, "smooth"); v && !v->is_boolean()) return "smooth must be boolean";
  if (const Json* v = json_member(s, "nullHandling"); v && !enc_is_string(v, {"zero", "gap", "connect"}))
    return "nullHandling must be zero/gap/connect";
  // ok starts false, so a stack on any kind but area and bar is refused whatever it says. An
  // area's "stream" passes here and is turned down by parse_encoded_spec, which has its own
  // message for it.
  if (const Json* v = json_member(s, "stack")) {
    bool ok = false;
    if (type == ChartType::Area) ok = enc_is_string(v, {"value", "percent", "stream"});
    if (type == ChartType::Bar) ok = enc_is_string(v, {"value", "percent"});
    if (!ok) return "unsupported stacking mode for series type";
  }
  for (const char* key : {"xAxisIndex", "yAxisIndex"})
    if (const Json* v = json_member(s, key); v && !enc_nonnegative_integer(*v))
      return fmt::format("{} must be a nonnegative integer", key);
  if (const Json* v = json_member(s, "width"); v && !(enc_finite_number(*v) && v->get<double>() >= 0))
    return "series.width must be nonnegative";
  if (const Json* v = json_member(s, "lineStyle"); v && !enc_is_string(v, {"solid", "dash", "dot"}))
    return "lineStyle must be solid/dash/dot";
  if (const Json* v = json_member(s, "sizeScale"); v && !enc_is_string(v, {"linear", "sqrt", "log"}))
    return "sizeScale must be linear/sqrt/log";
  // Numeric text counts as a number here. The lower bound must be above zero and the upper may
  // equal it, so [5, 5] passes and [0, 5] does not. enc_scale_sizes dereferences both numbers on
  // the strength of this check.
  if (const Json* v = json_member(s, "sizeRange")) {
    bool ok = v->is_array() && v->size() == 2;
    if (ok) {
      auto lo = number_or_numeric_text((*v)[0]);
      auto hi = number_or_numeric_text((*v)[1]);
      ok = lo && hi && *lo > 0 && *hi >= *lo;
    }
    if (!ok) return "sizeRange must contain two positive increasing numbers";
  }
  if (const Json* v = json_member(s, "innerRadius");
      v && !(v->is_number() && v->get<double>() >= 0 && v->get<double>() <= 0.9))
    return "native donut innerRadius must be in [0,0.9]";
  if (const Json* v = json_member(s, "levels"); v && !(oxv::json::as_u64(*v).value_or(0) >= 1))
    return "levels must be a positive integer";
  if (const Json* v = json_member(s, "nodeAlign"); v && !enc_is_string(v, {"left", "right", "justify"}))
    return "nodeAlign must be left/right/justify";
  for (const char* key : {"fill", "lineColor", "areaColor"})
    if (const Json* v = json_member(s, key); v && !enc_colors_ok(*v))
      return fmt::format(
          "native series {} requires solid HEX colors or a nonempty color array; gradients, node-name maps and "
          "nested palettes are not supported",
          key);
  if (type == ChartType::Heatmap)
    if (auto error = enc_check_heatmap_scale(s)) return error;
  if (json_member(s, "symbol")) return "pictographic bar symbols are not supported by the native chart renderer";
  if (const Json* v = json_member(s, "dataLabels"); v && !v->is_object()) return "dataLabels must be an object";
  // false switches the marker off, an object describes it and true is refused. A scatter series
  // must keep its markers, so false fails there.
  if (const Json* v = json_member(s, "marker")) {
    if (v->is_boolean() && !v->get<bool>()) {
      if (type == ChartType::Scatter) return "scatter.marker cannot be false";
    } else if (!v->is_object()) {
      return "marker must be false or an object";
    } else {
      if (const Json* shape = json_member(*v, "shape"); shape && !enc_is_string(shape, {"circle", "rect", "diamond", "triangle"}))
        return "unsupported marker shape";
      if (const Json* size = json_member(*v, "size");
          size && !(size->is_number() && size->get<double>() >= 2 && size->get<double>() <= 72))
        return "native marker size must be in [2,72]";
    }
  }
  return std::nullopt;
}

// The label flags and number format of a "dataLabels" object.
void enc_apply_labels(ChartSpec& spec, const Json& labels, bool with_format) {
  // Flags are only raised, not cleared, so labels read from the chart and from a shape series add
  // up. Without "content" the value is shown; a word other than the three below raises no flag.
  if (const Json* show = json_member(labels, "show"); show && show->is_boolean() && show->get<bool>()) {
    const Json* content = json_member(labels, "content");
    const std::string kind = content && content->is_string() ? content->get<std::string>() : "value";
    if (kind == "value") spec.show_data_labels = true;
    if (kind == "category") spec.show_category_name = true;
    if (kind == "percentage") spec.show_percentage = true;
  }
  if (with_format)
    if (const Json* format = json_member(labels, "numberFormat"); format && format->is_string())
      spec.number_format = format->get<std::string>();
}

// The table and one series being read.
struct EncSeries {
  // The members refer to data owned by the caller, so an EncSeries must not outlive the loop turn
  // of parse_encoded_spec that builds it.
  const Json& object;  // the merged series object
  std::string_view slug;
  const std::vector<std::string>& columns;
  // The rows left by the series' dataFilter, as pointers into the chart JSON. Rows have as many
  // cells as there are columns, so a column index fits any row.
  const std::vector<const Json*>& rows;
};

// Resolves a channel to a column index: with columns ["month", "sales"] and encode.y "sales",
// channel "y" gives 1. Names must match exactly. A missing channel and an unknown column fail with
// different messages.
oxv::Result<std::size_t> enc_channel(const EncSeries& s, std::string_view channel) {
  const Json* encode = json_member(s.object, "encode");
  const Json* column = encode ? json_member(*encode, channel) : nullptr;
  if (!column || !column->is_string()) return oxv::fail(fmt::format("{}.encode.{} missing", s.slug, channel));
  const std::string& name = column->get_ref<const std::string&>();
  auto it = std::find(s.columns.begin(), s.columns.end(), name);
  if (it == s.columns.end()) return oxv::fail("UnknownColumnError: " + name);
  return static_cast<std::size_t>(it - s.columns.begin());
}

// Gives one number per row, so the vectors of several channels stay aligned by index. A null cell
// becomes NaN, the mark for a gap in the code below; text is parsed, and another cell that gives
// no finite number fails the whole series.
oxv::Result<std::vector<double>> enc_numbers(const EncSeries& s, std::string_view channel) {
  OXV_TRY(const std::size_t column, enc_channel(s, channel));
  std::vector<double> out;
  out.reserve(s.rows.size());
  for (const Json* row : s.rows) {
    const Json& cell = (*row)[column];
    if (cell.is_null()) {
      out.push_back(std::nan(""));
      continue;
    }
    auto n = cell.is_number() ? std::optional<double>(cell.get<double>())
                              : cell.is_string() ? parse_number(cell.get_ref<const std::string&>()) : std::nullopt;
    if (!n || !std::isfinite(*n)) return oxv::fail("NonNumericValueError: " + s.columns[column]);
    out.push_back(*n);
  }
  return out;
}

// Gives one label per row, aligned with enc_numbers. Null becomes an empty label and a number its
// decimal text, while booleans, arrays and objects fail.
oxv::Result<std::vector<std::string>> enc_labels(const EncSeries& s, std::string_view channel) {
  OXV_TRY(const std::size_t column, enc_channel(s, channel));
  std::vector<std::string> out;
  out.reserve(s.rows.size());
  for (const Json* row : s.rows) {
    const Json& cell = (*row)[column];
    if (cell.is_string())
      out.push_back(cell.get<std::string>());
    else if (cell.is_number())
      out.push_back(decimal_text(cell.get<double>()));
    else if (cell.is_null())
      out.emplace_back();
    else
      return oxv::fail("invalid category: " + s.columns[column]);
  }
  return out;
}

// The column a channel names, when the series maps it to an existing column; nothing otherwise.
std::optional<std::size_t> enc_optional_column(const EncSeries& s, std::string_view channel) {
  const Json* column = oxv::json::pointer(s.object, fmt::format("/encode/{}", channel));
  if (!column || !column->is_string()) return std::nullopt;
  auto it = std::find(s.columns.begin(), s.columns.end(), column->get_ref<const std::string&>());
  if (it == s.columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - s.columns.begin());
}

std::string enc_series_name(const EncSeries& s, std::string_view fallback) {
  if (const Json* name = json_member(s.object, "name"); name && name->is_string()) return name->get<std::string>();
  return std::string(fallback);
}

// Sizes are bubble areas; "sizeScale" says how a size maps to the bubble's radius, "sizeRange" the radii.
std::vector<double> enc_scale_sizes(const std::vector<double>& raw, const Json& series) {
  // With sizeRange the result is an area whose root lies between the two radii. Under "sqrt" and
  // [2, 10], the sizes 4, 9 and 16 have roots 2, 3 and 4, which map to the radii 2, 6 and 10 and
  // so to the areas 4, 36 and 100.
  const Json* scale_member = json_member(series, "sizeScale");
  const std::string scale = scale_member && scale_member->is_string() ? scale_member->get<std::string>() : "sqrt";
  std::vector<double> u(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (!std::isfinite(raw[i])) {
      u[i] = raw[i];
      continue;
    }
    // A negative size counts as zero, which also keeps the root and the logarithm defined.
    const double p = std::max(raw[i], 0.0);
    u[i] = scale == "linear" ? p : scale == "log" ? std::log1p(p) : std::sqrt(p);
  }
  std::vector<double> out(raw.size());
  const Json* range = json_member(series, "sizeRange");
  if (range) {
    const double lo = *number_or_numeric_text((*range)[0]);
    const double hi = *number_or_numeric_text((*range)[1]);
    double umin = HUGE_VAL, umax = 0;
    for (double x : u)
      if (std::isfinite(x)) umin = std::min(umin, x), umax = std::max(umax, x);
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (!std::isfinite(u[i])) {
        out[i] = raw[i];
        continue;
      }
      // When all finite sizes are equal there is no spread to divide by, so they get the middle
      // radius: [2, 10] gives 6 and an area of 36.
      const double t = umax > umin ? lo + (hi - lo) * (u[i] - umin) / (umax - umin) : (lo + hi) / 2;
      out[i] = t * t;
    }
    return out;
  }
  // Without a range the squared u is the area: "linear" turns 3 into 9. "sqrt" takes the raw size
  // directly, since squaring its root would only bring rounding errors.
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!std::isfinite(raw[i]))
      out[i] = raw[i];
    else
      out[i] = scale == "sqrt" ? std::max(raw[i], 0.0) : u[i] * u[i];
  }
  return out;
}

// Appends to both lists in one step, so that entries with the same index describe the same series.
// Adding to just one of them would shift the later pairs.
void enc_add(ChartSpec& spec, std::string name, std::vector<double> values, std::optional<Color> color,
             NativeSeries native) {
  spec.series.push_back({std::move(name), std::move(values), color});
  spec.native_series.push_back(std::move(native));
}

bool enc_is_bar_kind(ChartType t) {
  return t == ChartType::Column || t == ChartType::Bar || t == ChartType::StackedColumn ||
         t == ChartType::StackedBar || t == ChartType::Waterfall;
}

// The kinds that cannot share a chart with another kind. parse_encoded_spec also limits them to
// one series, radar excepted.
bool enc_exclusive(ChartType t) {
  return t == ChartType::Pie || t == ChartType::Donut || t == ChartType::Radar || t == ChartType::Waterfall ||
         t.is_shape_drawn();
}

// Whether the first bar or waterfall series reads its numbers from "x" and its names from "y".
bool enc_horizontal(const Json& chart, const std::vector<std::string>& columns, const std::vector<const Json*>& rows) {
  // An explicit axis type settles the question before the data is looked at: a category y axis
  // means horizontal, and with other types given the answer is no. Only charts with untyped axes
  // are judged by their cells.
  const Json* first_y = enc_first(json_member(chart, "yAxis"));
  const Json* first_x = enc_first(json_member(chart, "xAxis"));
  if (first_y && enc_is_string(json_member(*first_y, "type"), {"category"})) return true;
  if ((first_x && json_member(*first_x, "type")) || (first_y && json_member(*first_y, "type"))) return false;
  const Json* series = json_member(chart, "series");
  if (!series || !series->is_array() || series->empty()) return false;
  const Json& first = (*series)[0];
  if (!enc_is_string(json_member(first, "type"), {"bar", "waterfall"})) return false;
  const Json* x = oxv::json::pointer(first, "/encode/x");
  const Json* y = oxv::json::pointer(first, "/encode/y");
  if (!x || !y || !x->is_string() || !y->is_string()) return false;
  auto xi = std::find(columns.begin(), columns.end(), x->get_ref<const std::string&>());
  auto yi = std::find(columns.begin(), columns.end(), y->get_ref<const std::string&>());
  if (xi == columns.end() || yi == columns.end()) return false;
  // One row with a number under x and non-numeric text under y is enough: x 12 with y "North"
  // means horizontal. Text under y that parses as a number proves nothing, and the search goes on.
  for (const Json* row : rows) {
    const Json& xc = (*row)[xi - columns.begin()];
    const Json& yc = (*row)[yi - columns.begin()];
    auto xn = number_or_numeric_text(xc);
    if (xn && std::isfinite(*xn) && yc.is_string() && !parse_number(yc.get_ref<const std::string&>())) return true;
  }
  return false;
}

// Relies on spec.horizontal and the axis lists being set already. In a horizontal chart the values
// run along x, so xAxisIndex 1 needs an xAxis array of two, and yAxisIndex 1 is refused as a
// secondary category axis.
std::optional<std::string> enc_check_series_axes(const Json& s, const ChartSpec& spec) {
  const char* category_key = spec.horizontal ? "yAxisIndex" : "xAxisIndex";
  const char* value_key = spec.horizontal ? "xAxisIndex" : "yAxisIndex";
  if (const Json* v = json_member(s, category_key); v && oxv::json::as_u64(*v).value_or(0) != 0)
    return "secondary category axes are not supported; use the value axis index";
  const Json* v = json_member(s, value_key);
  const uint64_t axis = v ? oxv::json::as_u64(*v).value_or(0) : 0;
  const std::size_t axes = spec.horizontal ? spec.x_axes.size() : spec.y_axes.size();
  if (axis > 1 || (axis == 1 && axes < 2)) return "secondary axis requires an axis array (at most 2 axes)";
  return std::nullopt;
}

// Reads the single series of a treemap, sunburst, heatmap or sankey diagram into spec.shape_data,
// and fills spec.series and spec.categories row by row as well. The names and values are moved
// into the spec only after the shape data is built, because building it still reads them.
oxv::Status enc_read_shape_series(ChartSpec& spec, const EncSeries& s, ChartType type, std::size_t series_count,
                                  NativeSeries native, std::optional<Color> color) {
  if (const Json* labels = json_member(s.object, "dataLabels")) enc_apply_labels(spec, *labels, false);
  if (series_count != 1) return oxv::fail("exclusive chart type requires one series");
  // A null cell arrives here as NaN. The hierarchy and sankey checks refuse it, while a heatmap
  // leaves the tile out.
  OXV_TRY(std::vector<double> values, enc_numbers(s, type == ChartType::Sankey ? "flow" : "value"));
  if (type == ChartType::Treemap || type == ChartType::Sunburst) {
    OXV_TRY(std::vector<std::string> names, enc_labels(s, "category"));
    const auto parent_column = enc_optional_column(s, "parent");
    HierarchyData data;
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
      HierarchyNode node{names[i], std::nullopt, values[i]};
      // Only non-empty text names a parent; null, empty text or a number makes the node a root.
      if (parent_column) {
        const Json& cell = (*s.rows[i])[*parent_column];
        if (cell.is_string() && !cell.get_ref<const std::string&>().empty()) node.parent = cell.get<std::string>();
      }
      data.nodes.push_back(std::move(node));
    }
    if (auto error = validate_hierarchy(data.nodes)) return oxv::fail(*error);
    if (const Json* levels = json_member(s.object, "levels")) data.levels = oxv::json::as_u64(*levels);
    spec.categories = std::move(names);
    spec.shape_data = std::move(data);
  } else if (type == ChartType::Heatmap) {
    OXV_TRY(std::vector<std::string> xs, enc_labels(s, "x"));
    OXV_TRY(std::vector<std::string> ys, enc_labels(s, "y"));
    HeatmapData data;
    std::unordered_map<std::string, std::size_t> x_index, y_index;
    const std::size_t n = std::min({xs.size(), ys.size(), values.size()});
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The label count before insertion is the index of a new label, so labels are numbered by
      // first appearance: Mon, Tue, Mon gives the indexes 0, 1, 0 and two labels.
      auto [xi, x_new] = x_index.try_emplace(xs[i], data.x_labels.size());
      if (x_new) data.x_labels.push_back(xs[i]);
      auto [yi, y_new] = y_index.try_emplace(ys[i], data.y_labels.size());
      if (y_new) data.y_labels.push_back(ys[i]);
      // The labels are recorded before this test, so a row or column whose values are all missing
      // still keeps its label.
      if (!std::isfinite(values[i])) continue;
      data.cells.push_back({xi->second, yi->second, values[i]});
      largest = std::max(largest, std::fabs(values[i]));
    }
    const Json* scale = json_member(s.object, "colorScale");
    const bool diverging = scale && enc_is_string(json_member(*scale, "type"), {"diverging"});
    data.colors = enc_colors(json_member(s.object, "colorScheme"));
    if (data.colors.empty()) {
      if (diverging)
        data.colors = {Color::from_hex("DC2626"), Color::from_hex("FFFFFF"), Color::from_hex("245BDB")};
      else
        data.colors = {Color::from_hex("EFF6FF"), Color::from_hex("245BDB")};
    }
    const Json* domain = scale ? json_member(*scale, "domain") : nullptr;
    // A diverging scale without a domain is centred on zero: with values from -3 to 8 it runs from
    // -8 to 8. A linear one leaves the domain unset.
    if (domain)
      data.domain = std::pair{(*domain)[0].get<double>(), (*domain)[1].get<double>()};
    else if (diverging)
      data.domain = std::pair{-largest, largest};
    const Json* colorbar = json_member(s.object, "colorbar");
    data.show_colorbar = !(colorbar && colorbar->is_boolean() && !colorbar->get<bool>());
    spec.categories = std::move(xs);
    spec.shape_data = std::move(data);
  } else {
    OXV_TRY(std::vector<std::string> sources, enc_labels(s, "source"));
    OXV_TRY(std::vector<std::string> targets, enc_labels(s, "target"));
    SankeyData data;
    const std::size_t n = std::min({sources.size(), targets.size(), values.size()});
    for (std::size_t i = 0; i < n; ++i) data.links.push_back({sources[i], targets[i], values[i]});
    if (auto error = validate_sankey(data.links)) return oxv::fail(*error);
    const Json* align = json_member(s.object, "nodeAlign");
    if (align && align->is_string()) data.node_align = align->get<std::string>();
    spec.categories = std::move(sources);
    spec.shape_data = std::move(data);
  }
  enc_add(spec, enc_series_name(s, s.slug), std::move(values), color, std::move(native));
  return {};
}

// Reads one series of a categorical or XY kind: its categories, its values and its drawable series.
oxv::Status enc_read_series(ChartSpec& spec, const EncSeries& s, ChartType& type, NativeSeries native,
                            std::optional<Color> color, bool& categories_set) {
  // type is an in-out parameter: a pie may turn into a doughnut below, and the caller records the
  // new kind. categories_set is shared by the calls for one chart, so the first series sets the
  // categories.
  const bool swapped = spec.horizontal && enc_is_bar_kind(type);
  std::string_view category_channel = "x";
  std::string_view value_channel = "y";
  if (swapped) std::swap(category_channel, value_channel);
  // Pie, doughnut and radar take their labels from "category"; radar still takes its values from
  // y.
  if (type == ChartType::Pie || type == ChartType::Donut) category_channel = "category", value_channel = "value";
  if (type == ChartType::Radar) category_channel = "category";

  OXV_TRY(std::vector<std::string> categories, enc_labels(s, category_channel));
  const bool xy = type == ChartType::Scatter || type == ChartType::Bubble;
  // Later categorical series must repeat the first one's labels in the same order, after their own
  // row filters. If one series keeps Jan and Feb and the next only Jan, the chart fails. Scatter
  // and bubble are exempt because their series carry their own x values.
  if (!categories_set) {
    spec.categories = std::move(categories);
    categories_set = true;
  } else if (!xy && categories != spec.categories) {
    return oxv::fail("category axes must share the same data column");
  }

  const bool zero_nulls = spec.null_handling == "zero";
  auto zero_gaps = [&](std::vector<double>& values) {
    if (zero_nulls)
      for (double& v : values)
        if (std::isnan(v)) v = 0;
  };

  // Turns one input series into three drawable series, or four when open is mapped; they are named
  // after their parts and not after the input series.
  if (type == ChartType::Candlestick) {
    OXV_TRY(std::vector<double> high, enc_numbers(s, "high"));
    OXV_TRY(std::vector<double> low, enc_numbers(s, "low"));
    OXV_TRY(std::vector<double> close, enc_numbers(s, "close"));
    std::optional<std::vector<double>> open;
    if (oxv::json::pointer(s.object, "/encode/open")) {
      OXV_TRY(auto values, enc_numbers(s, "open"));
      open = std::move(values);
    }
    // A row is checked only when both high and low are present, and a missing open or close
    // passes, so gaps do not fail the chart. A row with low 8, high 12 and close 13 does.
    for (std::size_t i = 0; i < high.size(); ++i) {
      if (!std::isfinite(high[i]) || !std::isfinite(low[i])) continue;
      auto inside = [&](double v) { return !std::isfinite(v) || (v >= low[i] && v <= high[i]); };
      if (high[i] < low[i] || !inside(close[i]) || (open && !inside((*open)[i])))
        return oxv::fail("OHLC values must satisfy low <= open/close <= high");
    }
    native.source = s.object;
    // Pointers, so that the vectors can be moved out one by one. The order open, high, low, close
    // is the one stock charts expect of their series.
    std::vector<std::pair<const char*, std::vector<double>*>> parts;
    if (open) parts.emplace_back("open", &*open);
    parts.emplace_back("high", &high);
    parts.emplace_back("low", &low);
    parts.emplace_back("close", &close);
    for (auto& [name, values] : parts) {
      NativeSeries part = native;
      // Only the close of a chart without open gets a marker; this overrides the marker options of
      // the series.
      part.marker_shape = !open && std::string_view(name) == "close" ? "circle" : "none";
      enc_add(spec, name, std::move(*values), color, std::move(part));
    }
    return {};
  }

  OXV_TRY(const std::size_t value_column, enc_channel(s, value_channel));
  OXV_TRY(std::vector<double> values, enc_numbers(s, value_channel));
  const std::string name = enc_series_name(s, s.columns[value_column]);

  if (xy) {
    OXV_TRY(std::vector<double> xs, enc_numbers(s, "x"));
    // A point needs both coordinates, so if one is missing both are marked NaN. The entry itself
    // stays, which keeps the indexes aligned with the sizes.
    for (std::size_t i = 0; i < xs.size() && i < values.size(); ++i)
      if (!std::isfinite(xs[i]) || !std::isfinite(values[i])) xs[i] = values[i] = std::nan("");
    native.x_values = std::move(xs);
    if (type == ChartType::Bubble) {
      OXV_TRY(std::vector<double> sizes, enc_numbers(s, "size"));
      native.sizes = enc_scale_sizes(sizes, s.object);
    }
  } else if (type == ChartType::Pie || type == ChartType::Donut) {
    double sum = 0;
    for (double v : values) {
      if (!std::isfinite(v) || v < 0) return oxv::fail("pie/donut values must be nonnegative and have a positive sum");
      sum += v;
    }
    if (!(sum > 0)) return oxv::fail("pie/donut values must be nonnegative and have a positive sum");
    // A positive inner radius makes even a pie series a doughnut. The radius is stored as a
    // percentage: 0.6 gives 60 and 0.05 is lifted to 10. With 0 or none, a doughnut keeps the
    // default hole set by parse_encoded_spec.
    if (const Json* inner = json_member(s.object, "innerRadius"); inner && inner->get<double>() > 0) {
      type = ChartType::Donut;
      native.chart_type = ChartType::Donut;
      spec.donut_hole_size = static_cast<uint8_t>(std::clamp(std::round(inner->get<double>() * 100), 10.0, 90.0));
    }
    if (const Json* angle = json_member(s.object, "startAngle"); angle && angle->is_number()) {
      // Brings the angle into 0 to 359: 450 becomes 90 and -90 becomes 270. An infinite angle
      // makes fmod return NaN, which the next line skips.
      const double a = std::fmod(std::trunc(angle->get<double>()), 360.0);
      if (std::isfinite(a)) spec.first_slice_angle = static_cast<uint16_t>(a < 0 ? a + 360 : a);
    }
  } else if (type == ChartType::Waterfall) {
    // A bar starts where the previous one ended, so a single gap would leave the rest without a
    // position.
    for (double v : values)
      if (!std::isfinite(v)) return oxv::fail("waterfall requires finite values");
    std::vector<bool> totals(values.size(), false);
    if (auto column = enc_optional_column(s, "isTotal")) {
      for (std::size_t i = 0; i < s.rows.size() && i < values.size(); ++i) {
        const Json& cell = (*s.rows[i])[*column];
        if (!cell.is_boolean() && !cell.is_null()) return oxv::fail("waterfall isTotal only accepts bool or null");
        totals[i] = cell.is_boolean() && cell.get<bool>();
      }
    }
    auto bar_fill = [&](const char* member, const char* fallback) {
      const Json* bars = json_member(s.object, member);
      const Json* fill = bars ? json_member(*bars, "fill") : nullptr;
      auto c = fill ? color_value(*fill) : std::nullopt;
      return c ? *c : Color::from_hex(fallback);
    };
    std::vector<double> bases(values.size()), heights(values.size());
    std::vector<Color> fills(values.size());
    // running is the level after each bar, and base the bar's lower edge. Total 100, +20, -30,
    // total 90 gives the bases 0, 100, 90, 0 and the heights 100, 20, 30, 90. A total sets the
    // level to its own value and is not compared with the sum so far.
    double running = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      double base;
      if (totals[i]) {
        base = 0;
        running = v;
        fills[i] = bar_fill("totalBars", "334155");
      } else {
        base = std::min(running, running + v);
        running += v;
        fills[i] = v < 0 ? bar_fill("decreaseBars", "DC2626") : bar_fill("increaseBars", "16A34A");
      }
      // The bars float because a hidden series is stacked beneath them, which does not work below
      // zero. 10 followed by -15 reaches -5 and fails.
      if (running < 0 || base < 0) return oxv::fail("native stacked waterfall requires nonnegative cumulative totals");
      bases[i] = base;
      heights[i] = std::fabs(v);
    }
    // The base only lifts the visible bar: it carries no colours or labels of its own.
    NativeSeries base_series = native;
    base_series.hidden = true;
    base_series.fill_colors.clear();
    base_series.data_labels.reset();
    // Added before the visible series because stacking goes from the first series up; the other
    // order would put the base on top.
    enc_add(spec, name + "-base", std::move(bases), color, std::move(base_series));
    native.fill_colors = std::move(fills);
    enc_add(spec, name, std::move(heights), color, std::move(native));
    return {};
  }
  zero_gaps(values);
  enc_add(spec, name, std::move(values), color, std::move(native));
  return {};
}

}  // namespace

// Returns a message for the first broken rule, or nothing when the nodes pass. The name map is
// complete before the second loop starts, so a child may be listed ahead of its parent.
std::optional<std::string> validate_hierarchy(const std::vector<HierarchyNode>& nodes) {
  if (nodes.size() > kMaxGraphNodes) return "native hierarchy charts support at most 512 nodes";
  std::unordered_map<std::string_view, const HierarchyNode*> by_name;
  for (const auto& node : nodes) {
    if (node.name.empty() || !std::isfinite(node.value) || node.value < 0 || !by_name.emplace(node.name, &node).second)
      return "hierarchy requires unique names and nonnegative values";
  }
  for (const auto& node : nodes) {
    // Walks from this node to its root and collects the names passed. A repeated name means a
    // loop, in which the walk would otherwise never end; a node that is its own parent is caught
    // at the first step. The node itself counts as a level.
    std::set<std::string_view> seen = {node.name};
    const HierarchyNode* at = &node;
    while (at->parent) {
      auto it = by_name.find(*at->parent);
      if (it == by_name.end()) return "hierarchy parent does not exist";
      if (!seen.insert(it->first).second) return "CyclicGraphError: hierarchy cycle";
      if (seen.size() > kMaxHierarchyLevels) return "native hierarchy charts support at most 32 levels";
      at = it->second;
    }
  }
  return std::nullopt;
}

// Lists each node once in the order of first mention, source before target: A to B, A to C, B to C
// gives A, B, C.
std::vector<std::string> sankey_node_names(const std::vector<SankeyLink>& links) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (const auto& link : links)
    for (const std::string* name : {&link.source, &link.target})
      if (seen.insert(*name).second) names.push_back(*name);
  return names;
}

std::optional<std::string> validate_sankey(const std::vector<SankeyLink>& links) {
  for (const auto& link : links)
    if (link.source.empty() || link.target.empty() || !std::isfinite(link.flow) || link.flow < 0)
      return "sankey requires named nodes and nonnegative finite flows";
  const std::vector<std::string> names = sankey_node_names(links);
  if (names.size() > kMaxGraphNodes) return "native sankey charts support at most 512 nodes";
  // Kahn's algorithm: a node left with an incoming link once no source is free lies on a cycle.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  std::vector<std::vector<std::size_t>> out(names.size());
  std::vector<std::size_t> incoming(names.size(), 0);
  // Two links between the same nodes are entered twice and counted twice, so the counts still
  // reach zero. A link from a node to itself can never be released and is reported as a cycle.
  for (const auto& link : links) {
    out[index[link.source]].push_back(index[link.target]);
    ++incoming[index[link.target]];
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (incoming[i] == 0) ready.push_back(i);
  std::size_t done = 0;
  // Only the number of released nodes matters, so the order in which ready is emptied is free.
  // With A to B, B to C and C to B, only A is released: 1 of 3, so a cycle remains.
  while (!ready.empty()) {
    const std::size_t n = ready.back();
    ready.pop_back();
    ++done;
    for (std::size_t t : out[n])
      if (--incoming[t] == 0) ready.push_back(t);
  }
  if (done != names.size()) return "CyclicGraphError: sankey requires a DAG";
  return std::nullopt;
}

oxv::Result<ChartSpec> parse_encoded_spec(const oxv::Json& chart) {
  // Checked before anything else because the gaps and the bar width are read further down without
  // tests.
  if (auto error = enc_check_chart_options(chart)) return oxv::fail(*error);

  const Json* cols = oxv::json::pointer(chart, "/data/cols");
  if (!cols || !cols->is_array()) return oxv::fail("chart.data.cols missing");
  std::vector<std::string> columns;
  for (const auto& col : *cols) {
    if (!col.is_string() || oxv::text::trim(col.get_ref<const std::string&>()).empty())
      return oxv::fail("chart.data.cols must be nonempty names");
    columns.push_back(col.get<std::string>());
  }
  // Channels refer to columns by name, and a lookup takes the first match, so a repeated name
  // would hide the later column.
  if (columns.empty() || std::set<std::string_view>(columns.begin(), columns.end()).size() != columns.size())
    return oxv::fail("chart.data.cols must be unique");
  const Json* rows_json = oxv::json::pointer(chart, "/data/rows");
  if (!rows_json || !rows_json->is_array() || rows_json->empty()) return oxv::fail("chart.data.rows must be nonempty");
  std::vector<const Json*> rows;
  rows.reserve(std::min(rows_json->size(), kMaxChartRows));
  // Equal lengths let the channel readers index a cell by column without a bounds check.
  for (const auto& row : *rows_json) {
    if (!row.is_array() || row.size() != columns.size()) return oxv::fail("chart.data.rows length mismatch");
    rows.push_back(&row);
  }
  if (rows.size() > kMaxChartRows) return oxv::fail("chart.data.rows exceeds 10000");
  const Json* series_json = json_member(chart, "series");
  if (!series_json || !series_json->is_array() || series_json->empty()) return oxv::fail("chart.series missing");

  ChartSpec spec;
  // The axes and the direction must be set before the series loop, since the axis check and the
  // channel swap there depend on them.
  if (const Json* x = json_member(chart, "xAxis")) spec.x_axes = one_or_many(*x);
  if (const Json* y = json_member(chart, "yAxis")) spec.y_axes = one_or_many(*y);
  spec.horizontal = enc_horizontal(chart, columns, rows);
  if (const Json* v = json_member(chart, "barGap")) spec.bar_gap = v->get<double>();
  if (const Json* v = json_member(chart, "categoryGap")) spec.category_gap = v->get<double>();
  if (const Json* v = json_member(chart, "barWidth")) spec.bar_width = v->get<double>();
  // show_legend stays unset when the request does not say; the default is chosen at the end, when
  // the kinds are known.
  if (const Json* legend = json_member(chart, "legend")) {
    if (legend->is_boolean()) spec.show_legend = legend->get<bool>();
    if (legend->is_object()) {
      if (const Json* show = json_member(*legend, "show"); show && show->is_boolean()) spec.show_legend = show->get<bool>();
      spec.legend_style = *legend;
    }
  }
  if (const Json* labels = json_member(chart, "dataLabels"); labels && labels->is_object()) enc_apply_labels(spec, *labels, true);
  if (const Json* fill = json_member(chart, "fill")) {
    spec.frame_fill = color_value(*fill);
    if (!spec.frame_fill)
      if (const Json* color = json_member(*fill, "color")) spec.frame_fill = color_value(*color);
  }
  if (const Json* border = json_member(chart, "border")) spec.border = *border;
  if (const Json* font = json_member(chart, "fontFamily")) spec.font_family = *font;
  if (const Json* title = json_member(chart, "title"); title && title->is_object()) spec.title_style = *title;
  spec.encoded = true;
  spec.donut_hole_size = 58;
  spec.first_slice_angle = 0;

  std::vector<ChartType> kinds;
  bool categories_set = false;
  for (std::size_t i = 0; i < series_json->size(); ++i) {
    const Json& raw = (*series_json)[i];
    const Json* type_json = json_member(raw, "type");
    if (!type_json || !type_json->is_string()) return oxv::fail("chart.series.type missing");
    const std::string& slug = type_json->get_ref<const std::string&>();
    // Needed because from_slug never fails: an unknown kind would become a column chart.
    if (!ChartType::is_supported_slug(slug)) return oxv::fail("unsupported chart series: " + slug);
    ChartType type = ChartType::from_slug(slug);
    kinds.push_back(type);

    // The defaults are looked up under the type text as the series writes it. The series wins
    // member by member, with no deeper merge: a default encode of x and y is replaced entirely by
    // a series encode that holds only y.
    Json merged = raw;
    if (const Json* defaults = oxv::json::pointer(chart, "/seriesDefaults"); defaults && defaults->is_object()) {
      if (auto it = defaults->find(slug); it != defaults->end() && it->is_object()) {
        merged = *it;
        for (const auto& [key, value] : raw.items()) merged[key] = value;
      }
    }
    // Tested after the merge, so an unknown option in the defaults fails as well.
    for (const auto& [key, value] : merged.items())
      if (std::find(std::begin(kSeriesMembers), std::end(kSeriesMembers), key) == std::end(kSeriesMembers))
        return oxv::fail("unsupported series option: " + key);
    if (auto error = enc_check_series_members(merged, type)) return oxv::fail(*error);

    std::vector<const Json*> series_rows = rows;
    if (const Json* filter = json_member(merged, "dataFilter")) {
      const Json* col = json_member(*filter, "col");
      auto at = col && col->is_string() ? std::find(columns.begin(), columns.end(), col->get_ref<const std::string&>())
                                        : columns.end();
      if (at == columns.end()) return oxv::fail("dataFilter.col unknown");
      const Json* wanted = json_member(*filter, "value");
      if (!wanted) return oxv::fail("dataFilter.value missing");
      const std::size_t column = at - columns.begin();
      std::erase_if(series_rows, [&](const Json* row) { return !((*row)[column] == *wanted); });
      if (series_rows.empty()) return oxv::fail("chart series has no rows after filtering");
    }
    if (auto error = enc_check_series_axes(merged, spec)) return oxv::fail(*error);

    NativeSeries native;
    native.chart_type = type;
    const Json* value_axis = json_member(merged, spec.horizontal ? "xAxisIndex" : "yAxisIndex");
    native.value_axis = value_axis ? static_cast<uint32_t>(oxv::json::as_u64(*value_axis).value_or(0)) : 0;
    native.input_index = static_cast<uint32_t>(i);
    if (const Json* stack = json_member(merged, "stack")) {
      if (stack->get<std::string>() == "stream")
        return oxv::fail("streamgraph rendering is not supported; use value/percent stacking");
      native.stack = stack->get<std::string>();
    }
    if (const Json* smooth = json_member(merged, "smooth")) native.smooth = smooth->get<bool>();
    const Json* marker = json_member(merged, "marker");
    if (marker && marker->is_boolean()) {
      native.marker_shape = "none";
    } else if (marker) {
      if (const Json* shape = json_member(*marker, "shape")) {
        native.marker_shape = shape->get<std::string>();
        if (native.marker_shape == "rect") native.marker_shape = "square";
      }
      if (const Json* size = json_member(*marker, "size"))
        native.marker_size = static_cast<uint8_t>(std::clamp(size->get<double>(), 2.0, 72.0));
      if (const Json* fill = json_member(*marker, "fill")) native.marker_fill = color_value(*fill);
      if (const Json* border = json_member(*marker, "border")) native.marker_border = *border;
    }
    if (const Json* width = json_member(merged, "width")) {
      const double emu = std::trunc(width->get<double>() * 12700);
      // A width of 1.5 becomes 19050. Converting a double beyond the 64-bit range is undefined in
      // C++, so huge widths are pinned to INT64_MAX.
      native.line_width = emu >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(emu);
    }
    if (const Json* style = json_member(merged, "lineStyle")) native.line_style = style->get<std::string>();
    if (const Json* area = json_member(merged, "areaColor")) native.area_color = color_value(*area);
    if (const Json* labels = json_member(merged, "dataLabels")) native.data_labels = *labels;
    native.fill_colors = enc_colors(json_member(merged, "fill"));
    std::optional<Color> color;
    if (const Json* line = json_member(merged, "lineColor")) color = color_value(*line);
    if (!color)
      if (const Json* fill = json_member(merged, "fill")) color = color_value(*fill);
    // The first series that names nullHandling sets it for the chart; later ones are ignored.
    if (!spec.null_handling)
      if (const Json* nulls = json_member(merged, "nullHandling")) spec.null_handling = nulls->get<std::string>();

    const EncSeries s{merged, slug, columns, series_rows};
    if (type.is_shape_drawn()) {
      OXV_TRY_VOID(enc_read_shape_series(spec, s, type, series_json->size(), std::move(native), color));
    } else {
      OXV_TRY_VOID(enc_read_series(spec, s, type, std::move(native), color, categories_set));
      kinds.back() = type;  // a pie with an inner radius is a doughnut
    }
  }

  // Runs after the loop because a pie may have become a doughnut while being read. The first
  // exclusive kind settles it, since the series must then all be of that kind. Three radar series
  // pass; two pies, or a pie with a line, fail.
  for (ChartType kind : kinds) {
    if (!enc_exclusive(kind)) continue;
    const bool same = std::all_of(kinds.begin(), kinds.end(), [&](ChartType k) { return k == kind; });
    if (!same || (kind != ChartType::Radar && series_json->size() != 1)) return oxv::fail("incompatible chart series types");
    break;
  }
  if (std::find(kinds.begin(), kinds.end(), ChartType::Candlestick) != kinds.end()) {
    for (ChartType k : kinds)
      if (k != ChartType::Bar && k != ChartType::Line && k != ChartType::Area && k != ChartType::Candlestick)
        return oxv::fail("candlestick only mixes with bar/line/area");
  }
  const bool any_xy = std::any_of(kinds.begin(), kinds.end(), [](ChartType k) { return k == ChartType::Scatter || k == ChartType::Bubble; });
  const bool any_other = std::any_of(kinds.begin(), kinds.end(), [](ChartType k) { return k != ChartType::Scatter && k != ChartType::Bubble; });
  if (any_xy && any_other) return oxv::fail("native XY and categorical series require separate charts");
  // No stack counts as a mode of its own, so a bar series with "value" next to one without a stack
  // fails. Bars and areas are compared separately: value bars beside percent areas pass.
  for (ChartType stacked : {ChartType::Bar, ChartType::Area}) {
    std::set<std::optional<std::string>> modes;
    for (const auto& n : spec.native_series)
      if (n.chart_type == stacked) modes.insert(n.stack);
    if (modes.size() > 1) return oxv::fail("StackModeMismatchError");
  }
  // If the first series is a radar, the mixing rules above leave only radar series here. The spoke
  // axis takes the place of whatever yAxis gave, and null handling becomes "connect" unless a
  // series chose otherwise.
  if (kinds.front() == ChartType::Radar) {
    if (spec.categories.size() < 3) return oxv::fail("native radar requires at least three categories");
    const Json* spoke = json_member(chart, "spokeAxis");
    spec.y_axes = spoke ? one_or_many(*spoke) : std::vector<AxisSettings>{};
    if (!spec.null_handling) spec.null_handling = "connect";
  }
  // Without a choice in the request, waterfall and the shape-drawn kinds, numbered from Waterfall
  // upwards, go without a legend.
  if (!spec.show_legend) spec.show_legend = kinds.front() < ChartType::Waterfall;
  // Series of different kinds make a combo. "bar" names a horizontal bar, so a chart of bars whose
  // direction came out vertical is stored as a column chart.
  const bool uniform = std::all_of(kinds.begin(), kinds.end(), [&](ChartType k) { return k == kinds.front(); });
  spec.chart_type = uniform ? kinds.front() : ChartType(ChartType::Combo);
  if (spec.chart_type == ChartType::Bar && !spec.horizontal) spec.chart_type = ChartType::Column;
  if (const Json* title = json_member(chart, "title")) {
    if (title->is_string())
      spec.title = title->get<std::string>();
    else if (const Json* text = json_member(*title, "text"); text && text->is_string())
      spec.title = text->get<std::string>();
  }
  return spec;
}

}  // namespace pptx_gen::chart
