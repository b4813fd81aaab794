// The controlled layout list offered to models: every group, in order, with the variants the engine
// accepts for it (a variant serving several groups is listed in each).
#include "pptx_gen/layout_contract.h"

#include <gtest/gtest.h>

// Compares the whole string, so the full-width semicolons, backticks and bars count as much as the
// names. Within a group the variants follow enum order. A joint heading lists what at least one of
// its page types accepts: matrix-quadrant stands under comparison/data-report although
// is_valid_for rejects it for DataReport.
TEST(LayoutContract, ControlledLayoutListNamesEveryGroupInVariantOrder) {
  EXPECT_EQ(pptx_gen::layout_contract::controlled_layout_prompt_list(),
            "cover=`full-bleed-product|hero-right|stage-statement`；"
            "key-message=`metric-focus|product-closeup|value-trio|org-chart|venn`；"
            "content/visual-story=`story-left|story-right|story-full-bleed|org-chart|swimlane|gantt`；"
            "comparison/data-report=`before-after|benchmark|data-conclusion|funnel|matrix-quadrant|venn`；"
            "agenda/process/section=`steps-horizontal|steps-vertical|milestone-timeline|funnel|cycle|pyramid|"
            "swimlane|gantt`；"
            "closing=`cta-full-color|cta-product|cta-action`");
}

namespace layout_contract_ranking_test {

using pptx_gen::LayoutContract;
using pptx_gen::LayoutRequest;
using pptx_gen::LayoutVariant;
using pptx_gen::PageType;
using pptx_gen::layout_contract::rank_layouts;

// Returns a pointer into the caller's list, or null if the variant was not ranked. The pointer is
// valid only as long as that list, so a result kept beyond one expression needs a named list.
const pptx_gen::RankedLayout* find_ranked(const std::vector<pptx_gen::RankedLayout>& list, LayoutVariant v) {
  for (const auto& r : list)
    if (r.variant == v) return &r;
  return nullptr;
}

TEST(LayoutContract, MediaTestAndTable) {
  LayoutRequest r;
  r.page_type = PageType::Cover;
  EXPECT_FALSE(LayoutContract::of(LayoutVariant::FullBleedProduct).supports_media(r));  // needs a visual
  r.has_visual = true;
  EXPECT_TRUE(LayoutContract::of(LayoutVariant::FullBleedProduct).supports_media(r));
  r.has_chart = true;  // two kinds of media never pass
  EXPECT_FALSE(LayoutContract::of(LayoutVariant::StoryLeft).supports_media(r));
  // Each contract must name the variant it is looked up by, which catches an entry out of step
  // with the enum.
  for (std::size_t i = 0; i < LayoutVariant::kCount; ++i)
    EXPECT_EQ(LayoutContract::of(static_cast<LayoutVariant::Value>(i)).variant, static_cast<LayoutVariant::Value>(i));
  EXPECT_FALSE(LayoutVariant(LayoutVariant::OrgChart).is_valid_for(PageType::Process));
  EXPECT_TRUE(LayoutVariant(LayoutVariant::Funnel).is_valid_for(PageType::DataReport));
}

// Works through scores by hand. 166 is what a variant gets when page type, media, bullet capacity
// and density all fit and nothing is deducted; the other totals are easiest to read as distances
// from it.
TEST(LayoutContract, RankingScoresReasonsAndTies) {
  LayoutRequest cover;
  cover.page_type = PageType::Cover;
  cover.has_chart = true;
  auto ranked = rank_layouts(cover);
  ASSERT_EQ(ranked.size(), 3u);
  for (const auto& r : ranked) {
    EXPECT_FALSE(r.compatible);
    // Reasons keep a fixed order, with the page type verdict first and the media verdict second.
    // Incompatible variants stay in the ranking and are only flagged.
    EXPECT_EQ(r.reasons[1], "media-incompatible");
  }

  LayoutRequest key;
  key.page_type = PageType::KeyMessage;
  key.bullet_count = 6;
  ranked = rank_layouts(key);
  EXPECT_EQ(find_ranked(ranked, LayoutVariant::MetricFocus)->score, 94);
  EXPECT_EQ(find_ranked(ranked, LayoutVariant::ValueTrio)->score, 166);
  key.bullet_count = 30;  // 20 above org-chart's 10: at most 144
  // This comes to -2, so scores are not clamped at zero. The temporary list lives until the end of
  // the expression, just long enough for the pointer into it.
  EXPECT_EQ(find_ranked(rank_layouts(key), LayoutVariant::OrgChart)->score, 130 - 144 + 12);

  LayoutRequest content;
  content.page_type = PageType::Content;
  content.bullet_count = 3;
  // Two story-left pages in a row make a further one the third, which brings the heaviest
  // deduction.
  content.recent_layouts = {LayoutVariant::StoryLeft, LayoutVariant::StoryLeft};
  ranked = rank_layouts(content);
  const auto* left = find_ranked(ranked, LayoutVariant::StoryLeft);
  EXPECT_EQ(left->reasons, (std::vector<std::string>{"page-type-match", "media-compatible", "bullet-capacity-fit", "density-fit",
                                                     "recent-exact-layout", "recent-silhouette", "third-consecutive-layout"}));
  // The deductions stand in the order of the last three reasons and give -137. Story-right below
  // has not been used itself, yet loses 28 for the recent silhouette and another 120, ending at
  // 18.
  EXPECT_EQ(left->score, 166 - 35 - 28 - 240);
  EXPECT_EQ(find_ranked(ranked, LayoutVariant::StoryRight)->score, 166 - 28 - 120);

  // Ties rotate with the page: on page 7, variant 8 comes before variant 6.
  LayoutRequest tie;
  tie.page_type = PageType::Content;
  tie.bullet_count = 3;
  tie.page_index = 7;
  ranked = rank_layouts(tie);
  std::vector<std::string_view> order;
  for (const auto& r : ranked) order.push_back(r.variant.as_slug());
  // Counting from zero, story-left is variant 6, story-right 7 and story-full-bleed 8. Page 7
  // therefore starts at story-right, and story-left drops behind the other two.
  EXPECT_EQ(order.front(), "story-right");
  EXPECT_LT(std::find(order.begin(), order.end(), "story-full-bleed"), std::find(order.begin(), order.end(), "story-left"));

  LayoutRequest process;
  process.page_type = PageType::Process;
  process.bullet_count = 3;
  // The list is kept in a variable because funnel points into it and is used in a later statement.
  const auto process_ranked = rank_layouts(process);
  const auto* funnel = find_ranked(process_ranked, LayoutVariant::Funnel);
  EXPECT_EQ(oxv::json::compact(funnel->record()),
            R"({"variant":"funnel","score":166,"compatible":true,"reasons":["page-type-match","media-compatible","bullet-capacity-fit","density-fit"]})");
  // The request states no preference, so no variant may claim that reason.
  for (const auto& r : rank_layouts(process))
    EXPECT_EQ(std::count(r.reasons.begin(), r.reasons.end(), "preferred-layout"), 0);
}

}  // namespace layout_contract_ranking_test
