// Staging and clearing a revert over turns made the way the agent-run worker makes them: a start
// snapshot, changes by the real write and edit tools (backup journal at the turn's sequence), the turn
// summary with its end snapshot, then the user, assistant and "agent_result" messages. Both snapshot
// engines (a git repository, a plain folder); the deck state and its managed snapshots; the refusals.
#include "run_records/session_revert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "agent/tools/fs_write.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "main/agent_run_records.h"
#include "office_store/artifact_state.h"
#include "office_store/message.h"
#include "office_store/office_open_lock.h"
#include "run_records/turn_snapshot.h"
#include "run_records/workspace_backup.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
using agent_records::message::AgentMessage;
using oxv::Json;
using oxv::testing::read_file;
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

// The arguments reach git as a list. The first check fails if git cannot be started, the second if
// it ran and reported an error. An ASSERT here leaves only this helper, so the calling test goes
// on.
void srv_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = oxv::process::run(argv);
  ASSERT_TRUE(out.has_value()) << "git is needed: apt-get install git";
  ASSERT_TRUE(out->success()) << out->err;
}

// Every regular file below `dir` with its bytes (the snapshot store's own folders left out).
std::map<std::string, std::string> srv_tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // A folder that does not exist gives an empty map; the iterator's constructor would throw on it.
  if (!fs::exists(dir)) return files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // This has to come before the loop's `++it`, which would otherwise step into the folder. Its
      // contents may change with snapshots and would upset a comparison of the tree before and
      // after.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = read_file(it->path());
  }
  return files;
}

// A session over a workspace, with turns made as the agent-run worker makes them.
class SessionRevertBase : public oxv::testing::ToolWorkspace {
 public:
  // EXPECT is used because a constructor cannot hold an ASSERT. The session's record has to be on
  // disk before the first turn, and its id goes into `context` so that the tools' backups are
  // filed under this session.
  SessionRevertBase() {
    office_store::SessionInfo session;
    session.id = office_store::new_id("ses");
    session.workspace = ws.string();
    EXPECT_TRUE(office_store::write_record(office_store::session_info_path(session.id), session));
    sid = session.id;
    context.identity.session_id = sid;
  }

  // Runs the real tool, since its backup entry is what staging relies on. The error text is
  // returned instead of a flag, so a failed comparison with "ok" prints the reason.
  std::string write(const std::string& path, const std::string& content) {
    auto out = agent::tools::fs_write::WriteTool().execute(Json{{"path", path}, {"content", content}}, context);
    return out ? "ok" : out.error().message;
  }
  std::string edit(const std::string& path, const std::string& from, const std::string& to) {
    auto out = agent::tools::fs_write::EditTool().execute(
        Json{{"path", path}, {"old_string", from}, {"new_string", to}}, context);
    return out ? "ok" : out.error().message;
  }

  // One turn: start snapshot, the changes, the summary with the end snapshot, three messages.
  Json turn(const std::string& prompt, const std::function<void()>& changes,
            const std::optional<std::string>& revision = std::nullopt) {
    // The order from here on matters. The start snapshot must precede `changes()`, or it would
    // already contain them, and the summary must follow, because it takes the end snapshot and
    // lists the changed files from the difference.
    const uint64_t started_ms = office_store::now_ms();
    auto start = run_records::turn_snapshot::capture_workspace_snapshot(ws);
    EXPECT_TRUE(start.has_value()) << start.error();
    changes();
    const std::string run_id = office_store::new_id("run");
    Json meta = main_app::turn_summary_meta(sid, ws.string(), run_id, nullptr, std::chrono::steady_clock::now(),
                                            started_ms, start ? std::optional(*start) : std::nullopt);
    // Names the deck as it stood at the end of this turn. A later staging goes by the revision of
    // the last turn it keeps to decide which deck and deck state to bring back.
    if (revision) meta["artifact_revision"] = *revision;
    office_store::StoredMessageInput user;
    user.msg = AgentMessage::user(prompt);
    office_store::StoredMessageInput assistant;
    assistant.msg = AgentMessage::assistant_text("好的：" + prompt);
    auto card = main_app::agent_result_message(run_id, "完成", agent::StopReason::finished,
                                               agent::CompletionState::complete, {}, meta);
    // Three messages go in at once, so the first turn ends at sequence 3, the second at 6, and the
    // targets in the tests are such ends. The tools ran before this, so their backups carry the
    // sequence the turn started from: those of the second turn are at 3.
    auto appended = office_store::office_messages_append_batch(sid, {user, assistant, card});
    EXPECT_TRUE(appended.has_value()) << appended.error();
    return meta;
  }

  // Read from disk at each call, so the result reflects what staging and clearing stored.
  // `value()` throws if the session cannot be read.
  office_store::SessionInfo session() { return office_store::office_session_get(sid).value(); }
  std::vector<office_store::StoredMessage> listed() { return office_store::office_messages(sid).value(); }

  // A managed deck snapshot and state copy of `bytes`; its revision.
  std::string keep_revision(const std::string& bytes, const fs::path& output) {
    // The revision is the hash of the deck's bytes, and the deck's copy and its state are both
    // filed under it. Restoring an earlier deck needs the pair. The output file itself is not
    // written here.
    const std::string revision = oxv::crypto::sha256_hex(bytes);
    write_file(office_store::artifact_snapshot_path(sid, revision), bytes);
    office_store::OfficeArtifactState state;
    state.session_id = sid;
    state.output_path = output.string();
    state.artifact_revision = revision;
    state.state_revision = 4;
    state.resolved_params = Json{{"outline", Json::array({Json{{"title", bytes}}})}};
    EXPECT_TRUE(office_store::write_record(office_store::artifact_snapshot_state_path(sid, revision), state));
    return revision;
  }
  // Writes only the live state, neither a managed copy nor the deck. State revision 9 and the
  // title "current" set it apart from the copies kept with state revision 4, so a restored state
  // can be told from this one.
  void set_current_state(const std::string& revision, const fs::path& output) {
    office_store::OfficeArtifactState state;
    state.session_id = sid;
    state.output_path = output.string();
    state.artifact_revision = revision;
    state.state_revision = 9;
    state.resolved_params = Json{{"outline", Json::array({Json{{"title", "current"}}})}};
    ASSERT_TRUE(office_store::write_record(office_store::artifact_state_path(sid), state));
  }
  std::string state_revision_on_disk() {
    auto state = office_store::read_json_value(office_store::artifact_state_path(sid));
    return state ? (*state)["artifact_revision"].get<std::string>() : std::string("<none>");
  }

  std::string sid;
};

class SessionRevert : public ::testing::TestWithParam<bool>, public SessionRevertBase {
 protected:
  // The parameter picks the snapshot engine: true makes the workspace a git repository, false
  // leaves a plain folder and forces the content-addressed store. It has to happen before the
  // first turn takes its start snapshot.
  void SetUp() override {
    if (GetParam()) {
      srv_git(ws, {"init", "-q"});
    } else {
      env_.set("OXVANTIS_FORCE_CAS_SNAPSHOT", "1");
    }
  }
  oxv::settings::ScopedOverrides env_;
};

TEST_P(SessionRevert, StageAgainAndClearRestoreEverything) {
  // This file exists before the first turn and so goes back to "a0" when everything is reverted,
  // while `new.txt`, made in the first turn, has to disappear.
  write_file(ws / "a.txt", "a0\n");
  const fs::path deck = ws / "deck.pptx";
  const std::string r1 = keep_revision("deck-one", deck);
  const std::string r2 = keep_revision("deck-two", deck);
  // The spaces around the prompts are there to be trimmed: the staging reports "first" and
  // "second".
  turn("  first  ", [&] {
    EXPECT_EQ(write("a.txt", "a1\n"), "ok");
    EXPECT_EQ(write("new.txt", "n1\n"), "ok");
    // The deck is written directly, not with a tool, so it has no backup entry; that it still
    // appears among the touched paths comes from the turn's changed files.
    write_file(deck, "deck-one");
  }, r1);
  turn(" second ", [&] {
    EXPECT_EQ(edit("a.txt", "a1", "a2"), "ok");
    write_file(deck, "deck-two");
  }, r2);
  set_current_state(r2, deck);
  // Gives the session an artifact, so that its removal by the second staging and its return by the
  // clearing can be seen.
  office_store::office_artifact_register_paths(sid, {deck.string()}).value();

  const auto files_before = srv_tree(ws);
  const std::string state_before = read_file(office_store::artifact_state_path(sid));
  const office_store::SessionInfo session_before = session();
  const auto listed_before = listed();
  ASSERT_EQ(listed_before.size(), 6u);

  // The default takes back the last turn: of six messages the first three stay.
  EXPECT_EQ(run_records::session_revert::office_session_default_rollback_target(sid).value(), 3u);
  auto staged = run_records::session_revert::office_session_revert_stage(sid, std::nullopt, true, ws.string());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(staged->keep_seq, 3u);
  EXPECT_EQ(staged->reverted_turn_count, 1u);
  EXPECT_EQ(staged->reverted_prompt, "second");
  EXPECT_EQ(staged->session.message_count, 3u);
  ASSERT_TRUE(staged->session.revert.has_value());
  const office_store::SessionRevertState first = *staged->session.revert;
  // The old head, the snapshot and the deck state from before the revert are what clearing needs
  // to get back; the messages past 3 are hidden from the listing, not lost.
  EXPECT_EQ(first.prev_head_seq, 6u);
  EXPECT_FALSE(first.pre_revert_snapshot_id.empty());
  EXPECT_EQ(first.pre_revert_artifact_revision, r2);
  EXPECT_EQ(first.pre_revert_artifacts, session_before.artifacts);
  // `new.txt` belongs to the first turn, which is kept, so it is not touched and still reads "n1"
  // below.
  EXPECT_EQ(first.touched_paths, (std::vector<std::string>{"a.txt", "deck.pptx"}));
  ASSERT_EQ(first.touched_files.size(), 2u);
  EXPECT_EQ(first.touched_files[0].path, "a.txt");
  EXPECT_EQ(first.touched_files[0].status, "modified");
  EXPECT_EQ(read_file(ws / "a.txt"), "a1\n");
  EXPECT_EQ(read_file(deck), "deck-one");
  EXPECT_EQ(read_file(ws / "new.txt"), "n1\n");
  EXPECT_EQ(state_revision_on_disk(), r1);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(staged->to_json_value()["session"]["revert"]["keep_seq"], 3);

  // Further back: the whole range, the earliest turn's start snapshot, the first staging's facts.
  staged = run_records::session_revert::office_session_revert_stage(sid, 0, true, ws.string());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(staged->reverted_turn_count, 2u);
  EXPECT_EQ(staged->reverted_prompt, "first");
  const office_store::SessionRevertState second = *staged->session.revert;
  // The second staging keeps the old head and the snapshot of the first. Taking new ones here
  // would record the half-reverted state, and clearing would return to that instead of to the
  // state with both turns.
  EXPECT_EQ(second.prev_head_seq, 6u);
  EXPECT_EQ(second.pre_revert_snapshot_id, first.pre_revert_snapshot_id);
  EXPECT_EQ(second.pre_revert_artifact_state, first.pre_revert_artifact_state);
  EXPECT_EQ(second.touched_paths, (std::vector<std::string>{"a.txt", "deck.pptx", "new.txt"}));
  EXPECT_EQ(second.touched_files.size(), 3u);
  EXPECT_EQ(read_file(ws / "a.txt"), "a0\n");
  EXPECT_FALSE(fs::exists(ws / "new.txt"));
  EXPECT_FALSE(fs::exists(deck));
  // No turn is kept, so there is no revision to go back to, and the deck state is removed along
  // with the deck.
  EXPECT_FALSE(fs::exists(office_store::artifact_state_path(sid)));
  EXPECT_TRUE(staged->session.artifacts.empty());
  // The edit of the second turn left a backup entry at 3, so only a point past it is refused.
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage(sid, 4, true, ws.string()).error(),
            "当前没有可回退的对话轮次");

  auto cleared = run_records::session_revert::office_session_revert_clear(sid, ws.string());
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(cleared->revert.has_value());
  EXPECT_EQ(cleared->message_count, 6u);
  // One clearing undoes both stagings, and the tree is compared as a whole, so a stray or missing
  // file would show as well as changed bytes.
  EXPECT_EQ(srv_tree(ws), files_before);
  EXPECT_EQ(read_file(office_store::artifact_state_path(sid)), state_before);
  EXPECT_EQ(cleared->artifacts, session_before.artifacts);
  EXPECT_EQ(cleared->last_reply_preview, session_before.last_reply_preview);
  EXPECT_EQ(listed(), listed_before);
  // Clearing again changes nothing.
  EXPECT_EQ(run_records::session_revert::office_session_revert_clear(sid, ws.string()).value().to_json_value(), cleared->to_json_value());

  // The turn diff of the second turn, from its receipt's range.
  auto diff = run_records::session_revert::office_session_turn_diff(sid, 3, 6, std::nullopt, ws);
  ASSERT_TRUE(diff.has_value()) << diff.error();
  ASSERT_EQ(diff->size(), 2u);
  EXPECT_EQ((*diff)[0].summary.path, "a.txt");
  EXPECT_EQ((*diff)[0].summary.added, 1u);
  // The range 1 to 2 ends before the first turn's card at 3, so the diff is empty rather than an
  // error.
  EXPECT_TRUE(run_records::session_revert::office_session_turn_diff(sid, 1, 2, std::nullopt, ws)->empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionRevert, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ShadowGit" : "ContentAddressed"; });

// These cases run once, in a plain folder and without forcing an engine.
class SessionRevertEdges : public ::testing::Test, public SessionRevertBase {};

TEST_F(SessionRevertEdges, BackupsPastTheTranscriptAndNoFiles) {
  turn("one", [&] { EXPECT_EQ(write("a.txt", "a1"), "ok"); });
  // An interrupted run changed files but stored no messages.
  ASSERT_EQ(write("a.txt", "a-late"), "ok");
  ASSERT_EQ(write("late.txt", "x"), "ok");
  // With one turn the target would normally be 0. The two late writes left backups at 3, past the
  // last stored message, so the default takes back those and keeps the turn.
  EXPECT_EQ(run_records::session_revert::office_session_default_rollback_target(sid).value(), 3u);
  auto staged = run_records::session_revert::office_session_revert_stage(sid, std::nullopt, true, ws.string());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(staged->keep_seq, 3u);
  // The interrupted run counts as a turn taken back although no message goes: the session still
  // has three.
  EXPECT_EQ(staged->reverted_turn_count, 1u);
  EXPECT_EQ(staged->session.message_count, 3u);
  EXPECT_EQ(staged->restored_files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(staged->deleted_files, std::vector<std::string>{"late.txt"});
  EXPECT_EQ(read_file(ws / "a.txt"), "a1");
  // No card lists these files, so the paths can come only from the backups.
  EXPECT_EQ(staged->session.revert->touched_paths, (std::vector<std::string>{"a.txt", "late.txt"}));
  ASSERT_TRUE(run_records::session_revert::office_session_revert_clear(sid, ws.string()).has_value());
  EXPECT_EQ(read_file(ws / "a.txt"), "a-late");
  EXPECT_EQ(read_file(ws / "late.txt"), "x");

  // restoreFiles false: no snapshot, no file touched, the deck state still reset.
  const fs::path deck = root / "decks" / "deck.pptx";
  const std::string r1 = keep_revision("old-deck", deck);
  turn("two", [&] { EXPECT_EQ(write("b.txt", "b"), "ok"); }, r1);
  // The revision has the shape of a hash but no managed copy. That does not matter, since the
  // staging at 6 goes back to `r1`, the revision of the second turn.
  turn("three", [&] { EXPECT_EQ(write("c.txt", "c"), "ok"); }, std::string(64, 'c'));
  write_file(deck, "new-deck");
  set_current_state(std::string(64, 'c'), deck);
  auto dry = run_records::session_revert::office_session_revert_stage(sid, 6, false, ws.string());
  ASSERT_TRUE(dry.has_value()) << dry.error();
  // An empty id stands for "no snapshot taken", as there are no files to bring back later.
  EXPECT_EQ(dry->session.revert->pre_revert_snapshot_id, "");
  EXPECT_TRUE(dry->restored_files.empty());
  EXPECT_TRUE(dry->deleted_files.empty());
  EXPECT_EQ(read_file(ws / "c.txt"), "c");
  EXPECT_EQ(read_file(deck), "new-deck");
  EXPECT_EQ(state_revision_on_disk(), r1);
}

TEST_F(SessionRevertEdges, RefusalsLeaveTheSessionAsItWas) {
  // A session id becomes part of a path, so one with a slash is refused in staging, clearing and
  // the diff alike.
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage("../x", std::nullopt, true, ws.string()).error(),
            "invalid session_id");
  EXPECT_EQ(run_records::session_revert::office_session_revert_clear("../x", std::nullopt).error(), "invalid session_id");
  EXPECT_EQ(run_records::session_revert::office_session_turn_diff("a/b", 0, 1, std::nullopt, ws).error(), "invalid session_id");
  // An empty transcript: target 0, nothing to take back.
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage(sid, std::nullopt, true, ws.string()).error(),
            "当前没有可回退的对话轮次");
  turn("one", [&] { EXPECT_EQ(write("a.txt", "a1"), "ok"); });
  // Sequence 3 is the current end, and the turn's only backup is at 0, so there is neither a
  // message nor a file change past it. Sequence 7 lies beyond the transcript.
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string()).error(), "当前没有可回退的对话轮次");
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage(sid, 7, true, ws.string()).error(), "当前没有可回退的对话轮次");
  const std::string gone = (root / "gone").string();
  // Only the beginning is compared; the system's own reason follows the colon.
  EXPECT_TRUE(run_records::session_revert::office_session_revert_stage(sid, 0, true, gone).error().starts_with(
      "工作区目录不可访问 " + gone + ": "));

  // A start snapshot that does not exist: the restore's error, nothing of the revert saved.
  const std::string record = read_file(office_store::session_info_path(sid));
  // A card made by hand, because `turn` takes a real snapshot. It needs a changed file besides the
  // unknown snapshot id: without a path to restore, the snapshot would not matter.
  Json card = {{"kind", "agent_result"}, {"run_id", "r"},
               {"turn_meta", {{"start_snapshot", {{"id", "cas:missing_manifest"}}}, {"changed_files", Json::array({{{"path", "a.txt"}, {"status", "modified"}, {"added", 1}, {"deleted", 1}, {"is_binary", false}}})}}}};
  office_store::StoredMessageInput broken;
  broken.msg = AgentMessage::assistant_text("x");
  broken.display = card;
  ASSERT_TRUE(office_store::office_message_append(sid, broken).has_value());
  // Taken after the append, which itself changes the record. The inequality below confirms that,
  // so the equality after the failed staging does say something.
  const std::string record_with_card = read_file(office_store::session_info_path(sid));
  auto failed = run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(read_file(office_store::session_info_path(sid)), record_with_card);
  EXPECT_NE(record_with_card, record);

  // changed_files that do not decode are skipped; a deck state that is not JSON leaves no pre-revert state.
  card["turn_meta"]["changed_files"] = "not a list";
  broken.display = card;
  ASSERT_TRUE(office_store::office_message_append(sid, broken).has_value());
  write_file(office_store::artifact_state_path(sid), "{not json");
  // Keeps the first broken card, at 4, and takes back the second, at 5. That one still names the
  // missing snapshot, but with no readable list of files there is nothing to restore, and the
  // staging succeeds.
  auto skipped = run_records::session_revert::office_session_revert_stage(sid, 4, true, ws.string());
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_FALSE(skipped->session.revert->pre_revert_artifact_state.has_value());
  EXPECT_TRUE(skipped->session.revert->touched_paths.empty());
}

// The kept turn names a revision for which neither a deck nor a state was stored. With nothing to
// put in its place, the current state stays instead of being removed.
TEST_F(SessionRevertEdges, DeckStateLeftWithoutAnyRecordOfTheRevision) {
  turn("one", [] {}, std::string(64, 'a'));
  turn("two", [] {});
  set_current_state(std::string(64, 'b'), root / "d.pptx");
  ASSERT_TRUE(run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string()).has_value());
  EXPECT_EQ(state_revision_on_disk(), std::string(64, 'b'));
}

TEST_F(SessionRevertEdges, DeckHeldOpenIsLeftAlone) {
  const fs::path deck = root / "decks" / "deck.pptx";
  const std::string r1 = keep_revision("deck-one", deck);
  // Only the hash is computed; no copy of this deck is kept. The state can therefore return on
  // clearing only from what the staging saved, not from a managed copy.
  const std::string r2 = oxv::crypto::sha256_hex("deck-two");
  turn("one", [] {}, r1);
  turn("two", [] {}, r2);
  write_file(deck, "deck-two");
  set_current_state(r2, deck);
  // Office puts a file with this "~$" prefix beside a document it has open, so the deck counts as
  // held by a user.
  write_file(deck.parent_path() / "~$deck.pptx", "user");

  auto staged = run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(read_file(deck), "deck-two");
  // The state goes back although the file could not: a deck held open is skipped, and the staging
  // still succeeds.
  EXPECT_EQ(state_revision_on_disk(), r1);
  ASSERT_TRUE(run_records::session_revert::office_session_revert_clear(sid, ws.string()).has_value());
  EXPECT_EQ(state_revision_on_disk(), r2);

  // With the user's waiver the snapshot goes in, through a temporary sibling.
  office_open_lock::grant_path_open_lock_waiver(deck);
  ASSERT_TRUE(run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string()).has_value());
  EXPECT_EQ(read_file(deck), "deck-one");
  // Without backups a later staging only goes further back.
  ASSERT_TRUE(run_records::session_revert::office_session_revert_stage(sid, 0, true, ws.string()).has_value());
  // Unlike in the test with edits, these turns changed no files and left no backups at 3, so
  // nothing lies past that point once the session has been taken back to 0.
  EXPECT_EQ(run_records::session_revert::office_session_revert_stage(sid, 3, true, ws.string()).error(), "当前没有可回退的对话轮次");
  // The temporary sibling must be gone once the deck is in place.
  for (const auto& entry : fs::directory_iterator(deck.parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

}  // namespace
