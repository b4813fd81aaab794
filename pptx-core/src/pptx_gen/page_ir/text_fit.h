// How Page IR texts are measured against their boxes: the per-role sizes, minimums, line limits and line
// heights, the text box insets, and the measurement the page renderer's text writer and the fit checks
// of validation share, so that a page that validates is drawn as validated.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/host_lines.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::page_ir {

struct RoleMetrics {
  std::string_view name;
  double default_size;
  double minimum_size;
  std::size_t max_lines;
  double line_height;
  std::string_view default_latin;
};

const RoleMetrics& role_metrics(TextRole role);

inline constexpr std::string_view kDefaultEastAsianFont = "PingFang SC";
inline constexpr double kTextInsetsWidth = 14.4;   // 91440 EMU left and right
inline constexpr double kTextInsetsHeight = 7.2;   // 45720 EMU top and bottom
inline constexpr double kHeightTolerance = 0.01;
inline constexpr double kShrinkStep = 0.5;
inline constexpr double kTableDefaultSize = 17.0;
inline constexpr std::string_view kTableDefaultLatin = "Arial";

struct TextBoxMeasure {
  std::size_t lines = 1;            // at least 1
  double height = 0;                // points, lines × pitch; with the host's measures, from the top inset
                                    // to the last line's bottom
  std::vector<std::string> texts;   // the laid-out lines
  bool host_measured = false;       // broken and sized by the host's measures
};

// With `host` measures for the box's faces and text, the text is broken for the width the host has (the
// box's width less its insets, narrowed by the host's widening) and its height is the host's extent of
// the lines; else the engine's estimate as it is.
TextBoxMeasure measure_text_box(std::string_view text, TextRole role, bool bold, std::string_view latin,
                                std::string_view east_asian, double size, double line_height, double box_width,
                                const HostLineTable* host = nullptr);

bool text_box_fits(const TextBoxMeasure& m, std::size_t line_limit, double box_height);

// The size a text box is drawn at: the declared size when it fits, else (only when shrinking is allowed)
// the first size that fits going down by half a point to the role minimum; none when nothing fits. Each
// round lowers the size or stops, so the search always ends.
struct FittedText {
  double size = 0;
  TextBoxMeasure measure;
};
std::optional<FittedText> fit_text_box(std::string_view text, TextRole role, bool bold, std::string_view latin,
                                       std::string_view east_asian, double size, double line_height, double box_width,
                                       double box_height, std::size_t line_limit, bool shrink,
                                       const HostLineTable* host = nullptr);

// Table text size in hundredths of a point: the declared size × 100 rounded, within 1500..1700.
uint32_t table_text_size(double declared_points);

}  // namespace pptx_gen::page_ir
