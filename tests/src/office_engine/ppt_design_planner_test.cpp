/*
 * Checks the deck planner from its small parsers up to the full merge of a model's answer into a
 * ppt_create request. The dpt_ helpers build requests, stories and charts. Most tests then pass a
 * request, or an altered copy of it as the answer, through the planner and compare the resulting
 * params with the expected ones. Repairs are also reported as text, and the tests compare those
 * issue strings word for word, so a change of wording or order in the planner shows up here. The
 * last test runs the merge against a real generated template in a temporary home.
 */
#include "office_engine/ppt_design_planner.h"

#include <gtest/gtest.h>

#include <string>

#include "ppt_layout_intent/layout_intent.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx_gen/engine/preflight.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace dp = ppt_design_planner;

// The wrapper uses ppt_create because the merge rejects any other action, as the ppt_edit case
// further down shows.
Json dpt_request(Json params) { return Json{{"action", "ppt_create"}, {"params", std::move(params)}}; }

// Returns the keys in iteration order. The expected lists that use it are not alphabetical, so
// they pin both which keys exist and the order in which the planner inserted them.
std::vector<std::string> dpt_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Matches a whole issue string, not a part of it. A check on a fragment has to use
// std::string::find on one issue instead.
bool dpt_has(const std::vector<std::string>& issues, const std::string& text) {
  return std::find(issues.begin(), issues.end(), text) != issues.end();
}

// Builds a story that passes validation, plus one key named extra that the planner input must
// strip. Tests break one field at a time to make it invalid.
Json dpt_story(const std::string& id) {
  return Json{{"id", id},
              {"audience", "管理层"},
              {"core_thesis", "先讲结论"},
              {"section_sequence", {"背景", "结论"}},
              {"evidence_coverage", {"财报"}},
              {"risk", "低"},
              {"extra", 1}};
}

// Builds one series whose values run from 1 to the number of categories, so the lengths match: Q1
// and Q2 give the values 1 and 2. The default type is column, the starting point for the repairs
// that turn a chart into a line.
Json dpt_chart(const Json& categories, const std::string& type = "column") {
  Json values = Json::array();
  for (std::size_t i = 0; i < categories.size(); ++i) values.push_back(i + 1);
  return Json{{"type", type}, {"categories", categories}, {"series", {{{"name", "s"}, {"values", values}}}}};
}

TEST(DesignPlannerBasics, MastersPreflightAndBoundedText) {
  EXPECT_EQ(dp::master_slug_list(), "minimal | professional | showcase | technical | restrained | contrast | editorial | stage");
  // Matching trims and ignores case, so " Technical " gives technical. An unknown name, a number
  // and an empty string all give no slug, not a default.
  struct MasterCase {
    Json value;
    std::optional<std::string> slug;
  } masters[] = {{" Technical ", "technical"}, {"STAGE", "stage"}, {"Neon", std::nullopt}, {7, std::nullopt},
                 {"", std::nullopt}};
  for (const auto& c : masters) EXPECT_EQ(dp::master_slug(c.value), c.slug) << c.value;
  EXPECT_EQ(dp::initial_master_slug(dpt_request({{"deck_style", {{"master", "Editorial"}}}})), "editorial");
  // A request without params must yield no master and must not fail on the missing keys.
  EXPECT_EQ(dp::initial_master_slug(Json::object()), std::nullopt);

  // With the first argument false the expected count of 10 is left out and both verdicts are null,
  // while the two page counts of 8 are still reported. With it true, 10 against 10 passes before
  // the planner and 9 against 10 fails after it.
  EXPECT_EQ(oxv::json::compact(dp::page_count_preflight(false, 10, 8, 8, false)),
            R"({"expected":null,"before_planner":8,"after_planner":8,"before_passed":null,"after_passed":null,)"
            R"("blocked_before_render":false})");
  const Json strict = dp::page_count_preflight(true, 10, 10, 9, false);
  EXPECT_EQ(strict["before_passed"], true);
  EXPECT_EQ(strict["after_passed"], false);

  // Sixty-four characters that take three bytes each in UTF-8, 192 bytes in all. The text is
  // accepted at a limit of 64, which proves that the limit counts characters and not bytes.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "字";
  // Text over the limit is refused, not cut: 65 characters give no value. Whitespace is trimmed at
  // the ends, including the full-width space U+3000, but a line feed, a tab or the control
  // character U+0085 inside the text refuses it. Blank text and numbers are refused too.
  struct TextCase {
    Json value;
    std::size_t max;
    std::optional<std::string> text;
  } texts[] = {
      {"  id  ", 64, "id"}, {Json(sixty_four), 64, sixty_four}, {Json(sixty_four + "字"), 64, std::nullopt},
      {"a\nb", 64, std::nullopt}, {"a\tb", 64, std::nullopt}, {"a\u0085b", 64, std::nullopt},
      {"   ", 64, std::nullopt}, {3, 64, std::nullopt}, {"\u3000全角\u3000", 64, "全角"},
  };
  for (const auto& c : texts) EXPECT_EQ(dp::bounded_text(c.value, c.max), c.text) << c.value;
  EXPECT_EQ(dp::bounded_text_list(Json{" a ", "b"}, 2, 10), (std::vector<std::string>{"a", "b"}));
  // The second argument is a minimum count, so a single entry fails when two are required.
  EXPECT_EQ(dp::bounded_text_list(Json{"a"}, 2, 10), std::nullopt);
  // One blank entry refuses the whole list; it is not skipped to leave the valid entry behind.
  EXPECT_EQ(dp::bounded_text_list(Json{"a", ""}, 1, 10), std::nullopt);
  // Thirteen entries are too many for a list. The next test uses the same length to make a story
  // invalid.
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("x");
  EXPECT_EQ(dp::bounded_text_list(thirteen, 1, 10), std::nullopt);
}

TEST(DesignPlannerInput, EnrichesACopyOfTheRequest) {
  // Params that are not an object cannot be enriched, so the request has to come back unchanged.
  const Json array_params = Json{{"action", "ppt_create"}, {"params", Json::array({1})}};
  EXPECT_EQ(dp::build_planner_input(array_params), array_params);

  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("节");
  // Story c fails because of its thirteen sections, while the id of the spaced story becomes "a"
  // after trimming and so collides with the plain "a".
  Json bad = dpt_story("c");
  bad["section_sequence"] = thirteen;
  Json spaced = dpt_story("  a  ");
  // An empty ids list means that the story_candidates key must vanish altogether. Four valid
  // stories are too many and are dropped as a group. Three with one invalid leave a and b, and so
  // do three with a repeated id. In the line break case b is refused for its audience, which
  // leaves a single story, too few to offer as a choice.
  struct Case {
    const char* name;
    Json stories;
    std::vector<std::string> ids;
  } cases[] = {
      {"four valid", Json::array({dpt_story("a"), dpt_story("b"), dpt_story("c"), dpt_story("d")}), {}},
      {"one of three invalid", Json::array({dpt_story("a"), dpt_story("b"), bad}), {"a", "b"}},
      {"duplicate id", Json::array({spaced, dpt_story("a"), dpt_story("b")}), {"a", "b"}},
      {"line break", Json::array({dpt_story("a"), [] { Json s = dpt_story("b"); s["audience"] = "x\ny"; return s; }()}), {}},
      {"not an array", Json("a"), {}},
  };
  for (const Case& c : cases) {
    const Json input = dp::build_planner_input(dpt_request(
        {{"story_candidates", c.stories}, {"selected_storyline", {{"id", "a"}}}, {"outline", Json::array()}}));
    const Json& params = input["params"];
    // The earlier selection must go in all of these cases, even where its id "a" is still among
    // the kept candidates.
    EXPECT_FALSE(params.contains("selected_storyline")) << c.name;
    if (c.ids.empty()) {
      // These cases stop here because the checks below index into the candidate array, which must
      // not exist for them.
      EXPECT_FALSE(params.contains("story_candidates")) << c.name;
      continue;
    }
    ASSERT_TRUE(params.contains("story_candidates")) << c.name;
    std::vector<std::string> ids;
    for (const Json& s : params["story_candidates"]) ids.push_back(s["id"]);
    EXPECT_EQ(ids, c.ids) << c.name;
    // The exact key list shows that extra was dropped and that the fields keep this order.
    EXPECT_EQ(dpt_keys(params["story_candidates"][0]),
              (std::vector<std::string>{"id", "audience", "core_thesis", "section_sequence", "evidence_coverage", "risk"}));
  }

  const Json request = dpt_request({{"title", "季度汇报"},
                                    {"selected_visual_style", {{"id", "x"}}},
                                    {"style_reference", "a.png"},
                                    {"outline", Json::array({{{"title", "封面"}, {"page_type", "cover"}},
                                                             {{"title", "收入"}, {"chart", dpt_chart({"Q1", "Q2"})}}})}});
  const Json input = dp::build_planner_input(request);
  const Json& params = input["params"];
  // The earlier visual style selection and the style reference are gone, and the three computed
  // keys follow the caller's own keys.
  EXPECT_EQ(dpt_keys(params), (std::vector<std::string>{"title", "outline", "visual_style_candidates", "layout_intent",
                                                         "page_blueprints"}));
  // There is one layout intent for each of the two outline pages.
  EXPECT_EQ(params["layout_intent"].size(), 2u);
  EXPECT_EQ(params["page_blueprints"]["schema"], "oxvantis.page_blueprint.v1");
  // The request must still hold the key that was removed from the planner input, since the merge
  // later needs the untouched request to compare with.
  EXPECT_TRUE(request["params"].contains("style_reference"));

  // An outline without pages still gets an empty layout_intent array and one visual style
  // candidate, but no page blueprints.
  const Json empty = dp::build_planner_input(dpt_request({{"outline", Json::array()}}))["params"];
  EXPECT_FALSE(empty.contains("page_blueprints"));
  EXPECT_EQ(empty["layout_intent"], Json::array());
  EXPECT_EQ(empty["visual_style_candidates"].size(), 1u);

  // Source indexes start at 1: the size is read before the push, so the five slides are numbered 1
  // to 5.
  Json slides = Json::array();
  for (const char* t : {"cover", "agenda", "content", "content", "closing"})
    slides.push_back({{"source_index", slides.size() + 1}, {"page_type", t}, {"title", "p"}});
  // The mode is compared without regard to case, so CLONE produces a clone plan from the source
  // slides. The brand mode with the same profile and page budget produces none.
  for (const char* mode : {"CLONE", "brand"}) {
    const Json clone = dp::build_planner_input(dpt_request(
        {{"template", {{"mode", mode}}}, {"template_profile", {{"source_slides", slides}}}, {"page_budget", 3}}));
    EXPECT_EQ(clone["params"].contains("clone_plan"), std::string(mode) == "CLONE") << mode;
  }
}

TEST(DesignPlannerRepairs, ChartsNotesLineBreaksLayoutsAndEvidencePages) {
  // Categories count as time when at least half of them look like time. In the first case 2021年
  // and Q3 are two of four, which is enough; in the second only 2019 matches, one of three. 1999
  // is not recognised, or one of two would pass. A year inside a longer number is, so 12024
  // counts. Quarters are trimmed and match in either case, but need a digit after the Q.
  struct TimeCase {
    Json categories;
    bool temporal;
  } times[] = {{{"2021年", "Q3", "other", "x"}, true}, {{"FY", "2019", "Q"}, false}, {{"1999", "Q"}, false},
               {{"12024", "b"}, true}, {{"一月", "二月", "三月"}, true}, {{" q2 ", "z"}, true}, {{"Qx", "z"}, false}};
  for (const auto& c : times)
    EXPECT_EQ(dp::chart_semantics(Json{{"chart", dpt_chart(c.categories)}}, 0)->temporal, c.temporal) << c.categories;
  // A chart with a single category and no type or series gives an empty result, so callers must
  // check it before reading temporal.
  EXPECT_FALSE(dp::chart_semantics(Json{{"chart", {{"categories", {"2020"}}}}}, 0));

  // Runs the page repairs on a copy of the action and returns the repaired outline with the
  // issues. When no separate input is given, the action also serves as the planner input; null is
  // the marker for that.
  auto repair = [](Json params, Json input_params = nullptr) {
    const Json action = dpt_request(std::move(params));
    Json input = input_params.is_null() ? action : dpt_request(std::move(input_params));
    Json merged = action;
    std::vector<std::string> issues;
    dp::apply_page_repairs(input, merged, issues);
    return std::pair{merged["params"]["outline"], issues};
  };

  // All three charts are columns, and both the first and the third have time categories. Once
  // slide 1 becomes a line the deck no longer repeats one type, so slide 3 stays a column. The
  // issue numbers slides from 1, while the array index starts at 0.
  auto [charts, chart_issues] = repair({{"outline", Json::array({{{"chart", dpt_chart({"2022", "2023", "2024"})}},
                                                                 {{"chart", dpt_chart({"华东", "华南"})}},
                                                                 {{"chart", dpt_chart({"Q1", "Q2"})}}})}});
  EXPECT_EQ(charts[0]["chart"]["type"], "line");
  EXPECT_EQ(charts[2]["chart"]["type"], "column");
  EXPECT_EQ(chart_issues[0],
            "design planner: changed slide 1 chart from column to line because its categories match the chart semantics "
            "and the deck otherwise repeated one chart type");
  // Line and line count as the same type, so this deck repeats it. The chart by city is the one
  // that does not suit a line and becomes a column.
  auto [lines, line_issues] = repair({{"outline", Json::array({{{"chart", dpt_chart({"2023", "2024"}, "Line")}},
                                                               {{"chart", dpt_chart({"北京", "上海"}, "line")}}})}});
  EXPECT_EQ(lines[1]["chart"]["type"], "column");
  EXPECT_TRUE(line_issues[0].find("from line to column") != std::string::npos);
  // Two different types are already in use, so the bar chart keeps its type even though its
  // categories are years.
  auto [mixed, mixed_issues] = repair({{"outline", Json::array({{{"chart", dpt_chart({"2023", "2024"}, "bar")}},
                                                                {{"chart", dpt_chart({"2023", "2024"}, "line")}}})}});
  EXPECT_EQ(mixed[0]["chart"]["type"], "bar");

  // The number of bullets that may stay depends on the page. Beside a five-row table one of three
  // stays, in the before-after layout none does, and beside a chart two of four stay.
  auto [table, table_issues] = repair({{"outline", Json::array({{{"table", {{"rows", {{1}, {2}, {3}, {4}, {5}}}}},
                                                                 {"bullets", {"b1", "b2", "b3"}},
                                                                 {"notes", "  旧备注  "}},
                                                                {{"table", {{"rows", {{1}}}}},
                                                                 {"layout_variant", "before-after"},
                                                                 {"bullets", {"x"}}},
                                                                {{"chart", Json::object()}, {"bullets", {"a", "b", 3, 4}}}})}});
  // The right-hand side is a one-element array, so the remaining bullet must still be inside a
  // list.
  EXPECT_EQ(table[0]["bullets"], Json{"b1"});
  // The old notes are trimmed and kept first, and the moved bullets follow on a line of their own,
  // joined by a full-width semicolon.
  EXPECT_EQ(table[0]["notes"], "旧备注\n补充讲稿：b2；b3");
  EXPECT_FALSE(table[1].contains("bullets"));
  // The two bullets moved off slide 3 are the numbers 3 and 4. They count in the issue, but they
  // have no text to write, so no notes key is created.
  EXPECT_FALSE(table[2].contains("notes"));
  EXPECT_TRUE(dpt_has(table_issues, "design planner: moved 2 overflow bullet(s) from slide 1 to notes so table remains the primary evidence"));
  EXPECT_TRUE(dpt_has(table_issues, "design planner: moved 2 overflow bullet(s) from slide 3 to notes so chart remains the primary evidence"));

  const std::string long_bullet = "新一代芯片，性能提升一倍以上并且功耗显著下降";  // 22 characters, comma after the 5th
  auto [launch, launch_issues] = repair({{"design_plan", {{"system", " Launch-Premium "}}},
                                         {"outline", Json::array({{{"bullets", {long_bullet, "正好十八个字正好十八个字正好十八个字", "已有\n换行，很长很长很长很长很长很长很长很长"}}}})}});
  // The break goes after the comma, not at the middle of the text, so the phrase stays whole. The
  // deck counts as a product launch through its design system name, which is matched after
  // trimming and without regard to case.
  EXPECT_EQ(launch[0]["bullets"][0], "新一代芯片，\n性能提升一倍以上并且功耗显著下降");
  // Exactly 18 characters is still short enough to stay on one line.
  EXPECT_EQ(launch[0]["bullets"][1], "正好十八个字正好十八个字正好十八个字");
  EXPECT_TRUE(dpt_has(launch_issues, "design planner: inserted balanced line break in product launch slide 1 bullet 1"));
  // The deck style preset is a second way to mark a launch deck, and a request without params is
  // not one.
  EXPECT_TRUE(dp::is_product_launch(dpt_request({{"deck_style", {{"preset", " Product-Launch "}}}})));
  EXPECT_FALSE(dp::is_product_launch(Json::object()));

  // An unknown layout is replaced by the first candidate of the page's layout intent. The expected
  // value is computed with the real intent module, so a change in its ranking does not break this
  // test.
  const Json layout_params = {{"outline", Json::array({{{"title", "要点"}, {"layout_variant", "no-such-layout"}}})}};
  auto [layouts, layout_issues] = repair(layout_params);
  const auto intents = ppt_layout_intent::intents_for_action(dpt_request(layout_params));
  EXPECT_EQ(layouts[0]["layout_variant"], std::string(intents[0].layout_candidates[0].variant.as_slug()));
  EXPECT_EQ(layout_issues, (std::vector<std::string>{"layout_intent_repaired: slide 1"}));

  // The evidence_first flag stands in the action and not in the input, so the repair reads it from
  // the merged side. The input supplies page IR with an element for slide 1, which is also a
  // cover, and that slide keeps its type. Slide 2 has a table but no type, so it becomes a data
  // report with the matching layout.
  const Json evidence = {{"scene_profile", {{"evidence_first", true}}},
                         {"outline", Json::array({{{"page_type", "cover"}, {"chart", Json::object()}},
                                                  {{"table", Json::object()}}})}};
  Json page_ir = {{"page_ir", {{"pages", Json::array({{{"elements", Json::array({1})}}})}}}};
  auto [guarded, guarded_issues] = repair(evidence, page_ir);
  EXPECT_EQ(guarded[0]["page_type"], "cover");
  EXPECT_EQ(guarded[1]["page_type"], "data-report");
  EXPECT_EQ(guarded[1]["layout_variant"], "data-conclusion");
  EXPECT_EQ(guarded_issues,
            (std::vector<std::string>{"design planner: classified evidence slide 2 as data-report for scene_profile"}));
}

TEST(DesignPlannerFonts, KeepsRequestFontsAndBrandFontsOnly) {
  // Holds two brand blocks. The one under report takes precedence, so the body font of the outer
  // block is not authorized, as the third font case confirms.
  const Json brand = {{"template_probe", {{"report", {{"brand", {{"title_font", {{"latin", "Brand Sans"}, {"ea", "品牌黑体"}}}}}}},
                                          {"brand", {{"body_font", {{"latin", "Ignored"}}}}}}}};
  // A font from the request wins over the answer, whether the answer changed it or deleted it, and
  // either case reports a restore. A font the request lacks survives if the template's brand has
  // it; it then takes the brand's spelling, without an issue. Other fonts are removed while keys
  // such as master stay. Issues do not follow the order of declaration: in the first case
  // font_resolution is reported before title_font, though it is declared after it.
  struct Case {
    const char* name;
    Json input_params;
    Json merged_style;
    Json expected_style;
    std::vector<std::string> issues;
  } cases[] = {
      {"no probe", Json::object(), {{"title_font", "Arial Unicode MS"}, {"font_resolution", "preserve"}, {"master", "stage"}},
       {{"master", "stage"}},
       {"design planner: removed unauthorized font declaration params.deck_style.font_resolution",
        "design planner: removed unauthorized font declaration params.deck_style.title_font"}},
      {"request font kept", {{"deck_style", {{"title_font", "Mine"}}}}, {{"title_font", "Theirs"}}, {{"title_font", "Mine"}},
       {"design planner: restored initial font declaration params.deck_style.title_font"}},
      {"request font deleted", {{"deck_style", {{"title_font", "Mine"}}}}, Json::object(), {{"title_font", "Mine"}},
       {"design planner: restored initial font declaration params.deck_style.title_font"}},
      {"brand spelling", brand, {{"title_font", " brand sans "}, {"font_resolution", " PRESERVE "}},
       {{"title_font", "Brand Sans"}, {"font_resolution", "preserve"}}, {}},
      {"third font", brand, {{"title_font", "Other"}, {"body_latin_font", "Ignored"}}, Json::object(),
       {"design planner: removed unauthorized font declaration params.deck_style.title_font",
        "design planner: removed unauthorized font declaration params.deck_style.body_latin_font"}},
      {"family needs four", brand, {{"font_family", "Brand Sans"}}, Json::object(),
       {"design planner: removed unauthorized font declaration params.deck_style.font_family"}},
  };
  for (const Case& c : cases) {
    Json action = dpt_request({{"deck_style", c.merged_style}});
    std::vector<std::string> issues;
    dp::guard_font_declarations(dpt_request(c.input_params), action, issues);
    EXPECT_TRUE(oxv::json::same_json(action["params"]["deck_style"], c.expected_style)) << c.name << action;
    EXPECT_EQ(issues, c.issues) << c.name;
  }
  // One font_family value covers both the title and the body, in latin and ea, so all four brand
  // fonts must agree. Here they differ only in case, and the result takes the brand's spelling
  // One. The brand above names only two fonts, so there the family was removed.
  const Json same = {{"template_probe", {{"brand", {{"title_font", {{"latin", "One"}, {"ea", "one"}}},
                                                    {"body_font", {{"latin", "ONE"}, {"ea", "One"}}}}}}}};
  EXPECT_EQ(dp::authorized_font_value(dp::brand_fonts_of(dpt_request(same)), "font_family", "one"), "One");

  // The action has no design plan at all, so restoring the request's typography has to create both
  // levels of objects.
  Json typed = dpt_request(Json::object());
  std::vector<std::string> issues;
  dp::guard_font_declarations(dpt_request({{"design_plan", {{"typography", {{"title_latin", "Inter"}}}}}}), typed, issues);
  EXPECT_EQ(typed["params"]["design_plan"], (Json{{"typography", {{"title_latin", "Inter"}}}}));
  // Removing the only font leaves typography empty, and the empty object must go too, while system
  // stays.
  Json emptied = dpt_request({{"design_plan", {{"system", "x"}, {"typography", {{"body_ea", "宋体"}}}}}});
  issues.clear();
  dp::guard_font_declarations(dpt_request(Json::object()), emptied, issues);
  EXPECT_EQ(emptied["params"]["design_plan"], (Json{{"system", "x"}}));
}

// A request of five pages and the answer a model might give for it.
Json dpt_five_pages() {
  // Pages 2 and 3 both carry column charts and only page 2 has years, which sets up the chart type
  // repair. Page 2 also has source references to protect. Page 4 has a visual with a prompt but no
  // source, which makes the merge infer one.
  return dpt_request(
      {{"title", "年度技术分享"},
       {"deck_style", {{"master", "Technical "}}},
       {"story_candidates", Json::array({dpt_story("s1"), dpt_story("s2")})},
       {"outline",
        Json::array({{{"title", "封面"}, {"page_type", "cover"}},
                     {{"title", "营收"}, {"page_type", "data-report"}, {"source_refs", {"r1"}},
                      {"chart", dpt_chart({"2022", "2023", "2024"})}},
                     {{"title", "区域"}, {"page_type", "data-report"}, {"chart", dpt_chart({"华东", "华南"})}},
                     {{"title", "展望"}, {"page_type", "content"}, {"visual", {{"prompt", "芯片特写"}}}},
                     {{"title", "谢谢"}, {"page_type", "closing"}}})}});
}

TEST(DesignPlannerMerge, TakesTheAnswerInsideTheRules) {
  const Json request = dpt_five_pages();
  Json answer = request;
  Json& params = answer["params"];
  // A new title is a permitted edit and must survive. The changes after it break the rules in
  // different ways: invented evidence, altered references, a deleted chart, and keys that the
  // request never had.
  params["outline"][0]["title"] = "新封面";
  params["outline"][1]["confidence"] = 0.9;
  params["outline"][1]["source_refs"] = Json{"made-up"};
  params["outline"][2].erase("chart");
  params["outline"][2]["page_type"] = "content";
  params["page_ir"] = Json::object();
  params["template_contract"] = Json::object();
  params["scene_profile"] = {{"evidence_first", true}};
  params["style_reference"] = "x.png";
  params["_reference_style"] = Json::object();
  params["deck_style"] = {{"master", "Neon"}, {"title_font", "Arial Unicode MS"}};
  // The scores add up to 18, but the answer claims 99. The total must be recomputed from the
  // scores and not copied.
  params["selected_storyline"] = {{"id", "s2"},
                                  {"scores", {{"audience_match", 4}, {"evidence_coverage", 3}, {"page_budget_fit", 5},
                                              {"visual_feasibility", 2}, {"risk_control", 4}}},
                                  {"total_score", 99},
                                  {"reason", "更贴近受众"}};
  // This id matches no candidate, which forces the fallback to the first style that retrieval
  // offers.
  params["selected_visual_style"] = {{"id", "no-such-style"}, {"reason", "x"}};

  auto merged = dp::validate_design_planner_action(request, answer);
  ASSERT_TRUE(merged) << merged.error();
  const Json& out = merged->action["params"];
  const auto& issues = merged->validation_issues;
  EXPECT_EQ(out["outline"][0]["title"], "新封面");
  EXPECT_FALSE(out["outline"][1].contains("confidence"));
  EXPECT_EQ(out["outline"][1]["source_refs"], Json{"r1"});
  EXPECT_EQ(out["outline"][2]["chart"]["categories"], request["params"]["outline"][2]["chart"]["categories"]);
  // The restored chart gains a title taken from its page, although the chart in the request had
  // none.
  EXPECT_EQ(out["outline"][2]["chart"]["title"], "区域");
  EXPECT_FALSE(out.contains("page_ir"));
  EXPECT_FALSE(out.contains("template_contract"));
  EXPECT_FALSE(out.contains("scene_profile"));
  EXPECT_FALSE(out.contains("style_reference"));
  EXPECT_FALSE(out.contains("_reference_style"));
  // The answer's Neon is not a known master, so the one from the request is used, trimmed and in
  // lower case.
  EXPECT_EQ(out["deck_style"]["master"], "technical");
  EXPECT_FALSE(out["deck_style"].contains("title_font"));
  // This change depends on the order of the steps: the chart on slide 3 has to be restored first,
  // because with a single chart left no type would be repeated.
  EXPECT_EQ(out["outline"][1]["chart"]["type"], "line");
  // The compact text fixes the key order and shows that the integer scores come out as
  // floating-point numbers, with the total at 18.0.
  EXPECT_EQ(oxv::json::compact(out["selected_storyline"]),
            R"({"id":"s2","scores":{"audience_match":4.0,"evidence_coverage":3.0,"page_budget_fit":5.0,)"
            R"("visual_feasibility":2.0,"risk_control":4.0},"total_score":18.0,"reason":"更贴近受众"})");
  const Json& style = out["selected_visual_style"];
  EXPECT_EQ(style["id"], out["visual_style_candidates"][0]["id"]);
  EXPECT_EQ(style["reason"], "Design Planner 未返回合法选择，采用系统检索首选风格");
  // The style fallback has to be the last issue, after the page repairs.
  EXPECT_EQ(issues.back(), "design planner: selected visual style " + style["id"].get<std::string>() +
                               " from deterministic retrieval fallback");
  for (const char* expected : {
           "design planner: removed invented evidence field params.outline[1].confidence",
           "design planner: restored protected evidence field params.outline[1].source_refs",
           "design planner: restored protected evidence chart params.outline[2].chart",
           "design planner: removed unauthorized params.page_ir",
           "design planner: removed unauthorized params.template_contract",
           "design planner: invalid params.deck_style.master String(\"Neon\"); fell back to technical",
           "design planner: removed unauthorized font declaration params.deck_style.title_font",
           "design planner: removed untrusted scene_profile",
       })
    EXPECT_TRUE(dpt_has(issues, expected)) << expected;
  // The metadata must hold the complete list, so an issue added after this copy is written would
  // break the equality.
  EXPECT_EQ(out["generation_metadata"]["validation_issues"], Json(issues));
  // The order of the groups: the refined-action checks, master, evidence, caller keys, fonts, scene,
  // visual direction, page repairs, the style fallback.
  std::vector<std::ptrdiff_t> at;
  // The text depends on the style that retrieval picked, so it is built from the result and not
  // written out.
  const std::string harmonized =
      "design planner: harmonized visual direction with selected style " + style["id"].get<std::string>();
  for (const std::string& text : {std::string("slide 4: inferred visual.source=generated"),
                           std::string("design planner: invalid params.deck_style.master String(\"Neon\"); fell back to technical"),
                           std::string("design planner: removed invented evidence field params.outline[1].confidence"),
                           std::string("design planner: removed unauthorized params.page_ir"),
                           std::string("design planner: removed unauthorized font declaration params.deck_style.title_font"),
                           std::string("design planner: removed untrusted scene_profile"), harmonized})
    at.push_back(std::find(issues.begin(), issues.end(), text) - issues.begin());
  // A missing text gets the position equal to the list size. It is then not below the position of
  // the text after it, so this check fails for a missing issue as well as for a wrong order.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
  // The last text has no successor, so this line covers its absence, and it also keeps it ahead of
  // the closing fallback issue.
  EXPECT_LT(at.back(), static_cast<std::ptrdiff_t>(issues.size()) - 1);
  EXPECT_EQ(out["layout_intent"].size(), 5u);
  EXPECT_EQ(out["story_candidates"].size(), 2u);

  // Storylines that fail a check are dropped without an issue.
  for (const Json& bad : {Json{{"audience_match", 5.5}}, Json{{"risk_control", nullptr}}}) {
    Json other = answer;
    // A null in the table means that the score is erased; another value replaces it. A score of
    // 5.5 is out of range, while the 5 used above is accepted. Either fault drops the whole
    // storyline, yet the merge itself still succeeds.
    for (auto it = bad.begin(); it != bad.end(); ++it) {
      if (it.value().is_null()) other["params"]["selected_storyline"]["scores"].erase(it.key());
      else other["params"]["selected_storyline"]["scores"][it.key()] = it.value();
    }
    auto dropped = dp::validate_design_planner_action(request, other);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->action["params"].contains("selected_storyline")) << bad;
  }
  // The scores are still valid here, but s9 is not among the candidates s1 and s2, so the
  // selection is dropped.
  Json outside = answer;
  outside["params"]["selected_storyline"]["id"] = "s9";
  EXPECT_FALSE(dp::validate_design_planner_action(request, outside)->action["params"].contains("selected_storyline"));
}

TEST(DesignPlannerMerge, BadAnswersAreRepairedOrRejected) {
  const Json request = dpt_five_pages();
  // Each case changes a fresh copy of the request. A text in error means that the merge must fail
  // with exactly that message; otherwise it must succeed and report the given issue. A wrong
  // action or an outline that is not a list is fatal, while a bad style, budget, chart type or
  // logo is repaired. For the image budget the text "12" becomes the number 12, but -1 and true
  // fall back to 4.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // empty: merged
    std::string issue;
  } cases[] = {
      {"ppt_edit", [](Json& a) { a["action"] = "ppt_edit"; }, "design planner response is not ppt_create", ""},
      {"outline string", [](Json& a) { a["params"]["outline"] = "x"; }, "design planner outline is missing or invalid", ""},
      {"deck_style string", [](Json& a) { a["params"]["deck_style"] = "dark"; }, "",
       "design planner: invalid params.deck_style String(\"dark\"); fell back to master technical"},
      {"twelve pages",
       [](Json& a) {
         // Five pages plus seven make twelve, and the merge cuts the outline back to the five of
         // the request.
         for (int i = 0; i < 7; ++i) a["params"]["outline"].push_back({{"title", "多"}});
       },
       "", "outline page count repaired: refined=12, initial=5; truncated"},
      {"budget text", [](Json& a) { a["params"]["design_plan"] = {{"image_budget", "12"}}; }, "",
       "normalized design_plan.image_budget String(\"12\") to 12"},
      {"budget negative", [](Json& a) { a["params"]["design_plan"] = {{"image_budget", -1}}; }, "",
       "invalid design_plan.image_budget Number(-1); fell back to 4"},
      {"budget true", [](Json& a) { a["params"]["design_plan"] = {{"image_budget", true}}; }, "",
       "invalid design_plan.image_budget Bool(true); fell back to 4"},
      {"radar", [](Json& a) { a["params"]["outline"][2]["chart"]["type"] = "radar"; }, "",
       "slide 3: changed chart type radar to column: unknown chart type"},
      {"logo without path",
       [](Json& a) { a["params"]["outline"][3]["visual"] = {{"asset_type", "logo"}, {"source", "local"}}; }, "",
       "slide 4: removed generated logo because protected assets require a real local source"},
      {"invented scene", [](Json& a) { a["params"]["scene_profile"] = {{"x", 1}}; }, "",
       "design planner: removed untrusted scene_profile"},
  };
  for (const Case& c : cases) {
    Json answer = request;
    c.change(answer);
    auto merged = dp::validate_design_planner_action(request, answer);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged) << c.name;
      EXPECT_EQ(merged.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    EXPECT_TRUE(dpt_has(merged->validation_issues, c.issue)) << c.name;
    // The page count of the request holds in all the merged cases, not just in the one that adds
    // pages.
    EXPECT_EQ(merged->action["params"]["outline"].size(), 5u) << c.name;
  }
}

TEST(DesignPlannerMerge, HostSceneProfileAndVisualDirection) {
  Json request = dpt_request({{"title", "产品发布会"},
                              {"scene_profile", {{"preferred_master", "Stage"}, {"evidence_first", false}}},
                              {"outline", Json::array({{{"title", "封面"}, {"page_type", "cover"}},
                                                       {{"title", "谢谢"}, {"page_type", "closing"}}})}});
  Json answer = request;
  // The answer prefers another master. The profile from the request must win, and its Stage then
  // sets the deck's master, since the request has no deck style of its own.
  answer["params"]["scene_profile"] = {{"preferred_master", "minimal"}};
  answer["params"]["selected_visual_style"] = {{"id", "stage-keynote-drama"}, {"reason", "现场演讲"}};
  auto merged = dp::validate_design_planner_action(request, answer);
  ASSERT_TRUE(merged) << merged.error();
  const Json& out = merged->action["params"];
  EXPECT_EQ(out["scene_profile"], request["params"]["scene_profile"]);
  EXPECT_EQ(out["deck_style"]["master"], "stage");
  // The selected style also decides the design system and the tone, neither of which the request
  // or the answer supplied.
  EXPECT_EQ(out["design_plan"]["system"], "launch-stage");
  EXPECT_EQ(out["selected_visual_style"]["reason"], "现场演讲");
  EXPECT_EQ(out["deck_style"]["tone"], "深色舞台宣言；近黑舞台底，电光蓝承担结构，暖黄只用于关键宣言；一页一条主张，主体和大标题分占两侧或形成舞台中心");
  for (const char* expected : {"design planner: restored host-selected scene_profile",
                               "design planner: applied scene_profile preferred master stage",
                               "design planner: mapped visual style stage-keynote-drama to design system launch-stage",
                               "design planner: harmonized visual direction with selected style stage-keynote-drama"})
    EXPECT_TRUE(dpt_has(merged->validation_issues, expected)) << expected;

  // Without a master anywhere the selected style's recommended master is taken.
  Json plain = dpt_request({{"title", "数据报告"}, {"outline", request["params"]["outline"]}});
  // This request has neither a deck style nor a scene profile, so nothing ranks above the master
  // that the selected style recommends.
  Json plain_answer = plain;
  plain_answer["params"]["selected_visual_style"] = {{"id", "data-ink-analysis"}, {"reason", "数据为主"}};
  auto mapped = dp::validate_design_planner_action(plain, plain_answer);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->action["params"]["deck_style"]["master"], "technical");
  EXPECT_TRUE(dpt_has(mapped->validation_issues, "design planner: mapped visual style data-ink-analysis to master technical"));

  // A request's own page IR comes back when the answer changes it.
  Json with_ir = plain;
  with_ir["params"]["page_ir"] = {{"pages", Json::array()}};
  // The two versions differ in one added empty page, which is enough to count as a change to data
  // the caller owns.
  Json changed_ir = with_ir;
  changed_ir["params"]["page_ir"] = {{"pages", Json::array({Json::object()})}};
  auto restored = dp::validate_design_planner_action(with_ir, changed_ir);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->action["params"]["page_ir"], with_ir["params"]["page_ir"]);
  EXPECT_TRUE(dpt_has(restored->validation_issues, "design planner: restored caller-owned params.page_ir"));

  // With a template path neither the scene master nor the visual direction applies.
  request["params"]["template"] = {{"path", "/t.pptx"}};
  // The answer gets the same template as the request, so the template path is the only new
  // condition compared with the first merge of this test. The preferred master Stage must now have
  // no effect.
  answer["params"]["template"] = request["params"]["template"];
  auto templated = dp::validate_design_planner_action(request, answer);
  ASSERT_TRUE(templated);
  EXPECT_FALSE(templated->action["params"].contains("deck_style"));
  EXPECT_FALSE(templated->action["params"]["design_plan"].contains("visual_signature"));
}

}  // namespace

namespace {

// The merged answer of a template deck goes through the template's real contract review.
TEST(LibreOffice, DesignPlannerAnswerGoesThroughTheTemplateContract) {
  // Declared before the template that is made with it, so it is destroyed after it at the end of
  // the test.
  oxv::testing::TempHome home;
  const auto made = six_slide_template::made(home);
  ASSERT_TRUE(std::filesystem::exists(made.pptx));
  // The page budget of 4 equals the number of outline entries. The entries leave out source slides
  // 3 and 5.
  Json params = {{"template", {{"path", made.pptx.string()}, {"mode", "clone"}}},
                 {"qa_policy", "required"},
                 {"page_budget", 4},
                 {"outline", Json::parse(R"([{"source_slide":1},{"source_slide":2},
                                             {"source_slide":4,"source_refs":["研究方案.docx"]},{"source_slide":6}])")}};
  // The call fills params in place and returns a value only on failure, so an empty result means
  // success. The second call, which prints the error, runs only when the check has failed.
  ASSERT_FALSE(pptx_gen::engine::hydrate_clone_params(params)) << *pptx_gen::engine::hydrate_clone_params(params);
  ASSERT_TRUE(params.contains("template_contract"));
  // The contract asks for the template's section page, which this outline leaves out: the real report
  // refuses the merged answer, even one that drops the contract.
  const Json request = dpt_request(params);
  // The contract is erased from the answer alone. The refusal must still come, because the
  // request's own contract is what counts.
  Json answer = request;
  answer["params"].erase("template_contract");
  auto refused = dp::validate_design_planner_action(request, answer);
  ASSERT_FALSE(refused);
  // Only the start of the message is compared: the failure prefix and the first report code. The
  // rest of the report may change with the template.
  EXPECT_TRUE(refused.error().starts_with("template_contract_failed: [{\"code\":\"template_contract_protected_missing\""))
      << refused.error();
  // Without a declared contract there is no review.
  Json free = request;
  // With the contract gone from the request as well, the same outline is accepted, and the merge
  // must not add a contract by itself.
  free["params"].erase("template_contract");
  auto merged = dp::validate_design_planner_action(free, free);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_FALSE(merged->action["params"].contains("template_contract"));
}

}  // namespace
