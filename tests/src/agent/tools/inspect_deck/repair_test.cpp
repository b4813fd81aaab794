// Repair guidance from accepted verdicts: the tool's own fix hints, the cut observation, the summary's
// counts, coverage and worst severity, and fixable pages bound to manifest objects.
#include <gtest/gtest.h>

#include "agent/tools/inspect_deck/repair.h"
#include "agent/tools/inspect_deck/review_prompt.h"
#include "agent/tools/office/office_rules.h"
#include "common/text.h"

namespace {

namespace rr_deck = agent::tools::inspect_deck;
namespace rr_quality = office_engine::ppt_quality;

oxv::Json rr_json(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  // A helper that returns a value cannot use ASSERT, so bad text is recorded as a failure and a
  // null value is returned, which lets the test go on to its own checks.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : oxv::Json();
}

// A finding about manual line breaks only. Paired with an empty line_findings list it makes
// crowded_text a matter of style, which the tests below expect to be dropped from the actionable
// issues.
constexpr std::string_view kRrBreakNote =
    R"({"kind":"explicit_break_style","replacement_key":"b","lines":[{"line_number":1,"line_text":"甲"},{"line_number":2,"line_text":"乙"}]})";

TEST(InspectDeckRepair, InstructionsFollowSeverityAndIssues) {
  // The operation list is taken from the constant, so extending it does not mean editing the
  // expected texts.
  const std::string ops(rr_deck::DIRECT_EDIT_OPERATIONS);
  // The cases walk the branches. Font trouble alone, even repeated, gives only the font note at
  // medium or high; beside another issue it is ignored. Low severity is recorded, not edited.
  // Above that, issues with a direct operation name it, each operation once, and the rest go to
  // rebuild_slide: text_overflow with low_contrast gives both, misaligned or no issue gives the
  // rebuild alone.
  struct Case {
    // Pages count from 1 and the text adds the index counting from 0, so page 4 gives index 3.
    // Page 0 also gives index 0 and does not wrap around to a huge unsigned number.
    std::uint64_t page;
    std::string severity;
    std::vector<std::string> issues;
    std::string expected;
  } cases[] = {
      {2, "high", {"render_font_missing"}, "当前渲染存在字体缺失或替代，原字体及原生宿主效果待验证，勿改原模板内容"},
      {2, "medium", {"render_font_missing", "render_font_missing"},
       "当前渲染存在字体缺失或替代，原字体及原生宿主效果待验证，勿改原模板内容"},
      {4, "low", {"text_overflow"},
       "第 4 页是低风险样式问题，仅记录；不要编辑，也不要重跑 ppt_create。若以后需要文件直编，该页使用 0-based index=3。"},
      {0, "low", {}, "第 0 页是低风险样式问题，仅记录；不要编辑，也不要重跑 ppt_create。若以后需要文件直编，该页使用 0-based index=0。"},
      {3, "medium", {"text_overflow", "low_contrast"},
       "第 3 页对应 0-based index=2。先用 set_bullets / set_object_text / set_subtitle / set_title 定向修正文案；其余中高风险问题用 "
       "rebuild_slide，slide 取 SHA 绑定 resolved.json 的对应页。显式 template.mode=brand 的原生 PageIR 页须同时提供完整 "
       "page_ir，保留 template/deck_style/design_plan 及原 layout/master/theme 依赖闭包；clone/strict/顺序锁定模板禁止重画。文件直编只支持 " +
           ops + "。"},
      {5, "high", {"crowded_text", "render_font_missing"},
       "第 5 页对应 0-based index=4。仅用 set_bullets / set_object_text 定向修正文案，不要重跑 ppt_create。文件直编只支持 " + ops + "。"},
      {1, "high", {"chart_unreadable", "content_clipped", "image_distortion"},
       "第 1 页对应 0-based index=0。仅用 set_chart_data / set_visual_crop 定向修正文案，不要重跑 ppt_create。文件直编只支持 " + ops + "。"},
      {6, "medium", {"misaligned"},
       "第 6 页对应 0-based index=5。此中高风险问题用 rebuild_slide，slide 取 SHA 绑定 resolved.json 的对应页。显式 "
       "template.mode=brand 的原生 PageIR 页须同时提供完整 page_ir，保留 template/deck_style/design_plan 及原 layout/master/theme "
       "依赖闭包；clone/strict/顺序锁定模板禁止重画。文件直编只支持 " +
           ops + "。"},
      {6, "medium", {}, "第 6 页对应 0-based index=5。此中高风险问题用 rebuild_slide，slide 取 SHA 绑定 resolved.json 的对应页。显式 "
                        "template.mode=brand 的原生 PageIR 页须同时提供完整 page_ir，保留 template/deck_style/design_plan 及原 "
                        "layout/master/theme 依赖闭包；clone/strict/顺序锁定模板禁止重画。文件直编只支持 " +
                            ops + "。"},
  };
  for (const auto& c : cases) EXPECT_EQ(rr_deck::repair_instruction(c.page, c.severity, c.issues), c.expected) << c.expected;
}

TEST(InspectDeckRepair, AnnotateRewritesHintsAndCutsObservations) {
  std::string long_text;
  // Each of these characters takes three bytes in UTF-8, so the text has 1000 characters and 3000
  // bytes. The cut to 800 below is therefore shown to count characters.
  for (int i = 0; i < 1000; ++i) long_text += "页";
  oxv::Json review = oxv::Json::array();
  // An observation is already present here, so the model's hint is simply replaced and not kept
  // anywhere.
  review.push_back({{"page", 3}, {"verdict", "warn"}, {"severity", "medium"}, {"issues", {"misaligned"}},
                    {"fix_hint", "model hint"}, {"visual_observation", long_text}});
  // Three fallbacks meet in this entry: it has no page, no severity and no observation. Its only
  // issue is style-only crowding, so the instruction is built from an empty issue list.
  review.push_back({{"verdict", "warn"}, {"issues", {"crowded_text"}}, {"line_findings", oxv::Json::array()},
                    {"crowding_findings", {rr_json(kRrBreakNote)}}, {"fix_hint", "只看到两行"}});
  review.push_back({{"page", 0}, {"severity", "high"}, {"issues", {"text_overflow"}}, {"visual_observation", 5}});
  review.push_back("not an entry");
  // The array is rewritten in place. An element that is not an object stays as it was and does not
  // stop the others from being annotated.
  rr_deck::annotate_verdict_entries(review);

  EXPECT_EQ(oxv::text::char_count(review[0]["visual_observation"].get<std::string>()), 800u);
  EXPECT_EQ(review[0]["edit_index"], 2);
  EXPECT_EQ(review[0]["fix_hint"], rr_deck::repair_instruction(3, "medium", {"misaligned"}));
  // No page: page 1; no severity: low; the model's hint becomes the observation.
  EXPECT_EQ(review[1]["visual_observation"], "只看到两行");
  EXPECT_EQ(review[1]["edit_index"], 0);
  EXPECT_EQ(review[1]["fix_hint"], rr_deck::repair_instruction(1, "low", {}));
  // An observation that is not a string is left alone: it is neither cut nor replaced.
  EXPECT_EQ(review[2]["visual_observation"], 5);
  EXPECT_EQ(review[2]["edit_index"], 0);
  // An explicit page 0 is kept as 0 in the text, unlike a missing page, which becomes 1; both end
  // up at edit index 0.
  EXPECT_EQ(review[2]["fix_hint"], rr_deck::repair_instruction(0, "high", {"text_overflow"}));
  EXPECT_EQ(review[3], "not an entry");

  // Anything but an array passes through unchanged, so an unparsed review can be handed in as it
  // is.
  oxv::Json not_array = rr_json(R"({"page":1})");
  rr_deck::annotate_verdict_entries(not_array);
  EXPECT_EQ(oxv::json::compact(not_array), R"({"page":1})");
}

TEST(InspectDeckRepair, ActionableIssuesDropStyleOnlyCrowding) {
  // The number 3 is not a string and is skipped. crowded_text goes because no line was measured as
  // crowded and the one crowding finding is about breaks.
  const auto style_only = rr_json(R"({"issues":["crowded_text","low_contrast",3],"line_findings":[],"crowding_findings":[)" +
                                  std::string(kRrBreakNote) + "]}");
  EXPECT_EQ(rr_deck::actionable_issues(style_only), (std::vector<std::string>{"low_contrast"}));
  // A single entry in line_findings, even an empty object, is enough to keep crowded_text.
  const auto measured = rr_json(R"({"issues":["crowded_text","low_contrast",3],"line_findings":[{}]})");
  EXPECT_EQ(rr_deck::actionable_issues(measured), (std::vector<std::string>{"crowded_text", "low_contrast"}));
  // Issues given as a bare string, not a list, count as none.
  EXPECT_TRUE(rr_deck::actionable_issues(rr_json(R"({"issues":"crowded_text"})")).empty());
}

TEST(InspectDeckRepair, ManifestSlidesAndTargetsParse) {
  // A valid page wins over slide_index, so 3 beats 7. Page 0 is not valid and falls back to
  // slide_index plus one, giving 8. Strings, floating point numbers such as 2.0, negative indexes
  // and values that are not objects yield no page.
  struct PageCase {
    std::string slide;
    std::optional<std::uint64_t> page;
  } pages[] = {
      {R"({"page":3,"slide_index":7})", 3}, {R"({"page":0,"slide_index":7})", 8}, {R"({"slide_index":0})", 1},
      {R"({"page":"3"})", std::nullopt},    {R"({"page":2.0})", std::nullopt},   {R"({"slide_index":-1})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : pages) EXPECT_EQ(rr_deck::slide_page_number(rr_json(c.slide)), c.page) << c.slide;

  // A target needs an object_id that is a string and not blank after trimming; without one there
  // is nothing to address an edit to.
  EXPECT_FALSE(rr_deck::parse_manifest_target(rr_json(R"({"object_id":"  "})")).has_value());
  EXPECT_FALSE(rr_deck::parse_manifest_target(rr_json(R"({"object_id":5})")).has_value());
  EXPECT_FALSE(rr_deck::parse_manifest_target(rr_json(R"("obj")")).has_value());
  // Ids and roles are trimmed, and the 4 among the operations is skipped. A missing text_role
  // becomes an empty string, while a missing element_id stays unset, so the two kinds of absence
  // differ.
  const auto target = rr_deck::parse_manifest_target(
      rr_json(R"({"object_id":" o1 ","role":" body ","kind":"text","edit_ops":["set_object_text",4],"shape_name":"TextBox 3"})"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->object_id, "o1");
  EXPECT_EQ(target->role, "body");
  EXPECT_EQ(target->kind, "text");
  EXPECT_EQ(target->text_role, "");
  EXPECT_EQ(target->edit_ops, (std::vector<std::string>{"set_object_text"}));
  EXPECT_FALSE(target->element_id.has_value());
  EXPECT_EQ(target->shape_name, "TextBox 3");
}

TEST(InspectDeckRepair, SummaryCountsAndCoverage) {
  const std::vector<rr_quality::PageFacts> no_facts;
  // An object in place of the page array cannot be judged. The summary then asks for another
  // inspection and does not report the deck as passed, although needs_fix is false.
  EXPECT_EQ(oxv::json::compact(rr_deck::build_review_summary(rr_json("{}"), no_facts, 4, 0, nullptr)),
            R"({"needs_fix":false,"needs_reinspect":true,"inspection_complete":false,"parse_ok":false,"rendered_pages":4,"evaluated_pages":0,"evaluation_coverage_ratio":0.0,"note":"审校结果不是逐页数组，无法自动判定是否需要修复"})");

  // A font-only page warns without a fix; a low failure counts and raises the worst severity only.
  const auto review = rr_json(R"([
    {"page": 1, "verdict": "pass", "severity": "low", "issues": []},
    {"verdict": "warn", "severity": "medium", "issues": ["render_font_missing"]},
    {"page": 3, "verdict": "fail", "severity": "low", "issues": ["misaligned"]},
    {"page": 4, "verdict": "warn", "severity": "low", "issues": ["crowded_text"], "line_findings": [],
     "crowding_findings": [)" + std::string(kRrBreakNote) + R"(]}
  ])");
  std::vector<rr_quality::PageFacts> facts(8);
  // Facts carry page numbers from 1, so element 2 is page 3, the only page given a deterministic
  // issue.
  for (std::size_t i = 0; i < facts.size(); ++i) facts[i].page = i + 1;
  facts[2].deterministic_issues = {"overflow"};
  // Facts exist for 8 of the 10 rendered pages, so coverage is 8/10 = 0.8 and the inspection is
  // incomplete. Seven of those 8 need no change, 7/8 = 0.875. The font entry is medium, yet the
  // worst severity stays low because font trouble alone does not raise it. That entry has no page,
  // and its warning reports null instead of assuming page 1.
  const auto summary = rr_deck::build_review_summary(review, facts, 10, 0, nullptr);
  EXPECT_EQ(oxv::json::compact(summary),
            R"({"parse_ok":true,"parse_error_batches":0,"needs_reinspect":false,"inspection_complete":false,"passed":1,"warned":2,"failed":1,"rendered_pages":10,"evaluated_pages":8,"evaluation_coverage_ratio":0.8,"coverage_complete":false,"pages_without_changes":7,"inspected_pages_without_changes_ratio":0.875,"pages_without_changes_ratio":0.875,"worst_severity":"low","needs_fix":false,"fixable_pages":[],"render_font_warnings":[{"page":null,"note":"当前渲染可能缺失或替代字体，未证明原字体渲染或原生宿主通过，勿改原模板内容。"}]})");

  // One batch that could not be parsed makes the share of unchanged pages unknown, hence null, and
  // calls for another inspection even though all 8 pages have facts. The font warnings key is left
  // out when there are none.
  const auto with_error = rr_deck::build_review_summary(rr_json("[]"), facts, 8, 1, nullptr);
  EXPECT_TRUE(with_error["pages_without_changes_ratio"].is_null());
  EXPECT_EQ(with_error["needs_reinspect"], true);
  EXPECT_EQ(with_error["inspection_complete"], false);
  EXPECT_EQ(with_error["worst_severity"], "none");
  EXPECT_FALSE(with_error.contains("render_font_warnings"));

  // No findings, full coverage and no parse errors together make the inspection complete.
  const auto complete = rr_deck::build_review_summary(rr_json("[]"), facts, 8, 0, nullptr);
  EXPECT_EQ(complete["inspection_complete"], true);
  EXPECT_EQ(complete["coverage_complete"], true);
  // With nothing rendered the coverage is 0.0 with no division by zero, and an empty deck does not
  // count as completely inspected.
  const auto empty = rr_deck::build_review_summary(rr_json("[]"), no_facts, 0, 0, nullptr);
  EXPECT_EQ(empty["inspection_complete"], false);
  EXPECT_EQ(empty["evaluation_coverage_ratio"], 0.0);
  EXPECT_TRUE(empty["pages_without_changes_ratio"].is_null());
}

// A box the host laid out wider than written: the hint names the marked-page repair, an op the canvas of
// the program's own decks admits although its capability list does not name it.
TEST(InspectDeckRepair, LineMismatchHintNamesAnOpTheCanvasAdmits) {
  const auto review = rr_json(R"([{"page": 2, "verdict": "fail", "severity": "medium", "issues": ["text_overflow"],
    "rendered_line_mismatches": [{"page": 2, "replacement_key": "@shape:3/p:1", "kind": "rendered_lines_differ"}]}])");
  const auto summary = rr_deck::build_review_summary(review, {}, 2, 0, nullptr);
  // The entry must be listed before it is indexed, so an empty list stops the test here and prints
  // the summary.
  ASSERT_EQ(summary["fixable_pages"].size(), 1u) << summary;
  const oxv::Json& page = summary["fixable_pages"][0];
  // The mismatches are passed on exactly as the review gave them.
  EXPECT_EQ(page["rendered_line_mismatches"], review[0]["rendered_line_mismatches"]);
  const std::string hint = page["fix_hint"];
  const std::string op = "repair_marked_pages";
  // The same op string is searched for in the hint and then given to the canvas check, so the hint
  // cannot drift to an operation that the canvas would refuse.
  ASSERT_NE(hint.find("ops=[{op:'" + op + "'}]"), std::string::npos) << hint;
  const std::vector<std::string> editable = {"set_object_text", "set_notes", "set_chart_data", "set_visual_crop",
                                             "rebuild_slide",   "add_slide", "delete_slide",   "comment"};
  // The check returns the first operation that the canvas does not admit; an empty answer means
  // this one is accepted.
  EXPECT_FALSE(agent::tools::office::first_op_outside_canvas(oxv::Json::array({{{"op", op}}}), oxv::Json::object(),
                                                             "editable", editable));
}

TEST(InspectDeckRepair, FixablePagesBindManifestTargets) {
  // The second entry has no page and is treated as page 1. On page 2 the line finding keeps
  // crowded_text actionable, so all three of its issues reach the hint.
  const auto review = rr_json(R"([
    {"page": 2, "verdict": "fail", "severity": "high", "issues": ["text_overflow", "crowded_text", "misaligned"],
     "line_findings": [{"kind": "single_han_tail"}], "visual_observation": "正文溢出", "rendered_contrast_findings": [{"x": 1}]},
    {"verdict": "warn", "severity": "medium", "issues": ["chart_unreadable"]},
    {"page": 5, "verdict": "warn", "severity": "medium", "issues": ["text_overflow"]}
  ])");
  // Objects reach a page in three ways: nested in its slide, by the slide_id of a slide whose page
  // is known, or by their own page number. s-one has only slide_index 0, which makes it page 1.
  const auto manifest = rr_json(R"({
    "slide_object_manifest": {
      "slides": [
        {"page": 2, "objects": [
          {"object_id": "t1", "role": "title", "edit_ops": ["set_title", "set_object_text"]},
          {"object_id": "b1", "role": "element:body-1", "text_role": "body", "edit_ops": ["patch_page_ir", "set_object_text"],
           "element_id": "e7"},
          {"object_id": "b2", "role": "body", "edit_ops": ["set_object_text"], "shape_name": "Body 2"},
          {"object_id": "p1", "role": "visual", "edit_ops": ["set_visual_crop"]},
          {"object_id": "x1", "kind": "body", "edit_ops": ["set_notes"]}
        ]},
        {"slide_index": 0, "slide_id": "s-one"},
        {"page": 5, "slide_id": "s-five"}
      ],
      "objects": [
        {"object_id": "c1", "slide_id": "s-one", "role": "chart", "edit_ops": ["set_chart_data"]},
        {"object_id": "c2", "page": 1, "kind": "chart", "edit_ops": ["set_chart_data"]},
        {"object_id": "f1", "slide_id": "s-five", "role": "subtitle", "edit_ops": ["set_subtitle", "set_title"]},
        {"object_id": "f2", "page": 2, "role": "subtitle", "edit_ops": ["set_subtitle"]}
      ]
    }
  })");
  const std::vector<rr_quality::PageFacts> facts;
  const auto summary = rr_deck::build_review_summary(review, facts, 5, 0, &manifest);
  ASSERT_EQ(summary["fixable_pages"].size(), 3u);
  const auto& first = summary["fixable_pages"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The finding keys are present even when the entry lacks them, as with crowding_findings here.
  // rendered_line_mismatches is absent because this entry has none.
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "edit_index", "verdict", "severity", "issues", "observed_issues",
                                            "crowding_findings", "visual_observation", "rendered_contrast_findings",
                                            "rendered_brand_contrast_findings", "fix_hint", "targets"}));
  EXPECT_EQ(first["fix_hint"], rr_deck::repair_instruction(2, "high", {"text_overflow", "crowded_text", "misaligned"}));
  EXPECT_EQ(oxv::json::compact(first["rendered_contrast_findings"]), R"([{"x":1}])");
  // Each object once, with the operation of the first issue that binds it.
  EXPECT_EQ(oxv::json::compact(first["targets"]),
            R"([{"object_id":"t1","role":"title","op":"set_object_text"},{"object_id":"b1","role":"element:body-1","op":"patch_page_ir","element_id":"e7"},{"object_id":"b2","role":"body","op":"set_object_text","shape_name":"Body 2"}])");
  EXPECT_EQ(summary["worst_severity"], "high");
  EXPECT_EQ(summary["needs_fix"], true);

  const auto& second = summary["fixable_pages"][1];
  EXPECT_EQ(second["page"], 1);
  EXPECT_EQ(second["edit_index"], 0);
  // A missing observation is written as null, so the key is there for each reader.
  EXPECT_TRUE(second["visual_observation"].is_null());
  EXPECT_EQ(oxv::json::compact(second["observed_issues"]), R"(["chart_unreadable"])");
  // c1 arrives through s-one and c2 through its own page number. c2 has only a kind, and its role
  // is reported as an empty string, not filled in from the kind.
  EXPECT_EQ(oxv::json::compact(second["targets"]),
            R"([{"object_id":"c1","role":"chart","op":"set_chart_data"},{"object_id":"c2","role":"","op":"set_chart_data"}])");

  // f1 is tied to page 5 by s-five. It lists set_subtitle first, yet set_title is the operation
  // chosen for the overflow.
  EXPECT_EQ(oxv::json::compact(summary["fixable_pages"][2]["targets"]),
            R"([{"object_id":"f1","role":"subtitle","op":"set_title"}])");

  // Without a manifest nothing is bound.
  const auto unbound = rr_deck::build_review_summary(review, facts, 5, 0, nullptr);
  // The key is left out altogether, so a reader can tell a page with no manifest from one with a
  // list of targets.
  EXPECT_FALSE(unbound["fixable_pages"][0].contains("targets"));
}

}  // namespace
