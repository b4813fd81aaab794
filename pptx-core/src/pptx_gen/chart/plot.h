// The inside of a native chart's plot area: the bar, line, pie, area, radar, scatter, bubble and stock
// plots with their series, highlight points, data labels and target and benchmark lines, and the colour,
// line and label rules the chart document, the workbook and the shape-drawn charts share. Every cell
// reference points into the embedded workbook (workbook.h), so the two agree on the sheet layout.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/core.h"
#include "pptx_gen/text_script.h"

namespace pptx_gen::chart {

inline constexpr std::string_view kChartPalette[6] = {"245BDB", "0F766E", "0B57D0", "38BDF8", "F59E0B", "DC2626"};
inline constexpr std::string_view kHighlightColor = "F59E0B";
inline constexpr std::string_view kTitleColor = "111827";
inline constexpr std::string_view kTextColor = "1F2937";
inline constexpr std::string_view kGridColor = "CBD5E1";

// <a:srgbClr val="..."/>, with an a:alpha child (thousandths of a percent) when one is given.
std::string color_element(const Color& color, std::optional<uint32_t> alpha = std::nullopt);

std::optional<std::size_t> highlighted_series(const ChartSpec& spec);
std::optional<std::size_t> highlighted_category(const ChartSpec& spec);
Color series_color(const ChartSpec& spec, std::size_t index);
bool series_dimmed(const ChartSpec& spec, std::size_t index);
// Slices of encoded pies and nodes of shape-drawn charts: the first drawable series' fill colours, else the
// palette, else the default palette, cyclically.
Color point_color(const ChartSpec& spec, std::size_t index);

struct ChartFonts {
  std::string latin;
  std::string ea;
};

// The pair with the spec's font_family applied: a name for both scripts, or {"latin", "ea"}, each member
// used when it is a string.
ChartFonts chart_fonts(const ChartSpec& spec, std::string_view latin, std::string_view ea);

// What a chart's text properties (c:txPr of its axes, data labels and legend) need of the script of its
// words, judged from its title, categories and series names together. A right-to-left chart names its
// language, adds the script's complex-script face and sets the paragraph's direction; the text properties
// of every other chart stay as they always were (no lang on a:defRPr, "zh-CN" on a:endParaRPr). The face
// is what makes LibreOffice join Arabic letters (without it the labels fall back, glyph by glyph, to faces
// that lack the script); it draws chart texts the same with or without the direction, which is written
// for the office programs that read it.
struct ChartTextScript {
  std::string paragraph;  // attributes of the a:pPr that holds a:defRPr: ` rtl="1"`, or nothing
  std::string run;        // attributes leading a:defRPr: ` lang="…"`, or nothing
  std::string cs_face;    // <a:cs typeface="…"/>, after a:ea (or after the fill where no face is named)
  std::string end_lang;   // lang of a:endParaRPr
};
ChartTextScript chart_text_script(const ChartSpec& spec);

// The runs of a chart's rich text (its title, an axis title), one for each stretch of a script, in its
// language and with the complex-script face its script needs. `props` are the a:rPr attributes after lang, `fill` an
// a:solidFill element or nothing. `tag_language` false leaves a run of a left-to-right script without
// lang, as axis titles are written.
std::string rich_text_run(std::string_view text, std::string_view props, std::string_view fill, const ChartFonts& fonts,
                          bool tag_language);

// <a:ln> from an optional style value ({"width", "color", "style", "arrow"}, or false for no line).
std::string line_element(const oxv::Json* style, const Color& fallback);

// The values' number format code, the unit added in quotes; escaped for XML.
std::string format_code(const ChartSpec& spec);

// The name of the target or benchmark line: its label, else "目标"/"Target" or "基准"/"Benchmark" by
// whether the chart's texts are Chinese.
std::string reference_label(const ChartSpec& spec, bool target);

// The plots of the effective spec, in the order they go into the plot area. Kinds without a native form
// give an empty text.
std::string render_plot(const ChartSpec& effective);

}  // namespace pptx_gen::chart
