// The office engine tools in agent runs through `oxvantis --headless`: a temporary home, the scripted
// gateway as the model, and a stand-in engine pack run by Debian's node. The stand-in echoes its
// arguments and writes the `--out` file, as the engine would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_pack.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qe2e_fs = std::filesystem;
using oxv::Json;
namespace qe2e_script = oxv::testing::gateway_script;

// Goes both into the scripted reply and into the URL handed to the app, so the two match by
// construction.
constexpr const char* kQe2eCatalogPath = "/api/oxvantis/model-catalog";

// Slicing two entries drops node and the script's own path, so `argv` in the answer starts with
// the first engine argument. The file is written only when `--out` is among the arguments, so an
// output on disk shows that the tool passed one. The first line lets the file be run directly, as
// the open-editor test does.
constexpr std::string_view kQe2eEngine = R"JS(#!/usr/bin/env node
const fs = require('fs');
const args = process.argv.slice(2);
const out = args.indexOf('--out');
if (out >= 0) fs.writeFileSync(args[out + 1], '%PDF-1.4 stand-in');
process.stdout.write(JSON.stringify({ok: true, argv: args}));
)JS";

// The smallest catalog the runs need: one enabled model, whose id is repeated as
// `default_model_id`.
Json qe2e_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

// Members are destroyed in reverse order, so the app goes first, while both gateways it talks to
// still exist. The home is only referenced and must outlive this object.
struct Qe2eRun {
  oxv::testing::TempHome& home;
  qe2e_fs::path record;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::HeadlessApp> app;

  // Control runs from script file to gateway to app: the gateway takes the script's path, and the
  // app takes the gateway's URL through its environment. `name` keeps the script and record files
  // of a run apart from others in the same home.
  Qe2eRun(oxv::testing::TempHome& h, const Json& replies, const std::string& name, std::vector<std::string> env)
      : home(h), record(h.root() / (name + "-requests.jsonl")) {
    const qe2e_fs::path script_path = home.root() / (name + "-script.json");
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    // Created before the options because its base URL is part of the app's environment.
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, record);
    catalog.push(Json{{"path", kQe2eCatalogPath}, {"json", qe2e_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    // With one attempt and no delay, a failed model call shows at once instead of being repeated
    // against the scripted replies.
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway->base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kQe2eCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   "OXVANTIS_SESSION_TOKEN=tok-quillmark-e2e",
                   // Nothing may be downloaded: a manifest request goes nowhere.
                   "OXVANTIS_QUILLMARK_MANIFEST_URL=http://127.0.0.1:9/none.json",
                   "OXVANTIS_QUILLMARK_NODE_MANIFEST_URL=http://127.0.0.1:9/none.json"};
    // `env` is taken by value, so its strings can be moved. The caller's entries, here the one
    // that selects the engine, follow the fixed ones.
    for (auto& e : env) options.env.push_back(std::move(e));
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
  }

  // One prompt in a new write-enabled session on `ws`; the session id and the done payload.
  std::pair<std::string, Json> run(const qe2e_fs::path& ws, const std::string& prompt) {
    const Json session =
        app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}});
    const std::string session_id = session.value("id", "");
    // A missing `run_id` becomes an empty string, which the next check reports. That check is an
    // EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    EXPECT_FALSE(run_id.empty());
    return {session_id, app->done_approving(run_id)};
  }
};

// Splits the session's journal into one JSON value per non-empty line, in file order. A malformed
// line makes `Json::parse` throw, which fails the calling test.
std::vector<Json> qe2e_journal(const oxv::testing::TempHome& home, const std::string& session_id) {
  std::vector<Json> entries;
  const std::string text =
      oxv::testing::read_file(home.app_home() / "office" / "backups" / "journals" / (session_id + ".jsonl"));
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // A last line without a newline is still read: for "a\nb" the second pass finds no newline,
    // takes the rest, "b", and then leaves the loop.
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) entries.push_back(Json::parse(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

// The scripted model reads, converts, then answers in text. Each tool result is taken from the
// model request that follows the call: request 1 holds the result of "r", request 2 that of "w".
TEST(QuillmarkToolsEndToEnd, ReadConvertAndRegisterInAnAgentRun) {
  oxv::testing::TempHome home;
  (void)oxv::testing::quillmark_system_node();
  const qe2e_fs::path pack = home.root() / "pack";
  oxv::testing::write_quillmark_pack(pack);
  oxv::testing::write_file(pack / "quillmark-headless.cjs", kQe2eEngine);

  const Json replies = Json::array(
      {qe2e_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "q1.docx"}}}}, "r"),
       qe2e_script::tool_calls({{"quillmark_write", {{"action", "convert"}, {"file", "q1.docx"}, {"to", "pdf"}}}}, "w"),
       qe2e_script::text_stream({"转好了"})});
  Qe2eRun r(home, replies, "convert", {"OXVANTIS_QUILLMARK_HEADLESS_DIR=" + pack.string()});
  // The project's folder, parent plus name, serves as the run's workspace, and its id is needed
  // later to list the artifact.
  const Json project = r.app->ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
  const qe2e_fs::path ws = home.root() / "proj";
  oxv::testing::write_file(ws / "q1.docx", "docx bytes");
  const auto [session_id, done] = r.run(ws, "把 q1 转成 PDF");
  EXPECT_EQ(done["reply"], "转好了") << done;

  const auto read_results = oxv::testing::recorded_tool_results(r.record, 1);
  ASSERT_TRUE(read_results.contains("r0"));
  const Json read = Json::parse(read_results.at("r0"));
  // The action `docs_read` reaches the engine as two words, "docs" and "read", and the relative
  // file name as a canonical absolute path. The expected path is canonicalized too, since the
  // temporary folder may be reached through a link.
  EXPECT_EQ(read["argv"], Json::array({"docs", "read", qe2e_fs::canonical(ws / "q1.docx").string(), "--json"}));

  const auto write_results = oxv::testing::recorded_tool_results(r.record, 2);
  ASSERT_TRUE(write_results.contains("w0"));
  const Json written = Json::parse(write_results.at("w0"));
  ASSERT_TRUE(written.is_object()) << written;
  ASSERT_TRUE(written.contains("artifact_id")) << written;
  // The id has to come after the engine's own keys `ok` and `argv`, which also relies on Json
  // keeping insertion order: sorted keys would put `argv`, not the id, before `ok`. The ASSERT
  // above ensures there is a last element to step back to.
  EXPECT_EQ(std::prev(written.end()).key(), "artifact_id");
  EXPECT_TRUE(qe2e_fs::exists(ws / "q1.pdf"));

  // Without this flag the loop would pass even if no event for the PDF had been sent.
  bool event_seen = false;
  for (const auto& line : r.app->lines()) {
    if (line.value("event", "") != "agent://file_change") continue;
    const Json& payload = line["payload"];
    if (!payload.value("path", "").ends_with("q1.pdf")) continue;
    event_seen = true;
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items()) keys.push_back(key);
    // Must stop the test when it fails, since `keys.begin() + 4` would run past the end of a
    // shorter list.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"path", "change", "bytes", "engine"}));
    EXPECT_EQ(payload["change"], "created");
    EXPECT_EQ(payload["engine"], "quillmark");
    EXPECT_EQ(payload.value("session_id", ""), session_id);
  }
  EXPECT_TRUE(event_seen);

  const Json listed =
      r.app->ok("artifact_list", {{"projectId", project["id"]}, {"sessionId", session_id}});
  ASSERT_EQ(listed.size(), 1u) << listed;
  // The tool's answer and the artifact list must give the same id, so the model and the interface
  // refer to one record.
  EXPECT_EQ(listed[0]["artifact_id"], written["artifact_id"]);
  EXPECT_EQ(listed[0]["media_type"], "application/pdf");
  EXPECT_EQ(listed[0]["provenance"]["status"], "verified");

  int pdf_entries = 0;
  for (const auto& entry : qe2e_journal(home, session_id)) {
    if (entry.value("target_path", "").ends_with("q1.pdf")) {
      ++pdf_entries;
      EXPECT_EQ(entry["tool_name"], "quillmark_write");
      EXPECT_EQ(entry["existed_before"], false);
    }
  }
  EXPECT_EQ(pdf_entries, 1);  // the snapshot, and no created-file record
}

// Two calls in one reply edit the same locked document, the second with `force`. Both must be
// refused, so `force` does not get past an open editor.
TEST(QuillmarkToolsEndToEnd, ADocumentOpenInAnEditorIsNotOverwritten) {
  oxv::testing::TempHome home;
  (void)oxv::testing::quillmark_system_node();
  const qe2e_fs::path engine = home.root() / "engine" / "quillmark.cjs";
  oxv::testing::write_file(engine, kQe2eEngine);
  // The environment names this file itself as the engine, so it needs the execute bit.
  qe2e_fs::permissions(engine, qe2e_fs::perms(0755));
  const qe2e_fs::path ws = home.root() / "ws";
  oxv::testing::write_file(ws / "doc.docx", "original");
  // LibreOffice marks an open document with a file of this name beside it: ".~lock.", the
  // document's name, then "#".
  oxv::testing::write_file(ws / ".~lock.doc.docx#", ",someone,host,01.01.2026 10:00,someone;");
  const Json ops = Json::array({{{"op", "setText"}}});
  const Json replies = Json::array(
      {qe2e_script::tool_calls({{"quillmark_write", {{"action", "docs_apply"}, {"file", "doc.docx"}, {"ops", ops}}},
                                {"quillmark_write",
                                 {{"action", "docs_apply"}, {"file", "doc.docx"}, {"ops", ops}, {"force", true}}}},
                               "w"),
       qe2e_script::text_stream({"没改成"})});
  Qe2eRun r(home, replies, "locked", {"OXVANTIS_QUILLMARK_CLI=" + engine.string()});
  const auto [session_id, done] = r.run(ws, "改一下 doc.docx");
  EXPECT_EQ(done["reply"], "没改成") << done;
  const auto results = oxv::testing::recorded_tool_results(r.record, 1);
  // Stops the test on a missing result, so the loop below cannot pass by checking fewer than two.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [id, content] : results) {
    EXPECT_NE(content.find("office_target_open_locked: "), std::string::npos) << id << ": " << content;
  }
  EXPECT_EQ(oxv::testing::read_file(ws / "doc.docx"), "original");
  // With the engine given by path, no engine folder may appear in the application home.
  EXPECT_FALSE(qe2e_fs::exists(home.app_home() / "office" / "quillmark-headless"));
}

}  // namespace
