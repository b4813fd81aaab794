// Layout intents of outline pages: the content shape of Chinese and English pages, the candidates each
// shape yields for its page type, the repetition filter and the JSON the planner shows.
#include "ppt_layout_intent/layout_intent.h"

#include <gtest/gtest.h>

namespace layout_intent_test {

using oxv::Json;
using ppt_layout_intent::ContentShape;
using pptx_gen::LayoutVariant;

// Builds a page as the outline JSON holds it. Entries of extra are written last, so they add keys
// such as chart or map and would replace a basic key of the same name. A null value stays in the
// page as null, which lets a row test a chart key that is present but holds nothing.
Json outline_page(const std::string& type, const std::string& title, const std::vector<std::string>& bullets,
                  const Json& extra = Json::object()) {
  Json p = Json::object();
  // An empty type leaves the key out altogether, so detection also gets a page that names no type.
  if (!type.empty()) p["page_type"] = type;
  p["title"] = title;
  p["bullets"] = bullets;
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// Flattens the candidates to "slug:score " in list order, so one string comparison checks choice,
// order and score. Each entry ends with a space, which is why the expected strings do too.
std::string candidates(const ppt_layout_intent::PageLayoutIntent& intent) {
  std::string out;
  for (const auto& c : intent.layout_candidates) out += std::string(c.variant.as_slug()) + ":" + std::to_string(c.score) + " ";
  return out;
}

TEST(LayoutIntent, ContentShapes) {
  // Many rows differ from a neighbour in one respect, to show which signal wins. A map beats a
  // chart, and a chart beats a SWOT title. "转化" alone gives Funnel on a process page but Metrics
  // on a content page, until "线索" joins it in the title. "1. plan" counts as numbering while "1.5
  // million" does not, and a name after a colon makes a role where a figure does not.
  struct Case {
    Json page;
    ContentShape shape;
  } cases[] = {
      {outline_page("content", "x", {"a"}, {{"chart", nullptr}, {"table", "t"}}), ContentShape::Narrative},
      {outline_page("content", "SWOT", {"a", "b", "c", "d"}, {{"chart", Json::object()}}), ContentShape::ChartAnswer},
      {outline_page("content", "x", {"a"}, {{"map", {{"regions", {1}}}}, {"chart", Json::object()}}), ContentShape::Geo},
      {outline_page("content", "SWOT 分析", {"优势很多很多很多很多很多很多很多", "b", "c", "d", "e"}), ContentShape::Narrative},
      {outline_page("content", "SWOT 分析", {"优势", "b", "c", "d"}), ContentShape::Quadrant},
      {outline_page("content", "PDCA Loop", {"a"}), ContentShape::Cycle},
      {outline_page("content", "组织 架构", {"a", "b", "c"}), ContentShape::Hierarchy},
      {outline_page("process", "转化", {"a", "b", "c"}), ContentShape::Funnel},
      {outline_page("content", "转化", {"a", "b", "c"}), ContentShape::Metrics},
      {outline_page("content", "转化 线索", {"a", "b", "c"}), ContentShape::Funnel},
      {outline_page("content", "x", {"产品经理：张三", "设计负责人：李四"}), ContentShape::Roles},
      {outline_page("content", "x", {"营收：1200", "利润：300.5"}), ContentShape::Narrative},
      {outline_page("content", "x", {"：主持人:王五", "：记录员:赵六"}), ContentShape::Narrative},
      {outline_page("content", "计划", {"第1-4周 调研"}), ContentShape::Schedule},
      {outline_page("content", "计划", {"第 3–5 周 开发"}), ContentShape::Schedule},
      {outline_page("content", "计划", {"第一周 开发"}), ContentShape::Narrative},
      {outline_page("content", "x", {"1. plan the launch day now", "2. ship it to everyone else"}), ContentShape::Sequence},
      {outline_page("content", "x", {"1.5 million users in total now", "2.5 million users next year ok"}), ContentShape::Narrative},
      {outline_page("", "x", {"short", "items", "here"}), ContentShape::Metrics},
      {outline_page("content", "x", {"a", "b", "this bullet has 19 c"}), ContentShape::Narrative},
      {outline_page("content", "前后对比", {"a", "b", "this bullet has 19 c"}), ContentShape::Compare},
      {outline_page("comparison", "x", {"a"}), ContentShape::Compare},
      {outline_page("agenda", "x", {"a"}), ContentShape::Sequence},
  };
  // Shapes are compared by slug so that a failure prints readable names, and the dumped page tells
  // which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(ppt_layout_intent::content_shape_slug(ppt_layout_intent::detect_content_shape(c.page)),
              ppt_layout_intent::content_shape_slug(c.shape))
        << c.page.dump();
}

TEST(LayoutIntent, CandidatesAndRepetition) {
  // The arguments are the page index, the page and the variants chosen for earlier pages. The
  // empty list here keeps the repetition filter out of these checks.
  auto chart_compare = ppt_layout_intent::intent_for_slide(0, outline_page("comparison", "x", {"a"}, {{"chart", Json::object()}}), {});
  EXPECT_EQ(candidates(chart_compare), "data-conclusion:20 benchmark:16 before-after:12 ");
  // The same chart on another page type: the page type narrows what the shape offers, here from
  // three candidates to one.
  auto chart_report = ppt_layout_intent::intent_for_slide(0, outline_page("data-report", "x", {"a"}, {{"chart", Json::object()}}), {});
  EXPECT_EQ(candidates(chart_report), "data-conclusion:20 ");
  // A lone candidate can score 16, so the first place in the list does not imply a score of 20.
  auto quadrant_key = ppt_layout_intent::intent_for_slide(0, outline_page("key-message", "SWOT", {"a", "b", "c", "d"}), {});
  EXPECT_EQ(candidates(quadrant_key), "value-trio:16 ");
  // Geo pages have no shape candidates, and diagram variants never fit them.
  const Json geo = outline_page("content", "x", {"a", "b", "c", "d", "e", "f"}, {{"map", {{"regions", {1}}}}});
  // The reason text shows where these candidates come from: they are the ones that also suit a
  // narrative page.
  auto geo_intent = ppt_layout_intent::intent_for_slide(2, geo, {});
  for (const auto& c : geo_intent.layout_candidates) {
    EXPECT_EQ(c.reason, "narrative-compatible");
    EXPECT_NE(c.variant, LayoutVariant::OrgChart);
  }
  // Asks the fit rule directly, since a variant may be absent from a candidate list for other
  // reasons than not fitting.
  EXPECT_FALSE(ppt_layout_intent::variant_fits_page(LayoutVariant::Gantt, pptx_gen::PageType::Content, geo));

  // Two earlier story-left pages: story-left is set aside when something else is kept.
  const std::vector<LayoutVariant> two_left = {LayoutVariant::StoryLeft, LayoutVariant::StoryLeft};
  auto narrative = ppt_layout_intent::intent_for_slide(2, outline_page("content", "x", {"a long narrative bullet that is long"}), two_left);
  for (const auto& c : narrative.layout_candidates) EXPECT_NE(c.variant, LayoutVariant::StoryLeft);
  // The same history on a visual-story page: the filter must not leave the page without a
  // candidate.
  auto only_left = ppt_layout_intent::intent_for_slide(2, outline_page("visual-story", "x", {"a"}, {{"visual", nullptr}}), two_left);
  ASSERT_FALSE(only_left.layout_candidates.empty());

  // A page may end up with no candidates and still carry its shape and fill rules, and the list is
  // then written as an empty array. With both a chart and a table present, the chart decides the
  // shape.
  auto empty = ppt_layout_intent::intent_for_slide(0, outline_page("cover", "x", {}, {{"chart", Json::object()}, {"table", Json::object()}}), {});
  EXPECT_EQ(oxv::json::compact(empty.to_json()),
            R"({"page_index":0,"content_shape":"chart_answer","layout_candidates":[],"fill_rules":["conclusion_band","no_empty_primary"]})");

  const Json action = {{"params", {{"outline", {outline_page("process", "x", {"1. a", "2. b"}), outline_page("closing", "x", {})}}}}};
  auto all = ppt_layout_intent::intents_for_action(action);
  // The closing page has no bullets but still gets an intent, so results stay aligned with the
  // outline pages. The check must stop the test on failure because all[0] is read next.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(oxv::json::compact(all[0].to_json()),
            R"({"page_index":0,"content_shape":"sequence","layout_candidates":[{"id":"steps-horizontal","score":20,"reason":"step sequence"},{"id":"milestone-timeline","score":16,"reason":"timeline sequence"}],"fill_rules":["icon_bullets","no_empty_primary"]})");
  // An outline that is a string instead of a list of pages gives an empty result, not an error.
  EXPECT_TRUE(ppt_layout_intent::intents_for_action(Json{{"params", {{"outline", "x"}}}}).empty());
}

}  // namespace layout_intent_test
