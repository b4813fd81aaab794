// A long read through `oxvantis --headless`: the agent's own `quillmark_read` of a whole document of
// about 1.5 MiB hands the model every block, and one past what an answer may hold is an error that
// names the limit, never a part of the answer called whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/headless.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qans_fs = std::filesystem;
using oxv::Json;
namespace qans_script = oxv::testing::gateway_script;

constexpr const char* kQansCatalogPath = "/api/oxvantis/model-catalog";

Json qans_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

// A DOCX of `count` paragraphs "Paragraph <i>" followed by 36 times " lorem ipsum dolor sit amet".
void qans_write_docx(const qans_fs::path& out, int count) {
  oxv::testing::python_check(R"PY(
import sys, docx
d = docx.Document()
for i in range(int(sys.argv[2])):
    d.add_paragraph("Paragraph %d" % i + " lorem ipsum dolor sit amet" * 36)
d.save(sys.argv[1])
)PY",
                             {out.string(), std::to_string(count)});
}

TEST(QuillmarkAnswerEndToEnd, AWholeReadReachesTheModelWholeOrAsAnErrorNamingTheLimit) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qans_fs::path script_path = home.root() / "script.json";
  const qans_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qans_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "long.docx"}, {"full", true}}},
                                {"quillmark_read", {{"action", "docs_read"}, {"file", "longer.docx"}, {"full", true}}}},
                               "r"),
       qans_script::text_stream({"读完了"})});
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kQansCatalogPath}, {"json", qans_catalog()}, {"times", 100}});
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kQansCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-answer-e2e"};
  oxv::testing::HeadlessApp app(options);

  app.ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
  const qans_fs::path ws = home.root() / "proj";
  qans_write_docx(ws / "long.docx", 1500);
  qans_write_docx(ws / "longer.docx", 2500);
  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}});
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "通读两份文档"}, {"sessionId", session.value("id", "")}}).value("run_id", "");
  const Json done = app.done_approving(run_id);
  EXPECT_EQ(done["reply"], "读完了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0") && results.contains("r1"));
  const std::string& whole = results.at("r0");
  EXPECT_GT(whole.size(), 1400u * 1024);
  auto answer = oxv::json::parse(whole);
  ASSERT_TRUE(answer) << whole.size() << " bytes reached the model: " << answer.error();
  ASSERT_EQ((*answer)["blocks"].size(), 1500u);
  EXPECT_EQ((*answer)["blocks"][1499]["text"].get<std::string>().substr(0, 43),
            "Paragraph 1499 lorem ipsum dolor sit amet l");
  EXPECT_FALSE(answer->contains("truncated"));

  const std::string& refused = results.at("r1");
  EXPECT_NE(refused.find("answer_too_large"), std::string::npos) << refused;
  EXPECT_NE(refused.find("limit of 1945600 bytes"), std::string::npos) << refused;
  EXPECT_NE(refused.find("2 MiB cap of 2097152 bytes"), std::string::npos) << refused;
  EXPECT_LT(refused.size(), 4096u);
}

}  // namespace
