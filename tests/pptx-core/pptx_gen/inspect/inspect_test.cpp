/*
 * Checks what the deck inspection reads out of a presentation: titles, bullets, captions, page
 * types, text slots and speaker notes. Small helpers build slide and notes XML as strings, which
 * replace parts of an in-memory deck, so a test controls the exact markup the reader meets. A page
 * IR handed in with the deck can change the roles that shape names alone would give. Two further
 * tests send files made by LibreOffice and by the deck engine through the same reader.
 */
#include "pptx_gen/inspect/inspect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../engine/engine_test_support.h"
#include "../pptx_test_deck.h"
#include "../pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/notes_pages.h"
#include "support/gradient_jpeg.h"
#include "support/temp_home.h"

namespace pptx_gen::inspect {
namespace inspect_tests {

using oxv::Json;
namespace stdfs = std::filesystem;

// Makes a text shape whose name, and optional placeholder element, tell the reader its role. The
// paragraphs are inserted as raw XML.
std::string shape(const std::string& name, const std::string& paragraphs, const std::string& ph = "") {
  // The counter lives across calls, so the shapes made here get different ids, starting at 11,
  // even on different slides.
  static int id = 10;
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr/><p:nvPr>{}</p:nvPr></p:nvSpPr>)"
                     R"(<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>{}</p:txBody></p:sp>)",
                     ++id, name, ph, paragraphs);
}

// The text is not escaped: a caller that wants & in the slide has to write "&amp;".
std::string para(const std::string& text) { return "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" + text + "</a:t></a:r></a:p>"; }

// The tail goes after the closed cSld, which lets a test put a fault behind shapes that are
// themselves well formed.
std::string slide(const std::string& shapes, const std::string& tail = "") {
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         shapes + "</p:spTree></p:cSld>" + tail + "</p:sld>";
}

// A deck of the engine's frame whose slides carry the given XML.
PptxDocument deck_of(const std::vector<std::string>& slides) {
  // value() throws on a deck that does not open, which fails the test that asked for it.
  PptxDocument doc = PptxDocument::from_bytes(pptx_test::deck_bytes(std::vector<std::string>(slides.size(), "x"))).value();
  for (std::size_t i = 0; i < slides.size(); ++i) EXPECT_TRUE(doc.replace_slide_xml(i, slides[i]));
  return doc;
}

TEST(DeckInspection, ShapesCaptionsAndPageTypes) {
  const std::string four = para("a") + para("b") + para("c") + para("d");
  // The second and third slides carry the same title and four bullets, and the added picture turns
  // "agenda" into "visual-story". The later slides cover a caption without a picture, untidy
  // paragraphs, a lone title, and a chart shape without text.
  auto doc = deck_of({
      slide(shape("OXVANTIS_TITLE", para("Q3 Review")) + shape("OXVANTIS_BODY", para("Revenue") + para("Cost"))),
      slide(shape("OXVANTIS_TITLE", para("Plan")) + shape("OXVANTIS_BODY", four)),
      slide(shape("OXVANTIS_TITLE", para("Plan")) + shape("OXVANTIS_BODY", four) +
            "<p:pic><p:nvPicPr><p:cNvPr id=\"40\" name=\"Picture\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill/><p:spPr/></p:pic>"),
      slide(shape("OXVANTIS_CAPTION", para("Figure 1"))),
      slide(shape("OXVANTIS_BODY", "<a:p><a:r><a:t>  A</a:t></a:r><a:br/><a:r><a:t>B </a:t></a:r></a:p><a:p></a:p><a:p><a:r><a:t> </a:t></a:r></a:p>") +
            shape("oxv-template-body-2", para("tail &amp; more"))),
      slide(shape("OXVANTIS_TITLE", para("Only title"))),
      slide(shape("OXVANTIS_SUBTITLE", para("Sub")) + shape("OXVANTIS_CHART", "")),
  });
  const Json result = inspect_to_result_json_with_page_ir(doc, nullptr);
  std::vector<std::string> keys;
  // The keys are compared in order, and that order is not alphabetical, so the result must keep
  // the order in which its keys were inserted.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slide_count", "text_read_complete", "slides", "name"}));
  EXPECT_EQ(result["name"], "");
  EXPECT_EQ(result["slide_count"], 7);
  const Json& s = result["slides"];
  // The expected text_slots are copied from the result itself. The comparison therefore pins the
  // other keys, their values and their order, but says nothing about what the slots contain.
  EXPECT_EQ(oxv::json::compact(s[0]),
            R"({"index":0,"title":"Q3 Review","subtitle":"","bullets":["Revenue","Cost"],"notes":"","layout_name":"content",)"
            R"("page_type":"content","visual":null,"visual_count":0,"has_visual":false,"has_chart":false,"has_table":false,)"
            R"("text_slots":)" + oxv::json::compact(s[0]["text_slots"]) + R"(,"text_read_status":"read","text_read_error":null})");
  EXPECT_EQ(s[1]["page_type"], "agenda");
  EXPECT_EQ(s[2]["page_type"], "visual-story");
  EXPECT_EQ(oxv::json::compact(s[2]["visual"]), R"({"kind":"image"})");
  EXPECT_EQ(s[2]["visual_count"], 1);
  // A caption on its own stands for a planned picture: the visual is a placeholder carrying that
  // text, and has_visual is true although the slide has no picture.
  EXPECT_EQ(oxv::json::compact(s[3]["visual"]), R"({"kind":"placeholder","caption":"Figure 1"})");
  EXPECT_EQ(s[3]["has_visual"], true);
  // Each bullet is one paragraph with its ends trimmed and its line break kept as a newline, so "
  // A", break, "B " becomes "A\nB". The empty paragraph and the blank one are dropped. A shape
  // named "oxv-template-body-2" feeds the same list.
  EXPECT_EQ(oxv::json::compact(s[4]["bullets"]), R"(["A\nB","tail & more"])");
  EXPECT_EQ(s[5]["page_type"], "section");
  // The chart is recognised by the shape's name, since this shape holds neither text nor a
  // graphic.
  EXPECT_EQ(s[6]["page_type"], "data-report");
  EXPECT_EQ(s[6]["has_chart"], true);
}

TEST(DeckInspection, PageIrRolesAndFailedTextSlots) {
  // The first slide has roles that depend on the page IR. The second has a stray end tag after its
  // shapes, so a strict XML reader fails on it.
  auto doc = deck_of({slide(shape("OXVANTIS_PAGEIR_hero", para("Hero line")) + shape("OXVANTIS_PAGEIR_caption", para("cap")) +
                            shape("OXVANTIS_PAGEIR_title", para("Id title"))),
                      slide(shape("OXVANTIS_TITLE", para("Broken")) + "<a:tbl></a:tbl>", "</p:extra>")});
  // Two elements share the id "hero", and the image comes first. The text element must be the one
  // that gives the shape its role. The IR has one page for two slides, so the second slide is
  // inspected without an IR page.
  const Json page_ir = Json::parse(
      R"({"pages":[{"elements":[{"id":"hero","kind":"image"},{"id":"hero","kind":"text","style":{"role":"title"}}]}]})");
  const auto with_ir = inspect_document_with_page_ir(doc, &page_ir);
  ASSERT_EQ(with_ir.size(), 2u);
  // With the IR, "hero" has the title role and wins over the shape whose id is "title". Without it
  // the id in the shape name decides, so "Id title" is the title and the hero line drops to a
  // bullet. The caption is a bullet in neither case.
  EXPECT_EQ(with_ir[0].title, "Hero line");
  EXPECT_TRUE(with_ir[0].bullets.empty());
  const auto without = inspect_document(doc);
  EXPECT_EQ(without[0].title, "Id title");
  EXPECT_EQ(without[0].bullets, std::vector<std::string>{"Hero line"});

  EXPECT_EQ(without[1].text_read_status, "failed");
  ASSERT_TRUE(without[1].text_read_error);
  EXPECT_TRUE(without[1].text_read_error->starts_with("inspect_text_xml_invalid")) << *without[1].text_read_error;
  // Failed text slots do not empty the rest: the title is still found in the broken XML, and the
  // table still makes the page a comparison.
  EXPECT_EQ(without[1].title, "Broken");
  EXPECT_EQ(without[1].page_type, "comparison");
  // One slide whose text could not be read makes the whole deck incomplete.
  EXPECT_EQ(inspect_to_result_json_with_page_ir(doc, nullptr)["text_read_complete"], false);
}

// A notes slide with the given text bodies, each a shape holding those paragraphs; a shape of the slide
// picture comes first, as on every notes page.
std::string it_notes_slide(const std::vector<std::pair<std::string, std::string>>& placeholder_paragraphs) {
  std::string shapes =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Slide Image"/><p:cNvSpPr/><p:nvPr><p:ph type="sldImg"/></p:nvPr></p:nvSpPr><p:spPr/></p:sp>)";
  // The first string of a pair holds the attributes of the placeholder element, the second its
  // finished paragraphs. The shapes all share the name "Notes", so the reader has to tell them
  // apart by placeholder type.
  for (const auto& [ph, paragraphs] : placeholder_paragraphs) shapes += shape("Notes", paragraphs, "<p:ph " + ph + "/>");
  return std::string(pptx_test::kDecl) + "<p:notes " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" +
         pptx_test::empty_tree() + shapes + "</p:spTree></p:cSld></p:notes>";
}

// The properties are pasted into the open rPr tag, so a non-empty value must begin with a space.
std::string it_run(const std::string& text, const std::string& props = "") {
  return R"(<a:r><a:rPr lang="en-US")" + props + "/><a:t>" + text + "</a:t></a:r>";
}

// Even with empty content the paragraph keeps an endParaRPr child, which makes it a different case
// from a bare "<a:p/>".
std::string it_para(const std::string& content) { return "<a:p>" + content + R"(<a:endParaRPr lang="en-US"/></a:p>)"; }

// A field stores its last shown text in an a:t element, just as a run does, so a reader that
// collects every a:t would also pick up the page number.
std::string it_field(const std::string& type, const std::string& text) {
  return R"(<a:fld id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}" type=")" + type + R"("><a:rPr lang="en-US"/><a:t>)" + text +
         "</a:t></a:fld>";
}

// The notes as written: what python-pptx's notes text gives for the same slide, except where noted.
TEST(DeckInspection, NotesAsWritten) {
  const std::string body = R"(type="body" idx="1")";
  const std::pair<std::string, std::string> page_number{R"(type="sldNum" sz="quarter" idx="5")",
                                                        it_para(it_field("slidenum", "3"))};
  // Unlike bullets, notes are neither trimmed nor thinned out. The blank-paragraph case has five
  // paragraphs joined by four newlines, and the last one is a single blank. A slide number field
  // contributes nothing, so "Slide " and " of 9" meet with two blanks between them. In the
  // reference case "&amp;lt;" must end as "&lt;", since decoding it twice would give "<".
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bodies;
    std::string notes;
  } cases[] = {
      {"runs of one paragraph, one superscript",
       {{body, it_para(it_run("the 2") + it_run("nd", R"( baseline="30000")") + it_run(" slide"))}, page_number},
       "the 2nd slide"},
      {"blank paragraphs kept",
       {{body, it_para(it_run("First")) + it_para("") + "<a:p/>" + it_para(it_run("Fourth")) + it_para(it_run(" "))}},
       "First\n\n\nFourth\n "},
      // python-pptx gives a vertical tab for a line break.
      {"line breaks",
       {{body, it_para(it_run("A") + "<a:br/>" + it_run("B") + R"(<a:br><a:rPr lang="en-US"/></a:br>)" + it_run("C"))}},
       "A\nB\nC"},
      {"digits the user wrote", {{body, it_para(it_run("42")) + it_para(it_run("Step ") + it_run("3"))}, page_number}, "42\nStep 3"},
      // python-pptx keeps the slide number's text.
      {"slide number field inside the notes",
       {{body, it_para(it_run("Slide ") + it_field("slidenum", "4") + it_run(" of 9"))}},
       "Slide  of 9"},
      {"other fields keep their text", {{body, it_para(it_run("As of ") + it_field("datetime1", "12/28/2026"))}}, "As of 12/28/2026"},
      {"references decoded once", {{body, it_para(it_run("&amp;lt; &quot;q&quot; &#65;&#x4E2D;"))}}, "&lt; \"q\" A中"},
      {"only empty paragraphs and the page number", {{body, it_para("")}, page_number}, ""},
      {"text outside the notes placeholder is not notes",
       {{body, it_para(it_run("Speaker text"))}, {R"(type="hdr" sz="quarter")", it_para(it_run("Header"))}},
       "Speaker text"},
  };
  // One deck serves all the cases. The link from slide to notes is set once and the notes part is
  // replaced each time, so the inspection has to read the part afresh on every call.
  auto doc = deck_of({slide(shape("OXVANTIS_TITLE", para("T")))});
  doc.replace_part("ppt/slides/_rels/slide1.xml.rels",
                   pptx_test::rels_xml({{"officeDocument/2006/relationships/notesSlide", "../notesSlides/notesSlide1.xml"}}));
  for (const auto& c : cases) {
    doc.replace_part("ppt/notesSlides/notesSlide1.xml", it_notes_slide(c.bodies));
    EXPECT_EQ(inspect_document(doc)[0].notes, c.notes) << c.name;
  }
  // A part that stops being XML keeps what was read before the fault.
  doc.replace_part("ppt/notesSlides/notesSlide1.xml",
                   it_notes_slide({{body, it_para(it_run("Kept"))}, {body, it_para(it_run("Lost &bogus;"))}}));
  // The second body holds an undeclared entity. The first body survives, and nothing of the faulty
  // paragraph appears, not even the "Lost " in front of the entity.
  EXPECT_EQ(inspect_document(doc)[0].notes, "Kept");
  // The notes part is still in the package, but the slide no longer points to it. Notes are found
  // through the relationship, not by part name.
  doc.replace_part("ppt/slides/_rels/slide1.xml.rels", pptx_test::rels_xml({}));
  EXPECT_EQ(inspect_document(doc)[0].notes, "");
}

// The notes page's header, date, footer, number and slide picture are not notes, wherever they stand;
// set_notes writes into the same body the reader reads, and leaves the page's other placeholders alone.
TEST(DeckInspection, NotesAreTheNotesBodyOnly) {
  namespace np = oxv::testing::notes_pages;
  const struct {
    const char* name;
    std::string page;
    std::string notes;
  } cases[] = {
      {"as PowerPoint writes it", np::powerpoint_page(), np::kPowerPointNotes},
      {"empty notes, a date on the page", np::empty_notes_with_date(), ""},
      {"placeholders before the note", np::placeholders_before_note(), np::kPlaceholdersBeforeNote},
      {"no body placeholder", np::without_body(), ""},
  };
  for (const auto& c : cases) {
    // Each case needs a new deck because set_notes below changes it.
    auto doc = deck_of({slide(shape("OXVANTIS_TITLE", para("T")))});
    doc.replace_part("ppt/slides/_rels/slide1.xml.rels",
                     pptx_test::rels_xml({{"officeDocument/2006/relationships/notesSlide", "../notesSlides/notesSlide1.xml"}}));
    doc.replace_part("ppt/notesSlides/notesSlide1.xml", c.page);
    // The full inspection and the direct notes reader must agree on the same page.
    EXPECT_EQ(inspect_document(doc)[0].notes, c.notes) << c.name;
    EXPECT_EQ(notes_text(doc, "ppt/slides/slide1.xml"), c.notes) << c.name;

    // Writing must work for every page here, including the one without a body placeholder, and the
    // text must then be readable through the same reader. The index counts slides from 0, and the
    // newline in the text has to survive the round trip.
    ASSERT_TRUE(pptx_gen::edit::set_notes(doc, Json{{"index", 0}, {"text", "New words\nsecond"}})) << c.name;
    EXPECT_EQ(notes_text(doc, "ppt/slides/slide1.xml"), "New words\nsecond") << c.name;
    const std::string written(*doc.part_text("ppt/notesSlides/notesSlide1.xml"));
    for (const char* kept : {"6/18/2008", "sldImg"}) {
      // Not every page has a date, so a marker is required afterwards only if the page had it
      // before.
      if (c.page.find(kept) != std::string::npos) { EXPECT_NE(written.find(kept), std::string::npos) << c.name << " " << kept; }
    }
  }
}

// A deck LibreOffice writes from a flat-XML presentation whose frames are placeholders without our names.
constexpr const char* kPlaceholderFlatXml = R"J(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-subtitle" style:family="presentation"><style:text-properties fo:font-size="28pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:styles>
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm" style:print-orientation="landscape"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1">
  <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
  <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="8cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
 </style:master-page></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Placeholder title</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:style-name="Default-subtitle" presentation:class="subtitle" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Placeholder subtitle</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Cover notes</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="page2" draw:master-page-name="Default">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Second title</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="8cm"><draw:text-box><text:list><text:list-item><text:p>First point</text:p></text:list-item><text:list-item><text:p>Second point</text:p></text:list-item></text:list></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)J";

// The shape names in this deck are not ours, so title and subtitle have to come from the
// placeholder types recorded in the text slots. The flat XML is converted to pptx first, which
// also puts its notes into a real notes part.
TEST(LibreOffice, InspectsPlaceholderDeckThroughItsTextSlots) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  if (!office.available()) return;
  // The .fodp extension marks the file as a flat-XML presentation for LibreOffice.
  const stdfs::path flat = home.root() / "placeholders.fodp";
  pptx_test::write_file(flat, kPlaceholderFlatXml);
  auto doc = PptxDocument::open(office.convert(flat, "pptx", home.root()));
  ASSERT_TRUE(doc) << doc.error();
  const auto insights = inspect_document(*doc);
  ASSERT_EQ(insights.size(), 2u);
  EXPECT_EQ(insights[0].text_read_status, "read") << insights[0].text_read_error.value_or("");
  EXPECT_EQ(insights[0].title, "Placeholder title");
  EXPECT_EQ(insights[0].subtitle, "Placeholder subtitle");
  // A title with a subtitle and no bullets makes the first page a cover.
  EXPECT_EQ(insights[0].page_type, "cover");
  EXPECT_EQ(insights[0].notes, "Cover notes");
  EXPECT_EQ(insights[1].title, "Second title");
  // LibreOffice writes the outline frame as a content placeholder without a type: its slots are read, but
  // only slots typed "body" stand in for bullets.
  bool read_point = false;
  // The flag becomes true only if a slot with this text exists and its placeholder type is null. A
  // missing slot and a typed one both leave it false.
  for (const auto& slot : insights[1].text_slots)
    if (slot["text"] == "First point") read_point = slot["placeholder_type"].is_null();
  EXPECT_TRUE(read_point) << oxv::json::compact(Json(insights[1].text_slots));
  EXPECT_TRUE(insights[1].bullets.empty());
  // With no bullets counted, the page is classed by its title alone, as in the "Only title" slide
  // above, although its two points were read as slots.
  EXPECT_EQ(insights[1].page_type, "section");
  EXPECT_EQ(insights[1].notes, "");
}

// Takes one page IR through both sides: the engine draws a deck from it, and the inspection then
// reads that deck with the same IR to recover the roles.
TEST(DeckInspection, PageIrDeckFromTheEngine) {
  oxv::testing::TempHome home;
  auto box = [](double x, double y, double w, double h) { return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}}; };
  // The id links an element to its shape in the finished deck, and the role under "style" tells
  // the inspection what the text is.
  auto text = [&](const std::string& id, const std::string& t, const Json& b, const std::string& role) {
    return Json{{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", b}, {"text", t}, {"style", {{"role", role}}}};
  };
  Json pages = Json::array();
  pages.push_back({{"elements",
                    {text("headline", "Field results", box(48, 30, 864, 60), "title"),
                     text("lede", "Installs grew every quarter", box(48, 440, 864, 40), "body"),
                     text("caption", "Source: field team", box(48, 490, 864, 30), "caption")}}});
  // The outline has one page, as the IR does, so a single slide is expected.
  const Json request = engine_test::outline_request({engine_test::page("content", "Field results")},
                                                    {{"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}});
  auto out = pptx_gen::engine::create_deck(request, home.root() / "ir.pptx");
  ASSERT_TRUE(out) << out.error();
  auto doc = PptxDocument::open(out->path);
  ASSERT_TRUE(doc) << doc.error();
  // The IR is taken from the request itself, so the inspection sees exactly what the engine was
  // given.
  const Json page_ir = request["page_ir"];
  const Json result = inspect_to_result_json_with_page_ir(*doc, &page_ir);
  // This has to stop the test on a wrong count, because the first slide is indexed next.
  ASSERT_EQ(result["slide_count"], 1);
  const Json& s = result["slides"][0];
  EXPECT_EQ(s["title"], "Field results");
  // The body text is the one bullet; the caption is read as a caption and left out. That single
  // bullet also makes the page "content" rather than "section".
  EXPECT_EQ(oxv::json::compact(s["bullets"]), R"(["Installs grew every quarter"])");
  EXPECT_EQ(s["page_type"], "content");
}

}  // namespace inspect_tests
}  // namespace pptx_gen::inspect
