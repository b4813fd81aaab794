/*
 * Measures a text against its box, from the host's measures when it has them and from the engine's
 * layout estimate otherwise, and searches downward for a size that fits. measure_text_box produces
 * the line count and height, text_box_fits judges them, and fit_text_box repeats the two with
 * smaller sizes. The role table supplies the defaults and the floor of that search.
 */
#include "pptx_gen/page_ir/text_fit.h"

#include <algorithm>
#include <cmath>

namespace pptx_gen::page_ir {

namespace {

// Indexed by the numeric value of TextRole, so the rows must stay in the order of its enumerators.
const RoleMetrics kRoleMetrics[] = {
    {"title", 28, 20, 2, 1.15, "Helvetica Neue"},
    {"subtitle", 18, 16, 3, 1.2, "Helvetica Neue"},
    {"body", 14, 12, 8, 1.2, "Arial"},
    {"caption", 12, 10, 4, 1.15, "Arial"},
};

}  // namespace

const RoleMetrics& role_metrics(TextRole role) { return kRoleMetrics[static_cast<std::size_t>(role)]; }

TextBoxMeasure measure_text_box(std::string_view text, TextRole role, bool bold, std::string_view latin,
                                std::string_view east_asian, double size, double line_height, double box_width,
                                const HostLineTable* host) {
  const std::optional<HostTextMeasure> measured =
      host ? host->measure(latin, east_asian, bold, std::max(size, 1.0), text) : std::nullopt;
  TextLayoutStyle style;
  style.latin_typeface = std::string(latin);
  style.east_asian_typeface = std::string(east_asian);
  style.size_pt = std::max(size, 1.0);
  style.line_spacing = std::max(line_height, 1.0);
  style.role = role;
  style.bold = bold;
  // The host's width is the box's less its insets over its widening; the engine breaks its own estimates
  // against that.
  const double width = std::max(box_width, 1.0);
  // The host branch subtracts the insets itself and passes 0 for them: a 200pt box with a widening
  // of 1.02 is broken at 185.6 / 1.02, about 182pt.
  TextLayout layout = measured ? layout_text(text, style, std::max(width - kTextInsetsWidth, 0.0) / measured->widening, 0)
                               : layout_text(text, style, width, kTextInsetsWidth);
  TextBoxMeasure out;
  // An empty layout still counts as one line, while texts then stays empty.
  out.lines = std::max<std::size_t>(layout.lines.size(), 1);
  out.height = static_cast<double>(out.lines) * layout.line_height_pt;
  if (measured) {
    out.height = measured->extent(style.size_pt, style.line_spacing, out.lines);
    out.host_measured = true;
  }
  out.texts.reserve(layout.lines.size());
  for (auto& line : layout.lines) out.texts.push_back(std::move(line.text));
  return out;
}

bool text_box_fits(const TextBoxMeasure& m, std::size_t line_limit, double box_height) {
  // The host's extent runs from the top inset to the last line's bottom, which must stay inside the box;
  // the engine's estimate keeps both insets.
  const double insets = m.host_measured ? kTextInsetsHeight / 2 : kTextInsetsHeight;
  return m.lines <= line_limit && m.height + insets <= box_height + kHeightTolerance;
}

std::optional<FittedText> fit_text_box(std::string_view text, TextRole role, bool bold, std::string_view latin,
                                       std::string_view east_asian, double size, double line_height, double box_width,
                                       double box_height, std::size_t line_limit, bool shrink,
                                       const HostLineTable* host) {
  const double minimum = role_metrics(role).minimum_size;
  for (;;) {
    TextBoxMeasure m = measure_text_box(text, role, bold, latin, east_asian, size, line_height, box_width, host);
    if (text_box_fits(m, line_limit, box_height)) return FittedText{size, std::move(m)};
    if (!shrink || !(size > minimum + kHeightTolerance)) return std::nullopt;
    // Body text declared at 14pt is tried at 14, 13.5, 13, 12.5 and 12; the max makes the last
    // step land on the minimum itself.
    size = std::max(size - kShrinkStep, minimum);
  }
}

uint32_t table_text_size(double declared_points) {
  double hundredths = std::round(declared_points * 100.0);
  // The negated comparison is true for NaN, so the cast below gets a number in range: 16.25 gives
  // 1625, 20 gives 1700.
  if (!(hundredths >= 1500)) hundredths = 1500;  // also NaN
  if (hundredths > 1700) hundredths = 1700;
  return static_cast<uint32_t>(hundredths);
}

}  // namespace pptx_gen::page_ir
