// The bounded package reader of the PPTX conversion: entry limits and names, part reads with lying
// sizes, the XML tree with its limits and messages, and relationship resolution.
#include "pptd/convert/ooxml.h"

#include <gtest/gtest.h>

#include "convert_fixture.h"
#include "support/raw_zip.h"

namespace {

namespace pc = pptd::convert;
using oxv::testing::RawZipEntry;
using pptd_convert_test::zip_of;

// Folds success and failure into one string, so the tables below can compare either with a single
// EXPECT_EQ. raw_zip is used because the entries carry false sizes, symlink modes and repeated
// names.
std::string ooxml_open_error(const std::vector<RawZipEntry>& entries) {
  auto package = pc::open_package(oxv::testing::raw_zip(entries));
  return package ? "ok" : package.error();
}

// Checks both sides of the limit: entries e/0 to e/9999 open, and one more is refused. The extra
// name differs from the others, so the refusal cannot come from the duplicate check.
TEST(PptdOoxmlReader, EntryCountLimitAllowsTenThousand) {
  pptd_convert_test::Parts parts;
  for (int i = 0; i < 10000; ++i) parts.emplace_back("e/" + std::to_string(i), "");
  EXPECT_TRUE(pc::open_package(zip_of(parts)));
  parts.emplace_back("e/extra", "");
  auto refused = pc::open_package(zip_of(parts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PPTX ZIP exceeds 10000 entries");
}

TEST(PptdOoxmlReader, EntryNamesSizesAndModes) {
  // 20 * 1024 * 1024, exactly the limit for one part: this value is accepted and one byte more is
  // refused.
  const uint64_t mib20 = 20971520;
  // The entry fields after name and data are used below as a compression flag, a Unix mode
  // (0120777 marks a symlink) and a declared size that may differ from the real one.
  struct Case {
    std::vector<RawZipEntry> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"a\\b.xml", "x"}}, "Unsafe ZIP entry: a\\b.xml"},
      {{{"/abs.xml", "x"}}, "Unsafe ZIP entry: /abs.xml"},
      {{{"ppt/../../evil.xml", "x"}}, "Unsafe ZIP entry: ppt/../../evil.xml"},
      {{{"C:/evil.xml", "x"}}, "Unsafe ZIP entry: C:/evil.xml"},
      {{{"", "x"}}, "Unsafe ZIP entry: "},
      {{{"ppt//a.xml", "x"}, {"./b.xml", "y"}}, "ok"},
      {{{"a.xml", "x"}, {"a.xml", "y"}}, "Duplicate ZIP entry: a.xml"},
      {{{"a.xml", "x"}, {"A.xml", "x"}}, "ok"},
      {{{"link", "harmless", false, 0120777u}}, "ZIP symlink entry is forbidden: link"},
      {{{"big", "x", false, std::nullopt, mib20 + 1}}, "ZIP part exceeds 20 MiB: big"},
      {{{"big", "x", false, std::nullopt, mib20}}, "ok"},
  };
  // The name of the first entry labels a failure, so every case needs at least one entry.
  for (const Case& c : cases) EXPECT_EQ(ooxml_open_error(c.entries), c.expected) << c.entries[0].name;
  std::vector<RawZipEntry> many;
  // Thirteen parts of 20 MiB declare 260 MiB, above the 256 MiB total, while twelve would reach
  // just 240. Each part sits at its own limit, so the total is what gets refused. The data is one
  // byte per part, so the declared sizes are what count.
  for (int i = 0; i < 13; ++i) many.push_back({"p" + std::to_string(i), "x", false, std::nullopt, mib20});
  EXPECT_EQ(ooxml_open_error(many), "PPTX decompressed size exceeds 256 MiB");
  auto junk = pc::open_package("not a zip at all");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("Invalid PPTX ZIP: ")) << junk.error();
}

// Opening accepts the false size of bomb.xml, since 100 declared bytes break no limit; the lie has
// to be caught while the part is inflated. The two size messages tell the cases apart:
// "Decompressed part" for the bomb, "Package part" for a part whose honest size is over the
// caller's limit.
TEST(PptdOoxmlReader, PartReadsNeverInflatePastTheLimit) {
  const std::string zeros(4 * 1024 * 1024, '\0');
  auto package = pc::open_package(oxv::testing::raw_zip({
      {"bomb.xml", zeros, true, std::nullopt, 100},  // declares 100 bytes, inflates to 4 MiB
      {"small.xml", "<a/>", true},
      {"declared.png", "0123456789", false},
  }));
  ASSERT_TRUE(package) << package.error();
  auto bomb = pc::read_part(*package, "bomb.xml", pc::kMaxXmlPartBytes);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "Decompressed part exceeds size limit: bomb.xml");
  // The part holds 10 bytes, so a limit of 9 refuses it and the limit of 10 below accepts it: the
  // limit is inclusive.
  auto over = pc::read_part(*package, "declared.png", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Package part exceeds size limit: declared.png");
  EXPECT_EQ(pc::read_part(*package, "declared.png", 10).value_or(""), "0123456789");
  auto missing = pc::read_part(*package, "none.xml", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing package part: none.xml");
}

// On success returns "ok:" and the root's name without its prefix, otherwise the error. The fixed
// part name is what appears at the front of each message.
std::string ooxml_parse_outcome(const std::string& xml) {
  auto node = pc::parse_xml_bytes(xml, "ppt/slides/slide1.xml");
  return node ? "ok:" + node->name : node.error();
}

TEST(PptdOoxmlReader, XmlTreeLimitsAndMessages) {
  // Builds a single chain of elements, so `depth` counts the root too. The a: prefix is never
  // declared, which the parser accepts.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a:e>";
    for (int i = 0; i < depth; ++i) s += "</a:e>";
    return s;
  };
  // `count` includes the root: the loop starts at 1, so flat(100000) is <r> with 99999 children.
  // Depth stays at 2, leaving the node count as the limit under test.
  auto flat = [](int count) {
    std::string s = "<r>";
    for (int i = 1; i < count; ++i) s += "<e/>";
    return s + "</r>";
  };
  const std::string prefix = "ppt/slides/slide1.xml: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE r [<!ENTITY x \"y\">]><r/>", prefix + "OOXML DTD/entity declarations are forbidden"},
      {nested(64), "ok:e"},
      {nested(65), prefix + "XML node/depth safety limit exceeded"},
      {flat(100000), "ok:r"},
      {flat(100001), prefix + "XML node/depth safety limit exceeded"},
      {"<r/>  \n", "ok:r"},
      {"<r/>junk", prefix + "Text outside XML root"},
      {"<r/><![CDATA[x]]>", prefix + "CDATA outside XML root"},
      {"<r/><s/>", prefix + "Multiple XML roots"},
      {"<r><s>", prefix + "Unclosed XML element"},
      {"</r>", prefix + "Unexpected XML closing element"},
      {"<!-- only -->", prefix + "Missing XML root"},
      {"<r>\xff</r>", prefix + "OOXML part must be UTF-8"},
      {"<r a=\"1\" a=\"2\"/>", prefix + "Duplicate XML local attribute"},
  };
  // The flat cases run to about 400 KB, so a failure prints just the first 60 characters.
  for (const auto& [xml, expected] : cases) EXPECT_EQ(ooxml_parse_outcome(xml), expected) << xml.substr(0, 60);
  // Kept out of the table because only the start of this message is checked.
  auto mismatched = pc::parse_xml_bytes("<r></s>", "x.xml");
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().starts_with("x.xml: Invalid XML: ")) << mismatched.error();
}

TEST(PptdOoxmlReader, NodesKeepTextAttributesAndChildren) {
  auto node = pc::parse_xml_bytes(
      "<p:r xmlns:p=\"urn:p\" xmlns:r=\"urn:r\" r:embed=\"rId7\" r:id=\"rId8\" n=\"1.5\" b=\"true\" bad=\"x\">"
      "<a:t>R&amp;D </a:t><a:t><![CDATA[&amp;]]></a:t><a:u><a:t>deep</a:t></a:u></p:r>",
      "x.xml");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->name, "r");
  // Attributes are looked up by local name, so r:embed is found as "embed". This is also why two
  // attributes with the same local name are an error in the test above.
  EXPECT_EQ(node->attr("embed").value_or(""), "rId7");
  EXPECT_FALSE(node->attributes.contains("xmlns:p"));
  EXPECT_EQ(node->number_attr("n").value_or(0), 1.5);
  // Text that is not a number gives an empty result, not zero.
  EXPECT_FALSE(node->number_attr("bad"));
  EXPECT_TRUE(node->bool_attr("b"));
  EXPECT_EQ(node->relationship_id().value_or(""), "rId8");
  // ASSERT, because the lines below index into the children.
  ASSERT_EQ(node->children.size(), 3u);
  // The entity is decoded and the trailing space kept, as a run's spacing is part of its text.
  EXPECT_EQ(node->children[0].text, "R&D ");
  // CDATA is literal, so these five characters stay as written, whereas the same sequence in
  // ordinary text becomes a single &.
  EXPECT_EQ(node->children[1].text, "&amp;");
  EXPECT_EQ(node->child("u")->find("t")->text, "deep");
}

TEST(PptdOoxmlReader, RelationshipsResolveInsideThePackage) {
  using pptd_convert_test::Rel;
  // Flattens the result to "id=target;" entries, with "(ext)" after external targets, or returns
  // the error. The media targets are not in the package, so these cases also show that resolving
  // does not require the target to exist.
  const auto read = [](const std::vector<Rel>& rels) -> std::string {
    auto package = pc::open_package(zip_of({{"ppt/slides/slide1.xml", "<p:sld/>"},
                                            {"ppt/slides/_rels/slide1.xml.rels", pptd_convert_test::rels_xml(rels)}}));
    EXPECT_TRUE(package);
    auto got = pc::read_relationships(*package, "ppt/slides/slide1.xml");
    if (!got) return got.error();
    std::string out;
    for (const auto& [id, rel] : *got) out += id + "=" + rel.target + (rel.external ? "(ext)" : "") + ";";
    return out;
  };
  // Targets resolve against the folder of the source part: from ppt/slides, ../media leads to
  // ppt/media.
  EXPECT_EQ(read({{"rId1", "image", "../media/image1.png"}}), "rId1=ppt/media/image1.png;");
  // Two steps up from ppt/slides reach the package root; the third would leave it.
  EXPECT_EQ(read({{"rId1", "image", "../../../x.png"}}), "Relationship escapes package root");
  EXPECT_EQ(read({{"rId1", "image", "/ppt/media/a.png"}}), "rId1=ppt/media/a.png;");
  // An external target is kept as written, while the same kind of URL without the external mode is
  // refused below.
  EXPECT_EQ(read({{"rId1", "hyperlink", "https://example.com/a?b#c", true}}), "rId1=https://example.com/a?b#c(ext);");
  EXPECT_EQ(read({{"rId1", "hyperlink", "https://example.com/a", false}}),
            "Unsafe package relationship target: https://example.com/a");
  EXPECT_EQ(read({{"rId1", "image", "a.png"}, {"rId1", "image", "b.png"}}),
            "Duplicate relationship Id in ppt/slides/_rels/slide1.xml.rels");
  // Ids are ordered as strings, so rId10 comes before rId2.
  EXPECT_EQ(read({{"rId2", "image", "a.png"}, {"rId10", "image", "b.png"}}),
            "rId10=ppt/slides/b.png;rId2=ppt/slides/a.png;");
  auto package = pc::open_package(zip_of({{"ppt/slides/slide1.xml", "<p:sld/>"}}));
  ASSERT_TRUE(package);
  EXPECT_TRUE(pc::read_relationships(*package, "ppt/slides/slide1.xml").value().empty());
  // A part at the package root has its relationships in _rels beside it. The root element must be
  // the expected one, even when the XML is well formed.
  auto bad_root = pc::open_package(zip_of({{"x.xml", "<r/>"}, {"_rels/x.xml.rels", "<Other/>"}}));
  EXPECT_EQ(pc::read_relationships(*bad_root, "x.xml").error(), "Invalid relationships root: _rels/x.xml.rels");
}

// "slideLayout" begins with "slide", so a prefix comparison would return the wrong relationship.
TEST(PptdOoxmlReader, RelationshipByTypeComparesTheWholeLastSegment) {
  pc::Relationships rels;
  rels["rId1"] = {"ppt/slideLayouts/slideLayout1.xml", pptd_convert_test::kRelNs + "slideLayout", false};
  rels["rId2"] = {"https://x", pptd_convert_test::kRelNs + "slide", true};
  // Null although rId2 has this type, because it is external. Once the internal rId3 is added, the
  // same lookup finds it.
  EXPECT_EQ(pc::relationship_by_type(rels, "slide"), nullptr);
  ASSERT_NE(pc::relationship_by_type(rels, "slideLayout"), nullptr);
  rels["rId3"] = {"ppt/slides/slide2.xml", pptd_convert_test::kRelNs + "slide", false};
  EXPECT_EQ(pc::relationship_by_type(rels, "slide")->target, "ppt/slides/slide2.xml");
  EXPECT_TRUE(pc::is_safe_part_name("ppt//a/./b.xml"));
  // The explicit length keeps the NUL and the b; without it the string would end after "a" and the
  // check would see a harmless name.
  EXPECT_FALSE(pc::is_safe_part_name(std::string("a\0b", 3)));
}

}  // namespace
