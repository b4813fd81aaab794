// Layout selection over small outlines: explicit layouts honoured or refused with their reason, the
// engine's own choice, rhythm roles, the visual-style bias and the template case.
#include "pptx_gen/design/layout_selection.h"

#include <gtest/gtest.h>

namespace layout_selection_test {

using oxv::Json;
using pptx_gen::LayoutVariant;
using pptx_gen::PageType;
namespace design = pptx_gen::design;

// Both views of one page, the outline JSON and the planned record. select_layout takes them as two
// parallel lists, so they have to describe the same page.
struct SelectionPage {
  Json outline;
  design::PlannedLayoutPage planned;
};

// The media flags depend on whether the key is present in extra, so an empty object already counts
// as a chart, table or visual. bullet_count comes from the bullets argument; bullets passed
// through extra would change the outline but not the count.
SelectionPage sel_page(const std::string& type, const std::vector<std::string>& bullets, const Json& extra = Json::object()) {
  SelectionPage p;
  p.outline = {{"page_type", type}, {"title", "x"}, {"bullets", bullets}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p.outline[it.key()] = it.value();
  p.planned.page_type = PageType::from_slug(type);
  p.planned.bullet_count = bullets.size();
  p.planned.has_chart = extra.contains("chart");
  p.planned.has_table = extra.contains("table");
  p.planned.has_visual = extra.contains("visual");
  return p;
}

// The planned list is local, so layouts that select_layout writes back into it are lost to the
// caller. A test that needs them has to call select_layout itself.
std::vector<std::optional<design::LayoutDecision>> run_selection(const std::vector<SelectionPage>& pages,
                                                                 std::optional<std::vector<design::RhythmRole>> roles = std::nullopt,
                                                                 std::vector<LayoutVariant> bias = {}, bool template_loaded = false,
                                                                 std::optional<pptx_gen::DesignSystem> system = std::nullopt) {
  std::vector<Json> outline;
  std::vector<design::PlannedLayoutPage> planned;
  for (const auto& p : pages) {
    outline.push_back(p.outline);
    planned.push_back(p.planned);
  }
  return design::select_layout(outline, planned, roles, system, bias, template_loaded);
}

// Gives layout/source/reason as one string, with null spelled out when there is no fallback
// reason. A page without a decision gives none, so tests can compare it without dereferencing an
// empty optional.
std::string summary(const std::optional<design::LayoutDecision>& d) {
  if (!d) return "none";
  auto r = d->record();
  return std::string(d->selected.as_slug()) + "/" + r["selection_source"].get<std::string>() + "/" +
         (r["fallback_reason"].is_null() ? "null" : r["fallback_reason"].get<std::string>());
}

TEST(LayoutSelection, ExplicitLayoutsAndTheirReasons) {
  const auto venn = sel_page("comparison", {"交集", "重叠"}, {{"layout_variant", "venn"}});
  auto d = run_selection({venn});
  EXPECT_EQ(summary(d[0]), "venn/planner_explicit/null");
  // Two equal layouts in a row are accepted; the third is refused and replaced, even though it was
  // asked for explicitly.
  d = run_selection({venn, venn, venn});
  EXPECT_EQ(summary(d[1]), "venn/planner_explicit/null");
  EXPECT_TRUE(summary(d[2]).ends_with("/fallback/third-consecutive-layout")) << summary(d[2]);
  EXPECT_FALSE(summary(d[2]).starts_with("venn/"));

  // A name that names nothing: the intent's candidate when there is one, else the ranking.
  d = run_selection({sel_page("process", {"1. a", "2. b"}, {{"layout_variant", "timeline"}})});
  // The numbered bullets of a process page supply an intent candidate, so the reason is the intent
  // mismatch. The closing page below has none and reports the unknown name instead.
  EXPECT_EQ(summary(d[0]), "steps-horizontal/fallback/layout-intent-mismatch");
  d = run_selection({sel_page("closing", {"a"}, {{"layout_variant", "timeline"}, {"chart", Json::object()}, {"table", Json::object()}})});
  EXPECT_TRUE(summary(d[0]).ends_with("/fallback/unknown-layout")) << summary(d[0]);

  // A blank layout_variant names no layout but still asks for a decision. The reason then comes
  // from the media: chart plus table is an unsupported combination, while a chart alone is refused
  // for the cover page type.
  d = run_selection({sel_page("cover", {}, {{"layout_variant", "   "}, {"chart", Json::object()}, {"table", Json::object()}})});
  EXPECT_TRUE(summary(d[0]).ends_with("/fallback/media-combination-unsupported")) << summary(d[0]);
  d = run_selection({sel_page("cover", {}, {{"layout_variant", "   "}, {"chart", Json::object()}})});
  EXPECT_TRUE(summary(d[0]).ends_with("/fallback/page-type-media-unsupported")) << summary(d[0]);
  d = run_selection({sel_page("closing", {}, {{"layout_variant", "hero-right"}, {"chart", Json::object()}, {"table", Json::object()}})});
  // hero-right is a known layout that does not fit a closing page, which gives a different reason
  // from an unknown name. The leading slash leaves the selection source unchecked.
  EXPECT_TRUE(summary(d[0]).ends_with("/layout-page-type-mismatch")) << summary(d[0]);
  EXPECT_EQ(d[0]->record()["candidates"][0].size(), 4u);
}

TEST(LayoutSelection, EngineChoiceRhythmBiasAndTemplates) {
  // Nothing to steer with and no intent candidate: no decision.
  const auto plain = sel_page("cover", {}, {{"chart", Json::object()}, {"table", Json::object()}});
  // The same cover with a blank layout_variant does get a decision in the test above; here the key
  // is absent, and there are no roles and no bias.
  auto d = run_selection({plain});
  EXPECT_EQ(summary(d[0]), "none");
  // Rhythm without intent candidates: the hero cover with media prefers full-bleed-product, ranked first
  // although nothing is compatible.
  d = run_selection({plain}, std::vector<design::RhythmRole>{design::RhythmRole::Hero});
  EXPECT_EQ(summary(d[0]), "full-bleed-product/fallback/media-combination-unsupported");
  // Candidates are held in rank order, so the front one is the selected layout, and its last
  // reason tells why it leads.
  EXPECT_EQ(d[0]->candidates.front().reasons.back(), "preferred-layout");

  // The visual-style bias marks its variant.
  d = run_selection({sel_page("key-message", {"a long bullet about the value of it all"})}, std::nullopt,
                    {LayoutVariant::ProductCloseup});
  ASSERT_TRUE(d[0]);
  // The whole candidate list is searched because the bias need not make its variant win. The flag
  // also stays false if the variant is not among the candidates at all.
  bool marked = false;
  for (const auto& c : d[0]->candidates)
    if (c.variant == LayoutVariant::ProductCloseup)
      marked = std::find(c.reasons.begin(), c.reasons.end(), "visual-style-bias") != c.reasons.end();
  EXPECT_TRUE(marked);

  // A loaded template: pages without layout_variant get no decision; explicit ones are checked.
  d = run_selection({sel_page("content", {"a", "b", "c"}), sel_page("content", {"a"}, {{"layout_variant", "story_right"}})},
                    std::nullopt, {}, true, pptx_gen::DesignSystem::LaunchStage);
  // The three-bullet page has no layout_variant, so the template keeps its own layout. The second
  // page shows that an underscore in a layout name is read as a hyphen.
  EXPECT_EQ(summary(d[0]), "none");
  EXPECT_EQ(summary(d[1]), "story-right/planner_explicit/null");

  // Only the shorter list is processed; the planned page's slot is filled.
  std::vector<Json> outline = {sel_page("content", {"a"}, {{"layout_variant", "story-left"}}).outline};
  // One outline page against three planned ones. run_selection cannot build such a pair, since it
  // fills both lists from the same pages.
  std::vector<design::PlannedLayoutPage> planned(3);
  auto only = design::select_layout(outline, planned, std::nullopt, std::nullopt, {}, false);
  ASSERT_EQ(only.size(), 1u);
  // The chosen layout is written back into the planned record as well as returned; records past
  // the end of the outline stay untouched.
  EXPECT_EQ(planned[0].layout_variant, LayoutVariant::StoryLeft);
  EXPECT_FALSE(planned[1].layout_variant);

  // Unknown names and values that are not strings are skipped, and loop adds no second entry, so
  // four items give one variant.
  EXPECT_EQ(design::layout_bias_from_params(Json::parse(R"({"selected_visual_style":{"layout_bias":["cycle","nothing","loop",3]}})")),
            std::vector<LayoutVariant>{LayoutVariant::Cycle});
  EXPECT_TRUE(design::layout_bias_from_params(Json::object()).empty());
}

}  // namespace layout_selection_test
