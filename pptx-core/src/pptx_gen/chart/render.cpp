/*
 * Builds the XML of a native chart part as text, from a chart spec and two pairs of font names.
 * The spec is first turned into its effective form, and the title, plots, axes, legend, blank
 * handling and frame are all drawn from that one copy. The helpers return fragments, some of them
 * empty at times, and render_chart_with_fonts joins them in the order the chart schema demands.
 * Axes come in two forms: a short one for simple charts without axis settings and a detailed one
 * for the rest. The part and its relationships are tied by the literal id rId1.
 */
#include "pptx_gen/chart/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/chart/plot.h"
#include "pptx_gen/chart/values.h"
#include "pptx_gen/text_script.h"

namespace pptx_gen::chart {

namespace {

const oxv::Json* render_style_member(const std::optional<oxv::Json>& style, const char* key) {
  return style ? json_member(*style, key) : nullptr;
}

// Points × 100, truncated into what an unsigned 32-bit size holds.
uint32_t render_font_size(const std::optional<oxv::Json>& style, uint32_t fallback) {
  const oxv::Json* size = render_style_member(style, "fontSize");
  if (!size) return fallback;
  auto points = number_or_numeric_text(*size);
  // NaN is turned away here because clamp would let it through and its conversion to an integer is
  // undefined.
  if (!points || std::isnan(*points)) return fallback;
  // A size of 10.5 becomes 1050, a negative one 0, and an infinite or huge one the largest 32-bit
  // value.
  return static_cast<uint32_t>(std::clamp(std::trunc(*points * 100), 0.0, 4294967295.0));
}

// The style's colour wins, then the spec's option, then the fallback; a style colour that
// color_value cannot read falls through to the option instead of failing.
Color render_style_color(const std::optional<oxv::Json>& style, const std::optional<Color>& option,
                         std::string_view fallback) {
  if (const oxv::Json* c = render_style_member(style, "color"))
    if (auto color = color_value(*c)) return *color;
  return option ? *option : Color::from_hex(fallback);
}

std::string render_title(const ChartSpec& spec, const ChartFonts& fonts) {
  // A title of nothing but whitespace counts as none. The explicit deletion matters: without it
  // office programs may show the name of a single series as an automatic title.
  if (oxv::text::trim(spec.title).empty()) return R"(<c:autoTitleDeleted val="1"/>)";
  const std::string props = fmt::format(R"(sz="{}" b="1")", render_font_size(spec.title_style, 1400));
  const std::string fill = fmt::format(R"(<a:solidFill><a:srgbClr val="{}"/></a:solidFill>)",
                                       render_style_color(spec.title_style, spec.title_color, kTitleColor).as_hex());
  return fmt::format(
      "<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p>{}{}</a:p></c:rich></c:tx><c:overlay val=\"0\"/></c:title>\n<c:autoTitleDeleted val=\"0\"/>",
      paragraph_is_rtl(spec.title) ? R"(<a:pPr rtl="1"/>)" : "", rich_text_run(spec.title, props, fill, fonts, true));
}

std::string render_axis_text(std::string_view color, const ChartFonts& fonts, const ChartTextScript& script) {
  // The children of a:defRPr must stay in the order fill, a:latin, a:ea, a:cs. The colour goes in
  // as bare hex digits, while the font names are escaped.
  return fmt::format(
      R"(<c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr{3}><a:defRPr{4} sz="1000"><a:solidFill><a:srgbClr val="{0}"/></a:solidFill><a:latin typeface="{1}"/><a:ea typeface="{2}"/>{5}</a:defRPr></a:pPr><a:endParaRPr lang="{6}"><a:solidFill><a:srgbClr val="{0}"/></a:solidFill></a:endParaRPr></a:p></c:txPr>)",
      color, oxv::xml::escape_markup(fonts.latin), oxv::xml::escape_markup(fonts.ea), script.paragraph, script.run,
      script.cs_face, script.end_lang);
}

// The axes of a simple chart without axis settings. Text properties come before the crossing axis.
std::string render_default_axes(const ChartSpec& spec, const ChartFonts& fonts, const ChartTextScript& script) {
  const auto [c, v] = axis_ids(spec.chart_type);
  const std::string text = std::string((spec.text_color ? *spec.text_color : Color::from_hex(kTextColor)).as_hex());
  const std::string grid = std::string((spec.gridline_color ? *spec.gridline_color : Color::from_hex(kGridColor)).as_hex());
  const std::string txpr = render_axis_text(text, fonts, script);
  const std::string gridlines = fmt::format(
      R"(<c:majorGridlines><c:spPr><a:ln><a:solidFill><a:srgbClr val="{}"/></a:solidFill></a:ln></c:spPr></c:majorGridlines>)", grid);
  const std::string format = format_code(spec);
  // A scatter chart has numbers in both directions, so it takes two value axes and no category
  // axis. Only the vertical one gets gridlines and the number format.
  if (spec.chart_type == ChartType::Scatter)
    return fmt::format(
        "<c:valAx>\n<c:axId val=\"{0}\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete val=\"0\"/><c:axPos val=\"b\"/>\n"
        "{2}\n<c:crossAx val=\"{1}\"/><c:crosses val=\"autoZero\"/><c:crossBetween val=\"midCat\"/>\n</c:valAx>\n"
        "<c:valAx>\n<c:axId val=\"{1}\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete val=\"0\"/><c:axPos val=\"l\"/>\n"
        "{3}<c:numFmt formatCode=\"{4}\" sourceLinked=\"0\"/>\n{2}\n<c:crossAx val=\"{0}\"/><c:crosses val=\"autoZero\"/><c:crossBetween val=\"midCat\"/>\n</c:valAx>",
        c, v, txpr, gridlines, format);
  // Bars lie on their side: the categories run along the left edge and the values along the
  // bottom, the reverse of the other kinds drawn here.
  const bool bars = spec.chart_type == ChartType::Bar || spec.chart_type == ChartType::StackedBar;
  return fmt::format(
      "<c:catAx>\n<c:axId val=\"{0}\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete val=\"0\"/><c:axPos val=\"{2}\"/>\n"
      "{3}\n<c:crossAx val=\"{1}\"/>\n</c:catAx>\n"
      "<c:valAx>\n<c:axId val=\"{1}\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete val=\"0\"/><c:axPos val=\"{4}\"/>\n"
      "{5}<c:numFmt formatCode=\"{6}\" sourceLinked=\"0\"/>\n{3}\n<c:crossAx val=\"{0}\"/>{7}\n</c:valAx>",
      c, v, bars ? "l" : "b", txpr, bars ? "b" : "l", gridlines, format,
      spec.chart_type == ChartType::Area ? R"(<c:crossBetween val="midCat"/>)" : "");
}

// What render_explicit_axis needs to know of one axis beyond the spec. The settings are borrowed
// and must not be null, since they are dereferenced at once.
struct RenderAxis {
  bool category = false;
  uint64_t id = 0;
  uint64_t crosses = 0;
  std::string_view position;
  const AxisSettings* settings = nullptr;
  // A secondary axis is a second value axis: it gets no gridlines and crosses at the far end
  // ("max") instead of at zero.
  bool secondary = false;
};

std::string render_explicit_axis(const ChartSpec& spec, const RenderAxis& axis, const ChartFonts& fonts,
                                 const ChartTextScript& script) {
  const AxisSettings& s = *axis.settings;
  const Color grid = spec.gridline_color ? *spec.gridline_color : Color::from_hex(kGridColor);
  const Color text = spec.text_color ? *spec.text_color : Color::from_hex(kTextColor);
  const std::string_view element = axis.category ? "catAx" : "valAx";
  std::string gridlines;
  if (!axis.category && !axis.secondary)
    gridlines = fmt::format("<c:majorGridlines><c:spPr>{}</c:spPr></c:majorGridlines>",
                            line_element(s.grid_line ? &*s.grid_line : nullptr, grid));
  std::string title;
  if (!s.title.empty())
    title = fmt::format(
        R"(<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p>{}{}</a:p></c:rich></c:tx><c:overlay val="0"/></c:title>)",
        paragraph_is_rtl(s.title) ? R"(<a:pPr rtl="1"/>)" : "", rich_text_run(s.title, R"(sz="1200")", "", fonts, false));
  // The axis's own number format comes first, then the spec's, which only value axes take;
  // "General" is left for the rest. Both are escaped here, before they reach the attribute.
  std::string format = "General";
  if (s.number_format)
    format = oxv::xml::escape_markup(*s.number_format);
  else if (!axis.category && spec.number_format)
    format = oxv::xml::escape_markup(*spec.number_format);
  // Inside c:scaling the schema wants orientation, then max, then min. Only an explicit False
  // hides an axis or its labels; an unset state leaves them visible. Placeholders are numbered by
  // argument position, so a new argument belongs at the end of the list.
  return fmt::format(
      R"(<c:{0}><c:axId val="{1}"/><c:scaling><c:orientation val="{2}"/>{3}{4}</c:scaling><c:delete val="{5}"/><c:axPos val="{6}"/>{7}{8}<c:numFmt formatCode="{9}" sourceLinked="0"/><c:majorTickMark val="none"/><c:minorTickMark val="none"/><c:tickLblPos val="{10}"/><c:spPr>{11}</c:spPr><c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr{18}><a:defRPr{19} sz="1000"><a:solidFill>{12}</a:solidFill><a:latin typeface="{13}"/><a:ea typeface="{14}"/>{20}</a:defRPr></a:pPr><a:endParaRPr lang="{21}"/></a:p></c:txPr><c:crossAx val="{15}"/><c:crosses val="{16}"/>{17}</c:{0}>)",
      element, axis.id, s.reverse ? "maxMin" : "minMax",
      s.max ? fmt::format(R"(<c:max val="{}"/>)", decimal_text(*s.max)) : "",
      s.min ? fmt::format(R"(<c:min val="{}"/>)", decimal_text(*s.min)) : "", s.show == TriState::False ? 1 : 0,
      axis.position, gridlines, title, format, s.show_labels == TriState::False ? "none" : "nextTo",
      line_element(s.axis_line ? &*s.axis_line : nullptr, grid), color_element(text), oxv::xml::escape_markup(fonts.latin),
      oxv::xml::escape_markup(fonts.ea), axis.crosses, axis.secondary ? "max" : "autoZero",
      axis.category ? "" : R"(<c:crossBetween val="between"/>)", script.paragraph, script.run, script.cs_face, script.end_lang);
}

std::string render_axes(const ChartSpec& spec, const ChartFonts& fonts, const ChartTextScript& script) {
  const ChartType kind = spec.chart_type;
  if (kind == ChartType::Pie || kind == ChartType::Donut || kind.is_shape_drawn()) return "";
  if (!spec.encoded && spec.x_axes.empty() && spec.y_axes.empty()) return render_default_axes(spec, fonts, script);
  // Stands in for an axis the spec does not describe; it has to outlive the calls below, which get
  // a pointer to it.
  const AxisSettings fallback;
  auto at = [&](const std::vector<AxisSettings>& list, std::size_t i) { return i < list.size() ? &list[i] : &fallback; };
  const auto [c, v] = axis_ids(kind);
  // The axis lists follow the picture and not the role: x_axes describes the axes running across,
  // y_axes those running up. A horizontal chart therefore takes its category axis from y_axes[0]
  // and its value axis from x_axes[0].
  const bool horizontal = spec.horizontal || kind == ChartType::Bar || kind == ChartType::StackedBar;
  const bool xy = kind == ChartType::Scatter || kind == ChartType::Bubble;
  std::string out;
  out += render_explicit_axis(spec, {!xy, c, v, horizontal ? "l" : "b", horizontal ? at(spec.y_axes, 0) : at(spec.x_axes, 0)}, fonts, script);
  out += render_explicit_axis(spec, {false, v, c, horizontal ? "b" : "l", horizontal ? at(spec.x_axes, 0) : at(spec.y_axes, 0)}, fonts, script);
  // One series with value_axis 1 is enough to bring in a second value axis. Its id is the first
  // value axis's plus one, and it sits opposite the first: on top when horizontal, else at the
  // right.
  const bool secondary = std::any_of(spec.native_series.begin(), spec.native_series.end(),
                                     [](const NativeSeries& n) { return n.value_axis == 1; });
  if (secondary)
    out += render_explicit_axis(
        spec, {false, v + 1, c, horizontal ? "t" : "r", horizontal ? at(spec.x_axes, 1) : at(spec.y_axes, 1), true}, fonts, script);
  return out;
}

std::string render_legend(const ChartSpec& spec, const ChartFonts& fonts, const ChartTextScript& script) {
  const ChartType kind = spec.chart_type;
  // An explicit show_legend decides alone. Otherwise a legend appears where the colours need
  // explaining: several series, slices, a combo, or a target or benchmark line beside a single
  // series.
  const bool shown = spec.show_legend ? *spec.show_legend
                                      : spec.series.size() > 1 || kind == ChartType::Pie || kind == ChartType::Donut ||
                                            kind == ChartType::Combo || spec.target_value || spec.benchmark_value;
  if (!shown) return "";
  std::string_view position = "b";
  if (const oxv::Json* p = render_style_member(spec.legend_style, "position"); p && p->is_string()) {
    if (*p == "top") position = "t";
    if (*p == "left") position = "l";
    if (*p == "right") position = "r";
  }
  return fmt::format(
      R"(<c:legend><c:legendPos val="{}"/><c:overlay val="0"/><c:txPr><a:bodyPr/><a:lstStyle/><a:p><a:pPr{}><a:defRPr{} sz="{}"><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:latin typeface="{}"/><a:ea typeface="{}"/>{}</a:defRPr></a:pPr><a:endParaRPr lang="{}"/></a:p></c:txPr></c:legend>)",
      position, script.paragraph, script.run, render_font_size(spec.legend_style, 1000),
      render_style_color(spec.legend_style, spec.text_color, kTextColor).as_hex(), oxv::xml::escape_markup(fonts.latin),
      oxv::xml::escape_markup(fonts.ea), script.cs_face, script.end_lang);
}

std::string render_blanks(const ChartSpec& spec) {
  // The spec's word "connect" is called "span" in the chart format; other values are passed on as
  // they are, apart from escaping.
  if (spec.null_handling) return *spec.null_handling == "connect" ? "span" : oxv::xml::escape_markup(*spec.null_handling);
  // By default a missing value leaves a gap, except in a simple area chart, where it counts as
  // zero and the filled shape stays in one piece.
  return !spec.encoded && spec.chart_type == ChartType::Area ? "zero" : "gap";
}

std::string render_frame(const ChartSpec& spec) {
  // With neither fill nor border the c:spPr is left out altogether; with a border alone the fill
  // is written as none, so the border does not bring a background with it.
  if (!spec.frame_fill && !spec.border) return "";
  const std::string fill =
      spec.frame_fill ? "<a:solidFill>" + color_element(*spec.frame_fill) + "</a:solidFill>" : std::string("<a:noFill/>");
  return "<c:spPr>" + fill + line_element(spec.border ? &*spec.border : nullptr, Color::from_hex(kGridColor)) + "</c:spPr>";
}

}  // namespace

std::string render_chart_with_fonts(const ChartSpec& spec, std::string_view title_latin, std::string_view title_ea,
                                    std::string_view body_latin, std::string_view body_ea) {
  const ChartSpec drawn = effective_spec(spec);
  const ChartFonts title_fonts = chart_fonts(drawn, title_latin, title_ea);
  const ChartFonts body_fonts = chart_fonts(drawn, body_latin, body_ea);
  const ChartTextScript script = chart_text_script(drawn);
  const std::string frame = render_frame(drawn);
  const std::string plot = render_plot(drawn);
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">\n"
      "<c:chart>\n{}\n<c:plotArea>\n<c:layout/>\n",
      render_title(drawn, title_fonts));
  out.reserve(out.size() + plot.size() + 8192);
  // The axes are appended after the plots because c:plotArea takes them in that order; the legend,
  // c:plotVisOnly and c:dispBlanksAs then follow it inside c:chart.
  out += plot;
  // The frame's shape properties sit between c:chart and c:externalData, where the part's schema puts them.
  fmt::format_to(std::back_inserter(out),
                 "\n{}\n</c:plotArea>\n{}\n<c:plotVisOnly val=\"1\"/><c:dispBlanksAs val=\"{}\"/>\n</c:chart>\n{}"
                 "<c:externalData r:id=\"rId1\"><c:autoUpdate val=\"0\"/></c:externalData>\n</c:chartSpace>",
                 render_axes(drawn, body_fonts, script), render_legend(drawn, body_fonts, script), render_blanks(drawn),
                 frame.empty() ? "" : frame + "\n");
  return out;
}

std::string render_chart(const ChartSpec& spec) {
  return render_chart_with_fonts(spec, "Helvetica Neue", "PingFang SC", "Arial", "PingFang SC");
}

// The id rId1 must match the r:id that c:externalData carries in the chart part, or the chart
// loses the link to its workbook. The target is relative to the chart's own folder.
std::string render_chart_relationships(std::string_view workbook_file_name) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/package\" "
      "Target=\"../embeddings/{}\"/>\n</Relationships>",
      oxv::xml::escape_markup(workbook_file_name));
}

}  // namespace pptx_gen::chart
