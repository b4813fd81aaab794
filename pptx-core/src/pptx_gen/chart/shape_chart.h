// Heatmaps, treemaps, sunbursts and sankey diagrams, which have no native chart form, drawn as ordinary
// slide shapes (rectangles, free-form regions and text boxes) in one group, so they look the same in every
// presentation program and stay editable. The deck engine and the Page IR page renderer call it for chart
// elements of these kinds; their shape_data comes from the encoded reader.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/emu.h"

namespace pptx_gen::chart {

// The largest group shape id: the shapes inside take ids from 1000000 + 200000 × id upwards, which must
// stay within 32 bits.
inline constexpr uint32_t kMaxShapeChartId = 21469;
inline constexpr std::size_t kMaxShapeChartPrimitives = 200000;

// One p:grpSp named "OXVANTIS_CHART_NATIVE_SHAPES_<KIND>" with the given id over the frame (EMU). The
// typefaces are used unless the spec's font_family names others. Errors: "controlled chart data missing",
// "shape chart ID range exhausted", "shape chart primitive limit exceeded", "sankey must contain positive
// flow", "nodeAlign must be left/right/justify" and the hierarchy and sankey validation messages.
oxv::Result<std::string> render_shape_chart(const ChartSpec& spec, uint32_t shape_id, const Rect& frame,
                                            std::string_view latin, std::string_view ea);

}  // namespace pptx_gen::chart
