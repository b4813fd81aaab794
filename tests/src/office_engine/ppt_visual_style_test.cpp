/*
 * Feeds slide-deck requests built as JSON to the visual style picker and checks which styles come
 * back, in what order, with what score and confidence. The first test pins the built-in table and
 * the entry returned when nothing matches; the next two send requests through
 * candidates_for_action and compare ids, scores and matched signals. A small reference profile
 * serves both the picker and the parser test, so a change to it shifts expectations in both.
 * Comparisons are exact, including the key order of a candidate.
 */
#include "office_engine/ppt_visual_style.h"

#include <gtest/gtest.h>

#include "office_engine/ppt_reference_style.h"

namespace {

using oxv::Json;

std::vector<std::string> vst_ids(const std::vector<Json>& candidates) {
  std::vector<std::string> ids;
  for (const Json& c : candidates) ids.push_back(c["id"].get<std::string>());
  return ids;
}

Json vst_request(Json params) { return Json{{"action", "ppt_create"}, {"params", std::move(params)}}; }

// A valid profile, so a test can spoil one field and know which one caused the refusal. The colour
// is lower case with a leading # because the expected result, 1A2B3C, shows both being normalised.
Json vst_reference() {
  return Json::parse(R"({"palette_direction":"深灰蓝底","typography_profile":"stage-display","density":"spacious",
    "recommended_master":"stage","image_treatment":"主体保留","composition":"一页一个中心","layout_bias":["metric-focus"],
    "avoid":["随机配色"],"primary_color":"#1a2b3c"})");
}

TEST(PptVisualStyle, CatalogueAndFallbackArePinned) {
  const auto& rows = ppt_visual_style::catalogue();
  // Fatal on a wrong count, because the loop and rows[5] and rows[11] below index without
  // checking.
  ASSERT_EQ(rows.size(), 12u);
  const char* ids[] = {"premium-product-clean", "stage-keynote-drama",   "editorial-brand-story",
                       "consulting-answer-first", "boardroom-restraint", "data-ink-analysis",
                       "systems-blueprint",     "institutional-clarity", "training-stepwise",
                       "visual-explainer",      "warm-human-story",      "minimal-project-update"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, ids[i]);
  EXPECT_EQ(rows[5].secondary_signals.back().keyword, "kpi");
  EXPECT_EQ(rows[11].primary_signals.back().weight, 11u);
  EXPECT_EQ(ppt_visual_style::fallback_style().recommended_master, "professional");

  const auto fallback = ppt_visual_style::candidates_for_action(Json::object());
  ASSERT_EQ(fallback.size(), 1u);
  // The keys are not in alphabetical order, so this text match pins the order in which they are
  // written as well as their values.
  EXPECT_EQ(oxv::json::compact(fallback[0]),
            R"({"id":"general-polished","name":"通用专业成稿","category":"general","density":"balanced",)"
            R"("recommended_master":"professional","compatible_design_systems":[],)"
            R"("palette_direction":"中性底色配两种职责明确的非中性色，保证对比和层级","typography_profile":"modern-sans",)"
            R"("image_treatment":"真实素材优先，缺图时只生成无文字且有留字区的主视觉",)"
            R"("composition":"结论先行、稳定栅格、跨页轮廓变化和克制装饰",)"
            R"("layout_bias":["metric-focus","story-left","benchmark","steps-horizontal"],)"
            R"("avoid":["连续三页同构图","整套单一色调","图片内生成文字"],"score":0,"confidence":"fallback","matched_signals":[]})");
}

TEST(PptVisualStyle, ScoresRequestOutlineAndBulletTexts) {
  struct Case {
    const char* name;
    Json request;
    std::vector<std::string> ids;
    std::vector<uint64_t> scores;
    std::vector<std::string> confidence;
  } cases[] = {
      {"launch title", vst_request({{"title", "新品发布会 ppt"}}), {"premium-product-clean", "stage-keynote-drama"},
       {32, 30}, {"high", "high"}},
      {"chart only", vst_request({{"outline", Json::array({{{"chart", Json::object()}}})}}), {"data-ink-analysis"},
       {12}, {"medium"}},
      {"system and master", vst_request({{"design_plan", {{"system", "launch-stage"}}}, {"deck_style", {{"master", "stage"}}}}),
       {"stage-keynote-drama"}, {24}, {"high"}},
      {"params read directly", Json{{"title", "项目周报"}}, {"minimal-project-update"}, {36}, {"high"}},
      // 周报 (weight 6) only in bullets adds 1; 项目周报 12 adds 3: 4 stays below 6.
      {"second below half", vst_request({{"design_plan", {{"system", "launch-premium"}}},
                                         {"outline", Json::array({{{"title", "高管"}, {"bullets", {"科技", "产品"}}}})}}),
       {"premium-product-clean"}, {20}, {"high"}},
      {"second at half", vst_request({{"design_plan", {{"system", "launch-premium"}}},
                                      {"outline", Json::array({{{"title", "周报 进展"}, {"bullets", {"科技", "产品"}}}})}}),
       {"premium-product-clean", "minimal-project-update"}, {20, 10}, {"high", "medium"}},
      {"bullets only", vst_request({{"outline", Json::array({{{"bullets", {"项目周报"}}}})}}), {"general-polished"}, {0},
       {"fallback"}},
  };
  // The half rule in numbers: with a best score of 20, the runner-up with 10 is kept, so the limit
  // itself passes.
  for (const Case& c : cases) {
    const auto got = ppt_visual_style::candidates_for_action(c.request);
    EXPECT_EQ(vst_ids(got), c.ids) << c.name;
    // The extra bounds keep a wrong number of candidates from reading past either list; the id
    // comparison above already reports that failure.
    for (std::size_t i = 0; i < got.size() && i < c.scores.size(); ++i) {
      EXPECT_EQ(got[i]["score"], c.scores[i]) << c.name;
      EXPECT_EQ(got[i]["confidence"], c.confidence[i]) << c.name;
    }
  }
  const auto launch = ppt_visual_style::candidates_for_action(cases[0].request);
  EXPECT_EQ(launch[0]["matched_signals"], (Json{"新品发布", "发布"}));
  EXPECT_EQ(launch[1]["matched_signals"], (Json{"发布会", "发布"}));
  // "数据分析" does not match the fixed chart words, which are blank-separated.
  EXPECT_EQ(ppt_visual_style::candidates_for_action(cases[1].request)[0]["matched_signals"], (Json{"数据", "图表", "指标"}));
}

TEST(PptVisualStyle, HalfOfTheBestAndTheReferenceCandidate) {
  // Boardroom scores 38; the weekly-report style scores 6 from the outline, below half of it.
  auto two = ppt_visual_style::candidates_for_action(
      vst_request({{"title", "经营复盘"}, {"outline", Json::array({{{"title", "周报"}}})}}));
  EXPECT_EQ(vst_ids(two), (std::vector<std::string>{"boardroom-restraint"}));

  Json with_ref = vst_request({{"_reference_style", vst_reference()},
                               {"title", "新品发布会 数据分析 品牌故事 技术分享"}});
  auto ref = ppt_visual_style::candidates_for_action(with_ref);
  // The title touches several subjects, yet three entries come back, the reference in front with
  // its own score of 30.
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_EQ(ref[0]["id"], "reference-replica");
  EXPECT_EQ(ref[0]["primary_color"], "1A2B3C");
  EXPECT_EQ(ref[0]["score"], 30);
  auto keys = std::vector<std::string>{};
  for (auto it = ref[0].begin(); it != ref[0].end(); ++it) keys.push_back(it.key());
  // The fallback text above has twelve keys before score. A reference with a colour puts
  // primary_color in as key 12, counted from zero, which moves score to 13.
  EXPECT_EQ(keys[12], "primary_color");
  EXPECT_EQ(keys[13], "score");

  // Without any other signal the reference stands alone; the general fallback is not added behind
  // it.
  auto alone = ppt_visual_style::candidates_for_action(vst_request({{"_reference_style", vst_reference()}}));
  EXPECT_EQ(vst_ids(alone), (std::vector<std::string>{"reference-replica"}));
  Json broken = vst_reference();
  // One unaccepted value makes the whole profile count as absent: no error is raised, and the
  // request ends at the fallback.
  broken["density"] = "dense";
  EXPECT_EQ(vst_ids(ppt_visual_style::candidates_for_action(vst_request({{"_reference_style", broken}}))),
            (std::vector<std::string>{"general-polished"}));
}

TEST(PptReferenceStyle, ParsesTheStoredProfile) {
  auto profile = ppt_reference_style::parse_reference_style(vst_reference());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->primary_color, "1A2B3C");
  Json black = vst_reference();
  black["primary_color"] = "#000000";
  // Pure black leaves the colour empty but does not refuse the profile; the arrow needs a parsed
  // profile to reach the field.
  EXPECT_FALSE(ppt_reference_style::parse_reference_style(black)->primary_color);
  Json alias = vst_reference();
  // Repeats collapse to their first position, while the underscore spelling tried next refuses the
  // whole profile instead of being dropped or translated.
  alias["layout_bias"] = Json{"metric-focus", "metric-focus", "benchmark"};
  EXPECT_EQ(ppt_reference_style::parse_reference_style(alias)->layout_bias,
            (std::vector<std::string>{"metric-focus", "benchmark"}));
  alias["layout_bias"] = Json{"metric_focus"};
  EXPECT_FALSE(ppt_reference_style::parse_reference_style(alias));
}

}  // namespace
