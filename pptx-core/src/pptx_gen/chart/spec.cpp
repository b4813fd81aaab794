/*
 * Works out which chart kind the data of a simple spec can carry, and reads colours and axis
 * settings out of JSON. effective_spec copies the spec, takes the kind from spec_drawn_kind and
 * then drops options the resulting kind has no use for. validate_exact_spec runs the same step and
 * compares, so its answer cannot drift from what is drawn. Encoded specs skip that replacement.
 * The JSON readers report no errors: a member they cannot use leaves its setting at the default.
 */
#include "pptx_gen/chart/spec.h"

#include <cmath>

#include "common/text.h"
#include "pptx_gen/chart/values.h"

namespace pptx_gen::chart {

namespace {

// More than eight categories, or one longer than eleven characters, do not fit under a vertical bar.
bool spec_long_categories(const ChartSpec& spec) {
  if (spec.categories.size() > 8) return true;
  for (const auto& c : spec.categories)
    if (oxv::text::char_count(c) > 11) return true;
  return false;
}

// A gap (NaN) counts as signed just as -1 does, so one missing value also rules out stacks, areas
// and radars; zero does not.
bool spec_signed(const ChartSpec& spec) {
  for (const auto& s : spec.series)
    for (double v : s.values)
      if (!std::isfinite(v) || v < 0) return true;
  return false;
}

bool spec_line_able(const ChartSpec& spec) {
  if (spec.categories.size() < 2) return false;
  for (const auto& s : spec.series)
    if (s.values.size() <= 1) return false;
  return true;
}

bool spec_pie_able(const ChartSpec& spec, bool rectangular) {
  if (spec.series.size() != 1 || spec.categories.size() < 2 || spec.categories.size() > 6 || !rectangular)
    return false;
  double sum = 0;
  for (double v : spec.series[0].values) {
    if (!std::isfinite(v) || v < 0) return false;
    sum += v;
  }
  // Slices are shares of the sum, so {0, 0} cannot be a pie although each value is allowed; {0, 3}
  // can.
  return sum > 0;
}

bool spec_numeric_categories(const ChartSpec& spec) {
  for (const auto& c : spec.categories) {
    auto n = parse_number(c);
    if (!n || !std::isfinite(*n)) return false;
  }
  return true;
}

bool spec_all_finite(const ChartSpec& spec) {
  for (const auto& s : spec.series)
    for (double v : s.values)
      if (!std::isfinite(v)) return false;
  return true;
}

ChartType::Value spec_drawn_kind(const ChartSpec& spec) {
  const bool long_categories = spec_long_categories(spec);
  const ChartType::Value fallback = long_categories ? ChartType::Bar : ChartType::Column;
  // is_rectangular also holds when there are no series or no categories, so the emptiness test
  // here and the series counts below are needed.
  const bool rectangular = !spec.categories.empty() && spec.is_rectangular();
  const bool is_signed = spec_signed(spec);
  const bool line_able = spec_line_able(spec);
  const bool stackable = rectangular && !is_signed && spec.series.size() >= 2;
  switch (spec.chart_type) {
    case ChartType::Column: return fallback;
    case ChartType::Bar: return ChartType::Bar;
    case ChartType::StackedColumn:
      // Nine categories with three full, non-negative series come out as StackedBar; with a single
      // series nothing stacks and plain bars remain.
      if (!stackable) return fallback;
      return long_categories ? ChartType::StackedBar : ChartType::StackedColumn;
    case ChartType::StackedBar: return stackable ? ChartType::StackedBar : ChartType::Bar;
    case ChartType::Line: return line_able ? ChartType::Line : fallback;
    case ChartType::Pie:
    case ChartType::Donut: return spec_pie_able(spec, rectangular) ? ChartType::Value(spec.chart_type) : fallback;
    case ChartType::Area:
      // A negative value or a gap turns an area into a line, which needs no filled base at zero.
      if (line_able && !is_signed) return ChartType::Area;
      return line_able ? ChartType::Line : fallback;
    case ChartType::Combo: return rectangular && spec.series.size() >= 2 ? ChartType::Combo : fallback;
    case ChartType::Scatter:
      if (spec.categories.size() >= 2 && rectangular && spec_numeric_categories(spec) && spec_all_finite(spec))
        return ChartType::Scatter;
      // Categories such as Jan and Feb cannot be x positions, so full series over them become a
      // line, or bars when the names are long.
      if (line_able && rectangular) return long_categories ? ChartType::Bar : ChartType::Line;
      return fallback;
    case ChartType::Radar: {
      const bool ok = spec.categories.size() >= 3 && !spec.series.empty() && rectangular && !is_signed;
      return ok ? ChartType::Radar : fallback;
    }
    default: return spec.chart_type;  // the simple form never holds the later kinds
  }
}

TriState spec_tri_state(const oxv::Json& object, const char* key) {
  const oxv::Json* v = json_member(object, key);
  if (!v || !v->is_boolean()) return TriState::Unset;
  return v->get<bool>() ? TriState::True : TriState::False;
}

std::optional<double> spec_axis_bound(const oxv::Json& object, const char* key) {
  const oxv::Json* v = json_member(object, key);
  if (!v) return std::nullopt;
  auto n = number_or_numeric_text(*v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

}  // namespace

bool ChartSpec::is_rectangular() const {
  for (const auto& s : series)
    if (s.values.size() != categories.size()) return false;
  return true;
}

ChartSpec effective_spec(const ChartSpec& spec) {
  if (spec.encoded) return spec;
  ChartSpec out = spec;
  out.chart_type = spec_drawn_kind(spec);
  // Tested against the replaced kind, not the requested one: a seven-slice pie that became columns
  // loses its percentages too.
  if (out.chart_type != ChartType::Pie && out.chart_type != ChartType::Donut) out.show_percentage = false;
  if (out.chart_type != ChartType::Combo) out.combo_line_series.clear();
  return out;
}

std::optional<Color> color_value(const oxv::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // "#1A2B3C80" loses the sign, passes as eight digits and yields 1A2B3C; the three-digit short
  // form is refused.
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  for (char c : text)
    if (oxv::text::hex_digit_value(c) < 0) return std::nullopt;
  return Color::from_hex(text.substr(0, 6));
}

AxisSettings axis_settings(const oxv::Json& object) {
  AxisSettings axis;
  if (!object.is_object()) return axis;
  axis.min = spec_axis_bound(object, "min");
  axis.max = spec_axis_bound(object, "max");
  if (const oxv::Json* title = json_member(object, "title")) {
    if (title->is_string()) {
      axis.title = title->get<std::string>();
    } else if (const oxv::Json* text = json_member(*title, "text"); text && text->is_string()) {
      axis.title = text->get<std::string>();
    }
  }
  // The axis's own format wins even when it is not text: the one under label is looked up only if
  // the member is absent.
  const oxv::Json* format = json_member(object, "numberFormat");
  if (!format) format = oxv::json::pointer(object, "/label/numberFormat");
  if (format && format->is_string()) axis.number_format = format->get<std::string>();
  if (const oxv::Json* line = json_member(object, "gridLine")) axis.grid_line = *line;
  if (const oxv::Json* line = json_member(object, "axisLine")) axis.axis_line = *line;
  if (const oxv::Json* reverse = json_member(object, "reverse"); reverse && reverse->is_boolean())
    axis.reverse = reverse->get<bool>();
  axis.show = spec_tri_state(object, "show");
  // Only a boolean counts, so a label object, which may carry numberFormat, leaves this unset.
  axis.show_labels = spec_tri_state(object, "label");
  return axis;
}

std::vector<AxisSettings> one_or_many(const oxv::Json& value) {
  std::vector<AxisSettings> out;
  if (value.is_object()) {
    out.push_back(axis_settings(value));
  } else if (value.is_array()) {
    // Skipped elements leave no placeholder: an array of null and one object gives one entry, at
    // position 0.
    for (const auto& element : value)
      if (element.is_object()) out.push_back(axis_settings(element));
  }
  return out;
}

std::optional<std::string> validate_exact_spec(const ChartSpec& spec) {
  if (spec.encoded) {
    if (spec.series.empty() || spec.categories.empty()) return "chart data must be nonempty";
    if (spec.chart_type.is_shape_drawn() && std::holds_alternative<std::monostate>(spec.shape_data))
      return "controlled chart data missing";
    return std::nullopt;
  }
  // Must come before the comparison: spec_drawn_kind returns kinds past Radar unchanged, so they
  // would pass as exact. Relies on the enumerator order of ChartType.
  if (spec.chart_type > ChartType::Radar) return "this chart type requires data.cols/rows and series.encode";
  const ChartSpec drawn = effective_spec(spec);
  // The kind is compared first, so a pie turned into columns is reported as that and not as lost
  // percentages.
  if (drawn.chart_type != spec.chart_type)
    return "chart_type_would_change: " + std::string(spec.chart_type.name()) + " -> " +
           std::string(drawn.chart_type.name());
  if (drawn.show_percentage != spec.show_percentage || drawn.combo_line_series != spec.combo_line_series)
    return "chart_options_would_change: revise the explicit chart options";
  return std::nullopt;
}

}  // namespace pptx_gen::chart
