// The deck editing state commands through `oxvantis --headless` in a temporary home: a deck from
// "office_job" "ppt_create" recorded, saved under the revision check and patched with history; the deck
// edited and saved by LibreOffice (conflict status, the old revision kept as a copy, the semantic reload);
// the deck replaced by another generated deck (read-only fallback, recovered once its sidecar is there);
// a user's LibreOffice deck opened for native editing from a reference folder and reloaded after
// LibreOffice rewrote it; an office editor's lock file and its waiver; an agent run on that state; the
// deck an agent's office_job makes becoming the session's state; and the refusals at the command layer.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.h"
#include "office_store/artifact_state.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "support/headless.h"
#include "support/page_ir_request.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

constexpr const char* kAseToken = "tok-artifact-state-E2E";
// Used both in the catalog URL given to the app and in the scripted reply, which have to agree for
// the catalog to be found.
constexpr const char* kAseCatalogPath = "/api/oxvantis/model-catalog";

// Three generated pages; `tag` makes another deck of the same shape.
Json ase_request(const fs::path& output, const std::string& tag) {
  Json outline = Json::array();
  // The bullets are the same in every deck, so `tag` changes only the titles. Later checks look
  // for the second and third titles by their text.
  for (const auto& title : {"年度回顾" + tag, "三个结论" + tag, "下一步" + tag})
    outline.push_back({{"page_type", "content"}, {"title", title}, {"bullets", Json::array({"收入增长", "成本下降"})}});
  outline[0]["page_type"] = "cover";
  outline[2]["page_type"] = "closing";
  return {{"save_path", output.string()}, {"outline", outline}};
}

// The hash of the file's bytes is what the state calls artifact_revision, so any rewrite of the
// deck, even one with the same content, can give a new revision.
std::string ase_sha(const fs::path& path) { return oxv::crypto::sha256_hex(oxv::testing::read_file(path)); }

// Directory iteration has no fixed order. Sorting lets two listings be compared as a whole, as the
// stale-revision check does.
std::vector<fs::path> ase_native_dirs(const fs::path& workspace) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(workspace))
    if (entry.path().filename().string().starts_with("native-pptx-")) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives just the fixed start of a binding error. Callers append the exact remainder or match on
// the prefix alone.
std::string ase_invalid(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

// An empty prefix matches any text, which the path table uses for cases where some error is
// required but its wording is not pinned.
bool ase_starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Saves `deck` through LibreOffice and puts the result back in its place.
void ase_libreoffice_resave(pptx_test::LibreOfficeRunner& office, const fs::path& deck, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path converted = office.convert(deck, "pptx", scratch);
  // A fatal gtest assertion needs a void function and leaves only this helper, not the test that
  // called it.
  ASSERT_TRUE(fs::exists(converted)) << converted;
  // Without the overwrite option the copy would fail, as the deck is already there.
  fs::copy_file(converted, deck, fs::copy_options::overwrite_existing);
  // Removed so that a later call with the same scratch folder cannot take an old result for a new
  // one.
  fs::remove(converted);
}

// One enabled model that is marked as default in its own entry and named again by
// default_model_id; the two must stay the same id.
Json ase_catalog() {
  Json models = Json::array({Json{{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true},
                                  {"is_default", true}}});
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// The options keep a pointer to `home` and the address of the gateway, so both have to outlive the
// app. The tests declare them before it, which destroys them after it.
oxv::testing::HeadlessAppOptions ase_gateway_options(const oxv::testing::TempHome& home,
                                                     const oxv::testing::ScriptedGateway& gateway) {
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // The model calls and the catalog both go to the scripted gateway on the loopback address, so a
  // run sees only replies the test has pushed.
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(gateway.port()) + kAseCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0", "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=", "OXV_CHAT_MODEL=", "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 std::string("OXVANTIS_SESSION_TOKEN=") + kAseToken};
  return options;
}

// One session goes through the layers of refusal in turn: read-only mode, argument binding, path
// checks and the state lookup. No step may leave a state behind, which the null reads in between
// confirm.
TEST(ArtifactStateCommands, RefusalsAtTheCommandLayer) {
  HeadlessApp app;
  const fs::path ws = app.home().root() / "ws";
  const fs::path outside = app.home().root() / "outside";
  // A directory with a deck's extension, for the case where the name looks right but there is no
  // file to open.
  fs::create_directories(ws / "folder.pptx");
  fs::create_directories(outside);
  oxv::testing::write_file(ws / "notes.pptx", "just some text, not a presentation\n");
  oxv::testing::write_file(outside / "far.pptx", "far");
  // The link lies inside the workspace while its target lies outside, so a check of the link's own
  // path would let it through.
  fs::create_symlink(outside / "far.pptx", ws / "link.pptx");
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()},
                                                               {"allowWrite", false}})
                                  .value("id", "");
  ASSERT_FALSE(session.empty());
  // A session without a state answers null, not an error.
  EXPECT_TRUE(app.ok("office_artifact_state_get", {{"sessionId", session}}).is_null());

  // Read-only: refused before the path is looked at, a missing one too; nothing is written.
  const std::string open = "office_ppt_open_existing";
  for (const char* path : {"notes.pptx", "missing.pptx"})
    EXPECT_EQ(app.err(open, {{"sessionId", session}, {"path", path}, {"expectedStateRevision", 0}}),
              "当前会话为只读模式，请开启写入权限后打开已有 PPT");
  // Binding comes first and stops at the first bad argument.
  EXPECT_EQ(app.err(open, {{"sessionId", session}, {"path", "x.pptx"}}),
            ase_invalid("expectedStateRevision", open) +
                "command office_ppt_open_existing missing required key expectedStateRevision");
  // A negative number, a number as text and null are all refused where the revision is required.
  for (const Json& bad : {Json(-1), Json("3"), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    // Both arguments are wrong here and the error names `path`, which shows the binding order. The
    // next call mends the path, and the error moves on to the revision.
    EXPECT_TRUE(ase_starts(app.err(open, {{"sessionId", session}, {"path", 7}, {"expectedStateRevision", bad}}),
                           ase_invalid("path", open)));
    EXPECT_TRUE(ase_starts(app.err(open, {{"sessionId", session}, {"path", "x.pptx"}, {"expectedStateRevision", bad}}),
                           ase_invalid("expectedStateRevision", open)));
    // Optional there: null is absent.
    if (!bad.is_null()) {
      // The save command takes the revision as optional, so null is skipped for it, but a value of
      // the wrong kind is still refused.
      EXPECT_TRUE(ase_starts(app.err("office_artifact_state_save", {{"sessionId", session}, {"state", Json::object()},
                                                                     {"expectedStateRevision", bad}}),
                             ase_invalid("expectedStateRevision", "office_artifact_state_save")));
    }
  }

  // The same session becomes writable, so from here a refusal comes from the path and no longer
  // from the mode.
  app.ok("office_session_set_mode", {{"sessionId", session}, {"mode", "agent"}, {"allowWrite", true}});
  // Each path is paired with the start of its error. The path through the parent folder names
  // nothing and is reported as not found, while the absolute path and the link reach a real file
  // outside and are reported as out of bounds.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"", "path 不能为空"}, {"../x", "路径不存在或无法访问"}, {(outside / "far.pptx").string(), "路径超出"},
      {"link.pptx", "路径超出"}, {"folder.pptx", ""}, {"notes.pptx", ""}};
  for (const auto& [path, prefix] : paths) {
    SCOPED_TRACE(path);
    const std::string error = app.err(open, {{"sessionId", session}, {"path", path}, {"expectedStateRevision", 0}});
    // Needed beside the prefix check, because an empty prefix would also accept an empty error.
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(ase_starts(error, prefix)) << error;
  }
  EXPECT_TRUE(app.ok("office_artifact_state_get", {{"sessionId", session}}).is_null());

  // The state argument: missing, or not a state.
  const std::string save = "office_artifact_state_save";
  EXPECT_EQ(app.err(save, {{"sessionId", session}}),
            ase_invalid("state", save) + "command office_artifact_state_save missing required key state");
  EXPECT_TRUE(ase_starts(app.err(save, {{"sessionId", session}, {"state", {{"state_revision", "one"}}}}),
                         ase_invalid("state", save)));

  // The deck patch: annotations must be an array, the optional lists accept null.
  const std::string patch = "office_artifact_state_apply_deck_patch";
  // Everything but `annotations` is acceptable at this layer, the null lists included, so the
  // first refusal can only be about the annotations.
  Json args = {{"sessionId", session},     {"expectedStateRevision", 0}, {"outputPath", "x.pptx"},
               {"artifactRevision", "0"},  {"resolvedParams", Json::object()}, {"annotations", nullptr},
               {"selectedIndex", 0},       {"undoStack", nullptr},        {"redoStack", nullptr},
               {"versionHistory", nullptr}};
  EXPECT_TRUE(ase_starts(app.err(patch, args), ase_invalid("annotations", patch)));
  // With an array the binding passes and the command gets as far as the state lookup, which finds
  // none.
  args["annotations"] = Json::array();
  EXPECT_EQ(app.err(patch, args), "artifact_state_not_found");
  // There is still no state, yet the error is now about the argument: binding is finished before
  // the state is looked up.
  args["selectedIndex"] = -2;
  EXPECT_TRUE(ase_starts(app.err(patch, args), ase_invalid("selectedIndex", patch)));
}

// The agent's office_job tool commits the deck it makes as the session's state through the store; the
// run's quality gate renders the deck with LibreOffice and pdftoppm.
TEST(LibreOffice, AnAgentsDeckBecomesTheSessionState) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  // The catalog may be fetched more than once, so the reply is allowed to repeat instead of being
  // used up by the first request.
  gateway.push(Json{{"path", kAseCatalogPath}, {"json", ase_catalog()}, {"times", 100}});
  HeadlessApp app(ase_gateway_options(home, gateway));
  // The run renders a deck with outside programs, which needs a longer wait.
  app.set_timeout(std::chrono::seconds(120));
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()},
                                                               {"allowWrite", true}})
                                  .value("id", "");
  ASSERT_FALSE(session.empty());
  namespace script = oxv::testing::gateway_script;
  // The scripted model turn asks for office_job with a bare file name, which has to end up in the
  // session's workspace, where the test looks for it below.
  Json call = script::tool_call_stream({script::tool_call_events(
      0, "c1", "office_job",
      {oxv::json::compact(
          Json{{"action", "ppt_create"}, {"params", oxv::testing::page_ir_title_request("agent.pptx")}})})});
  call["path"] = "/v1/chat/completions";
  Json answer = script::text_stream({"做好了"});
  answer["path"] = "/v1/chat/completions";
  // Pushed in the order they are needed: the tool call for the first model request, the closing
  // text for the one that follows the tool's result.
  gateway.push(call);
  gateway.push(answer);
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "做一份 3 页的演示文稿"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const Json done = app.done_approving(run_id, app.continuing_checkpoints(run_id, session));
  const fs::path deck = ws / "agent.pptx";
  std::string exchange;
  // Each chat request overwrites the one before, so the last remains. It serves only to explain a
  // failure below.
  for (const auto& request : gateway.requests())
    if (request.target.find("chat/completions") != std::string::npos) exchange = request.json()["messages"].dump();
  // Prints at most the last 3000 characters: a dump of 5000 is cut from offset 2000, a shorter one
  // is shown whole.
  ASSERT_TRUE(fs::exists(deck)) << done.dump() << "\n" << exchange.substr(exchange.size() > 3000 ? exchange.size() - 3000 : 0);
  const Json state = app.ok("office_artifact_state_get", {{"sessionId", session}});
  ASSERT_TRUE(state.is_object()) << state;
  // The test sends no save command of its own, so a first revision here can only come from the
  // run.
  EXPECT_EQ(state["state_revision"], 1) << state.dump();
  EXPECT_EQ(state["artifact_revision"], ase_sha(deck));
  // Compared in canonical form, since the temporary folder may be reached through a link.
  EXPECT_EQ(state["output_path"], fs::canonical(deck).string());
}

// One long sequence in which each step needs the revisions left by the one before. `rev0`, `rev1`
// and `rev2` are hashes of the deck file as it changes, while state_revision counts the saves of
// the state. The two are checked separately, so a new step in the middle shifts the numbers
// expected after it.
TEST(LibreOffice, ArtifactStateFollowsAGeneratedDeckThroughOutsideEdits) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  gateway.push(Json{{"path", kAseCatalogPath}, {"json", ase_catalog()}, {"times", 100}});
  HeadlessApp app(ase_gateway_options(home, gateway));
  pptx_test::LibreOfficeRunner office(home);
  ASSERT_TRUE(office.available()) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
  app.set_timeout(std::chrono::seconds(300));
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  const fs::path deck = ws / "review.pptx";
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()},
                                                               {"allowWrite", true}})
                                  .value("id", "");
  ASSERT_FALSE(session.empty());

  // A generated deck carries its identity, markers and identity property; it is recorded and saved.
  const Json made = app.ok("office_job", {{"action", "ppt_create"}, {"params", ase_request(deck, "")}});
  ASSERT_EQ(made["ok"], true) << made.dump();
  // Taken before anything else touches the file. It identifies the generated deck in the save, the
  // patch and the first conflict.
  const std::string rev0 = ase_sha(deck);
  // The deck is registered with the session first; the loop further down shows that a path that
  // was not registered is refused.
  EXPECT_TRUE(app.ok("office_artifact_append", {{"sessionId", session},
                                                {"artifact", {{"kind", "artifact"}, {"paths", {deck.string()}}}}})
                  .is_null());
  Json state = {{"output_path", deck.string()}, {"artifact_revision", rev0},
                {"resolved_params", made["resolved_params"]}, {"canvas_mode", "editable"}};
  // Expecting revision 0 stands for no state yet, and the save makes it 1.
  const Json saved = app.ok("office_artifact_state_save",
                            {{"sessionId", session}, {"state", state}, {"expectedStateRevision", 0}});
  EXPECT_EQ(saved["state_revision"], 1) << saved.dump();
  // Repeating the very same save fails, because 0 no longer matches the stored 1. That is how a
  // second writer with an old view is stopped.
  EXPECT_EQ(app.err("office_artifact_state_save", {{"sessionId", session}, {"state", state}, {"expectedStateRevision", 0}}),
            "artifact_state_conflict");

  const Json got = app.ok("office_artifact_state_get", {{"sessionId", session}});
  // The state that was sent had no deck_document; it is there when the state is read back.
  ASSERT_TRUE(got.contains("deck_document")) << got.dump();
  ASSERT_EQ(got["deck_document"]["slides"].size(), 3u);
  ASSERT_FALSE(got["deck_document"]["objects"].empty());
  // Takes the first object whose slide id is that of the second slide, so the annotation and the
  // selection below refer to something that exists in the deck.
  std::string object_on_2;
  for (const auto& object : got["deck_document"]["objects"])
    if (object.value("slide_id", "") == got["deck_document"]["slides"][1].value("slide_id", "") && object_on_2.empty())
      object_on_2 = object.value("object_id", "");
  ASSERT_FALSE(object_on_2.empty());

  // A deck edit with its history moves the selection.
  const Json note = {{"id", "note-1"}, {"text", "这一页要更短"}, {"index", 1}, {"objectId", object_on_2},
                     {"status", "open"}};
  // Expects revision 1 and leaves 2. The null lists are accepted, and the one undo entry is kept.
  const Json patched = app.ok("office_artifact_state_apply_deck_patch",
                              {{"sessionId", session}, {"expectedStateRevision", 1}, {"outputPath", deck.string()},
                               {"artifactRevision", rev0}, {"resolvedParams", got["resolved_params"]},
                               {"annotations", {note}}, {"selectedIndex", 1}, {"selectedObjectId", object_on_2},
                               {"undoStack", {{{"op", "set_text"}}}}, {"redoStack", nullptr},
                               {"versionHistory", nullptr}});
  EXPECT_EQ(patched["state_revision"], 2) << patched.dump();
  EXPECT_EQ(patched["selected_index"], 1);
  EXPECT_EQ(patched["selected_object_id"], object_on_2);
  EXPECT_EQ(patched["undo_stack"].size(), 1u);
  // A deck that is not the session's, or not a .pptx, is refused and the state stays as it was.
  for (const char* name : {"unregistered.pptx", "x.ppt"}) {
    SCOPED_TRACE(name);
    // The copy has the same bytes as the deck, so the revision given with it fits and the path is
    // the only ground for refusal.
    fs::copy_file(deck, ws / name);
    const std::string error = app.err("office_artifact_state_apply_deck_patch",
                                      {{"sessionId", session}, {"expectedStateRevision", 2},
                                       {"outputPath", (ws / name).string()}, {"artifactRevision", rev0},
                                       {"resolvedParams", got["resolved_params"]}, {"annotations", {note}},
                                       {"selectedIndex", 0}});
    EXPECT_TRUE(ase_starts(error, "artifact output_path ")) << error;
  }
  EXPECT_EQ(app.ok("office_artifact_state_get", {{"sessionId", session}})["state_revision"], 2);

  // An agent run on this state: its office context is the state's, its turn record the revision.
  gateway.push(oxv::testing::gateway_script::text_stream({"好的"}));
  // The index counts from 0, so 1 is the second page, whose title is checked in the prompt section
  // below.
  const Json canvas = {{"current_slide", {{"index", 1}}}, {"target", deck.string()}, {"artifact_revision", rev0},
                       {"slide_count", 3}, {"edit_scope", "current_slide"}};
  const Json run = app.ok("agent_run", {{"prompt", "看看这一页"}, {"sessionId", session}, {"canvasContext", canvas}});
  const std::string run_id = run.value("run_id", "");
  // Matched by run id, so the end of another run could not be taken for this one.
  ASSERT_TRUE(app.wait_line([&](const Json& l) {
    return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id;
  }, "the end of " + run_id));
  std::string system;
  // The loop keeps the system message of the last chat request, the one that belongs to this run.
  for (const auto& request : gateway.requests())
    if (request.target.find("chat/completions") != std::string::npos)
      system = request.json()["messages"][0]["content"].get<std::string>();
  const std::size_t heading = system.find("# 当前工作区选区\n");
  ASSERT_NE(heading, std::string::npos) << system;
  // The 8 skips the opening fence: three backticks, the word json and the newline. The section
  // then runs up to the next closing fence, and must parse as JSON on its own.
  const std::size_t start = system.find("```json\n", heading) + 8;
  const Json section = Json::parse(system.substr(start, system.find("\n```", start) - start));
  EXPECT_EQ(section["artifact_revision"], rev0);
  EXPECT_EQ(section["canvas_mode"], "editable");
  EXPECT_EQ(section["current_slide"]["title"], "三个结论");
  EXPECT_TRUE(section.contains("deck_document")) << section.dump();
  Json turn_meta;
  // The last agent_result message wins, which is the turn that has just ended.
  for (const auto& message : app.ok("office_messages", {{"sessionId", session}}))
    if (message.contains("display") && message["display"].value("kind", "") == "agent_result")
      turn_meta = message["display"]["turn_meta"];
  EXPECT_EQ(turn_meta["artifact_revision"], rev0) << turn_meta.dump();

  // Texts edited, then saved by LibreOffice: the state no longer matches the file.
  {
    // The edit goes straight to the file, behind the app's back. The block closes the document
    // before LibreOffice opens the same file.
    auto document = pptx_gen::PptxDocument::open(deck);
    ASSERT_TRUE(document) << document.error();
    // Index 2 is the third page. The text is copied into a string so that it can be changed and
    // handed back.
    std::string xml(*document->slide_xml(2));
    const std::string from = "下一步";
    // Makes sure the title stands in the XML as one piece; otherwise the replace below would have
    // no valid position.
    ASSERT_NE(xml.find(from), std::string::npos);
    xml.replace(xml.find(from), from.size(), "后续安排");
    ASSERT_TRUE(document->replace_slide_xml(2, xml));
    ASSERT_TRUE(document->save(deck));
  }
  ase_libreoffice_resave(office, deck, home.root() / "lo-out");
  const std::string rev1 = ase_sha(deck);
  // A plain read refuses while file and state disagree, so the details have to be asked for
  // through the conflict status.
  EXPECT_EQ(app.err("office_artifact_state_get", {{"sessionId", session}}), "artifact_revision_conflict");
  const Json conflict = app.ok("office_artifact_conflict_status", {{"sessionId", session}});
  std::vector<std::string> keys;
  for (auto it = conflict.begin(); it != conflict.end(); ++it) keys.push_back(it.key());
  // The vector comparison pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "output_path", "expected_revision", "actual_revision",
                                            "snapshot_available", "persisted_state"}));
  EXPECT_EQ(conflict["status"], "conflict");
  EXPECT_EQ(conflict["expected_revision"], rev0);
  EXPECT_EQ(conflict["actual_revision"], rev1);
  EXPECT_EQ(conflict["snapshot_available"], true);
  // The stored state is untouched by the outside edit and still carries the patch's revision.
  EXPECT_EQ(conflict["persisted_state"]["state_revision"], 2);

  // The old revision kept beside the deck: the snapshot's bytes, registered with the session.
  EXPECT_EQ(app.err("office_artifact_snapshot_copy", {{"sessionId", session}, {"expectedRevision", rev1},
                                                      {"actualRevision", rev1}}),
            "artifact_revision_conflict");
  // The expected revision has to be the one in the state, `rev0`, and the actual one that of the
  // file now, `rev1`. The call above gave `rev1` for both and was refused.
  const Json copy = app.ok("office_artifact_snapshot_copy",
                           {{"sessionId", session}, {"expectedRevision", rev0}, {"actualRevision", rev1}});
  const fs::path copied = copy.value("output_path", "");
  EXPECT_EQ(copied.parent_path(), fs::canonical(ws));
  EXPECT_EQ(copy["artifact_revision"], rev0);
  // The snapshot path is worked out in the test process, so it has to resolve to the same store
  // the child process writes to.
  EXPECT_EQ(oxv::testing::read_file(copied),
            oxv::testing::read_file(office_store::artifact_snapshot_path(session, rev0)));
  const Json info = app.ok("office_session_get", {{"sessionId", session}});
  EXPECT_NE(std::find(info["artifacts"].begin(), info["artifacts"].end(), Json(copied.string())), info["artifacts"].end())
      << info["artifacts"].dump();

  // Reloaded: the texts come back editable by the deck's identity, the history starts over.
  const Json semantic = app.ok("office_artifact_reload_external",
                               {{"sessionId", session}, {"expectedRevision", rev0}, {"actualRevision", rev1}});
  EXPECT_EQ(semantic["canvas_mode"], "editable_semantic") << semantic.dump();
  EXPECT_EQ(semantic["artifact_revision"], rev1);
  // The reload counts as a save and takes the state from 2 to 3.
  EXPECT_EQ(semantic["state_revision"], 3);
  const std::string reason = semantic.value("canvas_read_only_reason", "");
  // The message contains counts that depend on the deck and on LibreOffice, so only its fixed
  // parts are compared.
  EXPECT_TRUE(ase_starts(reason, "已恢复 ")) << reason;
  EXPECT_NE(reason.find(" 个布局或视觉对象保持锁定"), std::string::npos) << reason;
  EXPECT_TRUE(semantic["undo_stack"].empty());
  // The selection goes back to the first page, and the undo entry from the patch is gone, as it
  // described the deck before the outside edit.
  EXPECT_EQ(semantic["selected_index"], 0);
  // Unlike the history, the annotation survives: it keeps its id and its page, index 1, and is not
  // marked as orphaned. A flag that is absent counts as not orphaned.
  ASSERT_EQ(semantic["annotations"].size(), 1u);
  EXPECT_EQ(semantic["annotations"][0]["index"], 1);
  EXPECT_EQ(semantic["annotations"][0]["id"], "note-1");
  EXPECT_FALSE(semantic["annotations"][0].contains("orphaned") && semantic["annotations"][0]["orphaned"] == true);

  // Replaced by another generated deck: nothing to recover, the state falls back to read-only; with that
  // deck's own sidecar beside it the next read recovers its texts.
  const fs::path other = home.root() / "other" / "review.pptx";
  fs::create_directories(other.parent_path());
  // The same file name in another folder, so its sidecar has the name the session's deck needs,
  // while the tag makes all three titles different.
  const Json other_made = app.ok("office_job", {{"action", "ppt_create"}, {"params", ase_request(other, "（新）")}});
  ASSERT_EQ(other_made["ok"], true) << other_made.dump();
  // Only the deck is replaced. The sidecar in the workspace still belongs to the first deck, so it
  // does not describe the new file.
  fs::copy_file(other, deck, fs::copy_options::overwrite_existing);
  const std::string rev2 = ase_sha(deck);
  // The expected revision is now `rev1`, the one the previous reload stored.
  const Json fallback = app.ok("office_artifact_reload_external",
                               {{"sessionId", session}, {"expectedRevision", rev1}, {"actualRevision", rev2}});
  EXPECT_EQ(fallback["canvas_mode"], "read_only_external") << fallback.dump();
  EXPECT_EQ(fallback["canvas_read_only_reason"], "外部版本无法完整恢复为沃凡缇可编辑结构");
  // The typed default makes value() return a 64-bit number, so the sum below is done in that type.
  const uint64_t fallback_revision = fallback.value("state_revision", uint64_t{0});
  fs::copy_file(other.parent_path() / "review.resolved.json", ws / "review.resolved.json",
                fs::copy_options::overwrite_existing);
  // A read that saves: recovering the texts raises the state revision by one, so a client must
  // take the new number from the reply before its next save.
  const Json recovered = app.ok("office_artifact_state_get", {{"sessionId", session}});
  EXPECT_EQ(recovered["canvas_mode"], "editable_semantic") << recovered.dump();
  EXPECT_EQ(recovered["state_revision"], fallback_revision + 1);

  // A LibreOffice lock file beside the deck; the waiver lets the next write through.
  const fs::path lock = ws / ".~lock.review.pptx#";
  // LibreOffice names its lock after the document, between ".~lock." and "#", and keeps it in the
  // same folder.
  oxv::testing::write_file(lock, ",someone,host,15.12.2026 12:00,file:///home/someone/.config/libreoffice/4;");
  const Json locked = app.ok("office_artifact_open_lock_status", {{"sessionId", session}});
  EXPECT_EQ(locked["status"], "locked") << locked.dump();
  EXPECT_EQ(locked["reason"], "lockfile");
  // Kept as one value so that exactly the same request is refused before the waiver and accepted
  // after it.
  const Json write_again = {{"action", "ppt_create"}, {"params", ase_request(deck, "（再）")}};
  // Uses request() instead of err(), since the code is looked for anywhere in the reply line and
  // not as its whole error text.
  const auto refused = app.request("office_job", write_again);
  EXPECT_NE(refused.line.dump().find("office_target_open_locked"), std::string::npos) << refused.line.dump();
  // The waiver answers with the lock status it applies to, the same one that was reported above.
  const Json waived = app.ok("office_artifact_waive_open_lock", {{"sessionId", session}, {"targetPath", deck.string()}});
  EXPECT_EQ(waived, locked);
  // The lock file is still in place; only the waiver has changed since the refusal.
  const Json rewritten = app.ok("office_job", write_again);
  EXPECT_EQ(rewritten["ok"], true) << rewritten.dump();
  // Only the session's own documents can be asked about.
  for (const fs::path& target : {home.root() / "other" / "review.pptx", fs::path("/etc/hostname")})
    EXPECT_EQ(app.err("office_artifact_open_lock_status", {{"sessionId", session}, {"targetPath", target.string()}}),
              "target_path is not registered in this session");
}

// The deck goes through LibreOffice before it is opened, so the import has to work on the package
// LibreOffice writes and not on the app's own output. It follows the state through two opens,
// three stale ones and one outside rewrite.
TEST(LibreOffice, OpenExistingImportsAUserDeckForNativeEditing) {
  HeadlessApp app;
  pptx_test::LibreOfficeRunner office(app.home());
  ASSERT_TRUE(office.available()) << "LibreOffice is needed: apt-get install libreoffice-impress-nogui";
  app.set_timeout(std::chrono::seconds(300));
  const fs::path ws = app.home().root() / "ws";
  const fs::path refs = app.home().root() / "refs";
  fs::create_directories(ws);
  fs::create_directories(refs);

  // A user's deck as LibreOffice writes it, in a reference folder.
  const fs::path source = app.home().root() / "made" / "plan.pptx";
  fs::create_directories(source.parent_path());
  ASSERT_EQ(app.ok("office_job", {{"action", "ppt_create"}, {"params", ase_request(source, "")}})["ok"], true);
  const fs::path user_deck = office.convert(source, "pptx", refs);
  ASSERT_TRUE(fs::exists(user_deck));
  // Kept to show later that the import leaves the user's own file unchanged.
  const std::string user_bytes = oxv::testing::read_file(user_deck);

  const std::string session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()},
                                                               {"allowWrite", false}})
                                  .value("id", "");
  ASSERT_FALSE(session.empty());
  // The folder lies outside the workspace, so it is attached to the session before a deck in it is
  // opened.
  app.ok("office_reference_attach", {{"sessionId", session}, {"paths", {refs.string()}}});
  const std::string open = "office_ppt_open_existing";
  EXPECT_EQ(app.err(open, {{"sessionId", session}, {"path", user_deck.string()}, {"expectedStateRevision", 0}}),
            "当前会话为只读模式，请开启写入权限后打开已有 PPT");
  // The refusal comes before anything is written: no project folder has appeared.
  EXPECT_TRUE(ase_native_dirs(ws).empty());

  app.ok("office_session_set_mode", {{"sessionId", session}, {"mode", "agent"}, {"allowWrite", true}});
  // No state exists yet, so the expected revision is 0 and the saved one becomes 1.
  const Json first = app.ok(open, {{"sessionId", session}, {"path", user_deck.string()}, {"expectedStateRevision", 0}});
  ASSERT_TRUE(first.is_object()) << first;
  ASSERT_EQ(ase_native_dirs(ws).size(), 1u);
  const fs::path dir1 = ase_native_dirs(ws)[0];
  const fs::path out1 = first.value("output_path", "");
  // The slash keeps a sibling folder whose name merely starts the same from passing.
  EXPECT_TRUE(ase_starts(out1.string(), dir1.string() + "/")) << out1;
  // The hash in the reply, the hash of the file on disk and the revision in the state must be one
  // value, or the next read would report a conflict.
  EXPECT_EQ(first["output_sha256"], ase_sha(out1));
  const Json persisted = first["persisted_state"];
  EXPECT_EQ(persisted["canvas_mode"], "editable_ooxml");
  EXPECT_EQ(persisted["state_revision"], 1);
  EXPECT_EQ(persisted["artifact_revision"], first["output_sha256"]);
  EXPECT_EQ(first["resolved_params"], persisted["resolved_params"]);
  EXPECT_EQ(oxv::testing::read_file(user_deck), user_bytes);
  const Json messages = app.ok("office_messages", {{"sessionId", session}});
  ASSERT_FALSE(messages.empty());
  // The open also adds a message to the conversation, last in the list, with what is needed to
  // show the deck again: path, revision and resolved parameters, and no annotations yet.
  const Json entry = messages.back()["display"];
  EXPECT_EQ(entry["kind"], "artifact");
  EXPECT_EQ(entry["paths"], Json::array({persisted["output_path"]}));
  EXPECT_EQ(entry["canvas"], (Json{{"schema_version", 1}, {"output_path", persisted["output_path"]},
                                   {"artifact_revision", persisted["artifact_revision"]},
                                   {"resolved_params", persisted["resolved_params"]}, {"annotations", Json::array()}}));

  // A second open: a second project. A stale revision: the state is not saved and the import made for
  // it is removed again, so no orphan project stays in the workspace.
  const Json second = app.ok(open, {{"sessionId", session}, {"path", user_deck.string()}, {"expectedStateRevision", 1}});
  // Opening the same deck again makes a separate project instead of reusing the first one.
  EXPECT_EQ(ase_native_dirs(ws).size(), 2u);
  EXPECT_EQ(second["persisted_state"]["state_revision"], 2);
  // The state is at 2, so 1 and 0 are behind it and 7 is ahead; each is refused alike. The full
  // list of folders is compared, so a folder swapped for another would show as well.
  const auto before_refusal = ase_native_dirs(ws);
  for (const uint64_t stale : {1, 0, 7}) {
    EXPECT_EQ(app.err(open, {{"sessionId", session}, {"path", user_deck.string()}, {"expectedStateRevision", stale}}),
              "artifact_state_conflict");
    EXPECT_EQ(ase_native_dirs(ws), before_refusal);
  }
  const Json current = app.ok("office_artifact_state_get", {{"sessionId", session}});
  EXPECT_EQ(current["state_revision"], 2);
  // After the refusals the session still points at the deck of the second open.
  EXPECT_EQ(current["output_path"], second["output_path"]);

  // LibreOffice rewrites the imported deck: reloaded natively, its sidecar and run state follow the file.
  const fs::path deck = second.value("output_path", "");
  const std::string before = second.value("output_sha256", "");
  ase_libreoffice_resave(office, deck, app.home().root() / "lo-out");
  const std::string after = ase_sha(deck);
  // If LibreOffice had produced identical bytes there would be no conflict, and the steps below
  // would prove nothing.
  ASSERT_NE(after, before);
  EXPECT_EQ(app.ok("office_artifact_conflict_status", {{"sessionId", session}})["actual_revision"], after);
  const Json native = app.ok("office_artifact_reload_external",
                             {{"sessionId", session}, {"expectedRevision", before}, {"actualRevision", after}});
  // An imported deck returns to the mode it was opened in, with an empty read-only reason, whereas
  // the generated deck in the test above came back as editable_semantic with parts locked.
  ASSERT_EQ(native["canvas_mode"], "editable_ooxml") << native.dump();
  EXPECT_EQ(native["canvas_read_only_reason"], "");
  fs::path sidecar = deck;
  // replace_extension drops the old extension and adds the dot itself: plan.pptx would become
  // plan.resolved.json.
  sidecar.replace_extension("resolved.json");
  // The sidecar has to carry the new hash, because the old one would describe a file that is no
  // longer there.
  EXPECT_EQ(Json::parse(oxv::testing::read_file(sidecar))["pptx_sha256"], after);
  fs::path run_state = deck;
  run_state.replace_extension("run_state.json");
  const std::string run_state_text = oxv::testing::read_file(run_state);
  EXPECT_EQ(Json::parse(run_state_text)["artifacts"]["pptx_sha256"], after) << run_state_text;
  // Only the presence of the word is checked, not its place in the run state.
  EXPECT_NE(run_state_text.find("external_reload"), std::string::npos);
}

}  // namespace
