// PPTX import and source-preserving export through `oxvantis --headless`: the workbench export (a
// read-only session refused, a project among the session's references exported into the workspace, an
// output outside the workspace refused), the workbench images read of a read-only session, and one
// agent run that converts, reads, edits a title and exports with the pptd tools against the scripted
// gateway; and an agent run that converts a deck of many slides over one heavily padded layout.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/prompt_texts.h"
#include "common/crypto.h"
#include "pptd/import.h"
#include "pptd/project.h"
#include "support/headless.h"
#include "support/padded_pptx.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "../pptd/convert_fixture.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

std::string rte2e_source() {
  pptd_convert_test::MiniSlide first;
  first.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>Old title</a:t></a:r></a:p>");
  pptd_convert_test::MiniSlide second;
  second.tree = pptd_convert_test::text_box("Body", 2, "<a:p><a:r><a:t>Second</a:t></a:r></a:p>");
  return pptd_convert_test::zip_of(pptd_convert_test::mini_deck({first, second}));
}

// The first page of a converted project with its title's text changed.
std::string rte2e_edited_page(const fs::path& project) {
  Json page = oxv::json::parse(oxv::testing::read_file(project / "pages/page-1.page")).value();
  for (auto& element : page["elements"]) {
    if (element["elementId"] != "Title 1") continue;
    std::string text = element["content"]["text"];
    text.replace(text.find("Old title"), 9, "New title");
    element["content"]["text"] = text;
  }
  return oxv::json::pretty(page);
}

TEST(PptdRoundtripEndToEnd, WorkbenchExportAndImages) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  const fs::path source = home.root() / "refs" / "in.pptx";
  fs::create_directories(source.parent_path());
  oxv::testing::write_file(source, rte2e_source());
  const fs::path refdeck = home.root() / "refs" / "deck";
  ASSERT_EQ(pptd::convert::convert_project(source, refdeck).value()["ok"], true);
  const std::string revision = pptd::load_deck(refdeck).value().revision;

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  oxv::testing::HeadlessApp app(options);
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  const std::string read_only =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", false}}).value("id", "");
  for (const std::string& id : {session, read_only}) {
    const Json entry = {{"id", "ref_1"}, {"session_id", id}, {"path", (home.root() / "refs").string()}, {"kind", "folder"},
                        {"purpose", "reference"}, {"title", "refs"}, {"summary", ""}, {"size_bytes", 0},
                        {"template_selected", false}, {"time", {{"created", 1}, {"updated", 1}}}};
    oxv::testing::write_file(home.app_home() / "office" / "reference" / id / "ref_1.json", oxv::json::compact(entry));
  }
  const Json args = {{"sessionId", session}, {"pptdPath", (refdeck / "presentation.pptd").string()},
                     {"outputPath", "out.pptx"}, {"expectedRevision", revision}};
  Json refused = args;
  refused["sessionId"] = read_only;
  EXPECT_EQ(app.err("workbench_export_slides_deck", refused), "当前办公会话为只读模式，无法保存 PPTD；请开启写入权限后重试");
  Json outside = args;
  outside["outputPath"] = (home.root() / "outside.pptx").string();
  EXPECT_NE(app.err("workbench_export_slides_deck", outside).find("路径超出工作区范围"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.root() / "outside.pptx"));

  const Json exported = app.ok("workbench_export_slides_deck", args);
  EXPECT_EQ(exported["byte_identical"], true);
  EXPECT_EQ(exported["output_path"], (fs::canonical(ws) / "out.pptx").string());
  EXPECT_EQ(exported["revision"], revision);
  EXPECT_EQ(oxv::testing::read_file(ws / "out.pptx"), oxv::testing::read_file(source));

  oxv::testing::write_file(refdeck / "media" / "a.png", "png");
  const Json images = app.ok("workbench_read_slides_images",
                             {{"sessionId", read_only}, {"basePath", refdeck.string()},
                              {"filePaths", {"media/a.png", "https://example.com/b.gif", "../in.pptx"}}});
  EXPECT_EQ(images, Json({{"urls", {"data:image/png;base64," + oxv::crypto::base64_encode("png"), "https://example.com/b.gif", ""}}}));
}

constexpr const char* kRte2eCatalogPath = "/api/oxvantis/model-catalog";

Json rte2e_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

Json rte2e_call(const std::string& id, const std::string& tool, const Json& args) {
  return script::tool_call_stream({script::tool_call_events(0, id, tool, {oxv::json::compact(args)})});
}

// The program under a scripted gateway that plays `replies`, with the model catalog on its own loopback server.
struct Rte2eApp {
  Rte2eApp(oxv::testing::TempHome& home, const Json& replies, const std::string& token)
      : gateway(OXV_BINARY_DIR "/tests/scripted_gateway", write_script(home, replies), home.root() / "requests.jsonl"),
        app(options(home, token)) {}

  static fs::path write_script(oxv::testing::TempHome& home, const Json& replies) {
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    return script_path;
  }

  oxv::testing::HeadlessAppOptions options(oxv::testing::TempHome& home, const std::string& token) {
    catalog.push(Json{{"path", kRte2eCatalogPath}, {"json", rte2e_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions out;
    out.home = &home;
    out.env = script::headless_env(
        gateway.base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kRte2eCatalogPath, token);
    return out;
  }

  oxv::testing::ScriptedGatewayProgram gateway;
  oxv::testing::ScriptedGateway catalog;
  oxv::testing::HeadlessApp app;
};

TEST(PptdRoundtripEndToEnd, AgentConvertsEditsAndExports) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  oxv::testing::write_file(ws / "in.pptx", rte2e_source());

  // The same conversion and edit in a scratch folder give the page text and the revision to script.
  const fs::path scratch = home.root() / "scratch";
  ASSERT_EQ(pptd::convert::convert_project(ws / "in.pptx", scratch).value()["ok"], true);
  const std::string edited = rte2e_edited_page(scratch);
  oxv::testing::write_file(scratch / "pages/page-1.page", edited);
  const std::string revision = pptd::load_deck(scratch).value().revision;

  const Json replies = Json::array({
      rte2e_call("v1", "pptd_convert", {{"path", "in.pptx"}, {"output_dir", "deck"}}),
      rte2e_call("r1", "pptd_read", {{"path", "deck/presentation.pptd"}}),
      rte2e_call("s1", "pptd_save", {{"basePath", "deck"}, {"changes", Json::array({{{"path", "pages/page-1.page"}, {"content", edited}}})}}),
      rte2e_call("e1", "pptd_export", {{"path", "deck/presentation.pptd"}, {"output_path", "out.pptx"}, {"expected_revision", revision}}),
      script::text_stream({"已导出新的 PPTX"}),
  });
  const fs::path record = home.root() / "requests.jsonl";
  Rte2eApp run(home, replies, "tok-pptd-roundtrip-e2e");
  oxv::testing::HeadlessApp& app = run.app;
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  const std::string run_id = app.ok("agent_run", {{"prompt", "导入 in.pptx，改标题后导出"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const Json done = app.done_approving(run_id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["reply"], "已导出新的 PPTX") << done;

  std::map<std::string, Json> results;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session}})) {
    if (m["msg"].value("role", "") != "tool") continue;
    const std::string content = m["msg"].value("content", "null");
    results[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(Json(content));
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results["v1"]["ok"], true) << results["v1"];
  EXPECT_EQ(results["v1"]["status"], "converted_lossy");
  EXPECT_EQ(results["r1"]["pages"].size(), 2u);
  EXPECT_EQ(results["s1"]["saveState"], "saved") << results["s1"];
  EXPECT_EQ(results["e1"]["changed_parts"], Json::array({"ppt/slides/slide1.xml"})) << results["e1"];
  EXPECT_EQ(results["e1"]["revision"], revision);
  const std::string out = oxv::testing::read_file(ws / "out.pptx");
  EXPECT_NE(out.size(), 0u);
  EXPECT_EQ(oxv::crypto::sha256_hex(out), results["e1"]["output_sha256"]);

  std::ifstream in(record);
  std::string first_request;
  std::getline(in, first_request);
  const Json body = Json::parse(Json::parse(first_request)["body"].get<std::string>());
  const std::string system = body["messages"][0].value("content", "");
  EXPECT_NE(system.find(agent::prompt::texts::kPptdImportLine.substr(1, 60)), std::string::npos);
  EXPECT_NE(system.find(agent::prompt::texts::kPptdWriteBackLine.substr(1, 60)), std::string::npos);
}

TEST(PptdRoundtripEndToEnd, AgentConvertsADeckOnAPaddedLayout) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  oxv::testing::PaddedLayoutDeck deck;
  deck.slides = 120;
  deck.padding_shapes = 400;
  deck.padding_text_bytes = 500;
  oxv::testing::write_file(ws / "padded.pptx", oxv::testing::padded_layout_pptx(deck));

  const Json replies = Json::array({
      rte2e_call("v1", "pptd_convert", {{"path", "padded.pptx"}, {"output_dir", "deck"}}),
      script::text_stream({"已导入"}),
  });
  Rte2eApp run(home, replies, "tok-pptd-padded-e2e");
  oxv::testing::HeadlessApp& app = run.app;
  const std::string session =
      app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}}).value("id", "");
  const std::string run_id = app.ok("agent_run", {{"prompt", "导入 padded.pptx"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const Json done = app.done_approving(run_id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["reply"], "已导入") << done;

  Json converted;
  for (const auto& m : app.ok("office_messages", {{"sessionId", session}})) {
    if (m["msg"].value("role", "") == "tool") converted = oxv::json::parse(m["msg"].value("content", "null")).value_or(Json());
  }
  EXPECT_EQ(converted["ok"], true) << converted;
  EXPECT_EQ(converted["status"], "converted_lossy");
  EXPECT_EQ(converted["page_count"], 120u);
  EXPECT_TRUE(fs::exists(ws / "deck" / "pages" / "page-120.page"));
}

}  // namespace
