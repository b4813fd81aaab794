// Several `oxvantis --headless` programs edit one Word document in place at the same time through
// `quillmark_write` `docs_apply`, each agent inserting its own paragraph with the project's own engine:
// every edit answered as written is in the document, and every other one was refused as changed by
// another writer. And the model's `quillmark_read` of a document whose entries carry a second set of
// names reads the text every other reader shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_package_fixtures.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qpk_fs = std::filesystem;
using oxv::Json;
namespace qpk_script = oxv::testing::gateway_script;

constexpr const char* kQpkCatalogPath = "/api/oxvantis/model-catalog";

// One program with its own home and scripted model, whose one run inserts "Edit <n>" into doc.docx.
struct QpkEditor {
  oxv::testing::TempHome home;
  qpk_fs::path record = home.root() / "requests.jsonl";
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<oxv::testing::HeadlessApp> app;
  std::string run_id;

  QpkEditor(int n, const oxv::testing::ScriptedGateway& catalog) {
    const Json ops = Json::array({Json{{"op", "insert_paragraph"}, {"after", 0}, {"text", "Edit " + std::to_string(n)}}});
    const Json replies = Json::array(
        {qpk_script::tool_calls({{"quillmark_write", {{"action", "docs_apply"}, {"file", "doc.docx"}, {"ops", ops}}}}, "a"),
         qpk_script::text_stream({"好了"})});
    const qpk_fs::path script = home.root() / "script.json";
    oxv::testing::write_file(script, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = qpk_script::headless_env(
        gateway->base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kQpkCatalogPath, "tok-packages-e2e");
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
  }

  void start(const qpk_fs::path& ws) {
    const Json session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}});
    run_id = app->ok("agent_run", {{"prompt", "加一段"}, {"sessionId", session.value("id", "")}}).value("run_id", "");
    EXPECT_FALSE(run_id.empty());
  }
};

TEST(QuillmarkPackagesEndToEnd, ConcurrentInPlaceEditsNeverLoseAnAnsweredWrite) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome shared;
  const qpk_fs::path ws = shared.root() / "proj";
  qpk_fs::create_directories(ws);
  oxv::testing::python_check(R"PY(
import sys, docx
d = docx.Document()
d.add_paragraph('Base')
d.save(sys.argv[1])
)PY",
                             {(ws / "doc.docx").string()});
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kQpkCatalogPath}, {"json", qpk_script::one_model_catalog()}, {"times", 100}});

  constexpr int kEditors = 4;
  std::vector<std::unique_ptr<QpkEditor>> editors;
  for (int n = 0; n < kEditors; ++n) editors.push_back(std::make_unique<QpkEditor>(n, catalog));
  for (auto& editor : editors) editor->start(ws);
  for (auto& editor : editors) EXPECT_EQ(editor->app->done_approving(editor->run_id)["reply"], "好了");

  const std::string held = oxv::testing::python_check(R"PY(
import sys, docx
for p in docx.Document(sys.argv[1]).paragraphs:
    print(p.text)
)PY",
                                                      {(ws / "doc.docx").string()});
  int written = 0;
  for (int n = 0; n < kEditors; ++n) {
    const auto results = oxv::testing::recorded_tool_results(editors[n]->record, 1);
    ASSERT_TRUE(results.contains("a0"));
    const std::string& answer = results.at("a0");
    const std::string marker = "Edit " + std::to_string(n) + "\n";
    if (answer.find("changed_by_another_writer") != std::string::npos) {
      EXPECT_EQ(held.find(marker), std::string::npos) << "a refused edit is in the document: " << n;
      continue;
    }
    const Json result = Json::parse(answer);
    EXPECT_EQ(result["written"], true) << answer;
    EXPECT_NE(held.find(marker), std::string::npos) << "edit " << n << " was answered as written but is lost:\n" << held;
    ++written;
  }
  EXPECT_GE(written, 1);
  EXPECT_NE(held.find("Base\n"), std::string::npos) << held;
}

// swap.docx's entry named word/document.xml holds "1" and claims another name in its Unicode Path
// field; the entry that claims word/document.xml holds "2".
TEST(QuillmarkPackagesEndToEnd, TheModelReadsTheBodyEveryOtherReaderShows) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qpk_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qpk_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "swap.docx"}}}}, "r"),
       qpk_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::write_entry_name_packages(r.ws);
  EXPECT_EQ(r.run("读一下 swap.docx", oxv::testing::QuillmarkSessionAccess::kRead)["reply"], "读完了");

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0"));
  const Json read = Json::parse(results.at("r0"));
  ASSERT_EQ(read["blocks"].size(), 1u) << results.at("r0");
  EXPECT_EQ(read["blocks"][0]["text"], "1");
}

}  // namespace
