// A page whose render shows other numbers than the deck says, through `oxvantis --headless`: the host's
// office suite draws a twin of the deck (its "0%" reads "100%"), the model reviews the deck with its own
// `inspect_deck` call and the page reviewer passes every page; the rendered-text audit compares the
// words of each text box and fails that page, naming the box and the words, while the honest page stays
// passed and the deck is not accepted.
#include <gtest/gtest.h>

#include "deck_render/render.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/twin_converter.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kRweCatalogPath = "/api/oxvantis/model-catalog";

// LibreOffice that converts a twin of the deck it is given: in its slides "grew 0%" reads "grew 100%".
const std::string kRweTwinConverter = oxv::testing::twin_converter_script(R"(data = data.replace(b"grew 0%", b"grew 100%"))");

Json rwe_text(const std::string& id, const std::string& text, double y, double h, const std::string& role) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
          {"text", text}, {"style", {{"role", role}, {"font_size", role == "title" ? 32 : 20}, {"color", "#1F2937"}}}};
}

Json rwe_request(const fs::path& output) {
  Json outline = Json::array(), pages = Json::array();
  const std::pair<std::string, std::string> content[] = {{"Quarterly Results", "Revenue grew 0% year over year"},
                                                         {"全年要点 Highlights", "收入增长 18% · Revenue up 18%"}};
  for (const auto& [title, body] : content) {
    outline.push_back({{"title", title}});
    pages.push_back({{"elements", {rwe_text("title", title, 40, 70, "title"), rwe_text("body", body, 160, 120, "body")}}});
  }
  return {{"save_path", output.string()}, {"qa_policy", "best_effort"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// Needs LibreOffice, pdftoppm and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, APageDrawnWithOtherNumbersFailsItsReview) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  oxv::testing::TempHome home;
  const fs::path converter = home.root() / "twin-soffice";
  oxv::testing::write_file(converter, kRweTwinConverter);
  fs::permissions(converter, fs::perms(0755));
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path record = home.root() / "requests.jsonl";
  const fs::path script_path = home.root() / "script.json";
  const Json reviewer = {{"page_verdicts", Json::object()}, {"body_contains", "这是第 1/1 批"}};
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", Json::array({
      script::tool_call("c1", "inspect_deck", {{"path", "deck.pptx"}}), reviewer, script::text_stream({"看过了"})})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kRweCatalogPath}, {"json", script::one_model_catalog("m1")}, {"times", 100}});
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = script::headless_env(gateway.base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kRweCatalogPath,
                                     "tok-rendered-words-e2e");
  options.env.push_back("OXVANTIS_SOFFICE=" + converter.string());
  oxv::testing::HeadlessApp app(options);
  app.set_timeout(std::chrono::seconds(300));
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}}).value("id", "");
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(app.ok("office_job", {{"action", "ppt_create"}, {"params", rwe_request(workspace / "deck.pptx")}})["ok"], true);

  const std::string run_id = app.ok("agent_run", {{"prompt", "检查一下这份演示文稿"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  EXPECT_EQ(app.done_approving(run_id)["reply"], "看过了");
  const Json result = oxv::testing::latest_recorded_tool_result(record, "c1");
  ASSERT_EQ(result.value("status", ""), "inspected") << oxv::json::compact(result).substr(0, 3000);
  const Json& audit = result["rendered_text_qa"];
  EXPECT_EQ(audit["word_covered_boxes"], 4) << audit["word_unmatched_boxes"].dump();
  EXPECT_EQ(result["qa_accepted"], false);
  ASSERT_EQ(result["analysis"].size(), 2u) << result["analysis"].dump();
  const Json& failed = result["analysis"][0];
  EXPECT_EQ(failed["page"], 1);
  EXPECT_EQ(failed["verdict"], "fail");
  EXPECT_EQ(failed["model_verdict"], "pass");
  EXPECT_EQ(failed["issues"], Json::array({"crowded_text"}));
  ASSERT_EQ(failed["rendered_word_mismatches"].size(), 1u) << failed.dump();
  EXPECT_EQ(failed["rendered_word_mismatches"][0]["differences"], Json::array({Json{{"written", "0%"}, {"rendered", "100%"}}}));
  const std::string said = failed.value("visual_observation", "");
  EXPECT_NE(said.find("OXVANTIS_PAGEIR_body"), std::string::npos) << said;
  EXPECT_NE(said.find("写的是“0%”，页面上是“100%”"), std::string::npos) << said;
  EXPECT_EQ(result["analysis"][1]["verdict"], "pass") << result["analysis"][1].dump();
  EXPECT_EQ(result["summary"]["failed"], 1) << result["summary"].dump();
  // The model is sent to write the text, not to fit its box.
  ASSERT_EQ(result["summary"]["fixable_pages"].size(), 1u) << result["summary"].dump();
  const std::string hint = result["summary"]["fixable_pages"][0].value("fix_hint", "");
  EXPECT_NE(hint.find("text_mismatch"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("文字溢出"), std::string::npos) << hint;
}

}  // namespace
