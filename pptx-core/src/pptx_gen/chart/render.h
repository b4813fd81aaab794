// The DrawingML chart part of a native chart (the c:chartSpace document of ppt/charts/chartN.xml): the
// title, the plots, the axes, the legend, how blanks are drawn and the frame, and the part's relationships
// to its embedded workbook. The deck engine writes one per chart whose kind has a native form; the deck
// editor writes it again when it replaces a chart's data. Pure functions that never fail.
#pragma once
#include <string>
#include <string_view>

#include "pptx_gen/chart/spec.h"

namespace pptx_gen::chart {

// The spec's font_family (a name for both scripts, or {"latin", "ea"}) overrides both pairs.
std::string render_chart_with_fonts(const ChartSpec& spec, std::string_view title_latin, std::string_view title_ea,
                                    std::string_view body_latin, std::string_view body_ea);

// Titles in "Helvetica Neue" / "PingFang SC", the rest in "Arial" / "PingFang SC".
std::string render_chart(const ChartSpec& spec);

// The chart part's relationships: rId1, the package relationship to "../embeddings/<file name>".
std::string render_chart_relationships(std::string_view workbook_file_name);

}  // namespace pptx_gen::chart
