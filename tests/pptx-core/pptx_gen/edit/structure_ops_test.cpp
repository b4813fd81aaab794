// Package upkeep, speaker notes and slide insertion and deletion: the parts, relationships, list entries
// and content types they write, numbering at the top of its range, and the texts of their failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "edit_test_deck.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/edit/plumbing.h"

namespace {

using edit_test::json;
namespace edit = pptx_gen::edit;

// Puts the elements between the XML declaration and the closing tag as they are, so a caller can
// also pass none and get an empty list with separate opening and closing tags.
std::string rels_with(const std::string& elements) {
  return std::string(pptx_test::kDecl) + R"J(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)J" +
         elements + "</Relationships>";
}

// Expands the short kind into the full relationship type through rel_type. Nothing is escaped, so
// ids and targets must already be valid inside an XML attribute.
std::string rel(const std::string& id, const std::string& kind, const std::string& target) {
  return fmt::format(R"J(<Relationship Id="{}" Type="{}" Target="{}"/>)J", id, edit::rel_type(kind), target);
}

TEST(Plumbing, NamesIdsAndTags) {
  pptx_gen::PptxDocument doc;
  // Numbers 1 and 3 are taken, so the name search has a gap to find. It gives image2 and not
  // image4: part names fill gaps, unlike the relationship Ids below, which go on from the largest.
  doc.replace_part("ppt/media/image1.png", "");
  doc.replace_part("ppt/media/image3.png", "");
  EXPECT_EQ(edit::unique_part_name(doc, "ppt/media/image", ".png"), "ppt/media/image2.png");
  // Pins the length of the constant, so an accidental edit of the empty relationships text is
  // noticed.
  EXPECT_EQ(edit::kEmptyRels.size(), 156u);

  // In the first row the Ids are 1, 7 and rIdNotes. The last has no number and is passed over, so
  // the next is 7 + 1 = rId8. In the last row 4294967295 is the largest 32-bit unsigned value, and
  // adding one would wrap round.
  struct Case {
    std::string rels;
    std::string id;
  } cases[] = {
      {rels_with(rel("rId1", "slide", "a.xml") + rel("rId7", "slide", "b.xml") + rel("rIdNotes", "slide", "c.xml")), "rId8"},
      {rels_with(""), "rId1"},
      {std::string(edit::kEmptyRels), "rId1"},
      {R"J(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)J", "rId1"},
      // At the top of the range the smallest free number is taken instead of repeating the largest.
      {rels_with(rel("rId1", "slide", "a.xml") + rel("rId4294967295", "slide", "b.xml")), "rId2"},
  };
  for (const auto& c : cases) {
    auto up = edit::upsert_relationship(c.rels, "notesMaster", edit::rel_type("notesMaster"), "notesMasters/n1.xml");
    ASSERT_TRUE(up) << c.rels;
    EXPECT_EQ(up->id, c.id) << c.rels;
    // The new entry must be the last one before the closing tag. For the row with a self-closing
    // Relationships element, this also shows that the element was opened up to take a child.
    EXPECT_NE(up->rels.find(R"J(Target="notesMasters/n1.xml"/></Relationships>)J"), std::string::npos) << up->rels;
  }
  // When an entry of the wanted type exists, its target is replaced and its Id kept, so references
  // to rId3 elsewhere in the package stay valid.
  const std::string with_master = rels_with(rel("rId3", "notesMaster", "elsewhere.xml"));
  auto retarget = edit::upsert_relationship(with_master, "notesMaster", edit::rel_type("notesMaster"), "a&b.xml");
  ASSERT_TRUE(retarget);
  EXPECT_EQ(retarget->id, "rId3");
  // The space in the pattern keeps the enclosing Relationships element out of the count.
  EXPECT_EQ(edit_test::count(retarget->rels, "<Relationship "), 1u);
  EXPECT_NE(retarget->rels.find(R"J(Target="a&amp;b.xml")J"), std::string::npos);
  // The two failures are told apart: an element cut off before its end is malformed, while a
  // complete document without the expected root has no closing tag to insert before.
  EXPECT_EQ(edit::upsert_relationship("<Relationship Id", "x", "x", "y").error(), "malformed Relationship element");
  EXPECT_EQ(edit::upsert_relationship("<Root/>", "x", "x", "y").error(), "missing closing tag for Relationships");

  // Takes both parts by their full names in the package and works out the relative target itself.
  auto first = edit::relate_parts(rels_with(""), "ppt/slides/slide1.xml", "notesSlide", edit::rel_type("notesSlide"),
                                  "ppt/notesSlides/notesSlide1.xml");
  ASSERT_TRUE(first);
  auto again = edit::relate_parts(first->rels, "ppt/slides/slide1.xml", "notesSlide", edit::rel_type("notesSlide"),
                                  "ppt/notesSlides/notesSlide1.xml");
  ASSERT_TRUE(again);
  // Relating the same two parts again gives back the same text and Id, so callers can repeat the
  // step without piling up entries.
  EXPECT_EQ(again->rels, first->rels);
  EXPECT_EQ(again->id, first->id);

  // The value is replaced in place and the self-closing end survives. The next line covers the
  // other path, where the attribute is missing and is added before the closing bracket with its
  // value escaped.
  EXPECT_EQ(edit::set_tag_attribute(R"J(<p:notesMasterId r:id="rId9"/>)J", "r:id", "rId2"), R"J(<p:notesMasterId r:id="rId2"/>)J");
  EXPECT_EQ(edit::set_tag_attribute("<a:off>", "x", "<1>"), R"J(<a:off x="&lt;1&gt;">)J");
}

TEST(Plumbing, ContentTypesAndOrphans) {
  auto doc = edit_test::engine_deck();
  // The two calls name the same part once with and once without the leading slash. Both must reach
  // the existing entry, so one Override remains and the later type wins.
  ASSERT_TRUE(edit::upsert_content_type_override(doc, "/ppt/slides/slide2.xml", "x/y"));
  ASSERT_TRUE(edit::upsert_content_type_override(doc, "ppt/slides/slide2.xml", "x/z"));
  std::string types(*doc.part_text("[Content_Types].xml"));
  EXPECT_EQ(edit_test::count(types, R"J(PartName="/ppt/slides/slide2.xml")J"), 1u);
  EXPECT_NE(types.find(R"J(<Override PartName="/ppt/slides/slide2.xml" ContentType="x/z"/>)J"), std::string::npos);
  // Extensions are matched without regard to case: "PNG" finds the deck's png entry, changes its
  // type and leaves one entry in lower case.
  ASSERT_TRUE(edit::ensure_content_type_default(doc, "PNG", "image/x-png"));
  types = *doc.part_text("[Content_Types].xml");
  EXPECT_EQ(edit_test::count(types, R"J(Extension="png")J"), 1u);
  EXPECT_NE(types.find(R"J(<Default Extension="png" ContentType="image/x-png"/>)J"), std::string::npos);

  // The picture stays while another slide uses it; the chart goes with its workbook and both Overrides.
  doc.replace_part("ppt/slides/_rels/slide4.xml.rels", rels_with(rel("rId1", "image", "../media/image1.png")));
  // Slide 4 was given a link to the picture first, so dropping slide 2's relationships leaves one
  // user of image1 and the removal below has to decline.
  doc.remove_part("ppt/slides/_rels/slide2.xml.rels");
  // Succeeds although the part stays: a part still in use is no error, so callers can offer each
  // part of a removed slide without checking first.
  ASSERT_TRUE(edit::remove_orphaned_part(doc, "ppt/media/image1.png"));
  EXPECT_TRUE(doc.parts.contains("ppt/media/image1.png"));
  // Takes away the relationships that led to the chart, which makes it an orphan.
  doc.remove_part("ppt/slides/_rels/slide3.xml.rels");
  ASSERT_TRUE(edit::remove_orphaned_part(doc, "ppt/charts/chart1.xml"));
  EXPECT_FALSE(doc.parts.contains("ppt/charts/chart1.xml"));
  EXPECT_FALSE(doc.parts.contains("ppt/charts/_rels/chart1.xml.rels"));
  // The workbook was reached only through the chart's relationships, so the cleanup has to read
  // those before it removes them and then go on to their targets.
  EXPECT_FALSE(doc.parts.contains("ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx"));
  EXPECT_EQ(doc.part_text("[Content_Types].xml")->find("chart1.xml"), std::string::npos);

  // Three kinds of target: one that exists, one that is missing, and one that climbs out of the
  // package. From ppt/slides two steps up reach the root, so the third ".." has nowhere to go.
  doc.replace_part("ppt/slides/_rels/slide1.xml.rels",
                   rels_with(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") + rel("rId2", "image", "../media/gone.png") +
                             rel("rId3", "image", "../../../x.png")));
  // The bytes 0xff and 0xfe do not occur in valid UTF-8. The part is listed as a problem of its
  // own and does not stop the check of the others.
  doc.replace_part("ppt/slides/_rels/slide2.xml.rels", "\xff\xfe");
  // The comparison includes the order: by part name first, then in the order of the entries within
  // the part.
  EXPECT_EQ(edit::dangling_relationship_problems(doc),
            (std::vector<std::string>{"ppt/slides/_rels/slide1.xml.rels: rId2 -> ppt/media/gone.png (target part missing)",
                                      "ppt/slides/_rels/slide1.xml.rels: rId3 -> ../../../x.png (target is invalid)",
                                      "ppt/slides/_rels/slide2.xml.rels: relationships part is not UTF-8"}));
}

TEST(Notes, FirstCallBuildsTheNotesStructure) {
  auto doc = edit_test::engine_deck();
  const auto before = doc;
  // The text mixes a CRLF and a lone CR, each of which ends one line, so it gives three lines:
  // "a", "b" and the rest. Markup characters and Han text stand together in the last one.
  auto done = edit::apply_op_detailed(doc, json(R"J({"op":"set_notes","index":1,"text":"a\r\nb\rc <&> 注释"})J"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, edit::EditEffect::NotesSet);
  // The full list of what a first call touches: the notes slide and the notes master with their
  // relationships, the slide's own relationships, and the three places that register the new
  // parts. Slide content and theme are not in it.
  EXPECT_EQ(edit_test::changed_parts(before, doc),
            (std::vector<std::string>{"[Content_Types].xml", "ppt/_rels/presentation.xml.rels",
                                      "ppt/notesMasters/_rels/notesMaster1.xml.rels", "ppt/notesMasters/notesMaster1.xml",
                                      "ppt/notesSlides/_rels/notesSlide1.xml.rels", "ppt/notesSlides/notesSlide1.xml",
                                      "ppt/presentation.xml", "ppt/slides/_rels/slide2.xml.rels"}));
  const std::string pres(*doc.part_text("ppt/presentation.xml"));
  // The list must stand directly after the slide master list, because the schema fixes the order
  // of the children of p:presentation. rId7 follows the largest number already used in the
  // presentation's relationships.
  EXPECT_NE(pres.find("</p:sldMasterIdLst><p:notesMasterIdLst><p:notesMasterId r:id=\"rId7\"/></p:notesMasterIdLst>"),
            std::string::npos)
      << pres;
  EXPECT_NE(doc.part_text("ppt/_rels/presentation.xml.rels")->find(R"J(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesMaster" Target="notesMasters/notesMaster1.xml"/>)J"),
            std::string::npos);
  // The master needs a theme of its own to refer to. The target is relative to ppt/notesMasters,
  // hence the single step up.
  EXPECT_NE(doc.part_text("ppt/notesMasters/_rels/notesMaster1.xml.rels")->find(R"J(Target="../theme/theme1.xml")J"), std::string::npos);
  const std::string notes(*doc.part_text("ppt/notesSlides/notesSlide1.xml"));
  // One paragraph for each line; counting the CR and LF of a pair separately would give four.
  EXPECT_EQ(edit_test::count(notes, "<a:p>"), 3u);
  // The Latin letter and the Han words are runs of their own languages.
  EXPECT_NE(notes.find(R"(<a:t xml:space="preserve">c &lt;&amp;&gt; </a:t>)"), std::string::npos) << notes;
  EXPECT_NE(notes.find(R"(<a:rPr lang="zh-CN" altLang="en-US" spc="0"><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/></a:rPr><a:t>注释</a:t>)"), std::string::npos) << notes;
  EXPECT_EQ(chart_test::xml_error(notes), "");
  EXPECT_EQ(chart_test::xml_error(*doc.part_text("ppt/notesMasters/notesMaster1.xml")), "");
  // The link goes both ways: the slide points to its notes and the notes point back to slide 2,
  // which is what index 1 means.
  EXPECT_NE(doc.part_text("ppt/notesSlides/_rels/notesSlide1.xml.rels")->find("../slides/slide2.xml"), std::string::npos);
  const std::string types(*doc.part_text("[Content_Types].xml"));
  EXPECT_NE(types.find(R"J(<Override PartName="/ppt/notesSlides/notesSlide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml"/>)J"), std::string::npos);
  EXPECT_NE(types.find(R"J(<Override PartName="/ppt/notesMasters/notesMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.notesMaster+xml"/>)J"), std::string::npos);
  EXPECT_TRUE(edit::dangling_relationship_problems(doc).empty());

  // Baseline for the second call, which must find the master and its list entry in place and write
  // neither again.
  const auto once = doc;
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":2,"text":"second"})J")));
  EXPECT_TRUE(doc.parts.contains("ppt/notesSlides/notesSlide2.xml"));
  EXPECT_FALSE(doc.parts.contains("ppt/notesMasters/notesMaster2.xml"));
  // Byte equality here shows that no second list entry was added and that the existing one was not
  // rewritten.
  EXPECT_EQ(*doc.part_text("ppt/presentation.xml"), *once.part_text("ppt/presentation.xml"));

  const std::string slide_rels(*doc.part_text("ppt/slides/_rels/slide2.xml.rels"));
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":1,"text":"changed"})J")));
  // Setting notes a second time edits the existing notes slide in place, so the slide's
  // relationships need no change at all.
  EXPECT_EQ(*doc.part_text("ppt/slides/_rels/slide2.xml.rels"), slide_rels) << "the notes relationship keeps its Id";
  EXPECT_NE(doc.part_text("ppt/notesSlides/notesSlide1.xml")->find("<a:t>changed</a:t>"), std::string::npos);
}

TEST(Notes, TextBodyLines) {
  // Some rows in words: empty text still gives one paragraph; a final line break adds an empty
  // one; a space, tab, ideographic space or no-break space at either end needs xml:space; and the
  // bell character is dropped because XML 1.0 does not allow it. Hebrew lines run right to left
  // and split into runs by script.
  struct Case {
    std::string text;
    std::string body;
  } cases[] = {
      {"", R"J(<a:p><a:endParaRPr lang="zh-CN" altLang="en-US"/></a:p>)J"},
      {"a\n", R"J(<a:t>a</a:t></a:r><a:endParaRPr lang="zh-CN" altLang="en-US"/></a:p><a:p><a:endParaRPr lang="zh-CN" altLang="en-US"/></a:p>)J"},
      {" lead", R"J(<a:t xml:space="preserve"> lead</a:t>)J"},
      {"tail\u3000", "<a:t xml:space=\"preserve\">tail\u3000</a:t>"},
      {"\t缩进", "<a:t xml:space=\"preserve\">\t缩进</a:t>"},
      {"结尾 ", "<a:t xml:space=\"preserve\">结尾 </a:t>"},
      {"\u00a0nbsp", "<a:t xml:space=\"preserve\">\u00a0nbsp</a:t>"},
      {"中文", "<a:t>中文</a:t>"},
      {"bell\x07", "<a:t>bell</a:t>"},
      {"q\"'", "<a:t>q&quot;&apos;</a:t>"},
      // Each line in its own language and direction.
      {"Thank you", R"J(<a:p><a:r><a:rPr lang="en-US" altLang="en-US" spc="0">)J"},
      {"中文\nתודה רבה Team",
       R"J(<a:t>中文</a:t></a:r><a:endParaRPr lang="zh-CN" altLang="en-US"/></a:p><a:p><a:pPr algn="r" rtl="1"/><a:r><a:rPr lang="he-IL" altLang="en-US" spc="0"><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/><a:cs typeface="Noto Sans Hebrew"/></a:rPr><a:t xml:space="preserve">תודה רבה </a:t></a:r><a:r><a:rPr lang="en-US" altLang="en-US" spc="0"><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/></a:rPr><a:t>Team</a:t>)J"},
  };
  for (const auto& c : cases) {
    const std::string body = edit::notes_text_body(c.text);
    EXPECT_NE(body.find(c.body), std::string::npos) << c.text << "\n" << body;
    // The body is a fragment that uses the a and p prefixes without declaring them, so the wrapper
    // declares both; otherwise the parser would reject it for the prefixes alone.
    EXPECT_EQ(chart_test::xml_error("<r xmlns:a=\"a\" xmlns:p=\"p\">" + body + "</r>"), "") << c.text;
  }
}

TEST(Notes, ForeignNotesSlidesMastersAndThemes) {
  const std::string ns = pptx_test::kPmlNs;
  // Links the first slide to a notes slide the engine did not write. Number 9 and rId5 are unlike
  // what a fresh call would choose, so a test can tell an edited notes slide from a newly made
  // one.
  auto with_notes = [&](const std::string& tree) {
    auto doc = edit_test::engine_deck();
    doc.replace_part("ppt/notesSlides/notesSlide9.xml",
                     std::string(pptx_test::kDecl) + "<p:notes " + ns + "><p:cSld><p:spTree>" + tree + "</p:spTree></p:cSld></p:notes>");
    doc.replace_part("ppt/slides/_rels/slide1.xml.rels",
                     rels_with(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                               rel("rId5", "notesSlide", "../notesSlides/notesSlide9.xml")));
    return doc;
  };
  // A placeholder of another type that must survive untouched. Its id is the largest 32-bit
  // unsigned value, so the next id cannot be found by adding one.
  const std::string other = R"J(<p:sp><p:nvSpPr><p:cNvPr id="4294967295" name="Other" descr="kept"/><p:cNvSpPr/><p:nvPr><p:ph type="sldImg"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)J";
  const std::string body_ph = R"J(<p:sp><p:nvSpPr><p:cNvPr id="5" name="Body"/><p:cNvSpPr/><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>old</a:t></a:r></a:p></p:txBody></p:sp>)J";
  auto doc = with_notes(other + body_ph);
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"new"})J")));
  std::string notes(*doc.part_text("ppt/notesSlides/notesSlide9.xml"));
  // The neighbouring shape is compared as a whole string, so even a reordered attribute in it
  // would fail.
  EXPECT_NE(notes.find(other), std::string::npos);
  EXPECT_EQ(notes.find("old"), std::string::npos);
  // The text is replaced inside the existing body placeholder, which keeps its id and name.
  EXPECT_NE(notes.find(R"J(<p:cNvPr id="5" name="Body"/>)J"), std::string::npos);
  EXPECT_NE(doc.part_text("ppt/slides/_rels/slide1.xml.rels")->find(R"J(Id="rId5")J"), std::string::npos);

  // Without a body placeholder one is added; ids at the top of their range give the smallest free one.
  doc = with_notes(other);
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"new"})J")));
  notes = *doc.part_text("ppt/notesSlides/notesSlide9.xml");
  // 4294967295 is taken and nothing follows it, so the search starts from the bottom and finds 1.
  // The 2 in the name is fixed text and does not follow the id.
  EXPECT_NE(notes.find(R"J(<p:cNvPr id="1" name="Notes Placeholder 2"/>)J"), std::string::npos) << notes;

  doc = with_notes("");
  // No shape tree at all, so there is nowhere to put a placeholder. An empty tree, by contrast, is
  // accepted elsewhere in these tests.
  doc.replace_part("ppt/notesSlides/notesSlide9.xml", "<p:notes/>");
  auto failed = edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"new"})J"));
  // apply_op reports one string: the error code, a colon and the message.
  EXPECT_EQ(failed.error(), "edit_failed: notes slide has no spTree");
  // The master is written before the notes slide is read, and a failure does not take it back. A
  // caller that needs all or nothing has to work on a copy.
  EXPECT_TRUE(doc.parts.contains("ppt/notesMasters/notesMaster1.xml")) << "the master written before the failure stays";

  // A theme relationship to a missing part falls back to the first theme part; no theme at all fails.
  doc = edit_test::engine_deck();
  // Only the name changes: the theme moves to theme0, while the slide master's relationship still
  // points to theme1, which is then removed.
  doc.replace_part("ppt/theme/theme0.xml", std::string(*doc.part_text("ppt/theme/theme1.xml")));
  doc.remove_part("ppt/theme/theme1.xml");
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"x"})J")));
  EXPECT_NE(doc.part_text("ppt/notesMasters/_rels/notesMaster1.xml.rels")->find("../theme/theme0.xml"), std::string::npos);
  doc = edit_test::engine_deck();
  doc.remove_part("ppt/theme/theme1.xml");
  EXPECT_EQ(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"x"})J")).error(),
            "edit_failed: cannot create notesMaster: presentation has no internal theme");

  // A listed master with another r:id is re-pointed at the relationship's Id.
  doc = edit_test::engine_deck();
  std::string pres(*doc.part_text("ppt/presentation.xml"));
  // Id rId99 has no relationship behind it, as if the list had been left over from another state
  // of the file.
  pres.insert(pres.find("<p:sldIdLst"), R"J(<p:notesMasterIdLst><p:notesMasterId r:id="rId99"/></p:notesMasterIdLst>)J");
  doc.replace_part("ppt/presentation.xml", pres);
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"x"})J")));
  // The expected text spans the whole list, so it also shows that the old entry was corrected and
  // no second one put beside it.
  EXPECT_NE(doc.part_text("ppt/presentation.xml")->find(R"J(<p:notesMasterIdLst><p:notesMasterId r:id="rId7"/></p:notesMasterIdLst>)J"),
            std::string::npos);

  // Each row breaks a fresh deck in one way and names the text that results. The first is about
  // registering the master, which needs the presentation's relationships before anything can be
  // added to them.
  struct Refusal {
    std::function<void(pptx_gen::PptxDocument&)> change;
    std::string error;
  } refusals[] = {
      {[](auto& d) { d.remove_part("ppt/_rels/presentation.xml.rels"); }, "edit_failed: presentation rels missing"},
      {[](auto& d) {
         std::string p(*d.part_text("ppt/presentation.xml"));
         // Inserts an opening tag without its end, so the list is found but its extent cannot be
         // determined.
         p.insert(p.find("<p:sldIdLst"), "<p:notesMasterIdLst>");
         d.replace_part("ppt/presentation.xml", p);
       },
       "edit_failed: notesMasterIdLst is not closed"},
      {[](auto& d) {
         // From ppt/slides this target climbs above the package root, so it cannot be resolved to
         // a part name; the message repeats it as written.
         d.replace_part("ppt/slides/_rels/slide1.xml.rels", rels_with(rel("rId2", "notesSlide", "../../../n.xml")));
       },
       "edit_failed: invalid notesSlide target `../../../n.xml`"},
      {[](auto& d) { d.replace_part("ppt/slides/_rels/slide1.xml.rels", "\xff"); },
       "edit_failed: ppt/slides/_rels/slide1.xml.rels: relationships part is not UTF-8"},
      {[](auto& d) { d.replace_part("ppt/presentation.xml", "<p:presentation/>"); },
       "edit_failed: cannot place notesMasterIdLst in presentation.xml"},
  };
  for (const auto& r : refusals) {
    auto d = edit_test::engine_deck();
    r.change(d);
    EXPECT_EQ(edit::apply_op(d, json(R"J({"op":"set_notes","index":0,"text":"x"})J")).error(), r.error);
  }
}

// Notes for several slides at once write what set_notes on each in turn writes, also on a deck whose
// notes structure is partly there already, and stop at the same first failure with the same text.
// Content type overrides upserted together read as upserted one after another: present parts re-typed
// in place, new ones appended in order, a part named twice seeing its own first override.
TEST(Plumbing, ContentTypeOverridesAtOnceAsOneByOne) {
  using Entries = std::vector<std::pair<std::string, std::string_view>>;
  // The first list mixes a new part, one already typed and a name that needs escaping. In the
  // second, slide1 ends as x/d and added.xml as x/c, because the later entry wins. The empty list
  // must leave the text as it is.
  const Entries cases[] = {
      {{"ppt/notesSlides/notesSlide1.xml", "x/n"}, {"/ppt/slides/slide2.xml", "x/y"}, {"ppt/new & odd.xml", "x/<z>"}},
      {{"ppt/slides/slide1.xml", "x/a"}, {"ppt/added.xml", "x/b"}, {"/ppt/added.xml", "x/c"}, {"ppt/slides/slide1.xml", "x/d"}},
      {},
  };
  for (const auto& entries : cases) {
    auto one_by_one = edit_test::engine_deck();
    // Both variants start from the same deck, so a difference in the result can only come from how
    // the overrides were applied.
    auto at_once = one_by_one;
    for (const auto& [part, type] : entries) ASSERT_TRUE(edit::upsert_content_type_override(one_by_one, part, type));
    ASSERT_TRUE(edit::upsert_content_type_overrides(at_once, entries));
    // Equal text, not just equal entries, so the position of each Override counts as well.
    EXPECT_EQ(*at_once.part_text("[Content_Types].xml"), *one_by_one.part_text("[Content_Types].xml"));
  }
}

TEST(Notes, SeveralSlidesAtOnceAsOneByOne) {
  using Notes = std::vector<std::pair<std::size_t, std::string>>;
  // A deck with part of the structure in place: slide 2 has a notes slide with an empty shape
  // tree, and the master list holds an Id without a relationship. The batch has to repair and
  // reuse these as the single calls do.
  auto foreign = [] {
    auto doc = edit_test::engine_deck();
    doc.replace_part("ppt/notesSlides/notesSlide9.xml",
                     std::string(pptx_test::kDecl) + "<p:notes " + pptx_test::kPmlNs + "><p:cSld><p:spTree></p:spTree></p:cSld></p:notes>");
    doc.replace_part("ppt/slides/_rels/slide2.xml.rels",
                     rels_with(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                               rel("rId4", "notesSlide", "../notesSlides/notesSlide9.xml")));
    std::string pres(*doc.part_text("ppt/presentation.xml"));
    pres.insert(pres.find("<p:sldIdLst"), R"J(<p:notesMasterIdLst><p:notesMasterId r:id="rId99"/></p:notesMasterIdLst>)J");
    doc.replace_part("ppt/presentation.xml", pres);
    return doc;
  };
  // In the first row slide index 2 comes first and so gets the first notes slide, and index 0
  // appears twice, so its later text replaces the earlier. In the third row index 7 fails on a
  // four-slide deck after index 1 was written and before index 2 is reached.
  struct Case {
    const char* label;
    pptx_gen::PptxDocument doc;
    Notes notes;
    std::string error;
  } cases[] = {
      {"fresh deck, out of order and twice", edit_test::engine_deck(), {{2, "c"}, {0, " a\r\nb "}, {3, "d"}, {0, "again"}}, ""},
      {"notes slide and master list already there", foreign(), {{0, "a"}, {1, "b <&>"}, {3, "d"}}, ""},
      {"a slide past the last", edit_test::engine_deck(), {{1, "b"}, {7, "x"}, {2, "c"}}, "slide 7 not found"},
      {"no place for the master list", [] {
         auto doc = edit_test::engine_deck();
         doc.replace_part("ppt/presentation.xml", "<p:presentation/>");
         return doc;
       }(), {{1, "b"}}, "cannot place notesMasterIdLst in presentation.xml"},
  };
  for (auto& c : cases) {
    auto one_by_one = c.doc;
    std::string error;
    // Stops at the first failure, since the batch is expected to stop there too; going on would
    // write notes that the batch does not have.
    for (const auto& [index, text] : c.notes) {
      auto set = edit::apply_op(one_by_one, oxv::Json{{"op", "set_notes"}, {"index", index}, {"text", text}});
      if (!set) {
        error = set.error();
        break;
      }
    }
    // Checks the reference run itself first, so that the two variants cannot agree on a wrong
    // error. Only apply_op puts the code in front of the message.
    ASSERT_EQ(error, c.error.empty() ? "" : "edit_failed: " + c.error) << c.label;
    auto at_once = c.doc;
    auto set = edit::set_notes_of_slides(at_once, c.notes);
    EXPECT_EQ(set ? "" : set.error(), c.error) << c.label;
    // Names the parts that differ, which is easier to read than the full comparison below. It also
    // runs for the failing rows, where the notes written before the failure must match.
    EXPECT_EQ(edit_test::changed_parts(one_by_one, at_once), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(at_once.parts, one_by_one.parts) << c.label;
  }
}

TEST(Slides, AddPlacesNamesAndNumbers) {
  // Index 0 puts the slide in front; 99 lies past the end and is cut back to the last place;
  // "null" stands for leaving the key out, which appends. A four-slide deck thus gives position 4
  // for the last two.
  for (auto [at, position] : {std::pair<const char*, std::size_t>{"0", 0}, {"99", 4}, {"null", 4}}) {
    auto doc = edit_test::engine_deck();
    const std::string op = std::string(R"J({"op":"add_slide","title":"Added <slide>","bullets":["one",2,"two"]})J");
    oxv::Json value = json(op);
    if (std::string_view(at) != "null") value["at"] = std::stoi(at);
    auto done = edit::apply_op_detailed(doc, value);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, edit::EditEffect::SlideAdded);
    ASSERT_EQ(doc.slides.size(), 5u);
    // The name is the next free one, slide5, wherever the slide is placed. The order of the slides
    // comes from the list and not from the part numbers.
    EXPECT_EQ(doc.slides[position], "ppt/slides/slide5.xml") << at;
    const auto facts = pptx_test::read_slide(*doc.slide_xml(position));
    EXPECT_TRUE(facts.well_formed);
    // The facts hold the text as parsed, so the angle brackets in the title were escaped when
    // written and come back unchanged.
    EXPECT_TRUE(facts.has_text("Added <slide>"));
    EXPECT_TRUE(edit::dangling_relationship_problems(doc).empty());
    EXPECT_NE(doc.part_text("[Content_Types].xml")->find(R"J(<Override PartName="/ppt/slides/slide5.xml")J"), std::string::npos);
  }

  // A freed name is used again; relationship and list numbers continue from the largest.
  auto doc = edit_test::engine_deck();
  // Frees the name slide2.xml, which the slide added below is expected to take.
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"delete_slide","index":1})J")));
  std::string rels(*doc.part_text("ppt/_rels/presentation.xml.rels"));
  // Leaves a gap up to 12, so the new relationship must become rId13 and not fill a lower free
  // number.
  rels.insert(rels.find("</Relationships>"), rel("rId12", "custom", "x.xml"));
  doc.replace_part("ppt/_rels/presentation.xml.rels", rels);
  std::string pres(*doc.part_text("ppt/presentation.xml"));
  // The 12 characters replaced are the opening tag itself, and the next line's 17 cover the
  // element name and its id attribute. With a changed fixture text, find would give npos and
  // replace would throw.
  pres.replace(pres.find("<p:sldIdLst>"), 12, "<p:sldIdLst>\n  ");
  pres.replace(pres.find(R"J(<p:sldId id="256")J"), 17, R"J(<p:sldId id="300")J");
  doc.replace_part("ppt/presentation.xml", pres);
  auto added = edit::apply_op(doc, json(R"J({"op":"add_slide","at":1})J"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(doc.slides[1], "ppt/slides/slide2.xml");
  EXPECT_NE(doc.part_text("ppt/_rels/presentation.xml.rels")->find(R"J(Id="rId13")J"), std::string::npos);
  const std::string list(*doc.part_text("ppt/presentation.xml"));
  EXPECT_NE(list.find(R"J(<p:sldIdLst>
  <p:sldId id="300")J"), std::string::npos) << "the text before the first entry stays";
  // The largest id in the list is now 300, so the new entry gets 301 although it stands second.
  // Ids identify slides and say nothing about their order.
  EXPECT_NE(list.find(R"J(<p:sldId id="301" r:id="rId13"/>)J"), std::string::npos) << list;

  // At the top of their ranges the smallest free numbers are used.
  doc = edit_test::engine_deck();
  pres = *doc.part_text("ppt/presentation.xml");
  // 2147483647 is the largest slide id the format allows and 256 the smallest. The first slide
  // gives up 256 here, so that is the lowest free number, and the new slide is expected to take
  // it.
  pres.replace(pres.find(R"J(<p:sldId id="256")J"), 17, R"J(<p:sldId id="2147483647")J");
  doc.replace_part("ppt/presentation.xml", pres);
  rels = *doc.part_text("ppt/_rels/presentation.xml.rels");
  // The largest 32-bit number is taken as well, so the relationship falls back to the lowest free
  // one, rId7.
  rels.insert(rels.find("</Relationships>"), rel("rId4294967295", "custom", "x.xml"));
  doc.replace_part("ppt/_rels/presentation.xml.rels", rels);
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"add_slide"})J")));
  EXPECT_NE(doc.part_text("ppt/presentation.xml")->find(R"J(<p:sldId id="256" r:id="rId7"/>)J"), std::string::npos)
      << *doc.part_text("ppt/presentation.xml");

  doc = edit_test::engine_deck();
  pres = *doc.part_text("ppt/presentation.xml");
  const std::size_t open = pres.find("<p:sldIdLst>");
  // Cuts out everything from the opening tag to the end of the 13-character closing tag and puts a
  // self-closing element in its place. Adding a slide needs an opening and a closing tag and
  // refuses this form.
  pres = pres.substr(0, open) + "<p:sldIdLst/>" + pres.substr(pres.find("</p:sldIdLst>") + 13);
  doc.replace_part("ppt/presentation.xml", pres);
  EXPECT_EQ(edit::apply_op(doc, json(R"J({"op":"add_slide"})J")).error(), "edit_failed: sldIdLst missing");
}

TEST(Slides, DeleteRemovesExactlyTheSlideAndItsOwnNotes) {
  // Ten slides, so that slide1 and slide10 share a prefix; slide 1's relationship is written absolute.
  auto doc = edit_test::engine_deck();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"add_slide","title":"More"})J")));
  ASSERT_EQ(doc.slides.size(), 10u);
  std::string rels(*doc.part_text("ppt/_rels/presentation.xml.rels"));
  // The closing quote in the pattern keeps slide10 from matching. The 26 characters are the whole
  // attribute, which then names the part from the package root and not relative to ppt.
  rels.replace(rels.find(R"J(Target="slides/slide1.xml")J"), 26, R"J(Target="/ppt/slides/slide1.xml")J");
  doc.replace_part("ppt/_rels/presentation.xml.rels", rels);
  // The relationships were changed behind the document's back, so the slide list is read again; it
  // must still resolve the absolute form.
  ASSERT_TRUE(doc.rescan_slides());
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":0,"text":"own notes"})J")));
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"set_notes","index":1,"text":"shared notes"})J")));
  // Slide 3 shares slide 2's notes slide.
  std::string third(*doc.part_text("ppt/slides/_rels/slide3.xml.rels"));
  // From here on two slides use notesSlide2, while notesSlide1 belongs to the first slide alone.
  third.insert(third.find("</Relationships>"), rel("rId9", "notesSlide", "../notesSlides/notesSlide2.xml"));
  doc.replace_part("ppt/slides/_rels/slide3.xml.rels", third);

  const auto slides = doc.slides;
  auto done = edit::apply_op_detailed(doc, json(R"J({"op":"delete_slide","index":0})J"));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, edit::EditEffect::SlideDeleted);
  // The rest of the list keeps its order and its names: deleting a slide does not renumber the
  // others.
  EXPECT_EQ(doc.slides, std::vector<std::string>(slides.begin() + 1, slides.end()));
  EXPECT_FALSE(doc.parts.contains("ppt/slides/slide1.xml"));
  EXPECT_FALSE(doc.parts.contains("ppt/notesSlides/notesSlide1.xml"));
  EXPECT_FALSE(doc.parts.contains("ppt/notesSlides/_rels/notesSlide1.xml.rels"));
  EXPECT_EQ(doc.part_text("[Content_Types].xml")->find("notesSlide1.xml"), std::string::npos);
  // The slash in front and the quote behind make this match the slide's own Override and neither
  // notesSlide1 nor slide10.
  EXPECT_EQ(doc.part_text("[Content_Types].xml")->find("/ppt/slides/slide1.xml\""), std::string::npos);
  // A search for slide1 by prefix would have taken this relationship too.
  EXPECT_NE(doc.part_text("ppt/_rels/presentation.xml.rels")->find("slides/slide10.xml"), std::string::npos);
  // Element 0 is read only when the check fails, since the streamed part is not evaluated
  // otherwise; on an empty list the access would be out of bounds.
  EXPECT_TRUE(edit::dangling_relationship_problems(doc).empty()) << edit::dangling_relationship_problems(doc)[0];

  // After the first deletion index 0 is the former second slide, the one that shares its notes.
  ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"delete_slide","index":0})J")));
  EXPECT_TRUE(doc.parts.contains("ppt/notesSlides/notesSlide2.xml")) << "shared notes stay";
  // The notes pointed back to slide 2, which is gone, so that link is moved to the remaining user,
  // slide 3. Leaving it would give a dangling relationship.
  EXPECT_NE(doc.part_text("ppt/notesSlides/_rels/notesSlide2.xml.rels")->find("../slides/slide3.xml"), std::string::npos);
  EXPECT_TRUE(edit::dangling_relationship_problems(doc).empty());

  while (!doc.slides.empty()) ASSERT_TRUE(edit::apply_op(doc, json(R"J({"op":"delete_slide","index":0})J")));
  // The emptied list keeps its separate opening and closing tags, the form that adding a slide can
  // still insert into.
  EXPECT_NE(doc.part_text("ppt/presentation.xml")->find("<p:sldIdLst></p:sldIdLst>"), std::string::npos);
  EXPECT_EQ(edit::apply_op(doc, json(R"J({"op":"delete_slide","index":0})J")).error(), "edit_failed: slide 0 not found");
}

}  // namespace
