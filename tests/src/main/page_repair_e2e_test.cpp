// Page repair on a deck the real program made: `oxvantis --headless` creates a six-page Page IR deck
// through the "office_job" command (a picture, a native chart with notes, a table, a title and a table
// cell left at "待补充") under the "best_effort" QA gate, which renders it once; its run state marks the
// two placeholder pages. In process on that deck: the resume check before the repair, the placeholder
// repair (the two pages replaced, every other part byte for byte), the run-state bookkeeping that
// demands an inspection and the resume check after it, a rebuild of the chart page with new text and
// data (unzip -t, openpyxl, every other slide as it was), one render of the result (pdftotext) and the
// visual diff against the program's own render. Then a deck run of the program, driven by the scripted
// gateway, on a deck whose marked page was repaired after the run that made it: the run resumes from the
// run state the repair left, refreshed against the current file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "deck_render/render.h"
#include "deck_render/visual_diff.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_repair/inspect_merge.h"
#include "pptx_gen/page_repair/plan.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/run_state.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "common/fs.h"
#include "office_engine/deck_sidecars.h"
#include "office_store/sidecar_ledger.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
namespace page_repair = pptx_gen::page_repair;

// Debian's own interpreter, which has python3-openpyxl, not whichever python3 comes first on PATH.
constexpr const char* kPrDebianPython = "/usr/bin/python3";

Json pr_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json pr_text(const std::string& id, const std::string& text, const Json& bounds, const std::string& role) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", bounds}, {"text", text},
          {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 18}, {"color", "#1F2937"}}}};
}

Json pr_chart(const std::string& title, const std::string& series, Json values) {
  return {{"type", "column"}, {"title", title}, {"categories", {"一季度", "二季度", "三季度"}},
          {"series", {{{"name", series}, {"values", std::move(values)}}}}};
}

Json pr_chart_page(const std::string& title, const Json& chart) {
  return {{"elements", {pr_text("title", title, pr_box(60, 40, 840, 70), "title"),
                        {{"id", "bars"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", pr_box(60, 130, 840, 360)},
                         {"chart", chart}}}}};
}

// Six pages, each drawn from Page IR: the cover's title and a cell of the table read "待补充".
Json pr_request(const fs::path& output, const fs::path& picture) {
  Json outline = Json::array(), pages = Json::array();
  const auto add = [&](const std::string& type, const std::string& title, Json elements, Json extra = Json::object()) {
    Json page = {{"page_type", type}, {"title", title}};
    for (auto it = extra.begin(); it != extra.end(); ++it) page[it.key()] = it.value();
    outline.push_back(std::move(page));
    pages.push_back({{"elements", std::move(elements)}});
  };
  add("cover", "待补充", {pr_text("title", "待补充", pr_box(60, 200, 840, 80), "title")});
  add("content", "现场照片",
      {pr_text("title", "现场照片", pr_box(60, 40, 840, 70), "title"),
       {{"id", "photo"}, {"kind", "image"}, {"overflow", "fail"}, {"bounds", pr_box(60, 130, 480, 360)},
        {"path", picture.string()}, {"fit", "contain"}},
       pr_text("caption", "新产线已投产", pr_box(580, 130, 320, 60), "body")});
  const Json chart_page = pr_chart_page("季度收入", pr_chart("季度收入", "计划", {12, 15, 9}));
  add("content", "季度收入", chart_page["elements"], {{"notes", "先讲收入再讲成本"}});
  add("content", "区域明细",
      {pr_text("title", "区域明细", pr_box(60, 40, 840, 70), "title"),
       {{"id", "regions"}, {"kind", "table"}, {"overflow", "fail"}, {"bounds", pr_box(60, 130, 840, 200)},
        {"rows", Json::array({Json::array({"区域", "收入"}), Json::array({"待补充", "40"}), Json::array({"华南", "35"})})}, {"style", {{"font_size", 16}}}}});
  add("content", "三个结论", {pr_text("title", "三个结论", pr_box(60, 40, 840, 70), "title"),
                              pr_text("body", "收入增长，成本下降，客户满意度提升", pr_box(60, 160, 840, 80), "body")});
  add("closing", "谢谢", {pr_text("title", "谢谢", pr_box(60, 200, 840, 80), "title")});
  return {{"save_path", output.string()}, {"qa_policy", "best_effort"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

Json pr_read_json(const fs::path& path) { return oxv::json::parse(pptx_test::read_file(path)).value_or(Json()); }

std::vector<std::string> pr_slide_xmls(const pptx_gen::PptxDocument& doc) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < doc.slides.size(); ++i) out.emplace_back(doc.slide_xml(i).value_or(""));
  return out;
}

// The parts that differ between two documents, added and removed ones included.
std::set<std::string> pr_changed_parts(const pptx_gen::PptxDocument& a, const pptx_gen::PptxDocument& b) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : a.parts)
    if (auto it = b.parts.find(name); it == b.parts.end() || it->second != bytes) out.insert(name);
  for (const auto& [name, bytes] : b.parts)
    if (!a.parts.contains(name)) out.insert(name);
  return out;
}

std::string pr_error(const oxv::Status& status) { return status ? std::string() : status.error(); }

// Needs LibreOffice, pdftoppm, pdftotext, unzip and python3-openpyxl; the suite holds the "libreoffice" lock.
TEST(LibreOffice, PageRepairOnADeckTheProgramMade) {
  for (auto [name, package] : {std::pair{"soffice", "libreoffice-impress-nogui"}, std::pair{"pdftoppm", "poppler-utils"},
                               std::pair{"pdftotext", "poppler-utils"}, std::pair{"unzip", "unzip"}})
    ASSERT_TRUE(oxv::process::find_in_path(name)) << name << " is missing: apt-get install " << package;
  HeadlessApp app;
  app.set_timeout(std::chrono::seconds(240));
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path picture = workspace / "photo.png";
  pptx_test::write_file(picture, pptx_test::solid_png(320, 240, 30, 90, 200));
  const fs::path deck = workspace / "review.pptx";

  // (a) The deck, its run state with one record per page, and the plan of the two placeholder pages.
  const Json created = app.ok("office_job", {{"action", "ppt_create"}, {"params", pr_request(deck, picture)}});
  ASSERT_TRUE(created.is_object());
  ASSERT_EQ(created["ok"], true) << created;
  ASSERT_EQ(created["slide_count"], 6) << created;
  Json run_state = pr_read_json(workspace / "review.run_state.json");
  const Json sidecar = pr_read_json(workspace / "review.resolved.json");
  Json request = sidecar.contains("resolved_params") ? sidecar["resolved_params"] : sidecar;
  auto opened = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(opened) << opened.error();
  pptx_gen::PptxDocument doc = std::move(*opened);
  ASSERT_EQ(run_state["pages"].size(), 6u) << run_state;
  for (std::size_t i = 0; i < 6; ++i) {
    const Json& record = run_state["pages"][i];
    EXPECT_EQ(record["edit_index"], i);
    EXPECT_EQ(record["page_xml_sha256"], page_repair::sha256_hex(doc.slide_xml(i).value_or(""))) << i;
    EXPECT_EQ(record["native_page_ir"], true) << i;
    EXPECT_EQ(record.value("page_ir_hash", "").size(), 64u) << i;
  }
  bool picture_part = false, notes_part = false;
  for (const auto& [name, bytes] : doc.parts) {
    picture_part |= name.starts_with("ppt/media/");
    notes_part |= name.starts_with("ppt/notesSlides/");
  }
  EXPECT_TRUE(picture_part);
  EXPECT_TRUE(notes_part);
  auto plan = page_repair::plan_page_repair(run_state);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<uint64_t> planned;
  for (const Json& entry : (*plan)["pages"]) {
    planned.push_back(entry["index"]);
    EXPECT_EQ(entry["repair_path"], "page_ir_rebuild") << entry;
  }
  ASSERT_EQ(planned, (std::vector<uint64_t>{0, 3})) << *plan << "\n" << run_state;
  EXPECT_EQ((*plan)["action"], "ppt_edit");

  // Before the repair: no structural op, no page outside the plan.
  EXPECT_EQ(pr_error(page_repair::authorize_resume_edit(run_state, doc, Json::array({{{"op", "add_slide"}}}))),
            "page_repair_structural: 续跑修复不能执行 add_slide");
  EXPECT_EQ(pr_error(page_repair::authorize_resume_edit(run_state, doc,
                                                        Json::array({{{"op", "set_object_text"}, {"index", 1}}}))),
            "page_repair_unauthorized: 第 2 页不在修复计划内");
  EXPECT_EQ(pr_error(page_repair::authorize_resume_edit(run_state, doc, Json::array({{{"op", "set_title"}, {"index", 3}}}))),
            "");

  // (b) The placeholder repair with replacements for the title and the table cell.
  request["outline"][0]["template_text_replacements"] = {{"待补充", "年度经营回顾"}};
  request["outline"][3]["template_text_replacements"] = {{"待补充", "华东"}};
  const pptx_gen::PptxDocument created_doc = doc;
  auto repaired = page_repair::repair_placeholder_pages(doc, run_state, request);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["repaired"], Json::parse(R"([{"page":1,"index":0,"replacements":1},{"page":4,"index":3,"replacements":1}])"))
      << *repaired;
  EXPECT_EQ((*repaired)["skipped"], Json::array());
  EXPECT_EQ(pr_changed_parts(created_doc, doc), (std::set<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide4.xml"}));
  for (std::size_t i : {0, 3}) {
    const std::string xml(doc.slide_xml(i).value_or(""));
    EXPECT_EQ(xml.find("待补充"), std::string::npos) << i;
    EXPECT_NE(xml.find(i == 0 ? "年度经营回顾" : "华东"), std::string::npos) << i;
  }
  ASSERT_TRUE(doc.save(deck));

  run_state = page_repair::note_repaired_slides(run_state, doc, {0, 3});
  page_repair::refresh_document_steps(run_state, doc, request);
  page_repair::reconcile_run_state(run_state);
  EXPECT_EQ(run_state["post_edit_inspection_required"], true);
  EXPECT_EQ(run_state["next_step"], "inspect_deck");
  EXPECT_EQ(run_state["qa_accepted"], false);
  for (std::size_t i : {0, 3}) EXPECT_EQ(run_state["pages"][i]["qa_status"], "not_run") << run_state["pages"][i];

  // After it: nothing but a batch of speaker notes until the deck is inspected again.
  const std::string not_ready = "page_repair_not_ready: 当前没有可编辑页，下一步是 inspect_deck，不能改幻灯片";
  const Json notes = {{"op", "set_notes"}, {"index", 2}, {"text", "x"}};
  const Json batches[] = {Json::array({{{"op", "set_object_text"}, {"index", 0}}}), Json::array({{{"op", "add_slide"}}}),
                          Json::array({{{"op", "repair_marked_pages"}}}),
                          Json::array({notes, {{"op", "set_title"}, {"index", 2}}}), Json::array()};
  for (const Json& batch : batches)
    EXPECT_EQ(pr_error(page_repair::authorize_resume_edit(run_state, doc, batch)), not_ready) << batch;
  EXPECT_EQ(pr_error(page_repair::authorize_resume_edit(run_state, doc, Json::array({notes}))), "");

  // (c) The chart page rebuilt with a new title and new data.
  const pptx_gen::PptxDocument repaired_doc = doc;
  const Json new_chart = pr_chart("调整后季度收入", "实际", {21, 8, 30});
  Json slide = request["outline"][2];
  slide["title"] = "调整后季度收入";
  auto rebuilt = pptx_gen::edit::apply_op(
      doc, {{"op", "rebuild_slide"}, {"index", 2}, {"slide", slide}, {"page_ir", pr_chart_page("调整后季度收入", new_chart)}});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  const std::vector<std::string> before_xml = pr_slide_xmls(repaired_doc), after_xml = pr_slide_xmls(doc);
  ASSERT_EQ(after_xml.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == 2) continue;
    EXPECT_EQ(after_xml[i], before_xml[i]) << "slide " << i + 1;
  }
  for (const std::string& name : pr_changed_parts(repaired_doc, doc)) {
    const bool expected = name == "ppt/slides/slide3.xml" || name == "ppt/slides/_rels/slide3.xml.rels" ||
                          name == "[Content_Types].xml" || name.starts_with("ppt/charts/") ||
                          name.starts_with("ppt/embeddings/") || name.starts_with("ppt/notesSlides/");
    EXPECT_TRUE(expected) << name << " changed";
  }
  std::vector<std::string> old_chart_parts, workbooks;
  for (const auto& [name, bytes] : repaired_doc.parts)
    if ((name.starts_with("ppt/charts/") || name.starts_with("ppt/embeddings/")) && !doc.parts.contains(name))
      old_chart_parts.push_back(name);
  for (const auto& [name, bytes] : doc.parts)
    if (name.starts_with("ppt/embeddings/") && name.ends_with(".xlsx")) workbooks.push_back(name);
  EXPECT_FALSE(old_chart_parts.empty()) << "the old chart and its workbook are gone";
  ASSERT_EQ(workbooks.size(), 1u);
  ASSERT_TRUE(doc.save(deck));
  pptx_test::run({"unzip", "-t", deck.string()});

  const fs::path book = app.home().root() / "book.xlsx";
  pptx_test::write_file(book, *doc.part_bytes(workbooks[0]));
  const std::string cells =
      pptx_test::run({kPrDebianPython, "-c",
                      "import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
                      "print([[c.value for c in row] for row in ws.iter_rows()])",
                      book.string()})
          .out;
  for (const char* expected : {"'实际'", "['一季度', 21]", "['二季度', 8]", "['三季度', 30]"})
    EXPECT_NE(cells.find(expected), std::string::npos) << expected << " in " << cells << " (apt-get install python3-openpyxl)";

  // (d) One render of the result, made as the gate makes its pages (drawn at the review's resolution,
  // scaled to 72 dpi): the new texts in the PDF, and the pages beside the program's render.
  const fs::path after_dir = app.home().root() / "after";
  auto rendered = deck_render::render_deck_to_pngs(
      deck, after_dir,
      {.dpi = 72, .montage_tile_width = 320, .montage = false, .draw_dpi = deck_render::kReviewRenderDpi});
  ASSERT_TRUE(rendered) << rendered.error().message;
  ASSERT_EQ(rendered->pages.size(), 6u);
  const std::string pdf_text = pptx_test::run({"pdftotext", rendered->pdf.string(), "-"}).out;
  for (const char* expected : {"年度经营回顾", "华东", "调整后季度收入", "谢谢"})
    EXPECT_NE(pdf_text.find(expected), std::string::npos) << expected << "\n" << pdf_text;
  EXPECT_EQ(pdf_text.find("待补充"), std::string::npos) << pdf_text;

  const std::vector<fs::path> baseline = deck_render::collect_sorted_pngs(workspace / "review.qa" / "pages");
  ASSERT_EQ(baseline.size(), 6u);
  // One table cell rewritten changes under 0.1% of a 72 DPI page; an unchanged page renders the same.
  const fs::path diff_dir = app.home().root() / "diff";
  auto diff = deck_render::visual_diff::compare_pages(rendered->pages, baseline, std::nullopt, 0.0002, diff_dir, 16);
  ASSERT_TRUE(diff) << diff.error();
  ASSERT_EQ((*diff)["pages"].size(), 6u) << *diff;
  for (std::size_t i = 0; i < 6; ++i) {
    const bool changed = i == 0 || i == 2 || i == 3;
    EXPECT_EQ((*diff)["pages"][i]["status"], changed ? "changed" : "within_threshold") << (*diff)["pages"][i];
    auto image = deck_render::visual_diff::load_page_image(diff_dir / ("page-" + std::to_string(i + 1) + ".diff.png"));
    EXPECT_TRUE(image) << i << ": " << (image ? "" : image.error());
  }
  EXPECT_TRUE(fs::is_regular_file(diff_dir / "visual-diff.json"));

  // (e) Reviews of this render merged into the run state, bound to the deck's digest as saved.
  const std::string digest = page_repair::sha256_hex(pptx_test::read_file(deck));
  run_state["artifacts"]["pptx_sha256"] = digest;
  const fs::path state_path = workspace / "review.run_state.json";
  ASSERT_TRUE(oxv::fs::write_file_atomic(state_path, oxv::json::pretty(run_state)));
  Json slide_pngs = Json::array();
  for (const fs::path& png : rendered->pages) slide_pngs.push_back(png.string());
  Json review{{"status", "inspected"},
              {"pptx_sha256", digest},
              {"evidence_verified", true},
              {"summary", {{"inspection_complete", false}}},
              {"inspected_pages", {1, 2}},
              {"pdf_path", rendered->pdf.string()},
              {"slide_pngs", slide_pngs}};
  ASSERT_TRUE(page_repair::persist_inspect_merge(deck, review));
  Json merged = pr_read_json(state_path);
  const Json completed = merged["completed_steps"];
  for (const char* step : {"pdf_render", "png_render", "geometric_qa"})
    EXPECT_EQ(page_repair::step_status(completed, merged["open_steps"], step), "passed") << step << merged;
  EXPECT_EQ(page_repair::step_status(completed, merged["open_steps"], "host_repair_dialog"), "not_run");
  EXPECT_EQ(merged["pages"][0]["qa_status"], "not_run") << "an incomplete review judges no page";

  review["summary"] = {{"inspection_complete", true},
                       {"fixable_pages", {{{"page", 3}, {"verdict", "warn"}, {"severity", "medium"}, {"issues", {"图例遮挡"}}}}}};
  review["inspected_pages"] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(page_repair::persist_inspect_merge(deck, review));
  merged = pr_read_json(state_path);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(merged["pages"][i]["qa_status"], i == 2 ? "needs_fix" : "passed") << merged["pages"][i];
  EXPECT_EQ(merged["next_step"], "ppt_edit");
  EXPECT_EQ(merged["post_edit_inspection_required"], false);

  const std::string kept = pptx_test::read_file(state_path);
  review["pptx_sha256"] = std::string(64, 'e');
  EXPECT_FALSE(page_repair::persist_inspect_merge(deck, review)) << "a review of other bytes";
  EXPECT_EQ(pptx_test::read_file(state_path), kept);

  // (f) The same deck imported for native edits: the program's "inspect_ppt" reports the manifest rebuilt
  // from its bytes, and a verified review of the version is accepted into the version's run state; the
  // host (LibreOffice) then opens the version's bytes, and the deck is accepted.
  auto imported = pptx_gen::native_edit::open_existing(deck, app.home().root() / "native");
  ASSERT_TRUE(imported) << imported.error();
  const std::string version = (*imported)["output_path"];
  const Json native_inspected = app.ok("office_job", {{"action", "inspect_ppt"}, {"params", {{"target", version}}}});
  EXPECT_EQ(native_inspected["data"]["slide_object_manifest"], (*imported)["resolved_params"]["slide_object_manifest"]);
  review["pptx_sha256"] = (*imported)["output_sha256"];
  review["summary"]["fixable_pages"] = Json::array();
  ASSERT_TRUE(page_repair::persist_inspect_merge(version, review));
  const Json native_state = pr_read_json((*imported)["run_state_path"].get<std::string>());
  EXPECT_EQ(native_state["visual_accepted"], true) << native_state;
  EXPECT_EQ(native_state["host_check"]["status"], "passed") << native_state["host_check"];
  EXPECT_EQ(native_state["host_check"]["pptx_sha256"], (*imported)["output_sha256"]);
  EXPECT_EQ(native_state["next_step"], "done");
  EXPECT_EQ(native_state["qa_accepted"], true);
  EXPECT_EQ(native_state["pages"][5]["screenshot"], slide_pngs[5]);
}

namespace script = oxv::testing::gateway_script;

// Three Page IR pages; the cover's title reads "待补充".
Json pr_run_page_ir() {
  Json pages = Json::array();
  for (const char* title : {"待补充", "季度收入", "谢谢"})
    pages.push_back({{"elements", Json::array({pr_text("title", title, pr_box(60, 200, 840, 80), "title")})}});
  return {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}};
}

// The system message of a model request that holds the deck's resume point, parsed; null when none does.
Json pr_resume_point(const Json& body) {
  static constexpr std::string_view kHead = "# 当前 PPT 续作断点（来自当前文件，不是历史回复）\n";
  for (const Json& message : body["messages"]) {
    const Json content = message.value("content", Json());
    if (message.value("role", "") != "system" || !content.is_string()) continue;
    const std::string& text = content.get_ref<const std::string&>();
    if (!text.starts_with(kHead)) continue;
    const std::string rest = text.substr(kHead.size());
    return oxv::json::parse(rest.substr(0, rest.find('\n'))).value_or(Json());
  }
  return nullptr;
}

// Needs LibreOffice and pdftoppm (the deck is rendered once for its QA gate); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, DeckRunFollowsTheRepairedRunState) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  const std::string resume = "继续，按修复后的断点把这份演示文稿做完";
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"待补充"},{"title":"季度收入"},{"page_type":"closing","title":"谢谢"}])");
  // The resumed run's answers only serve requests that carry its prompt; the first run's come after them.
  Json resumed = script::text_stream({"先审校当前文件"});
  resumed["body_contains"] = resume;
  resumed["times"] = 10;
  Json finished = script::text_stream({"演示已完成"});
  finished["times"] = 10;
  const Json replies = Json::array(
      {resumed,
       script::tool_call("p1", "ppt_preflight", {{"page_ir", pr_run_page_ir()}, {"expected_pages", 3}}),
       script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                              {"params", {{"qa_policy", "best_effort"}, {"save_path", "deck.pptx"},
                                                          {"outline", outline}, {"page_ir", pr_run_page_ir()}}}}),
       script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", (workspace / "deck.pptx").string()}}}}),
       finished});
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", "/api/oxvantis/model-catalog"}, {"json", script::one_model_catalog()}, {"times", 100}});
  const fs::path script_path = home.root() / "script.json", record = home.root() / "requests.jsonl";
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(),
                                     "http://127.0.0.1:" + std::to_string(catalog.port()) + "/api/oxvantis/model-catalog",
                                     "tok-page-repair-E2E-7");
  HeadlessApp app(options);
  app.set_timeout(std::chrono::seconds(240));
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}}).value("id", "");
  ASSERT_FALSE(session.empty());
  const auto run = [&](const std::string& prompt) {
    const std::string run_id = app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session}}).value("run_id", "");
    return app.done_approving(run_id, app.continuing_checkpoints(run_id, session));
  };
  ASSERT_TRUE(run("帮我做一份 3 页的演示文稿").is_object());

  // The repair through the program's own deck editor: the cover's title replaced, the deck saved, its
  // run state and resolved sidecar written and noted by the program (a run state written by another
  // process, this test's among them, proves nothing to the program).
  const fs::path deck = workspace / "deck.pptx";
  const fs::path state_path = office_engine::run_state_path(deck), resolved_path = office_engine::resolved_sidecar_path(deck);
  Json run_state = pr_read_json(state_path), resolved = pr_read_json(resolved_path);
  ASSERT_EQ(run_state["pages"].size(), 3u) << run_state;
  ASSERT_EQ(run_state["next_step"], "placeholder_residue") << run_state;
  Json request = resolved.contains("resolved_params") ? resolved["resolved_params"] : resolved;
  request["outline"][0]["template_text_replacements"] = {{"待补充", "年度经营回顾"}};
  const Json edited = app.ok("office_job", {{"action", "ppt_edit"},
                                            {"sessionId", session},
                                            {"params", {{"target", deck.string()},
                                                        {"ops", Json::array({Json{{"op", "repair_marked_pages"}}})},
                                                        {"resolved_params", request}}}});
  ASSERT_EQ(edited["ok"], true) << edited;
  const std::string sha = page_repair::sha256_hex(oxv::testing::read_file(deck));
  const Json refreshed = pr_read_json(state_path);
  ASSERT_EQ(refreshed["artifacts"]["pptx_sha256"], sha) << refreshed;
  ASSERT_EQ(refreshed["next_step"], "inspect_deck") << refreshed;
  ASSERT_EQ(refreshed["post_edit_inspection_required"], true);
  ASSERT_NE(refreshed["open_steps"], run_state["open_steps"]) << "the placeholder step is closed";

  const std::size_t before = oxv::testing::recorded_requests(record).size();
  ASSERT_TRUE(run(resume).is_object());
  const auto requests = oxv::testing::recorded_requests(record);
  ASSERT_GT(requests.size(), before);
  const Json body = oxv::json::parse(requests[before]["body"].get<std::string>()).value_or(Json());
  ASSERT_NE(body.dump().find(resume), std::string::npos);
  // The first request of the resumed run hands the model the run state of the current file as the run
  // refreshed it: the inspection next, no placeholder left, the repaired page waiting for its verdict.
  const Json point = pr_resume_point(body);
  ASSERT_TRUE(point.is_object()) << "no resume point in the first request";
  EXPECT_EQ(point["pptx_sha256"], sha);
  EXPECT_EQ(point["next_step"], "inspect_deck");
  EXPECT_EQ(point["qa_accepted"], false);
  EXPECT_EQ(point["current_text_residue"], Json::array());
  EXPECT_EQ(point["open_steps"], refreshed["open_steps"]);
  EXPECT_EQ(point["pages"], refreshed["pages"]);
  EXPECT_EQ(point["pages"][0]["qa_status"], "not_run") << point["pages"][0];
}

}  // namespace
