/*
 * Builds the plot part of a chart as DrawingML chart text: the chart-type elements with their
 * series, cached points, labels and axis ids. render_plot sends an encoded spec to plot_encoded,
 * which writes grouped native series or a pie, and other specs to one writer per chart kind. The
 * series writers share PlotSeriesText and emit fixed default attributes; plot_restyle and
 * plot_bar_chart later find those exact strings and swap in the requested settings, so both sides
 * must change together. Cell references assume categories in column A, headers in row 1 and data
 * from row 2 on. The color, font, line and format helpers at the end return ready XML pieces or
 * values, and nothing here changes the spec.
 */
#include "pptx_gen/chart/plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/chart/values.h"
#include "pptx_gen/chart/workbook.h"

namespace pptx_gen::chart {

namespace {

// A text that names an entry of `names`, or an index below `count`.
std::optional<std::size_t> plot_pick(const std::optional<std::string>& wanted, const std::vector<std::string>& names,
                                     std::size_t count) {
  // Absent and blank wishes both come back as "nothing picked", which callers treat as no
  // highlight.
  if (!wanted) return std::nullopt;
  std::string_view text = oxv::text::trim(*wanted);
  if (text.empty()) return std::nullopt;
  // Names are tried before indexes, so with names {"3", "x", "y", "z"} the text "3" picks entry 0,
  // not entry 3. Of duplicate names the first wins.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  // Only plain digits count as an index, so "-1" and "1.5" pick nothing. The limit of 19 digits
  // keeps std::stoull from throwing: the largest such number still fits into 64 bits.
  if (text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 19) return std::nullopt;
  const uint64_t index = std::stoull(std::string(text));
  if (index < count) return static_cast<std::size_t>(index);
  return std::nullopt;
}

std::vector<std::string> plot_series_names(const ChartSpec& spec) {
  std::vector<std::string> names;
  for (const auto& s : spec.series) names.push_back(s.name);
  return names;
}

// The highlight color serves the highlighted series, the highlighted category and the target line
// alike, so the fallback is kept in one place.
Color plot_highlight(const ChartSpec& spec) {
  return spec.highlight_color ? *spec.highlight_color : Color::from_hex(kHighlightColor);
}

Color plot_text_color(const ChartSpec& spec) { return spec.text_color ? *spec.text_color : Color::from_hex(kTextColor); }

// Alpha counts in thousandths of a percent: 30000 leaves a dimmed series 30 percent opaque, while
// no value means fully opaque.
std::string plot_series_color_element(const ChartSpec& spec, std::size_t i) {
  return color_element(series_color(spec, i), series_dimmed(spec, i) ? std::optional<uint32_t>(30000) : std::nullopt);
}

// The shared pieces of one series' XML in the simple layout: column i + 1 of the sheet.
struct PlotSeriesText {
  // A complete c:tx element, with the name already escaped.
  std::string title;
  std::string category_ref;
  std::string value_ref;
  // Only the c:pt elements; plot_cat_val adds the cache element and the point count around them.
  std::string category_points;
  std::string value_points;
  // Already escaped by format_code, so it must not be escaped again.
  std::string format;
  // The category count, declared as the size of both caches even when the series has fewer values.
  std::size_t n = 0;
};

// Points at the header cell in row 1 of the column and repeats the name as the cached text, so the
// two have to agree with the sheet.
std::string plot_title(std::string_view letters, std::string_view name) {
  return fmt::format(
      R"(<c:tx><c:strRef><c:f>Sheet1!${}$1</c:f><c:strCache><c:ptCount val="1"/><c:pt idx="0"><c:v>{}</c:v></c:pt></c:strCache></c:strRef></c:tx>)",
      letters, oxv::xml::escape_markup(name));
}

// Points are written straight into one buffer: a chart may carry 10,000 of them per series.
std::string plot_points(const std::vector<double>& values, std::size_t limit) {
  std::string out;
  // A rough 40 bytes per point avoids repeated growth; a longer point only costs another
  // allocation.
  out.reserve(std::min(limit, values.size()) * 40);
  for (std::size_t j = 0; j < limit && j < values.size(); ++j) {
    // A gap is kept by leaving the point out while later points keep their own index: {5, NaN, 7}
    // writes idx 0 and idx 2. Renumbering would move values under the wrong category.
    if (!std::isfinite(values[j])) continue;
    fmt::format_to(std::back_inserter(out), R"(<c:pt idx="{}"><c:v>{}</c:v></c:pt>)", j, decimal_text(values[j]));
  }
  return out;
}

std::string plot_category_points(const ChartSpec& spec) {
  std::string out;
  out.reserve(spec.categories.size() * 40);
  for (std::size_t j = 0; j < spec.categories.size(); ++j)
    fmt::format_to(std::back_inserter(out), R"(<c:pt idx="{}"><c:v>{}</c:v></c:pt>)", j, oxv::xml::escape_markup(spec.categories[j]));
  return out;
}

PlotSeriesText plot_series_text(const ChartSpec& spec, std::size_t i, std::string_view name,
                                const std::vector<double>& values) {
  PlotSeriesText t;
  t.n = spec.categories.size();
  // Data starts in row 2, so three categories end in row 4. With no categories the range is still
  // one row, $A$2:$A$2, instead of running backwards to row 1.
  const std::size_t last_row = std::max<std::size_t>(t.n, 1) + 1;
  // Column A belongs to the categories, hence i + 1 for series i.
  const std::string letters = column_letters(i + 1);
  t.title = plot_title(letters, name);
  t.category_ref = fmt::format("Sheet1!$A$2:$A${}", last_row);
  t.value_ref = fmt::format("Sheet1!${0}$2:${0}${1}", letters, last_row);
  t.category_points = plot_category_points(spec);
  // Values past the last category are cut off here, so no point index reaches the declared count.
  t.value_points = plot_points(values, t.n);
  t.format = format_code(spec);
  return t;
}

// Joins the category and value blocks of a series. The buffer is sized up front because the point
// texts make up nearly all of the result.
std::string plot_cat_val(const PlotSeriesText& t) {
  std::string out;
  out.reserve(t.category_points.size() + t.value_points.size() + 512);
  fmt::format_to(std::back_inserter(out), R"(<c:cat><c:strRef><c:f>{}</c:f><c:strCache><c:ptCount val="{}"/>)",
                 t.category_ref, t.n);
  out += t.category_points;
  fmt::format_to(std::back_inserter(out),
                 "</c:strCache></c:strRef></c:cat>\n<c:val><c:numRef><c:f>{}</c:f><c:numCache><c:formatCode>{}</c:formatCode><c:ptCount val=\"{}\"/>",
                 t.value_ref, t.format, t.n);
  out += t.value_points;
  out += "</c:numCache></c:numRef></c:val>";
  return out;
}

// Returns an empty string when no category is highlighted, so callers can place the result in
// their template without a check. The area writer uses it too.
std::string plot_bar_highlight(const ChartSpec& spec) {
  auto hc = highlighted_category(spec);
  if (!hc) return "";
  return fmt::format(
      R"(<c:dPt><c:idx val="{}"/><c:spPr><a:solidFill>{}</a:solidFill><a:ln><a:noFill/></a:ln></c:spPr></c:dPt>)", *hc,
      color_element(plot_highlight(spec)));
}

std::string plot_bar_series(const ChartSpec& spec, std::size_t i) {
  const auto t = plot_series_text(spec, i, spec.series[i].name, spec.series[i].values);
  // The order inside c:ser is fixed by the chart schema: title, shape, single points, then
  // categories and values. plot_insert_before_data relies on the same order.
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n<c:spPr><a:solidFill>{2}</a:solidFill><a:ln><a:noFill/></a:ln></c:spPr>\n{3}\n{4}\n</c:ser>\n",
      i, t.title, plot_series_color_element(spec, i), plot_bar_highlight(spec), plot_cat_val(t));
}

std::string plot_line_series(const ChartSpec& spec, std::size_t i) {
  const auto t = plot_series_text(spec, i, spec.series[i].name, spec.series[i].values);
  const std::string color = plot_series_color_element(spec, i);
  // The highlighted point gets a marker of size 9 against 6 for the others. Because plot_restyle
  // replaces only size 6, the larger size survives restyling, whereas the "circle" symbol follows
  // the series' own marker shape.
  std::string highlight;
  if (auto hc = highlighted_category(spec)) {
    const std::string hl = color_element(plot_highlight(spec));
    highlight = fmt::format(
        R"(<c:dPt><c:idx val="{0}"/><c:marker><c:symbol val="circle"/><c:size val="9"/><c:spPr><a:solidFill>{1}</a:solidFill><a:ln><a:solidFill>{1}</a:solidFill></a:ln></c:spPr></c:marker></c:dPt>)",
        *hc, hl);
  }
  // The width 22225, the symbol "circle", the size 6, the a:round element and the smooth flag are
  // search keys of plot_restyle. The series marker has to stay ahead of the highlighted point,
  // since the first c:marker is the one replaced there.
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n"
      "<c:spPr><a:ln w=\"22225\" cap=\"rnd\"><a:solidFill>{2}</a:solidFill><a:round/></a:ln></c:spPr>\n"
      "<c:marker><c:symbol val=\"circle\"/><c:size val=\"6\"/><c:spPr><a:solidFill>{2}</a:solidFill><a:ln><a:solidFill>{2}</a:solidFill></a:ln></c:spPr></c:marker>\n"
      "{3}\n{4}\n<c:smooth val=\"0\"/>\n</c:ser>\n",
      i, t.title, color, highlight, plot_cat_val(t));
}

std::string plot_area_series(const ChartSpec& spec, std::size_t i) {
  const auto t = plot_series_text(spec, i, spec.series[i].name, spec.series[i].values);
  const bool dimmed = series_dimmed(spec, i);
  // The fill is 70 percent opaque so that areas behind it show through, or 30 percent when dimmed.
  // The fill must precede the outline, because plot_restyle takes the first a:solidFill for the
  // area color.
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n"
      "<c:spPr><a:solidFill>{2}</a:solidFill><a:ln><a:solidFill>{3}</a:solidFill></a:ln></c:spPr>\n{4}\n{5}\n</c:ser>\n",
      i, t.title, color_element(series_color(spec, i), dimmed ? 30000u : 70000u), plot_series_color_element(spec, i),
      plot_bar_highlight(spec), plot_cat_val(t));
}

std::string plot_radar_series(const ChartSpec& spec, std::size_t i) {
  const auto t = plot_series_text(spec, i, spec.series[i].name, spec.series[i].values);
  // Uses the same marker and line literals as the line writer, so plot_restyle works on both. A
  // highlighted category gets no point of its own here, and no smooth flag is written.
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n"
      "<c:spPr><a:ln w=\"22225\" cap=\"rnd\"><a:solidFill>{2}</a:solidFill><a:round/></a:ln></c:spPr>\n"
      "<c:marker><c:symbol val=\"circle\"/><c:size val=\"6\"/><c:spPr><a:solidFill>{2}</a:solidFill><a:ln><a:solidFill>{2}</a:solidFill></a:ln></c:spPr></c:marker>\n"
      "{3}\n</c:ser>\n",
      i, t.title, plot_series_color_element(spec, i), plot_cat_val(t));
}

std::string plot_scatter_series(const ChartSpec& spec, std::size_t i) {
  const auto& values = spec.series[i].values;
  // The point count comes from the values and not from the categories, which only supply x
  // positions here.
  const std::size_t p = values.size();
  const std::size_t last_row = std::max<std::size_t>(p, 1) + 1;
  const std::string letters = column_letters(i + 1);
  std::string xs;
  for (std::size_t j = 0; j < p; ++j) {
    // A category that reads as a finite number becomes x; otherwise the 1-based position is used.
    // Categories {"2.5", "n/a"} give x = 2.5 and x = 2, and values beyond the last category also
    // fall back to their position.
    double x = static_cast<double>(j + 1);
    if (j < spec.categories.size())
      if (auto n = parse_number(spec.categories[j]); n && std::isfinite(*n)) x = *n;
    fmt::format_to(std::back_inserter(xs), R"(<c:pt idx="{}"><c:v>{}</c:v></c:pt>)", j, decimal_text(x));
  }
  // The x values are a number cache over column A, unlike the text cache of the other simple
  // series, so that points are spaced by value.
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n"
      "<c:spPr><a:ln w=\"22225\" cap=\"rnd\"><a:solidFill>{2}</a:solidFill><a:round/></a:ln></c:spPr>\n"
      "<c:marker><c:symbol val=\"circle\"/><c:size val=\"6\"/><c:spPr><a:solidFill>{2}</a:solidFill><a:ln><a:solidFill>{2}</a:solidFill></a:ln></c:spPr></c:marker>\n"
      "<c:xVal><c:numRef><c:f>Sheet1!$A$2:$A${3}</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val=\"{4}\"/>{5}</c:numCache></c:numRef></c:xVal>\n"
      "<c:yVal><c:numRef><c:f>Sheet1!${6}$2:${6}${3}</c:f><c:numCache><c:formatCode>{7}</c:formatCode><c:ptCount val=\"{4}\"/>{8}</c:numCache></c:numRef></c:yVal>\n"
      "<c:smooth val=\"0\"/>\n</c:ser>\n",
      i, plot_title(letters, spec.series[i].name), plot_series_color_element(spec, i), last_row, p, xs, letters,
      format_code(spec), plot_points(values, p));
}

std::string plot_pie_series(const ChartSpec& spec) {
  // Only the first series is drawn. The caller must make sure there is one, as plot_pie_chart
  // does.
  const auto t = plot_series_text(spec, 0, spec.series[0].name, spec.series[0].values);
  const auto hc = highlighted_category(spec);
  std::string slices;
  for (std::size_t j = 0; j < spec.categories.size(); ++j) {
    // An encoded pie takes its slice colors from point_color; any other pie cycles through the six
    // default colors, so slice 6 looks like slice 0 again.
    Color color = spec.encoded ? point_color(spec, j) : Color::from_hex(kChartPalette[j % 6]);
    if (hc && *hc == j) color = plot_highlight(spec);
    // Slices fade only when a category is highlighted and dimming is on. Without a highlight there
    // is nothing to set them off against.
    const bool dim = hc && spec.dim_other_series && *hc != j;
    slices += fmt::format(
        R"(<c:dPt><c:idx val="{}"/><c:bubble3D val="0"/><c:spPr><a:solidFill>{}</a:solidFill><a:ln><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></a:ln></c:spPr></c:dPt>)",
        j, color_element(color, dim ? std::optional<uint32_t>(30000) : std::nullopt));
  }
  return fmt::format("<c:ser>\n<c:idx val=\"0\"/><c:order val=\"0\"/>\n{}\n{}{}\n</c:ser>\n", t.title, slices,
                     plot_cat_val(t));
}

// The labels of a whole plot; the numFmt, spPr, txPr group comes before the show flags.
std::string plot_data_labels(const ChartSpec& spec, bool pie) {
  const bool v = spec.show_data_labels, c = spec.show_category_name, p = spec.show_percentage;
  // No element at all when nothing is to be shown; plot_restyle depends on this to tell when it
  // has to write a deletion instead.
  if (!v && !c && !p) return "";
  // In a pie that is not encoded, asking for data labels shows percentages in place of values. An
  // encoded pie shows the values, unless percentages are asked for as well, which then win. Other
  // plots show whatever was asked for.
  const bool show_val = v && !(pie && (p || !spec.encoded));
  const bool show_percent = p || (pie && v && !spec.encoded);
  // The script fields carry their own leading space or are empty, which is why the template puts
  // them directly after the tag name.
  const ChartTextScript script = chart_text_script(spec);
  return fmt::format(
      R"(<c:dLbls><c:numFmt formatCode="{}" sourceLinked="0"/><c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr{}><a:defRPr{} sz="1000"><a:solidFill><a:srgbClr val="{}"/></a:solidFill>{}</a:defRPr></a:pPr><a:endParaRPr lang="{}"/></a:p></c:txPr><c:showLegendKey val="0"/><c:showVal val="{}"/><c:showCatName val="{}"/><c:showSerName val="0"/><c:showPercent val="{}"/><c:showBubbleSize val="0"/><c:showLeaderLines val="1"/></c:dLbls>)",
      format_code(spec), script.paragraph, script.run, plot_text_color(spec).as_hex(), script.cs_face, script.end_lang,
      int(show_val), int(c), int(show_percent));
}

// Where the value label of a reference line goes: one category, chosen so it does not sit on a point.
struct PlotLabelPlace {
  // Index of the category whose point carries the label.
  std::size_t category = 0;
  // The height of the line, kept so that the second line can tell whether it runs too close to
  // this one.
  double value = 0;
  // A dLblPos code: "t" and "b" for upright plots, "l" and "r" for horizontal bars.
  std::string position;
};

std::optional<PlotLabelPlace> plot_reference_place(const ChartSpec& spec, double reference,
                                                   const std::optional<PlotLabelPlace>& other) {
  // Without data labels the reference lines stay unlabelled too, and an empty chart has no
  // category to put a label on.
  if (!std::isfinite(reference) || !spec.show_data_labels || spec.categories.empty()) return std::nullopt;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  auto widen = [&](double x) {
    if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
  };
  for (const auto& s : spec.series)
    for (double x : s.values) widen(x);
  // The reference values widen the range as well, because the plot has to show them along with the
  // data.
  if (spec.target_value) widen(*spec.target_value);
  if (spec.benchmark_value) widen(*spec.benchmark_value);
  // A label needs 8 percent of the value range as free space. With values from 10 to 60 and a
  // target of 50 that is 4, so a category with a point at 53 is passed over. The tiny lower bound
  // keeps the clearance above zero when all values are equal.
  const double clearance = std::max(hi - lo, 2.220446049250313e-16) * 0.08;
  const bool stacked = spec.chart_type == ChartType::StackedColumn || spec.chart_type == ChartType::StackedBar;
  std::optional<std::size_t> best;
  double best_distance = 0;
  std::optional<double> best_value;
  for (std::size_t j = 0; j < spec.categories.size(); ++j) {
    // When both lines run close together, the second must not use the first one's category or the
    // labels would overlap. Lines further apart than the clearance may share a category.
    if (other && other->category == j && std::fabs(other->value - reference) < clearance) continue;
    std::vector<double> at;
    double running = 0;
    for (const auto& s : spec.series) {
      if (j >= s.values.size() || !std::isfinite(s.values[j])) continue;
      // In a stacked plot the visible edges are running sums: segments of 10 and 20 sit at 10 and
      // 30, and those are the heights a label can collide with.
      running = stacked ? running + s.values[j] : s.values[j];
      at.push_back(running);
    }
    // A category without finite values keeps an infinite distance, passes the clearance check and
    // wins over any occupied category.
    double distance = HUGE_VAL;
    std::optional<double> nearest;
    for (double x : at)
      if (std::fabs(x - reference) < distance) distance = std::fabs(x - reference), nearest = x;
    if (distance < clearance) continue;
    // The strict comparison keeps the earliest category on a tie, so the result does not depend on
    // anything but the data order.
    if (!best || distance > best_distance) best = j, best_distance = distance, best_value = nearest;
  }
  // Every category is too crowded; the caller then writes the line without a label.
  if (!best) return std::nullopt;
  // The label goes to the side away from the nearest point: below the line when that point is
  // above it, otherwise above. Horizontal bars turn this into left and right.
  const bool above = best_value && *best_value > reference;
  const bool horizontal = spec.chart_type == ChartType::Bar || spec.chart_type == ChartType::StackedBar;
  return PlotLabelPlace{*best, reference, horizontal ? (above ? "l" : "r") : (above ? "b" : "t")};
}

std::string plot_reference_series(const ChartSpec& spec, std::size_t index, bool target, double value,
                                  const std::optional<PlotLabelPlace>& place) {
  // The target is a solid line in the highlight color, the benchmark a dashed gray one, so the two
  // can be told apart without labels.
  const Color color = target ? plot_highlight(spec) : Color::from_hex("6B7280");
  const std::size_t n = spec.categories.size();
  // At least one point is written, so a reference line keeps a valid range and cache even without
  // categories.
  const std::size_t m = std::max<std::size_t>(n, 1);
  const std::string letters = column_letters(index + 1);
  const std::string format = format_code(spec);
  // The default is an explicit deletion, which keeps the plot-wide labels from appearing on each
  // point of the line.
  std::string label = "<c:dLbls><c:delete val=\"1\"/></c:dLbls>";
  const ChartTextScript script = chart_text_script(spec);
  // One c:dLbl turns the value on for the chosen category, while the flags after it turn labels
  // off for the rest of the line.
  if (place)
    label = fmt::format(
        R"(<c:dLbls><c:dLbl><c:idx val="{}"/><c:dLblPos val="{}"/><c:showLegendKey val="0"/><c:showVal val="1"/><c:showCatName val="0"/><c:showSerName val="0"/></c:dLbl><c:numFmt formatCode="{}" sourceLinked="0"/><c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr{}><a:defRPr{} sz="1000" b="1"><a:solidFill><a:srgbClr val="{}"/></a:solidFill>{}</a:defRPr></a:pPr><a:endParaRPr lang="{}"/></a:p></c:txPr><c:showLegendKey val="0"/><c:showVal val="0"/><c:showCatName val="0"/><c:showSerName val="0"/><c:showPercent val="0"/><c:showBubbleSize val="0"/><c:showLeaderLines val="0"/></c:dLbls>)",
        place->category, place->position, format, script.paragraph, script.run, color.as_hex(), script.cs_face, script.end_lang);
  std::string points;
  // The line is level because the same value is repeated for all m categories. A value that is not
  // finite leaves the cache without points, but the series and its sheet column remain.
  if (std::isfinite(value))
    for (std::size_t j = 0; j < m; ++j)
      fmt::format_to(std::back_inserter(points), R"(<c:pt idx="{}"><c:v>{}</c:v></c:pt>)", j, decimal_text(value));
  const std::size_t last_row = m + 1;
  return fmt::format(
      "<c:ser>\n<c:idx val=\"{0}\"/><c:order val=\"{0}\"/>\n{1}\n"
      "<c:spPr><a:ln w=\"19050\" cap=\"rnd\"><a:solidFill><a:srgbClr val=\"{2}\"/></a:solidFill><a:prstDash val=\"{3}\"/><a:round/></a:ln></c:spPr>\n"
      "<c:marker><c:symbol val=\"none\"/></c:marker>\n{4}\n"
      "<c:cat><c:strRef><c:f>Sheet1!$A$2:$A${5}</c:f><c:strCache><c:ptCount val=\"{6}\"/>{7}</c:strCache></c:strRef></c:cat>\n"
      "<c:val><c:numRef><c:f>Sheet1!${8}$2:${8}${5}</c:f><c:numCache><c:formatCode>{9}</c:formatCode><c:ptCount val=\"{6}\"/>{10}</c:numCache></c:numRef></c:val>\n"
      "<c:smooth val=\"0\"/>\n</c:ser>\n",
      index, plot_title(letters, reference_label(spec, target)), color.as_hex(), target ? "solid" : "dash", label,
      last_row, m, plot_category_points(spec), letters, format, points);
}

// Reference lines are numbered after the real series. With three series the target gets index 3
// and the benchmark index 4, or 3 if there is no target. The index also fixes the sheet column, so
// the order matters beyond drawing.
std::string plot_reference_lines(const ChartSpec& spec) {
  std::string out;
  const std::size_t n = spec.series.size();
  std::optional<PlotLabelPlace> target_place;
  if (spec.target_value) {
    // The target is placed first and gets the free choice; the benchmark below then works around
    // it.
    target_place = plot_reference_place(spec, *spec.target_value, std::nullopt);
    out += plot_reference_series(spec, n, true, *spec.target_value, target_place);
  }
  if (spec.benchmark_value) {
    auto place = plot_reference_place(spec, *spec.benchmark_value, target_place);
    out += plot_reference_series(spec, n + (spec.target_value ? 1 : 0), false, *spec.benchmark_value, place);
  }
  return out;
}

int32_t plot_round_to_i32(double value) {
  const double r = std::round(value);
  // Only NaN differs from itself. It has to be caught before the clamp, which would pass it on to
  // a cast with undefined behavior.
  if (!(r == r)) return 0;
  // Clamping while still a double keeps infinite or huge values inside the range the cast can
  // represent.
  return static_cast<int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// The gap between categories and the overlap of bars, kept within what the chart format admits.
std::string plot_gap_element(const ChartSpec& spec, bool stacked) {
  // gapWidth is a percentage of the bar width. A bar filling the share 0.4 of its slot gives (1 -
  // 0.4) / 0.4 * 100 = 150, the same as the default. An explicit bar width takes precedence over a
  // category gap.
  int32_t gap = 150;
  if (spec.bar_width)
    gap = plot_round_to_i32((1 - *spec.bar_width) / *spec.bar_width * 100);
  else if (spec.category_gap)
    gap = plot_round_to_i32(*spec.category_gap * 100);
  // Extreme shares end up at the bounds: a width of 0 divides to infinity and comes out as 500.
  gap = std::clamp(gap, 0, 500);
  int32_t overlap = 0;
  // Stacked segments need a full overlap to sit on top of each other, so a bar gap is ignored
  // there. Otherwise a gap is a negative overlap: 0.2 becomes -20.
  if (stacked)
    overlap = 100;
  else if (spec.bar_gap)
    overlap = -plot_round_to_i32(*spec.bar_gap * 100);
  overlap = std::clamp(overlap, -100, 100);
  return fmt::format(R"(<c:gapWidth val="{}"/><c:overlap val="{}"/>)", gap, overlap);
}

std::string plot_axis_ids(const ChartSpec& spec) {
  // The category axis id comes first, then the value axis id; both must match the ids on the axis
  // elements.
  auto [c, v] = axis_ids(spec.chart_type);
  return fmt::format(R"(<c:axId val="{}"/><c:axId val="{}"/>)", c, v);
}

void plot_replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. This matters because a replacement may contain
  // the text searched for, as when a dash element is put in front of a:round, and would otherwise
  // loop forever. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string plot_bar_chart(const ChartSpec& spec, std::string_view direction, std::string_view grouping,
                           const std::vector<std::size_t>& indices) {
  std::string out = fmt::format("<c:barChart>\n<c:barDir val=\"{}\"/><c:grouping val=\"{}\"/><c:varyColors val=\"0\"/>\n",
                                direction, grouping);
  // Indexes past the last series are skipped, so a caller's list cannot read outside the vector.
  for (std::size_t i : indices)
    if (i < spec.series.size()) out += plot_bar_series(spec, i);
  out += plot_data_labels(spec, false);
  const std::string overlap = grouping == "stacked" ? R"(<c:overlap val="100"/>)" : "";
  out += R"(<c:gapWidth val="150"/>)" + overlap;
  out += "\n" + plot_axis_ids(spec) + "\n</c:barChart>";
  // The default gap text is written first and exchanged only if the spec sets a gap or a width. A
  // plain clustered chart therefore carries no overlap element at all.
  if (spec.bar_gap || spec.category_gap || spec.bar_width)
    plot_replace_all(out, std::string(R"(<c:gapWidth val="150"/>)") + overlap, plot_gap_element(spec, grouping == "stacked"));
  return out;
}

std::string plot_line_chart(const ChartSpec& spec, const std::vector<std::size_t>& indices) {
  // Bar, column and area charts call this with no indexes just to get their reference lines. With
  // no lines either, the result is empty and leaves no childless lineChart behind.
  if (indices.empty() && !spec.target_value && !spec.benchmark_value) return "";
  std::string out = "<c:lineChart>\n<c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>\n";
  for (std::size_t i : indices)
    if (i < spec.series.size()) out += plot_line_series(spec, i);
  // Reference lines follow the real series, in keeping with their higher index numbers.
  out += plot_reference_lines(spec);
  out += plot_data_labels(spec, false);
  out += "<c:marker val=\"1\"/><c:smooth val=\"0\"/>\n" + plot_axis_ids(spec) + "\n</c:lineChart>";
  return out;
}

std::string plot_pie_chart(const ChartSpec& spec, bool doughnut) {
  std::string out = doughnut ? "<c:doughnutChart>\n<c:varyColors val=\"1\"/>\n" : "<c:pieChart>\n<c:varyColors val=\"1\"/>\n";
  // This check protects the access to the first series in plot_pie_series.
  if (!spec.series.empty()) out += plot_pie_series(spec);
  out += plot_data_labels(spec, true);
  // The hole is kept between 10 and 90 percent of the ring, whatever the spec asks for.
  // plot_encoded later looks for the literal first slice angle of 0.
  if (doughnut)
    out += fmt::format("<c:firstSliceAng val=\"0\"/><c:holeSize val=\"{}\"/>\n</c:doughnutChart>",
                       std::clamp<int>(spec.donut_hole_size, 10, 90));
  else
    out += "<c:firstSliceAng val=\"0\"/>\n</c:pieChart>";
  return out;
}

// Joins the output of one series writer over all series, for chart kinds that need no selection or
// restyling.
template <class SeriesWriter>
std::string plot_every_series(const ChartSpec& spec, SeriesWriter writer) {
  std::string out;
  for (std::size_t i = 0; i < spec.series.size(); ++i) out += writer(spec, i);
  return out;
}

std::vector<std::size_t> plot_all(const ChartSpec& spec) {
  std::vector<std::size_t> all(spec.series.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

std::string plot_combo(const ChartSpec& spec) {
  // A set removes entries that name the same series twice and keeps the lines in series order.
  // Entries that match no series are dropped.
  std::set<std::size_t> lines;
  const auto names = plot_series_names(spec);
  for (const auto& entry : spec.combo_line_series)
    if (auto i = plot_pick(entry, names, spec.series.size())) lines.insert(*i);
  // Without a usable choice the last series becomes the line, provided at least one other remains
  // for the bars.
  if (lines.empty() && spec.series.size() >= 2) lines.insert(spec.series.size() - 1);
  std::vector<std::size_t> bars;
  for (std::size_t i = 0; i < spec.series.size(); ++i)
    if (!lines.count(i)) bars.push_back(i);
  std::vector<std::size_t> line_list(lines.begin(), lines.end());
  // If every series was chosen as a line, the first goes back to the bars: choices {0, 1, 2}
  // become bars {0} and lines {1, 2}. A combo chart thus keeps a bar part.
  if (bars.empty() && !line_list.empty()) {
    bars.push_back(line_list.front());
    line_list.erase(line_list.begin());
  }
  // The line chart comes second and also brings the reference lines, even when no series is left
  // for it.
  return plot_bar_chart(spec, "col", "clustered", bars) + plot_line_chart(spec, line_list);
}

// Step by step, the drawing settings of an encoded series applied to its XML.
void plot_replace_first_range(std::string& text, std::string_view open, std::string_view close, std::string_view with) {
  // The replaced part includes both the opening and the closing text, so `with` has to supply them
  // again. If either is missing, the text stays as it was.
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return;
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string::npos) return;
  text.replace(start, end + close.size() - start, with);
}

// Points and labels of a series go after its highlight points and before its categories or x values.
void plot_insert_before_data(std::string& text, std::string_view what) {
  std::size_t at = text.find("<c:cat>");
  if (at == std::string::npos) at = text.find("<c:xVal>");
  if (at == std::string::npos) at = text.find("</c:ser>");
  if (at == std::string::npos) return;
  text.insert(at, what);
}

// The upper bound is 1584 points at 12700 EMU each, the widest line DrawingML admits.
int64_t plot_line_width(int64_t emu) { return std::clamp<int64_t>(emu, 0, 20116800); }

// Applies the settings of one native series by text replacement, so it depends on the literals of
// the series writers. A setting whose literal does not occur has no effect, for instance a marker
// size on bars.
void plot_restyle(const ChartSpec& spec, const NativeSeries& native, std::string& text) {
  plot_replace_all(text, R"(<c:smooth val="0"/>)", fmt::format(R"(<c:smooth val="{}"/>)", int(native.smooth)));
  plot_replace_all(text, R"(<c:symbol val="circle"/>)", fmt::format(R"(<c:symbol val="{}"/>)", oxv::xml::escape_markup(native.marker_shape)));
  plot_replace_all(text, R"(<c:size val="6"/>)", fmt::format(R"(<c:size val="{}"/>)", native.marker_size));
  // The search includes the attribute name and quotes, so only the default series width is hit and
  // not the widths of other lines.
  plot_replace_all(text, R"(w="22225")", fmt::format(R"(w="{}")", plot_line_width(native.line_width)));
  if (native.line_style != "solid")
    plot_replace_all(text, "<a:round/>", fmt::format(R"(<a:prstDash val="{}"/><a:round/>)", oxv::xml::escape_markup(native.line_style)));
  // The first a:solidFill is the area itself and the outline comes second, so the outline keeps
  // the series color.
  if (native.chart_type == ChartType::Area && native.area_color)
    plot_replace_first_range(text, "<a:solidFill>", "</a:solidFill>",
                             "<a:solidFill>" + color_element(*native.area_color, 70000) + "</a:solidFill>");
  // Replaces the whole marker block, so symbol and size have to be repeated here. If only a border
  // is given, the fill falls back to the series color; if only a fill is given, the border is a
  // one point line in that fill.
  if (native.marker_border || native.marker_fill) {
    const Color fill = native.marker_fill ? *native.marker_fill : series_color(spec, native.input_index);
    const oxv::Json* border = native.marker_border ? &*native.marker_border : nullptr;
    plot_replace_first_range(
        text, "<c:marker>", "</c:marker>",
        fmt::format(R"(<c:marker><c:symbol val="{}"/><c:size val="{}"/><c:spPr><a:solidFill>{}</a:solidFill>{}</c:spPr></c:marker>)",
                    oxv::xml::escape_markup(native.marker_shape), native.marker_size, color_element(fill), line_element(border, fill)));
  }
  // The series keeps its place, index and data; only its first shape block loses fill and outline.
  // This runs after the area color so that the color cannot bring the fill back.
  if (native.hidden)
    plot_replace_first_range(text, "<c:spPr>", "</c:spPr>", "<c:spPr><a:noFill/><a:ln><a:noFill/></a:ln></c:spPr>");
  const bool pie = native.chart_type == ChartType::Pie || native.chart_type == ChartType::Donut;
  // Pies are left out because their slices were already colored through point_color, which reads
  // the same list.
  if (!native.fill_colors.empty() && !pie) {
    std::string points;
    for (std::size_t k = 0; k < native.fill_colors.size(); ++k)
      points += fmt::format(
          R"(<c:dPt><c:idx val="{}"/><c:spPr><a:solidFill>{}</a:solidFill><a:ln><a:noFill/></a:ln></c:spPr></c:dPt>)", k,
          color_element(native.fill_colors[k]));
    plot_insert_before_data(text, points);
  }
  if (native.data_labels) {
    // Works on a copy of the spec with the label flags cleared, so the series' own choice replaces
    // the chart-wide one instead of adding to it.
    ChartSpec labels = spec;
    labels.show_data_labels = labels.show_category_name = labels.show_percentage = false;
    const oxv::Json& object = *native.data_labels;
    const oxv::Json* show = json_member(object, "show");
    if (show && show->is_boolean() && show->get<bool>()) {
      const oxv::Json* content = json_member(object, "content");
      // "show" without a "content" means values. An unknown kind sets none of the flags and is
      // handled like labels turned off.
      const std::string kind = content && content->is_string() ? content->get<std::string>() : "value";
      labels.show_data_labels = kind == "value";
      labels.show_category_name = kind == "category";
      labels.show_percentage = kind == "percentage";
    }
    if (const oxv::Json* format = json_member(object, "numberFormat"); format && format->is_string())
      labels.number_format = format->get<std::string>();
    std::string block = plot_data_labels(labels, pie);
    // An empty block would let the plot-wide labels apply to this series, so switching labels off
    // takes an explicit deletion.
    if (block.empty()) block = "<c:dLbls><c:delete val=\"1\"/></c:dLbls>";
    // Inserted after the colored points on purpose: both go directly before the data, so the later
    // insertion lands behind the earlier one, and c:dPt has to precede c:dLbls.
    plot_insert_before_data(text, block);
  }
}

// Writes one number list as a cached reference. Three values cover rows 2 to 4; values that are
// not finite keep their row and count but get no cached point.
void plot_append_xy_values(std::string& out, std::string_view element, std::string_view letters,
                           const std::vector<double>& values) {
  fmt::format_to(std::back_inserter(out),
                 R"(<c:{0}><c:numRef><c:f>Sheet1!${1}$2:${1}${2}</c:f><c:numCache><c:formatCode>General</c:formatCode><c:ptCount val="{3}"/>)",
                 element, letters, values.size() + 1, values.size());
  out += plot_points(values, values.size());
  fmt::format_to(std::back_inserter(out), "</c:numCache></c:numRef></c:{}>", element);
}

// Sheet columns of each native series' x values and sizes, after the value columns.
struct PlotXyColumns {
  // Both lists run parallel to native_series, with no value where the series has no such data.
  std::vector<std::optional<std::size_t>> x, size;
};

PlotXyColumns plot_xy_columns(const ChartSpec& spec) {
  PlotXyColumns out;
  // Numbering starts behind the category column and one value column per series. With two series,
  // where the first has x values and sizes and the second only x values, the columns are 3, 4 and
  // 5. The formulas point at these columns, so the sheet has to be filled in the same order.
  std::size_t next = spec.series.size() + 1;
  for (const auto& n : spec.native_series) {
    out.x.push_back(n.x_values.empty() ? std::nullopt : std::optional<std::size_t>(next++));
    out.size.push_back(n.sizes.empty() ? std::nullopt : std::optional<std::size_t>(next++));
  }
  return out;
}

std::string plot_xy_series(const ChartSpec& spec, std::size_t i, const PlotXyColumns& columns) {
  // The index i must be valid in both native_series and series; plot_groups stops at the shorter
  // of the two.
  const NativeSeries& native = spec.native_series[i];
  const bool bubble = native.chart_type == ChartType::Bubble;
  // Bubbles are 75 percent opaque so that overlapping ones stay visible.
  const std::string color = bubble ? color_element(series_color(spec, i), 75000) : color_element(series_color(spec, i));
  // Scatter points are drawn as markers without a connecting line, unlike the simple scatter
  // writer, which draws one.
  const std::string shape =
      bubble ? fmt::format(R"(<c:spPr><a:solidFill>{}</a:solidFill><a:ln><a:noFill/></a:ln></c:spPr>)", color)
             : fmt::format(
                   R"(<c:spPr><a:ln><a:noFill/></a:ln></c:spPr><c:marker><c:symbol val="{}"/><c:size val="{}"/><c:spPr><a:solidFill>{}</a:solidFill></c:spPr></c:marker>)",
                   oxv::xml::escape_markup(native.marker_shape), native.marker_size, color);
  std::string out = fmt::format(R"(<c:ser><c:idx val="{0}"/><c:order val="{0}"/>)", i);
  out.reserve((native.x_values.size() + spec.series[i].values.size() + native.sizes.size()) * 40 + 1024);
  out += plot_title(column_letters(i + 1), spec.series[i].name);
  out += shape;
  if (columns.x[i]) plot_append_xy_values(out, "xVal", column_letters(*columns.x[i]), native.x_values);
  plot_append_xy_values(out, "yVal", column_letters(i + 1), spec.series[i].values);
  // Sizes are written for bubbles only, even if a scatter series carries some and has a column
  // reserved for them.
  if (bubble && columns.size[i]) plot_append_xy_values(out, "bubbleSize", column_letters(*columns.size[i]), native.sizes);
  out += "</c:ser>";
  return out;
}

std::string plot_candlestick_footer(const ChartSpec& spec, const std::vector<std::size_t>& group) {
  // The styles of the whole group come from its first series, so the group must not be empty.
  const NativeSeries& first = spec.native_series[group.front()];
  // Stands in when the series has no source object, so the lookups below find nothing and the
  // default styles apply.
  const oxv::Json empty = oxv::Json::object();
  const oxv::Json& source = first.source ? *first.source : empty;
  std::string out = fmt::format("<c:hiLowLines><c:spPr>{}</c:spPr></c:hiLowLines>",
                                line_element(json_member(source, "wickStyle"), Color::from_hex("334155")));
  // Up and down bars span from the first to the last series of the plot and are written only for a
  // full group of four series.
  if (group.size() == 4) {
    out += R"(<c:upDownBars><c:gapWidth val="150"/>)";
    // The name serves as both the JSON key and the XML element name. A missing or unreadable fill
    // falls back to green for up and red for down, and the outline then uses the same color.
    for (auto [name, fallback] : {std::pair{"upBars", "16A34A"}, std::pair{"downBars", "DC2626"}}) {
      const oxv::Json* bars = json_member(source, name);
      const oxv::Json* fill = bars ? json_member(*bars, "fill") : nullptr;
      const auto parsed = fill ? color_value(*fill) : std::nullopt;
      const Color color = parsed ? *parsed : Color::from_hex(fallback);
      out += fmt::format("<c:{0}><c:spPr><a:solidFill>{1}</a:solidFill>{2}</c:spPr></c:{0}>", name, color_element(color),
                         line_element(bars ? json_member(*bars, "border") : nullptr, color));
    }
    out += "</c:upDownBars>";
  }
  return out;
}

std::string plot_groups(const ChartSpec& spec) {
  // Groups in order of first appearance, keyed by kind, value axis and stacking; each candlestick series
  // object is a group of its own.
  using Key = std::tuple<uint8_t, uint32_t, std::optional<std::string>, uint32_t>;
  std::vector<Key> keys;
  std::vector<std::vector<std::size_t>> groups;
  // Both vectors are read with the same index, so the loop ends with the shorter one.
  for (std::size_t i = 0; i < spec.native_series.size() && i < spec.series.size(); ++i) {
    const NativeSeries& n = spec.native_series[i];
    // Only candlesticks put their input index into the key. The other kinds use 0, so series alike
    // in kind, axis and stacking merge: column, line, column gives the groups {0, 2} and {1}.
    const Key key{static_cast<uint8_t>(n.chart_type), n.value_axis, n.stack,
                  n.chart_type == ChartType::Candlestick ? n.input_index : 0};
    // A linear search over a vector keeps the order of first appearance, which a sorted map would
    // lose.
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(key);
      groups.emplace_back();
      at = keys.end() - 1;
    }
    groups[at - keys.begin()].push_back(i);
  }
  const auto [c, v] = axis_ids(spec.chart_type);
  // Computed once for all native series, so the column numbers stay unique across the groups.
  const PlotXyColumns xy = plot_xy_columns(spec);
  std::string out;
  for (const auto& group : groups) {
    const NativeSeries& first = spec.native_series[group.front()];
    const ChartType kind = first.chart_type;
    std::string grouping = first.stack == "value" ? "stacked" : first.stack == "percent" ? "percentStacked" : "standard";
    // A waterfall is stacked even when no stacking is named; otherwise its series would stand side
    // by side.
    if (kind == ChartType::Waterfall && !first.stack) grouping = "stacked";
    std::string element, header;
    switch (kind) {
      case ChartType::Column:
      case ChartType::Bar:
      case ChartType::Waterfall:
        element = "barChart";
        // The direction comes from the spec's horizontal flag and not from the kind. "standard"
        // becomes "clustered" here, the usual name for side-by-side bars.
        header = fmt::format(R"(<c:barDir val="{}"/><c:grouping val="{}"/><c:varyColors val="0"/>)",
                             spec.horizontal ? "bar" : "col", grouping == "standard" ? "clustered" : grouping);
        break;
      // Lines keep the standard grouping even when the series names a stack.
      case ChartType::Line: element = "lineChart", header = R"(<c:grouping val="standard"/><c:varyColors val="0"/>)"; break;
      case ChartType::Area:
        element = "areaChart", header = fmt::format(R"(<c:grouping val="{}"/><c:varyColors val="0"/>)", grouping);
        break;
      case ChartType::Scatter: element = "scatterChart", header = R"(<c:scatterStyle val="marker"/><c:varyColors val="0"/>)"; break;
      case ChartType::Radar: element = "radarChart", header = R"(<c:radarStyle val="marker"/><c:varyColors val="0"/>)"; break;
      case ChartType::Bubble: element = "bubbleChart", header = R"(<c:varyColors val="0"/>)"; break;
      case ChartType::Candlestick: element = "stockChart"; break;
      // Kinds with no group element of their own are skipped before anything is written for them.
      default: continue;
    }
    out += "<c:" + element + ">" + header;
    for (std::size_t i : group) {
      std::string text;
      switch (kind) {
        case ChartType::Line: text = plot_line_series(spec, i); break;
        case ChartType::Candlestick:
          // Price series reuse the line writer with the connecting line taken out, since the
          // high-low lines and bars of the footer draw the candle. This has to happen before
          // restyling.
          text = plot_line_series(spec, i);
          plot_replace_first_range(text, "<c:spPr>", "</c:spPr>", "<c:spPr><a:ln><a:noFill/></a:ln></c:spPr>");
          break;
        case ChartType::Area: text = plot_area_series(spec, i); break;
        case ChartType::Radar: text = plot_radar_series(spec, i); break;
        case ChartType::Scatter:
        case ChartType::Bubble: text = plot_xy_series(spec, i, xy); break;
        default: text = plot_bar_series(spec, i); break;
      }
      plot_restyle(spec, spec.native_series[i], text);
      out += text;
    }
    // Chart-wide labels come after the series; a series with its own label block overrides them.
    out += plot_data_labels(spec, false);
    switch (kind) {
      case ChartType::Column:
      case ChartType::Bar:
      case ChartType::Waterfall: out += plot_gap_element(spec, grouping != "standard"); break;
      case ChartType::Line: out += R"(<c:marker val="1"/><c:smooth val="0"/>)"; break;
      case ChartType::Bubble: out += R"(<c:bubbleScale val="100"/><c:showNegBubbles val="0"/><c:sizeRepresents val="area"/>)"; break;
      case ChartType::Candlestick: out += plot_candlestick_footer(spec, group); break;
      default: break;
    }
    // The category axis is shared, while the value axis id is offset by the axis number: axis 0
    // uses v and axis 1 uses v + 1. The axis elements have to follow the same numbering.
    out += fmt::format(R"(<c:axId val="{}"/><c:axId val="{}"/></c:{}>)", c, v + first.value_axis, element);
  }
  return out;
}

std::string plot_encoded(const ChartSpec& spec) {
  if (spec.chart_type == ChartType::Pie || spec.chart_type == ChartType::Donut) {
    std::string out = plot_pie_chart(spec, spec.chart_type == ChartType::Donut);
    // A pie has a single drawn series, so the first native series styles the whole pie text at
    // once.
    if (!spec.native_series.empty()) plot_restyle(spec, spec.native_series.front(), out);
    // Full turns are removed: 450 becomes 90.
    plot_replace_all(out, R"(<c:firstSliceAng val="0"/>)", fmt::format(R"(<c:firstSliceAng val="{}"/>)", spec.first_slice_angle % 360));
    return out;
  }
  // Shape-drawn kinds have no native plot, so their result is empty.
  if (spec.chart_type.is_shape_drawn()) return "";
  return plot_groups(spec);
}

}  // namespace

std::string color_element(const Color& color, std::optional<uint32_t> alpha) {
  // An opaque color is written without an alpha child, which keeps the plain form short.
  if (!alpha) return fmt::format(R"(<a:srgbClr val="{}"/>)", color.as_hex());
  return fmt::format(R"(<a:srgbClr val="{}"><a:alpha val="{}"/></a:srgbClr>)", color.as_hex(), *alpha);
}

std::optional<std::size_t> highlighted_series(const ChartSpec& spec) {
  // Accepts a series name or a zero-based index, with the name winning.
  return plot_pick(spec.highlight_series, plot_series_names(spec), spec.series.size());
}

std::optional<std::size_t> highlighted_category(const ChartSpec& spec) {
  return plot_pick(spec.highlight_category, spec.categories, spec.categories.size());
}

Color series_color(const ChartSpec& spec, std::size_t index) {
  // An empty pick never equals an index, so this is false when no series is highlighted. The
  // highlight beats the series' own color, which beats the default palette; that palette repeats
  // after six.
  if (highlighted_series(spec) == index) return plot_highlight(spec);
  if (index < spec.series.size() && spec.series[index].color) return *spec.series[index].color;
  return Color::from_hex(kChartPalette[index % 6]);
}

bool series_dimmed(const ChartSpec& spec, std::size_t index) {
  if (!spec.dim_other_series) return false;
  // With a highlighted series all others fade. With only a highlighted category every series
  // fades, so that the single highlighted point stands out. With neither, nothing fades.
  if (auto hs = highlighted_series(spec)) return *hs != index;
  return highlighted_category(spec).has_value();
}

Color point_color(const ChartSpec& spec, std::size_t index) {
  // Fills of the first native series come first, then the palette of the spec, then the default
  // one. Each list wraps around: with three fills, point 4 takes fill 1.
  if (!spec.native_series.empty() && !spec.native_series.front().fill_colors.empty()) {
    const auto& fills = spec.native_series.front().fill_colors;
    return fills[index % fills.size()];
  }
  if (!spec.palette.empty()) return spec.palette[index % spec.palette.size()];
  return Color::from_hex(kChartPalette[index % 6]);
}

ChartTextScript chart_text_script(const ChartSpec& spec) {
  // The language is judged from title, categories and series names together, so all labels of a
  // chart agree. The line break keeps neighboring words from running into one.
  std::string words = spec.title;
  for (const auto& c : spec.categories) (words += '\n') += c;
  for (const auto& s : spec.series) (words += '\n') += s.name;
  const RunLanguage language = text_language(words);
  // For scripts written left to right only the end language is set, and the empty attributes leave
  // the label markup as it is.
  if (!language.right_to_left) return ChartTextScript{"", "", "", "zh-CN"};
  // The attributes begin with a space because they are pasted directly behind a tag name.
  return ChartTextScript{R"( rtl="1")", fmt::format(R"( lang="{}")", language.lang), cs_face_xml(language),
                         std::string(language.lang)};
}

// Splits a text into runs by script so that each gets fitting faces. `props` and `fill` are pasted
// in as finished XML, while text and font names are escaped here.
std::string rich_text_run(std::string_view text, std::string_view props, std::string_view fill, const ChartFonts& fonts,
                          bool tag_language) {
  const RunLanguage paragraph = text_language(text);
  // Text written right to left always gets its language tag, even if the caller did not ask for
  // one.
  const bool tagged = tag_language || paragraph.right_to_left;
  const std::string latin = oxv::xml::escape_markup(fonts.latin), ea = oxv::xml::escape_markup(fonts.ea);
  std::string out;
  for (const ScriptRun& run : script_runs(text, paragraph))
    out += fmt::format(R"(<a:r><a:rPr {}{}>{}{}</a:rPr><a:t>{}</a:t></a:r>)",
                       tagged ? fmt::format(R"(lang="{}" )", run.language.lang) : std::string(), props, fill,
                       run_faces_xml(run, latin, ea), oxv::xml::escape_markup(run.text));
  return out;
}

ChartFonts chart_fonts(const ChartSpec& spec, std::string_view latin, std::string_view ea) {
  ChartFonts fonts{std::string(latin), std::string(ea)};
  if (!spec.font_family) return fonts;
  const oxv::Json& font = *spec.font_family;
  // A plain string sets both faces. An object may set just one, and the other keeps the caller's
  // default, as do values of another type.
  if (font.is_string()) {
    fonts.latin = fonts.ea = font.get<std::string>();
    return fonts;
  }
  if (const oxv::Json* l = json_member(font, "latin"); l && l->is_string()) fonts.latin = l->get<std::string>();
  if (const oxv::Json* e = json_member(font, "ea"); e && e->is_string()) fonts.ea = e->get<std::string>();
  return fonts;
}

std::string line_element(const oxv::Json* style, const Color& fallback) {
  // Only an explicit false removes the line; a missing style gives a solid one point line in the
  // fallback color.
  if (style && style->is_boolean() && !style->get<bool>()) return "<a:ln><a:noFill/></a:ln>";
  const oxv::Json none;
  auto member = [&](const char* key) { return json_member(style ? *style : none, key); };
  int64_t width = 12700;
  if (const oxv::Json* w = member("width")) {
    if (auto points = number_or_numeric_text(*w)) {
      // Widths are in points at 12700 EMU each, so 2 becomes 25400, and negative ones become 0.
      // NaN and values too large for 64 bits are handled before the cast, and plot_line_width then
      // applies the upper bound.
      const double emu = std::max(*points, 0.0) * 12700;
      width = !(emu == emu) ? 0 : emu >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(emu);
    }
  }
  std::optional<Color> color;
  if (const oxv::Json* c = member("color")) color = color_value(*c);
  std::string dash = "solid";
  // Any style other than dash or dot is drawn solid.
  if (const oxv::Json* s = member("style"); s && s->is_string() && (*s == "dash" || *s == "dot")) dash = s->get<std::string>();
  std::string arrow;
  if (const oxv::Json* a = member("arrow")) {
    // headEnd sits at the start of the line and tailEnd at its end. A plain true means the same as
    // "end".
    if (*a == "start")
      arrow = R"(<a:headEnd type="triangle"/>)";
    else if (*a == "both")
      arrow = R"(<a:headEnd type="triangle"/><a:tailEnd type="triangle"/>)";
    else if (*a == "end" || (a->is_boolean() && a->get<bool>()))
      arrow = R"(<a:tailEnd type="triangle"/>)";
  }
  return fmt::format(R"(<a:ln w="{}"><a:solidFill>{}</a:solidFill><a:prstDash val="{}"/>{}</a:ln>)", plot_line_width(width),
                     color_element(color ? *color : fallback), dash, arrow);
}

std::string format_code(const ChartSpec& spec) {
  std::string format = "General";
  // A blank format counts as none.
  if (spec.number_format && !oxv::text::trim(*spec.number_format).empty()) format = *spec.number_format;
  // The unit is added as quoted literal text: format 0.0 with unit kg becomes 0.0 "kg".
  if (spec.unit && !oxv::text::trim(*spec.unit).empty()) format = fmt::format("{} \"{}\"", format, *spec.unit);
  // Escaped once at the very end, covering format and unit together. Callers paste the result
  // unchanged into element text and attributes.
  return oxv::xml::escape_markup(format);
}

std::string reference_label(const ChartSpec& spec, bool target) {
  const auto& option = target ? spec.target_label : spec.benchmark_label;
  if (option) {
    std::string_view text = oxv::text::trim(*option);
    // A caption from the spec is trimmed and cut to 40 characters; a blank one falls through to
    // the default word.
    if (!text.empty()) return std::string(oxv::text::first_chars(text, 40));
  }
  // The default word follows the chart's own language: one CJK text among title, unit, categories
  // and series names is enough for the Chinese one.
  bool chinese = has_cjk(spec.title) || (spec.unit && has_cjk(*spec.unit));
  for (const auto& c : spec.categories) chinese = chinese || has_cjk(c);
  for (const auto& s : spec.series) chinese = chinese || has_cjk(s.name);
  if (target) return chinese ? "目标" : "Target";
  return chinese ? "基准" : "Benchmark";
}

std::string render_plot(const ChartSpec& spec) {
  // Encoded specs leave here, so the cases below see only simple ones.
  if (spec.encoded) return plot_encoded(spec);
  switch (spec.chart_type) {
    case ChartType::Column:
    case ChartType::StackedColumn:
      // The line chart gets no series of its own and adds just the target and benchmark lines, or
      // nothing. Both parts use the same axis ids and therefore share one plot area.
      return plot_bar_chart(spec, "col", spec.chart_type == ChartType::StackedColumn ? "stacked" : "clustered", plot_all(spec)) +
             plot_line_chart(spec, {});
    case ChartType::Bar:
    case ChartType::StackedBar:
      return plot_bar_chart(spec, "bar", spec.chart_type == ChartType::StackedBar ? "stacked" : "clustered", plot_all(spec)) +
             plot_line_chart(spec, {});
    case ChartType::Line: return plot_line_chart(spec, plot_all(spec));
    case ChartType::Pie: return plot_pie_chart(spec, false);
    case ChartType::Donut: return plot_pie_chart(spec, true);
    case ChartType::Area: {
      std::string out = "<c:areaChart>\n<c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>\n" +
                        plot_every_series(spec, plot_area_series) + plot_data_labels(spec, false) + plot_axis_ids(spec) +
                        "\n</c:areaChart>";
      // As with bars, the trailing line chart only carries the reference lines; the scatter and
      // radar cases below have none.
      return out + plot_line_chart(spec, {});
    }
    case ChartType::Combo: return plot_combo(spec);
    case ChartType::Scatter:
      return "<c:scatterChart>\n<c:scatterStyle val=\"lineMarker\"/><c:varyColors val=\"0\"/>\n" +
             plot_every_series(spec, plot_scatter_series) + plot_data_labels(spec, false) + plot_axis_ids(spec) +
             "\n</c:scatterChart>";
    case ChartType::Radar:
      return "<c:radarChart>\n<c:radarStyle val=\"marker\"/><c:varyColors val=\"0\"/>\n" +
             plot_every_series(spec, plot_radar_series) + plot_data_labels(spec, false) + plot_axis_ids(spec) +
             "\n</c:radarChart>";
    // These kinds are drawn from native_series even when the spec is not encoded, so an empty list
    // gives an empty plot.
    case ChartType::Bubble:
    case ChartType::Candlestick:
    case ChartType::Waterfall: return plot_groups(spec);
    default: return "";
  }
}

}  // namespace pptx_gen::chart
