/*
 * Converts text to layout variants and design systems and back, and picks a default variant for a
 * page from its type, index parity, media and item count. Both lookups cast the matching row's
 * index straight to the Value enum, and as_slug indexes the same tables the other way, so row
 * order and enum order must stay in step. fallback_for works by page type, shares one rule for
 * step-like layouts, and asks LayoutContract through is_valid_for before it offers a funnel, cycle
 * or org chart.
 */
#include "pptx_gen/layout_variant.h"

#include <algorithm>

#include "common/text.h"
#include "pptx_gen/layout_contract.h"

namespace pptx_gen {

namespace {

// Alias slots a row does not use are empty views, so a lookup has to skip them.
struct LayoutVariantRow {
  std::string_view slug;
  std::string_view aliases[5];
};

// Row i belongs to the variant whose enum value is i; a row inserted without the same change in
// Value moves each later slug to the wrong variant. Too few rows would still compile and leave
// blank slugs at the end.
const LayoutVariantRow kLayoutVariantRows[LayoutVariant::kCount] = {
    {"full-bleed-product", {}},
    {"hero-right", {}},
    {"stage-statement", {}},
    {"metric-focus", {}},
    {"product-closeup", {}},
    {"value-trio", {}},
    {"story-left", {}},
    {"story-right", {}},
    {"story-full-bleed", {}},
    {"before-after", {}},
    {"benchmark", {}},
    {"data-conclusion", {}},
    {"steps-horizontal", {}},
    {"steps-vertical", {}},
    {"milestone-timeline", {}},
    {"funnel", {}},
    {"matrix-quadrant", {"matrix", "quadrant", "四象限", "矩阵", "swot"}},
    {"cycle", {"loop", "循环", "闭环", "生命周期"}},
    {"pyramid", {"金字塔", "层级", "马斯洛"}},
    {"org-chart", {"org", "organizational", "组织", "组织架构", "架构图"}},
    {"venn", {"韦恩", "交集", "重叠"}},
    {"swimlane", {"泳道", "角色流程", "跨部门流程"}},
    {"gantt", {"甘特", "甘特图", "排期", "项目排期"}},
    {"cta-full-color", {}},
    {"cta-product", {}},
    {"cta-action", {}},
};

constexpr std::string_view kDesignSystemSlugs[] = {"launch-premium", "launch-stage", "launch-editorial"};
// Entry i is the other spelling of kDesignSystemSlugs[i]. The lookup loop is bounded by the slug
// table's length, so this one needs as many entries.
constexpr std::string_view kDesignSystemAliases[] = {"launch_premium", "launch_stage", "launch_editorial"};

bool layout_variant_odd(std::size_t page_index) { return page_index % 2 == 1; }

// Six items or more go vertical on any page. Up to five alternate by parity: 5 items give
// StepsHorizontal on index 3 and MilestoneTimeline on index 4.
LayoutVariant layout_variant_agenda_rule(std::size_t page_index, std::size_t item_count) {
  if (item_count > 5) return LayoutVariant::StepsVertical;
  return layout_variant_odd(page_index) ? LayoutVariant::StepsHorizontal
                                        : LayoutVariant::MilestoneTimeline;
}

}  // namespace

std::optional<LayoutVariant> LayoutVariant::from_slug(std::string_view text) {
  std::string normalized = oxv::text::ascii_lower(oxv::text::trim(text));
  // Table entries are compared after this step, so an alias spelled with an underscore could never
  // match.
  std::replace(normalized.begin(), normalized.end(), '_', '-');
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto& row = kLayoutVariantRows[i];
    if (row.slug == normalized) return LayoutVariant(static_cast<Value>(i));
    for (std::string_view alias : row.aliases) {
      // Without the empty check, blank text would equal the first row's unused alias slots and
      // return FullBleedProduct instead of no value.
      if (!alias.empty() && alias == normalized) return LayoutVariant(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::optional<LayoutVariant> LayoutVariant::from_optional_slug(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return from_slug(*text);
}

std::string_view LayoutVariant::as_slug() const { return kLayoutVariantRows[value_].slug; }

bool LayoutVariant::is_valid_for(PageType page_type) const {
  return LayoutContract::of(*this).supports_page_type(page_type);
}

std::optional<LayoutVariant> LayoutVariant::process_shape_for(std::size_t page_index) {
  LayoutVariant first = layout_variant_odd(page_index) ? Cycle : Funnel;
  LayoutVariant second = layout_variant_odd(page_index) ? Funnel : Cycle;
  for (LayoutVariant v : {first, second}) {
    if (v.is_valid_for(PageType::Process)) return v;
  }
  // Having no valid shape is not an error: fallback_for then goes on to the agenda rule.
  return std::nullopt;
}

LayoutVariant LayoutVariant::fallback_for(PageType page_type, std::size_t page_index, bool has_media,
                                          std::size_t item_count) {
  const bool odd = layout_variant_odd(page_index);
  switch (page_type) {
    case PageType::Cover:
      if (!has_media) return StageStatement;
      return odd ? HeroRight : FullBleedProduct;
    case PageType::Agenda:
    case PageType::Section:
      return layout_variant_agenda_rule(page_index, item_count);
    case PageType::Process:
      // With 5 items and no media, index 3 tries Cycle and then Funnel. Media, a count outside
      // four to six, or no valid shape leaves the choice to the agenda rule.
      if (!has_media && item_count >= 4 && item_count <= 6) {
        if (auto shape = process_shape_for(page_index)) return *shape;
      }
      return layout_variant_agenda_rule(page_index, item_count);
    case PageType::KeyMessage:
      if (has_media) return ProductCloseup;
      return item_count >= 3 ? ValueTrio : MetricFocus;
    case PageType::Content:
      if (has_media) return odd ? StoryRight : StoryLeft;
      if (odd) return StoryFullBleed;
      // Reached only on even pages without media. Five to eight items become an org chart if the
      // contract accepts it for content pages, otherwise StoryLeft.
      if (item_count >= 5 && item_count <= 8 && LayoutVariant(OrgChart).is_valid_for(PageType::Content)) {
        return OrgChart;
      }
      return StoryLeft;
    case PageType::VisualStory:
      if (odd) return has_media ? StoryRight : StoryFullBleed;
      return StoryLeft;
    case PageType::DataReport:
      return DataConclusion;
    case PageType::Comparison:
      // Four items fill the four quadrants; the same four with media fall through to Benchmark,
      // while two items give BeforeAfter.
      if (!has_media && item_count == 4) return MatrixQuadrant;
      return item_count < 3 ? BeforeAfter : Benchmark;
    case PageType::Closing:
      if (has_media) return CtaProduct;
      return item_count >= 3 ? CtaAction : CtaFullColor;
  }
  return StoryLeft;
}

std::optional<DesignSystem> DesignSystem::from_slug(std::string_view text) {
  // Underscores are kept here, unlike in LayoutVariant::from_slug, which is why the second
  // spelling has its own table: " Launch_Stage " folds to "launch_stage" and matches index 1,
  // LaunchStage.
  std::string folded = oxv::text::ascii_lower(oxv::text::trim(text));
  for (std::size_t i = 0; i < std::size(kDesignSystemSlugs); ++i) {
    if (folded == kDesignSystemSlugs[i] || folded == kDesignSystemAliases[i]) {
      return DesignSystem(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::optional<DesignSystem> DesignSystem::from_optional_slug(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return from_slug(*text);
}

std::string_view DesignSystem::as_slug() const { return kDesignSystemSlugs[value_]; }

}  // namespace pptx_gen
