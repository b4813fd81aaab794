// The deck editing state operations on real files under a temporary application home: a session whose
// workspace holds a small real deck, saves and patches with their revision checks, the import of a state
// kept in an older message, the managed snapshots (one per revision, verified, pruned), the conflict
// status after an outside edit, the snapshot copy next to the deck, and the open-lock status and waiver.
#include "office_store/artifact_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <regex>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "common/text.h"
#include "office_store/artifact_reload.h"
#include "office_store/artifact_snapshot_copy.h"
#include "office_store/message.h"
#include "office_store/session.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "support/deck_identity_property.h"
#include "support/office_docs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using office_store::OfficeArtifactState;

// The title is the one part that varies, so passing another title gives a second deck version with
// different bytes and therefore a different SHA-256 revision. The second slide and its notes stay
// the same.
std::string aops_deck_bytes(const std::string& title) {
  return oxv::testing::make_pptx({{.number = 1, .paragraphs = {title}, .notes = ""},
                                  {.number = 2, .paragraphs = {"第二页"}, .notes = "讲稿"}});
}

// One entry per slide of the deck above. The patch test pairs these params with a deck titled 新封面
// and still expects success, so the outline titles need not match the slide text.
Json aops_outline_params() {
  return Json{{"outline", Json::array({Json{{"title", "封面"}}, Json{{"title", "第二页"}}})}};
}

// A generated two-page deck that carries its semantic identity inside; its generation parameters.
Json aops_generated_deck(const fs::path& path) {
  // The page types and texts are fixed, so the deck and the params returned for it describe the
  // same two pages.
  const Json request = {{"outline",
                         {{{"page_type", "cover"}, {"title", "Launch review"}, {"subtitle", "Board briefing"}},
                          {{"page_type", "content"}, {"title", "Agenda"}, {"bullets", {"Results", "Next steps"}}}}}};
  auto out = pptx_gen::engine::create_deck(request, path);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  // ASSERT macros need a function returning void, so this helper records the failure with EXPECT
  // and then returns a null Json. The caller has to test is_null() before using the params.
  if (!out) return Json();
  Json params = out->resolved_params;
  auto doc = pptx_gen::PptxDocument::open(path);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  if (!doc) return Json();
  // The identity is made from the params and the opened deck, then the slide markers and the
  // embedded property are added to that same document. Nothing reaches the disk until the save
  // below. The file's hash is valid as a revision only if taken after this function has returned.
  auto identity = pptx_gen::object_manifest::attach_semantic_identity(params, *doc);
  EXPECT_TRUE(identity) << (identity ? "" : identity.error());
  if (!identity) return Json();
  EXPECT_TRUE(pptx_gen::object_manifest::attach_semantic_slide_markers(*doc, params));
  oxv::testing::embed_identity_property(*doc, *identity);
  EXPECT_TRUE(doc->save(path));
  return params;
}

// A larger seconds_ago makes the file older. The ASSERT inside leaves this helper alone, so a
// failed utimes marks the test as failed but the caller carries on.
void aops_set_mtime(const fs::path& path, long seconds_ago) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  // utimes takes the access time first and the modification time second. Both get the same whole
  // second, with the microseconds at zero.
  const struct timeval times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// fixed list. With the error code overload a missing directory gives an empty list instead of an
// exception.
std::vector<std::string> aops_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A session whose workspace holds one registered deck.
class OfficeArtifactOps : public ::testing::Test {
 protected:
  // Leaves deck_, bytes_ and revision_ in agreement: the file holds bytes_ and revision_ is their
  // SHA-256. A test that overwrites the deck breaks this on purpose, and revision_ then still
  // names the old version.
  void SetUp() override {
    // Resolves links in the temporary root first, because the tests compare output paths as plain
    // strings and two spellings of one directory would not be equal.
    dir_ = oxv::fs::canonical(home_.root()).value() / "work";
    fs::create_directories(dir_);
    deck_ = dir_ / "Q3 plan.pptx";
    bytes_ = aops_deck_bytes("封面");
    oxv::testing::write_file(deck_, bytes_);
    revision_ = oxv::crypto::sha256_hex(bytes_);
    sid_ = make_session({deck_.string()});
  }

  // Writes the session record directly, with no artifact state beside it. Tests call it again and
  // assign the result to sid_ to get a session without any state while keeping the same workspace
  // and deck.
  std::string make_session(std::vector<std::string> artifacts) {
    office_store::SessionInfo session;
    session.id = office_store::new_id("ses");
    session.workspace = dir_.string();
    session.artifacts = std::move(artifacts);
    EXPECT_TRUE(office_store::write_record(office_store::session_info_path(session.id), session));
    return session.id;
  }

  // Does not check that the revision belongs to the deck, so tests can hand in an upper-case,
  // shortened or outdated one. session_id and state_revision keep their defaults unless the test
  // sets them.
  OfficeArtifactState state_for(const fs::path& deck, const std::string& revision) const {
    OfficeArtifactState state;
    state.output_path = deck.string();
    state.artifact_revision = revision;
    state.resolved_params = aops_outline_params();
    return state;
  }

  // Saves the deck as it is on disk now; the stored revision.
  uint64_t save(std::optional<uint64_t> expected = std::nullopt) {
    // Hashes the file anew instead of using revision_, so the state matches the disk even after a
    // test has rewritten the deck. Without an expected value the save is not tied to any stored
    // revision.
    auto saved = office_store::office_artifact_state_save_with_expected(
        sid_, state_for(deck_, oxv::crypto::sha256_hex(oxv::testing::read_file(deck_))), expected);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    // A failed save gives 0, which differs from the revisions the tests compare against, as the
    // first successful save already stores 1.
    return saved ? saved->state_revision : 0;
  }

  // Flattens a result to a string so that success and failure compare in one line. Only the outer
  // result is looked at: a get that succeeds with an empty optional is also "ok".
  std::string error_of(const auto& result) const { return result ? std::string("ok") : result.error(); }

  // Built from sid_ at each call, so both paths follow a test that switches to another session.
  fs::path active() const { return office_store::artifact_state_path(sid_); }
  fs::path snapshots() const { return office_store::artifact_snapshots_dir(sid_); }

  // GoogleTest builds a new fixture object for each test, so no test sees the files or sessions of
  // another one.
  oxv::testing::TempHome home_;
  fs::path dir_;
  fs::path deck_;
  std::string bytes_;
  std::string revision_;
  std::string sid_;
};

// An expected revision of 0 stands for "no state yet". Expecting 1 is a conflict while nothing is
// stored, and expecting 0 then creates revision 1.
TEST_F(OfficeArtifactOps, SavesWithExpectedRevisionAndKeepsOneSnapshotPerRevision) {
  // A missing state is a successful get with an empty optional, not an error. Callers have to
  // check both levels.
  EXPECT_EQ(office_store::office_artifact_state_get(sid_).value(), std::nullopt);
  EXPECT_EQ(error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 1)),
            "artifact_state_conflict");
  EXPECT_FALSE(fs::exists(active()));

  // The upper-case revision is stored lower-cased; the snapshot and the state copy appear beside it.
  auto first = office_store::office_artifact_state_save_with_expected(
      sid_, state_for(deck_, oxv::text::ascii_upper(revision_)), 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->state_revision, 1u);
  EXPECT_EQ(first->artifact_revision, revision_);
  EXPECT_NE(first->time.created, 0u);
  EXPECT_TRUE(first->deck_document.has_value());
  const fs::path snapshot = office_store::artifact_snapshot_path(sid_, revision_);
  EXPECT_EQ(oxv::testing::read_file(snapshot), bytes_);
  // The list is exact, so a leftover temporary file in the snapshot directory would fail here too.
  EXPECT_EQ(aops_names(snapshots()), (std::vector<std::string>{revision_ + ".pptx", revision_ + ".state.json"}));
  auto copy = office_store::read_record<OfficeArtifactState>(office_store::artifact_snapshot_state_path(sid_, revision_));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->state_revision, 1u);

  // The second save of the same deck finds the snapshot and leaves it as it is.
  struct stat before {};
  // The inode number shows whether the snapshot was replaced: a new file renamed over it would
  // have another inode even with equal bytes.
  ASSERT_EQ(::stat(snapshot.c_str(), &before), 0);
  EXPECT_EQ(save(1), 2u);
  struct stat after {};
  ASSERT_EQ(::stat(snapshot.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(aops_names(snapshots()).size(), 2u);
  auto got = office_store::office_artifact_state_get(sid_);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->state_revision, 2u);

  // A stored revision 5: expected 4 is refused and changes nothing, no expectation stores 6.
  Json stored = office_store::read_json_value(active()).value();
  // Edits the number in the file to reach 5 without five saves. The later save gives 6, which
  // shows that the next revision is counted from the stored record.
  stored["state_revision"] = 5;
  ASSERT_TRUE(office_store::write_json_value(active(), stored));
  const std::string file_before = oxv::testing::read_file(active());
  EXPECT_EQ(error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 4)),
            "artifact_state_conflict");
  // Compares the raw bytes, so even a rewrite that changed just a timestamp would be noticed.
  EXPECT_EQ(oxv::testing::read_file(active()), file_before);
  EXPECT_EQ(save(), 6u);
}

TEST_F(OfficeArtifactOps, RacingSavesOfOneRevisionLetExactlyOneThrough) {
  EXPECT_EQ(save(), 1u);
  // All six savers expect revision 1. The first to get through stores 2, and the other five then
  // compare 1 with 2 and are refused. This holds only if the comparison and the write happen as
  // one step; otherwise two savers could both read 1 and both succeed.
  constexpr int kSavers = 6;
  std::vector<oxv::runtime::JoinHandle<std::string>> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.push_back(oxv::runtime::spawn_named("aops-save-" + std::to_string(i), [this] {
      return error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 1));
    }));
  }
  int saved = 0;
  for (auto& saver : savers) {
    // Two results are nested here: the outer one tells whether the thread could be joined, the
    // string inside is what the save returned.
    auto outcome = saver.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    if (*outcome == "ok") ++saved;
    else EXPECT_EQ(*outcome, "artifact_state_conflict");
  }
  EXPECT_EQ(saved, 1);
  // Starting from 1, exactly one accepted save gives 2. A higher number would mean that a second
  // save had been written as well.
  EXPECT_EQ(office_store::read_record<OfficeArtifactState>(active())->state_revision, 2u);
}

TEST_F(OfficeArtifactOps, GetTakesUpTheSidecarOfTheDecksCurrentVersion) {
  const fs::path deck = dir_ / "generated.pptx";
  Json sidecar = aops_generated_deck(deck);
  ASSERT_FALSE(sidecar.is_null());
  // The session was made with just the first deck, so the generated one has to be registered
  // before a state may point to it.
  ASSERT_TRUE(office_store::office_artifact_register_paths(sid_, {deck.string()}));
  const std::string revision = oxv::crypto::sha256_hex(oxv::testing::read_file(deck));

  // A read-only state as an earlier external reload stored it.
  OfficeArtifactState stored = state_for(deck, revision);
  stored.session_id = sid_;
  stored.state_revision = 4;
  stored.resolved_params = office_store::external_read_only_params(revision, 2);
  stored.canvas_mode = "read_only_external";
  // Writes the record past the save operation, so revision 4 and the read-only mode are stored as
  // given and no snapshot is made.
  ASSERT_TRUE(office_store::write_record(active(), stored));
  auto read_only = office_store::office_artifact_state_get(sid_);
  ASSERT_TRUE(read_only.has_value()) << read_only.error();
  EXPECT_EQ((*read_only)->canvas_mode, "read_only_external");
  // Without a sidecar the get is a pure read: the mode and the revision stay as they were stored.
  EXPECT_EQ((*read_only)->state_revision, 4u);

  // Its sidecar turns up: the get stores the text-editable state.
  sidecar["pptx_sha256"] = revision;
  oxv::testing::write_file(dir_ / "generated.resolved.json", oxv::json::pretty(sidecar));
  auto recovered = office_store::office_artifact_state_get(sid_);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ((*recovered)->canvas_mode, "editable_semantic");
  // Taking up the sidecar counts as a change of state, so 4 becomes 5. Reading the record back
  // below shows that the new state was stored and not just returned.
  EXPECT_EQ((*recovered)->state_revision, 5u);
  auto written = office_store::read_record<OfficeArtifactState>(active());
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->canvas_mode, "editable_semantic");
  EXPECT_EQ(written->state_revision, 5u);
  // The stored record was written by hand without a snapshot, so this one can only come from the
  // get that took up the sidecar.
  EXPECT_TRUE(office_store::verified_artifact_snapshot(sid_, revision).has_value());
}

TEST_F(OfficeArtifactOps, TamperedSnapshotStopsTheSave) {
  EXPECT_EQ(save(), 1u);
  const std::string file_before = oxv::testing::read_file(active());
  // The file keeps the name of its revision but no longer has the content that hashes to it.
  oxv::testing::write_file(office_store::artifact_snapshot_path(sid_, revision_), "other bytes");
  // The deck is unchanged and the expected revision is right, so the snapshot alone stops the
  // save. The check comes before the state is written, which is why the active file keeps its
  // bytes.
  EXPECT_EQ(error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 1)),
            "managed artifact snapshot hash mismatch");
  EXPECT_EQ(oxv::testing::read_file(active()), file_before);
  // A snapshot that fails the hash check is reported as absent, with an empty optional and no
  // error text.
  EXPECT_EQ(office_store::verified_artifact_snapshot(sid_, revision_), std::nullopt);
  EXPECT_EQ(error_of(office_store::sync_artifact_snapshot(sid_, deck_, "abc")),
            "artifact snapshot revision must be a SHA-256");
  // A deck that no longer has the revision asked for leaves no temporary file behind.
  const std::string other = oxv::crypto::sha256_hex("no such deck");
  EXPECT_EQ(error_of(office_store::sync_artifact_snapshot(sid_, deck_, other)), "artifact_revision_conflict");
  EXPECT_EQ(aops_names(snapshots()), (std::vector<std::string>{revision_ + ".pptx", revision_ + ".state.json"}));
}

TEST_F(OfficeArtifactOps, DeckPatchReplacesWhatIsGivenAndChecksTheRevision) {
  office_store::DeckPatchWithHistory patch;
  // Unlike a save, a patch never creates the first state: with nothing stored, an expected
  // revision of 0 gives "not found" and not a new record.
  patch.expected_revision = 0;
  patch.output_path = deck_.string();
  patch.artifact_revision = revision_;
  patch.resolved_params = aops_outline_params();
  EXPECT_EQ(error_of(office_store::office_artifact_state_apply_deck_patch_with_history(sid_, patch)),
            "artifact_state_not_found");

  OfficeArtifactState first = state_for(deck_, revision_);
  // The redo entry and the selected object are set so that the patch has something to keep and
  // something to drop.
  first.redo_stack = {Json{{"label", "redo"}}};
  first.selected_object_id = "slide-1:title";
  auto saved = office_store::office_artifact_state_save_with_expected(sid_, first, std::nullopt);
  ASSERT_TRUE(saved.has_value()) << saved.error();

  // A new deck version written next to the first and registered, patched in with its history.
  const fs::path next = dir_ / "Q3 plan v2.pptx";
  const std::string bytes = aops_deck_bytes("新封面");
  oxv::testing::write_file(next, bytes);
  const std::string revision = oxv::crypto::sha256_hex(bytes);
  ASSERT_TRUE(office_store::office_artifact_register_paths(sid_, {next.string()}));
  patch.expected_revision = 1;
  // The padding and the upper case are deliberate: the patch has to store the trimmed path and the
  // trimmed lower-case revision.
  patch.output_path = "  " + next.string() + " ";
  patch.artifact_revision = " " + oxv::text::ascii_upper(revision) + " ";
  patch.undo_stack = std::vector<Json>{Json{{"revision", revision_}}};
  patch.selected_index = 1;
  auto patched = office_store::office_artifact_state_apply_deck_patch_with_history(sid_, patch);
  ASSERT_TRUE(patched.has_value()) << patched.error();
  EXPECT_EQ(patched->state_revision, 2u);
  EXPECT_EQ(patched->artifact_revision, revision);
  EXPECT_EQ(patched->output_path, next.string());
  EXPECT_EQ(patched->time.created, saved->time.created);
  EXPECT_EQ(patched->selected_index, 1u);
  // The patch names no selected object, and the old one is cleared because it referred to the
  // previous deck version. The redo stack was not given either but is kept, so an absent field
  // does not mean the same everywhere.
  EXPECT_EQ(patched->selected_object_id, std::nullopt);
  EXPECT_EQ(patched->undo_stack, (std::vector<Json>{Json{{"revision", revision_}}}));
  EXPECT_EQ(patched->redo_stack, (std::vector<Json>{Json{{"label", "redo"}}}));
  // Both deck versions now have their snapshot.
  EXPECT_TRUE(office_store::verified_artifact_snapshot(sid_, revision_).has_value());
  EXPECT_TRUE(office_store::verified_artifact_snapshot(sid_, revision).has_value());

  // The patch still expects revision 1 while 2 is stored, so it is refused. The empty redo list
  // stays in the patch object and takes effect in the next call.
  patch.redo_stack = std::vector<Json>{};
  EXPECT_EQ(error_of(office_store::office_artifact_state_apply_deck_patch_with_history(sid_, patch)),
            "artifact_state_conflict");
  // Without an undo stack the stored one stays; an empty list clears it.
  patch.expected_revision = 2;
  // An unset optional and an empty list mean different things: unset keeps the stored undo stack,
  // empty removes it. Each accepted patch raises the revision by one, which is why the expected
  // value goes from 1 to 2 to 3.
  patch.undo_stack.reset();
  auto again = office_store::office_artifact_state_apply_deck_patch_with_history(sid_, patch);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->redo_stack.empty());
  EXPECT_EQ(again->undo_stack, (std::vector<Json>{Json{{"revision", revision_}}}));
  patch.expected_revision = 3;
  patch.undo_stack = std::vector<Json>{};
  auto cleared = office_store::office_artifact_state_apply_deck_patch_with_history(sid_, patch);
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_TRUE(cleared->undo_stack.empty());
}

TEST_F(OfficeArtifactOps, ImportsTheNewestFirstVersionCanvasOfTheMessages) {
  // Each case appends its canvases as messages to a new session, and the first get then either
  // imports one of them or finds no state.
  struct Case {
    std::string name;
    std::vector<Json> canvases;  // oldest first
    bool imported;
  };
  // Mixes usable and wrongly typed fields. The text in redo_stack has to become an empty stack,
  // and the number among the capabilities must not stop the import.
  const Json workspace{{"selected_index", 1}, {"undo_stack", Json::array({"u"})}, {"redo_stack", "not a list"},
                       {"canvas_capabilities", Json::array({"comment", 3})}};
  const Json first{{"schema_version", 1}, {"output_path", deck_.string()}, {"artifact_revision", revision_},
                   {"resolved_params", aops_outline_params()}, {"state_revision", 7}, {"workspace_state", workspace}};
  // Has a schema version that is not imported and a revision that could not be accepted. The
  // import has to pass over it and go on to the older message beneath it.
  Json second = first;
  second["schema_version"] = 2;
  second["artifact_revision"] = "not read";
  Json by_sha = first;
  by_sha.erase("artifact_revision");
  by_sha["output_sha256"] = revision_;
  Json short_revision = first;
  short_revision["artifact_revision"] = revision_.substr(1);
  Json no_params = first;
  no_params.erase("resolved_params");
  const Case cases[] = {
      {"older first version under a newer second", {first, second}, true},
      {"revision given as output_sha256", {by_sha}, true},
      {"63-character revision", {short_revision}, false},
      {"no generation parameters", {no_params}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case, since a state imported by an earlier case would be found first and
    // hide the result of this one.
    sid_ = make_session({deck_.string()});
    uint64_t time = 0;
    for (const auto& canvas : c.canvases) {
      office_store::StoredMessageInput input;
      input.display = Json{{"kind", "artifact"}, {"paths", Json::array({deck_.string()})}, {"canvas", canvas}};
      input.msg = agent_records::message::AgentMessage::assistant_text("已生成");
      auto appended = office_store::office_message_append(sid_, input);
      ASSERT_TRUE(appended.has_value()) << appended.error();
      // Keeps the time of the first message. In the cases that are imported this is the message
      // with the usable canvas, and its time must become the creation time of the state.
      if (time == 0) time = appended->time;
    }
    auto got = office_store::office_artifact_state_get(sid_);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->has_value(), c.imported);
    // An import is stored by the get itself, while a refused canvas leaves no state file behind.
    EXPECT_EQ(fs::exists(active()), c.imported);
    if (!c.imported) continue;
    const OfficeArtifactState& state = **got;
    EXPECT_EQ(state.artifact_revision, revision_);
    // The revision is taken from the canvas as it is. The import does not count as a save, so 7
    // does not become 8.
    EXPECT_EQ(state.state_revision, 7u);
    EXPECT_EQ(state.session_id, sid_);
    EXPECT_EQ(state.selected_index, 1u);
    EXPECT_EQ(state.undo_stack, (std::vector<Json>{"u"}));
    EXPECT_TRUE(state.redo_stack.empty());
    EXPECT_EQ(state.time.created, time);
    EXPECT_TRUE(fs::exists(office_store::artifact_snapshot_state_path(sid_, revision_)));
    EXPECT_TRUE(office_store::verified_artifact_snapshot(sid_, revision_).has_value());
  }
}

TEST_F(OfficeArtifactOps, PrunesTheOldestUnreferencedSnapshotsDownToForty) {
  // 41 snapshots, the i-th older than the (i+1)-th; the state refers to none of them.
  std::vector<std::string> revisions;
  fs::create_directories(snapshots());
  // One more than the limit of 40, so a single prune has exactly one snapshot to remove. File 0 is
  // dated 1000 seconds back and file 40 is dated 960 seconds back.
  for (int i = 0; i < 41; ++i) {
    revisions.push_back(oxv::crypto::sha256_hex("deck " + std::to_string(i)));
    // The content does not hash to the name. Pruning works from names and times and does not
    // verify, so a single byte is enough.
    oxv::testing::write_file(office_store::artifact_snapshot_path(sid_, revisions.back()), "x");
    oxv::testing::write_file(office_store::artifact_snapshot_state_path(sid_, revisions.back()), "{}");
    aops_set_mtime(office_store::artifact_snapshot_path(sid_, revisions.back()), 1000 - i);
  }
  oxv::testing::write_file(snapshots() / "notes.pptx", "not a revision");
  // Older than every snapshot, so it would be the first to go if files without a revision as their
  // name were counted.
  aops_set_mtime(snapshots() / "notes.pptx", 5000);
  OfficeArtifactState state = state_for(deck_, revision_);

  // Every one referenced somewhere in the history (nested, padded, upper case): all are kept.
  Json nested = Json::array();
  // Wraps each revision in two objects inside an array and adds blanks and capitals, so the search
  // for references has to walk the whole history and normalise each string.
  for (const auto& r : revisions) nested.push_back(Json{{"deck", Json{{"rev", " " + oxv::text::ascii_upper(r) + " "}}}});
  state.version_history = {nested};
  office_store::prune_artifact_snapshots(sid_, state);
  // 41 snapshots with a state copy each, plus notes.pptx: 83 names. References win over the limit,
  // so the directory may stay above 40.
  EXPECT_EQ(aops_names(snapshots()).size(), 41u * 2 + 1);

  // The oldest is referenced only by the state itself: the second oldest goes instead, with its copy.
  state.version_history.clear();
  // With the history cleared, this field is the only thing that protects revisions[0], the oldest.
  // One snapshot has to go, so revisions[1] is next in age, and 40 * 2 + 1 = 81 names remain.
  state.artifact_revision = revisions[0];
  office_store::prune_artifact_snapshots(sid_, state);
  EXPECT_TRUE(fs::exists(office_store::artifact_snapshot_path(sid_, revisions[0])));
  EXPECT_FALSE(fs::exists(office_store::artifact_snapshot_path(sid_, revisions[1])));
  EXPECT_FALSE(fs::exists(office_store::artifact_snapshot_state_path(sid_, revisions[1])));
  EXPECT_TRUE(fs::exists(snapshots() / "notes.pptx"));
  EXPECT_EQ(aops_names(snapshots()).size(), 40u * 2 + 1);

  // At 40 nothing more goes.
  state.artifact_revision = revision_;
  office_store::prune_artifact_snapshots(sid_, state);
  EXPECT_EQ(aops_names(snapshots()).size(), 40u * 2 + 1);
}

TEST_F(OfficeArtifactOps, ConflictStatusAndSnapshotCopyAfterAnOutsideEdit) {
  EXPECT_EQ(error_of(office_store::office_artifact_conflict_status(sid_)), "artifact_state_not_found");
  EXPECT_EQ(save(), 1u);
  auto ok = office_store::office_artifact_conflict_status(sid_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->status, "ok");
  EXPECT_EQ(ok->actual_revision, revision_);

  const std::string edited = aops_deck_bytes("外部修改");
  oxv::testing::write_file(deck_, edited);
  const std::string actual = oxv::crypto::sha256_hex(edited);
  // The plain get refuses a deck that changed outside, while the conflict status below succeeds
  // and describes the difference. After such an edit the status call is the way to learn both
  // revisions.
  EXPECT_EQ(error_of(office_store::office_artifact_state_get(sid_)), "artifact_revision_conflict");
  auto conflict = office_store::office_artifact_conflict_status(sid_);
  ASSERT_TRUE(conflict.has_value()) << conflict.error();
  const Json json = conflict->to_json_value();
  // The keys are compared in sequence and not as a set, so their order is part of what is checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "output_path", "expected_revision", "actual_revision",
                                            "snapshot_available", "persisted_state"}));
  EXPECT_EQ(json["status"], "conflict");
  EXPECT_EQ(json["output_path"], deck_.string());
  EXPECT_EQ(json["expected_revision"], revision_);
  EXPECT_EQ(json["actual_revision"], actual);
  EXPECT_EQ(json["snapshot_available"], true);
  EXPECT_EQ(json["persisted_state"], office_store::read_json_value(active()).value());

  // Stale or unchanged revisions are refused and write nothing.
  const auto folder_before = aops_names(dir_);
  const auto artifacts_before = office_store::office_session_get(sid_)->artifacts;
  // The copy needs the session's stored revision and the hash of the deck on disk now, and the two
  // must differ. The first pair gives an outdated disk hash, the second the wrong stored revision,
  // the third a hash that matches nothing on disk.
  for (const auto& [expected, given] : std::vector<std::pair<std::string, std::string>>{
           {revision_, revision_}, {actual, actual}, {revision_, oxv::crypto::sha256_hex("x")}}) {
    EXPECT_EQ(error_of(office_store::office_artifact_snapshot_copy(sid_, expected, given)),
              "artifact_revision_conflict");
  }
  EXPECT_EQ(aops_names(dir_), folder_before);
  EXPECT_EQ(office_store::office_session_get(sid_)->artifacts, artifacts_before);

  // The copy of the session's own version lies next to the deck, registered with the session.
  auto copy = office_store::office_artifact_snapshot_copy(sid_, revision_, actual);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const fs::path copied(copy->output_path);
  EXPECT_EQ(copied.parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(copied.filename().string(), std::regex("Q3 plan-沃凡缇副本-[0-9]+\\.pptx")))
      << copied.filename();
  // The copy is taken from the managed snapshot. The deck on disk already holds the outside edit,
  // and it has to keep that edit, as checked below.
  EXPECT_EQ(oxv::testing::read_file(copied), bytes_);
  EXPECT_EQ(copy->artifact_revision, revision_);
  EXPECT_EQ(office_store::office_session_get(sid_)->artifacts.back(), copy->output_path);
  EXPECT_EQ(oxv::testing::read_file(deck_), edited);

  // A name taken in the same millisecond gets "-1". The names of the next moments are claimed first,
  // and the copy is tried again should the clock have run past them.
  bool suffixed = false;
  for (int round = 0; round < 5 && !suffixed; ++round) {
    // Claims 2000 names, one for each millisecond from now on. Writing them takes time too, so the
    // copy must be made before the clock reaches from + 2000 for its name to be taken.
    const uint64_t from = office_store::now_ms();
    for (uint64_t ms = from; ms < from + 2000; ++ms) {
      oxv::testing::write_file(dir_ / fmt::format("Q3 plan-沃凡缇副本-{}.pptx", ms), "");
    }
    auto next = office_store::office_artifact_snapshot_copy(sid_, revision_, actual);
    ASSERT_TRUE(next.has_value()) << next.error();
    std::smatch match;
    const std::string name = fs::path(next->output_path).filename().string();
    ASSERT_TRUE(std::regex_match(name, match, std::regex("Q3 plan-沃凡缇副本-([0-9]+)(-1)?\\.pptx"))) << name;
    const uint64_t ms = std::stoull(match[1].str());
    // The stamp lies past the claimed range, so the name was free and a missing "-1" proves
    // nothing. Another round starts with a fresh range.
    if (ms >= from + 2000) continue;
    EXPECT_TRUE(match[2].matched) << name;
    suffixed = true;
  }
  // Without this check the test would pass without having seen a collision if the clock outran the
  // claimed names in all five rounds.
  EXPECT_TRUE(suffixed);
}

TEST_F(OfficeArtifactOps, SnapshotCopyOfADeckWithoutAUsableStem) {
  // The stem is a single blank, which leaves nothing to build a name from, so the copy has to use
  // 演示文稿 instead.
  const fs::path deck = dir_ / " .pptx";
  oxv::testing::write_file(deck, bytes_);
  sid_ = make_session({deck.string()});
  auto saved = office_store::office_artifact_state_save_with_expected(sid_, state_for(deck, revision_), 0);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The new content is not a presentation at all. The copy still works, since the edited deck is
  // needed just for its hash and the bytes come from the snapshot.
  oxv::testing::write_file(deck, "changed");
  auto copy = office_store::office_artifact_snapshot_copy(sid_, revision_, oxv::crypto::sha256_hex("changed"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_TRUE(std::regex_match(fs::path(copy->output_path).filename().string(),
                               std::regex("演示文稿-沃凡缇副本-[0-9]+\\.pptx")))
      << copy->output_path;

  // Without its snapshot the copy is refused.
  fs::remove(office_store::artifact_snapshot_path(sid_, revision_));
  EXPECT_EQ(error_of(office_store::office_artifact_snapshot_copy(sid_, revision_, oxv::crypto::sha256_hex("changed"))),
            "artifact_snapshot_unavailable");
}

TEST_F(OfficeArtifactOps, StateFilesThatAreNotPlainRecordsAreRefused) {
  // No save has run in this session, so the directory of the state file may not exist yet and
  // mkfifo would not create it.
  fs::create_directories(active().parent_path());
  ASSERT_EQ(::mkfifo(active().c_str(), 0600), 0);
  // A FIFO in place of the state answers at once instead of waiting for a writer.
  EXPECT_EQ(error_of(office_store::office_artifact_state_get(sid_)), "read artifact state failed: not a regular file");
  EXPECT_EQ(error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 0)),
            "read artifact state failed: not a regular file");
  EXPECT_EQ(error_of(office_store::office_artifact_conflict_status(sid_)),
            "read artifact state failed: not a regular file");
  // The FIFO has to go before the next write to this path, because opening it for writing would
  // wait for a reader.
  fs::remove(active());

  // One byte over the limit. Blanks alone would not decode either, so getting the size message
  // shows that the size is checked before decoding.
  oxv::testing::write_file(active(), std::string(office_store::kArtifactStateMaxBytes + 1, ' '));
  EXPECT_EQ(error_of(office_store::office_artifact_state_get(sid_)), "artifact state exceeds 4194304 bytes");
  EXPECT_EQ(error_of(office_store::office_artifact_conflict_status(sid_)), "artifact state exceeds 4194304 bytes");
  oxv::testing::write_file(active(), "{");
  // rfind with position 0 tests for a prefix; the text after it comes from the decoder and is left
  // open.
  EXPECT_EQ(error_of(office_store::office_artifact_state_get(sid_)).rfind("decode artifact state failed: ", 0), 0u);
  // A key given twice is refused by the reader, and a failed save leaves the file as it was.
  const std::string repeated = R"({"state_revision": 3, "state_revision": 4})";
  oxv::testing::write_file(active(), repeated);
  const std::string decode_error = error_of(office_store::office_artifact_state_get(sid_));
  EXPECT_EQ(decode_error.rfind("decode artifact state failed: ", 0), 0u) << decode_error;
  EXPECT_NE(decode_error.find("state_revision"), std::string::npos) << decode_error;
  // Expects 3, one of the two values in the file, and still gets the decode error: the stored
  // record has to be readable before any revision is compared.
  EXPECT_EQ(error_of(office_store::office_artifact_state_save_with_expected(sid_, state_for(deck_, revision_), 3)),
            decode_error);
  EXPECT_EQ(oxv::testing::read_file(active()), repeated);

  // Unsafe session ids reach no file of any session.
  for (const std::string& bad : std::vector<std::string>{"../" + sid_, "a/b", std::string(129, 'a'), ""}) {
    EXPECT_NE(error_of(office_store::office_artifact_state_get(bad)), "ok") << bad;
    EXPECT_NE(error_of(office_store::office_artifact_state_save_with_expected(bad, state_for(deck_, revision_),
                                                                              std::nullopt)),
              "ok")
        << bad;
    EXPECT_NE(error_of(office_store::office_artifact_conflict_status(bad)), "ok") << bad;
  }
  EXPECT_EQ(oxv::testing::read_file(active()), repeated);

  // The persisted loader checks the record without touching the deck.
  const auto session = office_store::office_session_get(sid_).value();
  // Each row breaks one rule, except the last. An empty session_id is accepted, a different one is
  // not. A revision of 62 characters fails, and so does an unregistered path even though it lies
  // in the workspace. Surrounding blanks are tolerated in all three fields.
  struct Case {
    std::string session_id;
    std::string revision;
    std::string output;
    std::string error;
  } cases[] = {
      {"ses_other", revision_, deck_.string(), "artifact state session_id does not match request"},
      {"", revision_.substr(2), deck_.string(), "artifact_revision must be a 64 character SHA-256"},
      {"", revision_, (dir_ / "elsewhere.pptx").string(), "artifact output_path is not registered in this session"},
      {" " + sid_, " " + revision_, " " + deck_.string(), "ok"},
  };
  for (const auto& c : cases) {
    OfficeArtifactState state = state_for(fs::path(c.output), c.revision);
    state.session_id = c.session_id;
    // Written straight to the file, so the loader meets exactly these values without a save having
    // checked or trimmed them first.
    ASSERT_TRUE(office_store::write_record(active(), state));
    EXPECT_EQ(error_of(office_store::load_persisted_artifact_state(sid_, session)), c.error) << c.output;
  }
}

TEST_F(OfficeArtifactOps, OpenLockStatusOfRegisteredDocumentsAndTheWaiver) {
  const fs::path outside = oxv::fs::canonical(home_.root()).value() / "elsewhere" / "other.pptx";
  // The file really exists, so the refusal below is about registration and not about a missing
  // target.
  oxv::testing::write_file(outside, bytes_);
  EXPECT_EQ(error_of(office_store::office_artifact_open_lock_status(sid_, outside.string())),
            "target_path is not registered in this session");
  // Inside the workspace counts as registered.
  oxv::testing::write_file(dir_ / "new.docx", "draft");
  auto inside = office_store::office_artifact_open_lock_status(sid_, " " + (dir_ / "new.docx").string());
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ(inside->target_path, (dir_ / "new.docx").string());

  // No target and no state: the newest registered office document, or unlocked for the empty path.
  auto chosen = office_store::office_artifact_open_lock_status(sid_, std::nullopt);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  // new.docx was written later and may be asked for by name, but it is not in the session's
  // artifact list, so it is not chosen here.
  EXPECT_EQ(chosen->target_path, deck_.string());
  EXPECT_FALSE(chosen->locked);
  // A target of blanks counts as no target. This session has neither a state nor registered
  // documents, and that is a normal "ok" answer with an empty path.
  auto empty = office_store::office_artifact_open_lock_status(make_session({}), "  ");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->target_path, "");
  EXPECT_EQ(empty->status, "ok");

  // An office lock file beside the deck: locked, and the waiver lets the next write through.
  oxv::testing::write_file(dir_ / ".~lock.Q3 plan.pptx#", "Bob,host\n");
  // The same check with the same arguments is repeated at the end, so the waiver is what makes the
  // difference.
  EXPECT_FALSE(office_open_lock::ensure_not_open_locked(deck_, false).has_value());
  auto waived = office_store::office_artifact_waive_open_lock(sid_, deck_.string());
  ASSERT_TRUE(waived.has_value()) << waived.error();
  // The waiver still reports the deck as locked with its reason, because the lock file stays where
  // it is. It permits a write despite the lock and does not remove it.
  EXPECT_EQ(waived->status, "locked");
  EXPECT_TRUE(waived->locked);
  EXPECT_EQ(waived->reason, "lockfile");
  EXPECT_TRUE(office_open_lock::ensure_not_open_locked(deck_, false).has_value());
}

}  // namespace
