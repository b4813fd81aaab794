// What each layout variant can hold: the page types it serves, the media it takes, the bullets it holds
// comfortably, the text density it suits and the silhouette it shares with look-alike variants. From
// these fixed contracts one page's variants are ranked with an explainable score (layout intents, layout
// selection and the refined-action checks use the ranking), and the controlled layout list that the
// prompts quote is derived, so the model only proposes what the renderer supports for a page type.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "pptx_gen/layout_variant.h"
#include "pptx_gen/page_type.h"

namespace pptx_gen {

enum class LayoutMedia : uint8_t { None, Visual, Chart, Table };

// The page being laid out.
struct LayoutRequest {
  std::vector<LayoutVariant> recent_layouts;  // oldest first
  std::size_t bullet_count = 0;
  std::size_t page_index = 0;
  std::optional<LayoutVariant> preferred;
  PageType page_type = PageType::Content;
  bool has_visual = false;
  bool has_chart = false;
  bool has_table = false;
};

struct LayoutContract {
  LayoutVariant variant;
  std::span<const PageType::Value> page_types;
  std::span<const LayoutMedia> media;
  bool excludes_visual_chart = true;
  bool excludes_visual_table = true;
  bool excludes_chart_table = true;
  std::size_t bullets_min = 0, bullets_max = 0;
  uint8_t silhouette = 0;
  uint8_t density_min = 0, density_max = 0;

  // The contract of a variant (26, in variant order).
  static const LayoutContract& of(LayoutVariant variant);

  bool supports_page_type(PageType page_type) const;
  bool supports_media(const LayoutRequest& request) const;
};

struct RankedLayout {
  LayoutVariant variant;
  int32_t score = 0;
  bool compatible = false;
  std::vector<std::string> reasons;

  // {"variant", "score", "compatible", "reasons"}
  oxv::Json record() const;
};

namespace layout_contract {

// Candidates for the page, best first; only variants serving the page type are ranked.
std::vector<RankedLayout> rank_layouts(const LayoutRequest& request);

// Six page-type groups in fixed order, each "<group>=`<slug>|<slug>|...`" with the slugs of every layout
// variant (in variant order) that serves at least one page type of the group, joined by "；".
std::string controlled_layout_prompt_list();

}  // namespace layout_contract
}  // namespace pptx_gen
