/*
 * Runs placeholder repair, resume authorisation and marked-page rebuild on small decks, and checks
 * their results and, where a deck may change, the slides left behind. The rp_ helpers write slide
 * XML by hand and build a run state with hashes taken from the deck; the rb_ helpers have the
 * engine draw a deck from a page IR request. A run state must be recorded after its deck has the
 * final content, because a page whose XML no longer matches its recorded hash is refused as stale.
 * The refusal tests for both repairs also compare the document with its earlier state, so a
 * partial change fails them.
 */
#include "pptx_gen/page_repair/repair.h"

#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/template/text_slots.h"
#include "pptx_gen/text_metrics.h"
#include "common/text.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "support/temp_home.h"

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

// The paragraphs go in as raw XML, here and in the table cell below, so the caller must pass
// balanced and already escaped markup.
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

// The text is not escaped here: a case with an ampersand has to pass it as an XML entity.
std::string rp_run(const std::string& text) { return "<a:p><a:r><a:rPr lang=\"zh-CN\"/><a:t>" + text + "</a:t></a:r></a:p>"; }

// The hash is that of the slide's XML at the time of the call, so make the record after the last
// change it is meant to accept. Where slide_xml gives nothing, the hash is that of an empty
// string.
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
    // The content must go in before the records are made. In the other order page 2 would be
    // recorded with the hash of its old XML, and the repairs would refuse it as stale.
    EXPECT_TRUE(document.replace_slide_xml(1, rp_slide(page_two)));
    run_state = rp_state({rp_record(document, 0, "passed"), rp_record(document, 1, "needs_fix"), rp_record(document, 2, "failed")});
  }
};

// The entry sits at outline index 1, which belongs to page 2. The empty objects hold the positions
// on either side and give page 3 neither a title nor replacements, so it is skipped in each row
// below.
Json rp_outline(Json page) {
  Json outline = Json::array({Json::object(), std::move(page), Json::object()});
  return Json{{"outline", std::move(outline)}};
}

// An entry is looked up by the run's text as it stands in the XML: a key in escaped form matches,
// the plain form does not. Without an entry the title is used, but only for a run that is one
// marker and surrounding spaces; a run with two markers stays. A title or replacement that itself
// holds placeholder wording is not used. What goes in has its ampersand and angle brackets
// escaped, quotes kept and control characters dropped.
TEST(PlaceholderRepair, RunTextsAreFoundAndReplaced) {
  const Json marker_entry = {{"template_text_replacements", {{"待补充", "市场规模"}}}};
  struct Case {
    const char* name;
    // Self-closing text elements are among the rows because they have no end tag: a search that
    // paired one with the next end tag would take in the runs between them. The tinted row checks
    // that the run's colour properties survive the change.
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
    // Each row gets its own deck, as the repair edits the document in place.
    RpDeck deck(c.content);
    const std::vector<std::string> before = slide_hashes(deck.document);
    auto result = repair_placeholder_pages(deck.document, deck.run_state, rp_outline(c.page));
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // indexes lists the planned pages, not the changed ones: page 3, at index 2, is in it although
    // it is skipped.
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

// A stale hash, a due inspection, an unmarked deck and a plan error each refuse the whole call.
// The request holds a clean title that would replace the marker, so unchanged XML shows that the
// refusal came first.
TEST(PlaceholderRepair, RefusesBeforeChangingAnything) {
  RpDeck deck(rp_box(rp_run("待补充")));
  const Json request = rp_outline({{"title", "增长"}});
  const std::string original(*deck.document.slide_xml(1));

  // The recorded hash is altered and not the slide, which leaves one deck usable for all the rows.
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
    // The rows share this deck, which works only as long as a refused call leaves it unchanged.
    auto result = repair_placeholder_pages(deck.document, c.state, request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(std::string(*deck.document.slide_xml(1)), original) << c.name;
  }

  // A planned page beyond the deck is skipped as missing.
  Json beyond = rp_state({Json{{"page", 9}, {"edit_index", 8}, {"page_xml_sha256", sha256_hex("")}, {"qa_status", "needs_fix"}}});
  // Index 8 lies outside the three slides. The call still succeeds and reports page 9 as skipped,
  // so one absent page is not an error for the batch.
  auto result = repair_placeholder_pages(deck.document, beyond, request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["skipped"], Json::array({Json{{"page", 9}, {"reason", "页面不存在"}}}));
}

// An accepted deck may take even structural operations. Otherwise a batch is held to the plan:
// move_slide and add_slide are refused, and an edit must declare an index that is planned.
// set_notes alone may go to an unplanned page, also while an inspection is due, but the page's
// hash must still match. One other operation in the batch ends that allowance, as the mixed row
// shows.
TEST(ResumeAuthorisation, BatchesAgainstThePlan) {
  RpDeck deck(rp_box(rp_run("待补充")));
  // An operation without an index leaves the key out altogether, so the rows test an absent index
  // and not a null one.
  const auto op = [](const char* name, std::optional<int> index) {
    Json o{{"op", name}};
    if (index) o["index"] = *index;
    return o;
  };
  Json accepted = deck.run_state;
  accepted["qa_accepted"] = true;
  Json inspect = deck.run_state;
  inspect["post_edit_inspection_required"] = true;
  // Page 1 is altered here, a page outside the plan, to show that notes are checked for staleness
  // there too.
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

// Page IR decks the engine writes: a title on every page and a body on the pages after the first.
Json rb_text(const std::string& id, const std::string& text, double y) {
  // Boxes differ only in their y position and height stays 60, so a title at 30 ends at 90 and
  // leaves room before a body at 120. The id also picks the role: anything other than title is
  // drawn as body.
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"text", text},
          {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 60}}},
          {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", 24}, {"color", "#1F2937"}}}};
}

// Outline and page IR grow together, one entry of each per body, so index i means the same page in
// both. An empty body gives a page with the title alone; otherwise the title is element 0 and the
// body element 1, which the tests rely on when they change a text.
Json rb_request(const std::vector<std::string>& bodies) {
  Json outline = Json::array();
  Json pages = Json::array();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    outline.push_back({{"page_type", "content"}, {"title", "Page " + std::to_string(i + 1)}});
    Json elements = Json::array({rb_text("title", "Page " + std::to_string(i + 1), 30)});
    if (!bodies[i].empty()) elements.push_back(rb_text("body", bodies[i], 120));
    pages.push_back({{"elements", std::move(elements)}});
  }
  return {{"outline", std::move(outline)}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", std::move(pages)}}}};
}

// The run state of a page IR deck with the given pages marked.
Json rb_state(const pptx_gen::PptxDocument& document, const Json& request, const std::vector<std::size_t>& marked) {
  Json pages = Json::array();
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    Json record = rp_record(document, i, std::find(marked.begin(), marked.end(), i) != marked.end() ? "needs_fix" : "passed");
    if (auto hash = page_ir_hash(request, i)) record["page_ir_hash"] = *hash;
    record["native_page_ir"] = true;
    pages.push_back(std::move(record));
  }
  return rp_state(std::move(pages));
}

struct RbDeck {
  // Declared first and so destroyed last: the temporary home is there before the deck is written
  // and outlives the document.
  oxv::testing::TempHome home;
  Json request = rb_request({"", "旧正文", "第三页"});
  pptx_gen::PptxDocument document;
  RbDeck() {
    const auto path = home.root() / "deck.pptx";
    auto made = pptx_gen::engine::create_deck(request, path);
    // EXPECT is used because a fatal assertion returns from its function, which a constructor does
    // not allow. After a failure the document stays empty.
    EXPECT_TRUE(made) << (made ? "" : made.error());
    auto opened = pptx_gen::PptxDocument::open(path);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) document = std::move(*opened);
  }
};

TEST(MarkedPageRebuild, RedrawsThePlannedPagesOnly) {
  RbDeck deck;
  // The records are made from the unchanged request. The new body text therefore differs from the
  // recorded page IR hash, and the rebuild still has to accept it; what must match is the slide
  // XML.
  const Json run_state = rb_state(deck.document, deck.request, {1});
  const auto before = deck.document;
  Json changed = deck.request;
  changed["page_ir"]["pages"][1]["elements"][1]["text"] = "新正文";

  auto result = rebuild_marked_pages(deck.document, run_state, changed);
  ASSERT_TRUE(result) << result.error();
  // Compared as text, so the order of the keys and the absence of further fields count as well as
  // the values.
  EXPECT_EQ(oxv::json::compact(*result),
            R"({"schema":"oxvantis.page_repair.v1","op":"rebuild_marked_pages","indexes":[1],"rebuilt":[{"page":2,"index":1}],)"
            R"("regenerate_deck":false,"forbidden_actions":["ppt_create","template_probe","web_research","doc_to_outline"]})");
  const std::string page_two(deck.document.slide_xml(1).value_or(""));
  EXPECT_NE(page_two.find("新正文"), std::string::npos);
  EXPECT_EQ(page_two.find("旧正文"), std::string::npos);
  // Only page 2 may get a new hash. Pages 1 and 3 have page IR in the request too, and must stay
  // byte for byte the same because they are not marked.
  const auto hashes = slide_hashes(deck.document), old_hashes = slide_hashes(before);
  EXPECT_EQ(hashes[0], old_hashes[0]);
  EXPECT_NE(hashes[1], old_hashes[1]);
  EXPECT_EQ(hashes[2], old_hashes[2]);
  // The slide list must not change: the page is redrawn in its place, with no slide added, removed
  // or moved.
  EXPECT_EQ(deck.document.slides, before.slides);
}

// Pages 2 and 3 are both marked, so a refusal can come from the second page after the first was
// redrawn. The document handed in must then show nothing of that redraw.
TEST(MarkedPageRebuild, RefusalsLeaveTheDocumentAsItWas) {
  RbDeck deck;
  const Json& request = deck.request;
  const Json marked = rb_state(deck.document, request, {1, 2});

  Json wrong_schema = marked;
  wrong_schema["schema"] = "oxvantis.ppt_run_state.v0";
  Json stale_later = marked;  // the second planned page changed; the first has no page IR either
  stale_later["pages"][2]["page_xml_sha256"] = sha256_hex("edited elsewhere");
  Json cloned = request;
  cloned["outline"][2]["source_slide"] = 3;
  Json redrawn = request;
  redrawn["page_ir"]["pages"][1]["elements"][1]["text"] = "新正文";
  // Erasing index 2 leaves page IR for pages 1 and 2 only.
  Json short_ir = redrawn;  // page 2 is redrawn on the working copy before page 3 is found without page IR
  short_ir["page_ir"]["pages"].erase(2);
  Json null_ir = request;
  null_ir["page_ir"]["pages"][1] = nullptr;
  // With index 1 gone as well, neither planned page has page IR. The row that also uses the
  // altered hash of page 3 still expects the stale error, which shows that the hashes of all
  // planned pages are checked before page IR is needed.
  Json short_for_stale = short_ir;
  short_for_stale["page_ir"]["pages"].erase(1);

  // The presentation lists slide 2's part again as slide 4: redrawing page 2 changes page 4, which the
  // plan leaves out.
  auto twice = deck.document;
  std::string presentation(twice.part_text("ppt/presentation.xml").value_or(""));
  // The second search starts one character after the first match, so it finds the entry of slide
  // 2. The opening of the r:id attribute is six characters long; searching for a quote from rid +
  // 6 finds the closing one, and the + 1 keeps it in the copied text.
  const std::size_t second = presentation.find("<p:sldId ", presentation.find("<p:sldId ") + 1);
  const std::size_t rid = presentation.find("r:id=\"", second);
  const std::string rel = presentation.substr(rid, presentation.find('"', rid + 6) + 1 - rid);
  presentation.insert(presentation.find("</p:sldIdLst>"), "<p:sldId id=\"999\" " + rel + "/>");
  twice.replace_part("ppt/presentation.xml", presentation);
  // Editing the presentation part does not by itself give the document a fourth slide; the rescan
  // reads the list again, and the records below must be made after it.
  ASSERT_TRUE(twice.rescan_slides());
  ASSERT_EQ(twice.slides.size(), 4u);
  const Json twice_state = rb_state(twice, request, {1});

  struct Case {
    const char* name;
    const pptx_gen::PptxDocument* document;
    Json state;
    Json request;
    std::string error;
  } cases[] = {
      {"plan error", &deck.document, wrong_schema, request, "run_state.schema 必须是 oxvantis.ppt_run_state.v1"},
      {"nothing marked", &deck.document, rb_state(deck.document, request, {}), request,
       "page_repair_not_ready: 当前没有可编辑页，下一步是 ppt_edit，不能改幻灯片"},
      {"cloned page", &deck.document, marked, cloned,
       "page_repair_clone_redraw: 第 3 页绑定了 source_slide，不能整页重画，请用 repair_marked_pages"},
      {"stale before any redraw", &deck.document, stale_later, short_for_stale,
       "page_repair_stale: 第 3 页 XML 与 run_state 记录不一致"},
      {"page IR missing after a redraw", &deck.document, marked, short_ir, "page_repair_page_ir_missing: 第 3 页没有 PageIR"},
      {"edit op refused", &deck.document, marked, null_ir,
       "page_ir_rebuild_required: rebuilding a PageIR page requires its complete page_ir contract"},
      {"spill", &twice, twice_state, redrawn, "page_repair_spill: 重画第 4 页时改变了其它页"},
  };
  for (const auto& c : cases) {
    // Each row works on its own copy, and the original stays as the reference for the comparisons
    // below.
    auto document = *c.document;
    auto result = rebuild_marked_pages(document, c.state, c.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Both the slide list and the contents of all parts are compared, so a change outside the
    // slide XML is noticed too.
    EXPECT_EQ(document.slides, c.document->slides) << c.name;
    EXPECT_TRUE(document.parts == c.document->parts) << c.name;
  }
}

}  // namespace

// The review saw the redrawn page's title laid out wider than measured: the redraw measures as before,
// so the title is broken again for the host's width; a box whose words the redraw changed is left alone.
TEST(MarkedPageRebuild, FitsTheBoxesTheHostLaidOutWider) {
  oxv::testing::TempHome home;
  Json request = rb_request({"", "正文", "第三页"});
  const std::string title = "Regional Operating Model Redesign Drives Margin Expansion";
  request["page_ir"]["pages"][1]["elements"][0]["text"] = title;
  ASSERT_TRUE(pptx_gen::engine::create_deck(request, home.root() / "deck.pptx"));
  auto document = pptx_gen::PptxDocument::open(home.root() / "deck.pptx").value();
  auto slots = pptx_gen::tmpl::collect_text_slots(document.slide_xml(1).value_or(""));
  ASSERT_TRUE(slots);
  auto slot = std::find_if(slots->begin(), slots->end(), [&](const auto& s) { return s.text.find("Regional") == 0; });
  ASSERT_NE(slot, slots->end());
  double estimate = 0;
  // Adds up the width of the title's characters with the weight of its first run at size 24, the
  // size rb_text asks for. The mismatch below reports 1.3 times this sum, so the host's line is 30
  // percent wider than the estimate.
  for (char32_t c : oxv::text::to_chars32(slot->text)) estimate += pptx_gen::estimate_char_width(c, slot->runs[0].bold, 24);
  // The bounds are left, top, right and bottom, not a width and height: x 48 plus width 864 gives
  // 912, and y 30 plus height 60 gives 90.
  auto mismatch = [&](std::string written) {
    return Json{{"page", 2},
                {"replacement_key", "@" + slot->key},
                {"shape_name", "OXVANTIS_TITLE"},
                {"bounds", {48, 30, 912, 90}},
                {"written_lines", Json::array({written})},
                {"rendered_lines", Json::array({Json{{"text", slot->text}, {"width", estimate * 1.3}, {"font_size", 24}}})}};
  };
  const std::string deck_sha(64, 'c');
  Json state = rb_state(document, request, {1});
  state["artifacts"] = {{"pptx_sha256", deck_sha}};
  // Both records name the same box and differ only in written_lines. The first holds the title as
  // it stands on the page; the second holds words that are not there, so it must not lead to a
  // fit.
  state["pages"][1]["rendered_line_mismatches"] = Json::array({mismatch(slot->text), mismatch("Older words")});
  // The same value as artifacts.pptx_sha256 above, which ties the measurements to this deck.
  state["pages"][1]["rendered_line_revision"] = deck_sha;

  auto result = rebuild_marked_pages(document, state, request);
  ASSERT_TRUE(result) << result.error();
  const Json& fitted = (*result)["rebuilt"][0]["fitted_boxes"];
  // Two mismatches went in and one fitted box comes out: the record with the older words is passed
  // over.
  ASSERT_EQ(fitted.size(), 1u) << result->dump();
  EXPECT_EQ(fitted[0]["replacement_key"], "@" + slot->key);
  // Broken again in two lines, the title's lines at the engine's own pitch end inside the box given
  // (the audit's box is already inside the insets): it keeps its size and its box.
  EXPECT_EQ(fitted[0]["font_size"].get<double>(), 24.0) << fitted[0];
  EXPECT_EQ(fitted[0]["box_grown"], false) << fitted[0];
  EXPECT_EQ(fitted[0]["lines"].size(), 2u) << fitted[0];
  auto after = pptx_gen::tmpl::collect_text_slots(document.slide_xml(1).value_or(""));
  ASSERT_TRUE(after);
  // The slots are collected again from the redrawn XML and matched by key, since the broken title
  // may no longer have the same text.
  auto redrawn = std::find_if(after->begin(), after->end(), [&](const auto& s) { return s.key == slot->key; });
  ASSERT_NE(redrawn, after->end());
  // Run sizes are in hundredths of a point, so the 24.0 in the report has to appear as 2400 in the
  // slide.
  EXPECT_EQ(redrawn->runs[0].size, uint32_t(std::lround(fitted[0]["font_size"].get<double>() * 100)));
}
