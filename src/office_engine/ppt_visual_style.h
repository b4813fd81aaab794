// Visual style candidates for the design planner: the style a user's reference material implies, then the
// best-scoring styles of a fixed catalogue of twelve, scored against the texts of the deck request, and a
// general fallback when nothing qualifies. Each candidate tells the planner the style's design parameters,
// its score, a confidence word and the request words that matched. Pure over constant tables.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace ppt_visual_style {

struct StyleSignal {
  std::string_view keyword;
  uint32_t weight = 0;
};

struct VisualStyle {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view density;
  std::string_view recommended_master;
  std::vector<std::string_view> compatible_design_systems;
  std::string_view palette_direction;
  std::string_view typography_profile;
  std::string_view image_treatment;
  std::string_view composition;
  std::vector<std::string_view> layout_bias;
  std::vector<std::string_view> avoid;
  std::vector<StyleSignal> primary_signals;
  std::vector<StyleSignal> secondary_signals;
};

// The twelve catalogue rows in their fixed order (the order breaks ties).
const std::vector<VisualStyle>& catalogue();
// "general-polished": never scored.
const VisualStyle& fallback_style();

// One to three candidate objects for the planner request ({"action", "params"}, or the params alone).
std::vector<oxv::Json> candidates_for_action(const oxv::Json& request);

}  // namespace ppt_visual_style
