// The trusted deck step over real deck files, their real SHA-256 and the real artifact store of a
// temporary home: which results qualify, one entry per file with the last result winning, redaction of
// what the entries carry, every refusal with nothing registered; and the whole agent-run job in a child
// program whose engine returns such a transcript.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/run/outcome.h"
#include "artifact_store/store.h"
#include "common/crypto.h"
#include "common/process.h"
#include "common/redaction.h"
#include "main/trusted_ppt_artifacts.h"
#include "office_store/message.h"
#include "office_store/services.h"
#include "office_store/session.h"
#include "office_store/task.h"
#include "support/office_docs.h"
#include "support/office_job_transcript.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
using oxv::testing::office_job_calls;
using oxv::testing::office_job_deck_result;
using oxv::testing::office_job_result;

// Known to the redactor as a literal secret and also given to the child program as its session
// token, so it can be recognised inside ordinary text and not just under a telling key.
constexpr const char* kTpToken = "tok-trusted-deck-0123456789";

// A temporary home with a workspace, one agent session and the artifact store. Members are
// initialised in declaration order, so home must stay ahead of ws, which is built from its root.
struct TpHome {
  oxv::testing::TempHome home;
  fs::path ws = home.root() / "ws";
  std::string session_id;
  std::string project_id;
  std::unique_ptr<artifact_store::ArtifactStore> store = artifact_store::ArtifactStore::make_default();
  oxv::redaction::SecretRedactor redactor{std::string(kTpToken)};

  // Installs the callback that appends artifact messages, then creates the session. The services
  // are process-wide state, which is why the destructor has to take them back.
  TpHome() {
    fs::create_directories(ws);
    office_store::StoreServices services;
    services.append_artifact_message = office_store::append_artifact_message;
    office_store::set_store_services(services);
    auto session = office_store::office_session_create_for_agent(ws.string(), std::nullopt, "agent", true, true,
                                                                 "com.oxvantis.agent.general");
    EXPECT_TRUE(session) << session.error();
    // EXPECT does not stop the constructor, so the result is tested again before it is
    // dereferenced. After a failure both ids stay empty.
    if (session) {
      session_id = session->id;
      project_id = session->project_id;
    }
  }
  // Resets the process-wide services, so that a later test in this program does not run with the
  // callback of this one.
  ~TpHome() { office_store::set_store_services({}); }

  // A real deck file; its SHA-256.
  std::string deck(const fs::path& path, const std::string& title) {
    // The same bytes are written and hashed, so the returned digest describes the file as long as
    // nobody changes it afterwards.
    const std::string bytes = oxv::testing::make_pptx({{1, {title}, ""}});
    oxv::testing::write_file(path, bytes);
    return oxv::crypto::sha256_hex(bytes);
  }
  // Wraps a transcript in an otherwise default outcome and runs the step on it. The run id is
  // fixed, and the record checks below rely on it.
  oxv::Result<main_app::TrustedPptArtifacts> run(std::vector<agent_records::message::AgentMessage> transcript) {
    agent::AgentOutcome outcome;
    outcome.transcript = std::move(transcript);
    return main_app::register_trusted_ppt_artifacts(*store, project_id, session_id, "run_tp", ws, outcome, redactor);
  }
  // A failed listing is counted as 0, but the EXPECT has already failed the test by then, so an
  // error cannot pass for an empty store.
  std::size_t stored_records() {
    auto listed = store->list(project_id, session_id);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? listed->size() : 0;
  }
};

// The cast to unsigned char is required: std::toupper has undefined behaviour for negative values
// other than EOF.
std::string tp_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(TrustedPptArtifacts, SkipsWhatDoesNotQualify) {
  TpHome h;
  // The deck is real and its digest correct, so a result that is skipped below is skipped for the
  // one thing that is off about it and not for a bad file.
  const std::string a = h.deck(h.ws / "a.pptx", "A");
  const std::string path = (h.ws / "a.pptx").string();
  // The arguments are those of a good deck call; the tool name alone is changed, so c9 is an
  // office_job result that answers a call to another tool.
  auto other_tool = office_job_calls({{"c9", {{"action", "ppt_create"}}}});
  other_tool.tool_calls[0].function.name = "fs_write";
  // c1 reports ok false, c2 is an action that makes no deck, c3 is not JSON, and the blank id and
  // "no-such-call" cannot be tied to a call. The result for "dup" carries a digest that is well
  // formed but not the file's: if it were accepted, the step would return an error instead of an
  // empty list, so the check below would notice.
  auto got = h.run({
      office_job_calls({{"c1", {{"action", "ppt_create"}}}, {"c2", {{"action", "inspect_ppt"}}},
                        {"c3", {{"action", "ppt_create"}}}, {"c4", Json::object()}, {"  ", {{"action", "ppt_create"}}}}),
      office_job_result("c1", office_job_deck_result(path, a, {{"ok", false}})),
      office_job_result("c2", office_job_deck_result(path, a)),
      agent_records::message::AgentMessage::tool_result("c3", "office_job", "not json"),
      // Neither the call nor the result names an action.
      office_job_result("c4", office_job_deck_result(path, a)),
      office_job_result("  ", office_job_deck_result(path, a)),
      office_job_result("no-such-call", office_job_deck_result(path, a)),
      // A status that is no success word, and a non-file target without a path.
      office_job_calls({{"c5", {{"action", "ppt_edit"}}}, {"c6", {{"action", "ppt_create"}}}}),
      office_job_result("c5", office_job_deck_result(path, a, {{"ok", nullptr}, {"status", "queued"}})),
      office_job_result("c6", office_job_deck_result(path, a, {{"output_path", nullptr},
                                                                {"artifact_hash_status", "unavailable_non_file_target"}})),
      other_tool,
      office_job_result("c9", office_job_deck_result(path, a)),
      // Two assistant messages reuse one id before its result: the result is ignored.
      office_job_calls({{"dup", {{"action", "ppt_create"}}}}),
      office_job_calls({{"dup", {{"action", "ppt_create"}}}}),
      office_job_result("dup", office_job_deck_result(path, a, {{"output_sha256", std::string(64, 'f')}})),
  });
  // Results that do not qualify are passed over silently, so the step succeeds with nothing; the
  // refusals tested further down are errors instead.
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->entries.empty());
  EXPECT_TRUE(got->records.empty());
  EXPECT_EQ(h.stored_records(), 0u);
}

TEST(TrustedPptArtifacts, EntriesAndVerifiedRecords) {
  TpHome h;
  const std::string a = h.deck(h.ws / "decks" / "a.pptx", "A");
  // The extension in capitals shows that the .pptx check ignores case and that the recorded path
  // keeps the spelling on disk.
  const std::string b = h.deck(h.ws / "B.PPTX", "B");
  const std::string c = h.deck(h.home.root() / "outside" / "c.pptx", "C");
  // The link is inside the workspace and its target outside. Deciding by the link's own path would
  // wrongly count the deck as a project file.
  fs::create_symlink(h.home.root() / "outside" / "c.pptx", h.ws / "link.pptx");
  const std::string a_path = (h.ws / "decks" / "a.pptx").string();

  // Belongs to the earlier result for a.pptx and must not appear in the output, since c4 reports
  // the same file later.
  Json first_params = {{"title", "first"}};
  // Covers two ways of redaction: api_key is hidden because of its key, and note because its text
  // contains the known token. The manifest inside is also what the canvas shows again as
  // object_manifest.
  Json second_params = {{"title", "second"},
                        {"api_key", "sk-live-123"},
                        {"note", std::string("uses ") + kTpToken},
                        {"slide_object_manifest", {{"slides", Json::array()}}}};
  auto got = h.run({
      office_job_calls({{"c1", {{"action", "ppt_create"}}}, {"c2", Json::object()}, {"c3", {{"action", "ppt_open_existing"}}}}),
      office_job_result("c1", office_job_deck_result(a_path, a, {{"resolved_params", first_params}})),
      // The action from the result; success by status alone; the digest in upper case.
      office_job_result("c2", office_job_deck_result((h.ws / "B.PPTX").string(), tp_upper(b),
                                                     {{"ok", nullptr}, {"status", "edited"}, {"action", "ppt_edit"}})),
      // A linked deck outside the workspace: an entry with its real path, no record.
      office_job_result("c3", office_job_deck_result((h.ws / "link.pptx").string(), c)),
      office_job_calls({{"c4", {{"action", "ppt_edit"}}}}),
      office_job_result("c4", office_job_deck_result(a_path, a,
                                                     {{"resolved_params", second_params},
                                                      {"artifact_revision", " " + tp_upper(a) + " "},
                                                      {"state_transaction", {{"password", "p"}, {"id", "tx1"}}},
                                                      {"persisted_state_revision", 4}})),
  });
  ASSERT_TRUE(got) << got.error();
  // Four results qualify, but c1 and c4 name the same file, so three entries remain.
  ASSERT_EQ(got->entries.size(), 3u);
  const std::string a_canonical = fs::canonical(a_path).string();
  // a.pptx was reported first, yet B.PPTX leads: the later result for a.pptx drops the earlier
  // entry and is appended at the end, which gives the order B, c, a.
  EXPECT_EQ(got->entries[0]["paths"], Json::array({fs::canonical(h.ws / "B.PPTX").string()}));
  // The digest was reported in capitals and comes back in the lower-case form that the hash
  // function produced.
  EXPECT_EQ(got->entries[0]["canvas"]["artifact_revision"], b);
  EXPECT_EQ(got->entries[0]["office_job"], (Json{{"action", "ppt_edit"}, {"tool_call_id", "c2"}}));
  // The entry names the real file behind link.pptx, because paths are resolved before they are
  // reported.
  EXPECT_EQ(got->entries[1]["paths"], Json::array({fs::canonical(h.home.root() / "outside" / "c.pptx").string()}));
  EXPECT_EQ(got->entries[1]["office_job"]["action"], "ppt_open_existing");

  // The last result for a file wins and takes the last place.
  const Json& entry = got->entries[2];
  // The serialised text is compared, so the order of the keys counts too. The revision was sent in
  // capitals with a space on either side and must equal the plain digest. Only the note's token is
  // replaced, so "uses " survives, while the password loses its whole value. These params give no
  // deck document, hence the null.
  EXPECT_EQ(oxv::json::compact(entry),
            oxv::json::compact(Json{
                {"kind", "artifact"},
                {"paths", Json::array({a_canonical})},
                {"source", "agent_office_job"},
                {"office_job", {{"action", "ppt_edit"}, {"tool_call_id", "c4"}}},
                {"canvas",
                 {{"schema_version", 1},
                  {"output_path", a_canonical},
                  {"output_sha256", a},
                  {"artifact_revision", a},
                  {"resolved_params", {{"title", "second"},
                                       {"api_key", "[REDACTED]"},
                                       {"note", "uses [REDACTED]"},
                                       {"slide_object_manifest", {{"slides", Json::array()}}}}},
                  {"object_manifest", {{"slides", Json::array()}}},
                  {"deck_document", nullptr},
                  {"state_transaction", {{"password", "[REDACTED]"}, {"id", "tx1"}}},
                  {"persisted_state_revision", 4}}}}));

  // One record fewer than there are entries: the deck outside the workspace is shown but not
  // registered.
  ASSERT_EQ(got->records.size(), 2u);
  // Record paths are relative to the workspace, whereas the entries above carry absolute ones. The
  // records keep the order of the entries.
  EXPECT_EQ(got->records[0].location.path, "B.PPTX");
  EXPECT_EQ(got->records[1].location.path, "decks/a.pptx");
  for (const auto& record : got->records) {
    EXPECT_EQ(record.tool_id, "office_job");
    EXPECT_EQ(record.run_id, "run_tp");
    EXPECT_EQ(record.provider_module_id, "com.oxvantis.core.desktop");
    EXPECT_EQ(record.media_type, main_app::kPptxMediaType);
    EXPECT_EQ(record.location.kind, artifact_store::LocationKind::project_relative);
    EXPECT_EQ(record.quarantine_status, artifact_store::QuarantineStatus::not_required);
    EXPECT_EQ(record.provenance.status, artifact_store::ProvenanceStatus::verified);
    EXPECT_EQ(record.provenance.summary, "Generated by the office agent and verified against the project worktree");
  }
  EXPECT_EQ(got->records[1].sha256, a);
  // What the step returned must also have reached the store, so the listing is counted separately.
  EXPECT_EQ(h.stored_records(), 2u);
}

TEST(TrustedPptArtifacts, CanvasCarriesTheDeckDocumentProjection) {
  TpHome h;
  const std::string a = h.deck(h.ws / "a.pptx", "A");
  const std::string a_path = (h.ws / "a.pptx").string();
  // An outline of two items, from which the projection is expected to make two slides.
  const Json params = {{"outline", Json::array({Json{{"title", "Q3"}}, Json{{"title", "Q4"}}})}};
  auto got = h.run({
      office_job_calls({{"c1", {{"action", "ppt_create"}}}}),
      office_job_result("c1", office_job_deck_result(a_path, a, {{"resolved_params", params}})),
  });
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->entries.size(), 1u);
  const Json& document = got->entries[0]["canvas"]["deck_document"];
  // Must hold before the fields are read: for params without a usable outline deck_document can be
  // null, as in the test above.
  ASSERT_TRUE(document.is_object()) << document.dump();
  EXPECT_TRUE(document["deck_id"].is_string());
  EXPECT_EQ(document["slides"].size(), 2u);
  // The params themselves are carried as given.
  EXPECT_EQ(got->entries[0]["canvas"]["resolved_params"], params);
}

TEST(TrustedPptArtifacts, RefusalsRegisterNothing) {
  TpHome h;
  // This deck is reported ahead of the faulty one in each case. It would qualify alone, so finding
  // it unregistered shows that the whole transcript is checked before anything is stored.
  const std::string good = h.deck(h.ws / "good.pptx", "G");
  const std::string a = h.deck(h.ws / "a.pptx", "A");
  h.deck(h.ws / "old.ppt", "P");
  // A folder with the right extension, to show that the name alone does not make a deck file.
  fs::create_directories(h.ws / "folder.pptx");
  const std::string a_path = (h.ws / "a.pptx").string();
  const std::string missing = (h.ws / "missing.pptx").string();
  // A faulty result and the exact error it must produce. The digests fail at different stages:
  // "abc" is refused for its form, 64 zeros as a revision are well formed but differ from
  // output_sha256, and 64 times "e" as the digest passes the form check and fails against the
  // bytes of the file.
  struct Case {
    Json result;
    std::string error;
  } cases[] = {
      {office_job_deck_result(a_path, a, {{"output_path", "  "}}),
       "successful ppt_create tool result did not provide a file-backed output_path"},
      {office_job_deck_result(missing, a),
       "canonicalize trusted PPT artifact " + missing + " failed: No such file or directory"},
      {office_job_deck_result((h.ws / "old.ppt").string(), a),
       "successful ppt_create output is not a canonical .pptx file: " + fs::canonical(h.ws / "old.ppt").string()},
      {office_job_deck_result((h.ws / "folder.pptx").string(), a),
       "successful ppt_create output is not a canonical .pptx file: " + fs::canonical(h.ws / "folder.pptx").string()},
      {office_job_deck_result(a_path, a, {{"artifact_hash_status", "unavailable_non_file_target"}}),
       "successful ppt_create output did not carry a verified artifact hash"},
      {office_job_deck_result(a_path, a, {{"artifact_hash_status", nullptr}}),
       "successful ppt_create output did not carry a verified artifact hash"},
      {office_job_deck_result(a_path, "abc"), "successful ppt_create output_sha256 is missing or invalid"},
      {office_job_deck_result(a_path, a, {{"output_sha256", nullptr}}),
       "successful ppt_create output_sha256 is missing or invalid"},
      {office_job_deck_result(a_path, a, {{"artifact_revision", std::string(64, '0')}}),
       "successful ppt_create artifact_revision does not match output_sha256"},
      {office_job_deck_result(a_path, a, {{"artifact_revision", "xyz"}}),
       "successful ppt_create artifact_revision does not match output_sha256"},
      {office_job_deck_result(a_path, a, {{"resolved_params", Json::array()}}),
       "successful ppt_create result did not provide resolved_params"},
      // A well-formed digest that is not the file's: the bytes changed since the report.
      {office_job_deck_result(a_path, std::string(64, 'e')),
       "successful office_job artifact hash changed before terminal persistence"},
  };
  // The cases share one home, so the count of stored records after the loop covers all of them
  // together.
  for (const auto& c : cases) {
    // Both calls are ppt_create, which is why the messages that name an action say ppt_create.
    auto got = h.run({office_job_calls({{"ok1", {{"action", "ppt_create"}}}, {"bad", {{"action", "ppt_create"}}}}),
                      office_job_result("ok1", office_job_deck_result((h.ws / "good.pptx").string(), good)),
                      office_job_result("bad", c.result)});
    ASSERT_FALSE(got) << c.result;
    EXPECT_EQ(got.error(), c.error);
  }
  // A special file named like a deck never blocks the step.
  ASSERT_EQ(::mkfifo((h.ws / "pipe.pptx").c_str(), 0600), 0);
  // Opening a pipe for reading waits until a writer appears. The file type therefore has to be
  // checked before the file is opened for hashing, or this call would hang.
  auto fifo = h.run({office_job_calls({{"f", {{"action", "ppt_create"}}}}),
                     office_job_result("f", office_job_deck_result((h.ws / "pipe.pptx").string(), a))});
  ASSERT_FALSE(fifo);
  // Just the start is compared, which leaves out the resolved path that follows it.
  EXPECT_TRUE(fifo.error().starts_with("successful ppt_create output is not a canonical .pptx file")) << fifo.error();
  EXPECT_EQ(h.stored_records(), 0u);
}

// The product's job in a child program; the session's entries, the store's records and the task record
// read back here.
struct TpJob {
  // The parent's store and the child program work on this same temporary home, so what the child
  // writes can be read back here.
  TpHome h;
  // Sends the transcript to the child as one JSON script and returns the JSON it prints. overwrite
  // is an object with path and from, and null leaves it out. A start failure or a bad exit comes
  // back as an error, while a failure of the job itself is reported inside the JSON.
  oxv::Result<Json> run(const std::vector<agent_records::message::AgentMessage>& transcript, Json overwrite = nullptr) {
    Json messages = Json::array();
    for (const auto& message : transcript) messages.push_back(message.to_json_value());
    Json script = {{"session_id", h.session_id}, {"workspace", h.ws.string()}, {"transcript", messages}};
    if (!overwrite.is_null()) script["overwrite"] = overwrite;
    oxv::process::RunOptions options;
    // The child gets the temporary home through its environment; without it, it would not share
    // the session created here.
    std::vector<std::string> env = h.home.child_environment();
    env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kTpToken);
    options.environment = env;
    options.stdin_data = oxv::json::compact(script);
    // Bounds the run, so a child that hangs fails the test instead of stalling it.
    options.timeout = std::chrono::seconds(60);
    OXV_TRY(auto out, oxv::process::run({OXV_BINARY_DIR "/tests/trusted_deck_run"}, options));
    if (!out.success()) return oxv::fail("trusted_deck_run failed: " + out.err);
    // The child's standard output has to be a single JSON document, because any other text there
    // would make the parse throw. Its error text goes into the failure message above.
    return Json::parse(out.out);
  }
  // Returns a default record when there is no task, after the EXPECT has failed the test, so the
  // caller can go on comparing fields without touching an empty list.
  office_store::TaskRecord only_task() {
    auto tasks = office_store::office_tasks(h.session_id);
    EXPECT_TRUE(tasks && tasks->size() == 1u);
    return tasks && !tasks->empty() ? tasks->front() : office_store::TaskRecord{};
  }
};

TEST(TrustedPptArtifactsJob, RunRecordsTheVerifiedDecks) {
  TpJob j;
  const fs::path deck = j.h.ws / "launch.pptx";
  const std::string sha = j.h.deck(deck, "发布会");
  auto out = j.run({office_job_calls({{"call_1", {{"action", "ppt_create"}}}}),
                    office_job_result("call_1", office_job_deck_result(
                                                    deck.string(), sha,
                                                    {{"resolved_params", {{"api_key", "sk-1"}, {"title", "发布会"}}}}))});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["ok"], true) << *out;
  auto records = j.h.store->list(j.h.project_id, j.h.session_id);
  // Fatal, because the first record is used for the comparison that follows.
  ASSERT_TRUE(records && records->size() == 1u);
  // The id reported by the child must be the one the store gave, which ties the job's answer to
  // the record on disk.
  EXPECT_EQ((*out)["artifact_ids"], Json::array({(*records)[0].artifact_id}));

  auto session = office_store::office_session_get(j.h.session_id);
  ASSERT_TRUE(session);
  // The expected path is resolved too, since the temporary folder may itself lie behind a link and
  // the session keeps the resolved form.
  EXPECT_EQ(session->artifacts, std::vector<std::string>{fs::canonical(deck).string()});
  auto messages = office_store::office_messages(j.h.session_id);
  ASSERT_TRUE(messages);
  // The artifact message is expected to be the last one in the session, so it is taken from the
  // end.
  const office_store::StoredMessage& shown = messages->back();
  ASSERT_TRUE(shown.display);
  EXPECT_EQ((*shown.display)["kind"], "artifact");
  EXPECT_EQ((*shown.display)["canvas"]["output_sha256"], sha);
  // The secret must already be gone in the stored message, not just in the value the step returns.
  EXPECT_EQ((*shown.display)["canvas"]["resolved_params"]["api_key"], "[REDACTED]");
  const auto task = j.only_task();
  EXPECT_EQ(task.status, "success");
  EXPECT_EQ(task.meta->at("artifact_count"), 1);
}

TEST(TrustedPptArtifactsJob, DeckOverwrittenAfterItsReportFailsTheRun) {
  TpJob j;
  const fs::path deck = j.h.ws / "launch.pptx";
  const std::string sha = j.h.deck(deck, "发布会");
  // A valid deck with another title, so the file that replaces the reported one passes as a deck
  // and differs in its digest alone.
  j.h.deck(j.h.home.root() / "other.pptx", "别的");
  auto out = j.run({office_job_calls({{"call_1", {{"action", "ppt_create"}}}}),
                    office_job_result("call_1", office_job_deck_result(deck.string(), sha))},
                   Json{{"path", deck.string()}, {"from", (j.h.home.root() / "other.pptx").string()}});
  // The child itself ends normally; the refusal is found in the error field of its answer.
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["error"], "successful office_job artifact hash changed before terminal persistence");
  EXPECT_EQ((*out)["artifact_ids"], Json::array());
  // The refused job must leave no trace as an artifact: no record in the store, no id in the
  // answer and, below, no path in the session.
  EXPECT_EQ(j.h.stored_records(), 0u);
  auto session = office_store::office_session_get(j.h.session_id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->artifacts.empty());
  const auto task = j.only_task();
  EXPECT_EQ(task.status, "error");
  // The same text reaches the task record, so the reason can still be read after the run has
  // ended.
  EXPECT_EQ(task.output, "successful office_job artifact hash changed before terminal persistence");
}

}  // namespace
