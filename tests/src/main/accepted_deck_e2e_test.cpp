// Deck runs that end accepted under the default "required" QA policy, through `oxvantis --headless`,
// signed in, write allowed, the scripted gateway program as the model and as the page reviewer. The
// deck is an ordinary seven-page bilingual one: a title that wraps, lines broken on purpose, a table,
// two native charts and speaker notes. The run makes it, reads it back and has every page reviewed;
// LibreOffice opens the exact bytes the review saw, and the run ends with its normal completion. The
// program is then quit and started again: the acceptance the program recorded still stands, and a claim
// of the same, unchanged deck ends complete.
// Second case: the reviewer fails one page, the run redraws that page from its corrected Page IR
// through the deck editor, the new bytes are reviewed again, opened by the host and accepted. And a
// user's own deck that LibreOffice wrote, opened in the session, edited in place of its source by the
// native editor, reviewed and accepted the same way; and the same deck when every edit asked for is
// one the native editor refuses: the run ends incomplete and names them; and the same deck with every
// text of a page set to "", whose review fails that page as empty. Last, a user's deck with two
// hidden slides: previewed, reviewed and accepted page for page, hidden slides included, while a twin
// whose hidden slide runs out of its box fails that page.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "deck_render/render.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "pptx_gen/document.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kAdCatalogPath = "/api/oxvantis/model-catalog";
constexpr int kAdPages = 7;

Json ad_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json ad_text(const std::string& id, const std::string& text, const Json& bounds, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", bounds}, {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

Json ad_chart(const std::string& type, const std::string& title, const std::string& series, Json values) {
  return {{"type", type}, {"title", title}, {"categories", {"Q1 一季度", "Q2 二季度", "Q3 三季度", "Q4 四季度"}},
          {"series", {{{"name", series}, {"values", std::move(values)}}}}};
}

// The seven pages; `third_title` is the table page's title (the page the reviewer may fail).
Json ad_request(const std::string& third_title) {
  Json outline = Json::array(), pages = Json::array();
  const auto add = [&](const std::string& type, const std::string& title, Json elements, const std::string& notes = "") {
    Json page = {{"page_type", type}, {"title", title}};
    if (!notes.empty()) page["notes"] = notes;
    outline.push_back(std::move(page));
    pages.push_back({{"elements", std::move(elements)}});
  };
  const Json title_box = ad_box(60, 36, 840, 70);
  // A cover title too long for one line at its size: it wraps.
  add("cover", "2026 年度经营回顾 Annual Business Review for the Board",
      {ad_text("title", "2026 年度经营回顾 Annual Business Review for the Board", ad_box(80, 150, 520, 150), "title", 32),
       ad_text("subtitle", "董事会汇报 · Board Briefing", ad_box(80, 330, 560, 50), "body", 20)},
      "开场：先讲全年结论，再讲明细");
  add("content", "全年要点 Highlights",
      {ad_text("title", "全年要点 Highlights", title_box, "title", 32),
       ad_text("body", "收入增长 18% · Revenue up 18%\n成本下降 6% · Cost down 6%\n客户满意度 92 分 · CSAT 92",
               ad_box(60, 130, 840, 200), "body", 20)});
  add("content", third_title,
      {ad_text("title", third_title, title_box, "title", 32),
       {{"id", "regions"}, {"kind", "table"}, {"overflow", "fail"}, {"bounds", ad_box(60, 130, 840, 220)},
        {"rows", Json::array({Json::array({"区域 Region", "收入 Revenue", "增长 Growth"}),
                              Json::array({"华东 East", "42", "21%"}), Json::array({"华南 South", "35", "16%"}),
                              Json::array({"华北 North", "28", "12%"})})},
        {"style", {{"font_size", 16}}}}});
  add("content", "季度收入 Quarterly Revenue",
      {ad_text("title", "季度收入 Quarterly Revenue", title_box, "title", 32),
       {{"id", "revenue"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", ad_box(60, 130, 840, 360)},
        {"chart", ad_chart("column", "季度收入 Revenue (M)", "收入 Revenue", {24, 27, 31, 36})}}},
      "收入逐季上升，四季度最高");
  add("content", "客户满意度 Customer Satisfaction",
      {ad_text("title", "客户满意度 Customer Satisfaction", title_box, "title", 32),
       {{"id", "csat"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", ad_box(60, 130, 840, 360)},
        {"chart", ad_chart("line", "满意度 CSAT", "满意度 CSAT", {86, 88, 90, 92})}}},
      "满意度连续四个季度提升");
  add("content", "下一步 Next Steps",
      {ad_text("title", "下一步 Next Steps", title_box, "title", 32),
       ad_text("body",
               "扩大华东产能并在华南设立第二个交付中心；Expand capacity in the East and open a second delivery "
               "centre in the South, then review pricing with the top twenty accounts.",
               ad_box(60, 130, 840, 160), "body", 20)});
  add("closing", "谢谢 Thank You", {ad_text("title", "谢谢 Thank You", ad_box(60, 200, 840, 80), "title", 32)});
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// The page reviewer of the review asked with `objective`: a verdict for each page of each batch, "fail"
// with its issues for the pages in `failing` ({"3": [...]}), "pass" for the others.
Json ad_reviewer(const std::string& objective, Json failing = Json::object()) {
  return {{"page_verdicts", std::move(failing)}, {"body_contains", {"这是第 ", objective}}, {"times", 10}};
}

// Field `key` of the result of tool call `id`; null when there is none.
Json ad_field(std::map<std::string, Json>& results, const std::string& id, const char* key) {
  const Json& result = results[id];
  return result.is_object() && result.contains(key) ? result[key] : Json();
}

// Runs `prompt` in the session, approving every card and letting checkpoints continue; the run's
// "agent://done", and in `results` each tool call's result by call id (parsed, or its text).
Json ad_run(oxv::testing::HeadlessApp& app, const std::string& session, const std::string& prompt,
            std::map<std::string, Json>& results) {
  return oxv::testing::run_collecting_results(app, session, prompt, results);
}

struct AdCase {
  std::string name;
  int failed_page;  // 0: the review finds nothing
};

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, SevenPageBilingualDeckIsAcceptedUnderTheRequiredPolicy) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  const std::string wrong_title = "区域明细 Regional Totals";
  const std::string right_title = "区域明细 Regional Detail";
  for (const AdCase& c : {AdCase{"reviewed clean", 0}, AdCase{"one page repaired", 3}}) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    fs::create_directories(home.root() / "ws");
    const fs::path workspace = fs::canonical(home.root() / "ws");
    const fs::path deck = workspace / "deck.pptx";
    const Json made = ad_request(c.failed_page ? wrong_title : right_title);
    Json replies = Json::array({
        script::tool_call("p1", "ppt_preflight", {{"page_ir", made["page_ir"]}, {"expected_pages", kAdPages}}),
        script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
        script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}}),
        script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
    });
    replies.push_back(ad_reviewer("整稿验收", c.failed_page ? Json{{std::to_string(c.failed_page), Json::array({"text_overflow"})}}
                                                          : Json::object()));
    if (c.failed_page) {
      // The repair: the failed page redrawn from its corrected Page IR by the deck editor, then the new
      // bytes reviewed again.
      const Json fixed = ad_request(right_title);
      const std::size_t at = static_cast<std::size_t>(c.failed_page - 1);
      replies.push_back(script::tool_call(
          "e1", "office_job",
          {{"action", "ppt_edit"},
           {"params", {{"target", "deck.pptx"},
                       {"ops", Json::array({Json{{"op", "rebuild_slide"},
                                                 {"index", at},
                                                 {"slide", fixed["outline"][at]},
                                                 {"page_ir", fixed["page_ir"]["pages"][at]}}})}}}}));
      replies.push_back(script::tool_call("i2", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}));
      replies.push_back(script::tool_call("r2", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "复查修复页"}}));
      replies.push_back(ad_reviewer("复查修复页"));
    }
    for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"演示已完成"}));

    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kAdCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                                 home.root() / "requests.jsonl");
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kAdCatalogPath,
                                       "tok-accepted-deck-E2E");
    oxv::testing::HeadlessApp app(options);
    app.set_timeout(std::chrono::seconds(400));
    const std::string session =
        app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
            .value("id", "");
    ASSERT_FALSE(session.empty());
    std::map<std::string, Json> results;
    const Json done = ad_run(app, session, "帮我做一份 7 页的中英双语年度经营回顾演示文稿", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(ad_field(results, "c1", "ok"), true) << results["c1"].dump().substr(0, 2000);
    EXPECT_EQ(results["c1"]["slide_count"], kAdPages);
    EXPECT_EQ(ad_field(results, "r1", "status"), "inspected") << results["r1"].dump().substr(0, 2000);
    if (c.failed_page) {
      EXPECT_EQ(results["r1"]["summary"]["fixable_pages"].size(), 1u) << results["r1"]["batch_errors"];
      EXPECT_EQ(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
      EXPECT_EQ(ad_field(results, "r2", "status"), "inspected") << results["r2"].dump().substr(0, 2000);
    }

    // The deck on disk: seven slides, the wrapped title, the table, both native charts and the notes.
    const std::string bytes = oxv::testing::read_file(deck);
    const std::string sha = oxv::crypto::sha256_hex(bytes);
    auto document = pptx_gen::PptxDocument::open(deck);
    ASSERT_TRUE(document) << document.error();
    ASSERT_EQ(document->slides.size(), static_cast<std::size_t>(kAdPages));
    std::string xml;
    for (std::size_t i = 0; i < document->slides.size(); ++i) xml += document->slide_xml(i).value_or("");
    EXPECT_NE(xml.find("<a:tbl>"), std::string::npos);
    // The title's Han and Latin words are runs of their own languages.
    EXPECT_NE(xml.find("<a:t>区域明细 </a:t></a:r><a:r><a:rPr lang=\"en-US\""), std::string::npos);
    EXPECT_NE(xml.find("<a:t>Regional Detail</a:t>"), std::string::npos);
    EXPECT_EQ(xml.find("<a:t>Regional Totals</a:t>"), std::string::npos);
    int charts = 0;
    for (const auto& [name, part] : document->parts)
      charts += name.starts_with("ppt/charts/chart") && name.ends_with(".xml") && name.find('/', 11) == std::string::npos;
    EXPECT_EQ(charts, 2);

    // Accepted on these exact bytes: every step passed, LibreOffice opened them without a repair.
    const Json state = oxv::json::parse(oxv::testing::read_file(workspace / "deck.run_state.json")).value();
    EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000) << "\n"
                                          << results[c.failed_page ? "r2" : "r1"].dump().substr(0, 4000);
    EXPECT_EQ(state["next_step"], "done");
    EXPECT_EQ(state["open_steps"], Json::array());
    EXPECT_EQ(state["artifacts"]["pptx_sha256"], sha);
    EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];
    EXPECT_EQ(state["host_check"]["pptx_sha256"], sha);
    EXPECT_TRUE(state["host_check"].value("application", "").starts_with("LibreOffice ")) << state["host_check"];
    EXPECT_EQ(done["stopped_reason"], "finished") << done;
    EXPECT_EQ(done["completion_state"], "complete") << done;
    EXPECT_EQ(done["reply"], "演示已完成") << done;
    if (c.failed_page) continue;

    // After a restart the acceptance still stands: the sidecar ledger that vouches for the run state is
    // sealed with the application home's key, so the deck claimed again, unchanged, ends complete.
    app.quit();
    const std::string claim = "演示已完成，上次已经通过验收";
    Json again = script::text_stream({claim});
    again["times"] = 4;
    const fs::path again_script = home.root() / "script-after-restart.json";
    oxv::testing::write_file(again_script, oxv::json::compact(Json{{"replies", Json::array({again})}}));
    oxv::testing::ScriptedGatewayProgram restarted_gateway(OXV_BINARY_DIR "/tests/scripted_gateway", again_script,
                                                           home.root() / "requests-after-restart.jsonl");
    options.env = script::headless_env(restarted_gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kAdCatalogPath,
                                       "tok-accepted-deck-E2E");
    oxv::testing::HeadlessApp restarted(options);
    restarted.set_timeout(std::chrono::seconds(120));
    const Json claimed = ad_run(restarted, session, "继续", results);
    ASSERT_TRUE(claimed.is_object());
    EXPECT_EQ(claimed["stopped_reason"], "finished") << claimed;
    EXPECT_EQ(claimed["completion_state"], "complete") << claimed;
    EXPECT_EQ(claimed.value("reply", ""), claim) << claimed;
    EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(deck)), sha) << "the deck stays as it was accepted";
    restarted.quit();
  }
}

// A user's six-page deck exactly as LibreOffice wrote it, opened in an agent session of the headless
// program whose model and page reviewer is one loopback gateway; `version0` is the imported copy.
struct AdUserDeck {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office{home};
  fs::path workspace, user_deck, version0;
  std::string user_bytes, session;
  Json opened;
  oxv::testing::ScriptedGateway gateway;
  std::optional<oxv::testing::HeadlessApp> app;

  // Fails the test (through the assertions) when LibreOffice is missing or the deck does not open.
  // `flat_odp`: the user's presentation, which LibreOffice saves as the user's deck; `user_pptx`: that
  // deck's bytes when they were made already; `env`: more settings of the program.
  void open(const std::string& flat_odp = six_slide_template::flat_xml(), const std::string& user_pptx = "",
            const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(office.available()) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
    fs::create_directories(home.root() / "ws");
    workspace = fs::canonical(home.root() / "ws");
    if (user_pptx.empty()) {
      oxv::testing::write_file(home.root() / "plan.fodp", flat_odp);
      user_deck = office.convert(home.root() / "plan.fodp", "pptx", workspace);
    } else {
      user_deck = workspace / "plan.pptx";
      oxv::testing::write_file(user_deck, user_pptx);
    }
    ASSERT_TRUE(fs::exists(user_deck));
    user_bytes = oxv::testing::read_file(user_deck);
    gateway.push(Json{{"path", kAdCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kAdCatalogPath,
                                       "tok-accepted-deck-E2E");
    options.env.insert(options.env.end(), env.begin(), env.end());
    app.emplace(options);
    app->set_timeout(std::chrono::seconds(400));
    session =
        app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
            .value("id", "");
    ASSERT_FALSE(session.empty());
    opened = app->ok("office_ppt_open_existing",
                     {{"sessionId", session}, {"path", user_deck.string()}, {"expectedStateRevision", 0}});
    version0 = opened.value("output_path", "");
    ASSERT_TRUE(fs::exists(version0)) << opened;
    ASSERT_EQ(version0.parent_path().filename(), "version-0") << version0;
  }
  // The imported deck's resolved params, with its object manifest.
  Json sidecar() const {
    return oxv::json::parse(
               oxv::testing::read_file(version0.parent_path() / (version0.stem().string() + ".resolved.json")))
        .value();
  }
  // Where the native editor puts the version `ops` make of the imported copy: a folder named after its
  // number and the digest of the copy's digest with the operations.
  fs::path next_version(const Json& ops) const {
    const std::string transaction =
        oxv::crypto::sha256_hex(oxv::json::compact(Json{{"input_sha256", opened.value("output_sha256", "")}, {"ops", ops}}));
    return version0.parent_path().parent_path() / ("version-1-" + transaction) / version0.filename();
  }
  // The model's road of one edit of the imported copy: the edit ("e" + id), the new version's read-back
  // ("i" + id) and its review ("r" + id), whose page reviewer passes every page, then `answer` four times.
  Json edit_road(const std::string& id, const Json& ops, const std::string& objective, const std::string& answer) const {
    const fs::path version1 = next_version(ops);
    Json replies = Json::array({
        script::tool_call("e" + id, "office_job",
                          {{"action", "ppt_edit"},
                           {"params", {{"target", version0.string()}, {"expected_sha256", opened.value("output_sha256", "")}, {"ops", ops}}}}),
        script::tool_call("i" + id, "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", version1.string()}}}}),
        script::tool_call("r" + id, "inspect_deck", {{"path", version1.string()}, {"objective", objective}}),
    });
    replies.push_back(ad_reviewer(objective));
    for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({answer}));
    return replies;
  }
};

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, UsersLibreOfficeDeckIsOpenedEditedAndAccepted) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  AdUserDeck d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  auto& app = *d.app;
  auto& gateway = d.gateway;
  const auto& session = d.session;

  // The cover title as the imported deck's object manifest offers it for editing.
  const Json sidecar = d.sidecar();
  std::string title_id;
  for (const auto& object : sidecar["slide_object_manifest"]["slides"][0]["objects"]) {
    const Json& ops = object.value("edit_ops", Json::array());
    if (object.value("text", "") == six_slide_template::kCoverTitle &&
        std::find(ops.begin(), ops.end(), Json("set_object_text")) != ops.end())
      title_id = object.value("object_id", "");
  }
  ASSERT_FALSE(title_id.empty()) << sidecar["slide_object_manifest"]["slides"][0].dump().substr(0, 3000);
  const std::string new_title = "《智慧园区》开题报告";
  const Json ops = Json::array({Json{{"index", 0}, {"object_id", title_id}, {"op", "set_object_text"}, {"text", new_title}}});
  const fs::path version1 = d.next_version(ops);
  gateway.push(d.edit_road("1", ops, "整稿验收", "封面标题已更新"));

  std::map<std::string, Json> results;
  const Json done = ad_run(app, session, "把封面标题改成《智慧园区》开题报告", results);
  ASSERT_TRUE(done.is_object());
  ASSERT_EQ(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
  ASSERT_EQ(ad_field(results, "e1", "output_path"), version1.string());
  EXPECT_EQ(ad_field(results, "r1", "status"), "inspected") << results["r1"].dump().substr(0, 2000);

  // The user's file is as it was; the new version carries the new title and is accepted on its bytes.
  EXPECT_EQ(oxv::testing::read_file(d.user_deck), d.user_bytes);
  const std::string sha = oxv::crypto::sha256_hex(oxv::testing::read_file(version1));
  auto document = pptx_gen::PptxDocument::open(version1);
  ASSERT_TRUE(document) << document.error();
  EXPECT_NE(std::string(document->slide_xml(0).value_or("")).find(new_title), std::string::npos);
  const Json state = oxv::json::parse(oxv::testing::read_file(version1.parent_path() /
                                                              (version1.stem().string() + ".run_state.json")))
                         .value();
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000);
  EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];
  EXPECT_EQ(state["host_check"]["pptx_sha256"], sha);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
  EXPECT_EQ(done["reply"], "封面标题已更新") << done;
}

// The user asks for a chart's data to change, a slide to go and another to move. The native editor of a
// user's own deck edits text only, so it refuses all three whatever the deck holds (this one has no
// chart: a chart op is refused for what the editor can do, not for what the slide shows). The model then
// has the unchanged copy read back and reviewed, which passes, and says it is done. The run must not end
// as a success: it is incomplete, and its reply names each refused edit with its reason and that no edit
// stands.
// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, RefusedEditsOfAUsersDeckLeaveTheRunIncomplete) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  AdUserDeck d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  const std::string sha = d.opened.value("output_sha256", "");
  const Json ops = Json::array({
      Json{{"index", 2}, {"object_id", "slide-3:chart"}, {"op", "set_chart_data"},
           {"chart", {{"categories", {"2024", "2025"}}, {"series", {{{"name", "投入"}, {"values", {12, 18}}}}}}}},
      Json{{"index", 4}, {"op", "delete_slide"}},
      Json{{"index", 3}, {"op", "move_slide"}, {"to_index", 1}},
  });
  Json replies = Json::array({
      script::tool_call("e1", "office_job",
                        {{"action", "ppt_edit"},
                         {"params", {{"target", d.version0.string()}, {"expected_sha256", sha}, {"ops", ops}}}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", d.version0.string()}}}}),
      script::tool_call("r1", "inspect_deck", {{"path", d.version0.string()}, {"objective", "整稿验收"}}),
  });
  replies.push_back(ad_reviewer("整稿验收"));
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"已按要求处理完毕"}));
  d.gateway.push(replies);

  std::map<std::string, Json> results;
  const Json done = ad_run(*d.app, d.session, "把第3页图表的数据改成2024年12、2025年18，删除第5页，再把第4页移到第2页", results);
  ASSERT_TRUE(done.is_object());
  ASSERT_NE(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
  EXPECT_EQ(ad_field(results, "r1", "status"), "inspected") << results["r1"].dump().substr(0, 2000);

  // Nothing was written: the user's file and the imported copy are as they were, and no version follows.
  EXPECT_EQ(oxv::testing::read_file(d.user_deck), d.user_bytes);
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(d.version0)), sha);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(d.version0.parent_path().parent_path()))
    folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u) << "only version-0";

  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  const std::string reply = done.value("reply", "");
  for (const char* named : {"第 3 页 set_chart_data（对象 slide-3:chart）：native_pptx_object_capability_denied",
                            "第 5 页 delete_slide：native_pptx_object_capability_denied",
                            "第 4 页 move_slide：native_pptx_object_capability_denied", "已生效的编辑：无"})
    EXPECT_NE(reply.find(named), std::string::npos) << named << "\n" << reply;
  const Json tasks = d.app->ok("office_tasks", {{"sessionId", d.session}});
  ASSERT_EQ(tasks.size(), 1u) << tasks;
  EXPECT_EQ(tasks[0]["status"], "incomplete") << tasks[0];
}

// The object of slide `index` of the imported deck's manifest whose text is `text` (and role `role`); its id.
std::string ad_object_id(const Json& sidecar, int index, const std::string& text, const std::string& role = "body") {
  for (const auto& object : sidecar["slide_object_manifest"]["slides"][index]["objects"])
    if (object.value("text", "") == text && object.value("role", "") == role) return object.value("object_id", "");
  return "";
}

// One batch of three edits of a user's deck (page 3's title made far too long for its box, page 3's body
// and page 4's notes) is refused as one transaction for the title alone: the tool result and the reply
// name the title with its page and its own reason, and say that the other two were not applied only
// because of the batch and may be sent again without it. The next turn asks for page 4's title only and
// gets it, reviewed and accepted: it is complete and says nothing of the first turn's refusal.
// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, ARefusedOpOfABatchIsNamedAndTheNextTurnAnswersOnlyForItself) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  AdUserDeck d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  const Json sidecar = d.sidecar();
  const std::string title_id = ad_object_id(sidecar, 2, six_slide_template::kBackgroundTitle);
  const std::string body_id = ad_object_id(sidecar, 2, six_slide_template::kBackgroundPrompt);
  const std::string notes_id = ad_object_id(sidecar, 3, six_slide_template::kRouteNotes, "notes");
  const std::string route_id = ad_object_id(sidecar, 3, six_slide_template::kRouteTitle);
  ASSERT_FALSE(title_id.empty() || body_id.empty() || notes_id.empty() || route_id.empty())
      << sidecar["slide_object_manifest"]["slides"][2].dump().substr(0, 3000);
  std::string long_title;
  for (int i = 0; i < 40; ++i) long_title += "研究背景、意义与国内外现状";
  const std::string sha = d.opened.value("output_sha256", "");
  const Json ops = Json::array({
      Json{{"index", 2}, {"object_id", title_id}, {"op", "set_object_text"}, {"text", long_title}},
      Json{{"index", 2}, {"object_id", body_id}, {"op", "set_object_text"}, {"text", "园区能耗高、管理分散，需要统一平台"}},
      Json{{"index", 3}, {"object_id", notes_id}, {"op", "set_notes"}, {"text", "先讲三个阶段，再讲关键方法"}},
  });
  Json replies = Json::array({script::tool_call("e1", "office_job",
                                                {{"action", "ppt_edit"},
                                                 {"params", {{"target", d.version0.string()}, {"expected_sha256", sha}, {"ops", ops}}}})});
  // One answer: the refusal ends the turn there, and the next turn's script follows it.
  replies.push_back(script::text_stream({"已按要求修改完毕"}));
  d.gateway.push(replies);

  std::map<std::string, Json> results;
  const Json done = ad_run(*d.app, d.session, "把第3页标题、正文和第4页讲稿按我的文字改掉", results);
  ASSERT_TRUE(done.is_object());
  const Json& refused = results["e1"];
  const std::string brief = refused.dump().substr(0, 4000);
  ASSERT_EQ(ad_field(results, "e1", "ok"), false) << brief;
  ASSERT_TRUE(refused["ops"].is_array() && refused["ops"].size() == 3u) << brief;
  // The tool result answers each op for itself.
  EXPECT_EQ(refused["ops"][0]["status"], "refused") << brief;
  EXPECT_TRUE(refused["ops"][0].value("reason", "").starts_with("template_clone_text_capacity")) << brief;
  EXPECT_EQ(refused["ops"][0]["page"], 3) << brief;
  EXPECT_EQ(refused["ops"][0]["object"], std::string("标题「") + six_slide_template::kBackgroundTitle + "」") << brief;
  for (int i : {1, 2}) {
    EXPECT_EQ(refused["ops"][i]["status"], "not_applied") << brief;
    EXPECT_EQ(refused["ops"][i]["reason"], "batch_transaction") << brief;
  }
  EXPECT_EQ(refused["resend_ops"], Json::array({ops[1], ops[2]})) << brief;
  const std::string words = refused["error"].value("message", "");
  EXPECT_EQ(refused["error"]["code"], "template_clone_text_capacity") << brief;
  for (const std::string& named :
       {std::string("被拒绝的编辑：\n- ops[0] 第 3 页标题「") + six_slide_template::kBackgroundTitle + "」（set_object_text）：template_clone_text_capacity",
        std::string("其余编辑本身没有被拒绝，只因同批编辑是一个事务才没有应用：\n- ops[1] 第 3 页正文「"),
        std::string("- ops[2] 第 4 页讲稿「") + six_slide_template::kRouteNotes + "」（set_notes）",
        std::string("可以去掉被拒绝的编辑，把其余编辑（见 resend_ops）原样再发送一次")})
    EXPECT_NE(words.find(named), std::string::npos) << named << "\n" << words;
  EXPECT_EQ(words.find("（set_notes）：template_clone"), std::string::npos) << words;

  // The reply the user reads: the title with its reason; the others as not applied because of the batch.
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  const std::string reply = done.value("reply", "");
  for (const std::string& named :
       {std::string("被拒绝的编辑：\n- 第 3 页标题「") + six_slide_template::kBackgroundTitle + "」（set_object_text）：template_clone_text_capacity",
        std::string("只因与被拒绝的编辑同在一批、整批编辑是一个事务而没有应用；去掉被拒绝的编辑后可以原样再次发送"),
        std::string("- 第 4 页讲稿「") + six_slide_template::kRouteNotes + "」（set_notes）", std::string("已生效的编辑：无")})
    EXPECT_NE(reply.find(named), std::string::npos) << named << "\n" << reply;
  EXPECT_EQ(reply.find("（set_notes）：template_clone"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("正文「园"), std::string::npos) << reply;
  EXPECT_EQ(oxv::testing::read_file(d.user_deck), d.user_bytes);
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(d.version0)), sha);

  // The next turn: page 4's title alone, applied, read back, reviewed and accepted.
  const Json title_ops =
      Json::array({Json{{"index", 3}, {"object_id", route_id}, {"op", "set_object_text"}, {"text", "技术路线与实施计划"}}});
  const fs::path version1 = d.next_version(title_ops);
  d.gateway.push(d.edit_road("2", title_ops, "第四页验收", "第 4 页标题已更新"));
  const Json second = ad_run(*d.app, d.session, "把第4页标题改成技术路线与实施计划", results);
  ASSERT_TRUE(second.is_object());
  ASSERT_EQ(ad_field(results, "e2", "ok"), true) << results["e2"].dump().substr(0, 2000);
  ASSERT_EQ(ad_field(results, "e2", "output_path"), version1.string());
  EXPECT_EQ(ad_field(results, "r2", "status"), "inspected") << results["r2"].dump().substr(0, 2000);
  EXPECT_EQ(second["completion_state"], "complete") << second;
  EXPECT_EQ(second["stopped_reason"], "finished") << second;
  EXPECT_EQ(second["reply"], "第 4 页标题已更新") << second;
  EXPECT_EQ(oxv::testing::read_file(d.user_deck), d.user_bytes);
}

// A user's four-page plan as LibreOffice's flat XML: page 2 (backup figures) and page 4 (notes for the
// presenter) are hidden, as a user hides slides that the show skips but the deck keeps.
constexpr const char* kAdPlanCover = "二〇二六年度计划";
// One line at 20 pt in its box; at 40 pt it wraps and runs out of the box.
constexpr const char* kAdPlanBackup = "Preliminary figures: East 42, South 35, North 28";

std::string ad_plan_flat_odp() {
  const auto text = [](const char* y, const char* height, const char* style, const std::string& words) {
    return fmt::format(
        R"(<draw:frame draw:style-name="plain" svg:x="2cm" svg:y="{}" svg:width="21cm" svg:height="{}"><draw:text-box><text:p><text:span text:style-name="{}">{}</text:span></text:p></draw:text-box></draw:frame>)",
        y, height, style, words);
  };
  const auto page = [](int n, bool hidden, const std::string& inner) {
    return fmt::format(R"(   <draw:page draw:name="page{}" draw:master-page-name="Default"{}>{}</draw:page>
)",
                       n, hidden ? R"( draw:style-name="hidden")" : "", inner);
  };
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="hidden" style:family="drawing-page"><style:drawing-page-properties presentation:visibility="hidden"/></style:style>
  <style:style style:name="plain" style:family="graphic"><style:graphic-properties draw:fill="none" draw:stroke="none"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:color="#1f2937" fo:font-size="36pt"/></style:style>
  <style:style style:name="T2" style:family="text"><style:text-properties fo:color="#333333" fo:font-size="20pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body>
  <office:presentation>
)";
  out += page(1, false, text("4cm", "2.5cm", "T1", kAdPlanCover) + text("8cm", "2cm", "T2", "董事会汇报 Board Briefing"));
  out += page(2, true, text("1cm", "2.5cm", "T1", "备用数据 Backup") + text("4cm", "2cm", "T2", kAdPlanBackup));
  out += page(3, false, text("1cm", "2.5cm", "T1", "下一步 Next Steps") + text("4cm", "3cm", "T2", "扩大华东产能 Expand capacity"));
  out += page(4, true, text("1cm", "2.5cm", "T1", "讲者备注 Presenter Notes") + text("4cm", "3cm", "T2", "先讲结论，再讲明细"));
  out += "  </office:presentation>\n </office:body>\n</office:document>\n";
  return out;
}

// LibreOffice that converts a twin of the deck to PDF: on the hidden slide with the backup figures the
// body is set in 40 pt instead of 20, so its text runs out of its box.
const std::string kAdSpillingTwinConverter = oxv::testing::twin_converter_script(
    R"(if b'show="0"' in data and b"Preliminary" in data: data = data.replace(b'sz="2000"', b'sz="4000"'))", true);

// The page verdicts of a review result by page number, and the page records of a run state.
std::map<int, Json> ad_by_page(const Json& list) {
  std::map<int, Json> out;
  for (const Json& entry : list) out[entry.value("page", 0)] = entry;
  return out;
}

// Every text of a user's agenda page (its title and its one bullet) set to "" through the native editor:
// the edit stands, but the page shows nothing, and its review fails it as a page with nothing on it
// whatever the page reviewer says, so the new version is not accepted.
// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AUsersPageEditedToShowNothingFailsItsReview) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  AdUserDeck d;
  ASSERT_NO_FATAL_FAILURE(d.open());
  const Json sidecar = d.sidecar();
  Json ops = Json::array();
  for (const auto& object : sidecar["slide_object_manifest"]["slides"][1]["objects"]) {
    const Json& can = object.value("edit_ops", Json::array());
    if (!object.value("text", "").empty() && std::find(can.begin(), can.end(), Json("set_object_text")) != can.end())
      ops.push_back({{"index", 1}, {"object_id", object["object_id"]}, {"op", "set_object_text"}, {"text", ""}});
  }
  ASSERT_EQ(ops.size(), 2u) << sidecar["slide_object_manifest"]["slides"][1].dump().substr(0, 3000);
  const fs::path version1 = d.next_version(ops);
  d.gateway.push(d.edit_road("1", ops, "整稿验收", "第二页已清空"));

  std::map<std::string, Json> results;
  const Json done = ad_run(*d.app, d.session, "把第二页的文字全部删掉", results);
  ASSERT_TRUE(done.is_object());
  ASSERT_EQ(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
  ASSERT_EQ(ad_field(results, "r1", "status"), "inspected") << results["r1"].dump().substr(0, 2000);
  const std::map<int, Json> pages = ad_by_page(results["r1"]["analysis"]);
  ASSERT_EQ(pages.size(), 6u) << results["r1"]["analysis"].dump().substr(0, 3000);
  for (const auto& [page, verdict] : pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(verdict["verdict"], page == 2 ? "fail" : "pass") << verdict.dump();
  }
  EXPECT_EQ(pages.at(2)["issues"], Json::array({"excess_whitespace"})) << pages.at(2).dump();
  EXPECT_EQ(pages.at(2)["rendered_empty_page_findings"].size(), 1u) << pages.at(2).dump();
  EXPECT_EQ(ad_field(results, "r1", "qa_accepted"), false);
  const Json state =
      oxv::json::parse(oxv::testing::read_file(version1.parent_path() / (version1.stem().string() + ".run_state.json"))).value();
  EXPECT_EQ(state["qa_accepted"], false) << state.dump(1).substr(0, 4000);
}

// A user's deck with two hidden slides, one in the middle and the last: the preview shows every slide
// and marks the hidden ones, the review judges every page and marks them, and the edited deck is
// accepted with one page record per slide. Its twin, drawn by an office suite that sets the hidden
// slide's body too large for its box, fails that page by the rendered text and is not accepted.
// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, UsersDeckWithHiddenSlidesIsPreviewedReviewedAndAccepted) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  AdUserDeck d;
  ASSERT_NO_FATAL_FAILURE(d.open(ad_plan_flat_odp()));
  auto document = pptx_gen::PptxDocument::from_bytes(d.user_bytes);
  ASSERT_TRUE(document) << document.error();
  ASSERT_EQ(document->slides.size(), 4u);
  ASSERT_EQ(document->hidden_slide_pages(), (std::vector<std::size_t>{2, 4})) << "LibreOffice keeps the pages hidden";

  // The preview: one page image per slide, the hidden ones marked.
  const Json preview = d.app->ok("office_deck_preview", {{"path", d.user_deck.string()}});
  ASSERT_EQ(preview["status"], "ok") << preview.dump();
  ASSERT_EQ(preview["slides"].size(), 4u) << preview.dump();
  ASSERT_EQ(preview["slide_meta"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& meta = preview["slide_meta"][i];
    EXPECT_EQ(std::prev(meta.end()).key(), "hidden") << meta;
    EXPECT_EQ(meta["hidden"], i == 1 || i == 3) << i << " " << meta;
  }

  // The cover title edited through the native editor, read back, reviewed and accepted.
  const Json sidecar = d.sidecar();
  std::string title_id;
  for (const auto& object : sidecar["slide_object_manifest"]["slides"][0]["objects"])
    if (object.value("text", "") == kAdPlanCover) title_id = object.value("object_id", "");
  ASSERT_FALSE(title_id.empty()) << sidecar["slide_object_manifest"]["slides"][0].dump().substr(0, 3000);
  const std::string new_title = "二〇二七年度计划";
  const Json ops = Json::array({Json{{"index", 0}, {"object_id", title_id}, {"op", "set_object_text"}, {"text", new_title}}});
  const fs::path version1 = d.next_version(ops);
  d.gateway.push(d.edit_road("1", ops, "整稿验收", "封面年份已更新"));
  std::map<std::string, Json> results;
  const Json done = ad_run(*d.app, d.session, "把封面标题改成二〇二七年度计划", results);
  ASSERT_TRUE(done.is_object());
  ASSERT_EQ(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
  const Json& review = results["r1"];
  ASSERT_EQ(ad_field(results, "r1", "status"), "inspected") << review.dump().substr(0, 3000);
  EXPECT_EQ(review["rendered_pages"], 4);
  EXPECT_EQ(review["hidden_slides"], Json::array({2, 4}));
  EXPECT_EQ(review["inspected_pages"], Json::array({1, 2, 3, 4}));
  auto verdicts = ad_by_page(review["analysis"]);
  ASSERT_EQ(verdicts.size(), 4u) << review["analysis"].dump();
  for (int page = 1; page <= 4; ++page) {
    EXPECT_EQ(verdicts[page]["verdict"], "pass") << verdicts[page].dump();
    EXPECT_EQ(verdicts[page].value("hidden", false), page == 2 || page == 4) << verdicts[page].dump();
  }
  // The page reviewer was told which pages are hidden slides, and to judge them as pages.
  std::string batch;
  for (const auto& request : d.gateway.requests())
    if (request.body.find("这是第 1/1 批") != std::string::npos) batch = request.body;
  ASSERT_FALSE(batch.empty());
  for (int page = 1; page <= 4; ++page)
    EXPECT_EQ(batch.find(fmt::format("第 {} 页（共 4 页）：隐藏幻灯片（放映时跳过），仍是文稿的一页，照常审校", page)) !=
                  std::string::npos,
              page == 2 || page == 4)
        << page;

  // Accepted on the new bytes, one passed page record per slide.
  const std::string sha = oxv::crypto::sha256_hex(oxv::testing::read_file(version1));
  const Json state = oxv::json::parse(oxv::testing::read_file(version1.parent_path() /
                                                              (version1.stem().string() + ".run_state.json")))
                         .value();
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000);
  EXPECT_EQ(state["next_step"], "done") << state.dump(1).substr(0, 4000);
  EXPECT_EQ(state["artifacts"]["pptx_sha256"], sha);
  auto records = ad_by_page(state["pages"]);
  ASSERT_EQ(state["pages"].size(), 4u) << state["pages"].dump();
  for (int page = 1; page <= 4; ++page) EXPECT_EQ(records[page]["qa_status"], "passed") << page;
  EXPECT_EQ(state["host_check"]["status"], "passed") << state["host_check"];
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
  EXPECT_EQ(done["reply"], "封面年份已更新") << done;

  // The same deck, drawn by the twin-making office suite and reviewed: the page reviewer passes every
  // page, the rendered text fails the hidden one whose body runs out of its box.
  AdUserDeck t;
  const fs::path converter = t.home.root() / "twin-soffice";
  oxv::testing::write_file(converter, kAdSpillingTwinConverter);
  fs::permissions(converter, fs::perms(0755));
  ASSERT_NO_FATAL_FAILURE(t.open("", d.user_bytes, {"OXVANTIS_SOFFICE=" + converter.string()}));
  t.gateway.push(Json::array({script::tool_call("r1", "inspect_deck", {{"path", t.version0.string()}, {"objective", "整稿验收"}}),
                              ad_reviewer("整稿验收"), script::text_stream({"看过了"}), script::text_stream({"看过了"})}));
  std::map<std::string, Json> twin_results;
  ASSERT_TRUE(ad_run(*t.app, t.session, "检查一下这份演示文稿", twin_results).is_object());
  const Json& caught = twin_results["r1"];
  ASSERT_EQ(caught.value("status", ""), "inspected") << caught.dump().substr(0, 3000);
  EXPECT_EQ(caught["hidden_slides"], Json::array({2, 4}));
  EXPECT_EQ(caught["qa_accepted"], false);
  auto twin_verdicts = ad_by_page(caught["analysis"]);
  ASSERT_EQ(twin_verdicts.size(), 4u) << caught["analysis"].dump();
  Json spilled = twin_verdicts[2];
  EXPECT_EQ(spilled["verdict"], "fail") << spilled.dump();
  EXPECT_EQ(spilled["model_verdict"], "pass") << spilled.dump();
  EXPECT_EQ(spilled["hidden"], true);
  ASSERT_EQ(spilled["rendered_line_mismatches"].size(), 1u) << spilled.dump() << caught["rendered_text_qa"].dump().substr(0, 3000);
  EXPECT_EQ(spilled["rendered_line_mismatches"][0]["kind"], "text_outside_box") << spilled.dump();
  for (int page : {1, 3, 4}) EXPECT_EQ(twin_verdicts[page]["verdict"], "pass") << twin_verdicts[page].dump();
  const Json twin_state = oxv::json::parse(oxv::testing::read_file(t.version0.parent_path() /
                                                                   (t.version0.stem().string() + ".run_state.json")))
                              .value();
  EXPECT_EQ(twin_state["qa_accepted"], false) << twin_state.dump(1).substr(0, 4000);
  auto twin_records = ad_by_page(twin_state["pages"]);
  ASSERT_EQ(twin_state["pages"].size(), 4u) << twin_state["pages"].dump();
  EXPECT_NE(twin_records[2]["qa_status"], "passed") << twin_records[2].dump();
}

// A user's three-page review deck as LibreOffice's flat XML, whose checklist page (page 3) the user let
// run out of its box: eighteen lines at 20 pt in a box of fixed height that holds about eight, the last
// few below the page's bottom edge. Page 2 has a title and a one-line note in a box of its own.
constexpr const char* kAdReviewTitle = "Quarterly Review";
constexpr const char* kAdReviewNote = "Owner: Li Wei";

std::string ad_checklist_flat_odp() {
  const auto text = [](const char* y, const char* height, const std::string& paragraphs) {
    return fmt::format(
        R"(<draw:frame draw:style-name="fixed" svg:x="2cm" svg:y="{}" svg:width="21cm" svg:height="{}"><draw:text-box>{}</draw:text-box></draw:frame>)",
        y, height, paragraphs);
  };
  const auto para = [](const char* style, const std::string& words) {
    return fmt::format(R"(<text:p><text:span text:style-name="{}">{}</text:span></text:p>)", style, words);
  };
  std::string items;
  for (int i = 1; i <= 18; ++i) items += para("T2", fmt::format("Item {} ok", i));
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="fixed" style:family="graphic"><style:graphic-properties draw:fill="none" draw:stroke="none" draw:auto-grow-height="false" draw:auto-grow-width="false" draw:textarea-vertical-align="top"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:color="#1f2937" fo:font-size="32pt"/></style:style>
  <style:style style:name="T2" style:family="text"><style:text-properties fo:color="#333333" fo:font-size="20pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body>
  <office:presentation>
)";
  const auto page = [](int n, const std::string& inner) {
    return fmt::format("   <draw:page draw:name=\"page{}\" draw:master-page-name=\"Default\">{}</draw:page>\n", n, inner);
  };
  out += page(1, text("4cm", "2.5cm", para("T1", "三季度经营复盘")));
  out += page(2, text("1cm", "2.5cm", para("T1", kAdReviewTitle)) + text("4cm", "1.5cm", para("T2", kAdReviewNote)));
  out += page(3, text("0.5cm", "2cm", para("T1", "检查清单 Checklist")) + text("2.5cm", "7cm", items));
  out += "  </office:presentation>\n </office:body>\n</office:document>\n";
  return out;
}

// The object of slide `index` of the imported deck's manifest whose text is `text`, editable with
// set_object_text; "" when there is none.
std::string ad_object_with_text(const Json& sidecar, std::size_t index, const std::string& text) {
  for (const auto& object : sidecar["slide_object_manifest"]["slides"][index]["objects"]) {
    const Json& can = object.value("edit_ops", Json::array());
    if (object.value("text", "") == text && std::find(can.begin(), can.end(), Json("set_object_text")) != can.end())
      return object.value("object_id", "");
  }
  return "";
}

// The note page 2 gets in the twin case: one line at its 20 pt. The office suite of that case sets the
// page in 40 pt once it holds this note, so that the note wraps and runs out of its box.
constexpr const char* kAdNewOwner = "Owner: Zhang Min with finance and sales";
const std::string kAdOwnerTwinConverter = oxv::testing::twin_converter_script(
    R"(if b"Zhang Min" in data: data = data.replace(b'sz="2000"', b'sz="4000"'))", true);

struct AdOwnCase {
  std::string name;
  bool edit_overflows;  // the edited page 2 runs out of its box as drawn
};

// A user's deck whose checklist page already ran below its box before the program touched it, edited on
// page 2 through the native editor. The review's rendered text finds the checklist's spill again; it is
// the deck's own (the page is as the user made it), reported so on that page, and the edit is accepted.
// The twin: page 2 as edited runs out of its box (an office suite that sets its new note too large); that
// finding is new since the user's deck and fails page 2, while the checklist's spill stays the deck's own.
// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, AUsersOwnOverflowDoesNotBlockTheEditOfAnotherPage) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  std::string user_bytes;
  for (const AdOwnCase& c : {AdOwnCase{"a title edited", false}, AdOwnCase{"an edit that overflows", true}}) {
    SCOPED_TRACE(c.name);
    AdUserDeck d;
    std::vector<std::string> env;
    if (c.edit_overflows) {
      const fs::path converter = d.home.root() / "twin-soffice";
      oxv::testing::write_file(converter, kAdOwnerTwinConverter);
      fs::permissions(converter, fs::perms(0755));
      env.push_back("OXVANTIS_SOFFICE=" + converter.string());
    }
    ASSERT_NO_FATAL_FAILURE(d.open(ad_checklist_flat_odp(), user_bytes, env));
    user_bytes = d.user_bytes;
    const Json sidecar = d.sidecar();
    const std::string object = c.edit_overflows ? ad_object_with_text(sidecar, 1, kAdReviewNote)
                                                : ad_object_with_text(sidecar, 1, kAdReviewTitle);
    ASSERT_FALSE(object.empty()) << sidecar["slide_object_manifest"]["slides"][1].dump().substr(0, 3000);
    const std::string text = c.edit_overflows ? kAdNewOwner : "Quarterly Business Review";
    const Json ops = Json::array({Json{{"index", 1}, {"object_id", object}, {"op", "set_object_text"}, {"text", text}}});
    const fs::path version1 = d.next_version(ops);
    d.gateway.push(d.edit_road("1", ops, "整稿验收", "第二页已更新"));

    std::map<std::string, Json> results;
    const Json done = ad_run(*d.app, d.session, "把第二页改一下", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(ad_field(results, "e1", "ok"), true) << results["e1"].dump().substr(0, 2000);
    const Json& review = results["r1"];
    ASSERT_EQ(ad_field(results, "r1", "status"), "inspected") << review.dump().substr(0, 3000);
    auto pages = ad_by_page(review["analysis"]);
    ASSERT_EQ(pages.size(), 3u) << review["analysis"].dump().substr(0, 3000);

    // The checklist's spill: found on the page, and the deck's own.
    const Json& checklist = pages.at(3);
    EXPECT_EQ(checklist["verdict"], "pass") << checklist.dump() << "\n" << review["rendered_text_qa"].dump().substr(0, 4000);
    EXPECT_EQ(checklist.value("deck_own", false), true) << checklist.dump();
    ASSERT_TRUE(checklist.contains("deck_own_findings") && checklist.at("deck_own_findings").is_object()) << checklist.dump();
    EXPECT_FALSE(checklist.at("deck_own_findings").empty()) << checklist.dump();
    const std::string said = checklist.value("deck_own_observation", "");
    EXPECT_NE(said.find("本轮编辑之前的用户原稿本页就已存在"), std::string::npos) << said;
    EXPECT_NE(said.find("18"), std::string::npos) << said;
    EXPECT_EQ(review.at("summary").value("deck_own_finding_pages", Json()), Json::array({3})) << review["summary"].dump().substr(0, 3000);
    EXPECT_EQ(pages.at(1)["verdict"], "pass") << pages.at(1).dump();

    const Json state =
        oxv::json::parse(oxv::testing::read_file(version1.parent_path() / (version1.stem().string() + ".run_state.json"))).value();
    if (!c.edit_overflows) {
      EXPECT_EQ(pages.at(2)["verdict"], "pass") << pages.at(2).dump();
      EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000);
      EXPECT_EQ(done["completion_state"], "complete") << done;
    } else {
      // The note the edit wrote past its box is new since the user's deck: it fails its page.
      EXPECT_EQ(pages.at(2)["verdict"], "fail") << pages.at(2).dump();
      EXPECT_EQ(pages.at(2).value("deck_own", false), false) << pages.at(2).dump();
      EXPECT_EQ(ad_field(results, "r1", "qa_accepted"), false);
      EXPECT_EQ(state["qa_accepted"], false) << state.dump(1).substr(0, 4000);
    }
  }
}

}  // namespace
