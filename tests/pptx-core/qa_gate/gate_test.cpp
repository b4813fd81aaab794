/*
 * Checks the gate that decides whether a finished deck counts as accepted. evaluate() combines the
 * request, the opened deck and the evidence from rendering into eleven steps in a fixed order,
 * each with a status, a detail text and issues. aggregate() folds the statuses into one,
 * next_agent_step() names what to do next, and run_state_with_pages() adds the file's hash and
 * canvas for the record of a run. The tests find steps by id and compare many details word for
 * word, so both are part of the contract. The last test renders a real deck and returns early
 * where the tools are not installed.
 */
#include "pptx_gen/qa_gate/gate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace pptx_gen::qa_gate;
namespace stdfs = std::filesystem;

// Builds one slide for each string, and an empty string gives a slide without text. Each call
// returns a separate document, so a test can replace or remove parts without touching another.
pptx_gen::PptxDocument deck_of(std::vector<std::string> texts) {
  // value() throws on a deck that does not open, which fails the test that asked for it.
  return pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(texts)).value();
}

// The result refers into the report. Passing a temporary report works only where the step is
// copied or read within the same statement, as the callers below do.
const QaStep& step(const QaGateReport& report, std::string_view id) {
  for (const auto& s : report.steps)
    if (s.id == id) return s;
  // The function has to return a reference even when the id is not found, so it falls back to a
  // static empty step. The failure is recorded, but the test goes on and may report further
  // mismatches from that empty step.
  static QaStep none;
  ADD_FAILURE() << "no step " << id;
  return none;
}

// The smallest page used here: one title element, placed inside the slide. The contract compares
// pages with the outline, so a request that should pass needs as many of these as it has outline
// entries, here also with the same titles.
Json page_ir_title(const std::string& title) {
  return Json{{"elements", Json::array({Json{{"id", "title"}, {"kind", "text"}, {"overflow", "fail"},
                                             {"bounds", {{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}}},
                                             {"text", title}, {"style", {{"role", "title"}}}}})}};
}

// Extra keys are copied last, so an extra named "template" or "outline" would replace the one set
// here, and replacing the template could drop the clone mode.
Json clone_request(Json outline, Json extra = Json::object()) {
  Json r{{"template", {{"mode", "clone"}}}, {"outline", std::move(outline)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

TEST(QaGate, EmptyEvidenceOnACleanDeck) {
  const auto document = deck_of({"One", "Two"});
  const QaGateReport report = evaluate("required", Json::object(), document, QaEvidence{});
  // Asserted, not just expected, because the loop below indexes eleven steps.
  ASSERT_EQ(report.steps.size(), 11u);
  const std::pair<const char*, const char*> expected[] = {
      {"page_ir_contract", "未提供 PageIR，合同检查未运行"},
      {"pptx_package", "PPTX 包完整，2 页，画布 12192000x6858000"},
      {"source_page_order", "非 clone 模式，源页序不适用"},
      {"page_roles", "非 clone 模式，目录页和章节页不适用"},
      {"placeholder_residue", "未发现占位符残留"},
      {"pdf_render", "PDF 渲染尚未运行"},
      {"png_render", "PNG 渲染尚未运行"},
      {"geometric_qa", "几何检查尚未运行"},
      {"font_audit", nullptr},
      {"visual_qa", "视觉检查尚未运行"},
      {"host_repair_dialog", "尚未在 WPS 或 PowerPoint 中确认修复对话框"}};
  for (std::size_t i = 0; i < 11; ++i) {
    // Order is checked as well as presence, since next_agent_step depends on it. A null expected
    // detail, as for font_audit, means that only the id is compared.
    EXPECT_EQ(report.steps[i].id, expected[i].first);
    if (expected[i].second) {
      EXPECT_EQ(report.steps[i].detail, expected[i].second);
    }
  }
  // No step failed, yet the steps without evidence keep the whole report from passing. Missing
  // evidence never counts as acceptance here.
  EXPECT_EQ(report.status, QaStatus::NotRun);
  EXPECT_EQ(next_agent_step(report), "page_ir_contract");
  const Json value = report.to_value();
  EXPECT_EQ(value["schema"], "oxvantis.qa_gate.v1");
  EXPECT_EQ(value["policy"], "required");
  EXPECT_EQ(value["status"], "not_run");
  EXPECT_EQ(value["accepted"], false);
  EXPECT_EQ(value["claim"], "未验收");
  EXPECT_EQ(value["steps"][0], (Json{{"id", "page_ir_contract"}, {"status", "not_run"}, {"detail", "未提供 PageIR，合同检查未运行"},
                                     {"issues", Json::array()}}));
}

TEST(QaGate, PageIrStep) {
  const auto document = deck_of({"One"});
  struct Case {
    Json request;
    QaStatus status;
    std::string detail_start;
  } cases[] = {
      {Json{{"outline", Json::array({Json{{"title", "A"}}})}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({page_ir_title("A")})}}}},
       QaStatus::Passed, "PageIR 合同通过"},
      // An empty outline takes the slide count: two pages against one slide.
      {Json{{"outline", Json::array()}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({page_ir_title("A"), page_ir_title("B")})}}}},
       QaStatus::Failed, "page_ir_"},
      {Json{{"page_ir", nullptr}, {"qa_policy", "required"}}, QaStatus::Failed, "page_ir_required: "},
      {Json{{"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({page_ir_title("A")})}}},
            {"template", {{"path", "/tmp/t.pptx"}}}},
       QaStatus::Failed, "page_ir_template_load_failed: "},
  };
  for (const auto& c : cases) {
    // Every case passes best_effort as the policy, yet the null page_ir still fails, because that
    // request carries qa_policy "required" itself. The request's own policy counts for this step.
    const QaStep s = step(evaluate("best_effort", c.request, document, {}), "page_ir_contract");
    EXPECT_EQ(s.status, c.status) << c.request.dump();
    EXPECT_TRUE(s.detail.starts_with(c.detail_start)) << s.detail;
    // Only the page count case has exactly this prefix. A broken contract must list issues with
    // page, code and message, while for the other failures the test looks at the detail alone.
    if (c.status == QaStatus::Failed && c.detail_start == "page_ir_") {
      ASSERT_FALSE(s.issues.empty());
      EXPECT_TRUE(s.issues[0].contains("page") && s.issues[0].contains("code") && s.issues[0].contains("message"));
    }
  }
}

TEST(QaGate, PackageStep) {
  auto document = deck_of({"One"});
  std::string ct(*document.part_text("[Content_Types].xml"));
  const auto at = ct.find("<Default ");
  // Copies the first Default element, from its opening to the closing "/>" (the + 2 takes in both
  // characters), and inserts the copy in front of it. The XML stays well formed, so the duplicate
  // is the only thing wrong with it.
  document.replace_part("[Content_Types].xml", ct.insert(at, ct.substr(at, ct.find("/>", at) + 2 - at)));
  // The target is relative to the slide's folder, so ../media/gone.png resolves to
  // ppt/media/gone.png, a part the deck does not have.
  document.replace_part("ppt/slides/_rels/slide1.xml.rels",
                        pptx_test::rels_xml({{"image", "../media/gone.png"}}));
  const QaStep s = step(evaluate("required", Json::object(), document, {}), "pptx_package");
  EXPECT_EQ(s.status, QaStatus::Failed);
  // Both problems appear in one detail, joined by a semicolon: the check does not stop at the
  // first one it finds.
  EXPECT_EQ(s.detail, "duplicate content-type default; 悬空关系 ppt/slides/_rels/slide1.xml.rels: rId1 -> ppt/media/gone.png (target part missing)");

  auto clone = deck_of({"One"});
  const Json request = clone_request(Json::array({Json{{"source_slide", 1}}}),
                                     {{"template_profile", {{"source_canvas", {{"cx", 9144000}, {"cy", 6858000}}}}}});
  EXPECT_EQ(step(evaluate("required", request, clone, {}), "pptx_package").detail,
            "clone 画布为 12192000x6858000，模板为 9144000x6858000");

  // A clone deck has the template's canvas, or the engine's one when the clone road scaled a template of
  // the same aspect ratio onto it (a 10-inch 16:9 template); any other canvas fails.
  struct CanvasCase {
    std::pair<int64_t, int64_t> deck, source;
    bool passes;
  } canvases[] = {
      {{12192000, 6858000}, {9144000, 5143500}, true},
      {{12192000, 6858000}, {12192000, 6858000}, true},
      {{9144000, 5143500}, {9144000, 5143500}, true},
      {{9144000, 5143500}, {12192000, 6858000}, false},
      {{12192000, 6858000}, {9144000, 6858000}, false},
      {{10080000, 5670000}, {9144000, 5143500}, false},
  };
  // The same aspect ratio is not enough. 10080000x5670000 is 16:9 like its template but is neither
  // the template's canvas nor the engine's, so it fails. A 9144000x5143500 deck from a
  // 12192000x6858000 template fails too, since scaling goes only onto the engine's canvas.
  for (const auto& c : canvases) {
    auto deck = deck_of({"One"});
    std::string xml(*deck.part_text("ppt/presentation.xml"));
    const std::string stock = R"(<p:sldSz cx="12192000" cy="6858000")";
    // Stops the test if the stock deck ever writes its size differently, because the replace below
    // would otherwise start from a position that was not found.
    ASSERT_NE(xml.find(stock), std::string::npos) << xml;
    xml.replace(xml.find(stock), stock.size(), fmt::format(R"(<p:sldSz cx="{}" cy="{}")", c.deck.first, c.deck.second));
    deck.replace_part("ppt/presentation.xml", xml);
    const Json on = clone_request(Json::array({Json{{"source_slide", 1}}}),
                                  {{"template_profile", {{"source_canvas", {{"cx", c.source.first}, {"cy", c.source.second}}}}}});
    const QaStep s = step(evaluate("required", on, deck, {}), "pptx_package");
    EXPECT_EQ(s.status, c.passes ? QaStatus::Passed : QaStatus::Failed) << s.detail;
    if (!c.passes) {
      EXPECT_EQ(s.detail, fmt::format("clone 画布为 {}x{}，模板为 {}x{}", c.deck.first, c.deck.second, c.source.first,
                                      c.source.second));
    }
  }

  auto bare = deck_of({"One"});
  bare.remove_part("ppt/presentation.xml");
  bare.remove_part("[Content_Types].xml");
  // The two parts are named in the check's own order, not the order of removal, and a deck without
  // them gives a failure detail instead of an error.
  EXPECT_EQ(step(evaluate("required", Json::object(), bare, {}), "pptx_package").detail,
            "缺少 [Content_Types].xml; 缺少 ppt/presentation.xml");
}

// Source slides are numbered from 1 and must rise strictly, so 0 fails on the first page, while
// gaps such as 1 then 4 pass. A number written as a string counts as missing. Clone mode is read
// from "template" or "template_clone", and the word is case-sensitive: "Clone" makes the order
// check not applicable.
TEST(QaGate, ClonePageOrderAndRoles) {
  const auto document = deck_of({"One", "Two"});
  struct Case {
    Json request;
    QaStatus order;
    std::string order_detail;
  } cases[] = {
      {clone_request(Json::array({Json{{"source_slide", 0}}, Json{{"source_slide", 2}}})), QaStatus::Failed,
       "第 1 页 source_slide 0 必须严格递增"},
      {clone_request(Json::array({Json{{"source_slide", 2}}, Json{{"source_slide", 2}}})), QaStatus::Failed,
       "第 2 页 source_slide 2 必须严格递增"},
      {clone_request(Json::array({Json{{"source_slide", 1}}, Json{{"source_slide", "3"}}})), QaStatus::Failed,
       "第 2 页缺少 source_slide"},
      {clone_request(Json::array({Json{{"source_slide", 1}}})), QaStatus::Failed, "outline 1 页，PPTX 2 页"},
      {clone_request(Json::object()), QaStatus::Failed, "clone 模式缺少 outline"},
      {Json{{"template_clone", {{"mode", "clone"}}}, {"outline", Json::array({Json{{"source_slide", 1}}, Json{{"source_slide", 4}}})}},
       QaStatus::Passed, "源页序严格递增，覆盖 2 页"},
      {Json{{"template", {{"mode", "Clone"}}}}, QaStatus::Passed, "非 clone 模式，源页序不适用"},
  };
  for (const auto& c : cases) {
    const QaStep s = step(evaluate("required", c.request, document, {}), "source_page_order");
    EXPECT_EQ(s.status, c.order) << c.request.dump();
    EXPECT_EQ(s.detail, c.order_detail);
  }

  // Under an enforced template contract the order is the contract's: non-decreasing, and only a content
  // page it neither protects nor locks may follow itself.
  const auto three = deck_of({"One", "Two", "Three"});
  // Of the four source pages only slide 2 may repeat. Slide 1 is a cover, slide 3 is content but
  // protected, and slide 4 is unprotected content that the policy locks. Each refused repeat below
  // therefore tests a different reason.
  auto contract = [](bool enforced) {
    auto source = [](int n, const char* type, bool guarded) {
      return Json{{"source_slide", n}, {"page_type", type}, {"protected", guarded}};
    };
    return Json{{"enforced", enforced},
                {"policy", {{"source_order", "nondecreasing"}, {"repeat_content_pages", true}, {"locked_source_pages", {4}}}},
                {"source_pages", Json::array({source(1, "cover", true), source(2, "content", false),
                                              source(3, "content", true), source(4, "content", false)})},
                {"protected_pages", Json::array({Json{{"source_slide", 1}}, Json{{"source_slide", 3}}})}};
  };
  // Builds an outline that holds only source slide numbers, which is all the order check needs.
  auto pages = [](std::initializer_list<int> sources) {
    Json outline = Json::array();
    for (int n : sources) outline.push_back({{"source_slide", n}});
    return outline;
  };
  const struct {
    Json request;
    QaStatus order;
    std::string detail;
  } contracted[] = {
      {clone_request(pages({1, 2, 2}), {{"template_contract", contract(true)}}), QaStatus::Passed,
       "源页序符合模板合同（非递减，仅未保护的正文页重复），覆盖 3 页"},
      {clone_request(pages({1, 1, 2}), {{"template_contract", contract(true)}}), QaStatus::Failed,
       "第 2 页 source_slide 1 重复，模板合同只允许未保护的正文页重复"},
      {clone_request(pages({1, 3, 3}), {{"template_contract", contract(true)}}), QaStatus::Failed,
       "第 3 页 source_slide 3 重复，模板合同只允许未保护的正文页重复"},
      {clone_request(pages({1, 4, 4}), {{"template_contract", contract(true)}}), QaStatus::Failed,
       "第 3 页 source_slide 4 重复，模板合同只允许未保护的正文页重复"},
      {clone_request(pages({1, 2, 1}), {{"template_contract", contract(true)}}), QaStatus::Failed,
       "第 3 页 source_slide 1 必须按模板合同非递减"},
      {clone_request(pages({1, 2, 2}), {{"template_contract", contract(false)}}), QaStatus::Failed,
       "第 3 页 source_slide 2 必须严格递增"},
  };
  // All cases use the same three-slide deck, so each outline has three pages and no case can fail
  // on the page count instead. The same 1, 2, 2 passes under an enforced contract and fails when
  // it is not enforced, where the strict rule applies again.
  for (const auto& c : contracted) {
    const QaStep s = step(evaluate("required", c.request, three, {}), "source_page_order");
    EXPECT_EQ(s.status, c.order) << c.request["outline"].dump();
    EXPECT_EQ(s.detail, c.detail);
  }

  // Slides 2, 3 and 6 are the ones the check can report. Slide 5, typed "Divider", and the entry
  // without a source_index appear in neither result below.
  const Json profile{{"source_slides", Json::array({Json{{"source_index", 2}, {"page_type", "agenda"}},
                                                    Json{{"source_index", 3}, {"page_type", "section"}},
                                                    Json{{"source_index", 5}, {"page_type", "Divider"}},
                                                    Json{{"source_index", 6}, {"page_type", "chapter"}},
                                                    Json{{"page_type", "toc"}}})}};
  const Json roles = clone_request(Json::array({Json{{"source_slide", 1}}, Json{{"source_slide", 3}}}),
                                   {{"template_profile", profile},
                                    {"dropped_source_slides", Json::array({Json{{"source_slide", 2}, {"reason", "  "}},
                                                                           Json{{"source_slide", 6}, {"reason", "合并"}}})}});
  // Slide 3 is kept and slide 6 was dropped with a reason, so neither is reported. The reason for
  // slide 2 is only spaces, which counts as none, so the agenda page is the one left over.
  const QaStep r = step(evaluate("required", roles, document, {}), "page_roles");
  EXPECT_EQ(r.status, QaStatus::NeedsFix);
  EXPECT_EQ(r.detail, "clone 成稿缺少目录（模板第 2 页）页，且删页清单没有给出理由");
  const QaStep none = step(evaluate("required", clone_request(Json::array()), document, {}), "page_roles");
  // Without page types the check cannot tell whether a page was lost, so it reports not run
  // instead of passing.
  EXPECT_EQ(none.status, QaStatus::NotRun);
  EXPECT_EQ(none.detail, "未提供带页型的 TemplateProfile，无法核对目录页和章节页");
  // An outline that is not an array keeps nothing present; only excused slides pass.
  const QaStep not_array = step(evaluate("required", clone_request("x", {{"template_profile", profile}}), document, {}), "page_roles");
  // This request has no list of dropped slides either, so slide 6 is no longer excused and is
  // reported with 2 and 3.
  EXPECT_EQ(not_array.detail, "clone 成稿缺少目录（模板第 2 页）、章节（模板第 3 页）、章节（模板第 6 页）页，且删页清单没有给出理由");
}

TEST(QaGate, PlaceholderRenderFontAndHostSteps) {
  const auto document = deck_of({"One", "TODO"});
  // The evidence mixes good and bad results so that one report shows each step judged by its own
  // field: the PDF count matches the two slides, and the PNG count does not.
  QaEvidence evidence;
  evidence.pdf_pages = 2;
  evidence.png_pages = 3;
  evidence.geometric_status = QaStatus::NeedsFix;
  evidence.missing_fonts = std::vector<std::string>{"PingFang SC", "Inter"};
  evidence.visual_status = QaStatus::Passed;
  evidence.repair_dialog = RepairDialog::Shown;
  const QaGateReport report = evaluate("required", Json::object(), document, evidence);
  EXPECT_EQ(step(report, "placeholder_residue").status, QaStatus::NeedsFix);
  // The detail carries the slide number and the text slot with its replacement key, so the
  // leftover text can be replaced without searching the slide again.
  EXPECT_EQ(step(report, "placeholder_residue").detail,
            R"(第 2 页有占位符残留，当前文本槽：[{"replacement_key":"@shape:2/p:1","text":"TODO","residuals":["TODO"]}])");
  EXPECT_EQ(step(report, "pdf_render").detail, "PDF 2 页，与 PPTX 一致");
  EXPECT_EQ(step(report, "png_render").status, QaStatus::Failed);
  EXPECT_EQ(step(report, "png_render").detail, "PNG 3 页，PPTX 2 页");
  // The evidence gives this step a status and nothing else, so the detail is the general wording
  // for that status.
  EXPECT_EQ(step(report, "geometric_qa").detail, "需要修复");
  EXPECT_EQ(step(report, "font_audit").detail, "缺失字体：PingFang SC, Inter");
  EXPECT_EQ(step(report, "visual_qa").detail, "通过");
  EXPECT_EQ(step(report, "host_repair_dialog").status, QaStatus::Failed);
  // A failed step outweighs the ones that only need a fix, whatever their order.
  EXPECT_EQ(report.status, QaStatus::Failed);

  QaEvidence unavailable;
  unavailable.not_run_reason = "缺 pptx→PDF 转换器";
  // An empty list says that the font audit ran and found nothing missing. That differs from
  // leaving the field unset, which says nothing about fonts.
  unavailable.missing_fonts = std::vector<std::string>{};
  const QaGateReport r2 = evaluate("required", Json::object(), document, unavailable);
  EXPECT_EQ(step(r2, "pdf_render").status, QaStatus::NotRun);
  EXPECT_EQ(step(r2, "png_render").detail, "缺 pptx→PDF 转换器");
  EXPECT_EQ(step(r2, "font_audit").detail, "未发现缺失字体");
  QaEvidence failed;
  failed.render_error = "soffice 转换失败：x";
  // When both are set the error wins: a conversion that was tried and failed is a failure, not a
  // step that has not run.
  failed.not_run_reason = "ignored";
  EXPECT_EQ(step(evaluate("required", Json::object(), document, failed), "pdf_render").status, QaStatus::Failed);
}

TEST(QaGate, PngPagesWithoutInkWhereTheSlideHasText) {
  // Page counts match in every case; what differs is which pages rendered without any ink.
  struct Case {
    std::vector<std::string> texts;
    std::vector<uint64_t> inkless;
    QaStatus status;
    std::string detail;
  } cases[] = {
      {{"One", "Two"}, {}, QaStatus::Passed, "PNG 2 页，与 PPTX 一致"},
      {{"One", "Two"}, {2}, QaStatus::Failed, "PNG 第 2 页渲染为空白，但 PPTX 该页有文字"},
      {{"One", "Two"}, {1, 2}, QaStatus::Failed, "PNG 第 1, 2 页渲染为空白，但 PPTX 该页有文字"},
      {{"One", ""}, {2}, QaStatus::Passed, "PNG 2 页，与 PPTX 一致"},
  };
  for (const auto& c : cases) {
    QaEvidence evidence;
    evidence.pdf_pages = 2;
    evidence.png_pages = 2;
    // Page numbers start at 1. A page without ink fails only when its slide has text, so the empty
    // second slide in the last case passes.
    evidence.inkless_pages = c.inkless;
    const QaGateReport report = evaluate("required", Json::object(), deck_of(c.texts), evidence);
    // Missing ink is held against the PNG step alone. The PDF step still passes on its page count.
    EXPECT_EQ(step(report, "pdf_render").status, QaStatus::Passed);
    EXPECT_EQ(step(report, "png_render").status, c.status) << c.detail;
    EXPECT_EQ(step(report, "png_render").detail, c.detail);
  }
}

TEST(QaGate, FoldingNextStepAndRunState) {
  // Gives the statuses the gate's ids in the gate's order and stops at the end of the list, so a
  // short list makes a report with only the first steps. It must not hold more than the eleven
  // ids.
  auto steps_of = [](std::vector<QaStatus> statuses) {
    std::vector<QaStep> steps;
    const char* ids[] = {"page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue",
                         "pdf_render", "png_render", "geometric_qa", "font_audit", "visual_qa", "host_repair_dialog"};
    for (std::size_t i = 0; i < statuses.size(); ++i) steps.push_back(QaStep{ids[i], statuses[i], "d", {}});
    return steps;
  };
  using S = QaStatus;
  // No steps at all means not run, so an empty report cannot pass.
  EXPECT_EQ(aggregate({}), S::NotRun);
  // From strongest to weakest the order is failed, needs fix, not run, passed. A pass needs every
  // step to have passed.
  EXPECT_EQ(aggregate(steps_of({S::Passed, S::NotRun, S::NeedsFix})), S::NeedsFix);
  EXPECT_EQ(aggregate(steps_of({S::Failed, S::NeedsFix})), S::Failed);
  EXPECT_EQ(aggregate(steps_of({S::Passed, S::Passed})), S::Passed);

  struct Case {
    std::vector<QaStatus> statuses;
    std::string_view next;
  } cases[] = {{std::vector<QaStatus>(11, S::Passed), "done"},
               {{S::Passed, S::Passed, S::Passed, S::NeedsFix}, "page_roles"},
               {{S::Passed, S::Passed, S::Passed, S::Passed, S::Passed, S::NotRun}, "inspect_deck"},
               {{S::Passed, S::Failed}, "pptx_package"},
               {{S::Passed, S::Passed, S::Passed, S::Passed, S::Passed, S::Passed, S::Passed, S::Passed, S::Failed}, "inspect_deck"}};
  // The first step that has not passed decides. An early one is named by its own id, but
  // pdf_render and font_audit, sixth and ninth in the list, both lead to "inspect_deck", and with
  // none open the answer is "done".
  for (const auto& c : cases) {
    QaGateReport report{"required", steps_of(c.statuses), aggregate(steps_of(c.statuses))};
    EXPECT_EQ(next_agent_step(report), c.next);
  }

  oxv::testing::TempHome home;
  const stdfs::path deck = home.root() / "deck.pptx";
  // The deck must exist on disk, because the run state takes the hash and the canvas from the file
  // at that path, not from the report.
  pptx_test::write_file(deck, pptx_test::deck_bytes({"A"}));
  QaGateReport accepted{"required", steps_of(std::vector<QaStatus>(11, S::Passed)), S::Passed};
  const Json pages = Json::array({Json{{"page", 1}}});
  const Json state = run_state_with_pages(accepted, deck, home.root() / "deck.resolved.json", pages);
  const std::string sha = *oxv::crypto::sha256_file_hex(deck);
  // Compares the whole state as text, so an added, missing or renamed key fails as well as a wrong
  // value. The hash must appear twice, as the artifact revision and beside the path.
  EXPECT_EQ(oxv::json::compact(state),
            oxv::json::compact(Json{{"schema", "oxvantis.ppt_run_state.v1"}, {"phase", "accepted"}, {"qa_status", "passed"},
                                    {"qa_accepted", true}, {"next_step", "done"},
                                    {"completed_steps", Json::array({"page_ir_contract", "pptx_package", "source_page_order", "page_roles",
                                                                     "placeholder_residue", "pdf_render", "png_render", "geometric_qa",
                                                                     "font_audit", "visual_qa", "host_repair_dialog"})},
                                    {"open_steps", Json::array()}, {"pages", pages}, {"artifact_revision", sha},
                                    {"canvas_emu", Json::array({12192000, 6858000})},
                                    {"artifacts", {{"pptx", deck.string()}, {"pptx_sha256", sha},
                                                   {"resolved", (home.root() / "deck.resolved.json").string()}}}}));
  EXPECT_EQ(accepted.to_value()["claim"], "已验收通过");
  const Json missing = run_state_with_pages(accepted, home.root() / "none.pptx", "r.json", Json::array());
  // With no file to read, the hash and canvas keys stay present with null values, even though the
  // report itself is accepted. A reader must check for null before using them.
  EXPECT_TRUE(missing["artifact_revision"].is_null());
  EXPECT_TRUE(missing["canvas_emu"].is_null());
  EXPECT_TRUE(missing["artifacts"]["pptx_sha256"].is_null());
}

TEST(LibreOffice, QaGateOnACreatedDeck) {
  oxv::testing::TempHome home;
  // Both programs are needed, one to make the PDF and the other to make the PNG pages. Without
  // either, the test returns before it checks anything.
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils")) return;
  // The PageIR pages repeat the two outline titles in the same order, so the contract step can
  // pass and leave rendering as the real subject.
  const Json request{{"outline", Json::array({Json{{"page_type", "cover"}, {"title", "季度回顾"}},
                                              Json{{"page_type", "content"}, {"title", "Numbers"}, {"bullets", {"Revenue up", "Costs flat"}}}})},
                     {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({page_ir_title("季度回顾"), page_ir_title("Numbers")})}}}};
  const stdfs::path deck = home.root() / "created.pptx";
  auto created = pptx_gen::engine::create_deck(request, deck);
  ASSERT_TRUE(created) << created.error();
  const QaEvidence evidence = evidence_from_local_render(deck, home.root() / "render");
  // The two fields are checked before the page counts so that a failed or skipped render stops the
  // test with its own message, not with an empty count.
  ASSERT_FALSE(evidence.render_error) << *evidence.render_error;
  ASSERT_FALSE(evidence.not_run_reason) << *evidence.not_run_reason;
  EXPECT_EQ(evidence.pdf_pages, 2u);
  EXPECT_EQ(evidence.png_pages, 2u);
  auto document = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(document);
  const QaGateReport report = evaluate("required", request, *document, evidence);
  // Covers the steps up to font_audit. The last two, visual_qa and host_repair_dialog, need
  // evidence that a local render does not supply.
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(report.steps[i].status, QaStatus::Passed) << report.steps[i].id << ": " << report.steps[i].detail;
  EXPECT_TRUE(step(report, "geometric_qa").detail.ends_with("与 PPTX 画布比例一致，2 页尺寸一致；此项不代替文字重叠检查"));
  // Those two steps leave the report at not run even though rendering went well, so a rendered
  // deck is not yet an accepted one. The first open step is visual_qa, which gives "inspect_deck"
  // below.
  EXPECT_EQ(report.status, QaStatus::NotRun);
  EXPECT_EQ(next_agent_step(report), "inspect_deck");
}

}  // namespace
