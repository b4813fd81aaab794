// The layout intent of an outline page: what shape its content has (four quadrants, a cycle, a
// hierarchy, a funnel, a schedule, a comparison, a chart answer, plain narrative ...), up to three layout
// variants that suit it, and the fill rules the drawing stage follows. Computed from the outline page
// JSON alone with keyword and structure tests that work for Chinese and English. The design planner
// shows the intents of a whole action to the model; layout selection treats one page's candidates as the
// planner's shortlist. Pure functions.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace ppt_layout_intent {

enum class ContentShape : uint8_t {
  Quadrant, Cycle, Hierarchy, Funnel, Overlap, Roles, Schedule, Geo, Metrics, Sequence, Compare, ChartAnswer, Narrative,
};
std::string_view content_shape_slug(ContentShape shape);

enum class FillRule : uint8_t { IconBullets, MetricHero, ConclusionBand, MapLegend, NoEmptyPrimary };
std::string_view fill_rule_slug(FillRule rule);

struct LayoutIntentCandidate {
  pptx_gen::LayoutVariant variant;
  int32_t score = 0;
  std::string reason;
};

struct PageLayoutIntent {
  std::vector<LayoutIntentCandidate> layout_candidates;  // at most 3, best first
  std::vector<FillRule> fill_rules;                      // always ends with NoEmptyPrimary
  std::size_t page_index = 0;
  ContentShape content_shape = ContentShape::Narrative;

  // {"page_index", "content_shape", "layout_candidates": [{"id", "score", "reason"}], "fill_rules"}
  oxv::Json to_json() const;
};

ContentShape detect_content_shape(const oxv::Json& page);
bool variant_fits_page(pptx_gen::LayoutVariant variant, pptx_gen::PageType page_type, const oxv::Json& page);

// Recent variants: those settled for the earlier pages, oldest first.
PageLayoutIntent intent_for_slide(std::size_t page_index, const oxv::Json& page,
                                  const std::vector<pptx_gen::LayoutVariant>& recent);

// One intent per page of the action's params.outline; a page's first candidate counts as settled.
std::vector<PageLayoutIntent> intents_for_action(const oxv::Json& action);

std::vector<std::string> bullet_texts(const oxv::Json& page);
std::size_t bullet_count(const oxv::Json& page);
bool has_map_regions(const oxv::Json& page);
bool contains_any(std::string_view text, const std::vector<std::string_view>& words);

}  // namespace ppt_layout_intent
