// The deck engine's chart reader: turns the "chart" object of an outline page, a Page IR chart element or
// a deck edit into a ChartSpec, so that a chart is read the same way everywhere. Objects that carry
// "/data/cols" are encoded charts and go to chart::parse_encoded_spec; all others are read in the simple
// form (type, title, categories, series, options). Nothing comes back when the object does not describe
// a drawable chart; the reasons are not reported here.
#pragma once
#include <optional>

#include "common/json.h"
#include "pptx_gen/chart/spec.h"

namespace pptx_gen::engine {

std::optional<chart::ChartSpec> parse_chart_spec(const oxv::Json& chart);

// Whether parse_chart_spec yields a spec.
bool chart_is_renderable(const oxv::Json& chart);

}  // namespace pptx_gen::engine
