// The fixable pages of a deck review by deck kind: a user's own deck gets the operations its manifest
// declares for the page's slide, a clone deck only the text-slot instructions (contrast and table-header
// variants; a page showing other words than written is told to write them again), a brand deck keeps
// pages that carry their Page IR and marks the others as not rebuildable.
#include <gtest/gtest.h>

#include "agent/tools/inspect_deck/summary_adjust.h"

namespace {

using oxv::Json;
namespace sa_deck = agent::tools::inspect_deck;

Json sa_parse(std::string_view text) { return *oxv::json::parse(text); }

TEST(InspectDeckSummaryAdjust, NativeDeckPagesTakeTheirSlidesDeclaredOperations) {
  const Json document = sa_parse(R"({"native_pptx_binding": {}, "slide_object_manifest": {"slides": [
      {"objects": []}, {"objects": []},
      {"objects": [{"object_id": "o7", "edit_ops": ["set_object_text", "set_notes"], "source_part": "ppt/slides/slide3.xml"},
                   {"object_id": "o8"}]}]}})");
  Json summary = sa_parse(R"({"fixable_pages": [{"page": 9, "edit_index": 2, "targets": [{"op": "rebuild_slide"}]},
                                                {"page": 2}, {"page": 0}, {"page": "x"}]})");
  Json analysis = sa_parse(R"([{"page": 9, "targets": [1]}, {"page": 4, "targets": [2]}])");
  sa_deck::adjust_fixable_pages(summary, analysis, document, true, nullptr, "/nonexistent.pptx");
  const Json& pages = summary["fixable_pages"];
  EXPECT_EQ(pages[0]["targets"], sa_parse(R"([
      {"op": "set_object_text", "object_id": "o7", "index": 2, "source_part": "ppt/slides/slide3.xml", "slot_key": null},
      {"op": "set_notes", "object_id": "o7", "index": 2, "source_part": "ppt/slides/slide3.xml", "slot_key": null}])"));
  EXPECT_EQ(pages[1]["targets"], Json::array());  // page 2 is slide 1, which declares nothing
  EXPECT_EQ(pages[2]["targets"], Json::array());  // neither an edit index nor a positive page
  EXPECT_EQ(pages[3]["targets"], Json::array());
  for (const auto& page : pages) {
    EXPECT_EQ(page["rebuild_supported"], false);
    EXPECT_EQ(page["repair_reason_code"], "native_pptx_source_preserving_edit");
    EXPECT_TRUE(page["fix_hint"].get<std::string>().starts_with("原稿接续编辑只能用本页对象清单声明的 edit_ops"));
  }
  EXPECT_EQ(analysis[0]["fix_hint"], pages[0]["fix_hint"]);
  EXPECT_FALSE(analysis[0].contains("targets"));
  EXPECT_TRUE(analysis[1].contains("targets"));
}

TEST(InspectDeckSummaryAdjust, CloneDeckPagesGetTheSlotInstructionForTheirIssues) {
  const Json document = sa_parse(R"({"template": {"mode": "clone"}})");
  const Json header = sa_parse(
      R"([{"kind": "low_contrast", "background": "#1F4E79", "replacement_key": "@shape:4/table/cell:1:2"}])");
  const Json white = sa_parse(
      R"([{"kind": "low_contrast", "background": "#FFFFFF", "replacement_key": "@shape:4/table/cell:1:2"}])");
  struct Case {
    Json issues;
    Json findings;
    std::string starts;
  } cases[] = {
      {Json::array({"text_overflow"}), nullptr, "克隆页只能用 ppt_edit ops.replace_template_text"},
      {Json::array({"excess_whitespace"}), nullptr, "克隆正文页信息不足时"},
      {Json::array({"excess_whitespace", "low_contrast"}), nullptr, "克隆页低对比不能靠改文案修复"},
      {Json::array({"low_contrast"}), header, "正文克隆页第一行有色表头"},
      {Json::array({"low_contrast"}), white, "克隆页低对比不能靠改文案修复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issues.dump() + c.findings.dump());
    Json page = {{"page", 1}, {"issues", c.issues}, {"targets", Json::array({1})}};
    if (!c.findings.is_null()) page["rendered_contrast_findings"] = c.findings;
    Json summary = {{"fixable_pages", Json::array({page})}};
    Json analysis = Json::array({{{"page", 1}, {"targets", Json::array({1})}}});
    sa_deck::adjust_fixable_pages(summary, analysis, document, false, nullptr, "/nonexistent.pptx");
    const Json& out = summary["fixable_pages"][0];
    EXPECT_TRUE(out["fix_hint"].get<std::string>().starts_with(c.starts)) << out["fix_hint"];
    EXPECT_FALSE(out.contains("targets"));
    EXPECT_FALSE(out.contains("template_text_slots"));  // the deck could not be loaded as a template
    EXPECT_EQ(analysis[0]["fix_hint"], out["fix_hint"]);
    EXPECT_FALSE(analysis[0].contains("targets"));
  }
  // A page that shows other words than written keeps the slot instruction and is told the text is
  // written again, not shortened or fitted.
  Json summary = {{"fixable_pages", Json::array({{{"page", 1}, {"issues", Json::array({"crowded_text"})},
                                                  {"rendered_word_mismatches", Json::array({{{"reason", "text_mismatch"}}})}}})}};
  Json analysis = Json::array({{{"page", 1}}});
  sa_deck::adjust_fixable_pages(summary, analysis, document, false, nullptr, "/nonexistent.pptx");
  const std::string hint = summary["fixable_pages"][0]["fix_hint"];
  EXPECT_TRUE(hint.starts_with("克隆页只能用 ppt_edit ops.replace_template_text")) << hint;
  EXPECT_NE(hint.find("text_mismatch"), std::string::npos) << hint;
}

TEST(InspectDeckSummaryAdjust, BrandDeckPagesWithoutTheirPageIrCannotBeRebuilt) {
  const Json document = sa_parse(R"({"template": {"mode": "brand"}, "page_ir": {"pages": [{"elements": []}, null]}})");
  const std::vector<std::string> slides = {R"(<p:cNvPr id="2" name="OXVANTIS_PAGEIR_title"/>)",
                                           R"(<p:cNvPr id="2" name="OXVANTIS_PAGEIR_title"/>)"};
  Json summary = sa_parse(R"({"fixable_pages": [
      {"page": 1, "targets": [{"op": "rebuild_slide"}]},
      {"page": 0},
      {"page": 2, "targets": [{"op": "rebuild_slide"}, {"op": "set_object_text"}]},
      {"page": 3, "rendered_brand_contrast_findings": [{"replacement_key": "k"}]}]})");
  const Json before = summary;
  Json analysis = sa_parse(R"([{"page": 2}, {"page": 3}])");
  sa_deck::adjust_fixable_pages(summary, analysis, document, false, &slides, "/nonexistent.pptx");
  const Json& pages = summary["fixable_pages"];
  EXPECT_EQ(pages[0], before["fixable_pages"][0]);  // slide 0 carries the Page IR name and its entry
  EXPECT_EQ(pages[1], before["fixable_pages"][1]);  // page 0 is compared with slide 0
  EXPECT_EQ(pages[2]["repair_reason_code"], "legacy_brand_page_ir_missing");
  EXPECT_EQ(pages[2]["rebuild_supported"], false);
  EXPECT_TRUE(pages[2]["fix_hint"].get<std::string>().starts_with("第 2 页是没有原生 PageIR 合同的旧品牌稿"));
  EXPECT_EQ(pages[2]["targets"], sa_parse(R"([{"op": "set_object_text"}])"));
  const std::string contrast = pages[3]["fix_hint"];
  EXPECT_TRUE(contrast.starts_with("第 3 页没有原生 PageIR，不能整页重画。")) << contrast;
  EXPECT_NE(contrast.find("ops=[{op:'repair_brand_text_contrast',index:2,slots:"), std::string::npos) << contrast;
  EXPECT_EQ(analysis[0]["fix_hint"], pages[2]["fix_hint"]);
  EXPECT_EQ(analysis[1]["repair_reason_code"], "legacy_brand_page_ir_missing");
  EXPECT_EQ(analysis[1]["rebuild_supported"], false);
}

}  // namespace
