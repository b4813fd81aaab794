/*
 * Checks the deck document built from resolved params: an outline and a manifest of objects, tied
 * together by slide and object ids. Building repairs ids where it can and refuses what it cannot
 * repair; validation then guards the projection, which is the view handed to readers. Merging
 * writes the document back into a params object, and building again from that must give the same
 * document. Many checks compare key order or compact JSON text, so the order in which members are
 * written matters as much as their values.
 */
#include "pptx_gen/deck_document/document.h"

#include <gtest/gtest.h>

#include <functional>

#include "../pptx_test_office.h"

namespace pptx_gen::deck_document {
namespace document_tests {

using oxv::Json;

Json json(std::string_view text) { return Json::parse(text); }

// Every document is built with revision 7, which the projection test expects to find again. Only
// the requested slide varies.
DeckResult<OfficeDeckDocument> build(const Json& params, std::uint64_t slide = 0) {
  return OfficeDeckDocument::from_resolved_params(params, 7, slide, {});
}

// A build that succeeds gives the word "built", so an unexpected success shows up as a plain text
// difference and the error is not read from a good result.
std::string error_of(const Json& params) {
  auto built = build(params);
  return built ? std::string("built") : built.error().text();
}

// One slide "s1" with a title object, as a deck with a manifest stores it.
Json one_slide() {
  return json(R"({"outline":[{"slide_id":"s1","title":"Q3"}],"slide_object_manifest":{"schema_version":1,)"
              R"("slides":[{"objects":[{"object_id":"s1:title","role":"title","kind":"text","editable":true,)"
              R"("edit_ops":["set_object_text"],"source_path":"/outline/0/title"}]}]}})");
}

TEST(DeckDocument, RefusesParamsWithTheirTexts) {
  // An id may have 160 characters, so this slide id is still stable. Its title object would be
  // named with ":title" added, which takes it over the limit and explains the last row.
  const std::string long_slide(160, 's');
  // The duplicate object row starts with two ids that differ: the first object has none and gets
  // "s1:title" from its role, and "other:title" is rewritten to this slide, which makes them
  // collide. A page without an id is not refused, so the count and type rows can leave ids out.
  struct Case {
    Json params;
    std::string text;
  } cases[] = {
      {json("[1]"), "invalid deck document: resolved outline is empty"},
      {json(R"({"outline":[]})"), "invalid deck document: resolved outline is empty"},
      {json(R"({"title":"x"})"), "invalid deck document: resolved outline is empty"},
      {json(R"({"outline":[{}],"slide_object_manifest":{"slides":[{},{}]}})"),
       "invalid deck document: outline and manifest slide counts differ"},
      {json(R"({"outline":[5],"slide_object_manifest":{"slides":[{}]}})"),
       "invalid deck document: outline page 1 must be an object"},
      {json(R"({"outline":[{}],"slide_object_manifest":{"slides":["x"]}})"),
       "invalid deck document: manifest page 1 must be an object"},
      {json(R"({"outline":[{}],"slide_object_manifest":{"slides":[{"objects":{}}]}})"),
       "invalid deck document: manifest objects must be an array"},
      {json(R"({"outline":[{}],"slide_object_manifest":{"slides":[{"objects":[3]}]}})"),
       "invalid deck document: manifest object must be an object"},
      {json(R"({"outline":[{"slide_id":"s1"}],"slide_object_manifest":{"slides":[{"objects":[)"
            R"({"role":"title"},{"object_id":"other:title","role":"title"}]}]}})"),
       "invalid deck document: duplicate object ID"},
      {json(R"({"outline":[{"slide_id":"s1"},{"slide_id":"s1"}]})"), "invalid deck document: duplicate slide ID"},
      {json(R"({"outline":[{"slide_id":")" + long_slide + R"(","title":"T"}]})"),
       "invalid deck document: object has no stable ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.text) << c.params.dump();
}

TEST(DeckDocument, NormalisesIdsAndManifest) {
  // No manifest: the builder derives one; pages without stable ids get positional ones.
  auto derived = build(json(R"({"outline":[{"title":"A"},{"slide_id":"Slide 2","title":"B","bullets":["x"]}]})"));
  ASSERT_TRUE(derived) << derived.error().text();
  EXPECT_EQ(derived->outline[0]["slide_id"], "slide-1");
  // "Slide 2" contains a blank and is not stable, so the page gets an id from its position, just
  // like the first page that had none.
  EXPECT_EQ(derived->outline[1]["slide_id"], "slide-2");
  // Object ids are the slide id, a colon and the role, so they follow the repaired slide id and
  // not the one in the params.
  EXPECT_EQ(derived->slide_object_manifest["slides"][1]["objects"][0]["object_id"], "slide-2:title");
  EXPECT_EQ(derived->slide_object_manifest["schema_version"], 1);

  // A "slides" that is not an array derives a manifest too.
  EXPECT_EQ(error_of(json(R"({"outline":[{"title":"A"}],"slide_object_manifest":{"slides":5}})")), "built");

  // An unstable outline id takes the manifest's; foreign and missing object ids are rewritten; kept keys
  // keep their place and new ones are appended.
  auto doc = build(json(R"({"outline":[{"slide_id":"Slide 1"}],"slide_object_manifest":{"schema_version":"1",)"
                        R"("slides":[{"page":9,"slide_id":"s1","objects":[{"object_id":"other:title","role":"title"},)"
                        R"({"kind":"text"},{"object_id":"s1:chart","role":5}]}]}})"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->outline[0]["slide_id"], "s1");
  const Json& slide = doc->slide_object_manifest["slides"][0];
  // The foreign id is rebuilt from its role. The second object has neither id nor role and gets
  // both from its position, counted from 1. The third has a usable id and keeps it, even though
  // its role is a number.
  EXPECT_EQ(oxv::json::compact(slide["objects"]),
            R"([{"object_id":"s1:title","role":"title"},{"kind":"text","object_id":"s1:object-2","role":"object-2"},)"
            R"({"object_id":"s1:chart","role":5}])");
  std::vector<std::string> keys;
  for (auto it = slide.begin(); it != slide.end(); ++it) keys.push_back(it.key());
  // The keys that came in hold their order and slide_index, the one added, goes to the end.
  // Rebuilding the object from scratch would lose this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "slide_id", "objects", "slide_index"}));
  EXPECT_EQ(doc->slide_object_manifest["schema_version"], 1);
  // The version came in as the string "1" and must be stored as an integer. The equality above
  // would also hold for 1.0, so the type is checked separately.
  EXPECT_TRUE(doc->slide_object_manifest["schema_version"].is_number_integer());

  auto projection = doc->projection();
  ASSERT_TRUE(projection);
  // The manifest keeps the unusable role 5, but the projection takes the role from the part of the
  // id after the colon.
  EXPECT_EQ(projection->objects[2].role, "chart");
}

TEST(DeckDocument, DeckIdAgreesWithPythonHashlib) {
  auto python = pptx_test::program("python3", "python3");
  if (!python) return;
  // The derived id hashes the slide id and its object id, each followed by a bar, and keeps the
  // first 24 hex digits. Here that text is "s1|s1:title|". The empty end argument stops Python
  // from adding a newline to the expected value.
  const std::string expected =
      pptx_test::run({"/usr/bin/python3", "-c", "import hashlib;print('deck-'+hashlib.sha256(b's1|s1:title|').hexdigest()[:24],end='')"}).out;
  auto doc = build(one_slide());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->deck_id, expected);

  Json with_identity = one_slide();
  with_identity["semantic_identity"] = json(R"({"deck_id":"deck-abc"})");
  // A stable id already stored in semantic_identity wins over the derived one. With a blank in it,
  // as below, it is passed over without an error and the hash is used again.
  EXPECT_EQ(build(with_identity)->deck_id, "deck-abc");
  with_identity["semantic_identity"]["deck_id"] = "deck abc";
  EXPECT_EQ(build(with_identity)->deck_id, expected);
}

TEST(DeckDocument, StableIdRule) {
  // 160 characters is the longest id allowed, and the row below tries 161. Colon, underscore and
  // hyphen may appear, while a slash, a blank or an empty id is refused.
  EXPECT_TRUE(is_stable_id(std::string(160, 'a')));
  EXPECT_TRUE(is_stable_id("s1:element:hero_2-b"));
  for (const std::string& id : {std::string(161, 'a'), std::string("a/b"), std::string("a b"), std::string()})
    EXPECT_FALSE(is_stable_id(id)) << id;
}

TEST(DeckDocument, DesignContextCarriedMembersAndClamp) {
  Json params = one_slide();
  // A design context that is not an object is discarded, and one is put together from visual_qa
  // and the outline pages instead.
  params["design_context"] = "loose";
  params["visual_qa"] = json(R"({"score":3})");
  // This null tests a difference the document has to keep: a member that is present with null is
  // not the same as one that is absent.
  params["semantic_identity"] = nullptr;
  params["measure"] = json(R"({"w":1})");
  params["outline"][0]["page_type"] = "cover";
  // Only the fit reaches the design context; the prompt is left out of the page entry checked
  // below.
  params["outline"][0]["visual"] = json(R"({"fit":"cover","prompt":"x"})");
  params["outline"].push_back(json(R"({"slide_id":"s2"})"));
  params["outline"].push_back(json(R"({"slide_id":"s3"})"));
  // The manifest has to grow with the outline, or the build stops at the differing slide counts.
  params["slide_object_manifest"]["slides"].push_back(json(R"({"objects":[]})"));
  params["slide_object_manifest"]["slides"].push_back(json(R"({"objects":[]})"));
  auto doc = build(params, 99);
  ASSERT_TRUE(doc) << doc.error().text();
  // Slide 99 is clamped to the last index, 2 for three slides, and not refused.
  EXPECT_EQ(doc->current_slide, 2u);
  ASSERT_TRUE(doc->design_context);
  EXPECT_EQ(oxv::json::compact(*doc->design_context),
            R"({"visual_qa":{"score":3},"pages":[{"slide_id":"s1","page":1,"page_type":"cover","visual":{"fit":"cover"}},)"
            R"({"slide_id":"s2","page":2},{"slide_id":"s3","page":3}]})");
  ASSERT_TRUE(doc->semantic_identity);
  // The optional holds a value and that value is null, whereas design_plan was never given and
  // stays empty.
  EXPECT_TRUE(doc->semantic_identity->is_null());
  EXPECT_FALSE(doc->design_plan);
  EXPECT_TRUE(doc->validation.is_null());

  // Fresh params and projection keep their key orders.
  std::vector<std::string> keys;
  const Json fresh = doc->to_resolved_params();
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  // Members the document does not have are left out, such as design_plan. visual_qa no longer
  // stands at the top level because it now lives inside design_context.
  EXPECT_EQ(keys, (std::vector<std::string>{"outline", "slide_object_manifest", "semantic_identity", "design_context",
                                            "measure"}));
  const Json projected = serialize_office_deck_projection(*doc->projection());
  keys.clear();
  for (auto it = projected.begin(); it != projected.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "deck_id", "revision", "current_slide", "slides", "objects",
                                            "semantic_identity", "design_context", "annotations", "measure",
                                            "validation"}));
  // The index starts at 0 and the page at 1. The missing layout variant becomes an empty string,
  // so the key is present for readers.
  EXPECT_EQ(oxv::json::compact(projected["slides"][0]),
            R"({"slide_id":"s1","slide_index":0,"page":1,"page_type":"cover","layout_variant":"","title":"Q3",)"
            R"("object_ids":["s1:title"]})");
  EXPECT_EQ(projected["revision"], 7);
}

TEST(DeckDocument, ProjectsObjectMembersDefensively) {
  Json params = one_slide();
  // Each member here is missing or of the wrong type, except for the id and one of the edit
  // operations.
  params["slide_object_manifest"]["slides"][0]["objects"].push_back(
      json(R"({"object_id":"s1:body","kind":7,"editable":"true","edit_ops":["set_object_text",5]})"));
  auto doc = build(params);
  ASSERT_TRUE(doc);
  auto projection = doc->projection();
  ASSERT_TRUE(projection);
  // Wrong types fall back to empty values instead of failing the projection: the string "true" is
  // not taken as true, and only the number is removed from the operations. The role comes from the
  // id.
  EXPECT_EQ(oxv::json::compact(serialize_office_deck_projection(*projection)["objects"][1]),
            R"({"object_id":"s1:body","slide_id":"s1","role":"body","kind":"","editable":false,)"
            R"("edit_ops":["set_object_text"],"source_path":""})");
  // The location is the slide's index from 0 and the role. An id on an unknown slide gives
  // nothing.
  EXPECT_EQ(doc->object_location("s1:body"), (std::optional<std::pair<std::size_t, std::string>>{{0, "body"}}));
  EXPECT_FALSE(doc->object_location("s9:body"));
}

TEST(DeckDocument, ValidateMessagesInOrder) {
  auto base = build(one_slide());
  ASSERT_TRUE(base);
  // Each change breaks a sound document in one place. Several also upset a later rule, so the
  // texts fix the order of the checks: an emptied outline is reported as empty and not as a
  // differing count, and an added page without an id is reported as a count.
  struct Case {
    std::function<void(OfficeDeckDocument&)> change;
    std::string text;
  } cases[] = {
      {[](auto& d) { d.schema_version = 3; }, "unsupported schema version 3"},
      {[](auto& d) { d.deck_id = "deck 1"; }, "deck has no stable ID"},
      {[](auto& d) { d.outline.clear(); }, "outline is empty"},
      {[](auto& d) { d.slide_object_manifest["slides"] = 1; }, "manifest slides are unavailable"},
      {[](auto& d) { d.outline.push_back(Json::object()); }, "outline and manifest slide counts differ"},
      {[](auto& d) { d.outline[0]["slide_id"] = "a/b"; }, "page 1 has no stable ID"},
      {[](auto& d) { d.slide_object_manifest["slides"][0]["slide_id"] = "s2"; },
       "manifest page 1 is not bound to its outline page"},
      {[](auto& d) { d.slide_object_manifest["slides"][0]["objects"] = nullptr; }, "manifest objects are unavailable"},
      {[](auto& d) { d.slide_object_manifest["slides"][0]["objects"][0]["object_id"] = 1; }, "object has no stable ID"},
      {[](auto& d) { d.slide_object_manifest["slides"][0]["objects"][0]["object_id"] = "s2:title"; },
       "object s2:title is bound to another slide"},
  };
  for (const auto& c : cases) {
    // The change is made on a copy, or the damage of one case would carry over into the next.
    OfficeDeckDocument doc = *base;
    c.change(doc);
    auto valid = doc.validate();
    ASSERT_FALSE(valid) << c.text;
    // The error holds the bare message and its kind. The words "invalid deck document" seen
    // elsewhere are added by text().
    EXPECT_EQ(valid.error(), (DeckPatchError{DeckPatchErrorKind::InvalidDocument, c.text}));
    // The projection must refuse the same damaged document, so no reader gets a view of it.
    EXPECT_FALSE(doc.projection());
  }
}

TEST(DeckDocument, MergeKeepsKeysInPlaceAndRemovesAbsentOnes) {
  auto doc = build(one_slide());
  ASSERT_TRUE(doc);
  // The target mixes what the document will overwrite, what it no longer has and what it does not
  // know. measure and design_plan are absent from the document and must go, while the unknown
  // object_manifest and zzz must stay.
  Json target = json(R"({"measure":{"old":1},"outline":[],"object_manifest":{"legacy":true},"design_plan":{},"zzz":1})");
  ASSERT_TRUE(doc->merge_into_resolved_params(target));
  std::vector<std::string> keys;
  for (auto it = target.begin(); it != target.end(); ++it) keys.push_back(it.key());
  // outline is filled in where it stood, and the two members that are new to the target are
  // appended after the unknown keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"outline", "object_manifest", "zzz", "slide_object_manifest", "design_context"}));
  Json not_object = Json::array();
  EXPECT_EQ(doc->merge_into_resolved_params(not_object).error().text(),
            "invalid deck document: resolved params must be an object");
  // The refusal comes before any writing, so the array is still empty.
  EXPECT_EQ(not_object, Json::array());

  // Built again from what was merged: the same outline, manifest, deck id and carried members.
  auto again = build(target);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outline, doc->outline);
  EXPECT_EQ(again->slide_object_manifest, doc->slide_object_manifest);
  EXPECT_EQ(again->deck_id, doc->deck_id);
  EXPECT_EQ(again->design_context, doc->design_context);
}

TEST(DeckDocument, ErrorTexts) {
  // text() chooses its prefix by the kind of error and appends the detail unchanged.
  EXPECT_EQ((DeckPatchError{DeckPatchErrorKind::InvalidPatch, "unknown slide s9"}).text(),
            "invalid deck patch: unknown slide s9");
  EXPECT_EQ((DeckPatchError{DeckPatchErrorKind::UnsupportedTarget, "x"}).text(), "unsupported patch target: x");
  EXPECT_EQ((DeckPatchError{DeckPatchErrorKind::ObjectNotFound, "s1:chart"}).text(), "object not found: s1:chart");
}

}  // namespace document_tests
}  // namespace pptx_gen::deck_document
