/*
 * Checks how deck patches are read from JSON and applied to a small three-slide document. A patch
 * passes two gates: read_deck_patch turns JSON into a typed patch or refuses it by shape, and
 * apply_patch then checks it against the document and changes it. The apply helper runs both and
 * folds the outcome into one string, so a test row is just a patch and its expected text. Refused
 * patches must leave the serialized projection as it was, while accepted ones raise the revision
 * and show up in the resolved params.
 */
#include "pptx_gen/deck_document/patch.h"

#include <gtest/gtest.h>

#include <limits>

namespace pptx_gen::deck_document {
namespace patch_tests {

using oxv::Json;

Json json(std::string_view text) { return Json::parse(text); }

// Slides A, B, C: A has title, subtitle, body, visual and notes; B a chart; C nothing.
OfficeDeckDocument three_slides() {
  // The manifest gives only object ids and roles, without slide_id, slide_index or page, so the
  // move test can check those members as values the document filled in. Slide C's visual is the
  // plain string "legacy", which lets a crop patch meet a visual that is not an object.
  const Json params = json(
      R"({"outline":[{"slide_id":"A","title":"Alpha","bullets":["one"]},{"slide_id":"B","title":"Beta"},)"
      R"({"slide_id":"C","title":"Gamma","visual":"legacy"}],"slide_object_manifest":{"schema_version":1,"slides":[)"
      R"({"objects":[{"object_id":"A:title","role":"title"},{"object_id":"A:subtitle","role":"subtitle"},)"
      R"({"object_id":"A:body","role":"body"},{"object_id":"A:visual","role":"visual"},{"object_id":"A:notes","role":"notes"}]},)"
      R"({"objects":[{"object_id":"B:chart","role":"chart"}]},)"
      R"({"objects":[{"object_id":"C:visual","role":"visual"}]}]},"design_context":{"tone":"calm"}})");
  // Revision 0, selected slide 0 (A) and no annotations. The revision and selection checks below
  // count from these values.
  auto doc = OfficeDeckDocument::from_resolved_params(params, 0, 0, {});
  EXPECT_TRUE(doc) << doc.error().text();
  return *doc;
}

// Returns "ok", the apply error as it stands, or the read error behind "read: ". The prefix keeps
// the two gates apart: a patch refused while reading can't pass for one that reached apply_patch
// and was refused there.
std::string apply(OfficeDeckDocument& doc, std::string_view patch) {
  auto read = read_deck_patch(json(patch));
  if (!read) return "read: " + read.error();
  auto done = apply_patch(doc, std::move(*read));
  return done ? "ok" : done.error().text();
}

TEST(DeckPatch, ReadingRefusesBeforeAnyRule) {
  // A null text means that only the refusal is checked, not its wording. The rows cover absent
  // members, a negative and a fractional to_index, a bullet that is a number, and a patch that is
  // an array instead of an object.
  struct Case {
    const char* patch;
    const char* text;
  } cases[] = {
      {R"({"object_id":"A:title"})", "missing field `op`"},
      {R"({"op":"set_object_title"})", nullptr},
      {R"({"op":"set_notes","object_id":"A:notes"})", "missing field `notes`"},
      {R"({"op":"move_slide","slide_id":"A","to_index":-1})", nullptr},
      {R"({"op":"move_slide","slide_id":"A","to_index":1.5})", nullptr},
      {R"({"op":"set_object_text","object_id":"A:body","bullets":[1]})", nullptr},
      {R"(["set_notes"])", nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_deck_patch(json(c.patch));
    ASSERT_FALSE(read) << c.patch;
    if (c.text) {
      EXPECT_EQ(read.error(), c.text);
    }
  }
  // The patch also lacks its object_id, yet the error names the op: an unknown kind is reported
  // before its members are looked at. Only the part of the message that quotes the op is compared.
  EXPECT_NE(read_deck_patch(json(R"({"op":"set_object_title"})")).error().find("unknown variant `set_object_title`"),
            std::string::npos);
  // Null counts as absent; unknown members are ignored.
  auto read = read_deck_patch(json(R"({"op":"add_comment","id":"c1","slide_id":"A","text":"t","object_id":null,"x":1})"));
  ASSERT_TRUE(read) << read.error();
  // The null object_id reads as an empty optional, so the comment belongs to the slide as a whole.
  EXPECT_FALSE(std::get<AddCommentPatch>(*read).object_id);
}

TEST(DeckPatch, RefusalsLeaveTheDocumentUnchanged) {
  auto doc = three_slides();
  // Gives the document a comment c1 before the snapshot, so that the duplicate-id row has
  // something to collide with and a refusal that damaged annotations would show.
  ASSERT_TRUE(apply(doc, R"({"op":"add_comment","id":"c1","slide_id":"A","text":"first"})") == "ok");
  const Json before = serialize_office_deck_projection(*doc.projection());
  // Some rows also fix the order of checks. The first has both an unknown object and no content,
  // and the missing content is what gets reported. "A:visual" exists but has the wrong role, which
  // is a different refusal from "object not found". For move_slide, index 3 is already out of
  // range in a deck of three, so the last valid one is 2.
  struct Case {
    const char* patch;
    const char* text;
  } cases[] = {
      {R"({"op":"set_object_text","object_id":"nope:title"})",
       "invalid deck patch: set_object_text requires text or bullets"},
      {R"({"op":"set_object_text","object_id":"nope:body","bullets":["x"]})", "object not found: nope:body"},
      {R"({"op":"set_object_text","object_id":"A:visual","text":"x"})",
       "unsupported patch target: A:visual is not a text object"},
      {R"({"op":"set_chart_data","object_id":"A:title","chart":{}})",
       "unsupported patch target: A:title is not a chart object"},
      {R"({"op":"replace_visual","object_id":"B:chart","visual":{}})",
       "unsupported patch target: B:chart is not a visual object"},
      {R"({"op":"set_notes","object_id":"s9:notes","notes":"x"})", "object not found: s9:notes"},
      {R"({"op":"set_visual_crop","object_id":"C:visual","crop":{}})", "invalid deck patch: visual must be an object"},
      {R"({"op":"add_comment","id":"c 2","slide_id":"A","text":"x"})", "invalid deck patch: comment id and text are required"},
      {R"({"op":"add_comment","id":"c2","slide_id":"A","text":"   "})", "invalid deck patch: comment id and text are required"},
      {R"({"op":"add_comment","id":"c2","slide_id":"Z","text":"x"})", "invalid deck patch: unknown slide Z"},
      {R"({"op":"add_comment","id":"c2","slide_id":"A","object_id":"B:chart","text":"x"})",
       "invalid deck patch: comment object does not belong to comment slide"},
      {R"({"op":"add_comment","id":"c2","slide_id":"A","object_id":"Z:chart","text":"x"})", "object not found: Z:chart"},
      {R"({"op":"add_comment","id":"c1","slide_id":"A","text":"again"})", "invalid deck patch: comment c1 already exists"},
      {R"({"op":"resolve_comment","id":"c9","resolved":true})", "invalid deck patch: comment c9 does not exist"},
      {R"({"op":"move_slide","slide_id":"A","to_index":3})", "invalid deck patch: slide destination is out of range"},
      {R"({"op":"move_slide","slide_id":"Q","to_index":0})", "invalid deck patch: unknown slide Q"},
  };
  for (const auto& c : cases) {
    // All rows share one document, so comparing with the same snapshot after each patch also
    // catches a change left behind by an earlier row.
    EXPECT_EQ(apply(doc, c.patch), c.text) << c.patch;
    EXPECT_EQ(serialize_office_deck_projection(*doc.projection()), before) << c.patch;
  }
  // A document that fails validation refuses every patch with its own message.
  auto broken = doc;
  // c1 exists in this copy, so the patch itself would be valid. The error can only come from
  // validating the document, which has to happen before the patch takes effect.
  broken.deck_id = "";
  EXPECT_EQ(apply(broken, R"({"op":"resolve_comment","id":"c1","resolved":true})"),
            "invalid deck document: deck has no stable ID");
}

// Rows run in order on one document and build on each other. The crop on A:visual first creates
// {"crop":{"left":0.1}}, replace_visual then swaps the whole object, and the next crop changes
// only the crop member and keeps "asset_id":"img". Likewise, c1 must be added before it can be
// resolved and reopened.
TEST(DeckPatch, EveryKindChangesItsMemberAndRaisesTheRevision) {
  auto doc = three_slides();
  // pointer is a JSON pointer into the resolved params and value the compact JSON expected there.
  // Text for a body is split into lines, trimmed, and blank lines dropped, so "  first\n\n second
  // \r\n" gives ["first","second"]. When both text and bullets are given for a body, bullets win.
  // A title given only bullets becomes an empty string.
  struct Case {
    const char* patch;
    const char* pointer;
    const char* value;
  } cases[] = {
      {R"({"op":"set_object_text","object_id":"A:title","bullets":["x"]})", "/outline/0/title", R"("")"},
      {R"({"op":"set_object_text","object_id":"A:subtitle","text":"Sub"})", "/outline/0/subtitle", R"("Sub")"},
      {R"({"op":"set_object_text","object_id":"A:body","text":"  first\n\n second \r\n"})", "/outline/0/bullets",
       R"(["first","second"])"},
      {R"({"op":"set_object_text","object_id":"A:body","text":"ignored","bullets":["a"]})", "/outline/0/bullets", R"(["a"])"},
      {R"({"op":"set_chart_data","object_id":"B:chart","chart":{"type":"bar"}})", "/outline/1/chart", R"({"type":"bar"})"},
      {R"({"op":"set_visual_crop","object_id":"A:visual","crop":{"left":0.1}})", "/outline/0/visual", R"({"crop":{"left":0.1}})"},
      {R"({"op":"replace_visual","object_id":"A:visual","visual":{"asset_id":"img","crop":1}})", "/outline/0/visual",
       R"({"asset_id":"img","crop":1})"},
      {R"({"op":"set_visual_crop","object_id":"A:visual","crop":{"top":0.2}})", "/outline/0/visual",
       R"({"asset_id":"img","crop":{"top":0.2}})"},
      {R"({"op":"set_notes","object_id":"A:notes","notes":"Say hi"})", "/outline/0/notes", R"("Say hi")"},
      {R"({"op":"add_comment","id":"c1","slide_id":"A","text":" look "})", "/annotations/0",
       R"({"id":"c1","slide_id":"A","object_id":null,"text":" look ","author":"","status":"open"})"},
      {R"({"op":"add_comment","id":"c2","slide_id":"B","object_id":"B:chart","text":"t","author":"Lin"})", "/annotations/1",
       R"({"id":"c2","slide_id":"B","object_id":"B:chart","text":"t","author":"Lin","status":"open"})"},
      {R"({"op":"resolve_comment","id":"c1","resolved":true})", "/annotations/0/status", R"("resolved")"},
      {R"({"op":"resolve_comment","id":"c1","resolved":false})", "/annotations/0/status", R"("open")"},
  };
  std::uint64_t revision = doc.revision;
  for (const auto& c : cases) {
    ASSERT_EQ(apply(doc, c.patch), "ok") << c.patch;
    // An accepted patch adds exactly one, including the one that merely reopens a comment.
    EXPECT_EQ(doc.revision, ++revision);
    const Json params = doc.to_resolved_params();
    // The pointer leads into params, so params has to stay alive until the comparison is done.
    const Json* at = oxv::json::pointer(params, c.pointer);
    ASSERT_TRUE(at) << c.pointer;
    EXPECT_EQ(oxv::json::compact(*at), c.value) << c.patch;
  }
  // The design context came in with a tone, which must outlast all the patches above.
  EXPECT_EQ((*doc.design_context)["tone"], "calm");

  // At the largest 64-bit value the revision stays put instead of wrapping to 0, and the patch is
  // still accepted.
  doc.revision = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(apply(doc, R"({"op":"set_notes","object_id":"A:notes","notes":"x"})"), "ok");
  EXPECT_EQ(doc.revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(DeckPatch, MoveSlideRenumbersAndSelectionFollows) {
  auto doc = three_slides();
  // to_index is the slide's position after the move: taking A out of A,B,C and placing it at 2
  // gives B,C,A.
  ASSERT_EQ(apply(doc, R"({"op":"move_slide","slide_id":"A","to_index":2})"), "ok");
  std::string order;
  for (const auto& page : doc.outline) order += page["slide_id"].get<std::string>();
  EXPECT_EQ(order, "BCA");
  const Json& slides = doc.slide_object_manifest["slides"];
  // The order is held in the outline, the manifest and the design context pages, and all three
  // must agree. Indexes count from 0 and pages from 1, so A ends with slide_index 2 and page 3.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slides[i]["slide_id"], std::string(1, order[i]));
    EXPECT_EQ(slides[i]["slide_index"], i);
    EXPECT_EQ(slides[i]["page"], i + 1);
    EXPECT_EQ((*doc.design_context)["pages"][i]["slide_id"], std::string(1, order[i]));
    EXPECT_EQ((*doc.design_context)["pages"][i]["page"], i + 1);
  }
  // The selection belongs to the slide and not to the position: A was selected at 0 and is still
  // selected at 2. The object lookup has to give the new slide index as well.
  EXPECT_EQ(doc.current_slide, 2u);
  EXPECT_EQ(doc.object_location("A:title")->first, 2u);
  ASSERT_EQ(apply(doc, R"({"op":"move_slide","slide_id":"C","to_index":0})"), "ok");
  // Moving C from 1 to 0 gives C,B,A. A keeps its place, so the selection must not shift with the
  // slides before it.
  EXPECT_EQ(doc.current_slide, 2u);
  EXPECT_EQ(doc.outline[0]["slide_id"], "C");
}

}  // namespace patch_tests
}  // namespace pptx_gen::deck_document
