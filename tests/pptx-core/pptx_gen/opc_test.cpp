/*
 * Checks how parts of an OPC package refer to each other, from the text of a relationship part up
 * to the set of parts that a slide needs. Most checks are tables of input and expected result,
 * with std::nullopt standing for a name or target that cannot be used. Relationship text is read
 * into records whose targets stay undecoded; resolving a target against its source part is the
 * step that decodes it and gives a part name. The missing-target check and the closure rest on
 * that path, and the last test covers content-type defaults. The tests share only constants and a
 * small builder, so they can run in any order.
 */
#include "pptx_gen/opc.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>

namespace {

// Serves as the start of test input and also as the exact start expected from write_rels, so a
// change here alters both.
constexpr const char* kOpcRelsHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
// The relationship kind is appended to this base; kind() gives that last piece back, such as
// slideLayout.
constexpr const char* kOpcRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Values go in as they stand, so the caller must pass text already escaped for XML, such as &amp;
// for an ampersand. `extra` has to begin with its own space, or it would run into the closing
// quote of Target.
std::string opc_rel(const std::string& id, const std::string& kind, const std::string& target,
                    const std::string& extra = "") {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kOpcRel + kind + "\" Target=\"" + target + "\"" + extra + "/>";
}

}  // namespace

// The lookup works on plain text: it wants the name, an equals sign and a double-quoted value, and
// it returns the value without decoding entities. A value in single quotes or without its closing
// quote gives std::nullopt.
TEST(Opc, ExtractAttr) {
  EXPECT_EQ(pptx_gen::extract_attr(R"(<p:sldId id="256" r:id="rId7"/>)", "r:id"), "rId7");
  // The pattern has nothing before the name, so "id" also matches the tail of an earlier "r:id".
  EXPECT_EQ(pptx_gen::extract_attr(R"(<p:sldId r:id="rId7" id="256"/>)", "id"), "rId7");
  EXPECT_EQ(pptx_gen::extract_attr(R"(<x a="1&amp;2"/>)", "a"), "1&amp;2");
  EXPECT_EQ(pptx_gen::extract_attr(R"(<x a="unterminated)", "a"), std::nullopt);
  EXPECT_EQ(pptx_gen::extract_attr(R"(<x a='single'/>)", "a"), std::nullopt);
}

TEST(Opc, ParseRelsKeepsWellFormedPiecesAndSkipsTheRest) {
  // rId1, rId2 and rId4 are complete, with rId2 closed by a separate end tag. rId3 has no Target,
  // and the Target of rId5 never gets its closing quote, so the text as a whole is not well-formed
  // XML. The reader must still return the three good entries in their order.
  const std::string xml = std::string(kOpcRelsHead) + opc_rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                          "<Relationship Id=\"rId2\" Type=\"" + kOpcRel + "image\" Target=\"../media/a.png\"></Relationship>" +
                          "<Relationship Id=\"rId3\" Type=\"" + kOpcRel + "image\"/>" +
                          opc_rel("rId4", "hyperlink", "https://example.com/?a=1&amp;b=2", " TargetMode=\"external\"") +
                          "<Relationship Id=\"rId5\" Type=\"x\" Target=\"cut off" + "</Relationships>";
  auto rels = pptx_gen::parse_rels(xml);
  ASSERT_EQ(rels.size(), 3u);
  EXPECT_EQ(rels[0].id, "rId1");
  EXPECT_EQ(rels[0].kind(), "slideLayout");
  EXPECT_FALSE(rels[0].external);
  EXPECT_EQ(rels[1].target, "../media/a.png");
  EXPECT_EQ(rels[2].id, "rId4");
  // The input says "external" in lower case, so the mode is matched without regard to case.
  EXPECT_TRUE(rels[2].external);
  // The target keeps its &amp;, because decoding is left to resolve_target.
  EXPECT_EQ(rels[2].target, "https://example.com/?a=1&amp;b=2");
  EXPECT_TRUE(pptx_gen::parse_rels("not xml at all <Relationship ").empty());
}

TEST(Opc, ParseRelsReadsAnyPrefixAndQuoteStyle) {
  // Besides the prefix and the single quotes, the attributes come in another order, with Target
  // first and Id last. The reader therefore has to find them by name and judge an element by its
  // namespace, not by the literal text of its tag.
  const std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?><ns0:Relationships xmlns:ns0='http://schemas.openxmlformats.org/package/2006/relationships'>"
      "<ns0:Relationship Target='../media/a.png' Type='" + std::string(kOpcRel) + "image' Id='rId1'/>"
      "<ns0:Relationship Id=\"rId2\" Type='" + kOpcRel + "hyperlink' Target='https://x.test/?a=1&amp;b=\"2\"' TargetMode='External'/>"
      // Elements of another namespace are not relationships, whatever their name.
      "<x:Relationship xmlns:x='urn:other' Id='rId3' Type='t' Target='t'/></ns0:Relationships>";
  auto rels = pptx_gen::parse_rels(xml);
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0], (pptx_gen::Rel{"rId1", std::string(kOpcRel) + "image", "../media/a.png", false}));
  // The double quotes inside the single-quoted value belong to the target and must not end it.
  EXPECT_EQ(rels[1], (pptx_gen::Rel{"rId2", std::string(kOpcRel) + "hyperlink", "https://x.test/?a=1&amp;b=\"2\"", true}));
}

TEST(Opc, WriteRelsEscapesAndMarksExternal) {
  // Targets are given raw here, with a bare ampersand and bare quotes. Left unescaped, the
  // ampersand would break the XML and the quotes would end the attribute early.
  std::vector<pptx_gen::Rel> rels = {{"rId1", std::string(kOpcRel) + "image", "../media/a&b.png", false},
                                     {"rId2", std::string(kOpcRel) + "hyperlink", "https://x.test/\"q\"", true}};
  const std::string xml = pptx_gen::write_rels(rels);
  // The output is compared byte for byte: attributes in the order Id, Type, Target, and TargetMode
  // written for the external entry while the internal one has none.
  EXPECT_EQ(xml, std::string(kOpcRelsHead) + "<Relationship Id=\"rId1\" Type=\"" + kOpcRel +
                     "image\" Target=\"../media/a&amp;b.png\"/><Relationship Id=\"rId2\" Type=\"" + kOpcRel +
                     "hyperlink\" Target=\"https://x.test/&quot;q&quot;\" TargetMode=\"External\"/></Relationships>");
  auto back = pptx_gen::parse_rels(xml);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[1].external);
  EXPECT_EQ(back[0].target, "../media/a&amp;b.png");  // values come back undecoded
}

// The relationship part of a part sits in a _rels folder beside it, with .rels added to the file
// name. The empty name stands for the package itself and gives _rels/.rels. Each pair is checked
// in both directions, so the two functions must stay inverse to each other.
TEST(Opc, RelsPartNames) {
  struct Case {
    const char* part;
    const char* rels;
  } cases[] = {{"ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"},
               {"", "_rels/.rels"},
               {"[Content_Types].xml", "_rels/[Content_Types].xml.rels"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pptx_gen::rels_part_for(c.part), c.rels);
    EXPECT_EQ(pptx_gen::owner_part_for_rels(c.rels), c.part);
  }
  EXPECT_EQ(pptx_gen::owner_part_for_rels("ppt/slides/slide1.xml"), std::nullopt);
  // The ending .rels is not enough; the part must also lie in a _rels folder to have an owner.
  EXPECT_EQ(pptx_gen::owner_part_for_rels("ppt/slides/slide1.xml.rels"), std::nullopt);
}

// A target is taken relative to the folder of its source: from ppt/slides,
// "../media/image%201.png" drops "slides" and gives "ppt/media/image 1.png". A leading slash
// starts at the package root instead, and "." and empty segments are skipped. Broken percent
// escapes stay as text. An empty target, a climb above the root, or a path that ends at the root
// itself gives std::nullopt.
TEST(Opc, ResolveTarget) {
  struct Case {
    const char* source;
    const char* target;
    std::optional<std::string> part;
  } cases[] = {
      {"ppt/slides/slide1.xml", "../media/image%201.png", "ppt/media/image 1.png"},
      {"ppt/slides/slide1.xml", "%zz.png", "ppt/slides/%zz.png"},
      {"ppt/slides/slide1.xml", "a%2", "ppt/slides/a%2"},
      {"ppt/slides/slide1.xml", "%ff.png", "ppt/slides/%ff.png"},  // invalid UTF-8 once decoded
      {"ppt/slides/slide1.xml", "../../../x.xml", std::nullopt},
      {"ppt/slides/slide1.xml", "/ppt/theme/theme1.xml", "ppt/theme/theme1.xml"},
      {"", "/ppt/theme/theme1.xml", "ppt/theme/theme1.xml"},
      {"ppt/slides/slide1.xml", "", std::nullopt},
      {"ppt/slides/slide1.xml", "././/chart1.xml", "ppt/slides/chart1.xml"},
      {"ppt/slides/slide1.xml", "..", "ppt"},
      {"ppt/slides/slide1.xml", "../..", std::nullopt},
      {"", "ppt/presentation.xml", "ppt/presentation.xml"},
      // Targets as written in a relationship part: entity references name the characters they stand for.
      {"ppt/presentation.xml", "slideMasters/a&amp;b.xml", "ppt/slideMasters/a&b.xml"},
      {"ppt/slideLayouts/slideLayout1.xml", "../slideMasters/a&#38;b%20c.xml", "ppt/slideMasters/a&b c.xml"},
      {"ppt/slides/slide1.xml", "a&b.xml", "ppt/slides/a&b.xml"},  // not a reference: kept as it stands
  };
  for (const auto& c : cases)
    EXPECT_EQ(pptx_gen::resolve_target(c.source, c.target), c.part) << c.source << " + " << c.target;
}

// The shared leading folders are dropped and each source folder left over becomes one "..": from
// ppt/slides to ppt/media/image1.png only "slides" is left, which gives ../media/image1.png. A
// leading slash on the target is accepted. A "..", an empty segment, or a target that is the
// folder of the source itself gives std::nullopt.
TEST(Opc, RelativeTarget) {
  struct Case {
    const char* source;
    const char* target;
    std::optional<std::string> relative;
  } cases[] = {
      {"ppt/slides/slide1.xml", "ppt/media/image1.png", "../media/image1.png"},
      {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "slide2.xml"},
      {"ppt/slides/slide1.xml", "ppt/slides", std::nullopt},
      {"ppt/slides/slide1.xml", "ppt/../x.xml", std::nullopt},
      {"ppt/presentation.xml", "/ppt/slides/slide1.xml", "slides/slide1.xml"},
      {"ppt//presentation.xml", "ppt/x.xml", std::nullopt},
      {"[Content_Types].xml", "ppt/presentation.xml", "ppt/presentation.xml"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pptx_gen::relative_target(c.source, c.target), c.relative) << c.source << " -> " << c.target;
  // What relative_target writes, resolve_target reads back.
  auto rel = pptx_gen::relative_target("ppt/slideLayouts/slideLayout3.xml", "ppt/slideMasters/slideMaster1.xml");
  // The result is optional, so it must hold a value before the next line dereferences it.
  ASSERT_TRUE(rel);
  EXPECT_EQ(pptx_gen::resolve_target("ppt/slideLayouts/slideLayout3.xml", *rel), "ppt/slideMasters/slideMaster1.xml");
}

TEST(Opc, ExtensionsAndDefaultContentTypes) {
  EXPECT_EQ(pptx_gen::ext_of("ppt/media/IMAGE1.PNG"), "png");
  EXPECT_EQ(pptx_gen::ext_of("ppt/media/image"), "");
  // A name that is nothing but a dot and an ending still has an extension here, whereas
  // std::filesystem::path::extension gives an empty one for such a name. Package relationships
  // need this to get their content type.
  EXPECT_EQ(pptx_gen::ext_of("_rels/.rels"), "rels");
  // The dot belongs to the folder, so the search must not go back past the last slash.
  EXPECT_EQ(pptx_gen::ext_of("ppt.d/image"), "");
  // The lookup ignores case, as JPG shows. An unknown or empty extension falls back to
  // application/octet-stream, so the caller gets a type in those cases too.
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {{"png", "image/png"}, {"JPG", "image/jpeg"}, {"jpe", "image/jpeg"}, {"tif", "image/tiff"},
               {"svg", "image/svg+xml"}, {"emf", "image/x-emf"}, {"m4v", "video/mp4"}, {"wav", "audio/wav"},
               {"bin", "application/vnd.openxmlformats-officedocument.oleObject"},
               {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
               {"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"},
               {"", "application/octet-stream"}, {"docx", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(pptx_gen::default_ct_for_ext(c.ext), c.type) << c.ext;
}

TEST(Opc, MissingRelationshipTargets) {
  // std::less<> lets the probe below look up a std::string_view without first building a
  // std::string.
  std::set<std::string, std::less<>> present = {"ppt/slideLayouts/slideLayout1.xml"};
  const std::string xml = std::string(kOpcRelsHead) + opc_rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                          opc_rel("rId2", "image", "../media/image1.png") +
                          opc_rel("rId3", "image", "../../../../evil.png") +
                          opc_rel("rId4", "hyperlink", "https://example.com/", " TargetMode=\"External\"") +
                          "</Relationships>";
  // The probe is asked about resolved part names, not raw targets. rId1 is present and rId4 is
  // external, so neither is reported. rId2 is reported under its resolved name; rId3 climbs four
  // levels from a folder two levels deep, so it has no part name and its raw target is shown
  // instead.
  auto problems = pptx_gen::missing_relationship_targets(
      "ppt/slides/slide1.xml", xml, [&](std::string_view name) { return present.contains(name); });
  EXPECT_EQ(problems, (std::vector<std::string>{"rId2 -> ppt/media/image1.png (target part missing)",
                                                "rId3 -> ../../../../evil.png (target is invalid)"}));
}

TEST(Opc, ClosureNeverFollowsSlideRelationships) {
  const std::string head = kOpcRelsHead;
  // The graph holds the traps for the walk: layout and master point at each other, which would
  // loop without a record of visited parts, and slide2.xml is present and named by both the slide
  // and its notes. One image target is missing and one link is external.
  std::unordered_map<std::string, std::string> parts = {
      {"ppt/slides/slide1.xml", "<p:sld/>"},
      {"ppt/slides/slide2.xml", "<p:sld/>"},
      {"ppt/slides/_rels/slide1.xml.rels",
       head + opc_rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
           opc_rel("rId2", "notesSlide", "../notesSlides/notesSlide1.xml") + opc_rel("rId3", "slide", "slide2.xml") +
           opc_rel("rId4", "image", "../media/missing.png") +
           opc_rel("rId5", "hyperlink", "https://example.com/", " TargetMode=\"External\"") + "</Relationships>"},
      {"ppt/notesSlides/notesSlide1.xml", "<p:notes/>"},
      {"ppt/notesSlides/_rels/notesSlide1.xml.rels",
       head + opc_rel("rId1", "slide", "../slides/slide1.xml") + opc_rel("rId2", "slide", "../slides/slide2.xml") +
           "</Relationships>"},
      {"ppt/slideLayouts/slideLayout1.xml", "<p:sldLayout/>"},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       head + opc_rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml") + "</Relationships>"},
      {"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster/>"},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       head + opc_rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
           opc_rel("rId2", "theme", "../theme/theme1.xml") + "</Relationships>"},
      {"ppt/theme/theme1.xml", "<a:theme/>"},
  };
  // slide1.xml is in the result because it is a starting part, not because the notes point back to
  // it. A starting part or target that does not exist is left out without an error, and the
  // relationship part of each reached part is included when there is one.
  auto reached = pptx_gen::closure(parts, {"ppt/slides/slide1.xml", "ppt/absent.xml"});
  EXPECT_EQ(reached, (std::set<std::string>{"ppt/notesSlides/_rels/notesSlide1.xml.rels",
                                            "ppt/notesSlides/notesSlide1.xml",
                                            "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                            "ppt/slideLayouts/slideLayout1.xml",
                                            "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                            "ppt/slideMasters/slideMaster1.xml", "ppt/slides/_rels/slide1.xml.rels",
                                            "ppt/slides/slide1.xml", "ppt/theme/theme1.xml"}));
}

TEST(Opc, NormalizeContentTypeDefaults) {
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
  // Repeats go with their exact bytes; white space around them and everything else stays.
  const std::string in = head + "\n  <Default Extension=\"PNG\" ContentType=\"image/png\"/>\n" +
                         "  <Default Extension=\"png\" ContentType=\"image/png\"/>\n" +
                         "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n" +
                         "  <Default Extension=\"xml\" ContentType=\"application/xml\"></Default>\n" +
                         "  <Override PartName=\"/a.xml\" ContentType=\"x\"/><Override PartName=\"/a.xml\" ContentType=\"x\"/>\n" +
                         "</Types>";
  auto out = pptx_gen::normalize_content_type_defaults(in);
  ASSERT_TRUE(out) << out.error();
  // Where a repeat was removed, its indent and line break remain, which is why the expected text
  // has lines holding two spaces.
  EXPECT_EQ(*out, head + "\n  <Default Extension=\"PNG\" ContentType=\"image/png\"/>\n  \n" +
                      "  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n  \n" +
                      "  <Override PartName=\"/a.xml\" ContentType=\"x\"/><Override PartName=\"/a.xml\" ContentType=\"x\"/>\n" +
                      "</Types>");
  // Already normal text comes back byte for byte.
  EXPECT_EQ(pptx_gen::normalize_content_type_defaults(*out), *out);

  // `head` leaves the Types element open, so a row must close it itself; the row that does not is
  // the one for the unclosed tag. A repeat with a different type is an error and not a choice
  // between the two. An empty Extension gives the same message as an absent one.
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {head + R"(<Default Extension="png" ContentType="image/png"/><Default Extension="png" ContentType="image/x-png"/></Types>)",
       "conflicting content-type default for .png"},
      {R"(<!DOCTYPE Types [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]><Types>&b;</Types>)",
       "content-type XML cannot contain a DTD"},
      {head + R"(<Default Extension="png" ContentType="image/png"/>)", "content-type XML has an unclosed tag"},
      {head + "</Types></Types>", "content-type XML has an unexpected closing tag"},
      {head + R"(<Default Extension="" ContentType="image/png"/></Types>)", "content-type Default missing Extension"},
      {head + R"(<Default ContentType="image/png"/></Types>)", "content-type Default missing Extension"},
      {head + R"(<Default Extension="png"/></Types>)", "content-type Default missing ContentType"},
  };
  for (const auto& c : cases) {
    auto r = pptx_gen::normalize_content_type_defaults(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error(), c.error) << c.xml;
  }
  // Reader faults carry their own detail after a fixed prefix.
  struct Prefixed {
    std::string xml;
    std::string prefix;
  } prefixed[] = {
      {head + "<Default></Override></Types>", "content-type XML: "},
      {head + R"(<Default Extension=png ContentType="image/png"/></Types>)", "content-type attribute: "},
      {head + R"(<Default Extension="&bogus;" ContentType="image/png"/></Types>)", "content-type value: "},
  };
  for (const auto& c : prefixed) {
    auto r = pptx_gen::normalize_content_type_defaults(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
  // Defaults below the root's children are not entries of the part.
  auto nested = pptx_gen::normalize_content_type_defaults(
      head + R"(<Default Extension="png" ContentType="image/png"><Default Extension="png" ContentType="other"/></Default></Types>)");
  EXPECT_TRUE(nested) << nested.error();
}
