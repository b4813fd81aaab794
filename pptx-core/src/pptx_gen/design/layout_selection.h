// Settles the layout variant of every outline page before the deck is drawn: a page's own
// `layout_variant` is honoured when it is valid, suits the page's media, agrees with the page's layout
// intent and would not repeat a layout a third time in a row; otherwise the engine chooses from the
// contract ranking, steered by the intent, the deck's rhythm, the visual style's layout bias and the page
// type's fallback. Every decision keeps its ranking, its source and why an explicit layout was not used,
// so the resolved outline can show why a page looks the way it does. The deck engine is the caller.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "pptx_gen/layout_contract.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace pptx_gen::design {

enum class LayoutSelectionSource : uint8_t { PlannerExplicit, EngineAuto, Fallback };

enum class RhythmRole : uint8_t { Hero, Problem, Product, Proof, Process, Cta };

// What layout selection reads of the deck engine's planned page, and the slot it fills.
struct PlannedLayoutPage {
  PageType page_type = PageType::Content;
  std::size_t bullet_count = 0;
  bool has_chart = false;
  bool has_table = false;
  bool has_visual = false;  // a visual asset, or a visual object asking for one
  std::optional<LayoutVariant> layout_variant;
};

struct LayoutDecision {
  std::vector<RankedLayout> candidates;
  std::optional<std::string> fallback_reason;
  LayoutSelectionSource selection_source = LayoutSelectionSource::EngineAuto;
  LayoutVariant selected = LayoutVariant::StoryLeft;

  // {"candidates", "selected", "selection_source", "fallback_reason"}
  oxv::Json record() const;
};

// One entry per processed page (the shorter of the two lists); none for a page that gets no decision.
std::vector<std::optional<LayoutDecision>> select_layout(const std::vector<oxv::Json>& outline_pages,
                                                         std::vector<PlannedLayoutPage>& planned_pages,
                                                         const std::optional<std::vector<RhythmRole>>& rhythm_roles,
                                                         std::optional<DesignSystem> design_system,
                                                         const std::vector<LayoutVariant>& layout_bias,
                                                         bool template_loaded);

// selected_visual_style.layout_bias: every string naming a variant, once, in order.
std::vector<LayoutVariant> layout_bias_from_params(const oxv::Json& request);

std::optional<LayoutVariant> first_usable_layout(const std::vector<LayoutVariant>& variants, PageType page_type,
                                                 const LayoutRequest& request);

}  // namespace pptx_gen::design
