// A presentation LibreOffice writes from its flat XML form: its text slots read with the sizes and boxes
// the master gives them, replaced in place, saved, and rendered again.
#include <gtest/gtest.h>

#include "common/font_catalog.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"

namespace {

namespace fsys = std::filesystem;

// One page with a title, an outline box, a 2 by 2 table, a group of two shapes and speaker notes.
// The test depends on its numbers: the 40 and 24 pt style sizes appear as sz 4000 and 2400 in the
// converted slide, and positions in centimetres come back as EMU, 360000 to each.
const char* kFlatPresentation = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="23.4cm" svg:height="2.5cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:presentation>
   <draw:page draw:name="page1" draw:master-page-name="Default">
    <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="23.4cm" svg:height="2.5cm"><draw:text-box><text:p>Quarterly review draft</text:p></draw:text-box></draw:frame>
    <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="11cm" svg:height="5cm"><draw:text-box><text:list><text:list-item><text:p>Revenue placeholder line</text:p></text:list-item></text:list></draw:text-box></draw:frame>
    <draw:frame svg:x="13cm" svg:y="3.5cm" svg:width="10cm" svg:height="3cm"><table:table><table:table-column/><table:table-column/><table:table-row><table:table-cell><text:p>Region</text:p></table:table-cell><table:table-cell><text:p>Amount</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>North</text:p></table:table-cell><table:table-cell><text:p>42</text:p></table:table-cell></table:table-row></table:table></draw:frame>
    <draw:g><draw:custom-shape svg:x="2cm" svg:y="10cm" svg:width="6cm" svg:height="2cm"><text:p>Grouped caption</text:p><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="rectangle"/></draw:custom-shape><draw:custom-shape svg:x="9cm" svg:y="10cm" svg:width="6cm" svg:height="2cm"><text:p>Second member</text:p><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="rectangle"/></draw:custom-shape></draw:g>
    <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Speaker notes stay</text:p></draw:text-box></draw:frame></presentation:notes>
   </draw:page>
  </office:presentation>
 </office:body>
</office:document>
)";

// Exact match on the slot's text; the first hit wins and null means none. The pointer leads into
// slots, so the vector has to outlive it and stay unchanged.
const oxv::Json* slot_with_text(const std::vector<oxv::Json>& slots, std::string_view text) {
  for (const oxv::Json& slot : slots) {
    if (slot["text"] == text) return &slot;
  }
  return nullptr;
}

TEST(LibreOffice, TemplateTextSlotsOfAConvertedDeck) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // Both programs are needed, LibreOffice to convert and pdftotext to read the rendered result
  // back; without either one the test stops here.
  ASSERT_TRUE(office.available() && pdftotext);
  const fsys::path dir = home.root() / "deck";
  fsys::create_directories(dir);
  pptx_test::write_file(dir / "source.fodp", kFlatPresentation);
  const fsys::path converted = office.convert(dir / "source.fodp", "pptx:Impress MS PowerPoint 2007 XML", dir);
  // LibreOffice writes every run's size and no master text styles. A template made in PowerPoint leaves
  // them to the master, so the deck is turned into one: the title and body runs lose their sizes, the
  // title its own frame, and the master gets the text styles.
  {
    auto source = pptx_gen::PptxDocument::open(converted);
    ASSERT_TRUE(source) << source.error();
    std::string slide(*source->slide_xml(0));
    // Each pass erases one hit and searches again until none is left. The leading space is part of
    // the pattern, so the attributes around the gap stay separated by one space. Runs with another
    // size keep it.
    for (const std::string size : {" sz=\"4000\"", " sz=\"2400\""}) {
      for (std::size_t at; (at = slide.find(size)) != std::string::npos;) slide.erase(at, size.size());
    }
    // Searching on from the placeholder tag finds the title's own frame and not that of an earlier
    // shape. The 9 is the length of the closing xfrm tag, so the whole element goes.
    const std::size_t title = slide.find("<p:ph type=\"title\"/>");
    const std::size_t frame = slide.find("<a:xfrm>", title);
    slide.erase(frame, slide.find("</a:xfrm>", frame) + 9 - frame);
    ASSERT_TRUE(source->replace_slide_xml(0, slide));
    const std::string master_name = "ppt/slideMasters/slideMaster1.xml";
    std::string master(*source->part_text(master_name));
    // The schema places txStyles after the master's other children but before extLst, hence the
    // two possible insertion points.
    const std::size_t end = master.find("<p:extLst") != std::string::npos ? master.find("<p:extLst") : master.find("</p:sldMaster>");
    // The title and body sizes equal the ones erased from the runs: the expected numbers stay 4000
    // and 2400, and only their origin moves to the master.
    master.insert(end, R"(<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="4000"/></a:lvl1pPr></p:titleStyle>)"
                       R"(<p:bodyStyle><a:lvl1pPr><a:defRPr sz="2400"/></a:lvl1pPr></p:bodyStyle>)"
                       R"(<p:otherStyle><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:otherStyle></p:txStyles>)");
    source->replace_part(master_name, master);
    ASSERT_TRUE(source->save(dir / "template.pptx"));
  }
  // Opened anew from disk, so the slots are read from what was really saved.
  auto doc = pptx_gen::PptxDocument::open(dir / "template.pptx");
  ASSERT_TRUE(doc) << doc.error();

  auto slots = pptx_gen::tmpl::current_document_text_slots(*doc, 0);
  ASSERT_TRUE(slots) << slots.error();
  const oxv::Json* title = slot_with_text(*slots, "Quarterly review draft");
  const oxv::Json* body = slot_with_text(*slots, "Revenue placeholder line");
  const oxv::Json* cell = slot_with_text(*slots, "North");
  const oxv::Json* grouped = slot_with_text(*slots, "Grouped caption");
  // The pointers are dereferenced from here on, so a missing slot has to end the test; the message
  // lists the slots that were found.
  ASSERT_TRUE(title && body && cell && grouped) << oxv::Json(*slots).dump();
  EXPECT_EQ(title->at("font_size_sz100"), 4000) << title->dump();
  // The size alone wouldn't show where it came from, since the run carried the same value before;
  // the source field does.
  EXPECT_EQ(title->at("runs")[0]["font_size_source"], "template_inheritance");
  EXPECT_EQ(body->at("font_size_sz100"), 2400) << body->dump();
  EXPECT_EQ(body->at("runs")[0]["font_size_source"], "template_inheritance");
  // The title's box is the layout placeholder's, 1 cm by 0.5 cm from the corner.
  EXPECT_EQ(title->at("bounds")["x"], 360000);
  // 0.5 cm times 360000 EMU per centimetre; the slide's title has no frame left that could supply
  // this.
  EXPECT_EQ(title->at("bounds")["y"], 180000);
  // Rows and columns count from 1: North is the first cell of the second row.
  EXPECT_EQ(cell->at("table_cell").dump(), R"({"row":2,"column":1})");
  for (const oxv::Json* slot : {title, body, cell, grouped}) {
    ASSERT_TRUE(slot->at("bounds").is_object()) << slot->dump();
    EXPECT_GT(slot->at("bounds")["w"].get<int64_t>(), 0);
  }
  // The grouped caption sits 2 cm from the left and 10 cm from the top, give or take its insets.
  EXPECT_NEAR(grouped->at("bounds")["x"].get<double>(), 720000, 200000);
  // 10 cm is 3600000 EMU, and the tolerance of 200000 is a little over half a centimetre.
  EXPECT_NEAR(grouped->at("bounds")["y"].get<double>(), 3600000, 200000);

  // Three entries use the slot address and one the plain text, so both kinds of key meet in one
  // call. The ampersand is passed raw and has to be escaped on its way into the XML, or the slide
  // would no longer parse.
  pptx_gen::tmpl::Replacements replacements = {{title->at("replacement_key"), "Annual results"},
                                               {body->at("replacement_key"), "Revenue grew & margins held"},
                                               {cell->at("replacement_key"), "South"},
                                               {"Grouped caption", "Group note"}};
  auto replaced = pptx_gen::tmpl::replace_document_text_slots(*doc, 0, replacements);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->count, 4u);
  // A copy, taken before replace_slide_xml changes the document, to compare the saved parts with.
  const auto before = doc->parts;
  ASSERT_TRUE(doc->replace_slide_xml(0, replaced->xml));
  const fsys::path saved = dir / "saved.pptx";
  ASSERT_TRUE(doc->save(saved));
  auto reopened = pptx_gen::PptxDocument::open(saved);
  ASSERT_TRUE(reopened);
  const std::string slide_part = *doc->slide_part_name(0);
  ASSERT_EQ(reopened->parts.size(), before.size());
  // Apart from the edited slide, every part has to come back byte for byte. A part missing after
  // the save makes at throw, which fails the test too.
  for (const auto& [name, bytes] : before) {
    if (name == slide_part) continue;
    EXPECT_EQ(reopened->parts.at(name), bytes) << name;
  }

  const fsys::path pdf = office.convert(saved, "pdf", dir);
  // The dash makes pdftotext write to standard output instead of a file.
  const std::string text = pptx_test::run({*pdftotext, pdf.string(), "-"}).out;
  // Second member was never replaced; it is listed to show that the neighbour in the group is left
  // alone.
  for (const char* fresh : {"Annual results", "Revenue grew & margins held", "South", "Group note", "Second member"}) {
    EXPECT_NE(text.find(fresh), std::string::npos) << fresh << "\n" << text;
  }
  // Fragments that occur only in the old text: Revenue alone would also match the new body line.
  for (const char* old : {"Quarterly review", "Revenue placeholder", "North", "Grouped caption"}) {
    EXPECT_EQ(text.find(old), std::string::npos) << old;
  }
}

}  // namespace
