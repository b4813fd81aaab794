// The document readers in an agent run through `oxvantis --headless`: the scripted model outlines a PDF
// LibreOffice wrote, extracts a range of a LibreOffice workbook and inspects a legacy XLS; every result
// reaches the next model request and the stored transcript.
#include <gtest/gtest.h>

#include <fstream>

#include "src/agent/tools/document/made_documents.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDtCatalogPath = "/api/oxvantis/model-catalog";

Json dt_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

// Under the LibreOffice lock: the fixtures may have to be converted first.
TEST(LibreOffice, DocumentToolsInAnAgentRun) {
  oxv::testing::TempHome home;
  const auto docs = doc_fixtures::made_documents(home);
  ASSERT_TRUE(fs::exists(docs.report_pdf) && fs::exists(docs.book_xlsx) && fs::exists(docs.book_xls));
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace);
  fs::copy_file(docs.report_pdf, workspace / "report.pdf");
  fs::copy_file(docs.book_xlsx, workspace / "book.xlsx");
  fs::copy_file(docs.book_xls, workspace / "book.xls");

  const std::vector<std::pair<std::string, Json>> wanted = {
      {"doc_to_outline", {{"path", "report.pdf"}}},
      {"spreadsheet_extract", {{"path", "book.xlsx"}, {"range", "'Data 2026'!A1:C3"}}},
      {"document_inspect", {{"path", "book.xls"}}},
  };
  const fs::path script_path = home.root() / "script.json";
  const fs::path record = home.root() / "requests.jsonl";
  oxv::testing::write_file(script_path, oxv::json::compact(Json{
                                            {"replies", Json::array({script::tool_calls(wanted, "d"),
                                                                     script::text_stream({"读完了"})})}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kDtCatalogPath}, {"json", dt_catalog()}, {"times", 100}});

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kDtCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-doc-e2e"};
  oxv::testing::HeadlessApp app(options);

  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}});
  const std::string session_id = session.value("id", "");
  const Json started = app.ok("agent_run", {{"prompt", "读一下这三个文件"}, {"sessionId", session_id}});
  const std::string run_id = started.value("run_id", "");
  ASSERT_FALSE(run_id.empty()) << started;
  Json done = app.done_approving(run_id);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["reply"], "读完了") << done;

  ASSERT_EQ(oxv::testing::recorded_requests(record).size(), 2u);
  auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_EQ(results.size(), 3u);
  const Json outline = Json::parse(results["d0"]);
  EXPECT_EQ(outline["format"], "pdf");
  EXPECT_NE(results["d0"].find("季度报告"), std::string::npos) << results["d0"];
  // The extraction shows the model its preview of the range.
  EXPECT_NE(results["d1"].find("## Data 2026\n\n- Row 1: A=Region; B=Q1; C=Q2\n- Row 2: A=North; B=10; C=20\n"),
            std::string::npos)
      << results["d1"];
  EXPECT_EQ(Json::parse(results["d2"])["format"], "ole_cfb_office_container");

  const Json messages = app.ok("office_messages", {{"sessionId", session_id}});
  int tool_messages = 0;
  for (const auto& m : messages) {
    if (m["msg"]["role"] == "tool") ++tool_messages;
  }
  EXPECT_EQ(tool_messages, 3) << messages;
}

}  // namespace
