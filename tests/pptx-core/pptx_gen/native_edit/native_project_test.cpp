// Native edit projects on small real decks: params and editability, import, binding checks, patch
// transactions with their receipts, and the run state they keep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/settings.h"
#include "common/zip.h"
#include "native_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/params.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/run_state.h"
#include "pptx_gen/native_edit/transaction.h"
#include "pptx_gen/page_repair/inspect_merge.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace ne = pptx_gen::native_edit;
namespace ndeck = native_test;
using oxv::Json;

// Slide 1: a one-run title and a two-run body, notes with a body and a slide-number placeholder.
// Slide 2: two shapes sharing one id, a field, and a box of no width. Slide 3: blank. Slides 2 and 3
// share one notes page.
ndeck::DeckParts ne_parts() {
  // Each odd shape stands for one reason why an object is read-only. The twins share id 4 and
  // cannot be told apart by it, "Number" holds a field, and "Flat" is given width 0, so the room
  // for its text is unknown. The tests look shapes up by label, which makes the labels part of the
  // contract of this fixture.
  ndeck::DeckParts parts;
  parts.slides = {
      ndeck::slide(ndeck::shape(2, "Title 1", ndeck::run("Quarterly review")) + ndeck::shape(3, "Body 2", ndeck::run("Growth ") + ndeck::run("strong"))),
      ndeck::slide(ndeck::shape(4, "Twin A", ndeck::run("Left")) + ndeck::shape(4, "Twin B", ndeck::run("Right")) +
                         ndeck::shape(5, "Number", ndeck::run("Page ") + ndeck::field("2")) + ndeck::shape(6, "Flat", ndeck::run("No room"), 0)),
      ndeck::slide(ndeck::shape(7, "Empty", ndeck::run(" "))),
  };
  // The keys are slide numbers from 1, while the manifest and the operations count slides from 0.
  // Slides 2 and 3 name the same notes part, which is what makes their notes read-only.
  parts.notes_of = {{1, "ppt/notesSlides/notesSlide1.xml"}, {2, "ppt/notesSlides/notesSlide2.xml"},
                   {3, "ppt/notesSlides/notesSlide2.xml"}};
  // The last argument is the placeholder type: "body" marks the notes text and "sldNum" the slide
  // number, which is metadata and not offered for editing.
  parts.notes_xml = {
      {"ppt/notesSlides/notesSlide1.xml",
       ndeck::notes(ndeck::shape(2, "Notes 1", ndeck::run("Speak slowly"), 8000000, "body") +
                          ndeck::shape(3, "Slide Number 2", ndeck::field("1"), 8000000, "sldNum"))},
      {"ppt/notesSlides/notesSlide2.xml", ndeck::notes(ndeck::shape(2, "Notes 1", ndeck::run("Shared words"), 8000000, "body"))},
  };
  return parts;
}

// Finds an object by label on a slide counted from 0 and returns a reference into params, so the
// caller must keep params alive. Labels that occur twice on one slide would give the first.
const Json& ne_object(const Json& params, std::size_t slide, std::string_view label) {
  for (const Json& object : params["slide_object_manifest"]["slides"][slide]["objects"])
    if (object["label"] == label) return object;
  // Static, because a reference to a local value would dangle after the return. A miss is recorded
  // as a failure and the test runs on.
  static const Json none;
  ADD_FAILURE() << "no object " << label << " on slide " << slide;
  return none;
}

// Builds the params straight from bytes, with no project on disk. The digest is taken from the
// same bytes, as an import would have it, and a failure gives a null value after it has been
// recorded.
Json ne_params(const std::string& bytes, Json context = Json::object()) {
  auto document = pptx_gen::PptxDocument::from_bytes(bytes);
  EXPECT_TRUE(document) << (document ? "" : document.error());
  auto params = ne::build_native_params(*document, ne::sha256_hex(bytes), context);
  EXPECT_TRUE(params) << (params ? "" : params.error());
  return params ? *params : Json();
}

// Counts files and folders directly inside the folder, not deeper. Tests compare this number
// before and after a call to show that nothing was published or left behind.
std::size_t ne_folder_count(const stdfs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(folder)) ++n;
  return n;
}

// A freshly imported project in a temporary home, which most tests below start from. The home is
// the first member, so it exists before the paths are built and goes last. Version 0 is the state
// that op() and request() describe, even after a test has published later versions.
struct NeProject {
  oxv::testing::TempHome home;
  stdfs::path source, root, deck;
  Json imported;
  explicit NeProject(const std::string& bytes = ndeck::deck(ne_parts())) {
    // The upper-case extension is deliberate input: the import has to accept .PPTX as well as
    // .pptx.
    source = home.root() / "user" / "Deck.PPTX";
    ndeck::write(source, bytes);
    root = home.root() / "projects" / "deck";
    // Only the parent is created, since an import refuses an output path that exists already, even
    // an empty folder.
    stdfs::create_directories(root.parent_path());
    auto result = ne::open_existing(source, root);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (result) imported = *result;
    // The path is composed by hand, and the import test checks that the reported output path is
    // the same.
    deck = root / "version-0" / "presentation.pptx";
  }
  // Read from disk on each call, so it follows a deck that a test has overwritten since the
  // import.
  std::string digest() const { return ne::sha256_hex(ndeck::read(deck)); }
  // Takes the object id from the manifest of version 0 and merges the extra keys last. An
  // operation for a later version has to be built from that version's own manifest.
  Json op(std::size_t slide, std::string_view label, std::string op, Json extra) const {
    Json o{{"index", slide}, {"object_id", ne_object(imported["resolved_params"], slide, label)["object_id"]}, {"op", op}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  // Wraps operations with the current digest of version 0, so a request is refused only for its
  // operations unless the test alters the digest afterwards.
  Json request(Json ops) const { return Json{{"expected_sha256", digest()}, {"ops", std::move(ops)}}; }
};

// Covers what can be derived from a deck alone: which edits each object offers and why not, the
// ids, the outline, and that equal input gives equal output.
TEST(NativeParams, EditabilityReasonsOutlineAndIds) {
  const std::string bytes = ndeck::deck(ne_parts());
  const Json params = ne_params(bytes, Json{{"version", 0}});
  // One row per reason. An editable object may still carry a reason: "Body 2" is open to run and
  // colour edits, and its reason explains why set_object_text is missing from its list.
  struct Case {
    std::size_t slide;
    const char* label;
    bool editable;
    Json ops;
    const char* reason;
  } cases[] = {
      {0, "Title 1", true, {"set_object_text", "set_text_runs", "set_text_color"}, ""},
      {0, "Body 2", true, {"set_text_runs", "set_text_color"}, "explicit_run_edit_required"},
      {0, "Slide Number 2", false, Json::array(), "notes_metadata_placeholder"},
      {1, "Twin A", false, Json::array(), "ambiguous_or_dynamic_source"},
      {1, "Twin B", false, Json::array(), "ambiguous_or_dynamic_source"},
      {1, "Number", false, Json::array(), "ambiguous_or_dynamic_source"},
      {1, "Flat", false, Json::array(), "text_capacity_unresolved"},
      {2, "Notes 1", false, Json::array(), "shared_notes_part"},
  };
  for (const auto& c : cases) {
    const Json& object = ne_object(params, c.slide, c.label);
    EXPECT_EQ(object["editable"], c.editable) << c.label;
    EXPECT_EQ(object["edit_ops"], c.ops) << c.label;
    EXPECT_EQ(object["read_only_reason"], c.reason) << c.label;
  }
  // The notes body of slide 1 is the second-to-last object: its own slots come first.
  const Json& notes = params["slide_object_manifest"]["slides"][0]["objects"][2];
  // Notes offer text edits but no colour, and they have no bounds because they do not lie on the
  // slide itself.
  EXPECT_EQ(notes["role"], "notes");
  EXPECT_EQ(notes["edit_ops"], Json({"set_notes", "set_text_runs"}));
  EXPECT_EQ(notes["bounds"], nullptr);

  // The slide id depends on the part name alone, as the first 20 hex digits of its SHA-256.
  // Editing the text of a slide therefore does not change its id.
  const std::string slide_id = "slide-native-" + oxv::crypto::sha256_hex("ppt/slides/slide1.xml").substr(0, 20);
  const Json& title = ne_object(params, 0, "Title 1");
  EXPECT_EQ(title["slide_id"], slide_id);
  // The object id adds a hash over the part name, a colon and the slot key, so equal slot keys on
  // two slides still give different ids.
  EXPECT_EQ(title["object_id"], slide_id + ":text-" +
                                    oxv::crypto::sha256_hex("ppt/slides/slide1.xml:" + title["slot_key"].get<std::string>()).substr(0, 20));
  EXPECT_EQ(params["outline"][0], (Json{{"slide_id", slide_id}, {"title", "Quarterly review"}, {"bullets", {"Growth strong"}},
                                        {"notes", "Speak slowly"}, {"page_type", "external"}, {"layout_variant", "native-source"}}));
  // A slide whose text is blank gets a title made from its page number, here "page 3" in Chinese.
  EXPECT_EQ(params["outline"][2]["title"], "第 3 页");
  // The shared notes part does contain words, but they are left out of the outline, as they belong
  // to neither slide alone.
  EXPECT_EQ(params["outline"][2]["notes"], "");
  EXPECT_EQ(params["native_pptx_binding"]["schema"], "oxvantis.native-pptx.v1");
  EXPECT_EQ(params["native_pptx_binding"].begin().key(), "version");  // the context keeps its keys first
  EXPECT_EQ(oxv::json::compact(ne_params(bytes, Json{{"version", 0}})), oxv::json::compact(params)) << "deterministic";
  auto document = pptx_gen::PptxDocument::from_bytes(bytes);
  // The part is still found for slide index 2, so the empty notes above come from the sharing and
  // not from a failed lookup.
  EXPECT_EQ(ne::notes_part_for_slide(*document, 2), "ppt/notesSlides/notesSlide2.xml");

  // A document whose parts changed is read afresh, whatever digest its caller names for it.
  const std::string slide1(document->part_text("ppt/slides/slide1.xml").value());
  std::string retitled = slide1;
  // Both texts are 16 characters long, so the part keeps its length and a check by size alone
  // would miss the change.
  retitled.replace(retitled.find("Quarterly review"), 16, "Annual outlook!!");
  document->replace_part("ppt/slides/slide1.xml", retitled);
  // The digest passed is still that of the old bytes, on purpose, to show that an earlier result
  // kept under this digest is not returned for changed parts.
  auto rebuilt = ne::build_native_params(*document, ne::sha256_hex(bytes), Json{{"version", 0}});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["outline"][0]["title"], "Annual outlook!!");
  EXPECT_NE((*rebuilt)["native_pptx_binding"]["part_sha256"], params["native_pptx_binding"]["part_sha256"]);
  document->replace_part("ppt/slides/slide1.xml", slide1);
  // With the first text put back, the params must again equal the first ones in content and key
  // order, since the compact texts are compared.
  EXPECT_EQ(oxv::json::compact(ne::build_native_params(*document, ne::sha256_hex(bytes), Json{{"version", 0}}).value()),
            oxv::json::compact(params));

  ndeck::DeckParts signed_parts = ne_parts();
  // The presence of a signature part is enough to make the whole deck read-only. Its content is
  // not a real signature, and the outline is still built.
  signed_parts.extra = {{"_xmlsignatures/sig1.xml", "<Signature/>"}};
  const Json signed_params = ne_params(ndeck::deck(signed_parts));
  for (const Json& slide : signed_params["slide_object_manifest"]["slides"])
    for (const Json& object : slide["objects"]) {
      EXPECT_EQ(object["editable"], false);
      EXPECT_EQ(object["read_only_reason"], "signed_package");
    }
  EXPECT_EQ(signed_params["outline"].size(), 3u);

  // With 1001 slides the page limit is exceeded. The digest passed below is empty, and the error
  // reported is still the one for the page count.
  auto too_many = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(std::vector<std::string>(1001, "x")));
  ASSERT_TRUE(too_many);
  EXPECT_EQ(ne::build_native_params(*too_many, "", Json::object()).error(), "native_pptx_page_limit");
}

// An import has to leave a complete project: the source copy, the deck of version 0, and the three
// JSON files that later reads and patches rely on.
TEST(NativeProject, ImportPublishesAByteExactVersionZero) {
  NeProject project;
  const Json& result = project.imported;
  const std::string source = ndeck::read(project.source);
  EXPECT_EQ(ndeck::read(project.root / "source.pptx"), source);
  EXPECT_EQ(ndeck::read(project.deck), source);
  for (const char* file : {"presentation.resolved.json", "presentation.run_state.json", "change-report.json"})
    EXPECT_TRUE(stdfs::is_regular_file(project.root / "version-0" / file)) << file;
  EXPECT_EQ(result["output_path"], project.deck.string());
  EXPECT_EQ(result["output_sha256"], ne::sha256_hex(source));
  EXPECT_EQ(result["slide_count"], 3);
  // Keys that belong to a patch are present in an import's result too, as null or as an empty
  // list, so callers can read both results in the same way.
  EXPECT_EQ(result["input_path"], nullptr);
  EXPECT_EQ(result["applied_ops"], nullptr);
  EXPECT_EQ(result["applied"], Json::array());
  EXPECT_EQ(result["change_report"]["operation"], "import_existing");
  const Json run_state = oxv::json::parse(ndeck::read(project.root / "version-0" / "presentation.run_state.json")).value();
  EXPECT_EQ(run_state["artifacts"]["pptx_path"], project.deck.string());
  // pages[1] is page 2, because the list is indexed from 0 and pages are numbered from 1. A page
  // begins as waiting for inspection, with no quality check run.
  EXPECT_EQ(run_state["pages"][1], (Json{{"page", 2}, {"slide_id", ne_object(result["resolved_params"], 1, "Flat")["slide_id"]},
                                         {"status", "needs_reinspect"}, {"qa_status", "not_run"}}));
  auto read = ne::read_existing(project.deck);
  ASSERT_TRUE(read) << read.error();
  // At version 0 the deck is the source, so both digests agree.
  EXPECT_EQ((*read)["pptx_sha256"], (*read)["native_pptx_binding"]["source_sha256"]);
  // Counted in the folder that holds the project, because staging folders are created beside the
  // output. The project itself is the one entry allowed.
  EXPECT_EQ(ne_folder_count(project.root.parent_path()), 1u) << "no staging folder is left";
}

// Each refusal must give its own error and leave no trace. The error texts are compared exactly,
// so a file refused for the wrong reason fails as well.
TEST(NativeProject, ImportRefusesBadInputAndLeavesNothing) {
  oxv::testing::TempHome home;
  const stdfs::path dir = home.root() / "in";
  const std::string good = ndeck::deck(ne_parts());
  ndeck::write(dir / "deck.pptx", good);
  // The bytes are those of a good deck, so the name alone causes the refusal of this file and of
  // the one without an extension.
  ndeck::write(dir / "deck.ppt", good);
  ndeck::write(dir / "deck", good);
  ndeck::write(home.root() / "taken-file", "mine");
  stdfs::create_directories(home.root() / "taken-folder");
  // The link points nowhere, so a check that follows links would report the path as free. It has
  // to count as taken all the same.
  stdfs::create_symlink(home.root() / "nowhere", home.root() / "taken-link");
  // Opening a FIFO for reading can block until someone writes to it, so the import has to refuse
  // it by its type and not wait for content.
  ASSERT_EQ(::mkfifo((dir / "fifo.pptx").c_str(), 0600), 0);
  std::vector<std::pair<std::string, std::string>> many;
  // Builds 10001 distinct empty entries. The archive is small in bytes, which leaves the number of
  // parts as the ground for refusal.
  for (int i = 0; i < 10001; ++i) many.emplace_back(fmt::format("p/{}.xml", i), "");
  const std::pair<const char*, std::string> archives[] = {
      {"dotdot.pptx", pptx_test::zip_of({{"ppt/../x.xml", "a"}})},  {"root.pptx", pptx_test::zip_of({{"/x.xml", "a"}})},
      {"back.pptx", pptx_test::zip_of({{"ppt\\x.xml", "a"}})},      {"colon.pptx", pptx_test::zip_of({{"c:x.xml", "a"}})},
      {"many.pptx", pptx_test::zip_of(many)},
  };
  for (const auto& [name, bytes] : archives) ndeck::write(dir / name, bytes);

  struct Case {
    std::string source, output, error;
  } cases[] = {
      {"deck.ppt", "p1", "native_pptx_extension_required"},
      {"deck", "p1", "native_pptx_extension_required"},
      {"deck.pptx", "taken-file", "native_pptx_output_exists"},
      {"deck.pptx", "taken-folder", "native_pptx_output_exists"},
      {"deck.pptx", "taken-link", "native_pptx_output_exists"},
      {"fifo.pptx", "p1", "native_pptx_regular_file_required"},
      {"dotdot.pptx", "p1", "native_pptx_unsafe_part"},
      {"root.pptx", "p1", "native_pptx_unsafe_part"},
      {"back.pptx", "p1", "native_pptx_unsafe_part"},
      {"colon.pptx", "p1", "native_pptx_unsafe_part"},
      {"many.pptx", "p1", "native_pptx_part_limit"},
  };
  for (const auto& c : cases) {
    // An unexpected success becomes the word "imported", so it shows up as a plain mismatch
    // instead of reading the error of a successful result.
    auto result = ne::open_existing(dir / c.source, home.root() / c.output);
    EXPECT_EQ(result ? std::string("imported") : result.error(), c.error) << c.source << " -> " << c.output;
  }
  // A run stopped at any look, the last one just before publication included, gets no project.
  for (const int at : {1, 2}) {
    // The callback counts its calls and asks to stop at the chosen one. With 1 the import stops at
    // its first look and with 2 at its second. The count must then equal the chosen number, so no
    // further look follows a stop.
    int looks = 0;
    auto result = ne::open_existing(dir / "deck.pptx", home.root() / "p1", [&looks, at] { return ++looks == at; });
    EXPECT_EQ(result ? std::string("imported") : result.error(), "agent_cancelled") << at;
    EXPECT_EQ(looks, at);
  }
  EXPECT_EQ(ndeck::read(home.root() / "taken-file"), "mine");
  // The refused rows and the stopped runs above share this output path, so its absence covers them
  // all.
  EXPECT_FALSE(stdfs::exists(home.root() / "p1"));
  // Staging folders carry this prefix and are made next to the output, here directly in the home.
  for (const auto& entry : stdfs::directory_iterator(home.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".native-pptx-")) << entry.path();

  ndeck::write(dir / "ten.bin", std::string(10, 'x'));
  // The limit is inclusive: ten bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_TRUE(ne::read_bounded(dir / "ten.bin", 10));
  EXPECT_EQ(ne::read_bounded(dir / "ten.bin", 9).error(), "native_pptx_size_limit");
}

// The sidecar is altered first and the deck afterwards, with the good sidecar put back in between,
// because a deck that no longer matches its digest would hide errors in the sidecar.
TEST(NativeProject, BindingChecksCatchOutsideChanges) {
  NeProject project;
  const stdfs::path sidecar = project.root / "version-0" / "presentation.resolved.json";
  const std::string original_sidecar = ndeck::read(sidecar);
  Json params = oxv::json::parse(original_sidecar).value();

  // A manifest written before colour edits were offered still describes the deck.
  Json older = params;
  for (Json& slide : older["slide_object_manifest"]["slides"])
    for (Json& object : slide["objects"]) {
      Json& ops = object["edit_ops"];
      // The usual erase and remove pair: the other operations move forward and the tail is cut.
      // The title's list goes from three operations to two, and an empty list stays empty.
      ops.erase(std::remove(ops.begin(), ops.end(), Json("set_text_color")), ops.end());
    }
  ndeck::write(sidecar, oxv::json::pretty(older));
  auto upgraded = ne::read_existing(project.deck);
  ASSERT_TRUE(upgraded) << upgraded.error();
  // Back at three operations: the older file is accepted and the result carries the full list of
  // today.
  EXPECT_EQ(ne_object(*upgraded, 0, "Title 1")["edit_ops"].size(), 3u) << "the manifest is rebuilt";

  Json other = params;
  // Two separate forgeries: one changes an object's text in the manifest, the other a part's
  // digest in the binding. The deck is intact in both cases, so the sidecar must be checked
  // against it.
  other["slide_object_manifest"]["slides"][0]["objects"][0]["text"] = "changed";
  Json parts = params;
  parts["native_pptx_binding"]["part_sha256"]["ppt/slides/slide1.xml"] = std::string(64, '0');
  for (const Json& bad : {other, parts}) {
    ndeck::write(sidecar, oxv::json::pretty(bad));
    EXPECT_EQ(ne::read_existing(project.deck).error(), "native_pptx_binding_conflict");
  }
  ndeck::write(sidecar, original_sidecar);
  // Reads are answered by the bytes read: the deck and sidecar that passed pass again, a sidecar changed
  // between two reads is checked again.
  auto first = ne::read_existing(project.deck);
  ASSERT_TRUE(first) << first.error();
  // The deck has not changed since the successful read, so an answer kept for the deck alone would
  // wrongly pass here.
  ndeck::write(sidecar, oxv::json::pretty(parts));
  EXPECT_EQ(ne::read_existing(project.deck).error(), "native_pptx_binding_conflict");
  ndeck::write(sidecar, original_sidecar);
  EXPECT_EQ(ne::read_existing(project.deck).value(), *first);

  // The deck edited outside: its digest no longer matches, until the store reloads it.
  ndeck::DeckParts edited = ne_parts();
  // Only the blank third slide gets words, which makes the reload visible in its title.
  edited.slides[2] = ndeck::slide(ndeck::shape(7, "Empty", ndeck::run("Now titled")));
  ndeck::write(project.deck, ndeck::deck(edited));
  EXPECT_EQ(ne::read_existing(project.deck).error(), "artifact_revision_conflict");
  // The old params are passed in so that the reload keeps the tie to the project, as the check of
  // project_root shows, while the outline comes from the new bytes.
  auto reloaded = ne::reload_existing(project.deck, params);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)["outline"][2]["title"], "Now titled");
  EXPECT_EQ((*reloaded)["native_pptx_binding"]["project_root"], project.root.string());
  // The reloaded params are saved before the inspection is reset, so that deck and sidecar agree
  // when the run state is rewritten.
  ndeck::write(sidecar, oxv::json::pretty(*reloaded));
  ASSERT_TRUE(ne::reset_inspection(project.deck).has_value());
  const Json state = oxv::json::parse(ndeck::read(project.root / "version-0" / "presentation.run_state.json")).value();
  EXPECT_EQ(state["completed_transaction"]["operation"], "external_reload");
  // No page is listed as changed, yet each one below needs inspection again, because an edit from
  // outside does not say which pages it touched.
  EXPECT_EQ(state["changed_pages"], Json::array());
  EXPECT_EQ(state["artifacts"]["pptx_sha256"], (*reloaded)["pptx_sha256"]);
  for (const Json& page : state["pages"]) EXPECT_EQ(page["status"], "needs_reinspect");

  // Key order and the difference between 1 and 1.0 do not count, as both are the same JSON value.
  EXPECT_TRUE(ne::json_equivalent(Json::parse(R"({"a":1,"b":[2.0]})"), Json::parse(R"({"b":[2],"a":1.0})")));
  // The integer is 2^53 + 1, which a double cannot hold. Converted to double it would round to
  // 9007199254740992 and look equal, so the comparison must be exact.
  EXPECT_FALSE(ne::json_equivalent(Json::parse("9007199254740993"), Json::parse("9007199254740992.0")));
  // A key with a null value is not the same as a missing key.
  EXPECT_FALSE(ne::json_equivalent(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})")));
}

// Follows one batch from request to published version: the report, the transaction id, the archive
// entries, the answer to a repeated request, and a second patch on top of the first.
TEST(NativePatch, PublishesTheNextVersionCopyingUntouchedEntries) {
  NeProject project;
  // The title contains Chinese characters, so the id check below also covers how text outside
  // ASCII is written into the hashed request.
  const Json ops = Json::array({project.op(0, "Title 1", "set_object_text", {{"text", "第一页 revised"}}),
                                project.op(0, "Body 2", "set_text_runs", {{"runs", {"Growth ", "steady"}}}),
                                [&] {
                                  Json o = project.imported["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"][2];
                                  // The new text stands under "notes" here, whereas the
                                  // LibreOffice test passes it under "text". set_notes takes
                                  // either key.
                                  return Json{{"index", 0}, {"object_id", o["object_id"]}, {"op", "set_notes"}, {"notes", "New words"}};
                                }()});
  auto result = ne::patch_existing(project.deck, project.request(ops));
  ASSERT_TRUE(result) << result.error();
  const Json& report = (*result)["change_report"];
  const std::string id = report["transaction_id"];
  // The folder name joins the next version number and the transaction id, so different batches on
  // the same version land in different folders.
  const stdfs::path folder = project.root / ("version-1-" + id);
  EXPECT_EQ((*result)["output_path"], (folder / "presentation.pptx").string());
  // Pages are reported from 1, although the operations named slide index 0.
  EXPECT_EQ(report["changed_pages"], Json({1}));
  EXPECT_EQ(report["applied_ops"], 3);
  EXPECT_EQ(report["byte_identical"], false);
  EXPECT_EQ((*result)["applied"], Json({"set_object_text", "set_text_runs", "set_notes"}));
  EXPECT_EQ((*result)["resolved_params"]["native_pptx_binding"]["version"], 1);
  // Each version records the digest of the deck it was made from, which links it to its
  // predecessor.
  EXPECT_EQ((*result)["resolved_params"]["native_pptx_binding"]["previous_sha256"], report["input_sha256"]);
  EXPECT_EQ((*result)["resolved_params"]["outline"][0]["title"], "第一页 revised");
  EXPECT_EQ((*result)["resolved_params"]["outline"][0]["notes"], "New words");

  // The transaction id is the SHA-256 of the compact request as Python writes it.
  const std::string python = pptx_test::run({"/usr/bin/python3", "-c",
                                             "import hashlib, json, sys\n"
                                             "ops = json.loads(sys.argv[2])\n"
                                             "text = json.dumps({'input_sha256': sys.argv[1], 'ops': ops}, separators=(',', ':'), ensure_ascii=False)\n"
                                             "print(hashlib.sha256(text.encode()).hexdigest())",
                                             report["input_sha256"].get<std::string>(), oxv::json::compact(ops)})
                                 .out;
  // print ends with a line feed, so just the 64 hex digits are compared.
  EXPECT_EQ(python.substr(0, 64), id);

  // Untouched entries keep their stored bytes and metadata, in order; the changed ones their method.
  const std::string before = ndeck::read(project.deck), after = ndeck::read(folder / "presentation.pptx");
  auto in = oxv::zip::Reader::from_view(before), out = oxv::zip::Reader::from_view(after);
  ASSERT_TRUE(in && out);
  ASSERT_EQ(in->size(), out->size());
  std::set<std::string> changed;
  // Collected in a set because the order in which the report lists the parts is not part of the
  // check.
  for (const Json& name : report["changed_parts"]) changed.insert(name);
  EXPECT_EQ(changed, (std::set<std::string>{"ppt/slides/slide1.xml", "ppt/notesSlides/notesSlide1.xml"}));
  for (std::size_t i = 0; i < in->size(); ++i) {
    const auto &a = in->entries()[i], &b = out->entries()[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.dos_time, b.dos_time);
    // A changed part has other content and so another CRC. Its name, position, method and time
    // were compared above like those of the rest.
    if (!changed.contains(a.name)) {
      EXPECT_EQ(a.crc32, b.crc32) << a.name;
    }
  }
  // Two parts changed, so the remaining entries must all have been verified.
  EXPECT_EQ(report["untouched_parts_verified"], in->size() - 2);
  EXPECT_EQ(ndeck::read(project.source), before) << "the user's file is never written";

  // The same request is answered from the receipt, without a second folder.
  const std::size_t folders = ne_folder_count(project.root);
  // Version 0 is still in place, so the same operations against the same digest form the same
  // transaction. The receipt marks its answer with recovered_transaction, which lets a caller tell
  // a repeat from a new publication.
  auto again = ne::patch_existing(project.deck, project.request(ops));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["recovered_transaction"], true);
  EXPECT_EQ((*again)["output_sha256"], (*result)["output_sha256"]);
  EXPECT_EQ(ne_folder_count(project.root), folders);

  // Chained: version 1 patched gives version 2.
  auto next = ne::patch_existing(folder / "presentation.pptx",
                                 Json{{"expected_sha256", (*result)["output_sha256"]},
                                      {"ops", {{{"index", 0},
                                                {"object_id", ne_object((*result)["resolved_params"], 0, "Title 1")["object_id"]},
                                                {"op", "set_text_color"},
                                                {"color", "#C00000"}}}}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(stdfs::path((*next)["output_path"].get<std::string>()).parent_path().filename().string().starts_with("version-2-"));
}

// The rows share one project, so a batch that slips through would also show in the folder count
// after the loop. The steps after that spoil the project or copy it and therefore come last.
TEST(NativePatch, RefusesBadBatchesAndPublishesNothing) {
  NeProject project;
  const Json title = project.op(0, "Title 1", "set_object_text", {{"text", "x"}});
  const Json notes_object = project.imported["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"][2];
  // The digest keeps its length and form, and just its last hex digit is changed, so the refusal
  // must come from comparing all of it.
  Json off_by_one = project.request(Json::array({title}));
  std::string digest = off_by_one["expected_sha256"];
  digest.back() = digest.back() == '0' ? '1' : '0';
  off_by_one["expected_sha256"] = digest;
  Json too_many = Json::array();
  // All 257 operations name the same object, yet the expected error is the one for the size of the
  // batch, so the count is judged before duplicates.
  for (int i = 0; i < 257; ++i) too_many.push_back(title);
  // The operation is taken by value, so each row alters its own copy and the title operation stays
  // usable for the next row.
  const auto with = [&](Json op, const char* key, Json value) {
    op[key] = std::move(value);
    return op;
  };
  // Errors are compared in full. The long one for a run that is not text has to name the operation
  // (ops[1]), the faulty run (runs[1]), the type found and the number of runs needed, here 2,
  // counting both indexes from 0. It sits in the second operation to show that a good first one
  // does not get published alone.
  struct Case {
    const char* name;
    Json request;
    std::string error;
  } cases[] = {
      {"digest off by one", off_by_one, "artifact_revision_conflict"},
      {"no ops", project.request(Json::array()), "native_pptx_ops_required"},
      {"257 ops", project.request(too_many), "native_pptx_ops_required"},
      {"twice", project.request({title, with(title, "text", "y")}), "native_pptx_duplicate_object_edit"},
      {"line feed in a run", project.request({project.op(0, "Body 2", "set_text_runs", {{"runs", {"a\nb", "c"}}})}),
       "native_pptx_invalid_text"},
      {"carriage return", project.request({with(title, "text", "a\rb")}), "native_pptx_invalid_text"},
      {"run not text", project.request({title, project.op(0, "Body 2", "set_text_runs", {{"runs", {"a", 1}}})}),
       "native_pptx_text_run_invalid: ops[1]（op set_text_runs，index 0，object_id " +
           ne_object(project.imported["resolved_params"], 0, "Body 2")["object_id"].get<std::string>() +
           "）的 runs[1] 是 number，不是字符串。runs 只能是纯字符串数组：按原文顺序为每个 run 写一段新文字，"
           "个数与清单中该对象的 runs 相同，共 2 个；不要传清单里的 run 对象。"
           "例如 {\"op\":\"set_text_runs\",\"runs\":[\"第一段新文字\",\"第二段新文字\"]}"},
      {"no text", project.request({project.op(0, "Title 1", "set_object_text", Json::object())}), "native_pptx_text_required"},
      {"not offered", project.request({with(title, "op", "set_notes")}), "native_pptx_object_capability_denied"},
      {"comment", project.request({with(title, "op", "comment")}), "native_pptx_object_capability_denied"},
      {"read-only", project.request({project.op(1, "Twin A", "set_object_text", {{"text", "x"}})}),
       "native_pptx_object_capability_denied"},
      {"unknown object", project.request({with(title, "object_id", "slide-x:text-y")}), "native_pptx_object_not_found"},
      {"negative index", project.request({with(title, "index", -1)}), "native_pptx_index_required"},
      {"colour without colour",
       project.request({project.op(0, "Title 1", "set_text_color", Json::object())}), "native_text_color_required"},
      {"notes runs fine but colour denied",
       project.request({Json{{"index", 0}, {"object_id", notes_object["object_id"]}, {"op", "set_text_color"}, {"color", "#000000"}}}),
       "native_pptx_object_capability_denied"},
  };
  for (const auto& c : cases) {
    auto result = ne::patch_existing(project.deck, c.request);
    // A batch that is published by mistake reads as "published" in the failure, next to the name
    // of its row.
    EXPECT_EQ(result ? std::string("published") : result.error(), c.error) << c.name;
  }
  EXPECT_EQ(ne_folder_count(project.root), 2u) << "only source.pptx and version-0";

  // A line feed passes the batch's own check; the slot replacement then keeps the paragraph's breaks.
  auto lines = ne::patch_existing(project.deck, project.request({with(title, "text", "two\nlines")}));
  ASSERT_FALSE(lines);
  // The title has one line, and "two\nlines" would bring in a break that the slide does not have.
  // The error begins with the code and goes on with details, so just the start is compared.
  EXPECT_TRUE(lines.error().starts_with("template_clone_linebreak_conflict")) << lines.error();

  // A copy of a version outside its project, and a changed source copy.
  const stdfs::path outside = project.home.root() / "elsewhere" / "version-0";
  // Creates the parent only; the recursive copy then makes the version folder itself.
  stdfs::create_directories(outside.parent_path());
  stdfs::copy(project.root / "version-0", outside, stdfs::copy_options::recursive);
  // The copied deck has the same bytes and so the expected digest, but its binding names another
  // project folder.
  EXPECT_EQ(ne::patch_existing(outside / "presentation.pptx", project.request({with(title, "text", "z")})).error(),
            "native_pptx_project_binding_conflict");
  // The deck of version 0 is untouched, yet the patch is refused, so a patch checks source.pptx as
  // well.
  ndeck::write(project.root / "source.pptx", "changed");
  EXPECT_EQ(ne::patch_existing(project.deck, project.request({with(title, "text", "z")})).error(),
            "native_pptx_project_binding_conflict");
}

// What the canvas refuses, told from the operation and the manifest alone: an op it has no capability
// for is named as such even without an object, and for the ops it has the verdict is the transaction's.
TEST(NativePatch, OpRefusalAgreesWithTheTransaction) {
  // The verdict is worked out from the params without touching the disk, and for canvas operations
  // it is then compared with what a real patch says, so the two cannot drift apart unnoticed.
  NeProject project;
  const Json& params = project.imported["resolved_params"];
  const Json title = project.op(0, "Title 1", "set_object_text", {{"text", "x"}});
  const auto with = [](Json op, const char* key, Json value) {
    op[key] = std::move(value);
    return op;
  };
  struct Case {
    const char* name;
    Json op;
    // Holds the error code expected, or nothing when the operation is allowed.
    std::optional<std::string> refusal;
  } cases[] = {
      {"offered", title, std::nullopt},
      {"chart data on a text object", with(title, "op", "set_chart_data"), "native_pptx_object_capability_denied"},
      {"slide delete without an object", Json{{"op", "delete_slide"}, {"index", 2}}, "native_pptx_object_capability_denied"},
      {"slide move", Json{{"op", "move_slide"}, {"index", 1}, {"to", 0}}, "native_pptx_object_capability_denied"},
      {"op not offered by the object", with(title, "op", "set_notes"), "native_pptx_object_capability_denied"},
      {"read-only object", project.op(1, "Twin A", "set_object_text", {{"text", "x"}}), "native_pptx_object_capability_denied"},
      {"unknown object", with(title, "object_id", "slide-x:text-y"), "native_pptx_object_not_found"},
      {"slide past the end", with(title, "index", 9), "native_pptx_object_not_found"},
      {"negative index", with(title, "index", -1), "native_pptx_index_required"},
      {"no object id", Json{{"op", "set_object_text"}, {"index", 0}, {"text", "x"}}, "native_pptx_object_id_required"},
      {"no op", Json{{"index", 0}, {"object_id", title["object_id"]}}, "native_pptx_op_required"},
  };
  const Json offered = ne::capabilities();
  for (const auto& c : cases) {
    EXPECT_EQ(ne::op_refusal(params, c.op), c.refusal) << c.name;
    // The presence of "op" is tested first, since one row has none and the lookup in a const value
    // needs the key to exist.
    const bool canvas_op = c.op.contains("op") && std::find(offered.begin(), offered.end(), c.op["op"]) != offered.end();
    // Two kinds of rows stop here. An allowed operation would be published and spoil the folder
    // count at the end, and for an operation that the canvas does not have the transaction is not
    // asked.
    if (!c.refusal || !canvas_op) continue;
    auto patched = ne::patch_existing(project.deck, project.request({c.op}));
    EXPECT_EQ(patched ? std::string("published") : patched.error(), *c.refusal) << c.name;
  }
  EXPECT_EQ(ne_folder_count(project.root), 2u) << "nothing was published";
}

// A batch that changes nothing still gets a version of its own, while two equal requests sent at
// once must share one.
TEST(NativePatch, UnchangedBatchesAndConcurrentSendersPublishOneVersion) {
  NeProject project;
  // The new text equals the present title, so no part needs to be rewritten.
  const Json same = project.request({project.op(0, "Title 1", "set_object_text", {{"text", "Quarterly review"}})});
  auto result = ne::patch_existing(project.deck, same);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["change_report"]["byte_identical"], true);
  EXPECT_EQ((*result)["change_report"]["changed_parts"], Json::array());
  // The page named by an operation is listed even though its bytes stayed the same, so
  // changed_pages may have entries while changed_parts is empty.
  EXPECT_EQ((*result)["change_report"]["changed_pages"], Json({1}));
  EXPECT_EQ(ndeck::read((*result)["output_path"].get<std::string>()), ndeck::read(project.deck));

  const Json request = project.request({project.op(0, "Title 1", "set_object_text", {{"text", "Raced"}})});
  // Both results start as failures, so a thread that stored nothing would be noticed below. Each
  // thread writes to its own result, and they are read only after both joins.
  oxv::Result<Json> first = oxv::fail(""), second = oxv::fail("");
  std::thread a([&] { first = ne::patch_existing(project.deck, request); });
  std::thread b([&] { second = ne::patch_existing(project.deck, request); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*first)["output_path"], (*second)["output_path"]);
  // Exactly one of the two answers must be marked as recovered: one sender publishes and the other
  // finds the receipt. Two marks, or none, make the values equal and fail.
  EXPECT_NE(first->contains("recovered_transaction"), second->contains("recovered_transaction"));
  // Both batches start from version 0, so the two new folders are both version 1 and differ in
  // their transaction ids.
  EXPECT_EQ(ne_folder_count(project.root), 4u) << "source, version 0 and the two versions";
}

// Tools whose only office application is this stand-in ("none": one that does not exist).
deck_render::RenderTools ne_tools(const std::string& converter) {
  deck_render::RenderTools tools;
  // Replaces the list of converters with a single path next to the fixtures, so the outcome does
  // not depend on an office application installed on the machine.
  tools.converters = {(stdfs::path(OXV_TEST_FIXTURES).parent_path() / "support" / "deck_render" / converter).string()};
  return tools;
}

// Begins with a review that fits its deck, then tries one of other bytes, a run state of other
// bytes, and a run state that is not a regular file.
TEST(NativeRunState, InspectionsMergeOnlyIntoTheirOwnDeck) {
  NeProject project;
  const stdfs::path state_path = project.root / "version-0" / "presentation.run_state.json";
  // A complete review: it names the digest of the deck, its evidence is verified, no page needs
  // fixing, and all three pages were inspected. The tests below use the same form, so what varies
  // there is the host and the run state.
  const Json review = Json{{"status", "inspected"},
                           {"pptx_sha256", project.digest()},
                           {"evidence_verified", true},
                           {"summary", {{"inspection_complete", true}, {"fixable_pages", Json::array()}}},
                           {"inspected_pages", {1, 2, 3}}};
  ASSERT_TRUE(pptx_gen::page_repair::persist_inspect_merge(project.deck, review, nullptr, {}, ne_tools("none")));
  Json state = oxv::json::parse(ndeck::read(state_path)).value();
  // The visual verdict is settled, but the next step stays host_open, because there is no
  // application here that could open the deck.
  EXPECT_EQ(state["visual_accepted"], true);
  EXPECT_EQ(state["next_step"], "host_open");
  EXPECT_EQ(state["pages"][2]["status"], "passed");

  Json stale = review;
  stale["pptx_sha256"] = std::string(64, 'c');
  EXPECT_FALSE(pptx_gen::page_repair::persist_inspect_merge(project.deck, stale));
  // The deck and the review still agree, but the run state now speaks of other bytes. The merge
  // must refuse and leave the file exactly as it was.
  state["artifacts"]["pptx_sha256"] = std::string(64, 'd');
  const std::string foreign = oxv::json::pretty(state);
  ndeck::write(state_path, foreign);
  EXPECT_EQ(ne::persist_inspection(project.deck, review).error(), "artifact_revision_conflict");
  EXPECT_EQ(ndeck::read(state_path), foreign);
  // mkfifo fails on a path that exists, so the regular file is removed first.
  ASSERT_EQ(::unlink(state_path.c_str()), 0);
  ASSERT_EQ(::mkfifo(state_path.c_str(), 0600), 0);
  // The run state path has to be recognised as a FIFO before it is read, as a read could block
  // with no writer there.
  EXPECT_EQ(ne::persist_inspection(project.deck, review).error(), "native_pptx_regular_file_required");
  EXPECT_FALSE(pptx_gen::page_repair::persist_inspect_merge(project.deck, review, nullptr, {}, ne_tools("none")));
}

// The host_open step of a reviewed version: the host opens its bytes once, and the verdict decides.
TEST(NativeRunState, TheHostOpensAReviewedVersionAndItsVerdictDecides) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SOFFICE", "");
  env.set("OXVANTIS_DECK_RENDERER", "");
  // Three outcomes of the same review. With no application the check counts as not run, with a
  // converter that saves the version is done, and with one that fails the quality check fails and
  // the next step remains host_open.
  struct Case {
    const char* converter;
    std::string next_step;
    bool accepted;
    std::string qa_status;
    std::string host_status;
  } cases[] = {
      {"none", "host_open", false, "not_run", "not_run"},
      {"saving_converter", "done", true, "passed", "passed"},
      {"failing_converter", "host_open", false, "failed", "failed"},
  };
  for (const auto& c : cases) {
    NeProject project;
    const stdfs::path state_path = project.root / "version-0" / "presentation.run_state.json";
    const Json review = Json{{"status", "inspected"},
                             {"pptx_sha256", project.digest()},
                             {"evidence_verified", true},
                             {"summary", {{"inspection_complete", true}, {"fixable_pages", Json::array()}}},
                             {"inspected_pages", {1, 2, 3}}};
    std::string written;
    ASSERT_TRUE(pptx_gen::page_repair::persist_inspect_merge(project.deck, review, &written, {}, ne_tools(c.converter)))
        << c.converter;
    const Json state = oxv::json::parse(ndeck::read(state_path)).value();
    // The text handed back through the pointer must be the very bytes saved, so a caller can rely
    // on it without reading the file again.
    EXPECT_EQ(written, ndeck::read(state_path)) << c.converter;
    EXPECT_EQ(state["next_step"], c.next_step) << c.converter << state.dump(1);
    EXPECT_EQ(state["qa_accepted"], c.accepted) << c.converter;
    EXPECT_EQ(state["qa_status"], c.qa_status) << c.converter;
    EXPECT_EQ(state["host_check"]["status"], c.host_status) << c.converter;
    // The digest is recorded in all three cases, even when the host did not run, so a verdict
    // stays tied to the bytes it was given for.
    EXPECT_EQ(state["host_check"]["pptx_sha256"], project.digest()) << c.converter;
    // Wrapped in std::string so that the characters are compared and not two pointers.
    if (std::string(c.converter) == "failing_converter") {
      EXPECT_TRUE(state["host_check"]["reason"].get<std::string>().starts_with("LibreOffice 打开失败")) << state["host_check"];
    }
    if (!c.accepted) continue;
    // Another review of the same bytes keeps the verdict: the host is not asked again.
    ASSERT_TRUE(pptx_gen::page_repair::persist_inspect_merge(project.deck, review, nullptr, {}, ne_tools("failing_converter")));
    const Json again = oxv::json::parse(ndeck::read(state_path)).value();
    EXPECT_EQ(again["next_step"], "done");
    EXPECT_EQ(again["qa_accepted"], true);
    EXPECT_EQ(again["host_check"], state["host_check"]);
  }
}

// A version's run state rewritten to claim the host's word on these bytes: the review's merge builds on
// it only when the caller vouches for the file; otherwise the record goes back to the version's own and
// the host has not opened the deck.
TEST(NativeRunState, AClaimedHostCheckCountsOnlyInAVouchedRunState) {
  // Both passes run the same steps on a fresh project, so the answer of the vouching callback is
  // the one difference between them.
  for (const bool vouch : {true, false}) {
    SCOPED_TRACE(vouch ? "vouched" : "not vouched");
    NeProject project;
    const stdfs::path state_path = project.root / "version-0" / "presentation.run_state.json";
    Json claimed = oxv::json::parse(ndeck::read(state_path)).value();
    // The claim names the right digest, so matching the bytes is not enough to have it accepted.
    claimed["host_check"] = Json{{"status", "passed"}, {"pptx_sha256", project.digest()}, {"application", "LibreOffice 7.4"}};
    ndeck::write(state_path, oxv::json::pretty(claimed));
    const Json review = Json{{"status", "inspected"},
                             {"pptx_sha256", project.digest()},
                             {"evidence_verified", true},
                             {"summary", {{"inspection_complete", true}, {"fixable_pages", Json::array()}}},
                             {"inspected_pages", {1, 2, 3}}};
    // The callback is handed a text and answers whether the caller vouches for it. Here it ignores
    // the text and gives the fixed answer of this pass.
    const auto vouched = [&](std::string_view) { return vouch; };
    // No application exists for this call, so a finished state can come only from the claimed
    // record and not from a host check made now.
    ASSERT_TRUE(pptx_gen::page_repair::persist_inspect_merge(project.deck, review, nullptr, vouched, ne_tools("none")));
    const Json state = oxv::json::parse(ndeck::read(state_path)).value();
    EXPECT_EQ(state["qa_accepted"], vouch) << state.dump(1);
    EXPECT_EQ(state["next_step"], vouch ? "done" : "host_open");
    if (!vouch) {
      // The rewritten record is replaced by a reset one, which carries the same operation name as
      // a reload after an outside edit.
      EXPECT_EQ(state["completed_transaction"]["operation"], "external_reload");
    }
  }
}

}  // namespace
