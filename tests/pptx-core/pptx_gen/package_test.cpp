/*
 * Checks how a package builder gathers parts, content types and relationships into a zip, and how
 * the fixed presentation parts are written as XML text. The builder tests add parts, then either
 * ask validate for a list of problems or let build_zip consume the builder and read the archive
 * back. The static-part tests compare generated XML literally, so whitespace, attribute order and
 * relationship numbering are part of what is fixed. Relationship ids tie the two halves together:
 * an id handed out while relationships are collected must be the one the slide or presentation XML
 * uses, and its target must be a part in the package. The last test runs the whole path, from a
 * presentation spec through the zip to a parsed document, with names that need escaping.
 */
#include "pptx_gen/package.h"

#include <gtest/gtest.h>

#include <string>

#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template_print.h"
#include "pptx_gen/xml_static.h"
#include "pptx_test_deck.h"

namespace {

// The expected [Content_Types].xml text in the zip test spells this value out again, so a change
// here needs the same change there.
constexpr const char* kPkgSlideCt = "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

// Turns success into an empty list, so a test can compare the complete outcome of validate in one
// assertion and sees unexpected problems as well as missing ones.
std::vector<std::string> package_problems(const pptx_gen::PackageBuilder& b) {
  auto r = b.validate();
  return r ? std::vector<std::string>{} : r.error();
}

}  // namespace

// One package collects all the faults at once, because validate must go on after the first. The
// expected order is that of the message texts: "dangling" before "missing", "missing ... default"
// before "missing ... override", and "part" last.
TEST(PackageBuilder, ValidateReportsEveryProblemSorted) {
  pptx_gen::PackageBuilder b;
  b.add_xml("ppt/slides/slide1.xml", "<p:sld/>");
  pptx_gen::SlideRels rels;
  // The layout already holds rId1, so this image becomes rId2. Its target ../media/image1.png is
  // resolved from the slide's folder to ppt/media/image1.png. Neither the layout nor the image is
  // added as a part, which gives the two dangling entries.
  rels.add_image("image1.png");
  b.add_xml("ppt/slides/_rels/slide1.xml.rels", rels.finish());
  // A name without a dot has no extension to look up a default with, so it gets a message of its
  // own instead of a missing default.
  b.add_binary("ppt/media/blob", "x");
  b.add_binary("ppt/media/clip.xyz", "x");
  // With the entry gone, clip.xyz has no content type, whatever add_binary registered for it.
  b.defaults.erase("xyz");
  // A Default for "xml" exists from the start of every package, yet each XML part needs its override.
  EXPECT_EQ(package_problems(b),
            (std::vector<std::string>{
                "dangling relationship: ppt/slides/_rels/slide1.xml.rels rId1 -> ppt/slideLayouts/slideLayout1.xml "
                "(target part missing)",
                "dangling relationship: ppt/slides/_rels/slide1.xml.rels rId2 -> ppt/media/image1.png (target part "
                "missing)",
                "missing content-type default for .xyz (ppt/media/clip.xyz)",
                "missing content-type override for ppt/slides/slide1.xml",
                "part without an extension: ppt/media/blob"}));
  EXPECT_EQ(b.parts.size(), 4u);  // validate changes nothing

  // The counterpart: a complete two-slide deck validates without a problem.
  EXPECT_TRUE(pptx_test::deck_builder({"One", "Two"}).validate());
}

TEST(PackageBuilder, ContentTypeRegistration) {
  pptx_gen::PackageBuilder b;
  // The default is keyed by the lower-case extension, so image1.PNG registers "png" and shares one
  // entry with later .png parts.
  b.add_binary("ppt/media/image1.PNG", "a");
  EXPECT_EQ(b.defaults.at("png"), "image/png");
  // An explicit default replaces the registered one, and its extension is lower-cased too.
  b.set_ct_default("PNG", "image/x-custom");
  // Adding another png must not put image/png back: add_binary fills in a default only where none
  // exists, so the caller's choice holds whatever the order of calls.
  b.add_binary("ppt/media/image2.png", "b");
  EXPECT_EQ(b.defaults.at("png"), "image/x-custom");
  b.set_ct_override("ppt/slides/slide1.xml", kPkgSlideCt);
  // Both spellings end up under the key with the leading slash, so the second call overwrites the
  // first instead of adding a second Override for the same part.
  b.set_ct_override("/ppt/slides/slide1.xml", "other");
  ASSERT_EQ(b.overrides.size(), 1u);
  EXPECT_EQ(b.overrides.at("/ppt/slides/slide1.xml"), "other");
  EXPECT_EQ(b.parts_map().at("ppt/media/image2.png"), "b");
}

TEST(PackageBuilder, BuildZipWritesContentTypesFirstAndStoresBinaries) {
  pptx_gen::PackageBuilder b;
  b.add_xml("ppt/slides/slide1.xml", "<p:sld/>");
  // A thousand equal bytes would deflate to almost nothing, so finding this entry stored shows
  // that the method follows from how the part was added and not from what compression would gain.
  b.add_binary("ppt/media/image1.png", std::string(1000, 'p'));
  // The rels and xml defaults are written with fixed values ahead of the others. This one
  // therefore must neither change the xml type nor appear a second time in the expected text
  // below.
  b.set_ct_default("xml", "ignored/here");
  b.set_ct_default("webp", "image/webp");
  b.set_ct_override("ppt/slides/slide1.xml", kPkgSlideCt);
  // build_zip is called on an rvalue and uses the builder up, so it has to be the last thing done
  // with b.
  auto bytes = std::move(b).build_zip();
  ASSERT_TRUE(bytes) << bytes.error();
  auto reader = oxv::zip::Reader::from_view(*bytes);
  ASSERT_TRUE(reader) << reader.error();
  // Two added parts plus the content-types part that build_zip generates.
  ASSERT_EQ(reader->size(), 3u);
  const auto& entries = reader->entries();
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[0].method, oxv::zip::kMethodDeflated);
  EXPECT_EQ(entries[1].name, "ppt/slides/slide1.xml");
  EXPECT_EQ(entries[1].method, oxv::zip::kMethodDeflated);
  EXPECT_EQ(entries[2].method, oxv::zip::kMethodStored);
  for (const auto& e : entries) {
    // Entries carry a fixed date and a zero time, so the moment of the build leaves no trace in
    // them.
    EXPECT_EQ(e.dos_date, oxv::zip::kDosDate1980);
    EXPECT_EQ(e.dos_time, 0);
  }
  EXPECT_EQ(*reader->read(0),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
            R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
            R"(<Default Extension="xml" ContentType="application/xml"/>)"
            R"(<Default Extension="png" ContentType="image/png"/><Default Extension="webp" ContentType="image/webp"/>)"
            R"(<Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>)"
            "</Types>");
}

// The add calls accept a repeated name; the refusal comes from build_zip, whose error starts with
// "zip" and the name of the offending part.
TEST(PackageBuilder, BuildZipRefusesARepeatedPartName) {
  pptx_gen::PackageBuilder b;
  b.add_xml("ppt/a.xml", "<a/>");
  b.add_xml("ppt/a.xml", "<b/>");
  auto bytes = std::move(b).build_zip();
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("zip ppt/a.xml: ")) << bytes.error();

  // build_zip writes [Content_Types].xml itself, so a caller's part of that name counts as a
  // repeat even though it was added only once.
  pptx_gen::PackageBuilder c;
  c.add_xml("[Content_Types].xml", "<Types/>");
  auto again = std::move(c).build_zip();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("zip [Content_Types].xml: ")) << again.error();
}

TEST(StaticParts, PresentationPartAndRelationships) {
  // The master takes rId1 and the theme rId2, so slide n gets rId(n+2): three slides use rId3 to
  // rId5. Slide ids count separately, from 256.
  const auto pres = pptx_gen::PresentationSpec::builtin(3);
  EXPECT_EQ(pptx_gen::presentation_xml_with(pres),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<p:presentation xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" saveSubsetFonts=\"1\">\n"
            "<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>\n"
            "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId3\"/><p:sldId id=\"257\" r:id=\"rId4\"/>"
            "<p:sldId id=\"258\" r:id=\"rId5\"/></p:sldIdLst>\n"
            "<p:sldSz cx=\"12192000\" cy=\"6858000\" type=\"screen16x9\"/>\n"
            "<p:notesSz cx=\"6858000\" cy=\"9144000\"/>\n"
            "<p:defaultTextStyle/>\n"
            "</p:presentation>");
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The ids here must match the r:id values in the presentation XML above. Both are derived from
  // the slide count alone, so a change to the numbering has to be made in both generators.
  EXPECT_EQ(pptx_gen::presentation_rels(3),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
            "<Relationship Id=\"rId1\" Type=\"" + rel + "slideMaster\" Target=\"slideMasters/slideMaster1.xml\"/>\n"
            "<Relationship Id=\"rId2\" Type=\"" + rel + "theme\" Target=\"theme/theme1.xml\"/>\n"
            "<Relationship Id=\"rId3\" Type=\"" + rel + "slide\" Target=\"slides/slide1.xml\"/>\n"
            "<Relationship Id=\"rId4\" Type=\"" + rel + "slide\" Target=\"slides/slide2.xml\"/>\n"
            "<Relationship Id=\"rId5\" Type=\"" + rel + "slide\" Target=\"slides/slide3.xml\"/>\n"
            "</Relationships>");

  // A template's print parts: the handout master follows the slides in both parts.
  auto with_print = pptx_gen::PresentationSpec::builtin(2);
  // With two slides holding rId3 and rId4, the handout master gets rId5. Only the number follows
  // the slides: in the presentation XML its list stands before sldIdLst. The "&" in the name
  // checks escaping in the relationship target.
  with_print.print_parts = pptx_gen::PrintParts{pptx_gen::NotesSize{100, 200}, "ppt/handoutMasters/h&1.xml"};
  // Without a size type the type attribute is left out altogether, not written empty.
  with_print.slide_size_type.reset();
  // The given element is copied as it stands in place of the empty <p:defaultTextStyle/>.
  with_print.default_text_style = "<p:defaultTextStyle><a:lvl1pPr/></p:defaultTextStyle>";
  const std::string xml = pptx_gen::presentation_xml_with(with_print);
  EXPECT_NE(xml.find("\n<p:handoutMasterIdLst><p:handoutMasterId r:id=\"rId5\"/></p:handoutMasterIdLst><p:sldIdLst>"),
            std::string::npos);
  EXPECT_NE(xml.find("<p:sldSz cx=\"12192000\" cy=\"6858000\"/>\n<p:notesSz cx=\"100\" cy=\"200\"/>\n"
                     "<p:defaultTextStyle><a:lvl1pPr/></p:defaultTextStyle>\n</p:presentation>"),
            std::string::npos);
  // The target is written relative to ppt/, so the full part name loses that prefix and its "&"
  // becomes "&amp;".
  EXPECT_NE(pptx_gen::presentation_rels_with(with_print)
                .find("<Relationship Id=\"rId5\" Type=\"" + rel + "handoutMaster\" Target=\"handoutMasters/h&amp;1.xml\"/>\n"),
            std::string::npos);

  // A transition leaves the presentation part as it was; the text must equal that of the plain
  // three-slide spec.
  auto faded = pptx_gen::PresentationSpec::builtin(3);
  faded.transition = "fade";
  EXPECT_EQ(pptx_gen::presentation_xml_with(faded), pptx_gen::presentation_xml_with(pres));
}

TEST(StaticParts, ContentTypesOfASimpleDeck) {
  // The arguments are image extensions, slide count and chart count. The second "png" is dropped
  // and the rest keep the order of first appearance: png, jpeg, webp. Two slides and one chart
  // give two slide overrides and one chart override.
  const std::string ct = pptx_gen::content_types({"png", "jpeg", "png", "webp"}, 2, 1);
  const std::string pkg = "application/vnd.openxmlformats-officedocument.";
  EXPECT_EQ(ct,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>\n"
            "<Default Extension=\"xlsx\" ContentType=\"" + pkg + "spreadsheetml.sheet\"/>\n"
            "<Default Extension=\"png\" ContentType=\"image/png\"/>\n"
            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>\n"
            "<Default Extension=\"webp\" ContentType=\"image/webp\"/>\n"
            "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + pkg + "presentationml.presentation.main+xml\"/>\n"
            "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" + pkg + "presentationml.slideMaster+xml\"/>\n"
            "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" + pkg + "presentationml.slideLayout+xml\"/>\n"
            "<Override PartName=\"/ppt/theme/theme1.xml\" ContentType=\"" + pkg + "theme+xml\"/>\n"
            "<Override PartName=\"/ppt/slides/slide1.xml\" ContentType=\"" + pkg + "presentationml.slide+xml\"/>\n"
            "<Override PartName=\"/ppt/slides/slide2.xml\" ContentType=\"" + pkg + "presentationml.slide+xml\"/>\n"
            "<Override PartName=\"/ppt/charts/chart1.xml\" ContentType=\"" + pkg + "drawingml.chart+xml\"/>\n"
            "</Types>");
  // The xlsx default comes with charts, so a deck without any does not declare it.
  EXPECT_EQ(pptx_gen::content_types({}, 0, 0).find("xlsx"), std::string::npos);
}

TEST(StaticParts, SlideAndNotesMasterRelationships) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // A fresh SlideRels already holds the layout as rId1. Images and charts share one counter after
  // it, so the ids follow the order of the add calls: rId2, then rId3.
  pptx_gen::SlideRels rels;
  EXPECT_EQ(rels.add_image("image3.png"), "rId2");
  EXPECT_EQ(rels.add_chart("chart1.xml"), "rId3");
  EXPECT_EQ(rels.finish(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
            "<Relationship Id=\"rId1\" Type=\"" + rel + "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>\n"
            "<Relationship Id=\"rId2\" Type=\"" + rel + "image\" Target=\"../media/image3.png\"/>\n"
            "<Relationship Id=\"rId3\" Type=\"" + rel + "chart\" Target=\"../charts/chart1.xml\"/>\n"
            "</Relationships>");
  // for_layout changes only the target of rId1; numbering of added items still starts at rId2.
  auto custom = pptx_gen::SlideRels::for_layout("../slideLayouts/slideLayout7.xml");
  EXPECT_EQ(custom.add_image("a.png"), "rId2");
  EXPECT_NE(custom.finish().find("Target=\"../slideLayouts/slideLayout7.xml\""), std::string::npos);

  EXPECT_EQ(pptx_gen::notes_master_rels("../theme/theme2.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
            "<Relationship Id=\"rId1\" Type=\"" + rel + "theme\" Target=\"../theme/theme2.xml\"/>\n"
            "</Relationships>");
}

// "&" is valid in a part name: every place a generated part writes one as an attribute value escapes it,
// and the package reads back whole.
TEST(PackageBuilder, PartNamesHoldingAnAmpersandStayReadable) {
  auto spec = pptx_gen::PresentationSpec::builtin(1);
  // Masters and theme are given as full part names and come out relative to ppt/, while for_layout
  // below takes a target that is already relative to the slide's folder.
  spec.masters = {"ppt/slideMasters/a&b.xml"};
  spec.theme = "ppt/theme/t&1.xml";
  const std::string pres_rels = pptx_gen::presentation_rels_with(spec);
  EXPECT_NE(pres_rels.find("Target=\"slideMasters/a&amp;b.xml\""), std::string::npos) << pres_rels;
  EXPECT_NE(pres_rels.find("Target=\"theme/t&amp;1.xml\""), std::string::npos) << pres_rels;
  const std::string slide_rels = pptx_gen::SlideRels::for_layout("../slideLayouts/l&1.xml").finish();
  EXPECT_NE(slide_rels.find("Target=\"../slideLayouts/l&amp;1.xml\""), std::string::npos) << slide_rels;

  pptx_gen::PackageBuilder b;
  const std::string ct = "application/vnd.openxmlformats-officedocument.presentationml.";
  b.add_xml("ppt/presentation.xml", pptx_gen::presentation_xml_with(spec));
  b.set_ct_override("ppt/presentation.xml", ct + "presentation.main+xml");
  b.add_xml("ppt/_rels/presentation.xml.rels", pres_rels);
  // These are the targets that the two relationship parts name, under their raw names. The bodies
  // and content types are stubs, since validate asks only that the parts exist and have an
  // override.
  for (const char* part : {"ppt/slideMasters/a&b.xml", "ppt/theme/t&1.xml", "ppt/slideLayouts/l&1.xml", "ppt/slides/slide1.xml"}) {
    b.add_xml(part, "<x/>");
    b.set_ct_override(part, ct + "x+xml");
  }
  b.add_xml("ppt/slides/_rels/slide1.xml.rels", slide_rels);
  // An empty list means validate reads "&amp;" in a target back as "&" before it looks for the
  // part; otherwise the master, theme and layout would be reported as dangling.
  EXPECT_EQ(package_problems(b), std::vector<std::string>{});
  auto zip = std::move(b).build_zip();
  ASSERT_TRUE(zip) << zip.error();
  auto doc = pptx_gen::PptxDocument::from_bytes(*zip);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->slides, std::vector<std::string>{"ppt/slides/slide1.xml"});
  // Reading the generated content types back shows that the PartName was escaped when written and
  // is unescaped when parsed, so the lookup below uses the raw name.
  auto types = pptx_gen::template_print::parse_content_types_strict(*doc->part_text("[Content_Types].xml"));
  ASSERT_TRUE(types) << types.error();
  EXPECT_EQ(types->at("/ppt/slideMasters/a&b.xml"), ct + "x+xml");
}
