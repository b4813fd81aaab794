// Decks on a user template through "office_job" of `oxvantis --headless`, the template being one that
// LibreOffice wrote (.pptx and .potx) and that lies in the office template library: a brand deck of eight
// pages on each (a chart, a paginating table, a picture; strict mode with body placeholders; the corner
// picture of the template's content layout on every page of that layout)
// and a clone deck under the "required" gate with a supplied contract, slot replacements, a body, a
// repeated content page and a dropped one with its reason. Each deck reopens sound, keeps the template's
// masters, layouts and theme byte for byte, renders to one inked page per slide with its new texts and
// not the template's prompts; the clone deck's flat ODP export keeps the template's speaker notes. And an
// agent run asked for "6 页" on a five-page template of 10 inches, through the scripted gateway: the
// preflight and the deck repeat the template's content page, the QA gate passes the clone road's
// rescaled canvas and the repeat the template contract allows, and after a clean review the deck is
// accepted under "required".
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>

#include "common/crypto.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/pptx_test_sound.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template_contract/derive.h"
#include "support/headless.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace six = six_slide_template;
using oxv::Json;
using oxv::testing::HeadlessApp;

constexpr int64_t kTdeW = 12192000, kTdeH = 6858000;

struct TdeTools {
  std::string pdftoppm, pdftotext;
  bool ok = false;
  TdeTools() {
    auto a = pptx_test::program("pdftoppm", "poppler-utils");
    auto b = pptx_test::program("pdftotext", "poppler-utils");
    ok = a && b;
    if (ok) pdftoppm = *a, pdftotext = *b;
  }
};

// The PDF the QA gate rendered beside the deck: one inked page per slide; its text with runs of white
// space made single spaces.
std::string tde_rendered_text(const TdeTools& tools, const fs::path& render_dir, std::size_t slides,
                              const fs::path& scratch) {
  fs::path pdf;
  for (const auto& entry : fs::recursive_directory_iterator(render_dir))
    if (entry.path().extension() == ".pdf") pdf = entry.path();
  EXPECT_FALSE(pdf.empty()) << "no PDF in " << render_dir;
  if (pdf.empty()) return {};
  const auto pages = pptx_test::pdf_pages(tools.pdftoppm, pdf, scratch);
  EXPECT_EQ(pages.size(), slides);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto image = pptx_test::read_ppm(pptx_test::read_file(pages[i]));
    EXPECT_TRUE(image && pptx_test::ink_share(*image) > 0.005) << "page " << i + 1 << " renders blank";
  }
  return std::regex_replace(pptx_test::run({tools.pdftotext, pdf.string(), "-"}).out, std::regex("\\s+"), " ");
}

// The template's masters, layouts and theme are in the deck as the loaded bundle holds them.
void tde_expect_template_parts(const pptx_gen::PptxDocument& deck, const fs::path& tpl, bool clone) {
  pptx_gen::tmpl::TemplateOptions options;
  options.clone_slides = clone;
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(tpl.string(), options, kTdeW, kTdeH);
  ASSERT_TRUE(bundle) << bundle.error();
  std::size_t compared = 0;
  for (const auto& [name, bytes] : bundle->parts) {
    if (!name.starts_with("ppt/slideMasters/") && !name.starts_with("ppt/slideLayouts/") && !name.starts_with("ppt/theme/"))
      continue;
    if (name.find("/_rels/") != std::string::npos) continue;
    ASSERT_TRUE(deck.parts.contains(name)) << name;
    EXPECT_TRUE(deck.parts.at(name) == bytes) << name << " differs from the template's";
    ++compared;
  }
  EXPECT_GE(compared, 14u);  // one master, twelve layouts, a theme
}

// The image parts a slide's relationships name, by relationship id.
std::map<std::string, std::string> tde_images_of(const pptx_gen::PptxDocument& doc, const std::string& slide) {
  std::map<std::string, std::string> out;
  const auto rels = doc.part_text(pptx_gen::rels_part_for(slide));
  if (!rels) return out;
  for (const auto& rel : pptx_gen::parse_rels(*rels))
    if (rel.kind() == "image" && !rel.external)
      if (auto part = pptx_gen::resolve_target(slide, rel.target)) out[rel.id] = *part;
  return out;
}

Json tde_brand_params(const fs::path& out, const std::string& tpl, const std::string& mode, const fs::path& picture) {
  Json table = {{"headers", {"园区", "季度", "用电（万千瓦时）", "说明"}}, {"rows", Json::array()}};
  for (int r = 0; r < 14; ++r)
    table["rows"].push_back({"园区 " + std::to_string(r + 1), "Q" + std::to_string(r % 4 + 1), std::to_string(300 + r),
                             "峰谷电价调整后的用电变化"});
  Json chart = {{"type", "column"}, {"title", "季度能耗"}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                {"series", {{{"name", "能耗"}, {"values", {120, 112, 98, 91}}}}}};
  Json outline = Json::array({
      {{"page_type", "cover"}, {"title", "园区数字化年度汇报"}, {"subtitle", "2026 年度"}},
      {{"page_type", "agenda"}, {"title", "汇报目录"}, {"bullets", {"能耗趋势", "园区明细", "现场照片"}}},
      {{"page_type", "content"}, {"title", "能耗逐季下降"}, {"chart", chart}},
      {{"page_type", "data-report"}, {"title", "各园区用电明细"}, {"table", table}},
      {{"page_type", "content"}, {"title", "智慧路灯现场"}, {"visual", {{"path", picture.string()}, {"caption", "东区试点"}}}},
      {{"page_type", "section"}, {"title", "下一阶段计划"}},
      {{"page_type", "closing"}, {"title", "感谢聆听"}},
  });
  return {{"save_path", out.string()}, {"qa_policy", "best_effort"}, {"allow_table_pagination", true},
          {"outline", outline}, {"template", {{"path", tpl}, {"mode", mode}, {"content_layout", "Title, Content"}}}};
}

}  // namespace

TEST(LibreOffice, BrandDecksOnTheTemplateLibreOfficeWrote) {
  HeadlessApp app;
  TdeTools tools;
  const auto made = six::made(app.home());
  ASSERT_TRUE(tools.ok && fs::exists(made.pptx) && fs::exists(made.potx));
  app.set_timeout(std::chrono::seconds(300));
  const fs::path library = app.home().app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  fs::copy_file(made.potx, library / "six.potx");
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path picture = workspace / "street.png";
  pptx_test::write_file(picture, pptx_test::solid_png(320, 180, 40, 120, 200));

  for (const auto& [name, mode] : {std::pair{"six.pptx", "strict"}, std::pair{"six.potx", "strict"}}) {
    SCOPED_TRACE(name);
    const fs::path deck_path = workspace / fmt::format("brand-{}.pptx", fs::path(name).extension().string().substr(1));
    const Json r = app.ok("office_job", {{"action", "ppt_create"}, {"params", tde_brand_params(deck_path, name, mode, picture)}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["slide_count"], 8) << r.dump();
    EXPECT_EQ(r["template"]["adopted"], true) << r.dump();
    const Json& resolved = r["resolved_params"];
    EXPECT_EQ(resolved["master_resolution"]["template_adopted"], true);
    // The corner picture of the template's content layout comes back on every page of that layout (the
    // agenda, the chart, both table pages, the picture), one shared media part; the cover, section and
    // closing layouts carry no picture.
    EXPECT_EQ(resolved["template_static_components"]["reused"], 5) << resolved.dump();

    auto deck = pptx_gen::PptxDocument::open(deck_path);
    ASSERT_TRUE(deck) << deck.error();
    ASSERT_EQ(deck->slides.size(), 8u);
    pptx_test::expect_sound_package(*deck);
    tde_expect_template_parts(*deck, library / name, false);
    for (const auto& [part, bytes] : deck->parts)
      if (part.starts_with("ppt/media/") && !bytes.empty()) {
        auto bundle_has = [&] {
          auto b = pptx_gen::tmpl::TemplateBundle::load((library / name).string(), {}, kTdeW, kTdeH);
          return b && b->parts.contains(part);
        };
        EXPECT_TRUE(part.starts_with("ppt/media/oxv_") || bundle_has()) << part;
      }

    auto tpl = pptx_gen::PptxDocument::open(library / name);
    ASSERT_TRUE(tpl) << tpl.error();
    const auto corner = tde_images_of(*tpl, tpl->slides[2]);
    ASSERT_EQ(corner.size(), 1u);
    const std::string media = corner.begin()->second;
    for (std::size_t i = 0; i < deck->slides.size(); ++i) {
      SCOPED_TRACE(fmt::format("slide {}", i + 1));
      const std::string xml(*deck->slide_xml(i));
      const auto at = xml.find(R"(<p:cNvPr id="60000" name="OXVANTIS_TEMPLATE_COMPONENT")");
      EXPECT_EQ(xml.find(R"(<p:cNvPr id="60001")"), std::string::npos);
      EXPECT_EQ(at != std::string::npos, i >= 1 && i <= 5);
      if (at == std::string::npos) continue;
      const auto embed = pptx_gen::extract_attr(std::string_view(xml).substr(xml.find("<a:blip ", at)), "r:embed");
      ASSERT_TRUE(embed) << xml;
      EXPECT_EQ(tde_images_of(*deck, deck->slides[i])[*embed], media);
    }
    EXPECT_TRUE(deck->part_bytes(media) == tpl->part_bytes(media)) << media;

    // Strict mode: the agenda's points sit in the layout's body placeholder.
    const std::string agenda(*deck->slide_xml(1));
    EXPECT_NE(agenda.find("能耗趋势"), std::string::npos);
    EXPECT_NE(agenda.find("<p:ph "), std::string::npos) << agenda;

    const std::string text = tde_rendered_text(tools, deck_path.parent_path() / (deck_path.stem().string() + ".qa"), 8,
                                               app.home().root() / ("pages-" + deck_path.stem().string()));
    for (const char* expected : {"园区数字化年度汇报", "汇报目录", "能耗逐季下降", "各园区用电明细", "智慧路灯现场", "下一阶段计划", "感谢聆听"})
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text.substr(0, 3000);
    for (const char* prompt : {six::kBackgroundPrompt, six::kRoutePrompt})
      EXPECT_EQ(text.find(prompt), std::string::npos) << prompt;
  }
}

namespace {

// The replacement key of the template slot that holds `text` on source slide `slide`.
std::string tde_slot_key(const Json& contract, int slide, const std::string& text) {
  for (const auto& slot : contract["source_pages"][slide - 1]["text_slots"])
    if (slot["text"] == text) return slot["replacement_key"];
  ADD_FAILURE() << "no slot holds " << text << " on slide " << slide;
  return {};
}

std::string tde_requirement_id(const Json& contract, const std::string& slot_key) {
  for (const auto& r : contract["template_requirements"])
    if (r["slot_key"] == slot_key) return r["id"];
  ADD_FAILURE() << "no requirement on " << slot_key << ": " << contract["template_requirements"].dump();
  return {};
}

}  // namespace

TEST(LibreOffice, CloneDeckOnTheTemplateLibreOfficeWrote) {
  HeadlessApp app;
  TdeTools tools;
  pptx_test::LibreOfficeRunner office(app.home());
  const auto made = six::made(app.home());
  ASSERT_TRUE(tools.ok && office.available() && fs::exists(made.pptx));
  app.set_timeout(std::chrono::seconds(300));
  const fs::path library = app.home().app_home() / "office" / "templates";
  fs::create_directories(library);
  fs::copy_file(made.pptx, library / "six.pptx");
  const fs::path tpl = fs::canonical(library / "six.pptx");
  const fs::path workspace = app.home().root() / "workspace";
  fs::create_directories(workspace);
  const fs::path deck_path = workspace / "clone.pptx";

  Json params = {{"save_path", deck_path.string()}, {"qa_policy", "required"}, {"template", {{"path", "six.pptx"}, {"mode", "clone"}}}};
  auto contract = pptx_gen::template_contract::derive(tpl.string(), {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}});
  ASSERT_TRUE(contract) << contract.error();
  const std::string cover_key = tde_slot_key(*contract, 1, six::kCoverTitle);
  const std::string prompt_key = tde_slot_key(*contract, 4, six::kRoutePrompt);
  const std::vector<std::string> answers = {"采用感知层、平台层与应用层三层协同架构", "先在试点园区验证模型再按季度推广"};
  const std::vector<std::vector<std::string>> bodies = {{"第一阶段：计量点全覆盖", "第二阶段：负荷预测上线"},
                                                        {"第三阶段：全部园区推广"}};
  Json outline = Json::array({{{"source_slide", 1}, {"template_text_replacements", {{cover_key, "《园区能源管理平台》开题报告"}}}},
                              {{"source_slide", 2}}});
  for (std::size_t k = 0; k < 2; ++k)
    outline.push_back({{"source_slide", 4}, {"template_text_replacements", {{prompt_key, answers[k]}}}, {"template_body", bodies[k]}});
  outline.push_back({{"source_slide", 5}});
  outline.push_back({{"source_slide", 6}});
  params["outline"] = outline;
  Json ir_pages = Json::array();
  for (const auto& page : outline) ir_pages.push_back({{"source_slide", page["source_slide"]}, {"elements", Json::array()}});
  params["page_ir"] = {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir_pages}};
  params["dropped_source_slides"] = Json::array({{{"source_slide", 3}, {"reason", "研究背景已在开题答辩中汇报，本次不再重复"}}});
  params["template_contract"] = *contract;

  const Json sources = Json::array({{{"kind", "not_available"}, {"reason", "本次汇报没有可引用的外部资料"}}});
  Json prompt_answers = Json::array(), note_answers = Json::array();
  for (std::size_t k = 0; k < 2; ++k) {
    prompt_answers.push_back({{"output_page", 3 + k}, {"slot_key", prompt_key}, {"content", answers[k]}, {"sources", sources}});
    std::string joined;
    for (const auto& line : bodies[k]) joined += (joined.empty() ? "" : "\n") + line;
    note_answers.push_back({{"output_page", 3 + k}, {"slot_key", "template_body"}, {"content", joined}, {"sources", sources}});
  }
  params["template_requirement_coverage"] = Json::array(
      {{{"requirement_id", tde_requirement_id(*contract, prompt_key)}, {"addressed_by", prompt_answers}},
       {{"requirement_id", tde_requirement_id(*contract, "@notes/line:1")}, {"addressed_by", note_answers}}});

  const Json r = app.ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["slide_count"], 6);
  EXPECT_EQ(r["template"]["adopted"], true);
  const Json& resolved = r["resolved_params"];
  EXPECT_EQ(resolved["template_contract_report"]["ok"], true) << resolved["template_contract_report"].dump();
  EXPECT_EQ(resolved["template_clone"]["mode"], "clone");
  EXPECT_EQ(resolved["template_clone"]["pages"].size(), 6u);
  EXPECT_EQ(resolved["dropped_source_slides"][0]["reason"], "研究背景已在开题答辩中汇报，本次不再重复");
  EXPECT_EQ(resolved["clone_plan"]["selection"], "explicit_source_slides");

  auto deck = pptx_gen::PptxDocument::open(deck_path);
  ASSERT_TRUE(deck) << deck.error();
  ASSERT_EQ(deck->slides.size(), 6u);
  pptx_test::expect_sound_package(*deck);
  tde_expect_template_parts(*deck, tpl, true);

  const std::string text = tde_rendered_text(tools, workspace / "clone.qa", 6, app.home().root() / "pages-clone");
  for (const char* expected : {"园区能源管理平台", "三层协同架构", "按季度推广", "计量点全覆盖", "全部园区推广", "研究方法", "谢谢观看"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text.substr(0, 3000);
  for (const char* replaced : {"智慧园区建设", "请列出拟采用", "请描述本课题"})
    EXPECT_EQ(text.find(replaced), std::string::npos) << replaced;

  // The template's notes come along with the pages cloned from their slides.
  const fs::path fodp = office.convert(deck_path, "fodp", app.home().root() / "fodp");
  const std::string flat = pptx_test::read_file(fodp);
  EXPECT_NE(flat.find(six::kCoverNotes), std::string::npos);
  EXPECT_NE(flat.find(six::kRouteNotes), std::string::npos);
}

namespace {

namespace script = oxv::testing::gateway_script;

constexpr const char* kTdeToken = "tok-clone-deck-E2E-5";

// The six-page template without its first content page: cover, agenda, one content page (the route, with
// its prompt and notes), section, closing; 25.4 cm wide, as LibreOffice writes it.
fs::path tde_five_page_template(const oxv::testing::TempHome& home, pptx_test::LibreOfficeRunner& office) {
  std::string flat = six::flat_xml();
  const auto begin = flat.find(R"(   <draw:page draw:name="page3")");
  const auto end = flat.find("</draw:page>\n", begin);
  EXPECT_TRUE(begin != std::string::npos && end != std::string::npos);
  flat.erase(begin, end + std::string_view("</draw:page>\n").size() - begin);
  const fs::path dir = home.root() / "five";
  fs::create_directories(dir);
  pptx_test::write_file(dir / "five.fodp", flat);
  const fs::path out = office.convert(dir / "five.fodp", "pptx:Impress MS PowerPoint 2007 XML", dir);
  EXPECT_TRUE(six::with_body_style(out));
  return out;
}

}  // namespace

TEST(LibreOffice, SixPageCloneDeckRepeatsAContentPageOfAFivePageTemplate) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  ASSERT_TRUE(office.available());
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  const fs::path made = tde_five_page_template(home, office);
  ASSERT_TRUE(fs::exists(made));
  fs::copy_file(made, workspace / "five.pptx");
  const fs::path tpl = fs::canonical(workspace / "five.pptx");
  auto source = pptx_gen::PptxDocument::open(tpl);
  ASSERT_TRUE(source) << source.error();
  ASSERT_EQ(source->slides.size(), 5u);
  ASSERT_NE(source->part_text("ppt/presentation.xml")->find(R"(<p:sldSz cx="9144000")"), std::string::npos);

  // The contract as the template probe hands it to the model; the engine lowers its page limit to the six
  // pages the run asked for.
  auto contract = pptx_gen::template_contract::derive(tpl.string(), {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}});
  ASSERT_TRUE(contract) << contract.error();
  ASSERT_EQ((*contract)["source_pages"][2]["page_type"], "content") << contract->dump().substr(0, 2000);
  const std::string cover_key = tde_slot_key(*contract, 1, six::kCoverTitle);
  const std::string prompt_key = tde_slot_key(*contract, 3, six::kRoutePrompt);
  const std::vector<std::string> answers = {"采用感知层、平台层与应用层三层协同架构", "先在试点园区验证模型再按季度推广"};
  const std::vector<std::vector<std::string>> bodies = {{"第一阶段：计量点全覆盖", "第二阶段：负荷预测上线"},
                                                        {"第三阶段：全部园区推广"}};
  Json outline = Json::array({{{"source_slide", 1}, {"template_text_replacements", {{cover_key, "《园区能源管理平台》开题报告"}}}},
                              {{"source_slide", 2}}});
  for (std::size_t k = 0; k < 2; ++k)
    outline.push_back({{"source_slide", 3},
                       {"template_text_replacements", {{prompt_key, answers[k]}}},
                       {"template_body", bodies[k]},
                       {"source_refs", {"开题申请书.docx"}}});
  outline.push_back({{"source_slide", 4}});
  outline.push_back({{"source_slide", 5}});
  Json ir_pages = Json::array();
  for (const auto& page : outline) ir_pages.push_back({{"source_slide", page["source_slide"]}, {"elements", Json::array()}});
  const Json page_ir = {{"schema", "oxvantis.page_ir.v1"}, {"pages", ir_pages}};
  const Json sources = Json::array({{{"kind", "not_available"}, {"reason", "本次汇报没有可引用的外部资料"}}});
  Json prompt_answers = Json::array(), note_answers = Json::array();
  for (std::size_t k = 0; k < 2; ++k) {
    prompt_answers.push_back({{"output_page", 3 + k}, {"slot_key", prompt_key}, {"content", answers[k]}, {"sources", sources}});
    std::string joined;
    for (const auto& line : bodies[k]) joined += (joined.empty() ? "" : "\n") + line;
    note_answers.push_back({{"output_page", 3 + k}, {"slot_key", "template_body"}, {"content", joined}, {"sources", sources}});
  }
  const Json coverage = Json::array(
      {{{"requirement_id", tde_requirement_id(*contract, prompt_key)}, {"addressed_by", prompt_answers}},
       {{"requirement_id", tde_requirement_id(*contract, "@notes/line:1")}, {"addressed_by", note_answers}}});

  Json replies = Json::array({
      script::tool_call("p1", "ppt_preflight",
                        {{"page_ir", page_ir}, {"expected_pages", 6}, {"template_path", "five.pptx"}, {"template_mode", "clone"},
                         {"outline", outline}, {"template_contract", *contract}, {"template_requirement_coverage", coverage}}),
      script::tool_call("c1", "office_job",
                        {{"action", "ppt_create"},
                         {"params", {{"save_path", "clone.pptx"}, {"qa_policy", "required"},
                                     {"template", {{"path", "five.pptx"}, {"mode", "clone"}}}, {"outline", outline},
                                     {"page_ir", page_ir}, {"template_contract", *contract},
                                     {"template_requirement_coverage", coverage}}}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "clone.pptx"}}}}),
      script::tool_call("r1", "inspect_deck", {{"path", "clone.pptx"}, {"objective", "整稿验收"}}),
  });
  // The reviewer passes every page of every batch.
  replies.push_back({{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", "整稿验收"}}, {"times", 10}});
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"开题汇报已按模板生成"}));
  oxv::testing::ScriptedDeckRun deck_run(home, replies, kTdeToken);
  HeadlessApp& app = deck_run.app();
  const std::string session_id = deck_run.create_session(workspace);
  ASSERT_FALSE(session_id.empty());
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "请用 five.pptx 模板做 6 页开题汇报，技术路线页要两页"}, {"sessionId", session_id}}).value("run_id", "");
  const Json done = app.done_approving(run_id, app.continuing_checkpoints(run_id, session_id));
  ASSERT_TRUE(done.is_object());

  std::map<std::string, Json> results;
  std::string texts;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session_id}}))
    if (m["msg"].value("role", "") == "tool") {
      texts += m["msg"].value("content", "").substr(0, 1500) + "\n";
      results.emplace(m["msg"].value("name", ""), Json::parse(m["msg"].value("content", ""), nullptr, false));
    }
  // The six pages the run asked for are the clone plan's budget in the preflight and in the deck.
  ASSERT_TRUE(results["ppt_preflight"].is_object()) << texts;
  EXPECT_EQ(results["ppt_preflight"]["ok"], true) << results["ppt_preflight"].dump().substr(0, 3000);
  const Json& made_deck = results["office_job"];
  ASSERT_TRUE(made_deck.is_object()) << texts;
  ASSERT_EQ(made_deck["ok"], true) << made_deck.dump().substr(0, 3000);
  EXPECT_EQ(made_deck["slide_count"], 6);

  const fs::path deck_path = workspace / "clone.pptx";
  auto deck = pptx_gen::PptxDocument::open(deck_path);
  ASSERT_TRUE(deck) << deck.error();
  ASSERT_EQ(deck->slides.size(), 6u);
  pptx_test::expect_sound_package(*deck);
  EXPECT_NE(deck->part_text("ppt/presentation.xml")->find(R"(<p:sldSz cx="12192000" cy="6858000")"), std::string::npos);

  // The gate passes the clone road's own work (the rescaled canvas, the repeated content page, the kept
  // roles, the renders, the template's fonts with its bullet fonts), the review passes every page and
  // LibreOffice opens the reviewed bytes: the deck is accepted and the run ends normally.
  EXPECT_EQ(results["inspect_deck"].value("status", ""), "inspected") << results["inspect_deck"].dump().substr(0, 2000);
  const Json state = Json::parse(oxv::testing::read_file(workspace / "clone.run_state.json"));
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000);
  EXPECT_EQ(state["open_steps"], Json::array());
  EXPECT_EQ(state["next_step"], "done");
  EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];
  EXPECT_EQ(state["host_check"]["pptx_sha256"], oxv::crypto::sha256_hex(oxv::testing::read_file(deck_path)));
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
}
