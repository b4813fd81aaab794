/*
 * Pins how layout and design system slugs are parsed, which layouts a page type accepts and which
 * layout is chosen when none is given. Most tests walk a table of cases, so a new rule usually
 * means a new row. The tables depend on each other: the slug list fixes the numeric order of the
 * variants, and every fallback in the final sweep is passed back through is_valid_for, so the two
 * sets of rules cannot drift apart unnoticed there.
 */
#include "pptx_gen/layout_variant.h"

#include <gtest/gtest.h>

#include <string>

using pptx_gen::DesignSystem;
using pptx_gen::LayoutVariant;
using pptx_gen::PageType;

// The position in this list is the expected enum value, so inserting or reordering a variant has
// to be matched here.
TEST(LayoutVariant, SlugsRoundTripInOrder) {
  const char* slugs[] = {"full-bleed-product", "hero-right", "stage-statement", "metric-focus",
                         "product-closeup", "value-trio", "story-left", "story-right", "story-full-bleed",
                         "before-after", "benchmark", "data-conclusion", "steps-horizontal",
                         "steps-vertical", "milestone-timeline", "funnel", "matrix-quadrant", "cycle",
                         "pyramid", "org-chart", "venn", "swimlane", "gantt", "cta-full-color",
                         "cta-product", "cta-action"};
  // Adding a variant without its slug stops the build rather than leaving it untested.
  static_assert(std::size(slugs) == LayoutVariant::kCount);
  for (std::size_t i = 0; i < LayoutVariant::kCount; ++i) {
    auto v = LayoutVariant::from_slug(slugs[i]);
    ASSERT_TRUE(v.has_value()) << slugs[i];
    EXPECT_EQ(static_cast<std::size_t>(*v), i);
    EXPECT_EQ(v->as_slug(), slugs[i]);
  }
}

// Parsing trims the ends, ignores case and treats underscores as hyphens, so "  Matrix_Quadrant "
// becomes matrix-quadrant. A few English and Chinese aliases are accepted too. Inner spaces are
// not converted, which is why "cta full color" fails, and near terms such as "timeline" and "pdca"
// give no match instead of a guess.
TEST(LayoutVariant, AcceptedSpellings) {
  struct Case { std::string text; std::optional<LayoutVariant::Value> expected; } cases[] = {
      {"  Matrix_Quadrant ", LayoutVariant::MatrixQuadrant}, {"ORG_CHART", LayoutVariant::OrgChart},
      {" Cycle ", LayoutVariant::Cycle}, {"story_left", LayoutVariant::StoryLeft},
      {"四象限", LayoutVariant::MatrixQuadrant}, {"SWOT", LayoutVariant::MatrixQuadrant},
      {"organizational", LayoutVariant::OrgChart}, {"生命周期", LayoutVariant::Cycle},
      {"马斯洛", LayoutVariant::Pyramid}, {"韦恩", LayoutVariant::Venn}, {"跨部门流程", LayoutVariant::Swimlane},
      {"项目排期", LayoutVariant::Gantt}, {"timeline", std::nullopt}, {"pdca", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"cta full color", std::nullopt}};
  for (const auto& c : cases) {
    auto got = LayoutVariant::from_slug(c.text);
    // Fatal on a mismatch, so that below, a value in got guarantees one in expected before both
    // are dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
  EXPECT_FALSE(LayoutVariant::from_optional_slug(std::nullopt).has_value());
  EXPECT_EQ(LayoutVariant::from_optional_slug(std::string("gantt")), LayoutVariant(LayoutVariant::Gantt));
}

TEST(LayoutVariant, PageTypeValidity) {
  EXPECT_FALSE(LayoutVariant(LayoutVariant::OrgChart).is_valid_for(PageType::Process));
  EXPECT_TRUE(LayoutVariant(LayoutVariant::Funnel).is_valid_for(PageType::DataReport));
  EXPECT_TRUE(LayoutVariant(LayoutVariant::Venn).is_valid_for(PageType::KeyMessage));
  // Comparison pages do accept this variant, as the fallback table below shows, so the two page
  // types must be kept apart even though the prompt list groups them.
  EXPECT_FALSE(LayoutVariant(LayoutVariant::MatrixQuadrant).is_valid_for(PageType::DataReport));
  EXPECT_TRUE(LayoutVariant(LayoutVariant::CtaAction).is_valid_for(PageType::Closing));
}

// Each row gives page type, page index, whether there is media, item count and the expected
// layout. For a Process page with 5 items, index 3 gives cycle and index 2 funnel, but media at
// index 3 turns the choice back to steps-horizontal. At index 0 the item count decides: 7 items
// give steps-vertical, 3 give milestone-timeline.
TEST(LayoutVariant, FallbackIsValidAndFollowsTheTable) {
  struct Case { PageType::Value page; std::size_t index; bool media; std::size_t items; LayoutVariant::Value expected; } cases[] = {
      {PageType::Process, 3, false, 5, LayoutVariant::Cycle},
      {PageType::Process, 2, false, 5, LayoutVariant::Funnel},
      {PageType::Process, 3, true, 5, LayoutVariant::StepsHorizontal},
      {PageType::Process, 0, false, 7, LayoutVariant::StepsVertical},
      {PageType::Process, 0, false, 3, LayoutVariant::MilestoneTimeline},
      {PageType::Content, 2, false, 6, LayoutVariant::OrgChart},
      {PageType::Content, 2, false, 9, LayoutVariant::StoryLeft},
      {PageType::Content, 1, false, 6, LayoutVariant::StoryFullBleed},
      {PageType::Content, 1, true, 6, LayoutVariant::StoryRight},
      {PageType::Comparison, 0, true, 4, LayoutVariant::Benchmark},
      {PageType::Comparison, 0, false, 4, LayoutVariant::MatrixQuadrant},
      {PageType::Comparison, 0, false, 2, LayoutVariant::BeforeAfter},
      {PageType::Cover, 1, false, 0, LayoutVariant::StageStatement},
      {PageType::Cover, 1, true, 0, LayoutVariant::HeroRight},
      {PageType::Cover, 2, true, 0, LayoutVariant::FullBleedProduct},
      {PageType::KeyMessage, 0, true, 0, LayoutVariant::ProductCloseup},
      {PageType::KeyMessage, 0, false, 3, LayoutVariant::ValueTrio},
      {PageType::KeyMessage, 0, false, 2, LayoutVariant::MetricFocus},
      {PageType::VisualStory, 1, true, 0, LayoutVariant::StoryRight},
      {PageType::VisualStory, 1, false, 0, LayoutVariant::StoryFullBleed},
      {PageType::VisualStory, 4, true, 0, LayoutVariant::StoryLeft},
      {PageType::DataReport, 3, true, 9, LayoutVariant::DataConclusion},
      {PageType::Agenda, 1, false, 4, LayoutVariant::StepsHorizontal},
      {PageType::Section, 0, false, 6, LayoutVariant::StepsVertical},
      {PageType::Closing, 0, true, 0, LayoutVariant::CtaProduct},
      {PageType::Closing, 0, false, 3, LayoutVariant::CtaAction},
      {PageType::Closing, 0, false, 1, LayoutVariant::CtaFullColor}};
  for (const auto& c : cases) {
    auto got = LayoutVariant::fallback_for(c.page, c.index, c.media, c.items);
    // The page is wrapped in PageType to get its slug, so a failing row can be recognised by name.
    EXPECT_EQ(got, c.expected) << PageType(c.page).as_slug() << " " << c.index << " " << c.items;
  }
  // Sweeps 400 combinations and asks only that the result is allowed on its page. The bound of 10
  // matches the ten page types used in the table above. The cast from int is unchecked, so the
  // bound has to follow the enum if that changes.
  for (int page = 0; page < 10; ++page) {
    for (std::size_t index = 0; index < 2; ++index) {
      for (std::size_t items = 0; items < 10; ++items) {
        for (bool media : {false, true}) {
          auto pt = PageType(static_cast<PageType::Value>(page));
          EXPECT_TRUE(LayoutVariant::fallback_for(pt, index, media, items).is_valid_for(pt));
        }
      }
    }
  }
}

// Follows the same spelling rules as layouts: ends trimmed, case ignored, underscores read as
// hyphens, and an inner space rejected.
TEST(DesignSystem, Slugs) {
  EXPECT_EQ(DesignSystem::from_slug("Launch_Stage"), DesignSystem(DesignSystem::LaunchStage));
  EXPECT_EQ(DesignSystem::from_slug(" launch-editorial "), DesignSystem(DesignSystem::LaunchEditorial));
  EXPECT_EQ(DesignSystem::from_slug("LAUNCH-PREMIUM")->as_slug(), "launch-premium");
  EXPECT_FALSE(DesignSystem::from_slug("launch premium").has_value());
  EXPECT_FALSE(DesignSystem::from_slug("").has_value());
  EXPECT_FALSE(DesignSystem::from_optional_slug(std::nullopt).has_value());
}
