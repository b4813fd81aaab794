// "rebuild_slide" on decks the engine writes: a chart page redrawn with new text, data and notes (old
// chart, workbook and notes gone, the rest byte for byte, unzip content), pictures taken over once or
// shared, a brand deck whose template parts stay as they are, and the refusals, each of which leaves the
// document as it was and no temporary deck behind; on a user template with pictures on a layout and on
// its content slides, a brand page redrawn with every master, layout, theme and picture of the template
// as it was, and a cloned page and a built-in deck with an edited layout refused with the file unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "../template/template_package.h"
#include "edit_test_deck.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/edit/plumbing.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/deck_package.h"
#include "pptx_gen/inspect/inspect.h"
#include "pptx_gen/template/bundle.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using edit_test::json;
using oxv::Json;

// Temporary decks the rebuild left anywhere below the test's home.
std::vector<std::string> left_temporary_decks(const oxv::testing::TempHome& home) {
  // Matches on the file name alone, at any depth below the home. The iterator's order is
  // unspecified, which does no harm because the callers compare the result with an empty list. The
  // full paths are collected so that a failure shows where a deck was left.
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(home.root()))
    if (entry.path().filename().string().starts_with("oxvantis-rebuild-slide-")) out.push_back(entry.path().string());
  return out;
}

// Creates the deck on disk and opens it again, so the tests work on a document as read from a
// file. It uses EXPECT because the fatal ASSERT macros return without a value and need a void
// function. After a failure the caller gets an empty document and its own checks fail in turn.
pptx_gen::PptxDocument created(const Json& request, const stdfs::path& path) {
  auto made = pptx_gen::engine::create_deck(request, path);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  auto doc = pptx_gen::PptxDocument::open(path);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  return doc ? std::move(*doc) : pptx_gen::PptxDocument{};
}

// The three categories are fixed, so callers pass three values. The series name is the text the
// tests search the chart part for, which is why the old and new charts carry different ones.
Json chart(const std::string& series, Json values) {
  return {{"type", "column"}, {"title", "Revenue"}, {"categories", {"North", "South", "East"}},
          {"series", {{{"name", series}, {"values", std::move(values)}}}}};
}

// Cover, a picture page, a chart page with notes and a closing page on the built-in look.
Json builtin_outline(const stdfs::path& picture) {
  // Tests pick entries by position: [1] is the picture page and [2] the chart page. The same
  // number serves as the op's 0-based index, while the part names count from 1, so index 2 is
  // ppt/slides/slide3.xml.
  return Json::array({{{"page_type", "cover"}, {"title", "Quarterly review"}},
                      {{"page_type", "content"}, {"title", "Team"}, {"bullets", {"One", "Two"}},
                       {"visual", {{"path", picture.string()}}}},
                      {{"page_type", "content"}, {"title", "Revenue"}, {"chart", chart("Plan", {12, 15, 9})},
                       {"notes", "Old notes"}},
                      {{"page_type", "closing"}, {"title", "Thanks"}}});
}

// The id also selects the role: "title" gives the title role and every other id gives body. Only y
// varies; at y 30 the 60-high box ends at 90, clear of a body that starts at 120.
Json text_el(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"text", text},
          {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 60}}},
          {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", 24}, {"color", "#1F2937"}}}};
}

// Boxes are 300 wide, so one at x 48 ends at 348 and does not touch one at x 500. Two elements may
// name the same source file, which the sharing test relies on.
Json image_el(const std::string& id, const stdfs::path& src, double x) {
  return {{"id", id}, {"kind", "image"}, {"overflow", "fail"}, {"src", src.string()}, {"fit", "cover"},
          {"bounds", {{"x", x}, {"y", 120}, {"w", 300}, {"h", 200}}}};
}

Json page_ir_page(Json elements) { return {{"elements", std::move(elements)}}; }

// Builds one outline entry for each page IR page, so both lists have the same length. Keys in
// `extra` are assigned last and would replace a key of the same name; the template and the QA
// policy enter the request this way.
Json page_ir_request(const Json& pages, Json extra = Json::object()) {
  Json outline = Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) outline.push_back({{"page_type", "content"}, {"title", "Page"}});
  Json request = {{"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return request;
}

// Compares as a plain prefix, so a folder's own _rels parts are included: "ppt/charts/" also
// yields ppt/charts/_rels/chart1.xml.rels. The sorted set makes comparisons independent of how the
// document stores its parts.
std::set<std::string> parts_below(const pptx_gen::PptxDocument& doc, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : doc.parts)
    if (name.starts_with(prefix)) out.insert(name);
  return out;
}

TEST(RebuildSlide, ChartPageGetsNewTextDataAndNotes) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(160, 90, 30, 90, 200));
  auto doc = created({{"outline", builtin_outline(png)}}, home.root() / "deck.pptx");
  // The baseline for the byte comparison further down, so it has to be taken before the op runs.
  const auto before = doc;
  // The checks after the rebuild rest on this start: one chart, numbered 1. If the deck began with
  // another number, finding chart2 later would not show that the old chart was replaced.
  ASSERT_EQ(parts_below(before, "ppt/charts/"),
            (std::set<std::string>{"ppt/charts/_rels/chart1.xml.rels", "ppt/charts/chart1.xml"}));

  // Starts from the page's own entry and changes the title, the chart and the notes, so page type
  // and structure stay those of the old page.
  Json slide = builtin_outline(png)[2];
  slide["title"] = "Revenue after the reorganisation";
  slide["chart"] = chart("Actual", {21, 8, 30});
  slide["notes"] = "New notes";
  auto done = pptx_gen::edit::apply_op_detailed(doc, {{"op", "rebuild_slide"}, {"index", 2}, {"slide", slide}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, pptx_gen::edit::EditEffect::SlideRebuilt);
  EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});

  // The old chart, its workbook and relationships and the old notes slide are gone; the new ones are in.
  const std::string slide_xml(doc.slide_xml(2).value_or(""));
  // A missing part turns into empty text through value_or, so this search fails cleanly instead of
  // reading an empty optional.
  EXPECT_NE(slide_xml.find("Revenue after the reorganisation"), std::string::npos);
  // Exact set equality checks both halves at once: chart1 and its relationships are gone, and one
  // new chart has come in. The new chart takes number 2, not the number of the one it replaces.
  EXPECT_EQ(parts_below(doc, "ppt/charts/"),
            (std::set<std::string>{"ppt/charts/_rels/chart2.xml.rels", "ppt/charts/chart2.xml"}));
  // The workbook hangs on the chart's relationships and not on the slide's, so its removal shows
  // that the cleanup follows the chain from the old chart onwards.
  EXPECT_EQ(parts_below(doc, "ppt/embeddings/"),
            std::set<std::string>{"ppt/embeddings/Microsoft_Excel_Worksheet2.xlsx"});
  const std::string chart_xml(doc.part_text("ppt/charts/chart2.xml").value_or(""));
  // Needed beside the next check: if the chart part were missing, the text would be empty and
  // "Plan" would be absent from it as well.
  EXPECT_NE(chart_xml.find("Actual"), std::string::npos);
  EXPECT_EQ(chart_xml.find("Plan"), std::string::npos);
  // Takes the slide's part name and not that of the notes slide, so the check also covers the link
  // from the slide to its new notes.
  EXPECT_EQ(pptx_gen::inspect::notes_text(doc, "ppt/slides/slide3.xml"), "New notes");
  const std::string types(doc.part_text("[Content_Types].xml").value_or(""));
  // An Override left behind for a removed part would name a part the package no longer holds.
  EXPECT_EQ(types.find("/ppt/charts/chart1.xml"), std::string::npos);
  EXPECT_NE(types.find(R"(<Override PartName="/ppt/charts/chart2.xml" ContentType="application/vnd.openxmlformats-officedocument.drawingml.chart+xml"/>)"),
            std::string::npos);

  // Every other slide, the layout, master, theme and picture keep their bytes.
  for (const std::string& name : edit_test::changed_parts(before, doc)) {
    // An allow list: a changed part outside it, such as presentation.xml or a media part, fails
    // the test. The folder prefixes cover removed and added parts alike, since old and new charts,
    // workbooks and notes have different names.
    const bool expected = name == "ppt/slides/slide3.xml" || name == "ppt/slides/_rels/slide3.xml.rels" ||
                          name == "[Content_Types].xml" || name.starts_with("ppt/charts/") ||
                          name.starts_with("ppt/embeddings/") || name.starts_with("ppt/notesSlides/");
    EXPECT_TRUE(expected) << name << " changed";
  }

  const stdfs::path saved = home.root() / "rebuilt.pptx";
  ASSERT_TRUE(doc.save(saved));
  // Runs only where an unzip program is found; elsewhere the test goes on without this check. The
  // -t option makes unzip test the archive's entries without extracting them.
  if (auto unzip = pptx_test::program("unzip", "unzip")) pptx_test::run({*unzip, "-t", saved.string()});
  auto reopened = pptx_gen::PptxDocument::open(saved);
  ASSERT_TRUE(reopened) << reopened.error();
  // Checked on the reopened deck, so it covers what was written to the file and not just the state
  // in memory.
  EXPECT_EQ(pptx_gen::edit::dangling_relationship_problems(*reopened), std::vector<std::string>{});
}

// An empty "notes" keeps the old notes slide linked, under a fresh Id when the rendered slide took its Id.
TEST(RebuildSlide, EmptyNotesKeepTheOldNotesSlide) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(160, 90, 30, 90, 200));
  auto doc = created({{"outline", builtin_outline(png)}}, home.root() / "deck.pptx");
  // Holds the names of the notes slide and its relationships part, which must be the same set
  // after the rebuild.
  const auto notes_parts = parts_below(doc, "ppt/notesSlides/");
  Json slide = builtin_outline(png)[2];
  // Empty text means that the old notes are kept, not that they are cleared. Text replaces them,
  // as in the test above, and a number is refused, as in the last test of this file.
  slide["notes"] = "";
  // The added picture gives the new slide one more relationship beside its chart. That makes its
  // Ids run into the one the notes link had, which is the case that calls for a fresh Id.
  slide["visual"] = {{"path", png.string()}};
  slide["bullets"] = {"Chart and picture"};
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(doc, {{"op", "rebuild_slide"}, {"index", 2}, {"slide", slide}}));
  EXPECT_EQ(parts_below(doc, "ppt/notesSlides/"), notes_parts);
  EXPECT_EQ(pptx_gen::inspect::notes_text(doc, "ppt/slides/slide3.xml"), "Old notes");
  const std::string rels(doc.part_text("ppt/slides/_rels/slide3.xml.rels").value_or(""));
  // The Id shows that the collision was resolved by renaming the notes link and not the slide's
  // own relationships, whose Ids the slide XML refers to. The pattern stops after the type; the
  // text check above shows that the link still leads to the old notes.
  EXPECT_NE(rels.find(R"(<Relationship Id="rIdRebuildNotes1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide")"),
            std::string::npos)
      << rels;
}

// The page's own picture is shared when the renderer writes it under the same name with the same bytes;
// a new one is taken over once and the old one goes; a picture a page IR page shows twice is taken over once.
TEST(RebuildSlide, PicturesImportedOnceOrShared) {
  oxv::testing::TempHome home;
  // The two pictures differ in size and colour, so their bytes differ and a part can be traced to
  // its source file.
  const stdfs::path a = home.root() / "a.png", b = home.root() / "b.png";
  pptx_test::write_file(a, pptx_test::solid_png(160, 90, 30, 90, 200));
  pptx_test::write_file(b, pptx_test::solid_png(120, 90, 200, 60, 20));
  auto doc = created({{"outline", builtin_outline(a)}}, home.root() / "deck.pptx");
  const auto media = parts_below(doc, "ppt/media/");
  ASSERT_EQ(media.size(), 1u);

  // Works on a copy, so the second rebuild below starts from the untouched deck again.
  auto same = doc;
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(same, {{"op", "rebuild_slide"}, {"index", 1}, {"slide", builtin_outline(a)[1]}}));
  // The same name and the same bytes mean that the picture was neither written a second time nor
  // removed along with the old slide.
  EXPECT_EQ(parts_below(same, "ppt/media/"), media);
  EXPECT_EQ(same.part_bytes(*media.begin()), doc.part_bytes(*media.begin()));

  Json slide = builtin_outline(b)[1];
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(doc, {{"op", "rebuild_slide"}, {"index", 1}, {"slide", slide}}));
  const auto now = parts_below(doc, "ppt/media/");
  ASSERT_EQ(now.size(), 1u);
  // Each set holds one name, so unequal sets mean that the new picture has a name of its own and
  // did not overwrite the old part.
  EXPECT_NE(now, media);
  // part_bytes gives an optional, so a missing part compares unequal to the file's bytes instead
  // of failing on access.
  EXPECT_EQ(doc.part_bytes(*now.begin()), std::optional<std::string_view>(pptx_test::read_file(b)));

  // The second deck starts with picture a on page 2, so the rebuild has an old picture to drop as
  // well as a new one to take over.
  const Json pages = Json::array({page_ir_page({text_el("title", "Cover", 30)}),
                                  page_ir_page({text_el("title", "Pictures", 30), image_el("left", a, 48)})});
  auto ir = created(page_ir_request(pages), home.root() / "ir.pptx");
  // Two elements with different ids and places name the same file b. The slide needs two picture
  // shapes but only one media part.
  const Json twice = page_ir_page({text_el("title", "Pictures", 30), image_el("left", b, 48), image_el("right", b, 500)});
  ASSERT_TRUE(pptx_gen::edit::apply_op_detailed(
      ir, {{"op", "rebuild_slide"}, {"index", 1}, {"slide", {{"page_type", "content"}, {"title", "Page"}}}, {"page_ir", twice}}));
  const auto ir_media = parts_below(ir, "ppt/media/");
  // One part holding b's bytes shows two things: b was stored once for both shapes, and a went
  // with the old page.
  ASSERT_EQ(ir_media.size(), 1u);
  EXPECT_EQ(ir.part_bytes(*ir_media.begin()), std::optional<std::string_view>(pptx_test::read_file(b)));
  EXPECT_EQ(pptx_gen::edit::dangling_relationship_problems(ir), std::vector<std::string>{});
  EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});
}

// A brand page IR page is rebuilt on its own layout; nothing the layout reaches is written.
TEST(RebuildSlide, BrandPageKeepsEveryTemplatePart) {
  oxv::testing::TempHome home;
  template_test::TemplatePackage t;
  // Shape positions are in EMU, 914400 to the inch. The title starts at 914400 and is 10363200
  // wide, so it ends at 11277600.
  t.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                            template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2286000, 10363200, 1470025)));
  t.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                            template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000)));
  t.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
  // The arguments are the slide number and then the layout number, so slide 2 sits on layout 2.
  t.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "内容")));
  const stdfs::path tpl = home.root() / "brand.pptx";
  // The template has to be on disk because the creation request and the rebuild op both name it by
  // path.
  pptx_test::write_file(tpl, t.bytes());
  const Json tmpl = {{"path", tpl.string()}, {"mode", "brand"}};
  const Json pages = Json::array({page_ir_page({text_el("title", "品牌封面", 30)}),
                                  page_ir_page({text_el("title", "旧标题", 30), text_el("body", "旧正文", 120)})});
  // The template and the QA policy are laid over the basic request as extra keys. The rebuild op
  // does not take them from the deck; it brings the template again in its context.
  auto doc = created(page_ir_request(pages, {{"template", tmpl}, {"qa_policy", "required"}}), home.root() / "deck.pptx");
  const auto before = doc;

  // Same element ids and places as the old second page, with only the words changed, so no part
  // other than the slide has a reason to change.
  const Json page = page_ir_page({text_el("title", "新标题", 30), text_el("body", "新正文", 120)});
  auto done = pptx_gen::edit::apply_op_detailed(
      doc, {{"op", "rebuild_slide"}, {"index", 1}, {"slide", {{"page_type", "content"}, {"title", "Page"}}},
            {"page_ir", page}, {"context", {{"template", tmpl}}}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_NE(std::string(doc.slide_xml(1).value_or("")).find("新标题"), std::string::npos);
  const auto changed = edit_test::changed_parts(before, doc);
  // Two outcomes are accepted, because the slide's relationships may come out with the same bytes
  // or with new ones. In the longer list the relationships part comes first, since "_rels" sorts
  // before "slide2.xml".
  EXPECT_TRUE(changed == std::vector<std::string>{"ppt/slides/slide2.xml"} ||
              changed == (std::vector<std::string>{"ppt/slides/_rels/slide2.xml.rels", "ppt/slides/slide2.xml"}))
      << ::testing::PrintToString(changed);
  EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});
}

// A user template whose content layout carries a logo and whose content slides repeat a corner picture
// (which brand pages of that layout take over), with a title layout and three slides.
template_test::TemplatePackage pictured_template() {
  template_test::TemplatePackage t;
  t.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                            template_test::sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2286000, 10363200, 1470025)));
  // The logo names rId2 in the layout's own relationships. It ends at 11277600 + 762000 =
  // 12039600, inside a slide 12192000 wide.
  t.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                            template_test::sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                template_test::sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963) +
                                                template_test::pic(4, "rId2", "", 11277600, 152400, 762000, 381000)));
  // The order of the list matters: the master comes first and the image second, which makes the
  // image the rId2 that the logo refers to. Without this entry the layout's picture would have no
  // target.
  t.parts["ppt/slideLayouts/_rels/slideLayout2.xml.rels"] =
      template_test::rels_of({{"slideMaster", "../slideMasters/slideMaster1.xml"}, {"image", "../media/image2.png"}});
  // This rId2 is resolved in each slide's relationships, where it is image1, and is unrelated to
  // the layout's rId2, which is image2. The shape ends at 12115800 across and 6675120 down, inside
  // 12192000 by 6858000.
  const std::string corner = template_test::pic(4, "rId2", "", 11658600, 6217920, 457200, 457200);
  t.add_slide(1, 1, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "封面")));
  // Slides 2 and 3 both sit on layout 2 and show the same picture at the same place. The title
  // slide has no picture, so the repetition belongs to the content layout alone.
  t.add_slide(2, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "内容") + corner),
              {{"image", "../media/image1.png"}});
  t.add_slide(3, 2, template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "更多") + corner),
              {{"image", "../media/image1.png"}});
  // Different sizes and colours give the two pictures different bytes, so a mix-up between logo
  // and corner picture would show in the byte comparison.
  t.parts["ppt/media/image1.png"] = pptx_test::solid_png(16, 12, 200, 40, 40);
  t.parts["ppt/media/image2.png"] = pptx_test::solid_png(16, 8, 20, 40, 160);
  return t;
}

// The bytes a document saves to, written under `name` below the home.
std::string saved_bytes(const pptx_gen::PptxDocument& doc, const oxv::testing::TempHome& home, const std::string& name) {
  // Also writes the file, which a caller opens again under the same name. After a failed save the
  // result is empty text, but the EXPECT has by then marked the test as failed.
  auto bytes = doc.save_returning_bytes(home.root() / name);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

TEST(RebuildSlide, BrandDeckOnAPicturedTemplate) {
  oxv::testing::TempHome home;
  const stdfs::path tpl = home.root() / "pictured.pptx";
  pptx_test::write_file(tpl, pictured_template().bytes());
  const Json brand = {{"path", tpl.string()}, {"mode", "brand"}};
  // Three pages, with the rebuild in the middle, so pages on both sides can show unwanted changes.
  const Json pages = Json::array({page_ir_page({text_el("title", "品牌封面", 30)}),
                                  page_ir_page({text_el("title", "旧标题", 30), text_el("body", "旧正文", 120)}),
                                  page_ir_page({text_el("title", "第三页", 30)})});
  auto doc = created(page_ir_request(pages, {{"template", brand}}), home.root() / "brand.pptx");
  ASSERT_EQ(doc.slides.size(), 3u);
  // The two sizes are the slide's width and height in EMU, 13.333 by 7.5 inches.
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(tpl.string(), {}, 12192000, 6858000);
  ASSERT_TRUE(bundle) << bundle.error();
  // Collects masters, layouts, themes and media as the template bundle holds them. Comparing the
  // deck with these, and not just with its state before the edit, also notices a template part
  // that deck creation had altered.
  std::map<std::string, std::string> template_parts;
  for (const auto& [name, bytes] : bundle->parts)
    for (std::string_view prefix : {"ppt/slideMasters/", "ppt/slideLayouts/", "ppt/theme/", "ppt/media/"})
      if (name.starts_with(prefix)) template_parts[name] = bytes;
  // Keeps the later loop from passing on too little: if the pictures or the layout's relationships
  // were not collected, nothing would be compared for them.
  ASSERT_TRUE(template_parts.contains("ppt/media/image1.png") && template_parts.contains("ppt/media/image2.png") &&
              template_parts.contains("ppt/slideLayouts/_rels/slideLayout2.xml.rels"));
  const auto before = doc;
  const std::string rels_before(before.part_text("ppt/slides/_rels/slide2.xml.rels").value_or(""));
  // A precondition of the test. If the page did not use the corner picture to begin with, finding
  // it shared afterwards would say nothing about the rebuild.
  ASSERT_NE(rels_before.find("../media/image1.png"), std::string::npos) << "the page takes over the corner picture" << rels_before;

  const Json page = page_ir_page({text_el("title", "新标题", 30), text_el("body", "新正文", 120)});
  auto done = pptx_gen::edit::apply_op_detailed(
      doc, {{"op", "rebuild_slide"}, {"index", 1}, {"slide", {{"page_type", "content"}, {"title", "Page"}}},
            {"page_ir", page}, {"context", {{"template", brand}}}});
  ASSERT_TRUE(done) << done.error().display();
  const std::string xml(doc.slide_xml(1).value_or(""));
  EXPECT_NE(xml.find("新正文"), std::string::npos);
  // Both searches are needed: the new words must be there and the old words must be gone, which
  // rules out a page with the new text added to the old.
  EXPECT_EQ(xml.find("旧正文"), std::string::npos);
  // The corner picture is the template's own part, shared: never copied, never cleaned up as an orphan.
  EXPECT_NE(std::string(doc.part_text("ppt/slides/_rels/slide2.xml.rels").value_or("")).find("../media/image1.png"),
            std::string::npos);
  EXPECT_EQ(parts_below(doc, "ppt/media/"), parts_below(before, "ppt/media/"));
  // A missing part gives an empty optional and so counts as different, which means that removed
  // template parts are reported too.
  for (const auto& [name, bytes] : template_parts)
    EXPECT_TRUE(doc.part_bytes(name) == std::optional<std::string_view>(bytes)) << name << " differs from the template's";
  // The loop would also pass if nothing had changed; the text checks above show that the slide
  // really was redrawn.
  for (const std::string& name : edit_test::changed_parts(before, doc))
    EXPECT_TRUE(name == "ppt/slides/slide2.xml" || name == "ppt/slides/_rels/slide2.xml.rels") << name << " changed";
  auto reopened = pptx_gen::PptxDocument::from_bytes(saved_bytes(doc, home, "rebuilt.pptx"));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(pptx_gen::edit::dangling_relationship_problems(*reopened), std::vector<std::string>{});
  EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});
}

// A page cloned from a template slide, in a clone deck or claimed in a brand deck, and a page of a
// built-in deck whose layout a user edited: refused, and the saved file is the same bytes as before.
TEST(RebuildSlide, ProtectedPagesLeaveTheFileAsItWas) {
  oxv::testing::TempHome home;
  const stdfs::path tpl = home.root() / "pictured.pptx";
  pptx_test::write_file(tpl, pictured_template().bytes());
  const Json brand = {{"path", tpl.string()}, {"mode", "brand"}};
  const Json clone = {{"path", tpl.string()}, {"mode", "clone"}};
  const Json pages = Json::array({page_ir_page({text_el("title", "品牌封面", 30)}), page_ir_page({text_el("title", "正文", 30)})});
  // Both decks are const and come from the same template, so the cases differ in how the pages
  // were made and not in the template's content.
  const auto brand_deck = created(page_ir_request(pages, {{"template", brand}}), home.root() / "brand.pptx");
  const auto clone_deck = created({{"outline", Json::parse(R"([{"source_slide": 1}, {"source_slide": 2}])")}, {"template", clone}},
                                  home.root() / "clone.pptx");
  ASSERT_EQ(clone_deck.slides.size(), 2u);
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(160, 90, 30, 90, 200));
  auto edited_layout = created({{"outline", builtin_outline(png)}}, home.root() / "builtin.pptx");
  std::string layout(edited_layout.part_text("ppt/slideLayouts/slideLayout1.xml").value_or(""));
  const std::size_t tree_end = layout.find("</p:spTree>");
  // Must come before the insert, because std::string::insert throws when it is given npos as the
  // position.
  ASSERT_NE(tree_end, std::string::npos);
  // The shape goes in just before the closing tag, as the last child of the shape tree, so the
  // layout stays well-formed and differs from the built-in one only by what a user might add.
  layout.insert(tree_end, template_test::sp(9, "", 457200, 6172200, 2743200, 365760, "内部资料"));
  edited_layout.replace_part("ppt/slideLayouts/slideLayout1.xml", layout);

  // The page itself carries source_slide. The second case pairs it with a brand context and a
  // content page type and is refused all the same, so the claimed mode does not lift the
  // protection.
  const Json cloned_page = {{"source_slide", 2}, {"elements", Json::array({text_el("title", "改写", 30)})}};
  const std::string protected_message =
      "template rebuild requires an explicit brand PageIR page without source_slide; clone/strict pages remain protected";
  // The op is kept without its "op" key, which the loop adds. The deck is held by pointer, so the
  // decks above must outlive the table.
  struct Case {
    const char* name;
    const pptx_gen::PptxDocument* doc;
    Json op;
    std::string message;
    Json details;
  } cases[] = {
      {"clone deck", &clone_deck,
       {{"index", 1}, {"slide", {{"source_slide", 2}}}, {"page_ir", cloned_page}, {"context", {{"template", clone}}}},
       protected_message, {{"index", 1}}},
      {"clone page claimed in a brand deck", &brand_deck,
       {{"index", 1}, {"slide", {{"page_type", "content"}, {"source_slide", 2}}}, {"page_ir", cloned_page},
        {"context", {{"template", brand}}}},
       protected_message, {{"index", 1}}},
      {"built-in deck with an edited layout", &edited_layout, {{"index", 1}, {"slide", builtin_outline(png)[1]}},
       "target slide does not use the built-in DirectEngine layout",
       {{"layout_part", "ppt/slideLayouts/slideLayout1.xml"}, {"index", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The deck is saved and opened again before the op, so the op runs on a document read from the
    // very bytes it is later compared with.
    const std::string file = saved_bytes(*c.doc, home, "before.pptx");
    auto doc = pptx_gen::PptxDocument::open(home.root() / "before.pptx");
    ASSERT_TRUE(doc) << doc.error();
    Json op = c.op;
    op["op"] = "rebuild_slide";
    auto result = pptx_gen::edit::apply_op_detailed(*doc, op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "template_rebuild_unsupported");
    EXPECT_EQ(result.error().message, c.message);
    // An error without details reads as null here, so a missing object is reported as a
    // difference.
    EXPECT_EQ(result.error().details.value_or(nullptr), c.details);
    // Compares as a plain bool, so a failure prints the short message and not two whole archives.
    // The check needs a save that gives the same bytes each time for an unchanged document.
    EXPECT_TRUE(saved_bytes(*doc, home, "after.pptx") == file) << "the saved deck changed";
    EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});
  }
}

// Each refusal: the code, message and details, the document unchanged and no temporary deck left.
TEST(RebuildSlide, RefusalsLeaveTheDocumentAndNoTemporaryDeck) {
  oxv::testing::TempHome home;
  const stdfs::path png = home.root() / "a.png";
  pptx_test::write_file(png, pptx_test::solid_png(160, 90, 30, 90, 200));
  const auto builtin = created({{"outline", builtin_outline(png)}}, home.root() / "deck.pptx");
  const Json pages = Json::array({page_ir_page({text_el("title", "Cover", 30)}), page_ir_page({text_el("title", "Body", 30)})});
  const auto ir = created(page_ir_request(pages), home.root() / "ir.pptx");
  auto changed_layout = builtin;
  // One added newline is enough: the layout is judged by its exact bytes, so even a change that
  // alters nothing visible counts as an edited layout.
  changed_layout.replace_part("ppt/slideLayouts/slideLayout1.xml",
                              std::string(pptx_gen::engine::kBuiltinLayoutXml) + "\n");
  // Removes the picture but leaves the relationship on slide 2 that points to it. The op then
  // targets slide 1, which shows that the whole package is checked and not only the page to be
  // rebuilt.
  auto dangling = builtin;
  for (const auto& name : parts_below(builtin, "ppt/media/")) dangling.remove_part(name);
  const Json brand_page = page_ir_page({text_el("title", "Body", 30)});
  // A waterfall chart given with plain categories and values, while the expected message asks for
  // data.cols/rows and series.encode. The refusal comes from rendering, after the op's own fields
  // were accepted.
  const Json bad_chart = page_ir_page({text_el("title", "Body", 30),
                                       {{"id", "flow"}, {"kind", "chart"}, {"overflow", "fail"},
                                        {"bounds", {{"x", 48}, {"y", 110}, {"w", 864}, {"h", 400}}},
                                        {"chart", {{"type", "waterfall"}, {"categories", {"a", "b"}},
                                                   {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}}}});
  const Json content = {{"page_type", "content"}, {"title", "Body"}};
  // Copied into a string of its own because the set is a temporary that is gone after this line.
  // The name goes into the expected text of the dangling case.
  const std::string media = *parts_below(builtin, "ppt/media/").begin();

  // Edges worth knowing in this table: index "3" is refused as text and not converted; index 4 is
  // the first past a four-slide deck; a null page_ir counts as absent; and a clone template is
  // refused when it stands directly on the op as well as in the context.
  struct Case {
    const pptx_gen::PptxDocument* doc;
    Json op;
    std::string code;
    std::string message;
    Json details;         // null: none
  } cases[] = {
      {&builtin, {{"index", -1}, {"slide", content}}, "invalid_slide_index", "op requires numeric `index` (0-based)", nullptr},
      {&builtin, {{"index", "3"}, {"slide", content}}, "invalid_slide_index", "op requires numeric `index` (0-based)", nullptr},
      {&builtin, {{"index", 1}, {"slide", "Team"}}, "invalid_slide_spec",
       "rebuild_slide requires object `slide` from params.resolved.json", nullptr},
      {&builtin, {{"index", 4}, {"slide", content}}, "slide_not_found", "slide 4 not found", {{"index", 4}, {"slide_count", 4}}},
      {&ir, {{"index", 1}, {"slide", content}, {"page_ir", nullptr}}, "page_ir_rebuild_required",
       "rebuilding a PageIR page requires its complete page_ir contract", nullptr},
      {&dangling, {{"index", 0}, {"slide", content}}, "target_package_invalid",
       "target package already contains dangling relationships",
       {{"problems", {"ppt/slides/_rels/slide2.xml.rels: rId2 -> " + media + " (target part missing)"}}}},
      {&ir, {{"index", 1}, {"slide", content}, {"page_ir", bad_chart}}, "slide_render_failed",
       "page_ir_invalid: page_ir_chart_contract: 图表数据未能解析；高级图表需要 data.cols/rows 与 series.encode", {{"index", 1}}},
      {&builtin, {{"index", 2}, {"slide", {{"page_type", "content"}, {"title", "Revenue"}, {"notes", 42}}}},
       "invalid_slide_spec", "slide.notes must be a string or null", nullptr},
      {&changed_layout, {{"index", 1}, {"slide", content}}, "template_rebuild_unsupported",
       "target slide does not use the built-in DirectEngine layout",
       {{"layout_part", "ppt/slideLayouts/slideLayout1.xml"}, {"index", 1}}},
      {&ir, {{"index", 1}, {"slide", content}, {"page_ir", brand_page}, {"template", {{"mode", "clone"}}}},
       "template_rebuild_unsupported",
       "template rebuild requires an explicit brand PageIR page without source_slide; clone/strict pages remain protected",
       {{"index", 1}}},
      {&ir, {{"index", 1}, {"slide", {{"title", "Body"}, {"source_slide", 2}}}, {"page_ir", brand_page},
             {"context", {{"template", {{"mode", "brand"}}}}}},
       "template_rebuild_unsupported",
       "template rebuild requires an explicit brand PageIR page without source_slide; clone/strict pages remain protected",
       {{"index", 1}}},
  };
  for (const auto& c : cases) {
    Json op = c.op;
    op["op"] = "rebuild_slide";
    // These cases have no names, so the op itself, as compact JSON, identifies the one that
    // failed.
    SCOPED_TRACE(oxv::json::compact(op));
    // A fresh copy for each case, so a refusal that did change something could not disturb the
    // cases after it.
    auto doc = *c.doc;
    auto result = pptx_gen::edit::apply_op_detailed(doc, op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().details.value_or(nullptr), c.details);
    EXPECT_EQ(edit_test::changed_parts(*c.doc, doc), std::vector<std::string>{});
    // The slide list is a member beside the parts, so equal parts alone would not show that it was
    // left as it was.
    EXPECT_EQ(doc.slides, c.doc->slides);
    EXPECT_EQ(left_temporary_decks(home), std::vector<std::string>{});
  }
}

}  // namespace
