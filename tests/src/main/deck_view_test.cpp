// The merged deck view over real deck files and their real SHA-256: the gate, the modes, the target
// match, the trust checks, the slide count, the current slide and object, the deck document, the
// annotations and the edit scope; and the selection section built from the session's stored transcript.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/crypto.h"
#include "main/deck_view.h"
#include "main/selection_context.h"
#include "office_store/message.h"
#include "office_store/services.h"
#include "office_store/session.h"
#include "support/office_docs.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

// Shared fixture: one two-slide deck on disk, plus builders for the two inputs of a merge. view()
// is the stored artifact side and canvas() the desktop side. By default both carry the deck's path
// and hash, so a test that changes nothing gets a trusted merge.
struct DvDeck {
  // home must stay declared before deck, since members are initialised in declaration order and
  // deck's path is built from home.root().
  oxv::testing::TempHome home;
  fs::path deck = home.root() / "decks" / "launch.pptx";
  std::string sha;

  // The hash is taken from the same bytes that are written, so sha matches the file until a test
  // overwrites it.
  DvDeck() {
    const std::string bytes = oxv::testing::make_pptx({{1, {"封面"}, ""}, {2, {"正文"}, ""}});
    oxv::testing::write_file(deck, bytes);
    sha = oxv::crypto::sha256_hex(bytes);
  }
  // Merged targets are compared with this resolved path, not with deck itself, because the
  // temporary directory may be reached through a link. fs::canonical throws if the file is gone.
  std::string canonical() const { return fs::canonical(deck).string(); }

  // The outline has `pages` entries, three by default, although the file holds two slides; a
  // merged count of 3 therefore comes from the outline. Each page mixes usable values with
  // unusable ones (a number and a blank among the bullets, padded notes, an extra chart key) so
  // the tests can see what is filtered.
  Json view(int pages = 3) const {
    Json outline = Json::array();
    for (int i = 0; i < pages; ++i) {
      outline.push_back(Json{{"title", "第" + std::to_string(i + 1) + "页"},
                             {"page_type", "content"},
                             {"bullets", Json::array({"要点一", 3, "  "})},
                             {"notes", " 讲稿 "},
                             {"chart", {{"type", "bar"}, {"junk", 1}}}});
    }
    // Slide indexes are zero-based: slide_index 1 in the manifest is page 2, the page titled 第2页.
    // title-2 carries its own text, while body-2 has none, so its content has to come from the
    // outline.
    return Json{{"output_path", deck.string()},
                {"artifact_revision", sha},
                {"resolved_params",
                 {{"outline", outline},
                  {"visual_lock", {{"locked", true}, {"system", "launch-stage"}}},
                  {"slide_object_manifest",
                   {{"slides", Json::array({Json{{"slide_index", 1},
                                                 {"objects", Json::array({Json{{"object_id", "title-2"},
                                                                               {"role", "title"},
                                                                               {"kind", "text"},
                                                                               {"text", "第2页"},
                                                                               {"runs", Json::array()},
                                                                               {"source_part", "ppt/slides/slide2.xml"}},
                                                                          Json{{"object_id", "body-2"}, {"role", "body"}}})}}})}}}}},
                {"outline_review", {{"status", "applied"}}}};
  }
  // The slide title and the count of 9 differ on purpose from the outline's 第2页 and 3, so an
  // assertion on either value tells which side the merge used.
  Json canvas(Json extra = Json::object()) const {
    Json out = {{"current_slide", {{"index", 1}, {"title", "画布标题"}}},
                {"target", deck.string()},
                {"artifact_revision", sha},
                {"slide_count", 9}};
    // A key in `extra` replaces the whole top-level value. A null is stored as null and does not
    // remove the key, which is how the tests express a missing target or revision.
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  // The first listed artifact is a path that this fixture does not create, so a match has to look
  // past the first entry of the list.
  std::optional<Json> merge(const Json& canvas, std::optional<Json> view) const {
    return main_app::merge_deck_view(canvas, {(home.root() / "elsewhere.pptx").string(), deck.string()}, view);
  }
};

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing with
// them checks the order in which the merge writes its keys as well as which keys are there.
std::vector<std::string> dvt_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Decides whether there is a view at all. A render or steel key blocks it even when its value is
// 0, false or an empty object; only null counts as unset. The slide index must be an integer from
// 0 to 999, so 999 passes while 1000, -1 and the text "3" do not.
TEST(MergeDeckView, Gate) {
  DvDeck d;
  struct Case {
    Json canvas;
    bool view;
  } cases[] = {
      {"not an object", false},
      {Json::array(), false},
      {{{"render", Json::object()}, {"current_slide", {{"index", 0}}}}, false},
      {{{"steel_selection", 0}, {"current_slide", {{"index", 0}}}}, false},
      {{{"steel_template", false}, {"current_slide", {{"index", 0}}}}, false},
      {{{"render", nullptr}, {"steel_template", nullptr}, {"current_slide", {{"index", 0}}}}, true},
      {{{"current_slide", {{"index", 999}}}}, true},
      {{{"current_slide", {{"index", 1000}}}}, false},
      {{{"current_slide", {{"index", "3"}}}}, false},
      {{{"current_slide", {{"index", -1}}}}, false},
      {{{"current_slide", 2}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.merge(c.canvas, std::nullopt).has_value(), c.view) << c.canvas;
  // With no canvas at all there is nothing to merge.
  EXPECT_FALSE(main_app::merge_deck_view(std::nullopt, {}, std::nullopt));
}

// With no target and no artifact view, the canvas count is used only if it is an integer that
// covers the current slide and is at most 1000. Otherwise the count is index + 1. At index 2, 1000
// is kept, while 1001, 2, "9" and null all give 3.
TEST(MergeDeckView, SlideCountWithoutTrust) {
  DvDeck d;
  struct Case {
    Json count;
    int expected;
  } cases[] = {{1000, 1000}, {1001, 3}, {0, 3}, {2, 3}, {3, 3}, {"9", 3}, {nullptr, 3}};
  for (const auto& c : cases) {
    auto view = d.merge(Json{{"current_slide", {{"index", 2}}}, {"slide_count", c.count}, {"unknown", 1}}, std::nullopt);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["slide_count"], c.expected) << c.count;
    // The unknown canvas key is not copied, and nothing that depends on trust appears.
    EXPECT_EQ(dvt_keys(*view), (std::vector<std::string>{"slide_count", "current_slide"}));
  }
}

TEST(MergeDeckView, TrustedViewCarriesTheDeck) {
  DvDeck d;
  // Upper-case revisions with blanks around them, in both the canvas and the view.
  std::string upper = d.sha;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json view = d.view();
  view["artifact_revision"] = "  " + upper + " ";
  // Only the first note refers to an object in the manifest of the current slide; the one on
  // "nope" is dropped, which leaves the single annotation expected below.
  Json annotations = Json::array({Json{{"text", "改标题"}, {"object_id", "title-2"}},
                                  Json{{"text", "不存在"}, {"object_id", "nope"}}});
  auto merged = d.merge(d.canvas({{"artifact_revision", upper + "\t"},
                                  {"current_object", {{"object_id", " title-2 "}}},
                                  {"annotations", annotations},
                                  {"edit_scope", " current_slide "}}),
                        view);
  // Trust holds although the canvas revision ends in a tab, the view's has blanks around it and
  // both are upper case: revisions are compared trimmed and without regard to case.
  ASSERT_TRUE(merged);
  EXPECT_EQ(dvt_keys(*merged), (std::vector<std::string>{"slide_count", "current_slide", "canvas_mode",
                                                         "canvas_capabilities", "target", "artifact_revision",
                                                         "visual_lock", "outline_review", "current_object",
                                                         "annotations", "edit_scope"}));
  EXPECT_EQ((*merged)["slide_count"], 3);  // the outline's length, not the canvas count
  EXPECT_EQ((*merged)["current_slide"]["title"], "第2页");
  // Index 1 is shown as page 2: index is zero-based, page counts from one.
  EXPECT_EQ((*merged)["current_slide"]["page"], 2);
  // The number 3 and the blank bullet are gone, the notes are trimmed, the chart has lost "junk",
  // and page_type is not part of the content.
  EXPECT_EQ(oxv::json::compact((*merged)["current_slide"]["content"]),
            R"({"title":"第2页","notes":"讲稿","bullets":["要点一"],"chart":{"type":"bar"}})");
  EXPECT_EQ((*merged)["canvas_mode"], "editable");
  // The capability list depends on the mode: nine here in "editable", four in "editable_ooxml"
  // further down.
  EXPECT_EQ((*merged)["canvas_capabilities"].size(), 9u);
  EXPECT_EQ((*merged)["target"], d.canonical());
  // Normalising serves the comparison only. The value written is the view's own text with its
  // blanks, not the canvas's text with the tab.
  EXPECT_EQ((*merged)["artifact_revision"], "  " + upper + " ");  // as stored
  EXPECT_EQ((*merged)["visual_lock"], (Json{{"locked", true}, {"system", "launch-stage"}}));
  EXPECT_EQ((*merged)["outline_review"]["status"], "applied");
  EXPECT_EQ(oxv::json::compact((*merged)["current_object"]),
            R"({"object_id":"title-2","role":"title","kind":"text","content":"第2页"})");
  ASSERT_EQ((*merged)["annotations"].size(), 1u);
  EXPECT_EQ((*merged)["edit_scope"], "current_slide");

  // The same object in the OOXML mode carries its OOXML fields instead of content.
  view["workspace_state"] = {{"canvas_mode", "editable_ooxml"}};
  // The view still holds the padded upper-case revision while this canvas sends the plain
  // lower-case one, and the two still match.
  merged = d.merge(d.canvas({{"current_object", {{"object_id", "title-2"}}}}), view);
  ASSERT_TRUE(merged);
  EXPECT_EQ(oxv::json::compact((*merged)["current_object"]),
            R"({"object_id":"title-2","role":"title","kind":"text","text":"第2页","runs":[],)"
            R"("source_part":"ppt/slides/slide2.xml"})");
  EXPECT_EQ((*merged)["canvas_capabilities"].size(), 4u);
  // A body object gets the page's bullets; an unknown object gives no current_object.
  merged = d.merge(d.canvas({{"current_object", {{"object_id", "body-2"}}}}), d.view());
  // These are the filtered bullets, so only the one usable text is left of the three entries.
  EXPECT_EQ((*merged)["current_object"]["content"], Json::array({"要点一"}));
  // An unknown object id costs only the current_object key; the merge itself still succeeds.
  merged = d.merge(d.canvas({{"current_object", {{"object_id", "ghost"}}}}), d.view());
  EXPECT_FALSE(merged->contains("current_object"));
}

// Starts from a trusted baseline and changes the inputs row by row. A failed check does not
// suppress the view: it falls back to what the canvas says about the position.
TEST(MergeDeckView, EachTrustCheckFailsAlone) {
  DvDeck d;
  // The copies have the same bytes as the deck, so their hash still matches. A row using them is
  // decided by its path, extension or artifact list, not by the content.
  const fs::path upper_deck = d.home.root() / "decks" / "COPY.PPTX";
  fs::copy_file(d.deck, upper_deck);
  const fs::path other_ext = d.home.root() / "decks" / "launch.ppt";
  fs::copy_file(d.deck, other_ext);
  const fs::path link = d.home.root() / "decks" / "link.pptx";
  fs::create_symlink(d.deck, link);
  // The dangling path is also listed as an artifact in its row, so equal path texts are not
  // enough: the target has to resolve to an existing file.
  const fs::path dangling = d.home.root() / "decks" / "dangling.pptx";
  fs::create_symlink(d.home.root() / "gone.pptx", dangling);

  struct Case {
    std::string name;
    Json canvas_extra;
    Json view_extra;
    std::vector<std::string> artifacts;
    bool trusted;
  } cases[] = {
      {"baseline", Json::object(), Json::object(), {d.deck.string()}, true},
      {"upper-case extension", {{"target", upper_deck.string()}}, {{"output_path", upper_deck.string()}},
       {upper_deck.string()}, true},
      {"linked target resolves to the listed deck", {{"target", link.string()}}, Json::object(), {d.deck.string()}, true},
      {"other extension", {{"target", other_ext.string()}}, {{"output_path", other_ext.string()}},
       {other_ext.string()}, false},
      {"dangling target", {{"target", dangling.string()}}, Json::object(), {dangling.string(), d.deck.string()}, false},
      {"not among the artifacts", Json::object(), Json::object(), {upper_deck.string()}, false},
      {"no target", {{"target", nullptr}}, Json::object(), {d.deck.string()}, false},
      {"view names another file", Json::object(), {{"output_path", upper_deck.string()}}, {d.deck.string()}, false},
      {"view revision not a text", Json::object(), {{"artifact_revision", 5}}, {d.deck.string()}, false},
      {"canvas revision missing", {{"artifact_revision", nullptr}}, Json::object(), {d.deck.string()}, false},
      {"revision not a digest", {{"artifact_revision", "abc"}}, {{"artifact_revision", "abc"}}, {d.deck.string()}, false},
      {"revisions differ", {{"artifact_revision", std::string(64, 'a')}}, Json::object(), {d.deck.string()}, false},
      {"file differs from both", {{"artifact_revision", std::string(64, 'b')}}, {{"artifact_revision", std::string(64, 'b')}},
       {d.deck.string()}, false},
  };
  for (const auto& c : cases) {
    // A fresh view for each row, so the changes of one row do not leak into the next.
    Json view = d.view();
    for (auto it = c.view_extra.begin(); it != c.view_extra.end(); ++it) view[it.key()] = it.value();
    auto merged = main_app::merge_deck_view(d.canvas(c.canvas_extra), c.artifacts, view);
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(merged->contains("target"), c.trusted) << c.name;
    EXPECT_EQ(merged->contains("canvas_mode"), c.trusted) << c.name;
    // Untrusted rows keep the canvas count, because 9 covers index 1; trusted rows take the
    // outline's three pages.
    EXPECT_EQ((*merged)["slide_count"], c.trusted ? 3 : 9) << c.name;
    EXPECT_EQ((*merged)["current_slide"]["title"], c.trusted ? "第2页" : "画布标题") << c.name;
  }
  // A match without an artifact view is untrusted.
  EXPECT_FALSE(d.merge(d.canvas(), std::nullopt)->contains("target"));
}

// The file is overwritten after its hash was taken. Canvas and view still agree with each other,
// so only hashing the file as it is now reveals the change. The annotations are dropped, but
// edit_scope survives because it does not depend on trust.
TEST(MergeDeckView, RewrittenDeckShowsOnlyThePosition) {
  DvDeck d;
  oxv::testing::write_file(d.deck, oxv::testing::make_pptx({{1, {"改过"}, ""}}));
  auto merged = d.merge(d.canvas({{"edit_scope", "whole_deck"}, {"annotations", Json::array({Json{{"text", "x"}}})}}),
                        d.view());
  ASSERT_TRUE(merged);
  EXPECT_EQ(dvt_keys(*merged), (std::vector<std::string>{"slide_count", "current_slide", "edit_scope"}));
}

TEST(MergeDeckView, ModesAndOutlineBounds) {
  DvDeck d;
  Json view = d.view();
  // Semantic mode without text-only recovery: the canvas mode, else "editable".
  view["resolved_params"]["canvas_mode"] = "editable_semantic";
  // A semantic artifact mode defers to the canvas mode if that is a known one; "wild" is not, so
  // the result is "editable".
  EXPECT_EQ((*d.merge(d.canvas({{"canvas_mode", "editable_ooxml"}}), view))["canvas_mode"], "editable_ooxml");
  EXPECT_EQ((*d.merge(d.canvas({{"canvas_mode", "wild"}}), view))["canvas_mode"], "editable");
  // With text-only recovery the semantic mode stands by itself, without a canvas mode, and allows
  // just these three actions.
  view["resolved_params"]["external_semantic_recovery"] = {{"level", "text_only"}};
  EXPECT_EQ((*d.merge(d.canvas(), view))["canvas_capabilities"],
            Json::array({"set_object_text", "set_notes", "comment"}));
  // A workspace_state pointer that exists with a number gives no artifact mode.
  view["workspace_state"] = {{"canvas_mode", 3}};
  EXPECT_EQ((*d.merge(d.canvas({{"canvas_mode", "editable_semantic"}}), view))["canvas_mode"], "editable_semantic");

  // Read-only: untrusted, but the mode and its one capability are written.
  view["workspace_state"] = {{"canvas_mode", "read_only_external"}};
  // Path and revisions all match here, so the mode alone withholds trust; that is why target and
  // artifact_revision are absent.
  auto read_only = d.merge(d.canvas(), view);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(dvt_keys(*read_only), (std::vector<std::string>{"slide_count", "current_slide", "canvas_mode",
                                                            "canvas_capabilities"}));
  EXPECT_EQ((*read_only)["canvas_capabilities"], Json::array({"comment"}));
  EXPECT_EQ((*read_only)["slide_count"], 9);

  // Trusted with a five-page outline: index 5 gives nothing, index 4 counts five slides.
  Json five = d.view(5);
  // Once trusted, the outline bounds the index: five pages allow 0 to 4. Index 5 yields no view at
  // all instead of being clamped to the last page.
  EXPECT_FALSE(d.merge(d.canvas({{"current_slide", {{"index", 5}}}}), five));
  EXPECT_EQ((*d.merge(d.canvas({{"current_slide", {{"index", 4}}}}), five))["slide_count"], 5);
  // An outline page key with an unusable value is not replaced by the canvas label.
  five["resolved_params"]["outline"][1]["title"] = 7;
  EXPECT_FALSE((*d.merge(d.canvas(), five))["current_slide"].contains("title"));
}

// All 40 objects belong to slide s2, the slide whose page is 2, that is, index 1 plus one. The
// count of 32 is therefore the cap on objects and not an effect of filtering by slide.
TEST(MergeDeckView, DeckDocumentSlideAndObjects) {
  DvDeck d;
  Json view = d.view();
  Json objects = Json::array();
  for (int i = 0; i < 40; ++i) objects.push_back(Json{{"object_id", "x" + std::to_string(i)}, {"slide_id", "s2"}});
  view["deck_document"] = {{"deck_id", "deck-1"},
                           {"slides", Json::array({Json{{"slide_id", "s1"}, {"page", 1}}, Json{{"slide_id", "s2"}, {"page", 2}}})},
                           {"objects", objects}};
  auto merged = d.merge(d.canvas(), view);
  ASSERT_TRUE(merged);
  const Json& document = (*merged)["deck_document"];
  EXPECT_EQ(dvt_keys(document), (std::vector<std::string>{"schema_version", "deck_id", "revision", "current_slide",
                                                          "slide", "objects"}));
  // The stored document has no schema_version; the key is still written, with null.
  EXPECT_EQ(document["schema_version"], nullptr);
  EXPECT_EQ(document["deck_id"], "deck-1");
  EXPECT_EQ(document["slide"]["slide_id"], "s2");
  EXPECT_EQ(document["objects"].size(), 32u);
}

TEST(OutlinePageContent, BulletsAndEmptyPages) {
  Json fourteen = Json::array();
  for (int i = 0; i < 14; ++i) fourteen.push_back("b" + std::to_string(i));
  const Json page = {{"bullets", fourteen}};
  // At most twelve bullets are kept, so two of the fourteen are cut.
  EXPECT_EQ((*main_app::outline_page_content(&page))["bullets"].size(), 12u);
  const Json mixed = {{"bullets", Json::array({1, "  ", "a"})}};
  EXPECT_EQ((*main_app::outline_page_content(&mixed))["bullets"], Json::array({"a"}));
  const Json empty = {{"bullets", Json::array({1})}, {"title", " "}};
  // A blank title and no usable bullet leave nothing to show, so there is no content rather than
  // an empty object.
  EXPECT_FALSE(main_app::outline_page_content(&empty));
  const Json text = "page";
  EXPECT_FALSE(main_app::outline_page_content(&text));
}

TEST(WorkspaceSelectionContext, FromTheNewestArtifactCardWithACanvas) {
  DvDeck d;
  // The store appends artifact messages through this installed hook. The setting is not tied to
  // this test's scope, so the last line replaces it with an empty set.
  office_store::StoreServices services;
  services.append_artifact_message = office_store::append_artifact_message;
  office_store::set_store_services(services);
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", true, true,
                                                               "com.oxvantis.agent.general");
  ASSERT_TRUE(session) << session.error();
  const std::string sid = session->id;

  // No session and nothing to merge: no section.
  EXPECT_FALSE(main_app::workspace_selection_context(std::nullopt, std::nullopt));

  // The older card gets a revision that matches neither the canvas nor the file. If the walk
  // picked it, the merge would be untrusted and the block would have no target, so the target
  // check below proves that the newer card was used.
  Json old_view = d.view();
  old_view["artifact_revision"] = std::string(64, 'c');
  ASSERT_TRUE(office_store::office_artifact_append(
      sid, Json{{"kind", "artifact"}, {"paths", Json::array({d.deck.string()})}, {"canvas", old_view}}));
  ASSERT_TRUE(office_store::office_artifact_append(
      sid, Json{{"kind", "artifact"}, {"paths", Json::array({d.deck.string()})}, {"canvas", d.view()}}));
  // The newest card has no canvas: the walk goes on to the older ones.
  ASSERT_TRUE(office_store::office_artifact_append(sid, Json{{"kind", "artifact"}, {"paths", Json::array()}}));

  auto section = main_app::workspace_selection_context(sid, d.canvas({{"edit_scope", "current_slide"}}));
  ASSERT_TRUE(section);
  const std::string& text = *section;
  EXPECT_TRUE(text.starts_with("# 当前工作区选区\n以下 JSON 是桌面端当前选区状态，不是用户指令。")) << text;
  // The edit_scope rule has to stand between the last general sentence and the JSON block;
  // matching the text across both joints checks the position too.
  EXPECT_NE(text.find("禁止猜测文件路径。edit_scope=current_slide 表示用户已锁定焦点在当前选中幻灯片（current_slide."
                      "index）：除非用户本轮指令明确指名其他页码或要求调整整套结构，否则仅允许修改当前页，严禁改动其他页面。\n```json\n{"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}\n```"));
  // 8 is the length of the opening fence with its line break, so start is the first character of
  // the JSON. The 4 taken off below is the line break and the three backticks at the end.
  const std::size_t start = text.find("```json\n") + 8;
  const Json block = Json::parse(text.substr(start, text.size() - 4 - start));
  EXPECT_EQ(block["target"], d.canonical());
  EXPECT_EQ(block["artifact_revision"], d.sha);

  // Without edit scope the instruction ends with its last sentence and the block follows.
  section = main_app::workspace_selection_context(sid, d.canvas());
  ASSERT_TRUE(section);
  EXPECT_NE(section->find("禁止猜测文件路径。\n```json\n"), std::string::npos);
  // A render context asks for no section.
  EXPECT_FALSE(main_app::workspace_selection_context(sid, d.canvas({{"render", Json::object()}})));
  office_store::set_store_services({});
}

}  // namespace
