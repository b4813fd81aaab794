// Every edit op in one sequence on real decks, saved and checked by outside tools: an engine deck (slides
// from the renderer with a picture, a native chart with its workbook and a table) and a deck LibreOffice
// writes from a flat-XML presentation with notes pages. The archives pass unzip and Python's zipfile,
// no relationship dangles, untouched parts keep their bytes, and LibreOffice shows the edits.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../pptx_test_office.h"
#include "edit_test_deck.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/opc.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using edit_test::json;

// Debian's own interpreter, which has python3-openpyxl, not whichever python3 comes first on PATH.
constexpr const char* kEditDebianPython = "/usr/bin/python3";

// Splits pdftotext's output, which ends each page with a form feed, into one string per page. For
// "A\fB\f" the first pass pushes "A" and moves start to 2, the second pushes "B", and the search
// from 4 ends the loop. Text after the last form feed is dropped, so the trailing feed adds no
// empty page and the size equals the page count.
std::vector<std::string> pdf_pages_text(const std::string& pdftotext, const stdfs::path& pdf) {
  const std::string text = pptx_test::run({pdftotext, pdf.string(), "-"}).out;
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  return pages;
}

// Applies the ops to one document in order, so each op sees the slide order left by those before
// it. The first failing op ends the helper with its JSON in the message. ASSERT_TRUE returns from
// this function only, not from the calling test.
void apply_all(pptx_gen::PptxDocument& doc, const std::vector<std::string>& ops) {
  for (const auto& op : ops) {
    auto done = pptx_gen::edit::apply_op_detailed(doc, json(op));
    ASSERT_TRUE(done) << op << ": " << done.error().display();
  }
}

// The archive checks shared by both sequences; the saved document.
pptx_gen::PptxDocument check_saved(const pptx_gen::PptxDocument& original, const pptx_gen::PptxDocument& edited,
                                   const stdfs::path& path, const std::set<std::string>& touched) {
  // Only EXPECT macros are used in here: the ASSERT ones return void, which a function with a
  // result can't do.
  EXPECT_TRUE(edited.save(path));
  if (auto unzip = pptx_test::program("unzip", "unzip")) pptx_test::run({*unzip, "-t", path.string()});
  EXPECT_TRUE(stdfs::exists(kEditDebianPython)) << "apt-get install python3";
  // testzip reads each member against its CRC and returns the name of the first bad one, or None.
  // The assert turns a bad member into a failing exit status.
  pptx_test::run({kEditDebianPython, "-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None",
                  path.string()});
  // The checks below run on the document read back from disk, so they cover the writing of the
  // archive as well as the edits in memory.
  auto reopened = pptx_gen::PptxDocument::open(path);
  EXPECT_TRUE(reopened) << (reopened ? "" : reopened.error());
  if (!reopened) return {};
  EXPECT_EQ(pptx_gen::edit::dangling_relationship_problems(*reopened), std::vector<std::string>{});
  // The loop walks the original's parts, so parts added by the ops are not compared. A part that
  // has vanished fails here too, unless its name is in touched. That set permits a change but
  // doesn't demand one: a listed part with unchanged bytes also passes.
  for (const auto& [name, bytes] : original.parts) {
    if (touched.contains(name)) continue;
    auto now = reopened->part_bytes(name);
    EXPECT_TRUE(now && *now == bytes) << name << " changed though no op touched it";
  }
  return std::move(*reopened);
}

TEST(LibreOffice, EngineDeckEditedByEveryOp) {
  oxv::testing::TempHome home;
  // The runner is built from home, so home is declared first and outlives it.
  pptx_test::LibreOfficeRunner office(home);
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!office.available() || !pdftotext) return;

  const auto original = edit_test::engine_deck();
  // The ops work on a copy; original stays as the baseline for the byte comparison.
  auto doc = original;
  // Indexes count from 0 and refer to the order at that moment, while the number in an object_id
  // is one higher. The edits by object_id come first, while the order is still Cover, Growth,
  // Revenue, Metrics. Adding at 1 gives Cover, Inserted, Growth, Revenue, Metrics; deleting 4
  // drops Metrics; moving 3 to 1 ends with Cover, Revenue, Inserted, Growth.
  apply_all(doc, {
      R"J({"op":"set_object_text","index":0,"object_id":"slide-1:title","text":"Annual review 2026"})J",
      R"J({"op":"set_subtitle","index":0,"text":"Fresh subtitle & more"})J",
      R"J({"op":"set_object_text","index":1,"object_id":"slide-2:body","bullets":["New bullet alpha","New bullet beta"]})J",
      R"J({"op":"set_visual_crop","index":1,"object_id":"slide-2:visual","crop":{"left":0.1,"top":0,"right":0.1,"bottom":0}})J",
      R"J({"op":"set_chart_data","index":2,"object_id":"slide-3:chart","chart":{"type":"column","title":"Fruit","categories":["Kiwi","Mango","Papaya"],"series":[{"name":"Crates","values":[21,34,55]}]}})J",
      R"J({"op":"set_title","index":2,"text":"Revenue by fruit"})J",
      R"J({"op":"set_notes","index":0,"text":"Cover notes line one\nline two"})J",
      R"J({"op":"add_slide","at":1,"title":"Inserted agenda","bullets":["Inserted point"]})J",
      R"J({"op":"set_bullets","index":1,"bullets":["Inserted point revised"]})J",
      R"J({"op":"delete_slide","index":4})J",
      R"J({"op":"move_slide","from_index":3,"to_index":1})J",
  });
  const stdfs::path path = home.root() / "engine.pptx";
  // The slide4 parts belong to the deleted Metrics slide, and slide1's relationships change
  // because the cover gains notes. What is left out matters as much: slide2's relationships must
  // survive the crop byte for byte, and so must the chart's own, which means the new workbook has
  // to keep its old part name.
  const std::set<std::string> touched = {
      "[Content_Types].xml", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels", "ppt/slides/slide1.xml",
      "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml", "ppt/slides/slide4.xml",
      "ppt/slides/_rels/slide4.xml.rels", "ppt/charts/chart1.xml", "ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx"};
  const auto saved = check_saved(original, doc, path, touched);
  ASSERT_EQ(saved.slides.size(), 4u);

  // The workbook holds the new series for a spreadsheet reader.
  const stdfs::path book = home.root() / "book.xlsx";
  pptx_test::write_file(book, *saved.part_bytes("ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx"));
  // Prints the rows of the active sheet as Python lists, so the searches below pin the layout:
  // "['Kiwi', 21]" matches only if the category is the first cell, the value is the next and last
  // one, and the value is a number, since text would print as '21' in quotes.
  const std::string cells =
      pptx_test::run({kEditDebianPython, "-c",
                      "import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
                      "print([[c.value for c in row] for row in ws.iter_rows()])",
                      book.string()})
          .out;
  EXPECT_NE(cells.find("['Kiwi', 21]"), std::string::npos) << cells << " (apt-get install python3-openpyxl)";
  EXPECT_NE(cells.find("['Papaya', 55]"), std::string::npos) << cells;

  const auto pages = pdf_pages_text(*pdftotext, office.convert(path, "pdf", home.root() / "out"));
  // Must stop the test on a mismatch, because the loop below indexes four pages.
  ASSERT_EQ(pages.size(), 4u);
  // The final order after the insert, the delete and the move.
  const char* titles[] = {"Annual review 2026", "Revenue by fruit", "Inserted agenda", "Growth drivers"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(pages[i].find(titles[i]), std::string::npos) << i << ": " << pages[i];
  std::string all;
  for (const auto& page : pages) all += page;
  // The ampersand in the subtitle shows that text is escaped exactly once: escaped twice, it would
  // appear as "&amp;".
  for (const char* shown : {"Fresh subtitle & more", "New bullet alpha", "Inserted point revised", "Kiwi", "Papaya"})
    EXPECT_NE(all.find(shown), std::string::npos) << shown;
  // One string for each kind of removal: a replaced title, a replaced bullet, a category of the
  // old chart and the title of the deleted slide.
  for (const char* gone : {"Quarterly review", "Old bullet one", "North", "Metrics"})
    EXPECT_EQ(all.find(gone), std::string::npos) << gone;
}

// Two 16:9 pages (28 by 15.75 cm), each with a notes frame. Only the first has a body frame, so
// the second has just a title to lose when it is deleted.
constexpr const char* kOfficeFlatXml = R"J(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm" style:print-orientation="landscape"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame draw:name="OXVANTIS_TITLE" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Office title one</text:p></draw:text-box></draw:frame>
   <draw:frame draw:name="OXVANTIS_BODY" svg:x="2cm" svg:y="5cm" svg:width="24cm" svg:height="8cm"><draw:text-box><text:p>Office body one</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Office notes one</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
  <draw:page draw:name="page2" draw:master-page-name="Default">
   <draw:frame draw:name="OXVANTIS_TITLE" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Office title two</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="14cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>Office notes two</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)J";

TEST(LibreOffice, OfficeDeckWithNotesEditedByEveryOp) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  if (!office.available() || !pdftotext) return;

  const stdfs::path flat = home.root() / "office.fodp";
  pptx_test::write_file(flat, kOfficeFlatXml);
  auto opened = pptx_gen::PptxDocument::open(office.convert(flat, "pptx", home.root()));
  ASSERT_TRUE(opened) << opened.error();
  const auto original = *opened;
  ASSERT_EQ(original.slides.size(), 2u);
  std::string removed_notes;
  // Finds the second slide's notes through its relationships instead of assuming a part name.
  // Targets are relative to the slide part, so "../notesSlides/x.xml" resolves to
  // "ppt/notesSlides/x.xml". With no such relationship, or a target that can't be resolved, the
  // name stays empty and the next check stops the test.
  for (const auto& rel : pptx_gen::parse_rels(*original.part_text("ppt/slides/_rels/slide2.xml.rels")))
    if (rel.kind() == "notesSlide") removed_notes = pptx_gen::resolve_target("ppt/slides/slide2.xml", rel.target).value_or("");
  ASSERT_FALSE(removed_notes.empty()) << "LibreOffice writes a notes slide per slide";
  // Without this, the later check that the part is gone could pass for a name that never existed.
  ASSERT_TRUE(original.parts.contains(removed_notes));

  auto doc = original;
  // Adding at 2, the current slide count, appends: one, two, Added. Deleting 1 leaves one, Added,
  // and moving 1 to 0 gives Added, one.
  apply_all(doc, {
      R"J({"op":"set_object_text","index":0,"object_id":"slide-1:title","text":"Edited office title"})J",
      R"J({"op":"set_bullets","index":0,"bullets":["Edited office bullet"]})J",
      R"J({"op":"set_notes","index":0,"text":"Edited notes text"})J",
      R"J({"op":"add_slide","at":2,"title":"Added office slide"})J",
      R"J({"op":"delete_slide","index":1})J",
      R"J({"op":"move_slide","from_index":1,"to_index":0})J",
  });
  EXPECT_FALSE(doc.parts.contains(removed_notes)) << "the deleted slide's own notes slide goes with it";
  // Slide1's relationships are not listed: that slide already has a notes slide, so set_notes must
  // rewrite the existing part and add no new link.
  std::set<std::string> touched = {"[Content_Types].xml", "ppt/presentation.xml", "ppt/_rels/presentation.xml.rels",
                                   "ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/_rels/slide2.xml.rels",
                                   removed_notes, pptx_gen::rels_part_for(removed_notes)};
  // Picks up notes parts that are still present but changed, since their names are LibreOffice's
  // choice. The prefix also matches their relationship parts.
  for (const auto& [name, bytes] : original.parts)
    if (name.starts_with("ppt/notesSlides/") && doc.parts.contains(name) && *doc.part_bytes(name) != bytes) touched.insert(name);
  // Eight names are listed above, so nine means the loop found exactly one changed part.
  EXPECT_EQ(touched.size(), 9u) << "only the first slide's notes slide is rewritten";
  const stdfs::path path = home.root() / "edited.pptx";
  const auto saved = check_saved(original, doc, path, touched);

  const auto pages = pdf_pages_text(*pdftotext, office.convert(path, "pdf", home.root() / "out"));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find("Added office slide"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("Edited office title"), std::string::npos) << pages[1];
  EXPECT_NE(pages[1].find("Edited office bullet"), std::string::npos) << pages[1];
  for (const auto& page : pages)
    for (const char* gone : {"Office title one", "Office body one", "Office title two"})
      EXPECT_EQ(page.find(gone), std::string::npos) << gone;

  // The PDF has slide pages only, so the notes are checked in a flat XML export, where the text
  // can be searched without unpacking an archive.
  const std::string exported = pptx_test::read_file(office.convert(path, "fodp", home.root() / "flat"));
  EXPECT_NE(exported.find("Edited notes text"), std::string::npos);
  EXPECT_EQ(exported.find("Office notes two"), std::string::npos);
}

}  // namespace
