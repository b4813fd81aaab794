// Taking over a deck changed outside the application: the revision preconditions, the read-only
// fallback, the annotation carry-over by position and by slide map, the text recovery of a generated
// deck through its embedded identity, the native reload, and the later recovery of a read-only state from
// the sidecar of the deck's current version (never waiting on a FIFO, never reading past the cap).
#include "office_store/artifact_reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "office_store/artifact_normalize.h"
#include "office_store/artifact_ops.h"
#include "office_store/store.h"
#include "pptx-core/pptx_gen/native_edit/native_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "support/deck_identity_property.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace reload_fs = std::filesystem;

// Binary mode keeps archive bytes unchanged. A file that can't be opened reads as an empty string,
// so a missing state or sidecar shows up later as a parse failure in the test.
std::string reload_read(const reload_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file and creates missing parent folders. The stream is a temporary that
// closes at the end of its statement, so a hash or reload right after the call sees the complete
// file.
void reload_write(const reload_fs::path& path, const std::string& bytes) {
  reload_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Uses EXPECT because ASSERT can't leave a function that returns a value. A failed hash is
// reported here and comes back as an empty string.
std::string reload_sha(const reload_fs::path& path) {
  auto digest = office_store::artifact_file_sha256(path);
  EXPECT_TRUE(digest) << (digest ? "" : digest.error());
  return digest ? *digest : std::string();
}

// A three-page deck as deck creation leaves it: identity attached, slide markers, the identity embedded
// as a document property. Its params carry the identity.
struct ReloadDeck {
  reload_fs::path path;
  // Stays null when deck creation fails; otherwise it serves both as the params of stored states
  // and as the base of sidecars.
  Json params;
};

// Creates the deck, then reopens it to add identity, markers and the property, and saves it again
// under the same path. That second save changes the bytes, so a revision is only meaningful when
// hashed after this function has returned.
ReloadDeck reload_make_deck(const reload_fs::path& path) {
  // The tests rely on these texts and positions: edits search slide 1 for "Launch review" and
  // slide 2 for "Agenda", and the page count of three returns in the read-only expectations.
  const Json request = {
      {"outline",
       {{{"page_type", "cover"}, {"title", "Launch review"}, {"subtitle", "Board briefing"}, {"notes", "Open slowly."}},
        {{"page_type", "content"}, {"title", "Agenda"}, {"bullets", {"Results", "Channels", "Next steps"}}},
        {{"page_type", "closing"}, {"title", "Thank you"}, {"bullets", {"Questions welcome"}}}}}};
  ReloadDeck deck{path, Json()};
  reload_fs::create_directories(path.parent_path());
  auto out = pptx_gen::engine::create_deck(request, path);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  // Leaves before `out` is dereferenced; the caller gets the path with null params.
  if (!out) return deck;
  deck.params = out->resolved_params;
  auto doc = pptx_gen::PptxDocument::open(path);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  // Must come before the two steps below: the markers are made from the params that this call has
  // worked on, and the embedded property is made from the identity it returns.
  auto identity = pptx_gen::object_manifest::attach_semantic_identity(deck.params, *doc);
  EXPECT_TRUE(identity) << (identity ? "" : identity.error());
  EXPECT_TRUE(pptx_gen::object_manifest::attach_semantic_slide_markers(*doc, deck.params));
  oxv::testing::embed_identity_property(*doc, *identity);
  EXPECT_TRUE(doc->save(path));
  return deck;
}

// Rewrites one slide part of the archive the way an office editor would save a changed text; every other
// entry, the identity property among them, stays as it was.
void reload_edit_slide(const reload_fs::path& deck, const std::string& part, const std::string& from,
                       const std::string& to) {
  auto entries = pptx_test::entries_of(reload_read(deck));
  bool changed = false;
  for (auto& [name, data] : entries) {
    if (name != part) continue;
    // Only the first match in the part is replaced. Callers include the angle brackets, as in
    // ">Agenda<", so that a whole text node matches and not a piece of a longer text.
    const std::size_t at = data.find(from);
    // A miss returns from this helper before the archive is written, so the deck keeps its old
    // bytes and revision.
    ASSERT_NE(at, std::string::npos) << from;
    data.replace(at, from.size(), to);
    changed = true;
  }
  // Catches a part name that matches no entry. Without it the deck would be rewritten with no text
  // changed, and the test would go on with an edit that never happened.
  ASSERT_TRUE(changed) << part;
  reload_write(deck, pptx_test::zip_of(entries));
}

// The id is what the reload functions look a session up by; the info is the session record that
// the sidecar recovery takes as an argument.
struct ReloadSession {
  std::string id;
  office_store::SessionInfo info;
};

// Creates the session, registers the deck with it and only then reads the record back, so `info`
// describes the session after registration. A failed creation yields an empty id, and a failed
// lookup yields a default record.
ReloadSession reload_session_with(const reload_fs::path& workspace, const reload_fs::path& deck) {
  reload_fs::create_directories(workspace);
  auto created = office_store::office_session_create_for_agent(workspace.string(), std::nullopt, "agent", true, false,
                                                              "com.oxvantis.agent.ppt");
  EXPECT_TRUE(created) << (created ? "" : created.error());
  if (!created) return {};
  EXPECT_TRUE(office_store::office_artifact_register_paths(created->id, {deck.string()}));
  auto info = office_store::office_session_get(created->id);
  EXPECT_TRUE(info);
  return {created->id, info ? *info : office_store::SessionInfo()};
}

// The stored state as an earlier save left it: history, a selection and annotations on the old slides.
office_store::OfficeArtifactState reload_stored_state(const ReloadSession& session, const reload_fs::path& deck,
                                                      const Json& params, std::string canvas_mode,
                                                      std::vector<Json> annotations = {}) {
  office_store::OfficeArtifactState state;
  // A fixed starting point for counting writes: one takeover makes it 8, and a takeover followed
  // by a sidecar recovery makes it 9.
  state.state_revision = 7;
  state.session_id = session.id;
  // `canonical` throws for a path that doesn't exist, so the deck must be on disk before this
  // helper runs.
  state.output_path = reload_fs::canonical(deck).string();
  // Hashes the deck as it is now. Tests therefore store the state first and edit the deck
  // afterwards; the other order would give the state the new revision and leave nothing to take
  // over.
  state.artifact_revision = reload_sha(deck);
  state.resolved_params = params;
  // Selection, stacks and history all start out non-empty, so that a reload which forgot to reset
  // one of them would be noticed.
  state.selected_index = 2;
  state.selected_object_id = "slide-3:title";
  state.undo_stack = {Json{{"op", "set_object_text"}}};
  state.redo_stack = {Json{{"op", "set_notes"}}};
  state.version_history = {Json{{"revision", state.artifact_revision}}};
  state.annotations = std::move(annotations);
  state.canvas_mode = std::move(canvas_mode);
  // Created and updated time. A reload must keep the 1000 and move the 2000 forward.
  state.time = {1000, 2000};
  // The reload gets only a session id and two revisions, so it has to find this state in the
  // store.
  EXPECT_TRUE(office_store::write_record(office_store::artifact_state_path(session.id), state));
  return state;
}

// Folds success into "ok", so one string comparison covers both outcomes and a wrong one prints
// the actual error code.
std::string reload_error(const oxv::Result<office_store::OfficeArtifactState>& result) {
  return result ? std::string("ok") : result.error();
}

TEST(ArtifactReload, PreconditionsRefuseStaleOrUnchangedRevisions) {
  oxv::testing::TempHome home;
  const auto deck = reload_make_deck(home.root() / "work" / "deck.pptx");
  const auto session = reload_session_with(home.root() / "work", deck.path);
  const auto stored = reload_stored_state(session, deck.path, deck.params, "editable");
  const std::string old_rev = stored.artifact_revision;
  // From here the stored state is at `old_rev` while the file is at `new_rev`, which is the
  // situation a takeover is meant for.
  reload_edit_slide(deck.path, "ppt/slides/slide2.xml", ">Agenda<", ">Agenda 2027<");
  const std::string new_rev = reload_sha(deck.path);
  ASSERT_NE(old_rev, new_rev);

  // `expected` is the revision the caller believes the state has, `actual` the one it saw on the
  // file. Only the pair (old_rev, new_rev) fits here. In the third row, for instance, `expected`
  // matches the state, but 64 times 'a' is not the hash of the file.
  struct Case {
    std::string what, expected, actual;
  } cases[] = {
      {"file unchanged for the caller", new_rev, new_rev},
      {"state no longer at the expected revision", new_rev, old_rev},
      {"actual revision is not the file's", old_rev, std::string(64, 'a')},
      {"actual revision equals expected", old_rev, old_rev},
  };
  for (const auto& c : cases) {
    auto checked = office_store::check_reload_preconditions(session.id, c.expected, c.actual);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), "artifact_revision_conflict") << c.what;
    // The full reload has to refuse with the same code as the check alone.
    EXPECT_EQ(reload_error(office_store::office_artifact_reload_external(session.id, c.expected, c.actual)),
              "artifact_revision_conflict")
        << c.what;
  }
  // The matching pair passes after all the refused reloads, and the state revision below is still
  // 7, so none of them has written a new state.
  auto checked = office_store::check_reload_preconditions(session.id, old_rev, new_rev);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->first.id, session.id);
  EXPECT_EQ(checked->second.state_revision, 7u);
}

TEST(ArtifactReload, ReadOnlyParamsNameEveryExternalPage) {
  // The first twelve characters, 0123456789ab, reappear in the slide ids below; the full value
  // appears only as the external revision.
  const std::string rev = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const Json params = office_store::external_read_only_params(rev, 2);
  // Comparing the compact text pins the order of the keys as well as their values. Slide ids,
  // titles and `page` count from 1, while `slide_index` counts from 0.
  EXPECT_EQ(oxv::json::compact(params),
            R"({"schema_version":1,"external_read_only":true,"external_revision":")" + rev +
                R"(","outline":[{"slide_id":"external-0123456789ab-1","title":"外部版本 · 第 1 页","page_type":"external","layout_variant":"external-read-only"},)"
                R"({"slide_id":"external-0123456789ab-2","title":"外部版本 · 第 2 页","page_type":"external","layout_variant":"external-read-only"}],)"
                R"("slide_object_manifest":{"schema_version":1,"slides":[{"slide_index":0,"page":1,"objects":[]},{"slide_index":1,"page":2,"objects":[]}]}})");
}

TEST(ArtifactReload, AnnotationsFollowSlidePositions) {
  // Starts with an object anchor and an orphaned mark, so the first row proves that a kept page
  // loses both: the object id becomes empty and the orphaned key disappears.
  const Json on_two = {{"id", "a"}, {"index", 2}, {"objectId", "slide-3:title"}, {"orphaned", true}};
  struct Case {
    std::string what;
    Json annotation;
    // Slide counts of the old and the new deck. Positions are trusted only when the counts agree:
    // going from 5 to 4 orphans the note on index 2 although the new deck still has an index 2.
    std::size_t before, after;
    Json expected;
  } cases[] = {
      {"same length keeps the page", on_two, 5, 5,
       {{"id", "a"}, {"index", 2}, {"objectId", ""}, {"anchorStatus", "page_only"}}},
      {"shorter deck orphans", on_two, 5, 4,
       {{"id", "a"}, {"index", -1}, {"objectId", ""}, {"orphaned", true}, {"originalIndex", 2}, {"anchorStatus", "orphaned"}}},
      {"past the end orphans", {{"id", "b"}, {"index", 5}}, 5, 5,
       {{"id", "b"}, {"index", -1}, {"objectId", ""}, {"originalIndex", 5}, {"orphaned", true}, {"anchorStatus", "orphaned"}}},
      {"no index orphans without original", {{"id", "c"}, {"index", "2"}}, 5, 5,
       {{"id", "c"}, {"index", -1}, {"objectId", ""}, {"orphaned", true}, {"anchorStatus", "orphaned"}}},
      {"not an object stays", Json("loose"), 5, 5, Json("loose")},
  };
  // Further edges in the rows: index 5 of 5 slides is the first one past the end, and the string
  // "2" doesn't count as an index, so no `originalIndex` is recorded for it. An entry that isn't
  // an object comes back untouched.
  for (const auto& c : cases) {
    const auto out = office_store::remap_annotations_by_index({c.annotation}, c.before, c.after);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(oxv::json::same_json(out[0], c.expected)) << c.what << ": " << out[0].dump();
  }
}

TEST(ArtifactReload, AnnotationsFollowTheSlideMap) {
  // New slide j is old slide map[j]: old 3 is now 1, old 0 is now 3, old 1 is gone (its place holds an
  // old index beyond the deck).
  const std::vector<std::size_t> map = {2, 3, 7, 0};
  // Manifest slides may name their place by `slide_index` from 0 or by `page` from 1, so the third
  // entry with page 3 stands for index 2.
  const Json params = {{"slide_object_manifest",
                        {{"slides",
                          {{{"slide_index", 0}, {"objects", Json::array()}},
                           {{"slide_index", 1}, {"objects", {{{"object_id", "slide-4:title"}}}}},
                           {{"page", 3}, {"objects", Json::array()}},
                           {{"slide_index", 3}, {"objects", {{{"object_id", "slide-1:body"}}}}}}}}}};
  // The map is read backwards: an annotation on old index i moves to the j with map[j] == i. Old
  // index 3 is found at map[1], and slide 1 lists slide-4:title, so the object anchor holds. Old
  // index 0 is found at map[3], but that slide lists only slide-1:body, so the annotation falls
  // back to the page.
  struct Case {
    std::string what;
    Json annotation;
    Json expected;
  } cases[] = {
      {"object listed on its new slide", {{"index", 3}, {"objectId", " slide-4:title "}, {"orphaned", true}},
       {{"index", 1}, {"objectId", " slide-4:title "}, {"anchorStatus", "object"}}},
      {"object not listed there", {{"index", 0}, {"objectId", "slide-1:title"}},
       {{"index", 3}, {"objectId", ""}, {"anchorStatus", "page_only"}}},
      {"page anchor", {{"index", 2}}, {{"index", 0}, {"objectId", ""}, {"anchorStatus", "page_only"}}},
      {"old slide without a new place", {{"index", 1}, {"objectId", "slide-2:title"}},
       {{"index", -1}, {"objectId", ""}, {"originalIndex", 1}, {"orphaned", true}, {"anchorStatus", "orphaned"}}},
      {"index beyond the deck", {{"index", 9}},
       {{"index", -1}, {"originalIndex", 9}, {"objectId", ""}, {"orphaned", true}, {"anchorStatus", "orphaned"}}},
      {"no index", {{"objectId", "slide-4:title"}},
       {{"objectId", ""}, {"index", -1}, {"orphaned", true}, {"anchorStatus", "orphaned"}}},
  };
  // The first row has blanks around its object id: they are ignored for the lookup but kept in the
  // result.
  for (const auto& c : cases) {
    const auto out = office_store::remap_annotations_by_slide_map({c.annotation}, map, params);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(oxv::json::same_json(out[0], c.expected)) << c.what << ": " << out[0].dump();
  }
  // Without slide keys the manifest slide is taken by position.
  const Json positional = {{"object_manifest", {{"slides", {Json::object(), {{"objects", {{{"object_id", "x:1"}}}}}}}}}};
  // Old slide 0 is now slide 1 because map[1] is 0, and the second manifest entry lists x:1. This
  // manifest also sits under the key `object_manifest`, which is accepted too.
  const auto out = office_store::remap_annotations_by_slide_map({Json{{"index", 0}, {"objectId", "x:1"}}}, {1, 0},
                                                                positional);
  EXPECT_EQ(out[0]["anchorStatus"], "object");
  EXPECT_EQ(out[0]["index"], 1);
}

TEST(ArtifactReload, EditedGeneratedDeckComesBackTextEditable) {
  oxv::testing::TempHome home;
  const auto deck = reload_make_deck(home.root() / "work" / "deck.pptx");
  const auto session = reload_session_with(home.root() / "work", deck.path);
  const Json note = {{"id", "n-1"}, {"text", "check"}, {"index", 1}, {"objectId", "slide-2:title"}};
  // Stored before the edit, so that its revision is the old one the reload expects.
  const auto stored = reload_stored_state(session, deck.path, deck.params, "editable", {note});
  reload_edit_slide(deck.path, "ppt/slides/slide2.xml", ">Agenda<", ">Agenda 2027<");
  const std::string new_rev = reload_sha(deck.path);

  auto reloaded = office_store::office_artifact_reload_external(session.id, stored.artifact_revision, new_rev);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->canvas_mode, "editable_semantic");
  EXPECT_EQ(reloaded->canvas_capabilities, (std::vector<std::string>{"set_object_text", "set_notes", "comment"}));
  // The counts aren't fixed in the test: the reason shown to the user is rebuilt from this record
  // and must agree with it.
  const Json& record = reloaded->resolved_params["external_semantic_recovery"];
  EXPECT_EQ(reloaded->canvas_read_only_reason,
            fmt::format("已恢复 {} 个文字/讲稿对象；{} 个布局或视觉对象保持锁定", record["recovered_objects"].get<uint64_t>(),
                        record["unsupported_objects"].get<uint64_t>()));
  // Keeps the comparison above from passing with a recovery that found nothing.
  EXPECT_GT(record["recovered_objects"].get<uint64_t>(), 0u);
  // The stored params still say "Agenda", so this title can only have come from the edited file.
  EXPECT_EQ(reloaded->resolved_params["outline"][1]["title"], "Agenda 2027");
  EXPECT_EQ(reloaded->artifact_revision, new_rev);
  EXPECT_EQ(reloaded->state_revision, 8u);
  // The selection and the stacks belonged to the old deck content, so they restart empty, with the
  // first slide selected.
  EXPECT_EQ(reloaded->selected_index, 0u);
  EXPECT_FALSE(reloaded->selected_object_id.has_value());
  EXPECT_TRUE(reloaded->undo_stack.empty());
  EXPECT_TRUE(reloaded->redo_stack.empty());
  EXPECT_TRUE(reloaded->version_history.empty());
  EXPECT_EQ(reloaded->time.created, 1000u);
  EXPECT_GT(reloaded->time.updated, 2000u);
  ASSERT_EQ(reloaded->annotations.size(), 1u);
  EXPECT_EQ(reloaded->annotations[0]["index"], 1);
  // The note stays on the object because the slide kept its place and the recovered params still
  // list slide-2:title; a plain remap by position would have given page_only.
  EXPECT_EQ(reloaded->annotations[0]["anchorStatus"], "object");

  // What was returned is what is stored, and the new revision has its snapshot.
  auto written = office_store::OfficeArtifactState::from_bytes(reload_read(office_store::artifact_state_path(session.id)));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->to_json_value(), reloaded->to_json_value());
  EXPECT_TRUE(reload_fs::exists(office_store::artifact_snapshot_path(session.id, new_rev)));

  // The same reload again is stale now.
  EXPECT_EQ(reload_error(office_store::office_artifact_reload_external(session.id, stored.artifact_revision, new_rev)),
            "artifact_revision_conflict");
}

TEST(ArtifactReload, ReadOnlyDeckFallsBackToExternalPages) {
  oxv::testing::TempHome home;
  const auto deck = reload_make_deck(home.root() / "work" / "deck.pptx");
  const auto session = reload_session_with(home.root() / "work", deck.path);
  Json params = deck.params;
  // The deck has the same embedded identity as in the previous test. With this flag and the
  // read-only mode in the stored state, the reload still ends in placeholder pages.
  params["external_read_only"] = true;
  const Json note = {{"id", "n-1"}, {"index", 2}, {"objectId", "slide-3:title"}};
  const auto stored = reload_stored_state(session, deck.path, params, "read_only_external", {note});
  reload_edit_slide(deck.path, "ppt/slides/slide1.xml", ">Launch review<", ">Launch review, revised<");
  const std::string new_rev = reload_sha(deck.path);

  auto reloaded = office_store::office_artifact_reload_external(session.id, stored.artifact_revision, new_rev);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->canvas_mode, "read_only_external");
  EXPECT_EQ(reloaded->canvas_capabilities, std::vector<std::string>{"comment"});
  EXPECT_EQ(reloaded->canvas_read_only_reason, "外部版本无法完整恢复为沃凡缇可编辑结构");
  const Json& outline = reloaded->resolved_params["outline"];
  ASSERT_EQ(outline.size(), 3u);
  // The ids are built from the new revision and a page number from 1, so they differ from those of
  // another revision.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(outline[i]["slide_id"], fmt::format("external-{}-{}", new_rev.substr(0, 12), i + 1));
  const Json& slides = reloaded->resolved_params["slide_object_manifest"]["slides"];
  ASSERT_EQ(slides.size(), 3u);
  // Placeholder pages list no objects, so an annotation can be anchored to nothing finer than the
  // page.
  for (const Json& slide : slides) EXPECT_EQ(slide["objects"], Json::array());
  EXPECT_EQ(reloaded->resolved_params["external_revision"], new_rev);
  ASSERT_EQ(reloaded->annotations.size(), 1u);
  // There were three slides before and three after, so index 2 is kept by position and only the
  // object anchor is dropped.
  EXPECT_EQ(reloaded->annotations[0]["index"], 2);
  EXPECT_EQ(reloaded->annotations[0]["anchorStatus"], "page_only");
  EXPECT_EQ(reloaded->annotations[0]["objectId"], "");
  EXPECT_TRUE(reloaded->undo_stack.empty());
  EXPECT_EQ(reloaded->state_revision, 8u);
}

TEST(ArtifactReload, ReadOnlyReloadTakesUpTheNewVersionsSidecarAtOnce) {
  oxv::testing::TempHome home;
  const auto deck = reload_make_deck(home.root() / "work" / "deck.pptx");
  const auto session = reload_session_with(home.root() / "work", deck.path);
  Json params = deck.params;
  params["external_read_only"] = true;
  const auto stored = reload_stored_state(session, deck.path, params, "read_only_external");
  reload_edit_slide(deck.path, "ppt/slides/slide2.xml", ">Agenda<", ">Agenda 2027<");
  const std::string new_rev = reload_sha(deck.path);
  Json sidecar = deck.params;
  // The sidecar counts only for the deck whose hash it names, so it is completed after the edit,
  // with the hash of the edited file.
  sidecar["pptx_sha256"] = new_rev;
  reload_write(home.root() / "work" / "deck.resolved.json", oxv::json::pretty(sidecar));

  auto reloaded = office_store::office_artifact_reload_external(session.id, stored.artifact_revision, new_rev);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->canvas_mode, "editable_semantic");
  EXPECT_TRUE(reloaded->canvas_read_only_reason.starts_with("已从当前版本侧车恢复 ")) << reloaded->canvas_read_only_reason;
  // The sidecar was made from the params from before the edit and still says "Agenda"; the current
  // text is read from the deck.
  EXPECT_EQ(reloaded->resolved_params["outline"][1]["title"], "Agenda 2027");
  // Two steps in one call: the read-only takeover raises 7 to 8, and the recovery from the sidecar
  // raises 8 to 9.
  EXPECT_EQ(reloaded->state_revision, 9u);
  auto written = office_store::OfficeArtifactState::from_bytes(reload_read(office_store::artifact_state_path(session.id)));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->canvas_mode, "editable_semantic");
}

// A read-only state of a generated deck, and beside the deck a sidecar of its current version.
struct ReloadSidecarCase {
  // Declared first, so it is constructed before and destroyed after the members whose paths lie
  // beneath it.
  oxv::testing::TempHome home;
  ReloadDeck deck;
  ReloadSession session;
  // Held in memory and not written to the store; the recovery gets it as an argument.
  office_store::OfficeArtifactState state;
  reload_fs::path sidecar;
  Json sidecar_params;

  // Prepares everything except the sidecar file itself, so each test decides what lies at that
  // path. State and `sidecar_params` both carry the hash of the finished deck, which is what makes
  // them belong together.
  ReloadSidecarCase() {
    deck = reload_make_deck(home.root() / "work" / "deck.pptx");
    session = reload_session_with(home.root() / "work", deck.path);
    const std::string rev = reload_sha(deck.path);
    state.session_id = session.id;
    state.state_revision = 4;
    state.output_path = reload_fs::canonical(deck.path).string();
    state.artifact_revision = rev;
    state.resolved_params = office_store::external_read_only_params(rev, 3);
    state.undo_stack = {Json{{"op", "comment"}}};
    state.canvas_mode = "read_only_external";
    state.canvas_capabilities = {"comment"};
    state.canvas_read_only_reason = "外部版本无法完整恢复为沃凡缇可编辑结构";
    sidecar = home.root() / "work" / "deck.resolved.json";
    sidecar_params = deck.params;
    sidecar_params["pptx_sha256"] = rev;
  }
  // Leaves the fixture's state as it is, so repeated calls all start from revision 4. An empty
  // result means that nothing was recovered.
  std::optional<office_store::OfficeArtifactState> recover() const {
    return office_store::recover_from_current_sidecar(session.id, session.info, state);
  }
};

TEST(ArtifactReload, SidecarOfTheCurrentVersionRestoresTextEditing) {
  ReloadSidecarCase c;
  reload_write(c.sidecar, oxv::json::pretty(c.sidecar_params));
  auto recovered = c.recover();
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->canvas_mode, "editable_semantic");
  const uint64_t count = recovered->resolved_params["external_semantic_recovery"]["recovered_objects"].get<uint64_t>();
  EXPECT_GT(count, 0u);
  EXPECT_EQ(recovered->canvas_read_only_reason,
            fmt::format("已从当前版本侧车恢复 {} 个文字/讲稿对象；布局与视觉对象保持锁定", count));
  // One more than the fixture's 4.
  EXPECT_EQ(recovered->state_revision, 5u);
  EXPECT_TRUE(recovered->undo_stack.empty());
  EXPECT_EQ(recovered->resolved_params["outline"][1]["title"], "Agenda");
  // The recovered params take the place of the read-only placeholder, so its flag must not survive
  // in them.
  EXPECT_FALSE(recovered->resolved_params.contains("external_read_only"));
  // Not a read-only state: nothing to recover.
  EXPECT_FALSE(office_store::recover_from_current_sidecar(c.session.id, c.session.info, *recovered).has_value());
}

TEST(ArtifactReload, SidecarRecoveryRefusesWhatDoesNotBelong) {
  ReloadSidecarCase c;
  // Each variant differs from the good sidecar in a single point, so a refusal can be traced to
  // that point.
  Json other = c.sidecar_params;
  other["pptx_sha256"] = std::string(64, 'b');
  Json no_identity = c.sidecar_params;
  no_identity.erase("semantic_identity");

  struct Case {
    std::string what;
    std::function<void()> place;
  } cases[] = {
      {"no sidecar", [] {}},
      {"another version's sidecar", [&] { reload_write(c.sidecar, oxv::json::pretty(other)); }},
      {"sidecar without identity", [&] { reload_write(c.sidecar, oxv::json::pretty(no_identity)); }},
      {"sidecar not JSON", [&] { reload_write(c.sidecar, "{"); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(c.sidecar.c_str(), 0600), 0); }},
      {"folder", [&] { reload_fs::create_directories(c.sidecar); }},
  };
  for (const auto& k : cases) {
    std::error_code ignored;
    // Clears whatever the previous row left. `mkfifo` fails on an existing path, and a folder
    // can't be created where a FIFO still lies. Nothing being there, as in the first round, is no
    // error.
    reload_fs::remove_all(c.sidecar, ignored);
    k.place();
    // A FIFO without a writer would block a plain open forever; the recovery returns at once.
    EXPECT_FALSE(c.recover().has_value()) << k.what;
  }

  // Exactly at the cap the sidecar is read; one byte more and it is not (blanks pad the same JSON).
  const std::string body = oxv::json::compact(c.sidecar_params);
  // The padding below is an unsigned difference, cap minus body size; a body larger than the cap
  // would wrap it to a huge length.
  ASSERT_LT(body.size(), office_store::kSidecarMaxBytes);
  for (const bool over : {false, true}) {
    std::error_code ignored;
    reload_fs::remove_all(c.sidecar, ignored);
    // Body plus padding gives exactly the cap, or the cap plus one when `over` is set. Trailing
    // blanks are valid JSON whitespace, so size is the only thing that differs between the two
    // rounds.
    reload_write(c.sidecar, body + std::string(office_store::kSidecarMaxBytes - body.size() + (over ? 1 : 0), ' '));
    EXPECT_EQ(c.recover().has_value(), !over) << (over ? "above" : "at") << " the cap";
  }

  // The deck no longer at the state's revision: nothing, even with a matching sidecar.
  std::error_code ignored;
  reload_fs::remove_all(c.sidecar, ignored);
  reload_write(c.sidecar, oxv::json::pretty(c.sidecar_params));
  // Shows that this sidecar works with the unchanged state, so the refusal below is due to the
  // state's revision alone.
  ASSERT_TRUE(c.recover().has_value());
  auto moved = c.state;
  moved.artifact_revision = std::string(64, 'c');
  EXPECT_FALSE(office_store::recover_from_current_sidecar(c.session.id, c.session.info, moved).has_value());
}

TEST(ArtifactReload, NativeDeckReloadsAsOoxmlAndRewritesItsSidecar) {
  oxv::testing::TempHome home;
  // Kept for the whole test: the edited deck is later built from the same parts with one slide
  // exchanged.
  native_test::DeckParts parts;
  parts.slides = {native_test::slide(native_test::shape(2, "Title 1", native_test::run("Quarterly review"))),
                  native_test::slide(native_test::shape(3, "Body 2", native_test::run("Growth")))};
  const reload_fs::path source = home.root() / "user" / "Deck.pptx";
  native_test::write(source, native_test::deck(parts));
  const reload_fs::path root = home.root() / "work" / "project";
  // Creates only the parent; the project folder itself is left to the import.
  reload_fs::create_directories(root.parent_path());
  auto imported = pptx_gen::native_edit::open_existing(source, root);
  ASSERT_TRUE(imported) << imported.error();
  const reload_fs::path deck = root / "version-0" / "presentation.pptx";
  const reload_fs::path sidecar = root / "version-0" / "presentation.resolved.json";
  const auto session = reload_session_with(home.root() / "work", deck);
  // Has no object id, so page_only is the best anchor it can get after the reload.
  const Json note = {{"id", "n-1"}, {"index", 1}};
  const auto stored =
      reload_stored_state(session, deck, (*imported)["resolved_params"], "editable_ooxml", {note});

  // Shape id and name stay the same and only the text of the second slide changes.
  parts.slides[1] = native_test::slide(native_test::shape(3, "Body 2", native_test::run("Growth, revised")));
  // Overwrites the project's own copy, which the session has registered, and not the imported
  // source file.
  native_test::write(deck, native_test::deck(parts));
  const std::string new_rev = reload_sha(deck);

  auto reloaded = office_store::office_artifact_reload_external(session.id, stored.artifact_revision, new_rev);
  ASSERT_TRUE(reloaded) << reloaded.error();
  // A native deck keeps its mode and its full set of capabilities, with no read-only reason,
  // unlike the generated deck, which comes back with text editing only.
  EXPECT_EQ(reloaded->canvas_mode, "editable_ooxml");
  EXPECT_EQ(reloaded->canvas_read_only_reason, "");
  EXPECT_EQ(reloaded->canvas_capabilities, office_store::canvas_capabilities_for_mode("editable_ooxml"));
  EXPECT_EQ(reloaded->resolved_params["pptx_sha256"], new_rev);
  const Json written = oxv::json::parse(reload_read(sidecar)).value();
  // The sidecar on disk must name the new hash as well as the returned params; otherwise it would
  // still describe the previous version of the deck.
  EXPECT_EQ(written["pptx_sha256"], new_rev);
  // The run state beside the deck records the takeover as a completed transaction of its own kind.
  const Json run_state = oxv::json::parse(reload_read(root / "version-0" / "presentation.run_state.json")).value();
  EXPECT_EQ(run_state["completed_transaction"]["operation"], "external_reload");
  ASSERT_EQ(reloaded->annotations.size(), 1u);
  EXPECT_EQ(reloaded->annotations[0]["anchorStatus"], "page_only");
  EXPECT_EQ(reloaded->annotations[0]["index"], 1);
}

}  // namespace
