/*
 * Builds small decks in memory, opens them as PptxDocument and checks slide order, raw parts,
 * written bytes and exact error texts. Most tests swap a raw part in an open document; since the
 * slide list is not refreshed by that, they call rescan_slides before relying on it or moving
 * slides. Output is usually opened again and compared with the document that produced it. Tests
 * that touch the disk work under a TempHome folder, and failures are checked for what they leave
 * unchanged as well as for their text.
 */
#include "pptx_gen/document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/zip.h"
#include "pptx_test_deck.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

// The stem of a relationship type; a kind such as slide is appended, so the final slash is needed.
// The namespace bound to the r prefix is the same text without that slash.
constexpr const char* kDocRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A function that returns a value cannot use ASSERT, so a deck that fails to open records a
// failure and gives an empty document, on which the caller carries on.
pptx_gen::PptxDocument doc_open_deck(const std::vector<std::string>& texts) {
  auto doc = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(texts));
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : pptx_gen::PptxDocument{};
}

// The slide size follows the list, so a list without an end tag still has markup after it, as
// several cases need.
std::string doc_presentation(const std::string& list) {
  return std::string(pptx_test::kDecl) + "<p:presentation " + pptx_test::kPmlNs + ">" + list +
         R"(<p:sldSz cx="12192000" cy="6858000"/></p:presentation>)";
}

// Takes id, kind and target for each relationship. The values go into the XML as they are, so they
// must not contain characters that need escaping.
std::string doc_rels(const std::vector<std::tuple<std::string, std::string, std::string>>& id_kind_target) {
  std::string out = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, kind, target] : id_kind_target)
    out += "<Relationship Id=\"" + id + "\" Type=\"" + kDocRelNs + kind + "\" Target=\"" + target + "\"/>";
  return out + "</Relationships>";
}

// Binary mode keeps the bytes comparable with to_bytes. A file that cannot be opened reads as an
// empty string, which equals no package.
std::string doc_read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(PptxDocument, OpensABuiltDeckAndReadsItsParts) {
  auto doc = doc_open_deck({"Alpha", "Beta & Co", "Gamma"});
  EXPECT_EQ(doc.slides,
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}));
  EXPECT_EQ(doc.parts.size(), 15u);
  ASSERT_TRUE(doc.slide_xml(1));
  // The ampersand has to be found in escaped form, as slide_xml returns the markup and not the
  // plain text.
  EXPECT_NE(doc.slide_xml(1)->find("<a:t>Beta &amp; Co</a:t>"), std::string::npos);
  EXPECT_EQ(doc.slide_part_name(2), "ppt/slides/slide3.xml");
  // Slide indexes count from 0, so 3 is the first one past the end. Lookups answer that with an
  // empty optional and not with an error text.
  EXPECT_EQ(doc.slide_part_name(3), std::nullopt);
  EXPECT_EQ(doc.slide_xml(3), std::nullopt);
  EXPECT_EQ(doc.part_bytes("ppt/absent.xml"), std::nullopt);

  // The length is given because these are raw bytes, not text. They remain readable through
  // part_bytes while part_text refuses them.
  doc.replace_part("ppt/media/image1.png", std::string("\x89PNG\xff\xfe", 6));
  EXPECT_TRUE(doc.part_bytes("ppt/media/image1.png"));
  EXPECT_EQ(doc.part_text("ppt/media/image1.png"), std::nullopt);  // not UTF-8
  doc.replace_part(doc.slides[0], "\xff");
  // The slide still exists, but its bytes are not UTF-8. An empty result therefore has two
  // possible causes, a bad index and unreadable text.
  EXPECT_EQ(doc.slide_xml(0), std::nullopt);
  doc.remove_part("ppt/media/image1.png");
  // Removing a part that is already gone does nothing.
  doc.remove_part("ppt/media/image1.png");
  EXPECT_FALSE(doc.parts.contains("ppt/media/image1.png"));

  ASSERT_TRUE(doc.replace_slide_xml(2, "<p:sld/>"));
  EXPECT_EQ(doc.parts.at("ppt/slides/slide3.xml"), "<p:sld/>");
  // Writing, unlike the lookups, reports a bad index as an error that names it.
  auto bad = doc.replace_slide_xml(3, "<p:sld/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "slide index 3 out of range");
}

TEST(PptxDocument, SlideScanRules) {
  // The targets cover the ways to write a path: from the package root, relative to the ppt folder,
  // with a doubled leading slash and with leading parent steps. By the expected lists,
  // ../slides/slide2.xml and ../../slides/slide8.xml both end up under ppt/slides.
  const auto slide_rels = doc_rels({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                                    {"rId2", "slide", "/ppt/slides/slide1.xml"},
                                    {"rId3", "slide", "../slides/slide2.xml"},
                                    {"rId4", "slide", "slides/slide3.xml"},
                                    {"rId5", "slideLayout", "slideLayouts/slideLayout1.xml"},
                                    {"rId6", "slide", "//ppt/slides/slide9.xml"},
                                    {"rId7", "slide", "../../slides/slide8.xml"}});
  // An empty error means that the scan must succeed and give exactly these slides in list order.
  struct Case {
    std::string list;
    std::vector<std::string> slides;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/><p:sldId id="257" r:id="rId3"/><p:sldId id="258" r:id="rId4"/></p:sldIdLst>)",
       {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}, ""},
      // Layout relationships, entries without r:id and unknown ids are not slides; no error.
      {R"(<p:sldIdLst><p:sldId id="256" r:id="rId5"/><p:sldId id="257"/><p:sldId id="9" r:id="rId99"/><p:sldId id="258" r:id="rId4"/></p:sldIdLst>)",
       {"ppt/slides/slide3.xml"}, ""},
      // An entry with a child and an end tag is one slide; the list may lack its end tag.
      {"<p:sldIdLst>\n  <p:sldId id=\"256\" r:id=\"rId3\">\n<p:extLst/></p:sldId>\n  <p:sldId id=\"257\" r:id=\"rId2\" />",
       {"ppt/slides/slide2.xml", "ppt/slides/slide1.xml"}, ""},
      {R"(<p:sldIdLst><p:sldId r:id="rId6"/><p:sldId r:id="rId7"/></p:sldIdLst>)",
       {"ppt/slides/slide9.xml", "ppt/slides/slide8.xml"}, ""},
      {R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"><p:extLst/></p:sldIdLst>)", {}, "p:sldId entry is not closed"},
      // Look-alike names are not the list.
      {R"(<p:sldIdLstX><p:sldId r:id="rId2"/></p:sldIdLstX>)", {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh one-slide deck for each case, so a failed scan can be told from a successful one by
    // the slide1 entry that stays.
    auto doc = doc_open_deck({"one"});
    doc.replace_part("ppt/presentation.xml", doc_presentation(c.list));
    doc.replace_part("ppt/_rels/presentation.xml.rels", slide_rels);
    auto scanned = doc.rescan_slides();
    if (c.error.empty()) {
      ASSERT_TRUE(scanned) << c.list << ": " << scanned.error();
      // The deck holds only slide1, yet names such as slide9 are expected: the scan follows the
      // list and the relationships without asking whether the part exists.
      EXPECT_EQ(doc.slides, c.slides) << c.list;
    } else {
      ASSERT_FALSE(scanned) << c.list;
      EXPECT_EQ(scanned.error(), c.error);
      EXPECT_EQ(doc.slides, std::vector<std::string>{"ppt/slides/slide1.xml"});  // kept on failure
    }
  }

  auto doc = doc_open_deck({"one"});
  // The text stops right after the entry's start tag, without any end tag at all. It gets the same
  // error as an entry cut off by the end of the list.
  doc.replace_part("ppt/presentation.xml", std::string("<p:presentation ") + pptx_test::kPmlNs +
                                               R"(><p:sldIdLst><p:sldId r:id="rId3")");
  EXPECT_EQ(doc.rescan_slides().error(), "p:sldId entry is not closed");
  // Markup broken before the list leaves no list to read: the part's own fault is named.
  doc.replace_part("ppt/presentation.xml", doc_presentation("<p:sldMasterIdLst></p:sldIdLst>"));
  EXPECT_TRUE(doc.rescan_slides().error().starts_with("invalid ppt/presentation.xml: xml error at byte "))
      << doc.rescan_slides().error();
  doc.remove_part("ppt/_rels/presentation.xml.rels");
  // The presentation part is still broken here, so the missing relationships are noticed before
  // its XML is judged.
  EXPECT_EQ(doc.rescan_slides().error(), "missing ppt/_rels/presentation.xml.rels");
  doc.replace_part("ppt/presentation.xml", "\xff\xfe");
  // Now both parts are unusable and the presentation is named, so it is looked up first. Text that
  // is not UTF-8 counts as missing.
  EXPECT_EQ(doc.rescan_slides().error(), "missing ppt/presentation.xml");
  EXPECT_EQ(doc.slides.size(), 1u);
}

// A presentation part and its relationships as other programs write them: any prefixes (none: the
// default namespace) and either quote style. Slides rId7, rId8, rId9 are slides 3, 1, 2, listed in that
// order.
struct DocSpelling {
  std::string pml;  // prefix of the presentation namespace; empty: the default namespace
  std::string rel;  // prefix of the relationship-id namespace
  std::string pkg;  // prefix of the package-relationships namespace; empty: the default namespace
  char quote = '"';
  // A case can replace this to bind a familiar prefix to a foreign namespace, which shows that the
  // namespace counts and not the prefix.
  std::string pml_uri = "http://schemas.openxmlformats.org/presentationml/2006/main";
};

// Returns the presentation part first and its relationships second. Element names, namespace
// declarations and quotes all go through the small helpers below, so one spelling is used
// consistently across each part.
std::pair<std::string, std::string> doc_spelled(const DocSpelling& s) {
  const auto q = [&](const std::string& value) { return s.quote + value + s.quote; };
  const auto el = [](const std::string& prefix, const std::string& local) {
    return prefix.empty() ? local : prefix + ":" + local;
  };
  // An element without a prefix needs the plain xmlns declaration; with a prefix it has to be
  // xmlns:prefix, or the two would not match.
  const auto ns = [](const std::string& prefix) { return prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix; };
  const auto pml = [&](const std::string& local) { return el(s.pml, local); };
  std::string presentation = "<?xml version=" + q("1.0") + " encoding=" + q("UTF-8") + "?>\n<" + pml("presentation") +
                             " " + ns(s.pml) + "=" + q(s.pml_uri) + " " + ns(s.rel) + "=" +
                             q("http://schemas.openxmlformats.org/officeDocument/2006/relationships") + ">";
  presentation += "<" + pml("sldMasterIdLst") + "><" + pml("sldMasterId") + " id=" + q("2147483648") + " " +
                  s.rel + ":id=" + q("rId1") + "/></" + pml("sldMasterIdLst") + ">\n  <" + pml("sldIdLst") + ">";
  // The relationship id comes before the plain id, so a reader must not depend on attribute order.
  // All three entries share the number 256, which shows that the slide list rests on the
  // relationship id alone.
  for (const char* rid : {"rId7", "rId8", "rId9"})
    presentation += "\n    <" + pml("sldId") + " " + s.rel + ":id=" + q(rid) + " id=" + q("256") + "/>";
  presentation += "\n  </" + pml("sldIdLst") + "><" + pml("sldSz") + " cx=" + q("12192000") + " cy=" + q("6858000") +
                  "/></" + pml("presentation") + ">";

  std::string rels = "<" + el(s.pkg, "Relationships") + " " + ns(s.pkg) + "=" +
                     q("http://schemas.openxmlformats.org/package/2006/relationships") + ">";
  const std::tuple<const char*, const char*, const char*> targets[] = {
      {"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
      {"rId7", "slide", "slides/slide3.xml"},
      {"rId8", "slide", "slides/slide1.xml"},
      {"rId9", "slide", "slides/slide2.xml"}};
  // Target and Type precede Id, and a line break separates the attributes, unlike in doc_rels.
  for (const auto& [id, kind, target] : targets)
    rels += "<" + el(s.pkg, "Relationship") + " Target=" + q(target) + " Type=" + q(std::string(kDocRelNs) + kind) +
            "\n Id=" + q(id) + "/>";
  rels += "</" + el(s.pkg, "Relationships") + ">";
  return {presentation, rels};
}

// A three-slide deck whose presentation part and relationships are replaced by `spelling`.
std::string doc_respelled_deck(const DocSpelling& spelling) {
  // Only these two parts change. The three slide parts remain, so the relationship targets exist
  // in the package.
  const auto [presentation, rels] = doc_spelled(spelling);
  auto entries = pptx_test::entries_of(pptx_test::deck_bytes({"A", "B", "C"}));
  for (auto& [name, bytes] : entries) {
    if (name == "ppt/presentation.xml") bytes = presentation;
    if (name == "ppt/_rels/presentation.xml.rels") bytes = rels;
  }
  return pptx_test::zip_of(entries);
}

TEST(PptxDocument, SlideListDoesNotDependOnPrefixesOrQuotes) {
  const std::vector<std::string> listed = {"ppt/slides/slide3.xml", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml"};
  // Moving index 0 of slide3, slide1, slide2 to index 2 gives slide1, slide2, slide3.
  const std::vector<std::string> moved = {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"};
  struct Case {
    std::string name;
    DocSpelling spelling;
    std::vector<std::string> slides;
  } cases[] = {
      {"as written here", {"p", "r", "", '"'}, listed},
      {"ElementTree prefixes, single quotes", {"ns0", "ns1", "ns2", '\''}, listed},
      {"default namespace", {"", "rel", "", '\''}, listed},
      // The usual prefix bound to another namespace names no slide list.
      {"foreign namespace", {"p", "r", "", '"', "urn:not-presentationml"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = pptx_gen::PptxDocument::from_bytes(doc_respelled_deck(c.spelling));
    // The foreign namespace is not an error: the deck opens with no slides.
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->slides, c.slides);
    // Without slides there is nothing to move, so the case ends here.
    if (c.slides.empty()) continue;
    ASSERT_TRUE(doc->move_slide(0, 2));
    EXPECT_EQ(doc->slides, moved);
    auto bytes = doc->to_bytes();
    ASSERT_TRUE(bytes) << bytes.error();
    // Opening the written bytes proves that the reordered list is still readable in its own
    // spelling, not just that the list in memory was changed.
    EXPECT_EQ(pptx_gen::PptxDocument::from_bytes(*bytes)->slides, moved);
  }
}

TEST(PptxDocument, ADeckMissingASlidePartOpensAndSaves) {
  oxv::testing::TempHome home;
  auto entries = pptx_test::entries_of(pptx_test::deck_bytes({"A", "B", "C"}));
  // Takes the part away before the package is opened, so the document knows the gap from the
  // start. Its relationship and list entry stay.
  std::erase_if(entries, [](const auto& entry) { return entry.first == "ppt/slides/slide2.xml"; });
  auto doc = pptx_gen::PptxDocument::from_bytes(pptx_test::zip_of(entries));
  ASSERT_TRUE(doc) << doc.error();
  // The list names the part the package lacks; it is the input's gap, not one the save may refuse.
  EXPECT_EQ(doc->slides,
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}));
  EXPECT_EQ(doc->slide_xml(1), std::nullopt);
  // Edits another slide so that the save carries a real change past the gap.
  ASSERT_TRUE(doc->replace_slide_xml(2, pptx_test::slide_xml("C2", pptx_gen::Color::from_hex("FFFFFF"))));
  const stdfs::path target = home.root() / "deck.pptx";
  auto saved = doc->save(target);
  ASSERT_TRUE(saved) << saved.error();
  auto reopened = pptx_gen::PptxDocument::open(target);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->slides, doc->slides);
  // The gap survives the round trip: no part is invented for slide2 and its list entry is not
  // dropped.
  EXPECT_EQ(reopened->parts, doc->parts);

  // A slide part that the package had and the caller then removed is still refused.
  auto removed = *reopened;
  // The reopened deck has lacked slide2 since it was opened, so the error names slide3 only.
  removed.remove_part("ppt/slides/slide3.xml");
  auto refused = removed.save(target);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("validate serialized pptx missing ppt/slides/slide3.xml: ")) << refused.error();
}

TEST(PptxDocument, FindStartTag) {
  const std::string text = R"(<p:sldIdLstX/><p:sldIdLst
  a="1">x</p:sldIdLst><p:sldIdLst)";
  // The longer name sldIdLstX comes first and has to be passed over, because the name must end
  // where the tag name ends. The line break before the attribute is a valid separator.
  auto tag = pptx_gen::find_start_tag(text, "p:sldIdLst");
  ASSERT_TRUE(tag);
  // The tag is cut out of the text handed to of, so this must be the same text that was searched.
  EXPECT_EQ(tag->of(text), "<p:sldIdLst\n  a=\"1\">");
  // A start tag without its closing bracket is no match, whether the text ends in the name or in
  // an attribute.
  EXPECT_EQ(pptx_gen::find_start_tag("<p:sldIdLst", "p:sldIdLst"), std::nullopt);
  EXPECT_EQ(pptx_gen::find_start_tag("<p:sldIdLst a", "p:sldIdLst"), std::nullopt);
  EXPECT_EQ(pptx_gen::find_start_tag("", "p:sldIdLst"), std::nullopt);
}

// Hidden is what the slide's root says, as PowerPoint and LibreOffice write it; a "show" anywhere else
// (a child element, a comment) says nothing about the slide.
TEST(PptxDocument, HiddenSlidesAreTheRootsThatSayShowOff) {
  // 0 and false hide a slide, also with blanks around the value, and the root may lack a prefix. A
  // show value in a comment or on a child does not count, nor does one on a sldLayout root. The
  // last root has no closing bracket and so is no start tag.
  struct Case {
    std::string root;
    bool hidden;
  } cases[] = {{R"(<p:sld xmlns:p="x" show="0">)", true},
               {R"(<p:sld xmlns:p="x" show="false">)", true},
               {R"(<sld show=" 0 ">)", true},
               {R"(<p:sld xmlns:p="x" show="1">)", false},
               {R"(<p:sld xmlns:p="x" show="true">)", false},
               {R"(<p:sld xmlns:p="x">)", false},
               {R"(<!-- show="0" --><p:sld xmlns:p="x"><p:cSld show="0">)", false},
               {R"(<p:sldLayout xmlns:p="x" show="0">)", false},
               {R"(<p:sld xmlns:p="x" show="0")", false}};
  // The texts stop after the root or its first child, so the answer must come without the rest of
  // the slide being well-formed.
  for (const auto& c : cases)
    EXPECT_EQ(pptx_gen::is_hidden_slide(std::string(pptx_test::kDecl) + c.root), c.hidden) << c.root;

  auto doc = doc_open_deck({"A", "B", "C", "D"});
  for (std::size_t i : {1u, 3u}) {
    std::string xml(*doc.slide_xml(i));
    // The 7 is the length of the searched text including its blank, which is put back after the
    // new attribute. The blank also keeps longer names that begin with p:sld from matching.
    xml.replace(xml.find("<p:sld "), 7, "<p:sld show=\"0\" ");
    ASSERT_TRUE(doc.replace_slide_xml(i, xml));
  }
  // Pages count from 1: the slides at index 1 and 3 are reported as 2 and 4.
  EXPECT_EQ(doc.hidden_slide_pages(), (std::vector<std::size_t>{2, 4}));
  EXPECT_TRUE(doc_open_deck({"A"}).hidden_slide_pages().empty());
}

TEST(PptxDocument, MoveSlideReordersTheListOnly) {
  auto doc = doc_open_deck({"A", "B", "C"});
  // The second entry has a child and an end tag, so a move has to carry the whole element and not
  // just its start tag.
  const std::string list =
      "<p:sldIdLst>\n  <p:sldId id=\"256\" r:id=\"rId3\"/>\n  <p:sldId id=\"257\" r:id=\"rId4\"><p:extLst/></p:sldId>\n"
      "  <p:sldId id=\"258\" r:id=\"rId5\"/>\n</p:sldIdLst>";
  doc.replace_part("ppt/presentation.xml", doc_presentation(list));
  // replace_part changes only the bytes, so the slide list has to be read again before a move.
  ASSERT_TRUE(doc.rescan_slides());
  const auto before = doc.parts;

  // A move onto the same index succeeds and leaves each byte as it was.
  ASSERT_TRUE(doc.move_slide(1, 1));
  EXPECT_EQ(doc.parts, before);

  // The entry is taken out and put back so that it ends at index 2: slides 1, 2, 3 become 2, 3, 1.
  ASSERT_TRUE(doc.move_slide(0, 2));
  EXPECT_EQ(doc.slides,
            (std::vector<std::string>{"ppt/slides/slide2.xml", "ppt/slides/slide3.xml", "ppt/slides/slide1.xml"}));
  // Each entry carries the white space after it.
  EXPECT_EQ(doc.parts.at("ppt/presentation.xml"),
            doc_presentation("<p:sldIdLst>\n  <p:sldId id=\"257\" r:id=\"rId4\"><p:extLst/></p:sldId>\n  "
                             "<p:sldId id=\"258\" r:id=\"rId5\"/>\n<p:sldId id=\"256\" r:id=\"rId3\"/>\n  </p:sldIdLst>"));
  // The order lives in the presentation part alone; slides keep their names, bytes and
  // relationships.
  for (const auto& [name, bytes] : before)
    if (name != "ppt/presentation.xml") {
      EXPECT_EQ(doc.parts.at(name), bytes) << name;
    }

  ASSERT_TRUE(doc.move_slide(2, 0));
  EXPECT_EQ(doc.slides,
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml"}));

  auto out_of_range = doc.move_slide(0, 3);
  // The target must be an existing index, so with three slides 2 is the last one allowed. There is
  // no extra position behind the end.
  EXPECT_EQ(out_of_range.error(), "slide index 3 out of range (slide count 3)");
  EXPECT_EQ(doc.move_slide(7, 0).error(), "slide index 7 out of range (slide count 3)");

  // A presentation part changed behind the document's back must be rescanned first.
  doc.replace_part("ppt/presentation.xml",
                   doc_presentation(R"(<p:sldIdLst><p:sldId r:id="rId5"/><p:sldId r:id="rId4"/><p:sldId r:id="rId3"/></p:sldIdLst>)"));
  const auto stale = doc.parts.at("ppt/presentation.xml");
  // The part now lists slides 3, 2, 1 while the document still holds 1, 2, 3. Moving by an index
  // from the old list would pick the wrong entry, so the call refuses and leaves the part alone.
  EXPECT_EQ(doc.move_slide(0, 1).error(), "presentation.xml slide order is out of sync with the document");
  EXPECT_EQ(doc.parts.at("ppt/presentation.xml"), stale);
  ASSERT_TRUE(doc.rescan_slides());
  // From the rescanned order 3, 2, 1, moving index 0 to 1 gives 2, 3, 1.
  ASSERT_TRUE(doc.move_slide(0, 1));
  EXPECT_EQ(doc.slides,
            (std::vector<std::string>{"ppt/slides/slide2.xml", "ppt/slides/slide3.xml", "ppt/slides/slide1.xml"}));
}

TEST(PptxDocument, MoveSlideRefusals) {
  // A list whose end tag is missing can be read but not rewritten.
  auto doc = doc_open_deck({"A", "B"});
  doc.replace_part("ppt/presentation.xml", doc_presentation(R"(<p:sldIdLst><p:sldId r:id="rId3"/><p:sldId r:id="rId4"/>)"));
  // The scan accepts the open list, so the slides are known and the refusal below comes from the
  // rewrite.
  ASSERT_TRUE(doc.rescan_slides());
  EXPECT_EQ(doc.move_slide(0, 1).error(), "presentation.xml has an unclosed p:sldIdLst");

  // Entries that are not slides count as entries but not as slides.
  doc.replace_part("ppt/presentation.xml",
                   doc_presentation(R"(<p:sldIdLst><p:sldId r:id="rId3"/><p:sldId r:id="rId4"/><p:sldId r:id="rId1"/></p:sldIdLst>)"));
  ASSERT_TRUE(doc.rescan_slides());
  // rId1 is not a slide relationship in this deck, so three entries give two slides.
  ASSERT_EQ(doc.slides.size(), 2u);
  // Moving the first entry behind the second keeps the list valid.
  ASSERT_TRUE(doc.move_slide(0, 1));
  // The entries become rId4, rId3, rId1. The non-slide stays last, so the slides swap exactly as
  // the indexes ask.
  EXPECT_EQ(doc.slides, (std::vector<std::string>{"ppt/slides/slide2.xml", "ppt/slides/slide1.xml"}));

  // Moving an entry that is not a slide would leave the slides where they were.
  doc.replace_part("ppt/presentation.xml",
                   doc_presentation(R"(<p:sldIdLst><p:sldId r:id="rId1"/><p:sldId r:id="rId3"/><p:sldId r:id="rId4"/></p:sldIdLst>)"));
  ASSERT_TRUE(doc.rescan_slides());
  const auto unchanged = doc.parts.at("ppt/presentation.xml");
  // Index 0 is the entry that is no slide. The move would give rId3, rId1, rId4, which still reads
  // as slide1, slide2, while the caller asked for slide2, slide1. The new list is compared with
  // the wanted order before it is accepted.
  EXPECT_EQ(doc.move_slide(0, 1).error(), "reordered presentation.xml does not match the document slide order");
  // The refusal comes before anything is stored, so the part and the slide list both keep their
  // state.
  EXPECT_EQ(doc.parts.at("ppt/presentation.xml"), unchanged);
  EXPECT_EQ(doc.slides, (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}));

  auto missing = doc_open_deck({"A", "B"});
  missing.remove_part("ppt/presentation.xml");
  EXPECT_EQ(missing.move_slide(0, 1).error(), "missing ppt/presentation.xml");
}

TEST(PptxDocument, ToBytesIsDeterministicAndChecked) {
  auto doc = doc_open_deck({"A", "B"});
  // Repeated text would compress very well, yet it is expected to be stored: the method follows
  // from the ppt/media/ prefix and not from the content.
  doc.replace_part("ppt/media/image1.png", std::string(5000, 'x'));
  // A name that ends in a slash, with no bytes, is written as a directory entry.
  doc.replace_part("ppt/media/", "");
  auto first = doc.to_bytes();
  auto second = doc.to_bytes();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  // Equal bytes need the fixed 1980 time stamp and the sorted names checked below; the clock or
  // the order of the parts container would otherwise show in the archive.
  EXPECT_EQ(*first, *second);

  auto reader = oxv::zip::Reader::from_view(*first);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.dos_date, oxv::zip::kDosDate1980);
    EXPECT_EQ(e.dos_time, 0);
    const uint16_t method = e.name.starts_with("ppt/media/") ? oxv::zip::kMethodStored : oxv::zip::kMethodDeflated;
    EXPECT_EQ(e.method, method) << e.name;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(reader->entries()[*reader->find("ppt/media/")].is_dir());

  // A directory entry survives a round trip as a part without bytes.
  auto reopened = pptx_gen::PptxDocument::from_bytes(*first);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->parts, doc.parts);
  EXPECT_EQ(reopened->slides, doc.slides);
  // Reading and writing again gives the same bytes, so a deck that is opened and saved without
  // edits stays stable.
  EXPECT_EQ(*reopened->to_bytes(), *first);

  auto broken = doc;
  // The presentation still lists slide2. The check made while writing finds the gap, and doc
  // itself stays intact because a copy is damaged.
  broken.remove_part("ppt/slides/slide2.xml");
  auto refused = broken.to_bytes();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("validate serialized pptx missing ppt/slides/slide2.xml: ")) << refused.error();

  broken = doc;
  broken.remove_part("[Content_Types].xml");
  EXPECT_EQ(broken.to_bytes().error(), "missing or non-UTF-8 [Content_Types].xml");
  // Both calls need the content types and fail with the same text when that part is gone.
  EXPECT_EQ(broken.normalize_content_types().error(), "missing or non-UTF-8 [Content_Types].xml");
}

// A package large enough to be compressed in two halves gives the bytes of one writer taking the parts in
// name order, and a part no writer takes fails with the text of a small package.
TEST(PptxDocument, LargePackageBytesAreThoseOfOneWriter) {
  // The text of each part is computed from its indexes, so each call gives the same package, with
  // between 300 and 1270 elements per part. The differing sizes keep the two halves from being
  // trivially equal.
  auto large = [] {
    auto doc = doc_open_deck({"A", "B"});
    for (int i = 0; i < 60; ++i) {
      std::string xml = "<r>";
      for (int k = 0; k < 300 + 97 * (i % 11); ++k) xml += fmt::format("<v n=\"{}\">{}</v>", k * (i + 3) % 1013, i * k);
      doc.replace_part(fmt::format("ppt/extra/part{}.xml", i), xml + "</r>");
    }
    std::string picture;
    // The product stays below 1.6 billion for 200,000 steps and so fits an int. The cast keeps the
    // low byte, which gives a picture of varied bytes.
    for (int k = 0; k < 200000; ++k) picture += static_cast<char>((k * 7919) >> 3);
    doc.replace_part("ppt/media/image1.png", picture);
    doc.replace_part("ppt/media/", "");
    // to_bytes normalises the content types on its way out, while the single writer takes the
    // parts as they stand. Doing it here first gives both the same input.
    EXPECT_TRUE(doc.normalize_content_types());
    return doc;
  };
  auto one_writer = [](const pptx_gen::PptxDocument& doc) {
    // The map sorts by name, which is the order in which to_bytes has to write the entries.
    std::map<std::string, std::string> sorted(doc.parts.begin(), doc.parts.end());
    auto writer = oxv::zip::Writer::to_memory();
    for (const auto& [name, bytes] : sorted) {
      if (name.ends_with('/')) {
        EXPECT_TRUE(writer.add_directory(name));
        continue;
      }
      oxv::zip::EntryOptions options;
      // The same rule by prefix that to_bytes follows; any other choice would change the bytes.
      options.method = name.starts_with("ppt/media/") ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
      EXPECT_TRUE(writer.add_file(name, bytes, options));
    }
    EXPECT_TRUE(writer.finish());
    return writer.take_bytes();
  };
  const auto doc = large();
  auto bytes = doc.to_bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  // Keeps the fixture large. The stored picture alone contributes 200,000 bytes of this.
  EXPECT_GT(bytes->size(), 300'000u);
  // Compared as a plain truth value, so a mismatch does not print two binary archives.
  EXPECT_TRUE(*bytes == one_writer(doc));

  struct Refusal {
    const char* name;
    std::string error;
  } refusals[] = {
      {"ppt/extra/", "start_file ppt/extra/: zip file entry name ends with a slash: ppt/extra/"},
      {"ppt/extra/\xff.xml", "start_file ppt/extra/\xff.xml: zip entry name is not valid UTF-8"},
  };
  for (const auto& r : refusals) {
    // Runs each bad name in a small and in a large package; the text has to be the same in both.
    // The loop variable is a copy, so each round starts from an undamaged deck.
    for (auto broken : {doc_open_deck({"A"}), large()}) {
      broken.replace_part(r.name, "<x/>");
      EXPECT_EQ(broken.to_bytes().error(), r.error) << r.name << " in " << broken.parts.size() << " parts";
    }
  }
}

TEST(PptxDocument, ContentTypesAreNormalizedOnWriteOnly) {
  auto doc = doc_open_deck({"A"});
  std::string types = doc.parts.at("[Content_Types].xml");
  // Extensions are compared without regard to case, so these two are duplicates with the same
  // type. The first one stays.
  const std::string dup = R"(<Default Extension="PNG" ContentType="image/png"/><Default Extension="png" ContentType="image/png"/>)";
  types.insert(types.find("</Types>"), dup);
  doc.replace_part("[Content_Types].xml", types);
  auto bytes = doc.to_bytes();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(doc.parts.at("[Content_Types].xml"), types);  // the stored part is not changed
  auto written = pptx_gen::PptxDocument::from_bytes(*bytes);
  ASSERT_TRUE(written);
  std::string expected = types;
  // The 50 is the length of the removed element. The search is case-sensitive and so finds the
  // lower-case duplicate, not the kept PNG entry.
  expected.erase(expected.find(R"(<Default Extension="png" ContentType="image/png"/>)"), 50);
  EXPECT_EQ(written->parts.at("[Content_Types].xml"), expected);

  // The explicit call does change the stored part, with the same result that writing gave.
  ASSERT_TRUE(doc.normalize_content_types());
  EXPECT_EQ(doc.parts.at("[Content_Types].xml"), expected);

  std::string conflicting = expected;
  // The same extension with another type cannot be merged, since either choice would change the
  // type of some part. Both calls refuse.
  conflicting.insert(conflicting.find("</Types>"), R"(<Default Extension="png" ContentType="image/x-png"/>)");
  doc.replace_part("[Content_Types].xml", conflicting);
  EXPECT_EQ(doc.normalize_content_types().error(), "conflicting content-type default for .png");
  EXPECT_EQ(doc.to_bytes().error(), "conflicting content-type default for .png");
  // A failed normalisation stores nothing.
  EXPECT_EQ(doc.parts.at("[Content_Types].xml"), conflicting);
}

TEST(PptxDocument, OpenErrors) {
  oxv::testing::TempHome home;
  auto missing = pptx_gen::PptxDocument::open(home.root() / "absent.pptx");
  ASSERT_FALSE(missing);
  // The system's own text is part of the message, and the path stands in quotes.
  EXPECT_EQ(missing.error(), "open \"" + (home.root() / "absent.pptx").string() + "\": No such file or directory");

  // Neither a folder nor a FIFO is read (a FIFO would block an ordinary open).
  ASSERT_EQ(::mkfifo((home.root() / "pipe.pptx").c_str(), 0600), 0);
  // The dot is the home folder itself. Both names exist, so the error comes from the reading stage
  // and not from the opening one.
  for (const char* name : {"pipe.pptx", "."}) {
    auto special = pptx_gen::PptxDocument::open(home.root() / name);
    ASSERT_FALSE(special) << name;
    EXPECT_TRUE(special.error().starts_with("read pptx: ")) << special.error();
  }

  // The last two packages are valid archives that each lack a part: the presentation is asked for
  // first, then its relationships. For broken archives only the prefix is compared, as the detail
  // comes from the ZIP reader.
  struct Case {
    std::string bytes;
    std::string error_prefix;
  } cases[] = {
      {"", "read pptx: "},
      {"this is not a zip archive at all, just some text that goes on for a while", "read pptx: "},
      {pptx_test::zip_of({{"[Content_Types].xml", "<Types/>"}}), "missing ppt/presentation.xml"},
      {pptx_test::zip_of({{"ppt/presentation.xml", "<p:presentation/>"}}), "missing ppt/_rels/presentation.xml.rels"},
  };
  for (const auto& c : cases) {
    auto doc = pptx_gen::PptxDocument::from_bytes(c.bytes);
    ASSERT_FALSE(doc) << c.error_prefix;
    EXPECT_TRUE(doc.error().starts_with(c.error_prefix)) << doc.error();
  }
}

TEST(PptxDocument, SaveReplacesAtomicallyAndKeepsPermissions) {
  oxv::testing::TempHome home;
  auto doc = doc_open_deck({"A", "B"});
  const stdfs::path target = home.root() / "out" / "nested" / "deck.pptx";
  // Neither out nor nested exists yet, so the save has to create both folders.
  ASSERT_TRUE(doc.save(target));
  EXPECT_EQ(doc_read_file(target), *doc.to_bytes());
  auto reopened = pptx_gen::PptxDocument::open(target);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->slides, doc.slides);

  // A read-only file keeps its mode when replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  // Changes the deck so that the second save must really replace the file; otherwise old content
  // could pass the check below.
  ASSERT_TRUE(doc.move_slide(0, 1));
  ASSERT_TRUE(doc.save(target));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(pptx_gen::PptxDocument::open(target)->slides, doc.slides);

  // Concurrent saves of one process never share a temporary file.
  std::vector<std::thread> threads;
  // One byte per thread: the elements of a vector<bool> share bytes, so writing them from several threads races.
  std::vector<char> saved(4, 0);
  // The loop variable is captured by value because it changes while the threads run. The vector
  // already has its full size, so its elements do not move.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { saved[i] = doc.save(target).has_value(); });
  for (auto& t : threads) t.join();
  for (char ok : saved) EXPECT_TRUE(ok);
  // Whichever thread replaces the file last, the content is the same, because each one serialises
  // the same unchanged document.
  EXPECT_EQ(doc_read_file(target), *doc.to_bytes());

  // A document that cannot be serialised leaves the target alone.
  auto broken = doc;
  broken.remove_part("ppt/slides/slide1.xml");
  // Serialising comes before the file is touched, so a failure there leaves the previous deck in
  // place.
  EXPECT_FALSE(broken.save(target));
  EXPECT_EQ(doc_read_file(target), *doc.to_bytes());

  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(target.parent_path())) left.push_back(e.path().filename());
  // Covers all the saves above: neither the replaced files, nor the four threads, nor the failed
  // save leave a temporary file beside the deck.
  EXPECT_EQ(left, std::vector<std::string>{"deck.pptx"});
}

TEST(PptxDocument, SaveTargetPaths) {
  oxv::testing::TempHome home;
  auto doc = doc_open_deck({"A"});
  // The last path component is a parent step and not a file name, so the save refuses before it
  // creates anything.
  auto dotdot = doc.save(home.root() / "sub" / "..");
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(dotdot.error(), "invalid pptx output path \"" + (home.root() / "sub" / "..").string() + "\"");

  // A target inside a regular file cannot get its folder.
  std::ofstream(home.root() / "plain") << "x";
  // plain is a file, so it cannot serve as the folder, and the error names that path and not the
  // deck.
  auto in_file = doc.save(home.root() / "plain" / "deck.pptx");
  ASSERT_FALSE(in_file);
  EXPECT_TRUE(in_file.error().starts_with("mkdir \"" + (home.root() / "plain").string() + "\": ")) << in_file.error();

  // A folder in the way of the rename: the temporary file goes, the folder stays.
  stdfs::create_directories(home.root() / "busy.pptx" / "inner");
  // By now the new file has been written beside the target, and only the rename fails.
  auto over_dir = doc.save_checked(home.root() / "busy.pptx");
  ASSERT_FALSE(over_dir);
  EXPECT_TRUE(over_dir.error().text.starts_with("replace pptx \"")) << over_dir.error().text;
  // committed tells the caller whether the new file has reached its place; here the old state
  // still stands.
  EXPECT_FALSE(over_dir.error().committed);
  for (const auto& e : stdfs::directory_iterator(home.root()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  // A bare file name goes to the current folder.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(home.root());
  auto bare = doc.save("bare.pptx");
  // The current folder belongs to the whole process. It is restored before the first ASSERT, which
  // could leave the test early, and before the temporary home goes away.
  stdfs::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(stdfs::exists(home.root() / "bare.pptx"));
}

// The checked save gives the same texts as save() and calls none of these failures committed: the new
// file never reached its place.
TEST(PptxDocument, CheckedSaveTellsNoCommitOnFailure) {
  oxv::testing::TempHome home;
  auto doc = doc_open_deck({"A"});
  std::ofstream(home.root() / "plain") << "x";
  stdfs::create_directories(home.root() / "busy.pptx" / "inner");
  auto broken = doc;
  broken.remove_part("ppt/slides/slide1.xml");
  // The cases point to doc and broken, so both must outlive the array. The four targets fail at
  // different stages: the path check, creating the folder, the rename, and serialising.
  struct Case { const pptx_gen::PptxDocument* doc; stdfs::path target; } cases[] = {
      {&doc, home.root() / "sub" / ".."},
      {&doc, home.root() / "plain" / "deck.pptx"},
      {&doc, home.root() / "busy.pptx"},
      {&broken, home.root() / "never.pptx"},
  };
  for (const auto& c : cases) {
    // Both calls run against the same target one after the other. Equal texts show that the first
    // failure leaves nothing behind that changes the second, and that the message holds nothing
    // that varies from call to call.
    auto checked = c.doc->save_checked(c.target);
    auto plain = c.doc->save(c.target);
    ASSERT_FALSE(checked) << c.target;
    ASSERT_FALSE(plain) << c.target;
    EXPECT_FALSE(checked.error().committed) << checked.error().text;
    EXPECT_EQ(checked.error().text, plain.error());
  }
  auto done = doc.save_checked(home.root() / "done.pptx");
  // The error text is read only when the check fails, as gtest evaluates the streamed part only
  // then.
  EXPECT_TRUE(done) << done.error().text;
}
