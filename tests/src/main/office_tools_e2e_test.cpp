// The office production tools in agent runs through `oxvantis --headless`, the in-process scripted gateway
// as the model: artifact_register of a workspace file and of a file in the session's quarantine folder
// (approved afterwards) and the project-scope refusal of a sessionless run; format_plan_propose refused to
// an ordinary agent; a deck_patch "ppt_edit" of a saved session deck (notes, a comment and a page move
// committed through the state transaction, "agent://ppt_ready" carrying it) and the same patch with a stale
// revision refused with the deck and the state unchanged; runs given as objects to "set_text_runs" on a
// user's own deck, refused with an error that says how runs are written, as the tool text does; a .potx of the template library probed by the
// agent and cloned into a deck by an office job. With LibreOffice: template_probe of a .potx
// LibreOffice wrote and of one in the template library, report_create over a PDF, a DOCX, an XLSX and a
// PNG, and the asset library: the logo picked for "品牌 logo" and kept as it is in a "ppt_create".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "common/crypto.h"
#include "common/process.h"
#include "common/zip.h"
#include "pptx-core/pptx_gen/native_edit/native_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/headless.h"
#include "support/office_docs.h"
#include "support/image_files.h"
#include "support/page_ir_request.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
namespace ot_script = oxv::testing::gateway_script;

// The OtRun constructor hands this to the program as OXVANTIS_SESSION_TOKEN. No test in this file
// compares it with what the gateway receives.
constexpr const char* kOtToken = "tok-office-tools-E2E";
// One path for two uses: the gateway's catalog reply is scripted under it and
// OXVANTIS_MODEL_CATALOG_URL ends in it. If the two differed, the program would ask for its
// catalog at an address that has no scripted reply.
constexpr const char* kOtCatalogPath = "/api/oxvantis/model-catalog";
// The LibreOffice test checks for python-docx and openpyxl with this interpreter and then writes
// its documents with the same one, so a passed check holds for the scripts that follow.
constexpr const char* kOtPython = "/usr/bin/python3";

// A catalog of one enabled model. Its id "m1" also stands in "default_model_id", and the two must
// stay equal for the default to name a model that is in the list.
Json ot_catalog() {
  Json models = Json::array({Json{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true},
                                  {"is_default", true}}});
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// Takes the reply by value and adds the chat path to it. The same gateway also serves the catalog,
// so the path is what ties a reply to a model turn and keeps a catalog fetch from being answered
// with it.
Json ot_chat(Json reply) {
  reply["path"] = "/v1/chat/completions";
  return reply;
}

// One model turn calling the tools in order, their call ids `prefix` + 0, 1, ...
Json ot_calls(const std::vector<std::pair<std::string, Json>>& calls, const std::string& prefix) {
  // With the prefix "o" two calls get the ids "o0" and "o1", and the tests later pass these to
  // last_tool_message. A test that scripts several turns needs a new prefix for each turn whose
  // answers it looks up, or a later answer hides an earlier one.
  return ot_chat(ot_script::tool_calls(calls, prefix));
}

// Lowercase or not, the text must have the same form as the program's own revisions: the tests
// compare it directly with "artifact_revision" and send it as "expected_sha256".
std::string ot_sha(const fs::path& path) { return oxv::crypto::sha256_hex(oxv::testing::read_file(path)); }

// A home, a workspace, the gateway and the program; sessions with write allowed.
struct OtRun {
  // The order of the members matters. The workspace path is built from home, and app comes last,
  // so on destruction the program goes first, while its gateway and its home folder still exist.
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  oxv::testing::ScriptedGateway gateway;
  // Held by pointer because the program can start only when the gateway's URL and port are known
  // and the workspace is there; the constructor body makes it as its last step.
  std::unique_ptr<HeadlessApp> app;

  // The extra entries are appended after the fixed ones. They must be known before the program
  // starts, which is why the asset library test fills its library folder before it makes its
  // OtRun.
  explicit OtRun(const std::vector<std::string>& extra_env = {}) {
    fs::create_directories(workspace);
    // Scripted before the program is started, so a catalog fetch at startup already finds its
    // reply. The count of 100 leaves room for further fetches during a test.
    gateway.push(Json{{"path", kOtCatalogPath}, {"json", ot_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    // Both URLs point at the in-process gateway on the loopback address. One attempt and no retry
    // delay keep a failed model request from being repeated and taking a reply that was scripted
    // for a later turn.
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kOtCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0", "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=", "OXV_CHAT_MODEL=", "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   std::string("OXVANTIS_SESSION_TOKEN=") + kOtToken};
    for (const auto& entry : extra_env) options.env.push_back(entry);
    app = std::make_unique<HeadlessApp>(options);
  }

  // The returned record supplies the "id" and "project_id" the tests use. Its workspace is the
  // folder the tests put their files in, so relative paths in tool calls, such as
  // "out/result.txt", resolve there.
  Json session() {
    return app->ok("office_session_create",
                   {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", false}});
  }

  // Runs the prompt in the session to its end, approving every card and continuing every checkpoint.
  Json run(const std::string& session_id, const std::string& prompt) {
    // The command gives back a run id while the run is still going; done_approving then waits for
    // the end and returns the final payload, from which the tests read "reply" or
    // "stopped_reason". Tests that must act during a run therefore call agent_run themselves.
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    // An EXPECT and not an ASSERT, because googletest's fatal assertions return without a value
    // and so do not compile in a function that returns Json.
    EXPECT_FALSE(run_id.empty());
    return app->done_approving(run_id, app->continuing_checkpoints(run_id, session_id));
  }

  // The results belong to the session and not to one run. Within the first run a position follows
  // the order of the calls, but after a second run the tests pick a result by a field it holds,
  // such as "applied_details" or "output_path".
  std::vector<Json> results(const std::string& session_id) {
    return oxv::testing::session_tool_results(*app, session_id);
  }

  // The content of the tool message answering `call_id` in the last chat request the model received.
  std::string last_tool_message(const std::string& call_id) {
    // Each match overwrites the one before, since a chat request repeats the conversation so far
    // and the same answer turns up again in later requests. If the call was never answered the
    // text stays empty, and a comparison with an expected message fails.
    std::string found;
    for (const auto& request : gateway.requests()) {
      // The gateway also records catalog fetches, which carry no conversation.
      if (request.target.find("chat/completions") == std::string::npos) continue;
      const Json body = request.json();
      if (!body.contains("messages")) continue;
      for (const auto& message : body["messages"])
        if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == call_id)
          found = message.value("content", "");
    }
    return found;
  }
};

// "已登记工件 <id>（…" → the id.
std::string ot_artifact_id(const Json& result) {
  // A result that is not a string, such as a JSON object, becomes an empty text here, fails the
  // prefix test below and ends as an empty id. The callers assert that the id is not empty before
  // they look it up.
  const std::string text = result.is_string() ? result.get<std::string>() : std::string();
  const std::string head = "已登记工件 ";
  if (text.rfind(head, 0) != 0) return {};
  // Positions are bytes of UTF-8. The head has five characters of three bytes and a space, 16
  // bytes; for an id "abc" the full-width bracket is found at 19 and the substring is 3 bytes from
  // 16. Without a bracket the rest of the text is the id.
  const std::size_t end = text.find("（", head.size());
  return text.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
}

// Asks the program for the list anew on each call, so the same id can be read before and after an
// approval to see the stored change. An id that is not in the list gives a null value.
Json ot_record(HeadlessApp& app, const Json& session, const std::string& artifact_id) {
  for (const Json& record : app.ok("artifact_list", {{"projectId", session["project_id"]}, {"sessionId", session["id"]}}))
    if (record.value("artifact_id", "") == artifact_id) return record;
  return Json();
}

// A small plan with two nodes and one link from "a" to "b". The link refers to the nodes by their
// ids, so renaming a node means changing the link too.
Json ot_plan() {
  Json nodes = Json::array({{{"id", "a"}, {"role", "source"}, {"format", "glb"}, {"path", "in.glb"},
                             {"position", {{"x", 0}, {"y", 0}}}},
                            {{"id", "b"}, {"role", "target"}, {"format", "udbx"}, {"path", "out.udbx"},
                             {"position", {{"x", 300}, {"y", 10000}}}}});
  return {{"schema_version", "oxformat-plan/v1"}, {"plan_id", "p-1"}, {"title", "模型转换"}, {"status", "draft"},
          {"origin", {{"kind", "manual"}}}, {"nodes", nodes}, {"links", {{{"from", "a"}, {"to", "b"}}}},
          {"settings", {{"probe_before_convert", false}, {"requires_confirmation", false}}}};
}

}  // namespace

// One model turn makes four calls and their four results are checked by position; a second run,
// without a session, then shows that registering depends on a project. The gateway gives its
// replies out in the order they were pushed, so the replies for the second run are added after the
// first has ended.
TEST(OfficeToolsEndToEnd, ArtifactRegisterAndFormatPlanInAgentRuns) {
  OtRun r;
  fs::create_directories(r.workspace / "out");
  oxv::testing::write_file(r.workspace / "out" / "result.txt", "结果");
  const Json session = r.session();
  const std::string sid = session.value("id", ""), pid = session.value("project_id", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_FALSE(pid.empty());
  // The folder is named after the project and then the session, so the session must be created
  // before the file can be put there. The agent gives the path "dl.bin" relative to this folder.
  const fs::path quarantine = r.home.app_home() / "office" / "artifact_registry" / "quarantine" / pid / sid;
  fs::create_directories(quarantine);
  oxv::testing::write_file(quarantine / "dl.bin", "download");

  // The calls become "t0" to "t3". The first leaves out "provenance_status" and the second claims
  // "verified", so that the records below show both the default and a given value.
  r.gateway.push(ot_calls({{"artifact_register", {{"location", {{"kind", "project"}, {"path", "out/result.txt"}}},
                                                  {"media_type", "text/plain"}}},
                           {"artifact_register", {{"location", {{"kind", "quarantine"}, {"path", "dl.bin"}}},
                                                  {"media_type", "application/octet-stream"},
                                                  {"provenance_status", "verified"}}},
                           {"artifact_register", {{"location", {{"kind", "project"}, {"path", "../outside.txt"}}},
                                                  {"media_type", "text/plain"}}},
                           {"format_plan_propose", {{"plan", ot_plan()}}}},
                          "t"));
  // A turn of plain text with no tool calls ends the run, and its text becomes the run's "reply".
  r.gateway.push(ot_chat(ot_script::text_stream({"已登记"})));
  const Json done = r.run(sid, "登记产物并展示转换计划");
  EXPECT_EQ(done["reply"], "已登记") << done;

  const auto results = r.results(sid);
  // A refused call has a result as well, so four calls give four results though two of them
  // register nothing. The assertion is fatal because the fixed positions below rely on it.
  ASSERT_EQ(results.size(), 4u) << done;
  const std::string project_id = ot_artifact_id(results[0]);
  const std::string held_id = ot_artifact_id(results[1]);
  ASSERT_FALSE(project_id.empty()) << results[0];
  ASSERT_FALSE(held_id.empty()) << results[1];
  const Json project = ot_record(*r.app, session, project_id);
  // The call said "project", the record says "project_relative"; the path itself stays relative to
  // the workspace.
  EXPECT_EQ(project["location"], (Json{{"kind", "project_relative"}, {"path", "out/result.txt"}})) << project;
  EXPECT_EQ(project["quarantine_status"], "not_required");
  // No provenance was given in the call, so the record falls back to "declared" with the
  // registry's own summary.
  EXPECT_EQ(project["provenance"], (Json{{"status", "declared"}, {"summary", "Registered by the artifact registry tool"}}));
  EXPECT_EQ(project["tool_id"], "artifact_register");
  // Hashing the text that was written shows that the program took its hash from the file's
  // content.
  EXPECT_EQ(project["sha256"], oxv::crypto::sha256_hex("结果"));
  const Json held = ot_record(*r.app, session, held_id);
  // Calling the provenance "verified" does not release the file: provenance and quarantine are
  // separate fields, and the second stays "pending" until artifact_approve is called.
  EXPECT_EQ(held["quarantine_status"], "pending") << held;
  EXPECT_EQ(held["provenance"]["status"], "verified");
  EXPECT_EQ(r.app->ok("artifact_approve", {{"projectId", pid}, {"sessionId", sid}, {"artifactId", held_id}})["quarantine_status"],
            "approved");
  // Read again from the list, so that the approval is seen in the registry and not just in the
  // command's own answer.
  EXPECT_EQ(ot_record(*r.app, session, held_id)["quarantine_status"], "approved");
  // A path that climbs out of the workspace registers nothing.
  EXPECT_TRUE(results[2].is_string() && !results[2].get<std::string>().empty()) << results[2];
  // Of the four calls two made a record: the project file and the quarantined file. The count
  // would show a record left behind by the refused path.
  EXPECT_EQ(r.app->ok("artifact_list", {{"projectId", pid}, {"sessionId", sid}}).size(), 2u);
  // Only the format-conversion agent may show a plan: an ordinary agent's tool list does not hold the tool
  // (the tool's own gate behind it is tested in process), and nothing reaches the canvas.
  EXPECT_EQ(results[3], "错误：工具 format_plan_propose 不在当前智能体的工具清单内（agent_tool_removed）");
  EXPECT_TRUE(r.app->events("agent://format_plan").empty());

  // A run without a session has no project either.
  r.gateway.push(ot_calls({{"artifact_register", {{"location", {{"kind", "project"}, {"path", "out/result.txt"}}},
                                                  {"media_type", "text/plain"}}}},
                          "s"));
  r.gateway.push(ot_chat(ot_script::text_stream({"无法登记"})));
  // With no session to take them from, the workspace and the approval mode go into the command
  // itself. The file is the same one that was registered above, so the missing project is what
  // makes the difference.
  const std::string bare = r.app->ok("agent_run", {{"prompt", "登记产物"}, {"workspace", r.workspace.string()}, {"approvalMode", "full"}})
                               .value("run_id", "");
  ASSERT_FALSE(bare.empty());
  // The callback that continues checkpoints needs a session id, so this run gets one that does
  // nothing.
  const Json bare_done = r.app->done_approving(bare, [](const Json&) {});
  EXPECT_EQ(bare_done["reply"], "无法登记") << bare_done;
  // There is no session whose results could be asked for, so the answer is taken from the request
  // in which the model received it.
  EXPECT_EQ(r.last_tool_message("s0"), "错误：artifact_register 需要项目作用域（当前运行未绑定项目）");
}

// report_create over a page of ten million characters: one claim quotes 500,000 characters of it and
// five thousand more look for short texts that are nowhere on it but whose every start matches, so each
// search walks the whole page: minutes of searching in all. The
// cancel sent once the tool has started ends the run "cancelled" with no report written.
TEST(OfficeToolsEndToEnd, ReportCreateStopsOnCancelDuringALongVerification) {
  OtRun r;
  // 99 letters and a line end make 100 characters; 100,000 such lines on one page are the ten
  // million.
  const std::string line(99, 'a');
  oxv::testing::write_file(r.workspace / "long.pdf",
                           oxv::testing::make_compressed_text_pdf(1, 100'000, [&](std::size_t, std::size_t) { return line; }));
  Json claims = Json::array({{{"id", "q"}, {"section", "s"}, {"statement", "长引用"}, {"source", "long"},
                              {"locator", {{"kind", "page"}, {"page", 1}}},
                              {"source_text", std::string(500'000, 'a')}}});
  // Against a long row of "a" the text "aaaab0" matches four letters at a position and fails on
  // the fifth, so a search can't stop early. The number after the "b" makes the texts differ from
  // one another. With "q" this makes 5,000 claims.
  for (int i = 0; i < 4999; ++i)
    claims.push_back({{"id", "c" + std::to_string(i)}, {"section", "s"}, {"statement", "短引用"}, {"source", "long"},
                      {"locator", {{"kind", "page"}, {"page", 1}}}, {"source_text", "aaaab" + std::to_string(i)}});
  const Json spec = {{"title", "长页"},
                     {"sources", {{"long", {{"path", "long.pdf"}}}}},
                     {"sections", {{{"id", "s"}, {"heading", "页"}, {"claims", {"q"}}}}},
                     {"claims", std::move(claims)}};
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  r.gateway.push(ot_calls({{"report_create", {{"spec", spec}}}}, "r"));
  r.gateway.push(ot_chat(ot_script::text_stream({"已停止"})));
  // OtRun::run would not return before the run is over, so the steps are done by hand: start, wait
  // for the tool, cancel, then wait for the end.
  const std::string run_id = r.app->ok("agent_run", {{"prompt", "写报告"}, {"sessionId", sid}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  // A cancel sent earlier could end the run before the tool began, and the test would then say
  // nothing about the verification loop. The wait is fatal, since without the event the cancel has
  // no meaning.
  ASSERT_TRUE(r.app->wait_event("agent://tools/pre-execute", std::chrono::seconds(60))) << "report_create never started";
  r.app->ok("agent_cancel", {{"runId", run_id}});
  const Json done = r.app->done_approving(run_id, [](const Json&) {});
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  // The tool itself stopped on the cancel, in the middle of its claims.
  const auto results = r.app->events("agent://tool_result");
  // One result for one call: the cancelled tool still reports back, and its preview is the cancel
  // itself and not a report or another error.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["payload"]["preview"], "错误：agent_cancelled") << results[0];
  // "reports" is the folder in which report_create puts its output, as the LibreOffice test shows.
  // That it does not exist, together with the empty artifact list, means that nothing was left
  // half done.
  EXPECT_FALSE(fs::exists(r.workspace / "reports"));
  EXPECT_TRUE(r.app->ok("artifact_list", {{"projectId", session["project_id"]}, {"sessionId", sid}}).empty());
}

// The deck is made outside the session, so the test first builds the session state by hand: append
// the artifact, save the state, read it back for the object ids. The patch then runs twice, once
// with the current revision and once with the same one after it has become old.
TEST(OfficeToolsEndToEnd, DeckPatchCommitsTheSessionState) {
  OtRun r;
  r.app->set_timeout(std::chrono::seconds(180));
  const fs::path deck = r.workspace / "deck.pptx";
  Json outline = Json::array();
  // Three pages are the least that lets the last one move past another page, and the old notes
  // give the first slide a notes object for "set_notes" to change.
  for (const char* type : {"cover", "content", "closing"})
    outline.push_back({{"page_type", type}, {"title", std::string("标题 ") + type}, {"bullets", {"第一点", "第二点"}},
                       {"notes", "旧讲稿"}});
  const Json request = {{"save_path", deck.string()}, {"outline", outline}};
  const Json made = r.app->ok("office_job", {{"action", "ppt_create"}, {"params", request}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  // Must be taken before the edit: it is the revision stored in the state, the one the first edit
  // expects, and the stale one of the second edit.
  const std::string rev0 = ot_sha(deck);
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  EXPECT_TRUE(r.app->ok("office_artifact_append", {{"sessionId", sid},
                                                  {"artifact", {{"kind", "artifact"}, {"paths", {deck.string()}}}}})
                  .is_null());
  Json state = {{"output_path", deck.string()}, {"artifact_revision", rev0},
                {"resolved_params", made["resolved_params"]}, {"canvas_mode", "editable"},
                {"canvas_capabilities", {"set_object_text", "set_notes"}}};
  // The expected state revision is 0 because the session has no saved state yet; the save moves it
  // to 1.
  ASSERT_EQ(r.app->ok("office_artifact_state_save", {{"sessionId", sid}, {"state", state}, {"expectedStateRevision", 0}})
                ["state_revision"],
            1);
  // The state is read back because the patch needs slide and object ids, and these are in the
  // "deck_document" of the saved state, which the test did not send itself.
  const Json saved = r.app->ok("office_artifact_state_get", {{"sessionId", sid}});
  const Json& slides = saved["deck_document"]["slides"];
  ASSERT_EQ(slides.size(), 3u) << saved.dump();
  std::string notes_id;
  // The notes object is found by its slide and its role, not by position, since a slide has other
  // objects too.
  for (const auto& object : saved["deck_document"]["objects"])
    if (object.value("slide_id", "") == slides[0].value("slide_id", "") && object.value("role", "") == "notes")
      notes_id = object.value("object_id", "");
  ASSERT_FALSE(notes_id.empty()) << saved["deck_document"]["objects"].dump();
  // Kept as ids because the patch changes the order, after which a position no longer tells which
  // slide is meant.
  const std::string first = slides[0]["slide_id"], last = slides[2]["slide_id"];

  // Traced on the slides s1, s2, s3: the notes and the comment go to s1, then s3 moves to index 0,
  // which gives s3, s1, s2. The checks below expect just that: the old last slide at 0 and the old
  // first one at 1.
  const Json patch = Json::array({{{"op", "set_notes"}, {"object_id", notes_id}, {"notes", "开场讲稿"}},
                                  {{"op", "add_comment"}, {"id", "c-1"}, {"slide_id", first}, {"text", "请补充数据"},
                                   {"author", "审阅人"}},
                                  {{"op", "move_slide"}, {"slide_id", last}, {"to_index", 0}}});
  // The revision is the one thing that varies between the two edits, so the refusal of the second
  // can't come from a different patch. The target is relative to the workspace.
  auto edit = [&](const std::string& expected) {
    return Json{{"action", "ppt_edit"},
                {"params", {{"target", "deck.pptx"}, {"expected_sha256", expected}, {"deck_patch", patch}}}};
  };
  r.gateway.push(ot_calls({{"office_job", edit(rev0)}}, "e"));
  r.gateway.push(ot_chat(ot_script::text_stream({"已修改"})));
  const Json done = r.run(sid, "给第一页加讲稿和批注，把最后一页移到最前");
  EXPECT_EQ(done["reply"], "已修改") << done;
  Json edited;
  for (const Json& result : r.results(sid))
    if (result.is_object() && result.contains("applied_details")) edited = result;
  ASSERT_EQ(edited["ok"], true) << edited.dump();
  const std::string rev1 = ot_sha(deck);
  // The notes and the move are written into the file, so its hash has to change; the new hash is
  // what the state must carry from here on.
  EXPECT_NE(rev1, rev0);
  EXPECT_EQ(edited["state_transaction"]["status"], "artifact_committed") << edited["state_transaction"];
  EXPECT_EQ(edited["state_transaction"]["commit_ready"], true);
  EXPECT_EQ(edited["state_transaction"]["artifact_revision"], rev1);
  // Three operations were sent and two are listed: the comment is not work for the engine but is
  // kept in the state, where it appears under "annotations".
  EXPECT_EQ(edited["state_transaction"]["engine_ops"], Json::array({"set_notes", "move_slide"}));
  const Json after = r.app->ok("office_artifact_state_get", {{"sessionId", sid}});
  EXPECT_EQ(after["artifact_revision"], rev1);
  ASSERT_EQ(after["annotations"].size(), 1u) << after["annotations"];
  EXPECT_EQ(after["annotations"][0]["id"], "c-1");
  EXPECT_EQ(after["annotations"][0]["text"], "请补充数据");
  EXPECT_EQ(after["deck_document"]["slides"][0]["slide_id"], last) << after["deck_document"]["slides"];
  EXPECT_EQ(after["deck_document"]["slides"][1]["slide_id"], first);
  const Json ready = r.app->wait_event_payload("agent://ppt_ready");
  EXPECT_EQ(ready["action"], "ppt_edit");
  EXPECT_EQ(ready["result"]["state_transaction"]["status"], "artifact_committed") << ready.dump();

  // The same patch on the old revision: refused before the engine, deck and state as they were.
  const Json before = r.app->ok("office_artifact_state_get", {{"sessionId", sid}});
  r.gateway.push(ot_calls({{"office_job", edit(rev0)}}, "x"));
  r.gateway.push(ot_chat(ot_script::text_stream({"版本已过期"})));
  EXPECT_EQ(r.run(sid, "再改一次")["reply"], "版本已过期");
  EXPECT_EQ(r.last_tool_message("x0"), "错误：expected_sha256 与当前 session 的 PPT revision 不一致，请重新读取演示后再提交");
  EXPECT_EQ(ot_sha(deck), rev1);
  const Json unchanged = r.app->ok("office_artifact_state_get", {{"sessionId", sid}});
  // A save raises the state revision, as the move from 0 to 1 above shows, so an equal number
  // means that no save took place, even one with the same content.
  EXPECT_EQ(unchanged["state_revision"], before["state_revision"]);
  EXPECT_EQ(unchanged["annotations"], before["annotations"]);
}

// A deck outside the workspace is opened by the agent: the first call lacks "output_dir" and is
// refused, the second succeeds. The session must then point at the new copy while the user's file
// keeps its bytes.
TEST(OfficeToolsEndToEnd, OpenExistingBecomesTheSessionDeck) {
  OtRun r;
  const fs::path refs = r.home.root() / "refs";
  fs::create_directories(refs);
  Json outline = Json::array();
  for (const char* title : {"封面", "正文"}) outline.push_back({{"title", title}, {"bullets", {"一点"}}});
  const fs::path source = refs / "user.pptx";
  ASSERT_EQ(r.app->ok("office_job", {{"action", "ppt_create"}, {"params", {{"save_path", source.string()}, {"outline", outline}}}})["ok"],
            true);
  const std::string source_sha = ot_sha(source);
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  // The folder lies beside the workspace, not in it, so it is attached as a reference folder
  // before the agent opens the deck in it.
  r.app->ok("office_reference_attach", {{"sessionId", sid}, {"paths", {refs.string()}}});
  r.gateway.push(ot_calls({{"office_job", {{"action", "ppt_open_existing"}, {"params", {{"path", source.string()}}}}},
                           {"office_job", {{"action", "ppt_open_existing"},
                                           {"params", {{"path", source.string()}, {"output_dir", "opened"}}}}}},
                          "o"));
  // A run that has produced a deck may ask the model once more before it finishes, so several
  // closing replies are ready. The test does not check which of them ended the run.
  for (int i = 0; i < 3; ++i) r.gateway.push(ot_chat(ot_script::text_stream({"已打开"})));
  r.run(sid, "打开我的演示继续编辑");
  EXPECT_EQ(r.last_tool_message("o0"), "错误：ppt_open_existing 需要 output_dir");
  Json opened;
  // The refused call gives a plain error text, so the object with an "output_path" is the second
  // call's result.
  for (const Json& result : r.results(sid))
    if (result.is_object() && result.contains("output_path")) opened = result;
  ASSERT_TRUE(opened.is_object()) << Json(r.results(sid)).dump().substr(0, 2000);
  const std::string output = opened.value("output_path", "");
  // The folder is resolved with canonical so that a symbolic link in the temporary path does not
  // spoil the prefix test. canonical throws if the folder does not exist, so the check also needs
  // it to have been made.
  EXPECT_TRUE(output.starts_with(fs::canonical(r.workspace / "opened").string())) << output;
  EXPECT_EQ(ot_sha(source), source_sha);
  const Json state = r.app->ok("office_artifact_state_get", {{"sessionId", sid}});
  EXPECT_EQ(state["output_path"], output) << state.dump().substr(0, 600);
  // The revision is that of the copy on disk now, which is what a following edit has to send as
  // "expected_sha256".
  EXPECT_EQ(state["artifact_revision"], ot_sha(output));
  const Json ready = r.app->wait_event_payload("agent://ppt_ready");
  EXPECT_EQ(ready["action"], "ppt_open_existing");
  // "o1" is the second call, the one that opened the deck.
  EXPECT_EQ(ready["tool_call_id"], "o1");
}

// A user's deck saved by an office program as a macro deck, a slide show or a template is no .pptx: the
// agent's ppt_open_existing and the front end's open command refuse it before reading it, with words that
// say what the file is and to save it as .pptx, and no project is made.
TEST(OfficeToolsEndToEnd, OfficeFilesThatAreNoPptxAreRefusedWithHowToGoOn) {
  OtRun r;
  const fs::path refs = r.home.root() / "refs";
  fs::create_directories(refs);
  // The four files below are copies of this valid deck, so their content gives no cause for a
  // refusal; what differs is the file name.
  const fs::path made = refs / "user.pptx";
  ASSERT_EQ(r.app->ok("office_job", {{"action", "ppt_create"},
                                     {"params", {{"save_path", made.string()}, {"outline", Json::array({{{"title", "封面"}}})}}}})["ok"],
            true);
  // The end of the message is the same for the four kinds and is joined to the middle part listed
  // for each file. The tool's answer and the front end's error are built from the same pieces.
  const std::string tail =
      "；请先在 PowerPoint、WPS 或 LibreOffice 中打开它，用“另存为”保存成 .pptx（PowerPoint 演示文稿），再打开另存的 .pptx 文件。";
  // "show.PPSM" covers an extension in capitals: the message repeats the file name as it was
  // written but still recognises the kind and writes ".ppsm". The two macro kinds also warn that
  // the macros are lost.
  const std::pair<const char*, std::string> files[] = {
      {"user.pptm", "“user.pptm”是启用宏的演示文稿（.pptm），另存为 .pptx 时宏不会保留"},
      {"show.ppsx", "“show.ppsx”是PowerPoint 放映文件（.ppsx）"},
      {"show.PPSM", "“show.PPSM”是启用宏的放映文件（.ppsm），另存为 .pptx 时宏不会保留"},
      {"brand.potx", "“brand.potx”是PowerPoint 模板（.potx）"},
  };
  std::vector<std::pair<std::string, Json>> calls;
  // Each call gets an output folder of its own, named after its file, so the check below can tell
  // which refusal left something behind.
  for (const auto& [name, what] : files) {
    fs::copy_file(made, refs / name);
    calls.push_back({"office_job", {{"action", "ppt_open_existing"},
                                    {"params", {{"path", (refs / name).string()}, {"output_dir", std::string("opened-") + name}}}}});
  }
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  r.app->ok("office_reference_attach", {{"sessionId", sid}, {"paths", {refs.string()}}});
  r.gateway.push(ot_calls(calls, "x"));
  for (int i = 0; i < 3; ++i) r.gateway.push(ot_chat(ot_script::text_stream({"请先另存为 .pptx"})));
  r.run(sid, "打开我的演示继续编辑");
  // The calls were listed in the order of files, so entry 0 was answered as "x0" and entry 3 as
  // "x3".
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(r.last_tool_message("x" + std::to_string(i)),
              "错误：native_pptx_extension_required: 只能接续编辑 .pptx 演示文稿。" + files[i].second + tail);
    EXPECT_FALSE(fs::exists(r.workspace / (std::string("opened-") + files[i].first)));
  }
  // The front end's open command says the same.
  EXPECT_EQ(r.app->err("office_ppt_open_existing",
                       {{"sessionId", sid}, {"path", (refs / "user.pptm").string()}, {"expectedStateRevision", 0}}),
            "native_pptx_extension_required: 只能接续编辑 .pptx 演示文稿。" + files[0].second + tail);
  for (const auto& entry : fs::directory_iterator(r.workspace))
    EXPECT_FALSE(entry.path().filename().string().starts_with("native-pptx-")) << entry.path();
}

// The model copies the manifest's run objects into "set_text_runs". The refusal names the operation, its
// slide and object and the first bad run, and says runs are strings, as the tool text it was given does;
// nothing is published.
TEST(OfficeToolsEndToEnd, TextRunsGivenAsObjectsAreRefusedWithTheirFix) {
  OtRun r;
  namespace nd = native_test;
  nd::DeckParts parts;
  // The shape's text is split into two runs, so its manifest entry holds two run objects, the form
  // the scripted model will copy.
  parts.slides = {nd::slide(nd::shape(2, "Body", nd::run("Growth ") + nd::run("strong")))};
  const fs::path user_deck = r.workspace / "mine.pptx";
  nd::write(user_deck, nd::deck(parts));
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  // Opened through the front end's command, so no model turn is used up. The revision is 0 because
  // this session has no state yet.
  const Json opened = r.app->ok("office_ppt_open_existing",
                                {{"sessionId", sid}, {"path", user_deck.string()}, {"expectedStateRevision", 0}});
  const fs::path version0 = opened.value("output_path", "");
  ASSERT_EQ(version0.parent_path().filename(), "version-0") << opened;
  // The manifest is read from the file beside the deck: for a deck "x.pptx" that is
  // "x.resolved.json" in the same version folder.
  const Json sidecar =
      oxv::json::parse(oxv::testing::read_file(version0.parent_path() / (version0.stem().string() + ".resolved.json")))
          .value();
  const Json body = sidecar["slide_object_manifest"]["slides"][0]["objects"][0];
  // The object is taken by position, so its label is checked first; otherwise a change in the
  // order of objects would send the edit to some other shape.
  ASSERT_EQ(body["label"], "Body") << body;
  ASSERT_EQ(body["runs"].size(), 2u) << body;

  // The runs are objects with a "text" field where plain strings are wanted. The index, the object
  // id and the revision below are right, so the shape of the runs is what gets refused.
  const Json ops = Json::array({Json{{"index", 0},
                                     {"object_id", body["object_id"]},
                                     {"op", "set_text_runs"},
                                     {"runs", {{{"text", "Growth "}}, {{"text", "steady"}}}}}});
  r.gateway.push(ot_calls({{"office_job", {{"action", "ppt_edit"},
                                           {"params", {{"target", version0.string()},
                                                       {"expected_sha256", opened.value("output_sha256", "")},
                                                       {"ops", ops}}}}}},
                          "e"));
  for (int i = 0; i < 3; ++i) r.gateway.push(ot_chat(ot_script::text_stream({"改写被拒绝"})));
  r.run(sid, "把第一页的 strong 改成 steady");

  const std::string message = r.last_tool_message("e0");
  const std::string object_id = body["object_id"];
  // The pieces are searched one by one, so the wording between them may change. They cover the
  // error code, the place of the bad run, the rule and the number of runs, two here.
  for (const std::string& named :
       {std::string("native_pptx_text_run_invalid"),
        "ops[0]（op set_text_runs，index 0，object_id " + object_id + "）的 runs[0] 是 object，不是字符串",
        std::string("runs 只能是纯字符串数组"), std::string("共 2 个")})
    EXPECT_NE(message.find(named), std::string::npos) << named << "\n" << message;
  // A version has its own folder beside version-0, so a published edit would show as a second
  // folder. Plain files there are not counted.
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(version0.parent_path().parent_path()))
    folders += entry.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u) << "only version-0";

  // The office_job tool as the model received it says so before any call.
  std::string tool_text;
  // Stops at the first chat request that holds the tool, which is what the model saw before it
  // made its call.
  for (const auto& request : r.gateway.requests()) {
    if (request.target.find("chat/completions") == std::string::npos) continue;
    const Json sent = request.json();
    for (const Json& tool : sent.value("tools", Json::array()))
      if (tool.contains("function") && tool["function"].value("name", "") == "office_job") tool_text = tool.dump();
    if (!tool_text.empty()) break;
  }
  for (const char* said : {"set_text_runs/runs 是纯字符串数组", "runs:['第一段新文字','第二段新文字']"})
    EXPECT_NE(tool_text.find(said), std::string::npos) << said;
}

// The same native edit sent twice in one reply: published once, answered the second time from its
// receipt, and announced to the window once for its version.
TEST(OfficeToolsEndToEnd, ARepeatedNativeEditAnnouncesItsVersionOnce) {
  OtRun r;
  namespace nd = native_test;
  nd::DeckParts parts;
  parts.slides = {nd::slide(nd::shape(2, "Title", nd::run("Quarterly review")))};
  const fs::path user_deck = r.workspace / "mine.pptx";
  nd::write(user_deck, nd::deck(parts));
  const std::string sid = r.session().value("id", "");
  const Json opened = r.app->ok("office_ppt_open_existing",
                                {{"sessionId", sid}, {"path", user_deck.string()}, {"expectedStateRevision", 0}});
  const fs::path version0 = opened.value("output_path", "");
  // Here the manifest comes from the command's own answer, under "resolved_params", and needs no
  // reading of the file beside the deck.
  const Json title = opened["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"][0];
  ASSERT_EQ(title["label"], "Title") << title;
  // One value is used for both calls, so they are equal in target, revision and operation. When
  // the second call is handled, its revision is that of the older version, yet it is answered from
  // the receipt and not refused as stale.
  const Json edit = {{"action", "ppt_edit"},
                     {"params", {{"target", version0.string()},
                                 {"expected_sha256", opened.value("output_sha256", "")},
                                 {"ops", {{{"index", 0}, {"object_id", title["object_id"]}, {"op", "set_object_text"},
                                           {"text", "Annual review"}}}}}}};
  r.gateway.push(ot_calls({{"office_job", edit}, {"office_job", edit}}, "e"));
  for (int i = 0; i < 3; ++i) r.gateway.push(ot_chat(ot_script::text_stream({"改好了"})));
  r.run(sid, "把标题改成 Annual review");

  // The program's output lines are gone through one by one because the count matters here; waiting
  // for one event would not reveal a second.
  std::vector<Json> announced;
  for (const Json& line : r.app->lines())
    if (line.value("event", "") == "agent://ppt_ready") announced.push_back(line["payload"]);
  ASSERT_EQ(announced.size(), 1u);
  // The announcement belongs to the first call, the one that published; "e1" must not appear.
  EXPECT_EQ(announced[0]["tool_call_id"], "e0");
  EXPECT_EQ(announced[0]["action"], "ppt_edit");
  // The flag is needed because the loop alone would pass if no result had "recovered_transaction".
  // When one does, its hash must be that of the announced version, which shows that both answers
  // speak of the same file.
  bool recovered = false;
  for (const Json& result : r.results(sid))
    if (result.is_object() && result.value("recovered_transaction", false)) {
      recovered = true;
      EXPECT_EQ(result["output_sha256"], announced[0]["output_sha256"]);
    }
  EXPECT_TRUE(recovered) << "the second call is answered from the published version";
}

// A .potx in the template library: the agent probes it and receives its contract, and an office job
// clones it into a deck under that contract. The deck is a presentation, not a template.
TEST(OfficeToolsEndToEnd, PotxTemplateIsProbedAndMakesADeck) {
  OtRun r;
  r.app->set_timeout(std::chrono::seconds(120));
  const fs::path templates = r.home.app_home() / "office" / "templates";
  fs::create_directories(templates);
  template_test::TemplatePackage pkg;
  // Sets the main part's content type to that of a template, so that the clone below has something
  // to change: a deck that copied the type unaltered would fail the last checks.
  pkg.presentation_content_type = template_test::kTemplatePresentationType;
  pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                              template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  pkg.add_layout(2, template_test::layout_xml("Closing", "", template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000)));
  // The size is in hundredths of a point, so 4000 is 40 points.
  const std::string sized = R"(<a:rPr lang="zh-CN" sz="4000"/>)";
  pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 914400, 2130425, 10363200, 1470025, "年度汇报", sized)));
  pkg.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 609600, 274638, 10972800, 1143000, "谢谢", sized)));
  oxv::testing::write_file(templates / "brand.potx", pkg.bytes());
  // The probe and the clone report the resolved path, so the expected one is resolved in the same
  // way.
  const std::string tpl = fs::canonical(templates / "brand.potx").string();

  const Json session = r.session();
  const std::string sid = session.value("id", "");
  // A bare file name: the template is found in the library folder although the session's workspace
  // is elsewhere, and the contract's source path below proves which file was taken.
  r.gateway.push(ot_calls({{"template_probe", {{"path", "brand.potx"}}}}, "p"));
  r.gateway.push(ot_chat(ot_script::text_stream({"已分析"})));
  EXPECT_EQ(r.run(sid, "分析品牌模板")["reply"], "已分析");
  const auto results = r.results(sid);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].is_object()) << results[0];
  EXPECT_EQ(results[0]["schema"], "oxvantis.template_profile.v1");
  EXPECT_EQ(results[0]["source_slides"].size(), 2u);
  EXPECT_EQ(results[0]["template_contract"]["source"]["path"], tpl) << results[0]["template_contract"].dump().substr(0, 600);

  // The cover's title is rewritten through the slot key the probe gave.
  const Json& cover_slot = results[0]["source_slides"][0]["text_slots"][0];
  ASSERT_EQ(cover_slot["text"], "年度汇报") << results[0]["source_slides"][0].dump().substr(0, 600);
  // The key is passed back just as the probe gave it, which ties the replacement to this one slot
  // and not to a text that happens to be equal.
  const std::string key = cover_slot["replacement_key"].get<std::string>();
  const fs::path deck = r.workspace / "from-potx.pptx";
  // "source_slide" counts from 1, while the probe's array counts from 0: source_slides[0] is slide
  // 1. The second page gives no replacements. The template is again named by its bare file name.
  const Json params = {{"save_path", deck.string()},
                       {"outline", Json::array({{{"source_slide", 1}, {"template_text_replacements", {{key, "园区年度汇报"}}}},
                                                {{"source_slide", 2}}})},
                       {"template", {{"path", "brand.potx"}, {"mode", "clone"}}},
                       {"template_contract_policy", Json::object()}};
  const Json made = r.app->ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  ASSERT_EQ(made["ok"], true) << made.dump().substr(0, 2000);
  EXPECT_EQ(made["slide_count"], 2);
  EXPECT_EQ(made["template"], (Json{{"path", tpl}, {"adopted", true}}));
  EXPECT_EQ(made["resolved_params"]["template_contract"]["source"]["path"], tpl);
  auto zip = oxv::zip::Reader::open(deck);
  ASSERT_TRUE(zip) << zip.error();
  // The content types part tells a presentation from a template. Both the wanted type and the
  // unwanted one are searched, since a file that declared the two together would meet the first
  // check alone.
  const auto index = zip->find("[Content_Types].xml");
  ASSERT_TRUE(index);
  const std::string content_types = zip->read(*index).value_or("");
  EXPECT_NE(content_types.find("presentationml.presentation.main+xml"), std::string::npos) << content_types;
  EXPECT_EQ(content_types.find("presentationml.template.main+xml"), std::string::npos) << content_types;
  const auto slide = zip->find("ppt/slides/slide1.xml");
  ASSERT_TRUE(slide);
  // The new title must be in the slide's XML itself, not just in the job's answer.
  EXPECT_NE(zip->read(*slide).value_or("").find("园区年度汇报"), std::string::npos);
}

// A template whose theme is stored as UTF-32 with a byte order mark and declares nested entities: the
// probe the agent calls refuses it by name, and a deck made on it is not reported as adopting it and
// holds no byte of the declaration.
TEST(OfficeToolsEndToEnd, Utf32ThemeWithADeclarationIsRefusedAndNeverAdopted) {
  OtRun r;
  r.app->set_timeout(std::chrono::seconds(120));
  template_test::TemplatePackage pkg = template_test::cover_and_content_package();
  auto parts = pkg.finished();
  // The last argument is on here and off in the search at the end of the test: a byte order mark
  // stands at the start of a text, and a pattern that included it would not match in the middle.
  const std::string theme = template_test::utf32(template_test::with_dtd(pptx_test::theme_xml()), true, true);
  // Replaces one part of an otherwise complete package, so the refusal can be traced to the theme,
  // which the message names.
  parts["ppt/theme/theme1.xml"] = theme;
  const fs::path templates = r.home.app_home() / "office" / "templates";
  fs::create_directories(templates);
  oxv::testing::write_file(templates / "brand.pptx",
                           pptx_test::zip_of(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end())));
  // The same reason is expected in two places with different words before it: the tool's error and
  // the warning of the job.
  const std::string refusal = "ooxml_dtd_rejected: ppt/theme/theme1.xml 包含 DTD";

  const std::string sid = r.session().value("id", "");
  r.gateway.push(ot_calls({{"template_probe", {{"path", "brand.pptx"}}}}, "p"));
  r.gateway.push(ot_chat(ot_script::text_stream({"已分析"})));
  EXPECT_EQ(r.run(sid, "分析品牌模板")["reply"], "已分析");
  EXPECT_EQ(r.last_tool_message("p0"), "错误：模板分析失败：" + refusal);

  const fs::path deck = r.workspace / "brand-deck.pptx";
  const Json params = {{"save_path", deck.string()},
                       {"outline", Json::array({{{"page_type", "cover"}, {"title", "年度汇报"}},
                                                {{"page_type", "content"}, {"title", "要点"}, {"bullets", {"收入增长"}}}})},
                       {"template", {{"path", "brand.pptx"}, {"mode", "brand"}}}};
  const Json made = r.app->ok("office_job", {{"action", "ppt_create"}, {"params", params}});
  // A refused template does not fail the job: the deck is made with the built-in look, "adopted"
  // is false and a warning carries the reason.
  ASSERT_EQ(made["ok"], true) << made.dump().substr(0, 2000);
  EXPECT_EQ(made["template"]["adopted"], false) << made["template"];
  const Json warnings = made.value("warnings", Json::array());
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), Json("模板加载失败，已回落到内置外观：" + refusal)), warnings.end())
      << warnings;
  auto zip = oxv::zip::Reader::open(deck);
  ASSERT_TRUE(zip) << zip.error();
  // The whole archive is searched, as the part could have been copied under another name. The
  // pattern is encoded as UTF-32 too: with four bytes to a character, a search for the plain ASCII
  // text would miss it.
  for (const auto& entry : zip->entries()) {
    const std::string bytes = zip->read(*zip->find(entry.name)).value_or("");
    EXPECT_NE(bytes, theme) << entry.name;
    EXPECT_EQ(bytes.find(template_test::utf32("<!ENTITY", true, false)), std::string::npos) << entry.name;
  }
}

// Needs LibreOffice and pdftoppm: it writes the .potx and the PDF, and renders the deck of the "ppt_create".
TEST(LibreOffice, OfficeToolsTemplateReportAndAssetLibrary) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  // A second home, apart from the one in OtRun, because the library folder must exist and be
  // filled before the program starts with its path in the environment.
  oxv::testing::TempHome staging;
  pptx_test::LibreOfficeRunner office(staging);
  ASSERT_TRUE(office.available()) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui libreoffice-writer-nogui";
  // Checked before anything is built, so a missing module is reported with its package name and
  // not as a script that failed later.
  for (const char* module : {"docx", "openpyxl"}) {
    const auto check = oxv::process::run({kOtPython, "-c", std::string("import ") + module});
    ASSERT_TRUE(check && check->success()) << "python3-" << module << " is missing: apt-get install python3-" << module;
  }
  const fs::path library = staging.root() / "assets";
  fs::create_directories(library);
  oxv::testing::write_file(library / "brand-logo.png", oxv::testing::png_of(oxv::testing::pattern_pixels(320, 120, 3), 320, 120, 3));
  oxv::testing::write_file(library / "team-photo.png", oxv::testing::png_of(oxv::testing::pattern_pixels(640, 400, 3), 640, 400, 3));
  OtRun r({"OXVANTIS_ASSET_LIBRARY=" + library.string()});
  r.app->set_timeout(std::chrono::seconds(300));

  // Templates: one LibreOffice saved into the workspace, one in the template library.
  const fs::path made = r.workspace / "made.pptx";
  {
    Json request = oxv::testing::page_ir_title_request(made.string());
    request.erase("qa_policy");
    ASSERT_EQ(r.app->ok("office_job", {{"action", "ppt_create"}, {"params", request}})["ok"], true);
  }
  // Both conversions start from the same deck and go into the same folder; the results differ in
  // their extension, so neither overwrites the other.
  const fs::path potx = office.convert(made, "potx", r.workspace / "tpl");
  ASSERT_TRUE(fs::exists(potx)) << potx;
  const fs::path resaved = office.convert(made, "pptx", r.workspace / "tpl");
  ASSERT_TRUE(fs::exists(resaved)) << resaved;
  const fs::path templates = r.home.app_home() / "office" / "templates";
  fs::create_directories(templates);
  {
    template_test::TemplatePackage pkg;
    pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                                template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
    pkg.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
    // The same bytes are saved under both extensions, which lets the probe be compared for .potx
    // and .pptx in the library as it is for the two files in the workspace.
    pptx_test::write_file(templates / "library.potx", pkg.bytes());
    pptx_test::write_file(templates / "library.pptx", pkg.bytes());
  }

  // Report sources: a PDF from flat XML, a DOCX, an XLSX and a PNG.
  const fs::path docs = r.workspace / "docs";
  fs::create_directories(docs);
  // The sentence in this document is the one claim "c1" quotes; if it is changed, the quote must
  // change with it.
  pptx_test::write_file(docs / "memo.fodt", R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p>Quarterly revenue grew by twelve percent.</text:p></office:text></office:body>
</office:document>
)");
  ASSERT_TRUE(fs::exists(office.convert(docs / "memo.fodt", "pdf", docs)));
  pptx_test::run({kOtPython, "-c",
                  "import sys\nfrom docx import Document\nd = Document()\nd.add_paragraph('Costs fell in the north.')\n"
                  "d.save(sys.argv[1])\n",
                  (docs / "notes.docx").string()});
  // The header takes row 1, so "North" is in cell A2, the range that claim "c3" names.
  pptx_test::run({kOtPython, "-c",
                  "import sys\nfrom openpyxl import Workbook\nwb = Workbook()\nws = wb.active\nws.title = 'Sales'\n"
                  "ws.append(['Region', 'Q1'])\nws.append(['North', 10])\nwb.save(sys.argv[1])\n",
                  (docs / "book.xlsx").string()});
  oxv::testing::write_file(docs / "chart.png", oxv::testing::png_of(oxv::testing::pattern_pixels(64, 48, 3), 64, 48, 3));
  // An empty quote leaves "source_text" out of the claim. That is the case for the image, which
  // has no text to quote and is described by its width and height instead.
  auto claim = [](const char* id, const char* source, Json locator, const char* quote) {
    Json c = {{"id", id}, {"section", "s1"}, {"statement", std::string("结论 ") + id}, {"source", source},
              {"locator", std::move(locator)}};
    if (*quote) c["source_text"] = quote;
    return c;
  };
  // Four kinds of source with a locator to suit each: page 1, block 1, cell A2, and 64 by 48
  // pixels, the size chart.png is written with. The DOCX source also gives its hash, so it has to
  // be computed after the script has written the file.
  Json spec = {{"title", "季度简报"},
               {"sources", {{"pdf", {{"path", "docs/memo.pdf"}}},
                            {"doc", {{"path", "docs/notes.docx"}, {"sha256", ot_sha(docs / "notes.docx")}}},
                            {"book", {{"path", "docs/book.xlsx"}}},
                            {"img", {{"path", "docs/chart.png"}}}}},
               {"sections", {{{"id", "s1"}, {"heading", "概况"}, {"claims", {"c1", "c2", "c3", "c4"}}}}},
               {"claims", {claim("c1", "pdf", {{"kind", "page"}, {"page", 1}}, "revenue grew by twelve percent"),
                           claim("c2", "doc", {{"kind", "docx_block"}, {"block", 1}}, "Costs fell"),
                           claim("c3", "book", {{"kind", "sheet_range"}, {"sheet", "Sales"}, {"range", "A2"}}, "North"),
                           claim("c4", "img", {{"kind", "image"}, {"width", 64}, {"height", 48}}, "")}}};

  // The deck request names the library's logo with a prompt and a fit of its own.
  Json create = oxv::testing::page_ir_title_request("assets.pptx");
  const Json session = r.session();
  const std::string sid = session.value("id", "");
  // The library folder is also one of the session's reference folders, so the deck may read its images.
  r.app->ok("office_reference_attach", {{"sessionId", sid}, {"paths", {library.string()}}});
  // Six calls in one turn, read back as results 0 to 5. The report's output name is ".." on
  // purpose; the check below expects the files in "reports" inside the workspace all the same.
  r.gateway.push(ot_calls({{"template_probe", {{"path", "tpl/" + potx.filename().string()}}},
                           {"template_probe", {{"path", "library.potx"}}},
                           {"template_probe", {{"path", "tpl/" + resaved.filename().string()}}},
                           {"template_probe", {{"path", "library.pptx"}}},
                           {"report_create", {{"spec", spec}, {"output", {{"name", ".."}}}}},
                           {"asset_library_select", {{"intent", "品牌 logo"}}}},
                          "p"));
  r.gateway.push(ot_chat(ot_script::text_stream({"准备好了"})));
  EXPECT_EQ(r.run(sid, "分析模板、写报告、挑选素材")["reply"], "准备好了");
  auto results = r.results(sid);
  ASSERT_EQ(results.size(), 6u);
  // A .potx is probed with its contract like a .pptx, wherever the file lies.
  for (int i : {0, 1, 2, 3, 4, 5}) ASSERT_TRUE(results[i].is_object()) << results[i];
  for (int i : {0, 1, 2, 3}) {
    EXPECT_EQ(results[i]["schema"], "oxvantis.template_profile.v1") << results[i].dump().substr(0, 400);
    EXPECT_EQ(results[i]["template_contract"]["schema"], "oxvantis.template_contract.v1")
        << results[i]["template_contract"].dump().substr(0, 400);
  }
  const Json& report = results[4];
  ASSERT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["output_dir"], "reports");
  // The two counts are compared separately, since a claim whose quote is not found would still
  // belong to the total.
  EXPECT_EQ(report["total_claims"], 4);
  EXPECT_EQ(report["verified_claims"], 4);
  EXPECT_EQ(report["bytes_omitted"], true);
  for (const char* name : {"report.md", "report.docx", "report.manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(r.workspace / "reports" / name)) << name;
  const Json records = r.app->ok("artifact_list", {{"projectId", session["project_id"]}, {"sessionId", sid}});
  ASSERT_EQ(records.size(), 3u) << records;
  // Collected in a set, so the check does not depend on the order in which the three files were
  // registered.
  std::set<std::string> paths;
  for (const Json& record : records) {
    paths.insert(record["location"]["path"].get<std::string>());
    EXPECT_EQ(record["tool_id"], "report_create");
    EXPECT_EQ(record["provenance"]["status"], "verified");
  }
  EXPECT_EQ(paths, (std::set<std::string>{"reports/report.docx", "reports/report.manifest.json", "reports/report.md"}));
  for (const char* key : {"markdown", "docx", "manifest"}) EXPECT_TRUE(report["report"][key].is_string()) << key;

  const Json& picked = results[5];
  ASSERT_GE(picked["count"].get<int>(), 1) << picked;
  // A copy, because the fields set below must not alter the recorded result.
  Json visual = picked["ranked_assets"][0]["visual"];
  EXPECT_EQ(visual["asset_type"], "logo") << visual;
  EXPECT_EQ(visual["path"], fs::canonical(library / "brand-logo.png").string());

  // These two settings ask for a redrawn logo that fills its frame. The checks at the end expect
  // both to be overruled for a logo: the prompt is gone and the fit is "contain".
  visual["prompt"] = "重新生成一个更好看的标志";
  visual["fit"] = "cover";
  create["outline"][0]["visual"] = visual;
  r.gateway.push(ot_calls({{"office_job", {{"action", "ppt_create"}, {"params", create}}}}, "d"));
  // After a new deck the run asks the model again before it may finish (the deck gate).
  for (int i = 0; i < 3; ++i) r.gateway.push(ot_chat(ot_script::text_stream({"做好了"})));
  r.run(sid, "用品牌 logo 做一份 3 页演示");
  Json created;
  // The session's results still include those of the first run, so the deck is found by its
  // resolved parameters and the end of its path.
  for (const Json& result : r.results(sid))
    if (result.is_object() && result.contains("resolved_params") && result.value("output_path", "").ends_with("assets.pptx"))
      created = result;
  ASSERT_EQ(created["ok"], true) << created.dump().substr(0, 2000);
  const Json& kept = created["resolved_params"]["outline"][0]["visual"];
  EXPECT_EQ(kept["asset_treatment"], "preserve") << kept;
  EXPECT_EQ(kept["fit"], "contain");
  EXPECT_FALSE(kept.contains("prompt"));
  // The count is 1 because the logo on the first page is the one asset that was put under
  // protection.
  EXPECT_EQ(created["resolved_params"]["asset_policy_enforcement"], (Json{{"protected_assets", 1}}));
}
