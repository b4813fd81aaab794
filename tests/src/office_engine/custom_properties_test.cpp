// Custom document properties on real packages: a new part (pid 2, the content-type override, the next
// relationship id), a second write in place, the next pid after gaps, escaping both ways, duplicates, a
// value element under another prefix, the typography checks, the missing-part errors; and Debian's
// python3 zipfile reading the saved deck's properties back.
#include <gtest/gtest.h>

#include "common/xml.h"
#include "office_engine/custom_properties.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace oe = office_engine;
using oxv::Json;

// The expected part is compared byte for byte, so this head must match what the writer emits for a
// new part. It binds the vt prefix that cp_prop uses, and it leaves Properties open: a test
// appends its properties and the closing tag, or omits the tag to get a broken part.
constexpr const char* kCpHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/custom-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)";

pptx_gen::PptxDocument cp_deck() {
  // value() throws on a deck that does not open, which fails the test that asked for it.
  return pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"One", "Two"})).value();
}

// Name and value go in unescaped, so a caller with markup in them must escape it first, as the
// typography check does with its JSON.
std::string cp_prop(int pid, const std::string& name, const std::string& value) {
  return R"(<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid=")" + std::to_string(pid) + R"(" name=")" +
         name + R"("><vt:lpwstr>)" + value + "</vt:lpwstr></property>";
}

// Four font roles and an array of page overrides are what embed_typography accepts here;
// RefusedInputs breaks this value in one place at a time.
Json cp_typography() {
  return {{"title_latin", "Inter"}, {"title_ea", "Noto Sans SC"}, {"body_latin", "Inter"}, {"body_ea", "Noto Sans SC"},
          {"page_overrides", Json::array()}};
}

TEST(CustomProperties, NewPartThenRewriteInPlace) {
  auto doc = cp_deck();
  // Taken before the write so that a failure can print the relationships from both sides of it.
  const std::string rels_before(*doc.part_text("_rels/.rels"));
  ASSERT_TRUE(oe::embed_typography(doc, cp_typography()));
  const std::string part(*doc.part_text("docProps/custom.xml"));
  // The stored value is compact JSON with its markup escaped. Numbering starts at 2 because
  // property ids 0 and 1 are reserved.
  EXPECT_EQ(part, std::string(kCpHead) + cp_prop(2, "OXVANTIS_TYPOGRAPHY", oxv::xml::escape_markup(oxv::json::compact(cp_typography()))) +
                      "</Properties>");
  // The searched text runs on into the closing Types tag, so the override must be the last entry
  // as well as present.
  EXPECT_NE(doc.part_text("[Content_Types].xml")->find(
                R"(<Override PartName="/docProps/custom.xml" ContentType="application/vnd.openxmlformats-officedocument.custom-properties+xml"/></Types>)"),
            std::string::npos);
  // The deck's package relationships already use rId1; the new one takes the next number.
  const std::string rels(*doc.part_text("_rels/.rels"));
  EXPECT_NE(rels.find(R"(Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties" Target="docProps/custom.xml"/>)"),
            std::string::npos)
      << rels_before << "\n" << rels;

  // A second property is added before the rewrite so that a move would show: had the typography
  // been removed and appended again, it would come after the identity.
  ASSERT_TRUE(oe::embed_semantic_identity(doc, {{"deck_id", "d1"}}));
  Json changed = cp_typography();
  changed["title_latin"] = "Georgia";
  ASSERT_TRUE(oe::embed_typography(doc, changed));
  const std::string after(*doc.part_text("docProps/custom.xml"));
  EXPECT_LT(after.find("OXVANTIS_TYPOGRAPHY"), after.find("OXVANTIS_SEMANTIC_IDENTITY"));
  EXPECT_NE(after.find(R"(pid="2" name="OXVANTIS_TYPOGRAPHY")"), std::string::npos);
  EXPECT_NE(after.find(R"(pid="3" name="OXVANTIS_SEMANTIC_IDENTITY")"), std::string::npos);
  EXPECT_EQ(oxv::json::parse(*oe::read_custom_property(doc, "OXVANTIS_TYPOGRAPHY")).value(), changed);
  EXPECT_EQ(oe::read_embedded_semantic_identity(doc), (Json{{"deck_id", "d1"}}));
  // Nothing else was added twice.
  const std::string types(*doc.part_text("[Content_Types].xml"));
  // The first and last match coincide only if the name occurs once; the earlier check has already
  // ruled out that it is absent.
  EXPECT_EQ(types.find("/docProps/custom.xml"), types.rfind("/docProps/custom.xml"));
}

TEST(CustomProperties, PidsEscapingDuplicatesAndPrefixes) {
  auto doc = cp_deck();
  // The ids 2, 5, 3 are out of order and leave 4 free. The next one must be 6, the highest plus
  // one; filling the gap or adding one to the last would give 4, and counting the entries would
  // give 5.
  doc.replace_part("docProps/custom.xml", std::string(kCpHead) + cp_prop(2, "a", "1") + cp_prop(5, "b", "2") +
                                               cp_prop(3, "c", "3") + "</Properties>");
  ASSERT_TRUE(oe::set_custom_property(doc, "x & <y> \"z\"", "v & <w> \"q\" 'r'"));
  const std::string part(*doc.part_text("docProps/custom.xml"));
  // Quotes and apostrophes are escaped in the element text too, not just in the attribute where
  // quotes would end the value.
  EXPECT_NE(part.find(R"(pid="6" name="x &amp; &lt;y&gt; &quot;z&quot;"><vt:lpwstr>v &amp; &lt;w&gt; &quot;q&quot; &apos;r&apos;</vt:lpwstr>)"),
            std::string::npos)
      << part;
  EXPECT_EQ(oe::read_custom_property(doc, "x & <y> \"z\""), "v & <w> \"q\" 'r'");
  EXPECT_EQ(oe::read_custom_property(doc, "b"), "2");
  EXPECT_EQ(oe::read_custom_property(doc, "none"), std::nullopt);

  doc.replace_part("docProps/custom.xml", std::string(kCpHead) + cp_prop(2, "OXVANTIS_SEMANTIC_IDENTITY", "{}") +
                                               cp_prop(3, "OXVANTIS_SEMANTIC_IDENTITY", "{}") + "</Properties>");
  // With two properties of the same name the writer reports an error, while the reader below
  // answers with no value.
  EXPECT_EQ(oe::embed_semantic_identity(doc, Json::object()).error(),
            "PPTX contains duplicate custom property `OXVANTIS_SEMANTIC_IDENTITY`");
  EXPECT_EQ(oe::read_embedded_semantic_identity(doc), std::nullopt);

  doc.replace_part("docProps/custom.xml",
                   std::string(kCpHead) +
                       R"(<property fmtid="{D5CDD505-2E9C-101B-9397-08002B2CF9AE}" pid="4" name="OXVANTIS_SEMANTIC_IDENTITY"><t:lpwstr xmlns:t="urn:x">{&quot;deck_id&quot;:&quot;d&quot;}</t:lpwstr></property></Properties>)");
  // The value element has the prefix t bound to urn:x, so the reader insists on neither the vt
  // prefix nor its namespace.
  EXPECT_EQ(oe::read_embedded_semantic_identity(doc), (Json{{"deck_id", "d"}}));
  doc.replace_part("docProps/custom.xml",
                   std::string(kCpHead) + cp_prop(2, "OXVANTIS_SEMANTIC_IDENTITY", "[1]") + "</Properties>");
  // The text [1] is valid JSON but not an object, so it does not count as an identity.
  EXPECT_EQ(oe::read_embedded_semantic_identity(doc), std::nullopt);
}

TEST(CustomProperties, RefusedInputs) {
  auto doc = cp_deck();
  // A missing role and an overrides value of the wrong type, an object where an array is due, lead
  // to the same message.
  Json missing = cp_typography();
  missing.erase("body_ea");
  Json overrides = cp_typography();
  overrides["page_overrides"] = Json::object();
  for (const Json& bad : {missing, overrides})
    EXPECT_EQ(oe::embed_typography(doc, bad).error(), "typography metadata is missing one or more font roles");
  EXPECT_EQ(oe::embed_semantic_identity(doc, Json::array()).error(), "semantic identity must be a JSON object");

  // The head alone has no closing Properties tag, the place before which a new property goes, so
  // the write has to fail.
  doc.replace_part("docProps/custom.xml", std::string(kCpHead));
  EXPECT_EQ(oe::set_custom_property(doc, "a", "b").error(), "missing closing tag </Properties>");
  doc.remove_part("docProps/custom.xml");
  // Each missing part is tried on a deck of its own, so that the error can come from that part
  // alone.
  auto no_types = cp_deck();
  no_types.remove_part("[Content_Types].xml");
  EXPECT_EQ(oe::set_custom_property(no_types, "a", "b").error(), "PPTX is missing [Content_Types].xml");
  auto no_rels = cp_deck();
  no_rels.remove_part("_rels/.rels");
  EXPECT_EQ(oe::set_custom_property(no_rels, "a", "b").error(), "PPTX is missing _rels/.rels");
}

TEST(CustomProperties, PythonZipfileReadsThemBack) {
  oxv::testing::TempHome home;
  auto python = pptx_test::program("python3", "python3");
  // Where no python3 is found the test ends here as passed.
  if (!python) return;
  auto doc = cp_deck();
  ASSERT_TRUE(oe::embed_typography(doc, cp_typography()));
  // Chinese text and markup characters together check the encoding and the escaping against an XML
  // parser that shares no code with the writer.
  ASSERT_TRUE(oe::embed_semantic_identity(doc, {{"deck_id", "甲 & <乙>"}}));
  const stdfs::path deck = home.root() / "props.pptx";
  ASSERT_TRUE(doc.save(deck));
  // The script maps each property name to a pair of pid and value. json.dumps writes non-ASCII
  // characters as escapes, so the output does not depend on the locale of the child process.
  const char* script = R"(
import json, sys, zipfile, xml.etree.ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
ns = {"p": "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties",
      "vt": "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes"}
root = ET.fromstring(z.read("docProps/custom.xml"))
props = {p.get("name"): [p.get("pid"), p.find("vt:lpwstr", ns).text] for p in root.findall("p:property", ns)}
types = z.read("[Content_Types].xml").decode()
rels = z.read("_rels/.rels").decode()
print(json.dumps({"props": props, "override": "/docProps/custom.xml" in types, "rel": "custom-properties" in rels}))
)";
  // With -c, sys.argv[0] is "-c" itself, so the deck path arrives as sys.argv[1].
  const auto run = pptx_test::run({*python, "-c", script, deck.string()});
  auto out = oxv::json::parse(run.out);
  ASSERT_TRUE(out) << run.out << run.err;
  // The pid is compared as a string because an XML attribute is text.
  EXPECT_EQ((*out)["props"]["OXVANTIS_TYPOGRAPHY"][0], "2");
  // The value is JSON inside the JSON the script printed, so it needs a second parse.
  EXPECT_EQ(oxv::json::parse((*out)["props"]["OXVANTIS_TYPOGRAPHY"][1].get<std::string>()).value(), cp_typography());
  EXPECT_EQ((*out)["props"]["OXVANTIS_SEMANTIC_IDENTITY"][0], "3");
  EXPECT_EQ(oxv::json::parse((*out)["props"]["OXVANTIS_SEMANTIC_IDENTITY"][1].get<std::string>()).value(),
            (Json{{"deck_id", "甲 & <乙>"}}));
  EXPECT_TRUE((*out)["override"].get<bool>());
  EXPECT_TRUE((*out)["rel"].get<bool>());
}

}  // namespace
