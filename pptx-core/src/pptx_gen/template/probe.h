// The template probe: a user template loaded exactly as deck generation loads it, reported as one JSON
// object "oxvantis.template_profile.v1" (its slides and their roles, its layouts and the layout each page
// role lands on, body-placeholder support, title budgets, the derived brand). The template probe tool, the
// office_template_probe command and the template contract read it. Also the records the report is made of.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/template/bundle.h"

namespace pptx_gen::tmpl {

oxv::Result<oxv::Json> probe(std::string_view path, const TemplateOptions& options, int64_t target_cx,
                             int64_t target_cy);

// The file name of the layout `layout_for` picks for the role, and that layout's title budget.
std::string selected_layout_file(const TemplateBundle& bundle, TemplateLayoutRole role);
std::optional<uint64_t> title_budget_for(const TemplateBundle& bundle, TemplateLayoutRole role);

oxv::Json layout_record(const TemplateLayout& layout, int64_t canvas_cx, int64_t canvas_cy);
// `number` counts from 1.
oxv::Json source_slide_record(const TemplateBundle& bundle, std::size_t number);
std::vector<oxv::Json> residual_slot_records(std::string_view slide);
std::vector<oxv::Json> series_encodings(std::string_view kind, const std::vector<std::string>& series);
// x, y, w, h in points, one decimal; a value that is not an integer gives 0.
std::vector<double> bounds_points(const oxv::Json& bounds);

// The parts a slide of the bundle inherits text properties from; views into the bundle.
TextStyleContext slide_style_context(const TemplateBundle& bundle, const TemplateSourceSlide& slide);

}  // namespace pptx_gen::tmpl
