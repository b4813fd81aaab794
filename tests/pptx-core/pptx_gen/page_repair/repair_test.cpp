#include "pptx_gen/page_repair/repair.h"

#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"

namespace {

using oxv::Json;
using namespace pptx_gen::page_repair;

pptx_gen::PptxDocument rp_deck(std::vector<std::string> texts) {
  return pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(texts)).value();
}

// A slide whose shape tree holds exactly this content.
std::string rp_slide(const std::string& content) {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         content + "</p:spTree></p:cSld></p:sld>";
}

std::string rp_box(const std::string& paragraphs) {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Body"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr/>)"
         R"(<p:txBody><a:bodyPr/><a:lstStyle/>)" + paragraphs + "</p:txBody></p:sp>";
}

std::string rp_cell(const std::string& paragraphs) {
  return R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="OXVANTIS_TABLE"/><p:cNvGraphicFramePr/><p:nvPr/>)"
         R"(</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">)"
         R"(<a:tbl><a:tblGrid><a:gridCol w="100"/></a:tblGrid><a:tr h="100"><a:tc><a:txBody><a:bodyPr/><a:lstStyle/>)" +
         paragraphs + "</a:txBody><a:tcPr/></a:tc></a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

std::string rp_run(const std::string& text) { return "<a:p><a:r><a:rPr lang=\"zh-CN\"/><a:t>" + text + "</a:t></a:r></a:p>"; }

Json rp_record(const pptx_gen::PptxDocument& document, std::size_t index, std::string status) {
  return Json{{"page", index + 1},
              {"edit_index", index},
              {"page_xml_sha256", sha256_hex(document.slide_xml(index).value_or(""))},
              {"qa_status", std::move(status)}};
}

Json rp_state(Json pages, Json extra = Json::object()) {
  Json r{{"schema", "oxvantis.ppt_run_state.v1"}, {"qa_accepted", false}, {"next_step", "ppt_edit"}, {"pages", std::move(pages)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// Page 2 of three holds the content; the run state marks it, and page 3 as well.
struct RpDeck {
  pptx_gen::PptxDocument document = rp_deck({"One", "Two", "Three"});
  Json run_state;
  explicit RpDeck(const std::string& page_two) {
    EXPECT_TRUE(document.replace_slide_xml(1, rp_slide(page_two)));
    run_state = rp_state({rp_record(document, 0, "passed"), rp_record(document, 1, "needs_fix"), rp_record(document, 2, "failed")});
  }
};

Json rp_outline(Json page) {
  Json outline = Json::array({Json::object(), std::move(page), Json::object()});
  return Json{{"outline", std::move(outline)}};
}

TEST(PlaceholderRepair, RunTextsAreFoundAndReplaced) {
  const Json marker_entry = {{"template_text_replacements", {{"待补充", "市场规模"}}}};
  struct Case {
    const char* name;
    std::string content;
    Json page;
    std::string expected;  // empty: unchanged
  } cases[] = {
      {"entry for the marker", rp_box(rp_run("待补充")), marker_entry, rp_box(rp_run("市场规模"))},
      {"entry holding placeholder wording", rp_box(rp_run("待补充")),
       {{"template_text_replacements", {{"待补充", "xxx 数据"}}}}, ""},
      {"two markers, clean title", rp_box(rp_run("xxx 待补充")), {{"title", "增长"}}, ""},
      {"marker alone takes the title", rp_box(rp_run(" 待补充 ")), {{"title", "增长"}}, rp_box(rp_run("增长"))},
      {"title with a token", rp_box(rp_run("待补充")), {{"title", "xxx plan"}}, ""},
      {"replacement escaped", rp_box(rp_run("待补充")), {{"template_text_replacements", {{"待补充", "A&B<C>\"q\""}}}},
       rp_box(rp_run("A&amp;B&lt;C&gt;\"q\""))},
      {"forbidden characters dropped", rp_box(rp_run("待补充")),
       {{"template_text_replacements", {{"待补充", "A\x01" "B\x0b"}}}}, rp_box(rp_run("AB"))},
      {"key in escaped form", rp_box(rp_run("R&amp;D 待补充")),
       {{"template_text_replacements", {{"R&amp;D 待补充", "研发"}}}}, rp_box(rp_run("研发"))},
      {"key in plain form", rp_box(rp_run("R&amp;D 待补充")), {{"template_text_replacements", {{"R&D 待补充", "研发"}}}}, ""},
      {"table cell", rp_cell(rp_run("待补充")), marker_entry, rp_cell(rp_run("市场规模"))},
      {"tinted run",
       rp_box("<a:p><a:r><a:rPr><a:solidFill><a:schemeClr val=\"tx1\"><a:tint val=\"75000\"/></a:schemeClr>"
                "</a:solidFill></a:rPr><a:t>待补充</a:t></a:r></a:p>"),
       {{"title", "增长"}},
       rp_box("<a:p><a:r><a:rPr><a:solidFill><a:schemeClr val=\"tx1\"><a:tint val=\"75000\"/></a:schemeClr>"
                "</a:solidFill></a:rPr><a:t>增长</a:t></a:r></a:p>")},
      {"empty runs passed over",
       rp_box("<a:p><a:r><a:t/></a:r><a:r><a:t xml:space=\"preserve\" /></a:r><a:r><a:t>待补充</a:t></a:r></a:p>"),
       {{"title", "增长"}},
       rp_box("<a:p><a:r><a:t/></a:r><a:r><a:t xml:space=\"preserve\" /></a:r><a:r><a:t>增长</a:t></a:r></a:p>")},
  };
  for (const auto& c : cases) {
    RpDeck deck(c.content);
    const std::vector<std::string> before = slide_hashes(deck.document);
    auto result = repair_placeholder_pages(deck.document, deck.run_state, rp_outline(c.page));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ((*result)["indexes"], Json::array({1, 2})) << c.name;
    EXPECT_EQ(std::string(*deck.document.slide_xml(1)), rp_slide(c.expected.empty() ? c.content : c.expected)) << c.name;
    EXPECT_EQ(slide_hashes(deck.document)[2], before[2]) << c.name;
    const Json skipped_three = {{"page", 3}, {"reason", "没有可替换的占位符，或缺少干净的标题/文本槽"}};
    if (c.expected.empty()) {
      EXPECT_EQ((*result)["repaired"], Json::array()) << c.name;
      EXPECT_EQ((*result)["skipped"], Json::array({Json{{"page", 2}, {"reason", "没有可替换的占位符，或缺少干净的标题/文本槽"}},
                                                   skipped_three}))
          << c.name;
    } else {
      EXPECT_EQ((*result)["repaired"], Json::array({Json{{"page", 2}, {"index", 1}, {"replacements", 1}}})) << c.name;
      EXPECT_EQ((*result)["skipped"], Json::array({skipped_three})) << c.name;
    }
  }
}

TEST(PlaceholderRepair, RefusesBeforeChangingAnything) {
  RpDeck deck(rp_box(rp_run("待补充")));
  const Json request = rp_outline({{"title", "增长"}});
  const std::string original(*deck.document.slide_xml(1));

  Json stale = deck.run_state;
  stale["pages"][1]["page_xml_sha256"] = sha256_hex("edited elsewhere");
  Json inspect = deck.run_state;
  inspect["post_edit_inspection_required"] = true;
  Json no_index = deck.run_state;
  no_index["pages"][1].erase("edit_index");
  struct Case {
    const char* name;
    Json state;
    std::string error;
  } cases[] = {
      {"stale page", stale, "page_repair_stale: 第 2 页 XML 与 run_state 记录不一致"},
      {"inspection due", inspect, "page_repair_not_ready: 当前没有可编辑页，下一步是 inspect_deck，不能改幻灯片"},
      {"nothing marked", rp_state({rp_record(deck.document, 0, "passed")}, {{"next_step", "font_audit"}}),
       "page_repair_not_ready: 当前没有可编辑页，下一步是 font_audit，不能改幻灯片"},
      {"plan error", no_index, "第 2 页缺少 edit_index"},
  };
  for (const auto& c : cases) {
    auto result = repair_placeholder_pages(deck.document, c.state, request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(std::string(*deck.document.slide_xml(1)), original) << c.name;
  }

  // A planned page beyond the deck is skipped as missing.
  Json beyond = rp_state({Json{{"page", 9}, {"edit_index", 8}, {"page_xml_sha256", sha256_hex("")}, {"qa_status", "needs_fix"}}});
  auto result = repair_placeholder_pages(deck.document, beyond, request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["skipped"], Json::array({Json{{"page", 9}, {"reason", "页面不存在"}}}));
}

TEST(ResumeAuthorisation, BatchesAgainstThePlan) {
  RpDeck deck(rp_box(rp_run("待补充")));
  const auto op = [](const char* name, std::optional<int> index) {
    Json o{{"op", name}};
    if (index) o["index"] = *index;
    return o;
  };
  Json accepted = deck.run_state;
  accepted["qa_accepted"] = true;
  Json inspect = deck.run_state;
  inspect["post_edit_inspection_required"] = true;
  Json stale_notes = deck.run_state;
  stale_notes["pages"][0]["page_xml_sha256"] = sha256_hex("edited elsewhere");
  struct Case {
    const char* name;
    Json state;
    Json ops;
    std::string error;  // empty: allowed
  } cases[] = {
      {"accepted deck", accepted, {op("add_slide", std::nullopt)}, ""},
      {"planned page", deck.run_state, {op("set_object_text", 1), op("repair_marked_pages", std::nullopt)}, ""},
      {"structural", deck.run_state, {op("move_slide", 1)}, "page_repair_structural: 续跑修复不能执行 move_slide"},
      {"add slide", deck.run_state, {op("add_slide", std::nullopt)}, "page_repair_structural: 续跑修复不能执行 add_slide"},
      {"outside the plan", deck.run_state, {op("set_object_text", 0)}, "page_repair_unauthorized: 第 1 页不在修复计划内"},
      {"no op name", deck.run_state, Json::array({Json{{"page", 2}}}), "page_repair_index_required: missing 必须声明 index"},
      {"no index", deck.run_state, {op("set_object_text", std::nullopt)},
       "page_repair_index_required: set_object_text 必须声明 index"},
      {"notes anywhere", deck.run_state, {op("set_notes", 0), op("set_notes", 2)}, ""},
      {"notes mixed", deck.run_state, {op("set_notes", 1), op("set_object_text", 0)},
       "page_repair_unauthorized: 第 1 页不在修复计划内"},
      {"notes on a changed page", stale_notes, {op("set_notes", 0)}, "page_repair_stale: 第 1 页 XML 与 run_state 记录不一致"},
      {"notes while inspecting", inspect, {op("set_notes", 0)}, ""},
      {"edit while inspecting", inspect, {op("set_object_text", 1)},
       "page_repair_not_ready: 当前没有可编辑页，下一步是 inspect_deck，不能改幻灯片"},
  };
  for (const auto& c : cases) {
    auto allowed = authorize_resume_edit(c.state, deck.document, c.ops);
    if (c.error.empty()) {
      EXPECT_TRUE(allowed) << c.name << ": " << allowed.error();
    } else {
      ASSERT_FALSE(allowed) << c.name;
      EXPECT_EQ(allowed.error(), c.error) << c.name;
    }
  }
  // A page edited since the record is refused for an ordinary edit too.
  ASSERT_TRUE(deck.document.replace_slide_xml(1, rp_slide(rp_box(rp_run("edited")))));
  auto stale = authorize_resume_edit(deck.run_state, deck.document, Json::array({op("set_object_text", 1)}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "page_repair_stale: 第 2 页 XML 与 run_state 记录不一致");
}

}  // namespace
