// The deck editing state bound to a real deck registered in a real session: the file, its path and
// revision, the canvas mode and what it allows, the manifest in outline order, the selection, the
// annotation anchors and the deck document; a native deck imported for in-place edits.
#include "office_store/artifact_normalize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "common/text.h"
#include "office_store/session.h"
#include "pptx-core/pptx_gen/native_edit/native_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx_gen/native_edit/params.h"
#include "pptx_gen/native_edit/project.h"
#include "support/temp_home.h"

namespace {

namespace norm_fs = std::filesystem;

// Outline s1, s2, s3; the manifest gives s1 a title, s2 a title and a body, s3 a title.
oxv::Json norm_params() {
  oxv::Json outline = oxv::Json::array();
  oxv::Json slides = oxv::Json::array();
  for (const char* id : {"s1", "s2", "s3"}) {
    outline.push_back(oxv::Json{{"slide_id", id}, {"title", std::string("Page ") + id}});
    // Object ids start with the id of their slide, as in s2:body; the manifest checks tested below
    // depend on that prefix.
    oxv::Json objects =
        oxv::Json::array({oxv::Json{{"object_id", std::string(id) + ":title"}, {"role", "title"}, {"kind", "text"}}});
    // string_view makes this a comparison of text; id is a pointer, and == on two pointers would
    // compare addresses.
    if (std::string_view(id) == "s2")
      objects.push_back(oxv::Json{{"object_id", "s2:body"}, {"role", "body"}, {"kind", "text"}});
    slides.push_back(oxv::Json{{"slide_id", id}, {"objects", std::move(objects)}});
  }
  return oxv::Json{{"outline", std::move(outline)},
                   {"slide_object_manifest", oxv::Json{{"slides", std::move(slides)}}}};
}

// A temporary home with a session whose artifacts list one small real deck.
struct NormDeck {
  oxv::testing::TempHome home;
  norm_fs::path deck;
  std::string sha;
  office_store::SessionInfo session;

  // The order matters: the digest is taken from the finished file, the session must exist before a
  // path can be registered in it, and registering refreshes the copy of the session kept here.
  NormDeck() {
    deck = home.root() / "work" / "deck.pptx";
    native_test::write(deck, pptx_test::deck_bytes({"One", "Two", "Three"}));
    sha = office_store::artifact_file_sha256(deck).value();
    auto created = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, false,
                                                                 "com.oxvantis.agent.ppt");
    // A non-fatal check, because the fatal kind returns from its function in a way a constructor
    // does not allow. On failure an empty session is used and later checks report the rest.
    EXPECT_TRUE(created) << created.error();
    session = created.value_or(office_store::SessionInfo{});
    register_deck(deck);
  }
  void register_deck(const norm_fs::path& path) {
    ASSERT_TRUE(office_store::office_artifact_register_paths(session.id, {path.string()}));
    // Read again because session is a copy: normalize hands it over for the registration check,
    // and a copy taken earlier would lack the new path.
    session = office_store::office_session_get(session.id).value();
  }
  // The smallest state that binds to the deck: path, revision and params. The rest keeps its
  // defaults, so a mode or a selection in a result was either set by the test or derived by
  // normalising.
  office_store::OfficeArtifactState state(oxv::Json params = norm_params()) const {
    office_store::OfficeArtifactState s;
    s.output_path = deck.string();
    s.artifact_revision = sha;
    s.resolved_params = std::move(params);
    return s;
  }
  // existing_file marks a state read back from the session's own file; false stands for a state
  // handed in by a caller. The two get different errors for an unreachable deck.
  oxv::Result<office_store::OfficeArtifactState> normalize(office_store::OfficeArtifactState s,
                                                           bool existing_file = false) const {
    return office_store::normalize_artifact_state(std::move(s), session.id, session, existing_file);
  }
  std::string error_of(office_store::OfficeArtifactState s, bool existing_file = false) const {
    auto out = normalize(std::move(s), existing_file);
    return out ? "ok" : out.error();
  }
};

// Compared as an ordered list, so moving an entry fails the tests as much as dropping one.
const std::vector<std::string> kNormEditableCapabilities = {"set_object_text", "set_notes",     "set_chart_data",
                                                            "set_visual_crop", "patch_page_ir", "rebuild_slide",
                                                            "add_slide",       "delete_slide",  "comment"};

TEST(OfficeArtifactNormalize, BindsTheStateToItsRegisteredDeck) {
  NormDeck d;
  ASSERT_FALSE(d.session.artifacts.empty());
  // The folder has to exist for the path through sub/.. below to resolve on disk.
  norm_fs::create_directories(d.home.root() / "work" / "sub");
  office_store::OfficeArtifactState in = d.state();
  // Another spelling of the same file, with blanks around it; the revision in upper case.
  in.output_path = " " + (d.home.root() / "work" / "sub" / ".." / "deck.pptx").string() + " ";
  in.artifact_revision = " " + oxv::text::ascii_upper(d.sha) + "\t";
  in.state_revision = 7;
  in.selected_index = 1;
  in.visual_lock = oxv::Json{{"locked", true}};
  in.resolved_params["outline_review"] = oxv::Json{{"status", "approved"}};
  in.resolved_params["visual_lock"] = oxv::Json{{"locked", false}};
  in.deck_document = pptx_gen::deck_document::OfficeDeckProjection{};
  // A marker that must vanish: the deck document is rebuilt from the params, not carried over from
  // the input.
  in.deck_document->deck_id = "stale";

  auto out = d.normalize(std::move(in));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output_path, norm_fs::canonical(d.deck).string());
  EXPECT_EQ(out->artifact_revision, d.sha);
  EXPECT_EQ(out->session_id, d.session.id);
  EXPECT_EQ(out->state_revision, 7u);
  EXPECT_EQ(out->canvas_mode, "editable");
  EXPECT_EQ(out->canvas_capabilities, kNormEditableCapabilities);
  EXPECT_EQ(out->canvas_read_only_reason, "");
  // The mode and its capabilities are written into the params as well, so the two copies agree
  // after a pass.
  EXPECT_EQ(out->resolved_params["canvas_mode"], "editable");
  EXPECT_EQ(out->resolved_params["canvas_capabilities"], oxv::Json(kNormEditableCapabilities));
  // The review comes from the params, the state's own lock wins over theirs.
  EXPECT_EQ(out->outline_review, (oxv::Json{{"status", "approved"}}));
  EXPECT_EQ(out->resolved_params["visual_lock"], (oxv::Json{{"locked", true}}));

  ASSERT_TRUE(out->deck_document);
  const auto& projection = *out->deck_document;
  EXPECT_NE(projection.deck_id, "stale");
  EXPECT_EQ(projection.revision, 7u);
  EXPECT_EQ(projection.current_slide, 1u);
  ASSERT_EQ(projection.slides.size(), 3u);
  EXPECT_EQ(projection.slides[1].object_ids, (std::vector<std::string>{"s2:title", "s2:body"}));
  EXPECT_EQ(projection.visual_lock, (oxv::Json{{"locked", true}}));

  // What comes out passes again from the session's own file, unchanged.
  auto again = d.normalize(*out, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->to_json_value(), out->to_json_value());
}

TEST(OfficeArtifactNormalize, DeckFileAndRevision) {
  NormDeck d;
  const norm_fs::path work = d.home.root() / "work";
  // Same bytes, other names: one registered with an upper-case extension, one never registered (reached
  // also through a link), one registered with another extension.
  norm_fs::copy_file(d.deck, work / "Listed.PPTX");
  d.register_deck(work / "Listed.PPTX");
  norm_fs::copy_file(d.deck, work / "stray.pptx");
  // Resolves to the unregistered file, so a link does not get a deck past the registration check.
  norm_fs::create_symlink(work / "stray.pptx", work / "stray-link.pptx");
  norm_fs::copy_file(d.deck, work / "deck.zip");
  d.register_deck(work / "deck.zip");
  // Opening a FIFO without a writer would block, so it has to be refused by its type. It is not
  // registered either, yet a caller gets the error about the file, which shows that this check
  // comes before the one on registration.
  ASSERT_EQ(::mkfifo((work / "pipe.pptx").c_str(), 0600), 0);
  native_test::write(work / "gone.pptx", "x");
  d.register_deck(work / "gone.pptx");
  // Registered first and then deleted, so the path is listed in the session but cannot be opened.
  norm_fs::remove(work / "gone.pptx");

  struct Case {
    std::string name;
    std::function<void(office_store::OfficeArtifactState&)> change;
    // Decides the message for a deck that is gone: artifact_revision_conflict for a stored state,
    // the access error for a caller's.
    bool existing_file;
    std::string result;
  } cases[] = {
      {"listed upper-case extension", [&](auto& s) { s.output_path = (work / "Listed.PPTX").string(); }, false, "ok"},
      {"not registered", [&](auto& s) { s.output_path = (work / "stray.pptx").string(); }, false,
       "artifact output_path is not registered in this session"},
      {"not registered through a link", [&](auto& s) { s.output_path = (work / "stray-link.pptx").string(); }, true,
       "artifact output_path is not registered in this session"},
      {"registered but not .pptx", [&](auto& s) { s.output_path = (work / "deck.zip").string(); }, false,
       "artifact output_path must be a canonical .pptx file"},
      {"deleted, from the session's file", [&](auto& s) { s.output_path = (work / "gone.pptx").string(); }, true,
       "artifact_revision_conflict"},
      {"deleted, from a caller", [&](auto& s) { s.output_path = (work / "gone.pptx").string(); }, false,
       "artifact output_path is not accessible: No such file or directory"},
      {"FIFO, from the session's file", [&](auto& s) { s.output_path = (work / "pipe.pptx").string(); }, true,
       "artifact_revision_conflict"},
      {"FIFO, from a caller", [&](auto& s) { s.output_path = (work / "pipe.pptx").string(); }, false,
       "artifact output_path must be a canonical .pptx file"},
      {"empty path", [&](auto& s) { s.output_path = "  "; }, true, "artifact_revision_conflict"},
      {"short revision", [&](auto& s) { s.artifact_revision = d.sha.substr(1); }, false,
       "artifact_revision must be a 64 character SHA-256"},
      {"other revision", [&](auto& s) { s.artifact_revision = std::string(64, '0'); }, true,
       "artifact_revision_conflict"},
      {"content rules come first",
       [&](auto& s) {
         // Two things are wrong at once: the session id has a leading blank, which is not trimmed,
         // and the path is useless. The message is about the id, so that check comes first.
         s.session_id = " " + d.session.id;
         s.output_path = "none";
       },
       true, "artifact state session_id does not match request"},
  };
  for (const auto& c : cases) {
    office_store::OfficeArtifactState s = d.state();
    c.change(s);
    EXPECT_EQ(d.error_of(std::move(s), c.existing_file), c.result) << c.name;
  }

  // The deck changed on disk after the state was written.
  native_test::write(d.deck, pptx_test::deck_bytes({"Changed"}));
  // d.sha still holds the digest of the old bytes, so the state names a revision that is no longer
  // on disk.
  EXPECT_EQ(d.error_of(d.state(), true), "artifact_revision_conflict");
}

TEST(OfficeArtifactNormalize, CanvasModeCapabilitiesAndReason) {
  NormDeck d;
  const std::vector<std::string> comment_only = {"comment"};
  const std::vector<std::string> semantic = {"set_object_text", "set_notes", "comment"};
  const std::string external_reason(office_store::kExternalReadOnlyReason);
  const std::string semantic_reason(office_store::kSemanticReadOnlyReason);
  struct Case {
    std::string name;
    std::function<void(office_store::OfficeArtifactState&)> change;
    std::string result;  // the mode, or the error
    std::vector<std::string> capabilities;
    std::string reason;
  } cases[] = {
      {"from the params", [](auto& s) { s.resolved_params["canvas_mode"] = "editable"; }, "editable",
       kNormEditableCapabilities, ""},
      {"trimmed, reason dropped",
       [](auto& s) {
         s.canvas_mode = " editable ";
         // A fully editable deck has no read-only reason, so an old one is cleared rather than
         // kept.
         s.canvas_read_only_reason = "old";
       },
       "editable", kNormEditableCapabilities, ""},
      {"params mode is not trimmed",
       [](auto& s) { s.resolved_params["canvas_mode"] = " editable"; },
       "unsupported artifact canvas_mode",
       {},
       ""},
      {"state wins over params",
       [](auto& s) {
         s.canvas_mode = "read_only_external";
         // This mode is not a valid one, but it causes no refusal once the state names its own,
         // and the result overwrites it.
         s.resolved_params["canvas_mode"] = "x";
       },
       "read_only_external", comment_only, external_reason},
      {"semantic without recovery",
       [](auto& s) { s.canvas_mode = "editable_semantic"; },
       "unsupported artifact canvas_mode",
       {},
       ""},
      {"native mode on a generated deck",
       [](auto& s) { s.canvas_mode = "editable_ooxml"; },
       "unsupported artifact canvas_mode",
       {},
       ""},
      {"text-only recovery",
       [](auto& s) {
         // The recovery level chooses the mode by itself; canvas_mode is not set here. Without
         // this entry the same mode is refused, as the row that asks for editable_semantic
         // directly shows.
         s.resolved_params["external_semantic_recovery"] = oxv::Json{{"level", "text_only"}};
       },
       "editable_semantic", semantic, semantic_reason},
      {"text-only keeps a reason",
       [](auto& s) {
         s.resolved_params["external_semantic_recovery"] = oxv::Json{{"level", "text_only"}};
         s.canvas_read_only_reason = "own words";
       },
       "editable_semantic", semantic, "own words"},
      {"external read-only",
       [](auto& s) {
         s.resolved_params["external_read_only"] = true;
         // A blank reason counts as none, so the standard text is filled in.
         s.canvas_read_only_reason = " ";
       },
       "read_only_external", comment_only, external_reason},
      {"read-only beats text-only",
       [](auto& s) {
         s.resolved_params["external_read_only"] = true;
         s.resolved_params["external_semantic_recovery"] = oxv::Json{{"level", "text_only"}};
         s.canvas_mode = "editable";
       },
       "read_only_external", comment_only, external_reason},
      {"read-only must be the boolean", [](auto& s) { s.resolved_params["external_read_only"] = "true"; }, "editable",
       kNormEditableCapabilities, ""},
  };
  for (const auto& c : cases) {
    office_store::OfficeArtifactState s = d.state();
    c.change(s);
    auto out = d.normalize(std::move(s));
    if (!out) {
      // result doubles as the error text, so an unexpected refusal fails here against the name of
      // a mode, and an unexpected success fails below against the error text.
      EXPECT_EQ(out.error(), c.result) << c.name;
      continue;
    }
    EXPECT_EQ(out->canvas_mode, c.result) << c.name;
    EXPECT_EQ(out->canvas_capabilities, c.capabilities) << c.name;
    EXPECT_EQ(out->canvas_read_only_reason, c.reason) << c.name;
    EXPECT_EQ(out->resolved_params["canvas_mode"], c.result) << c.name;
    EXPECT_EQ(out->resolved_params["canvas_capabilities"], oxv::Json(c.capabilities)) << c.name;
  }
}

TEST(OfficeArtifactNormalize, ManifestFollowsTheOutline) {
  NormDeck d;
  // The reference return type is needed: without it the lambda would return a copy, and the edits
  // of the cases would be lost.
  const auto manifest_slides = [](oxv::Json& params) -> oxv::Json& {
    return params["slide_object_manifest"]["slides"];
  };
  const auto reversed = [&](oxv::Json params) {
    oxv::Json& slides = manifest_slides(params);
    std::swap(slides[0], slides[2]);
    return params;
  };

  // Slides s3, s2, s1 in the manifest come back as s1, s2, s3 with their positions.
  auto out = d.normalize(d.state(reversed(norm_params())));
  ASSERT_TRUE(out) << out.error();
  const oxv::Json& slides = out->resolved_params["slide_object_manifest"]["slides"];
  // slide_index counts from zero and page from one: s1 has 0 and 1, s3 has 2 and 3. The object id
  // shows that the contents moved with the slide.
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(slides[p]["slide_id"], "s" + std::to_string(p + 1));
    EXPECT_EQ(slides[p]["slide_index"], p);
    EXPECT_EQ(slides[p]["page"], p + 1);
    EXPECT_EQ(slides[p]["objects"][0]["object_id"], "s" + std::to_string(p + 1) + ":title");
  }

  struct Case {
    std::string name;
    std::function<void(oxv::Json&)> change;
    std::string result;
  } cases[] = {
      {"legacy manifest key",
       [&](oxv::Json& p) {
         p = reversed(p);
         p["object_manifest"] = p["slide_object_manifest"];
         p.erase("slide_object_manifest");
       },
       "ok"},
      {"slide ids taken from object ids",
       [&](oxv::Json& p) {
         p = reversed(p);
         // Leaves ids such as s3:title as the hint to the slide; the part before the colon gives
         // s3, which is enough to sort by.
         for (oxv::Json& slide : manifest_slides(p)) slide.erase("slide_id");
       },
       "ok"},
      {"another slide",
       [&](oxv::Json& p) {
         manifest_slides(p)[2]["slide_id"] = "s9";
         // Emptied so that no object contradicts the new slide id; otherwise this row could end in
         // the refusal about object ids instead.
         manifest_slides(p)[2]["objects"] = oxv::Json::array();
       },
       "outline and manifest slide IDs differ"},
      {"object of another slide", [&](oxv::Json& p) { manifest_slides(p)[0]["objects"][0]["object_id"] = "s2:extra"; },
       "manifest object IDs do not match their slide IDs"},
      {"slides not an array", [&](oxv::Json& p) { p["slide_object_manifest"]["slides"] = oxv::Json::object(); },
       "manifest slides must be an array"},
      // Left as it is here; the deck document then refuses the counts.
      {"other length", [&](oxv::Json& p) { manifest_slides(p).erase(2); },
       "invalid deck document: outline and manifest slide counts differ"},
      // No unique outline ids: no reordering, and the deck document finds its pages unbound.
      {"outline ids repeat",
       [&](oxv::Json& p) {
         p = reversed(p);
         // The outline now reads s1, s1, s3, so there is no unique position for the manifest slide
         // s1.
         p["outline"][1]["slide_id"] = "s1";
       },
       "invalid deck document: duplicate slide ID"},
  };
  for (const auto& c : cases) {
    oxv::Json params = norm_params();
    c.change(params);
    auto normalized = d.normalize(d.state(std::move(params)));
    EXPECT_EQ(normalized ? "ok" : normalized.error(), c.result) << c.name;
    if (normalized) {
      const oxv::Json& ordered = normalized->resolved_params["slide_object_manifest"]["slides"];
      EXPECT_EQ(ordered[0]["slide_id"], "s1") << c.name;
      EXPECT_EQ(ordered[2]["objects"][0]["object_id"], "s3:title") << c.name;
    }
  }
}

TEST(OfficeArtifactNormalize, SelectionFollowsTheDeck) {
  NormDeck d;
  struct Case {
    // Index 9 is clamped to the last of the three slides, 2, and the object id is dropped with it,
    // even though s3:title lies on that slide. With a valid index the object decides: 0 with
    // s3:title moves to 2.
    std::uint64_t index;
    std::optional<std::string> object_id;
    std::uint64_t want_index;
    std::optional<std::string> want_object_id;
  } cases[] = {
      {9, "s3:title", 2, std::nullopt}, {0, " s3:title ", 2, "s3:title"}, {2, "s2:body", 1, "s2:body"},
      {1, "s2:gone", 1, std::nullopt},  {1, "  ", 1, std::nullopt},       {2, std::nullopt, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    office_store::OfficeArtifactState s = d.state();
    s.selected_index = c.index;
    s.selected_object_id = c.object_id;
    auto out = d.normalize(std::move(s));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->selected_index, c.want_index) << c.index;
    EXPECT_EQ(out->selected_object_id, c.want_object_id) << c.index;
    EXPECT_EQ(out->deck_document->current_slide, c.want_index) << c.index;
  }
}

TEST(OfficeArtifactNormalize, AnnotationsAreAnchoredToTheCurrentDeck) {
  NormDeck d;
  office_store::OfficeArtifactState s = d.state();
  // In order of preference: an object that exists, then a slide id, then the index. The first note
  // has index 0 but names s2:body, so it moves to slide 1; by-index names a slide that is gone and
  // falls back to its index 1.
  s.annotations = {
      oxv::Json{{"id", "object"}, {"objectId", "s2:body"}, {"index", 0}},
      oxv::Json{{"id", "deleted-object"}, {"objectId", "s2:gone"}, {"slide_id", "s3"}},
      oxv::Json{{"id", "anchor-object"}, {"anchor", oxv::Json{{"object_id", " s1:title "}}}},
      oxv::Json{
          {"id", "anchor-page"}, {"anchor", oxv::Json{{"slide_id", "s2"}}}, {"orphaned", true}, {"originalIndex", 4}},
      oxv::Json{{"id", "by-index"}, {"index", 1}, {"slideId", "gone"}},
      oxv::Json{{"id", "lost"}, {"index", 7}},
      oxv::Json{{"id", "lost-negative"}, {"index", -2}, {"anchor", oxv::Json{{"slideId", "gone"}}}},
  };
  auto out = d.normalize(std::move(s));
  ASSERT_TRUE(out) << out.error();
  struct Want {
    // -1 marks a note without a slide; such a note stays in the list at its old position, so
    // results can be matched to inputs by order.
    oxv::Json index;
    std::string slide_id, object_id, status;
  } want[] = {
      {1, "s2", "s2:body", "object"}, {2, "s3", "", "page_only"}, {0, "s1", "s1:title", "object"},
      {1, "s2", "", "page_only"},     {1, "s2", "", "page_only"}, {-1, "", "", "orphaned"},
      {-1, "", "", "orphaned"},
  };
  ASSERT_EQ(out->annotations.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const oxv::Json& note = out->annotations[i];
    EXPECT_EQ(note["index"], want[i].index) << note.dump();
    EXPECT_EQ(note["slide_id"], want[i].slide_id) << note.dump();
    EXPECT_EQ(note["objectId"], want[i].object_id) << note.dump();
    EXPECT_EQ(note["object_id"], want[i].object_id) << note.dump();
    EXPECT_EQ(note["anchorStatus"], want[i].status) << note.dump();
    // Present on orphaned notes alone: anchor-page arrived with the flag set and must lose it once
    // its slide is found.
    EXPECT_EQ(note.contains("orphaned"), want[i].status == "orphaned") << note.dump();
  }
  EXPECT_EQ(out->annotations[2]["anchor"]["slideId"], "s1");
  EXPECT_EQ(out->annotations[3]["anchor"]["slideId"], "s2");
  // An original index already present is kept, here 4, although the note now sits on 1. For the
  // note called lost, the old index 7 is saved before -1 replaces it; a negative one is not
  // recorded, as the check on note 6 shows.
  EXPECT_EQ(out->annotations[3]["originalIndex"], 4);
  EXPECT_EQ(out->annotations[5]["originalIndex"], 7);
  EXPECT_FALSE(out->annotations[6].contains("originalIndex"));
  EXPECT_EQ(out->annotations[6]["anchor"]["slideId"], "gone");
  // The deck document and the params carry the anchored annotations.
  EXPECT_EQ(out->deck_document->annotations, out->annotations);
  EXPECT_EQ(out->resolved_params["annotations"], oxv::Json(out->annotations));

  // The lost annotation finds its slide again: no longer orphaned, its original index kept.
  office_store::OfficeArtifactState later = *out;
  // The index of this note is -1 by now, so the slide id in the anchor has to do the work.
  later.annotations[5]["anchor"] = oxv::Json{{"slideId", "s3"}};
  auto found = d.normalize(std::move(later), true);
  ASSERT_TRUE(found) << found.error();
  const oxv::Json& note = found->annotations[5];
  EXPECT_EQ(note["anchorStatus"], "page_only");
  EXPECT_EQ(note["index"], 2);
  EXPECT_FALSE(note.contains("orphaned"));
  EXPECT_EQ(note["originalIndex"], 7);
}

TEST(OfficeArtifactNormalize, NativeDeckIsEditedInPlace) {
  NormDeck d;
  native_test::DeckParts parts;
  parts.slides = {native_test::slide(native_test::shape(2, "Title 1", native_test::run("Quarterly review"))),
                  native_test::slide(native_test::shape(3, "Body 2", native_test::run("Growth")))};
  const norm_fs::path source = d.home.root() / "user" / "Mine.pptx";
  native_test::write(source, native_test::deck(parts));
  norm_fs::create_directories(d.home.root() / "projects");
  // The import reports the deck to use in output_path; the test registers that path and not the
  // user's file in source.
  auto imported = pptx_gen::native_edit::open_existing(source, d.home.root() / "projects" / "mine");
  ASSERT_TRUE(imported) << imported.error();
  const norm_fs::path native_deck = (*imported)["output_path"].get<std::string>();
  d.register_deck(native_deck);

  // The params come from the import, since they describe the parts of this deck; norm_params would
  // describe another one.
  office_store::OfficeArtifactState s = d.state((*imported)["resolved_params"]);
  s.output_path = native_deck.string();
  // The digest has to be taken from the imported deck; d.sha belongs to the generated one and
  // would end in a revision conflict.
  s.artifact_revision = office_store::artifact_file_sha256(native_deck).value();
  s.canvas_read_only_reason = "stale";
  auto out = d.normalize(s);
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> native;
  for (const oxv::Json& name : pptx_gen::native_edit::capabilities()) native.push_back(name.get<std::string>());
  EXPECT_EQ(out->canvas_mode, "editable_ooxml");
  EXPECT_EQ(out->canvas_capabilities, native);
  EXPECT_EQ(office_store::canvas_capabilities_for_mode("editable_ooxml"), native);
  EXPECT_EQ(out->canvas_read_only_reason, "");
  ASSERT_TRUE(out->deck_document);
  EXPECT_EQ(out->deck_document->slides.size(), 2u);

  // Stored and loaded again from the session's own file, it still binds to the deck.
  auto again = d.normalize(*out, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->to_json_value(), out->to_json_value());

  // The read-only flag outranks the native mode as well, and leaves commenting as the one
  // capability.
  s.resolved_params["external_read_only"] = true;
  auto locked = d.normalize(s);
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(locked->canvas_mode, "read_only_external");
  EXPECT_EQ(locked->canvas_capabilities, std::vector<std::string>{"comment"});

  // Params that no longer describe the deck's parts are refused by the binding check.
  office_store::OfficeArtifactState tampered = s;
  // The flag set above is removed first, so that the deck is treated as native again and the
  // binding check is reached.
  tampered.resolved_params.erase("external_read_only");
  // This is the digest inside the params; artifact_revision still matches the file, so the refusal
  // comes from comparing the params with the deck.
  tampered.resolved_params["pptx_sha256"] = std::string(64, 'a');
  EXPECT_EQ(d.error_of(std::move(tampered)), "artifact_revision_conflict");
}

TEST(OfficeArtifactNormalize, StableSlideIdsAndCapabilities) {
  struct Case {
    oxv::Json value;
    // The limit is 160 characters: 160 pass and 161 do not. A padded id is trimmed, while a blank
    // inside, a character outside ASCII or a number gives no id.
    std::optional<std::string> id;
  } cases[] = {
      {oxv::Json(" s-1:a_B "), "s-1:a_B"},
      {oxv::Json(std::string(160, 'a')), std::string(160, 'a')},
      {oxv::Json(std::string(161, 'a')), std::nullopt},
      {oxv::Json("  "), std::nullopt},
      {oxv::Json("a b"), std::nullopt},
      {oxv::Json("页"), std::nullopt},
      {oxv::Json(3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(office_store::stable_slide_id(&c.value), c.id) << c.value.dump();
  // A null pointer is allowed and gives no id, so a caller need not test for the key first.
  EXPECT_EQ(office_store::stable_slide_id(nullptr), std::nullopt);

  EXPECT_EQ(office_store::canvas_capabilities_for_mode("editable"), kNormEditableCapabilities);
  EXPECT_EQ(office_store::canvas_capabilities_for_mode("editable_semantic"),
            (std::vector<std::string>{"set_object_text", "set_notes", "comment"}));
  EXPECT_EQ(office_store::canvas_capabilities_for_mode("read_only_external"), std::vector<std::string>{"comment"});
  // An unknown mode gets the smallest set instead of an error, and the text is not trimmed here,
  // unlike the mode of a state.
  EXPECT_EQ(office_store::canvas_capabilities_for_mode(" editable"), std::vector<std::string>{"comment"});
}

}  // namespace
