/*
 * Turns loosely typed chart JSON into a ChartSpec, or into nothing when no drawable chart can be
 * made of it. parse_chart_spec picks the reader by the presence of /data/cols; the simple reader
 * settles the type, then title, categories and series, and last the options. Small helpers read
 * one value each and answer nothing for a missing or unusable one, so a bad option costs only that
 * option. An unsupported type, an absent series list or, outside scatter charts, missing
 * categories cost the whole chart.
 */
#include "pptx_gen/engine/chart_spec.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/values.h"

namespace pptx_gen::engine {

namespace {

using chart::ChartSpec;
using chart::ChartType;

// One shared object, so that `options` can bind by reference to something that outlives the call.
const oxv::Json& chart_empty_object() {
  static const oxv::Json empty = oxv::Json::object();
  return empty;
}

// The first key when present (whatever its type), else the second.
const oxv::Json* chart_member_or(const oxv::Json& object, const char* first, const char* second) {
  // A present first key hides the second even when its value is unusable: target_value "n/a"
  // beside target_line 5 leaves the chart without a target.
  if (const oxv::Json* v = chart::json_member(object, first)) return v;
  return chart::json_member(object, second);
}

// Only a JSON true switches a flag on; a missing key, 1 or "true" reads as off.
bool chart_flag(const oxv::Json& options, const char* key) {
  const oxv::Json* v = chart::json_member(options, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A string trimmed and cut to `max_chars`, absent when blank.
std::optional<std::string> chart_trimmed_text(const oxv::Json* value, std::size_t max_chars) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = oxv::text::trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(oxv::text::first_chars(text, max_chars));
}

// A label: a number as its JSON text, or a non-blank string trimmed and cut to 80 characters.
std::optional<std::string> chart_label_text(const oxv::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return chart::json_number_text(*value);
  return chart_trimmed_text(value, 80);
}

// Steps by decoded character, not by byte, because bytes 0x80 to 0x9F also occur inside ordinary
// multi-byte UTF-8 characters and would be mistaken for control codes.
bool chart_has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Stricter than the other labels: numbers are refused, and so is text with a control character.
// The test covers the whole trimmed text before the cut to 40 characters, so a tab at position 60
// still drops the label.
std::optional<std::string> chart_line_label(const oxv::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = oxv::text::trim(value->get_ref<const std::string&>());
  if (text.empty() || chart_has_control(text)) return std::nullopt;
  return std::string(oxv::text::first_chars(text, 40));
}

std::optional<double> chart_finite_number(const oxv::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double n = value->get<double>();
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

// Unlike chart_finite_number, this sets no condition on the number; the gap and width settings
// pass through without a range check.
std::optional<double> chart_number(const oxv::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Entries that are null, arrays or objects are skipped without a placeholder: ["Q1", null, "Q3",
// true] gives "Q1", "Q3", "true".
std::vector<std::string> chart_categories(const oxv::Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (entry.is_string())
      out.push_back(entry.get<std::string>());
    else if (entry.is_number())
      out.push_back(chart::json_number_text(entry));
    else if (entry.is_boolean())
      out.push_back(entry.get<bool>() ? "true" : "false");
  }
  return out;
}

// One bad value rejects the whole series: [1, "2"] gives nothing, whereas [1, null, 3] gives 1,
// NaN, 3. An empty list is rejected as well.
std::optional<chart::ChartSeries> chart_series(const oxv::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const oxv::Json* values = chart::json_member(entry, "values");
  if (!values || !values->is_array() || values->empty()) return std::nullopt;
  chart::ChartSeries series;
  for (const auto& v : *values) {
    if (v.is_null()) {
      // NaN marks a missing point and holds its place, so later values keep their index.
      series.values.push_back(std::nan(""));
    } else if (v.is_number() && std::isfinite(v.get<double>())) {
      series.values.push_back(v.get<double>());
    } else {
      return std::nullopt;
    }
  }
  if (const oxv::Json* name = chart::json_member(entry, "name"); name && name->is_string()) series.name = name->get<std::string>();
  if (const oxv::Json* color = chart::json_member(entry, "color")) series.color = chart::color_value(*color);
  return series;
}

// Accepts a single label or a list of them; unusable entries drop out and the rest keep their
// order.
std::vector<std::string> chart_combo_lines(const oxv::Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_array()) {
    for (const auto& entry : *value)
      if (auto label = chart_label_text(&entry)) out.push_back(std::move(*label));
  } else if (auto label = chart_label_text(value)) {
    out.push_back(std::move(*label));
  }
  return out;
}

uint8_t chart_hole_size(const oxv::Json* value) {
  if (!value) return 58;
  // The clamp runs before the narrowing to eight bits: 300 becomes 90, where a bare cast would
  // give 44. A value that as_u64 does not accept falls back to 58.
  if (auto n = oxv::json::as_u64(*value)) return static_cast<uint8_t>(std::clamp<uint64_t>(*n, 10, 90));
  return 58;
}

// An unknown type name ends the reading, but a missing or non-string type means a column chart.
std::optional<ChartSpec> chart_simple_form(const oxv::Json& object) {
  const oxv::Json* type = chart::json_member(object, "type");
  if (type && type->is_string() && !ChartType::is_supported_slug(type->get_ref<const std::string&>()))
    return std::nullopt;
  ChartSpec spec;
  spec.chart_type = type && type->is_string() ? ChartType::from_slug(type->get_ref<const std::string&>())
                                              : ChartType(ChartType::Column);
  // The simple form draws only the first eleven kinds; the rest need the encoded form.
  if (spec.chart_type > ChartType::Radar) return std::nullopt;

  const oxv::Json* data = chart::json_member(object, "data");
  const oxv::Json& source = data && data->is_object() ? *data : object;
  // A key on the chart object itself wins over the same key inside `data`; without a data object
  // both lookups search the same place.
  auto lookup = [&](const char* key) -> const oxv::Json* {
    if (const oxv::Json* v = chart::json_member(object, key)) return v;
    return chart::json_member(source, key);
  };

  if (const oxv::Json* title = lookup("title"); title && title->is_string()) spec.title = title->get<std::string>();
  spec.categories = chart_categories(lookup("categories"));
  const oxv::Json* series = lookup("series");
  if (!series || !series->is_array()) return std::nullopt;
  // Unusable series are left out and the others kept; the chart is given up only when none
  // remains.
  for (const auto& entry : *series)
    if (auto s = chart_series(entry)) spec.series.push_back(std::move(*s));
  if (spec.series.empty()) return std::nullopt;
  // Scatter points without categories are numbered from 1 to the length of the longest series:
  // series of 3 and 5 values give "1" to "5".
  if (spec.chart_type == ChartType::Scatter && spec.categories.empty()) {
    std::size_t longest = 0;
    for (const auto& s : spec.series) longest = std::max(longest, s.values.size());
    for (std::size_t i = 1; i <= longest; ++i) spec.categories.push_back(std::to_string(i));
  }
  if (spec.categories.empty()) return std::nullopt;

  const oxv::Json* options_member = chart::json_member(object, "options");
  const oxv::Json& options = options_member && options_member->is_object() ? *options_member : chart_empty_object();
  spec.show_data_labels = chart_flag(options, "show_data_labels");
  spec.show_category_name = chart_flag(options, "show_category_name");
  spec.show_percentage = chart_flag(options, "show_percentage");
  if (const oxv::Json* legend = chart::json_member(options, "show_legend"); legend && legend->is_boolean())
    spec.show_legend = legend->get<bool>();
  // The key in `options` decides whenever it is present, even if its text is blank; the top-level
  // key is read only when it is absent. The unit below follows the same rule.
  const oxv::Json* format = chart::json_member(options, "number_format");
  spec.number_format = chart_trimmed_text(format ? format : chart::json_member(object, "number_format"), 40);
  const oxv::Json* unit = chart::json_member(options, "unit");
  spec.unit = chart_trimmed_text(unit ? unit : chart::json_member(object, "unit"), 16);
  spec.highlight_series = chart_label_text(chart::json_member(options, "highlight_series"));
  spec.highlight_category = chart_label_text(chart::json_member(options, "highlight_category"));
  spec.target_value = chart_finite_number(chart_member_or(options, "target_value", "target_line"));
  spec.benchmark_value = chart_finite_number(chart_member_or(options, "benchmark_value", "benchmark_line"));
  spec.target_label = chart_line_label(chart::json_member(options, "target_label"));
  spec.benchmark_label = chart_line_label(chart::json_member(options, "benchmark_label"));
  spec.dim_other_series = chart_flag(options, "dim_other_series");
  spec.combo_line_series = chart_combo_lines(chart::json_member(options, "combo_line_series"));
  spec.donut_hole_size = chart_hole_size(chart_member_or(options, "donut_hole_size", "hole_size"));
  // For axes the order is the reverse: the top-level xAxis wins over options.x_axis.
  const oxv::Json* x_axis = chart::json_member(object, "xAxis");
  if (!x_axis) x_axis = chart::json_member(options, "x_axis");
  if (x_axis) spec.x_axes = chart::one_or_many(*x_axis);
  const oxv::Json* y_axis = chart::json_member(object, "yAxis");
  if (!y_axis) y_axis = chart::json_member(options, "y_axis");
  if (y_axis) spec.y_axes = chart::one_or_many(*y_axis);
  if (const oxv::Json* nulls = chart_member_or(options, "nullHandling", "null_handling"); nulls && nulls->is_string()) {
    const std::string& mode = nulls->get_ref<const std::string&>();
    // Any other word leaves the spec's own default in place.
    if (mode == "zero" || mode == "gap" || mode == "connect") spec.null_handling = mode;
  }
  spec.bar_gap = chart_number(chart_member_or(options, "barGap", "bar_gap"));
  spec.category_gap = chart_number(chart_member_or(options, "categoryGap", "category_gap"));
  spec.bar_width = chart_number(chart_member_or(options, "barWidth", "bar_width"));
  return spec;
}

}  // namespace

// The choice of reader is final: encoded data that fails to parse is not tried again in the simple
// form, and its error text is dropped.
std::optional<chart::ChartSpec> parse_chart_spec(const oxv::Json& chart) {
  if (oxv::json::pointer(chart, "/data/cols")) {
    auto encoded = chart::parse_encoded_spec(chart);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
  }
  return chart_simple_form(chart);
}

// Does the full parse and throws the spec away, so code that needs the spec as well should call
// parse_chart_spec once instead.
bool chart_is_renderable(const oxv::Json& chart) { return parse_chart_spec(chart).has_value(); }

}  // namespace pptx_gen::engine
