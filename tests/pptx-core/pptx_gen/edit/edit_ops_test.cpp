// The edit entry and the text, chart, crop and move ops on a deck of the engine: codes, messages and
// details of the failures, which always leave the document byte-identical, and the bytes the ops write.
#include <gtest/gtest.h>

#include "common/zip.h"
#include "edit_test_deck.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/edit/plumbing.h"

namespace {

using edit_test::json;
using pptx_gen::edit::EditEffect;

// One row of a failure table. Both members are JSON text that expect_failures parses before use,
// so spacing inside the literals does not matter, while a missing, extra or different member in
// the error does.
struct Failure {
  std::string op;
  std::string expected;  // the error's JSON
};

// Each op fails with exactly this error and leaves every part as it was.
void expect_failures(const std::vector<Failure>& cases, bool object_binding = false) {
  // The deck is built anew for each case, so the outcome of one op cannot influence the next row.
  // The copy in `before` has to be taken before the op runs, as it is the reference for both
  // comparisons at the end of the loop.
  for (const auto& c : cases) {
    auto doc = edit_test::engine_deck();
    const auto before = doc;
    // `object_binding` is handed straight to the entry point. The tables in this file leave it at
    // false, which is the form where the number in an object id must agree with the slide index.
    auto result = pptx_gen::edit::apply_op_detailed_with_object_binding(doc, json(c.op), object_binding);
    // An ASSERT in a helper returns from the helper only. If an op unexpectedly succeeds, the
    // remaining rows of that table are skipped but the calling test goes on with the code after
    // it.
    ASSERT_FALSE(result) << c.op;
    // Code, message and details are compared as one string. An error that gains or loses `details`
    // therefore fails here even when its code and message are right.
    EXPECT_EQ(oxv::json::compact(result.error().to_json()), oxv::json::compact(json(c.expected))) << c.op;
    EXPECT_EQ(edit_test::changed_parts(before, doc), std::vector<std::string>{}) << c.op;
    // The slide list is a member of its own beside the parts, so it gets its own comparison; a
    // failed op must not have reordered or shortened it.
    EXPECT_EQ(doc.slides, before.slides) << c.op;
  }
}

// The rows fall into three steps. A missing or non-string `op` gives invalid_edit_op. An unmatched
// name, compared with case, gives unsupported_edit_op. After that each op reports its own errors,
// so index -1 is edit_failed for set_title but invalid_slide_index for set_chart_data. The values
// -1, 1.5 and "3" are no index at all, whereas 18446744073709551615 (2^64 - 1) is a valid unsigned
// number and fails only at the slide lookup.
TEST(EditEntry, DispatchAndErrorForms) {
  expect_failures({
      {R"J({"op":5})J", R"J({"code":"invalid_edit_op","message":"op requires `op` field"})J"},
      {R"J({})J", R"J({"code":"invalid_edit_op","message":"op requires `op` field"})J"},
      {R"J({"op":"set_text_runs"})J",
       R"J({"code":"unsupported_edit_op","message":"op `set_text_runs` not supported by direct engine yet","details":{"op":"set_text_runs"}})J"},
      {R"J({"op":"Set_Title","index":0,"text":"x"})J",
       R"J({"code":"unsupported_edit_op","message":"op `Set_Title` not supported by direct engine yet","details":{"op":"Set_Title"}})J"},
      {R"J({"op":"set_title","index":-1,"text":"x"})J", R"J({"code":"edit_failed","message":"op requires numeric `index` (0-based)"})J"},
      {R"J({"op":"set_title","index":1.5,"text":"x"})J", R"J({"code":"edit_failed","message":"op requires numeric `index` (0-based)"})J"},
      {R"J({"op":"set_notes","index":"3","text":"x"})J", R"J({"code":"edit_failed","message":"op requires numeric `index` (0-based)"})J"},
      {R"J({"op":"delete_slide","index":18446744073709551615})J", R"J({"code":"edit_failed","message":"slide 18446744073709551615 not found"})J"},
      {R"J({"op":"set_chart_data","index":-1})J", R"J({"code":"invalid_slide_index","message":"op requires numeric `index` (0-based)"})J"},
      {R"J({"op":"set_title","index":9,"text":"x"})J", R"J({"code":"edit_failed","message":"slide 9 not found"})J"},
      {R"J({"op":"set_title","index":0,"text":3})J", R"J({"code":"edit_failed","message":"op requires string `text`"})J"},
      {R"J({"op":"set_subtitle","index":1,"text":"x"})J",
       R"J({"code":"edit_failed","message":"shape `OXVANTIS_SUBTITLE` not found on slide 1"})J"},
      {R"J({"op":"set_bullets","index":0,"bullets":"a"})J", R"J({"code":"edit_failed","message":"set_bullets requires `bullets` array"})J"},
      {R"J({"op":"set_bullets","index":0,"bullets":["a"]})J", R"J({"code":"edit_failed","message":"OXVANTIS_BODY not found on slide 0"})J"},
  });
  // apply_op is the plain form of the entry: its error is a single string joining code and message
  // with ": ", and the details seen in the table for the same kind of failure are not part of it.
  auto doc = edit_test::engine_deck();
  auto plain = pptx_gen::edit::apply_op(doc, json(R"J({"op":"x"})J"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "unsupported_edit_op: op `x` not supported by direct engine yet");
  // Pins the numeric value of the enumerator. Adding, removing or reordering enumerators ahead of
  // it would shift the number and fail here.
  EXPECT_EQ(static_cast<int>(EditEffect::SlideMoved), 9);
}

// The callback edits a copy, the package of that copy is then checked, and only a copy that passes
// takes the place of the document. Both callbacks report success, so the difference between the
// two halves comes from the check alone.
TEST(EditEntry, RebuildFrameKeepsTheDocumentWhenTheCopyIsBroken) {
  auto doc = edit_test::engine_deck();
  const auto before = doc;
  auto result = pptx_gen::edit::rebuild_on_copy(doc, json(R"J({"op":"rebuild_slide","index":0})J"),
                                                [](pptx_gen::PptxDocument& copy, const oxv::Json&) {
                                                  // Slide 2 still refers to this image through rId2,
                                                  // so its removal leaves a relationship without a
                                                  // target. The op names slide index 0, which shows
                                                  // that the check covers the package and not just the
                                                  // slide being rebuilt.
                                                  copy.remove_part("ppt/media/image1.png");
                                                  copy.replace_part("ppt/slides/slide1.xml", "changed");
                                                  return std::expected<void, pptx_gen::edit::EditError>{};
                                                });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "rebuild_package_invalid");
  // A problem is reported as the relationships part, the relationship id and the resolved target.
  // The replaced slide text is not listed, although "changed" is not XML.
  EXPECT_EQ(oxv::json::compact(result.error().details.value()),
            R"J({"problems":["ppt/slides/_rels/slide2.xml.rels: rId2 -> ppt/media/image1.png (target part missing)"]})J");
  // Neither the removal nor the new slide text may reach the document, since both happened on the
  // copy that was discarded.
  EXPECT_EQ(edit_test::changed_parts(before, doc), std::vector<std::string>{});

  auto ok = pptx_gen::edit::rebuild_on_copy(doc, json(R"J({"op":"rebuild_slide","index":0})J"),
                                            [](pptx_gen::PptxDocument& copy, const oxv::Json&) {
                                              // This text is not XML either, and the rebuild
                                              // succeeds. The check looks at how parts refer to
                                              // each other, so a callback has to answer for the
                                              // markup it writes.
                                              copy.replace_part("ppt/slides/slide1.xml", "rebuilt");
                                              return std::expected<void, pptx_gen::edit::EditError>{};
                                            });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, EditEffect::SlideRebuilt);
  EXPECT_EQ(doc.part_text("ppt/slides/slide1.xml"), "rebuilt");
}

// Without the object binding, the id must name the page at index + 1: index 0 expects `slide-1:`,
// so `slide-2` is a mismatch with object_slide 2, and `slide-abc`, having no number, gives null.
// The largest index has its own error because adding 1 to it would wrap to 0. For a body, blank
// text is refused and a non-string bullet is reported by its 0-based position, 1 for ["a",3]. The
// last row has a matching id, so it gets as far as the missing slide.
TEST(ObjectText, ObjectIdsAndTextMembers) {
  expect_failures({
      {R"J({"op":"set_object_text","index":0,"object_id":"slide-2:title","text":"x"})J",
       R"J({"code":"object_slide_mismatch","message":"object `slide-2:title` is not bound to index 0 (legacy expected slide 1)","details":{"index":0,"expected_object_id_prefix":"slide-1:","object_id":"slide-2:title","object_slide":2}})J"},
      {R"J({"op":"set_object_text","index":0,"object_id":"slide-abc:title","text":"x"})J",
       R"J({"code":"object_slide_mismatch","message":"object `slide-abc:title` is not bound to index 0 (legacy expected slide 1)","details":{"index":0,"expected_object_id_prefix":"slide-1:","object_id":"slide-abc:title","object_slide":null}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:title:x","text":"x"})J",
       R"J({"code":"invalid_object_id","message":"object_id must contain exactly one role separator","details":{"object_id":"slide-2:title:x"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2","text":"x"})J",
       R"J({"code":"invalid_object_id","message":"object_id must use `{stable-slide-id}:title|subtitle|body`","details":{"object_id":"slide-2"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"page-2:title","text":"x"})J",
       R"J({"code":"invalid_object_id","message":"object_id slide identity is invalid","details":{"object_id":"page-2:title"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":")J" + std::string("slide-") + std::string(129, 'a') + R"J(:title","text":"x"})J",
       R"J({"code":"invalid_object_id","message":"object_id slide identity is invalid","details":{"object_id":"slide-)J" + std::string(129, 'a') + R"J(:title"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:chart","text":"x"})J",
       R"J({"code":"object_role_not_text","message":"object role `chart` cannot be edited as text","details":{"object_id":"slide-2:chart","role":"chart"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:caption","text":"x"})J",
       R"J({"code":"unknown_object_role","message":"object role `caption` is not supported by set_object_text","details":{"object_id":"slide-2:caption","role":"caption"}})J"},
      {R"J({"op":"set_object_text","index":18446744073709551615,"object_id":"slide-2:title","text":"x"})J",
       R"J({"code":"invalid_slide_index","message":"slide index cannot be represented as a 1-based page number","details":{"index":18446744073709551615}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":5,"text":"x"})J",
       R"J({"code":"invalid_object_id","message":"set_object_text requires string `object_id`"})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:title","bullets":[]})J",
       R"J({"code":"invalid_object_text","message":"object `slide-2:title` accepts `text`, not `bullets`","details":{"object_id":"slide-2:title","role":"title"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:title"})J",
       R"J({"code":"invalid_object_text","message":"object `slide-2:title` requires string `text`","details":{"object_id":"slide-2:title","role":"title"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","text":"  \n "})J",
       R"J({"code":"invalid_object_text","message":"body requires non-empty string `text` or a `bullets` array","details":{"object_id":"slide-2:body"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","text":7})J",
       R"J({"code":"invalid_object_text","message":"body `text` must be a string","details":{"object_id":"slide-2:body"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","bullets":"a"})J",
       R"J({"code":"invalid_object_text","message":"body `bullets` must be an array of strings","details":{"object_id":"slide-2:body"}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","bullets":["a",3]})J",
       R"J({"code":"invalid_object_text","message":"body `bullets` must contain only strings","details":{"object_id":"slide-2:body","bullet_index":1}})J"},
      {R"J({"op":"set_object_text","index":1,"object_id":"slide-2:subtitle","text":"x"})J",
       R"J({"code":"object_not_found","message":"object `slide-2:subtitle` was not found on slide 2","details":{"index":1,"object_id":"slide-2:subtitle"}})J"},
      {R"J({"op":"set_object_text","index":7,"object_id":"slide-8:title","text":"x"})J",
       R"J({"code":"slide_not_found","message":"slide 7 not found"})J"},
  });
  // With the object binding, any well-formed stable id passes on to the shapes.
  auto doc = edit_test::engine_deck();
  // The table above refuses this id at index 0 as a mismatch. With the flag set it need not
  // contain a page number, and the index alone picks the slide.
  EXPECT_TRUE(pptx_gen::edit::apply_op_detailed_with_object_binding(
      doc, json(R"J({"op":"set_object_text","index":0,"object_id":"slide-abc:title","text":"New"})J"), true));
  auto legacy = edit_test::engine_deck();
  // The page is compared as a number and not as text: `slide-03` reads as 3, which equals index 2
  // + 1, although it does not start with the `slide-3:` prefix.
  EXPECT_TRUE(pptx_gen::edit::apply_op_detailed(
      legacy, json(R"J({"op":"set_object_text","index":2,"object_id":"slide-03:title","text":"New"})J")));
}

// The ops run one after another on the same document, first on slide 1 and then three times on
// slide 2, so each body check sees the result of the edit just before it.
TEST(ObjectText, WritesEscapedTextIntoTheFirstRunAndBulletsIntoTheBody) {
  auto doc = edit_test::engine_deck();
  const auto before = doc;
  auto title = pptx_gen::edit::apply_op_detailed(
      doc, json(R"J({"op":"set_object_text","index":0,"object_id":"slide-1:title","text":"A & B <x> \u0007\"标题\""})J"));
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, EditEffect::TitleSet);
  const std::string xml(*doc.slide_xml(0));
  EXPECT_NE(xml.find("A &amp; B &lt;x&gt; &quot;标题&quot;"), std::string::npos);
  EXPECT_EQ(chart_test::xml_error(xml), "");
  EXPECT_EQ(edit_test::changed_parts(before, doc), std::vector<std::string>{"ppt/slides/slide1.xml"});

  // A body also accepts `text` instead of `bullets`. The lines of the string become the new
  // content, and the old bullets are replaced, not extended.
  auto body = pptx_gen::edit::apply_op_detailed(
      doc, json(R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","text":"  a \n\n b  "})J"));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, EditEffect::BodySet);
  const auto facts = pptx_test::read_slide(*doc.slide_xml(1));
  EXPECT_TRUE(facts.has_text("a") && facts.has_text("b"));
  EXPECT_FALSE(facts.has_text("Old bullet one"));

  // set_bullets is more lenient than set_object_text: the number 3 is skipped and two bullets
  // remain, where the other op refuses the whole list with a bullet_index.
  ASSERT_TRUE(pptx_gen::edit::apply_op(doc, json(R"J({"op":"set_bullets","index":1,"bullets":["x",3,"y"]})J")));
  const std::string bullets(*doc.slide_xml(1));
  EXPECT_EQ(edit_test::count(bullets, R"J(<a:buChar char="•"/>)J"), 2u);
  EXPECT_EQ(chart_test::xml_error(bullets), "");
  // An empty array is a valid way to clear the body. The text body must still hold a paragraph,
  // because the DrawingML schema requires at least one `a:p` in it.
  ASSERT_TRUE(pptx_gen::edit::apply_op(doc, json(R"J({"op":"set_bullets","index":1,"bullets":[]})J")));
  const std::string empty(*doc.slide_xml(1));
  EXPECT_NE(empty.find("<a:p/></p:txBody>"), std::string::npos) << "an empty list keeps one paragraph";
  EXPECT_EQ(chart_test::xml_error(empty), "");
}

TEST(ObjectText, RunsAndDuplicateShapes) {
  const std::string ns = pptx_test::kPmlNs;
  // Builds a title shape in which only the id and the paragraphs vary. Two calls therefore give
  // two shapes of the same name, which is what makes the lookup by name ambiguous.
  auto shape = [](int id, const std::string& body) {
    return R"J(<p:sp><p:nvSpPr><p:cNvPr id=")J" + std::to_string(id) +
           R"J(" name="OXVANTIS_TITLE"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>)J" + body +
           "</p:txBody></p:sp>";
  };
  // The two runs differ on purpose: the first has formatting, the second an attribute on its text
  // element, and a tab stands between them. That makes it visible if an edit rebuilds the
  // paragraph instead of changing just the text.
  const std::string two_runs = R"J(<a:p><a:r><a:rPr b="1"/><a:t>Hello</a:t></a:r><a:tab/><a:r><a:t xml:space="preserve"> World</a:t></a:r></a:p>)J";
  auto doc = edit_test::engine_deck();
  doc.replace_part("ppt/slides/slide1.xml", std::string(pptx_test::kDecl) + "<p:sld " + ns + "><p:cSld><p:spTree>" +
                                                pptx_test::empty_tree() + shape(2, two_runs) + shape(3, two_runs) +
                                                "</p:spTree></p:cSld></p:sld>");
  const auto before = doc;
  // set_object_text needs exactly one shape of the name. With two it writes nothing and lists the
  // ids of both, so that a caller can tell them apart.
  auto ambiguous = pptx_gen::edit::apply_op_detailed(
      doc, json(R"J({"op":"set_object_text","index":0,"object_id":"slide-1:title","text":"New"})J"));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(oxv::json::compact(ambiguous.error().to_json()),
            R"J({"code":"object_ambiguous","message":"object `slide-1:title` matches multiple shapes on slide 1","details":{"index":0,"object_id":"slide-1:title","shape_name":"OXVANTIS_TITLE","shape_count":2,"shape_ids":["2","3"]}})J");
  EXPECT_EQ(edit_test::changed_parts(before, doc), std::vector<std::string>{});

  // The older op on the same slide does not refuse: it takes the first shape of that name and
  // leaves the second alone.
  ASSERT_TRUE(pptx_gen::edit::apply_op(doc, json(R"J({"op":"set_title","index":0,"text":"New"})J")));
  const std::string xml(*doc.slide_xml(0));
  EXPECT_NE(xml.find(R"J(<a:rPr b="1"/><a:t>New</a:t></a:r><a:tab/><a:r><a:t xml:space="preserve"></a:t>)J"), std::string::npos)
      << "the first run takes the text, later runs are emptied, markup stays";
  // Each shape started with one "Hello", two in all. One left means the first shape was rewritten
  // and the second was not; zero would mean that both were.
  EXPECT_EQ(edit_test::count(xml, "Hello"), 1u) << "only the first shape of the name is written";

  // The slide now begins with a document type declaration, and the op stops while parsing it,
  // before any shape can be looked up.
  doc.replace_part("ppt/slides/slide1.xml", std::string(pptx_test::kDecl) + "<!DOCTYPE x><p:sld " + ns + "/>");
  auto invalid = pptx_gen::edit::apply_op_detailed(
      doc, json(R"J({"op":"set_object_text","index":0,"object_id":"slide-1:title","text":"New"})J"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "object_binding_invalid");
  // Only the fixed prefix is compared, since the text after it describes the particular parse
  // failure.
  EXPECT_TRUE(invalid.error().message.starts_with("parse named shape binding: ")) << invalid.error().message;
}

TEST(VisualCrop, RectanglesAndRefusals) {
  // A crop fraction is written in thousandths of a percent, so it is multiplied by 100000: 0.1
  // gives 10000. The second case yields 0.5 and expects 1, so values are rounded and not cut off.
  // The third sums to 50000 + 49999 = 99999, just under the limit of the whole width.
  struct Case {
    std::string crop;
    std::string rect;
  } cases[] = {
      {R"J({"left":0.1,"top":0,"right":0.2,"bottom":0.05})J", R"J(<a:srcRect l="10000" t="0" r="20000" b="5000"/>)J"},
      {R"J({"left":0.000005,"top":0,"right":0,"bottom":0})J", R"J(<a:srcRect l="1" t="0" r="0" b="0"/>)J"},
      {R"J({"left":0.5,"top":0,"right":0.49999,"bottom":0})J", R"J(<a:srcRect l="50000" t="0" r="49999" b="0"/>)J"},
  };
  for (const auto& c : cases) {
    auto doc = edit_test::engine_deck();
    // The crop is spliced in as raw JSON, and the final brace closes the op object around it.
    auto done = pptx_gen::edit::apply_op_detailed(
        doc, json(R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":)J" + c.crop + "}"));
    // GoogleTest evaluates the streamed message only when the assertion fails. That matters here,
    // because error() may not be called on a result that holds a value.
    ASSERT_TRUE(done) << c.crop << done.error().display();
    EXPECT_EQ(*done, EditEffect::VisualCropSet);
    const std::string xml(*doc.slide_xml(1));
    EXPECT_NE(xml.find(c.rect), std::string::npos) << c.crop;
    EXPECT_EQ(chart_test::xml_error(xml), "");
    // A second crop replaces the rectangle rather than adding one.
    ASSERT_TRUE(pptx_gen::edit::apply_op(
        doc, json(R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":0,"top":0,"right":0,"bottom":0}})J")));
    // The second crop is all zeros, and one rectangle is still expected: a zero crop is written
    // out and does not remove the element.
    EXPECT_EQ(edit_test::count(*doc.slide_xml(1), "<a:srcRect"), 1u);
  }
  // Each side may be 0 to 1 inclusive, but opposite sides must add up to less than 1, so left 1
  // with right 0 passes the range check and fails the sum. The rows with an empty crop show the
  // order of the checks: id form, role, page and index are judged before the crop's fields,
  // otherwise these rows would report a missing number.
  expect_failures({
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":-0.1,"top":0,"right":0,"bottom":0}})J",
       R"J({"code":"invalid_visual_crop","message":"crop `left` must be in the range 0..1","details":{"field":"left","value":-0.1}})J"},
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":0,"top":0,"right":0}})J",
       R"J({"code":"invalid_visual_crop","message":"crop requires numeric `bottom` in the range 0..1","details":{"field":"bottom"}})J"},
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":1,"top":0,"right":0,"bottom":0}})J",
       R"J({"code":"invalid_visual_crop","message":"图片左右或上下裁切合计必须小于 100%"})J"},
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":[1]})J",
       R"J({"code":"invalid_visual_crop","message":"set_visual_crop requires object `crop`"})J"},
      {R"J({"op":"set_visual_crop","index":2,"object_id":"slide-3:chart","crop":{}})J",
       R"J({"code":"object_role_mismatch","message":"object `slide-3:chart` is not a visual object","details":{"object_id":"slide-3:chart","expected_role":"visual"}})J"},
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2","crop":{}})J",
       R"J({"code":"invalid_object_id","message":"object_id must use `{stable-slide-id}:visual`","details":{"object_id":"slide-2"}})J"},
      {R"J({"op":"set_visual_crop","index":1,"object_id":"slide-3:visual","crop":{}})J",
       R"J({"code":"object_slide_mismatch","message":"object `slide-3:visual` is not bound to index 1 (legacy expected slide 2)","details":{"index":1,"expected_object_id_prefix":"slide-2:","object_id":"slide-3:visual"}})J"},
      {R"J({"op":"set_visual_crop","index":18446744073709551615,"object_id":"slide-3:visual","crop":{}})J",
       R"J({"code":"invalid_slide_index","message":"slide index cannot be represented as a 1-based page number"})J"},
      {R"J({"op":"set_visual_crop","index":0,"object_id":"slide-1:visual","crop":{"left":0,"top":0,"right":0,"bottom":0}})J",
       R"J({"code":"visual_not_found","message":"当前页面没有可裁切的原生图片对象"})J"},
  });
  // NaN cannot be written in JSON; a value built in memory is refused the same way.
  auto doc = edit_test::engine_deck();
  // The op is valid as parsed, so the value put in on the next line is the only thing that can be
  // refused.
  oxv::Json op = json(R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":0,"top":0,"right":0,"bottom":0}})J");
  // Comparisons such as `< 0` and `> 1` are both false for NaN. A range check made of just those
  // two would let it through to the conversion into an integer.
  op["crop"]["top"] = std::nan("");
  auto nan = pptx_gen::edit::apply_op_detailed(doc, op);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "crop `top` must be in the range 0..1");
}

// Covers a blip that has child elements, in addition to the self-closed form the deck starts with.
// The rectangle has to come after the closing tag, because the schema places `a:srcRect` as a
// sibling following `a:blip`; put right after the opening tag it would land inside the blip.
TEST(VisualCrop, BlipWithChildrenTakesTheRectangleAfterIt) {
  auto doc = edit_test::engine_deck();
  std::string xml(*doc.slide_xml(1));
  // The trailing space keeps the search from stopping at the enclosing `a:blipFill`.
  const std::size_t blip = xml.find("<a:blip ");
  const std::size_t end = xml.find("/>", blip);
  // Swaps the two characters of "/>" for an open tag end, a child and a closing tag, hence the
  // skip of `end + 2`. It relies on the deck's blip being self-closed.
  xml = xml.substr(0, end) + "><a:extLst/></a:blip>" + xml.substr(end + 2);
  doc.replace_part("ppt/slides/slide2.xml", xml);
  ASSERT_TRUE(pptx_gen::edit::apply_op(
      doc, json(R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":0.1,"top":0,"right":0,"bottom":0}})J")));
  EXPECT_NE(doc.slide_xml(1)->find(R"J(<a:extLst/></a:blip><a:srcRect l="10000")J"), std::string::npos);
}

// A chart keeps its data twice, as cached values in the chart part and as cells in the embedded
// workbook that Office opens for editing. The op has to write both, or the old numbers would
// return when someone edits the data.
TEST(ChartData, ReplacesChartAndWorkbookOnce) {
  auto doc = edit_test::engine_deck();
  const auto before = doc;
  const std::string op =
      R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart","chart":{"type":"column","title":"Revenue","categories":["Alpha","Beta"],"series":[{"name":"Actual","values":[7,9]}]}})J";
  auto done = pptx_gen::edit::apply_op_detailed(doc, json(op));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, EditEffect::ChartDataSet);
  // Exactly these two parts change. The relationships and the slide stay as they were, as the
  // chart and its workbook keep their part names.
  EXPECT_EQ(edit_test::changed_parts(before, doc),
            (std::vector<std::string>{"ppt/charts/chart1.xml", "ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx"}));
  EXPECT_NE(doc.part_text("ppt/charts/chart1.xml")->find("Alpha"), std::string::npos);
  const auto once = doc;
  // For this to hold, the workbook must come out byte for byte the same each time. Anything that
  // varies between runs, such as the current time in a zip entry, would make it count as changed.
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(doc, json(op)));
  EXPECT_EQ(edit_test::changed_parts(once, doc), std::vector<std::string>{}) << "the same data twice writes nothing";

  // A workbook relationship with another id and an upper-case extension.
  auto renamed = edit_test::engine_deck();
  std::string rels(*renamed.part_text("ppt/charts/_rels/chart1.xml.rels"));
  // 31 is the length of the old file name, and 9 on the next line that of the `Id="rId1"`
  // attribute. Both must match the searched text if it is ever altered.
  rels.replace(rels.find("Microsoft_Excel_Worksheet1.xlsx"), 31, "Book.XLSX");
  rels.replace(rels.find(R"J(Id="rId1")J"), 9, R"J(Id="rId7")J");
  renamed.replace_part("ppt/charts/_rels/chart1.xml.rels", rels);
  // The stored workbook is not a zip file, and the op still succeeds: it replaces the workbook as
  // a whole and does not need the old one to be readable.
  renamed.replace_part("ppt/embeddings/Book.XLSX", "old");
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(renamed, json(op)));
  // The new chart part must repeat the id found in the relationships file. A fixed rId1 would
  // leave the chart pointing at a relationship that no longer exists.
  EXPECT_NE(renamed.part_text("ppt/charts/chart1.xml")->find(R"J(r:id="rId7")J"), std::string::npos);
  // Zip files start with "PK", so the placeholder was overwritten, under the name and letter case
  // the relationship gives.
  EXPECT_TRUE(renamed.part_bytes("ppt/embeddings/Book.XLSX")->starts_with("PK"));
}

TEST(ChartData, Refusals) {
  // Complete chart data shared by the rows that must fail for another reason, such as the wrong
  // role, a slide without a chart or a missing slide.
  const std::string chart = R"J("chart":{"categories":["A"],"series":[{"name":"S","values":[1]}]})J";
  expect_failures({
      {R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart"})J",
       R"J({"code":"invalid_chart_data","message":"set_chart_data requires object `chart`"})J"},
      {R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart","chart":{"categories":[]}})J",
       R"J({"code":"invalid_chart_data","message":"chart must contain at least one non-empty numeric series and categories"})J"},
      {R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart","chart":)J" + chart_test::shape_samples()[0].json + "}",
       R"J({"code":"shape_chart_requires_rebuild","message":"形状图表不能用 set_chart_data 替换 Office 图表；请在支持的页面使用 rebuild_slide"})J"},
      {R"J({"op":"set_chart_data","index":1,"object_id":"slide-2:chart",)J" + chart + "}",
       R"J({"code":"chart_not_found","message":"slide 2 has no native chart; shape charts require a supported rebuild_slide operation","details":{"index":1}})J"},
      {R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:visual",)J" + chart + "}",
       R"J({"code":"object_role_mismatch","message":"object `slide-3:visual` is not a chart object","details":{"object_id":"slide-3:visual","expected_role":"chart"}})J"},
      {R"J({"op":"set_chart_data","index":9,"object_id":"slide-10:chart",)J" + chart + "}",
       R"J({"code":"slide_not_found","message":"slide 9 not found"})J"},
  });
  const std::string op = R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart",)J" + chart + "}";
  // Ways in which the link from chart to workbook can break. The target `../../../x.xlsx` climbs
  // from ppt/charts to above the package root and is refused as a path, whereas
  // `../embeddings/missing.xlsx` resolves properly to ppt/embeddings/missing.xlsx but names a part
  // that is not there.
  struct Broken {
    std::string rels;  // the chart's relationships, "" to remove them
    std::string expected;
  } broken[] = {
      {"", R"J({"code":"chart_relationships_missing","message":"chart relationships are missing","details":{"chart_part":"ppt/charts/chart1.xml"}})J"},
      {pptx_test::rels_xml({}),
       R"J({"code":"chart_workbook_missing","message":"native chart has no embedded workbook","details":{"chart_part":"ppt/charts/chart1.xml"}})J"},
      {pptx_test::rels_xml({{"officeDocument/2006/relationships/package", "../../../x.xlsx"}}),
       R"J({"code":"chart_workbook_invalid","message":"chart workbook relationship target is invalid","details":{"target":"../../../x.xlsx"}})J"},
      {pptx_test::rels_xml({{"officeDocument/2006/relationships/package", "../embeddings/missing.xlsx"}}),
       R"J({"code":"chart_workbook_invalid","message":"native chart workbook is unavailable","details":{"workbook_part":"ppt/embeddings/missing.xlsx"}})J"},
  };
  for (const auto& b : broken) {
    auto doc = edit_test::engine_deck();
    if (b.rels.empty())
      doc.remove_part("ppt/charts/_rels/chart1.xml.rels");
    else
      doc.replace_part("ppt/charts/_rels/chart1.xml.rels", b.rels);
    // The snapshot is taken after the relationships were altered, so that the test's own change
    // does not show up as a changed part.
    const auto before = doc;
    auto result = pptx_gen::edit::apply_op_detailed(doc, json(op));
    ASSERT_FALSE(result) << b.expected;
    // Here the expected text is not parsed first, unlike in expect_failures. The literals must
    // already be compact, with their members in the order the error writes them.
    EXPECT_EQ(oxv::json::compact(result.error().to_json()), b.expected);
    // The chart data itself is valid, so this also checks that the chart part is not written ahead
    // of finding its workbook unusable.
    EXPECT_EQ(edit_test::changed_parts(before, doc), std::vector<std::string>{});
  }
}

TEST(MoveSlide, MovesAndRefuses) {
  auto doc = edit_test::engine_deck();
  const auto order = doc.slides;
  auto moved = pptx_gen::edit::apply_op_detailed(doc, json(R"J({"op":"move_slide","from_index":0,"to_index":3})J"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, EditEffect::SlideMoved);
  // `to_index` is the slide's position once the move is done: moving 0 to 3 in a deck of four puts
  // it last and shifts the other three forward by one.
  EXPECT_EQ(doc.slides, (std::vector<std::string>{order[1], order[2], order[3], order[0]}));
  // Unknown fields are refused, and a missing index is worded differently from one of the wrong
  // type. The upper bound is exclusive: with four slides, index 4 is out of range although the
  // message reads 0..4.
  expect_failures({
      {R"J({"op":"move_slide","from_index":0,"to_index":2,"note":1})J",
       R"J({"code":"invalid_move_slide","message":"move_slide does not accept `note`","details":{"field":"note","allowed_fields":["op","from_index","to_index"]}})J"},
      {R"J({"op":"move_slide","to_index":2})J",
       R"J({"code":"invalid_move_slide","message":"move_slide requires numeric `from_index` (0-based)","details":{"field":"from_index","expected":"non-negative integer"}})J"},
      {R"J({"op":"move_slide","from_index":0,"to_index":"1"})J",
       R"J({"code":"invalid_move_slide","message":"move_slide `to_index` must be a non-negative integer (0-based)","details":{"field":"to_index","value":"1","expected":"non-negative integer"}})J"},
      {R"J({"op":"move_slide","from_index":4,"to_index":0})J",
       R"J({"code":"slide_index_out_of_range","message":"move_slide indexes must be within 0..4 (got 4 -> 0)","details":{"from_index":4,"to_index":0,"slide_count":4}})J"},
  });
  auto broken = edit_test::engine_deck();
  std::string pres(*broken.part_text("ppt/presentation.xml"));
  // 13 is the length of the closing tag. Without it the presentation part is no longer
  // well-formed, while both indexes are still in range, so the failure comes from the move itself
  // and not from the argument checks.
  pres.erase(pres.find("</p:sldIdLst>"), 13);
  broken.replace_part("ppt/presentation.xml", pres);
  const auto before = broken;
  auto failed = pptx_gen::edit::apply_op_detailed(broken, json(R"J({"op":"move_slide","from_index":0,"to_index":1})J"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "move_slide_failed");
  EXPECT_EQ(edit_test::changed_parts(before, broken), std::vector<std::string>{});
}

}  // namespace
