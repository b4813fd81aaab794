/*
 * Holds one fixed contract per layout variant in a compile-time table and derives everything else
 * from it. Ranking drops the variants that do not serve the page type, then adds and subtracts
 * points for media, bullet count, density, preference and repetition, recording a reason next to
 * each change. The prompt list walks the same table, so a change to a row's page types alters both
 * the candidates and the list. The table is indexed by variant value, which ties its row order to
 * the enumeration.
 */
#include "pptx_gen/layout_contract.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace pptx_gen {

namespace {

using PT = PageType;
using M = LayoutMedia;

// The contracts hold spans over these arrays and copy nothing, so the arrays need static storage
// that lasts as long as the table.
constexpr PT::Value kContractCover[] = {PT::Cover};
constexpr PT::Value kContractKeyMessage[] = {PT::KeyMessage};
constexpr PT::Value kContractStory[] = {PT::VisualStory, PT::Content};
constexpr PT::Value kContractCompare[] = {PT::Comparison, PT::DataReport};
constexpr PT::Value kContractSteps[] = {PT::Process, PT::Agenda, PT::Section};
constexpr PT::Value kContractFunnel[] = {PT::Process, PT::DataReport};
constexpr PT::Value kContractComparison[] = {PT::Comparison};
constexpr PT::Value kContractContentKey[] = {PT::Content, PT::KeyMessage};
constexpr PT::Value kContractCompareKey[] = {PT::Comparison, PT::KeyMessage};
constexpr PT::Value kContractProcessContent[] = {PT::Process, PT::Content};
constexpr PT::Value kContractClosing[] = {PT::Closing};

constexpr M kMediaVisual[] = {M::Visual};
// None is an entry of its own: a list without it, such as kMediaVisual, refuses a page that has no
// media.
constexpr M kMediaNoneVisual[] = {M::None, M::Visual};
constexpr M kMediaAll[] = {M::None, M::Visual, M::Chart, M::Table};
constexpr M kMediaNone[] = {M::None};

// The three excludes flags are not parameters and keep their default of true, so no row built here
// accepts two kinds of media on one page.
constexpr LayoutContract contract_row(LayoutVariant::Value v, std::span<const PT::Value> types, std::span<const M> media,
                            std::size_t bmin, std::size_t bmax, uint8_t silhouette, uint8_t dmin, uint8_t dmax) {
  LayoutContract c{LayoutVariant(v), types, media};
  c.bullets_min = bmin;
  c.bullets_max = bmax;
  c.silhouette = silhouette;
  c.density_min = dmin;
  c.density_max = dmax;
  return c;
}

using LV = LayoutVariant;

// Row i must describe the variant with value i, because of() indexes by that value. The numbers in
// a row are bullets min and max, silhouette, then density min and max; rows with equal silhouette
// count as look-alikes in the ranking, as StoryLeft, StoryRight and HeroRight do with 1.
constexpr LayoutContract kContracts[LayoutVariant::kCount] = {
    contract_row(LV::FullBleedProduct, kContractCover, kMediaVisual, 0, 0, 0, 0, 0),
    contract_row(LV::HeroRight, kContractCover, kMediaNoneVisual, 0, 0, 1, 0, 1),
    contract_row(LV::StageStatement, kContractCover, kMediaNoneVisual, 0, 0, 2, 0, 0),
    contract_row(LV::MetricFocus, kContractKeyMessage, kMediaAll, 1, 4, 3, 0, 1),
    contract_row(LV::ProductCloseup, kContractKeyMessage, kMediaAll, 1, 5, 1, 0, 1),
    contract_row(LV::ValueTrio, kContractKeyMessage, kMediaNone, 3, 6, 4, 1, 2),
    contract_row(LV::StoryLeft, kContractStory, kMediaAll, 1, 6, 1, 0, 2),
    contract_row(LV::StoryRight, kContractStory, kMediaAll, 1, 6, 1, 0, 2),
    contract_row(LV::StoryFullBleed, kContractStory, kMediaAll, 1, 4, 0, 0, 1),
    contract_row(LV::BeforeAfter, kContractCompare, kMediaAll, 2, 6, 5, 1, 2),
    contract_row(LV::Benchmark, kContractCompare, kMediaAll, 3, 6, 6, 1, 2),
    contract_row(LV::DataConclusion, kContractCompare, kMediaAll, 1, 4, 7, 0, 1),
    contract_row(LV::StepsHorizontal, kContractSteps, kMediaNone, 0, 6, 8, 0, 2),
    contract_row(LV::StepsVertical, kContractSteps, kMediaNone, 0, 8, 9, 1, 2),
    contract_row(LV::MilestoneTimeline, kContractSteps, kMediaNone, 0, 7, 10, 0, 2),
    contract_row(LV::Funnel, kContractFunnel, kMediaNone, 2, 7, 11, 1, 2),
    contract_row(LV::MatrixQuadrant, kContractComparison, kMediaNone, 2, 4, 12, 1, 2),
    contract_row(LV::Cycle, kContractSteps, kMediaNone, 3, 6, 13, 0, 1),
    contract_row(LV::Pyramid, kContractSteps, kMediaNone, 2, 6, 14, 0, 2),
    contract_row(LV::OrgChart, kContractContentKey, kMediaNone, 2, 10, 15, 1, 2),
    contract_row(LV::Venn, kContractCompareKey, kMediaNone, 2, 3, 16, 0, 1),
    contract_row(LV::Swimlane, kContractProcessContent, kMediaNone, 2, 8, 17, 1, 2),
    contract_row(LV::Gantt, kContractProcessContent, kMediaNone, 2, 10, 18, 1, 2),
    contract_row(LV::CtaFullColor, kContractClosing, kMediaAll, 0, 4, 2, 0, 1),
    contract_row(LV::CtaProduct, kContractClosing, kMediaAll, 0, 4, 1, 0, 1),
    contract_row(LV::CtaAction, kContractClosing, kMediaAll, 1, 5, 19, 0, 2),
};

bool contract_has_media(const LayoutContract& c, LayoutMedia m) {
  return std::find(c.media.begin(), c.media.end(), m) != c.media.end();
}

// Levels: 0 to 1 bullets give 0, 2 to 4 give 1, and 5 or more give 2.
uint8_t contract_density(std::size_t bullets) { return bullets < 2 ? 0 : bullets <= 4 ? 1 : 2; }

// The initializer_list does not own its elements, so a group must not be copied to somewhere that
// outlives the array it was written in.
struct LayoutContractGroup {
  std::string_view label;
  std::initializer_list<PageType::Value> page_types;
};

}  // namespace

const LayoutContract& LayoutContract::of(LayoutVariant variant) { return kContracts[static_cast<std::size_t>(variant)]; }

bool LayoutContract::supports_page_type(PageType page_type) const {
  return std::find(page_types.begin(), page_types.end(), static_cast<PageType::Value>(page_type)) != page_types.end();
}

// Pairs are tested before single media, so a page with both a visual and a chart is refused even
// by a contract that lists both. A page without media needs None in the list.
bool LayoutContract::supports_media(const LayoutRequest& r) const {
  if (r.has_visual && r.has_chart && excludes_visual_chart) return false;
  if (r.has_visual && r.has_table && excludes_visual_table) return false;
  if (r.has_chart && r.has_table && excludes_chart_table) return false;
  if (r.has_visual && !contract_has_media(*this, M::Visual)) return false;
  if (r.has_chart && !contract_has_media(*this, M::Chart)) return false;
  if (r.has_table && !contract_has_media(*this, M::Table)) return false;
  if (!r.has_visual && !r.has_chart && !r.has_table && !contract_has_media(*this, M::None)) return false;
  return true;
}

oxv::Json RankedLayout::record() const {
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(4);
  out["variant"] = std::string(variant.as_slug());
  out["score"] = score;
  out["compatible"] = compatible;
  out["reasons"] = reasons;
  return out;
}

namespace layout_contract {

// A variant with unsuitable media stays in the result, marked incompatible, so callers have to
// look at the flag as well as the order. A compatible variant that fits in bullets and density
// scores 130 + 24 + 12 = 166, or 266 if preferred; an incompatible one with the same fit and
// preference reaches only -400 + 136 = -264.
std::vector<RankedLayout> rank_layouts(const LayoutRequest& request) {
  std::vector<RankedLayout> out;
  const std::size_t n = request.bullet_count;
  const uint8_t density = contract_density(n);
  const std::size_t recent = request.recent_layouts.size();
  for (std::size_t i = 0; i < LayoutVariant::kCount; ++i) {
    const LayoutContract& c = kContracts[i];
    if (!c.supports_page_type(request.page_type)) continue;
    RankedLayout r{c.variant, 0, false, {"page-type-match"}};
    if (c.supports_media(request)) {
      r.compatible = true;
      r.score = 130;
      r.reasons.emplace_back("media-compatible");
    } else {
      r.score = -400;
      r.reasons.emplace_back("media-incompatible");
    }
    if (n >= c.bullets_min && n <= c.bullets_max) {
      r.reasons.emplace_back("bullet-capacity-fit");
      r.score += 24;
    } else if (n > c.bullets_max) {
      r.reasons.emplace_back("bullet-capacity-overflow");
      // Each surplus bullet costs 12, up to 12 of them: 9 bullets against a maximum of 6 lose 36,
      // and the loss never exceeds 144. The branch ensures n is larger, so the unsigned
      // subtraction cannot wrap.
      r.score -= static_cast<int32_t>(12 * std::min<std::size_t>(n - c.bullets_max, 12));
    } else {
      r.reasons.emplace_back("bullet-capacity-underflow");
      r.score -= 8;
    }
    if (density >= c.density_min && density <= c.density_max) {
      r.reasons.emplace_back("density-fit");
      r.score += 12;
    } else {
      r.reasons.emplace_back("density-mismatch");
      r.score -= 12;
    }
    if (request.preferred && *request.preferred == c.variant) {
      r.reasons.emplace_back("preferred-layout");
      r.score += 100;
    }
    // Penalties add up. Repeating the last layout costs 35 + 28 = 63, since its silhouette matches
    // too; a different layout with the same silhouette costs 28.
    if (recent >= 1) {
      const LayoutVariant last = request.recent_layouts[recent - 1];
      if (last == c.variant) {
        r.reasons.emplace_back("recent-exact-layout");
        r.score -= 35;
      }
      if (LayoutContract::of(last).silhouette == c.silhouette) {
        r.reasons.emplace_back("recent-silhouette");
        r.score -= 28;
      }
    }
    // A third use in a row costs a further 240, or 120 if just the silhouette repeats, but never
    // both.
    if (recent >= 2) {
      const LayoutVariant a = request.recent_layouts[recent - 2], b = request.recent_layouts[recent - 1];
      if (a == c.variant && b == c.variant) {
        r.reasons.emplace_back("third-consecutive-layout");
        r.score -= 240;
      } else if (LayoutContract::of(a).silhouette == c.silhouette && LayoutContract::of(b).silhouette == c.silhouette) {
        r.reasons.emplace_back("third-consecutive-silhouette");
        r.score -= 120;
      }
    }
    out.push_back(std::move(r));
  }
  // Ties are broken from a starting point that moves with the page, so equal variants take turns.
  // StoryLeft (6) and StoryRight (7) have the same contract values: on page index 6 their keys are
  // 0 and 1, on page index 7 they are 25 and 0. Adding kCount before subtracting keeps the
  // unsigned value from wrapping.
  const std::size_t rotation = request.page_index % LayoutVariant::kCount;
  auto tie_key = [&](const RankedLayout& r) {
    return (static_cast<std::size_t>(r.variant) + LayoutVariant::kCount - rotation) % LayoutVariant::kCount;
  };
  std::stable_sort(out.begin(), out.end(), [&](const RankedLayout& a, const RankedLayout& b) {
    if (a.score != b.score) return a.score > b.score;
    const auto ka = tie_key(a), kb = tie_key(b);
    if (ka != kb) return ka < kb;
    return a.variant.as_slug() < b.variant.as_slug();
  });
  return out;
}

// A variant appears in every group it serves, so Funnel, with Process and DataReport, is listed in
// two. The inner loop folds the group's page types into one flag, which keeps a variant that
// serves several of them from being repeated within the group.
std::string controlled_layout_prompt_list() {
  const LayoutContractGroup groups[] = {
      {"cover", {PageType::Cover}},
      {"key-message", {PageType::KeyMessage}},
      {"content/visual-story", {PageType::Content, PageType::VisualStory}},
      {"comparison/data-report", {PageType::Comparison, PageType::DataReport}},
      {"agenda/process/section", {PageType::Agenda, PageType::Process, PageType::Section}},
      {"closing", {PageType::Closing}},
  };
  std::string out;
  for (const auto& group : groups) {
    if (!out.empty()) out += "；";
    out += group.label;
    out += "=`";
    bool first = true;
    for (const LayoutContract& contract : kContracts) {
      bool serves = false;
      for (auto page_type : group.page_types) serves = serves || contract.supports_page_type(page_type);
      if (!serves) continue;
      if (!first) out += '|';
      out += contract.variant.as_slug();
      first = false;
    }
    out += '`';
  }
  return out;
}

}  // namespace layout_contract
}  // namespace pptx_gen
