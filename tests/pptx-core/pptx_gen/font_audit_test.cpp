/*
 * Checks the font audit from single family names up to whole decks. Names are normalised and
 * characters mapped to scripts; a deck's typefaces are then worked out through its slide, layout,
 * master and theme, and compared with a catalog of installed families. The earlier tests use
 * hand-made catalogs and in-memory decks, so their results do not depend on the machine. The last
 * two read the host's real font list and fail where the expected fonts are absent.
 */
#include "pptx_gen/font_audit.h"

#include <gtest/gtest.h>

#include "pptx_gen/document.h"

namespace {

using namespace pptx_gen::font_audit;

// Normalising drops leading @ signs, trims the ends, turns a run of blanks or tabs into one space
// and lowers the case, as the first expectation shows in one string. Theme references such as
// "+mn-lt" and blank names are not concrete typefaces.
TEST(FontAudit, NormalisesFamiliesAndClassifiesScripts) {
  EXPECT_EQ(normalize_family("@@Noto  Sans\tCJK SC "), "noto sans cjk sc");
  // Lowercasing has to reach beyond ASCII: É becomes é.
  EXPECT_EQ(normalize_family("ÉCOLE Sans"), "école sans");
  EXPECT_FALSE(is_concrete_typeface("+mn-lt"));
  EXPECT_FALSE(is_concrete_typeface("  "));
  // A Han character has no script of its own, so the run's language decides: none gives Hans,
  // zh-TW gives Hant, ja-JP gives Jpan, and "KO" gives Hang whatever its letter case. Blanks and
  // control characters such as 0x85 have no script at all, a private-use code point counts as
  // Zsym, and a symbol like ☃ falls through to Zzzz.
  struct Case { char32_t c; const char* lang; std::optional<std::string_view> script; } cases[] = {
      {U' ', nullptr, std::nullopt}, {0x85, nullptr, std::nullopt}, {U'中', nullptr, "Hans"}, {U'中', "zh-TW", "Hant"},
      {U'中', "ja-JP", "Jpan"}, {U'中', "KO", "Hang"}, {U'，', nullptr, "Hans"}, {U'ア', nullptr, "Jpan"},
      {U'한', nullptr, "Hang"}, {U'א', nullptr, "Hebr"}, {U'ب', nullptr, "Arab"}, {U'क', nullptr, "Deva"},
      {U'ก', nullptr, "Thai"}, {U'Ω', nullptr, "Grek"}, {U'Ж', nullptr, "Cyrl"}, {0xE000, nullptr, "Zsym"},
      {U'A', nullptr, "Latn"}, {U'€', nullptr, "Latn"}, {U'☃', nullptr, "Zzzz"}};
  for (const auto& c : cases) {
    // A null pointer has to become nullopt here, because constructing a std::string from null is
    // undefined.
    const auto lang = c.lang ? std::optional<std::string>(c.lang) : std::nullopt;
    // The cast makes a failure print the code point as a number.
    EXPECT_EQ(script_for_char(c.c, lang), c.script) << uint32_t(c.c);
  }
  ScriptScan scan;
  // With zh-hk, 中 and 文 add Hant and Ω adds Grek. The Latin letters of "and" leave no Latn entry
  // in the scan, although script_for_char alone reports Latn for them.
  collect_scripts("中文 and Ω", std::string("zh-hk"), scan);
  EXPECT_EQ(scan.scripts, (std::set<std::string>{"Grek", "Hant"}));
  EXPECT_TRUE(scan.han_seen);
  EXPECT_TRUE(scan.traditional_seen);
}

const char* kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Builds a relationship part with a single entry. Both arguments go in unescaped, so they must
// already be valid inside an XML attribute.
std::string rels(const std::string& type, const std::string& target) {
  return std::string(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type=")") +
         kRels + type + R"(" Target=")" + target + R"("/></Relationships>)";
}

// Makes the smallest deck in which a slide's theme can be found: slide, layout, master and theme,
// linked by relationship parts. The runs land in the slide's one paragraph, and master_extra sits
// directly under the master's root, where a case can add font references that the slide lacks.
pptx_gen::PptxDocument deck(const std::string& runs, const std::string& master_extra = "") {
  pptx_gen::PptxDocument doc;
  doc.parts["ppt/slides/slide1.xml"] =
      R"(<p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id="2" name="T"/></p:nvSpPr><p:txBody><a:p>)" +
      runs + "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  // Targets are relative to the folder of the part that owns them: from ppt/slides,
  // "../slideLayouts/slideLayout1.xml" leads to ppt/slideLayouts/slideLayout1.xml. The targets
  // must match the part names used here, or the chain to the theme breaks.
  doc.parts["ppt/slides/_rels/slide1.xml.rels"] = rels("slideLayout", "../slideLayouts/slideLayout1.xml");
  doc.parts["ppt/slideLayouts/slideLayout1.xml"] = R"(<p:sldLayout xmlns:p="urn:p"/>)";
  doc.parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] = rels("slideMaster", "../slideMasters/slideMaster1.xml");
  doc.parts["ppt/slideMasters/slideMaster1.xml"] = R"(<p:sldMaster xmlns:p="urn:p" xmlns:a="urn:a">)" + master_extra + "</p:sldMaster>";
  doc.parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = rels("theme", "../theme/theme1.xml");
  // Every theme slot carries a different name, so an expected set shows exactly which slots were
  // used.
  doc.parts["ppt/theme/theme1.xml"] =
      R"(<a:theme xmlns:a="urn:a"><a:fontScheme><a:majorFont><a:latin typeface="Major Latin"/><a:ea typeface="Major EA"/></a:majorFont>)"
      R"(<a:minorFont><a:latin typeface="Minor Latin"/><a:ea typeface="Minor EA"/><a:cs typeface="Minor CS"/>)"
      R"(<a:font script="Jpan" typeface="Minor Jpan"/><a:font script="Hant" typeface="Minor Hant"/></a:minorFont></a:fontScheme></a:theme>)";
  // The deck has no presentation part to list its slides, so the slide order is filled in by hand.
  doc.slides = {"ppt/slides/slide1.xml"};
  return doc;
}

TEST(FontAudit, TypefacesInDocument) {
  // The last row has Hebrew text, which asks for the theme's cs font next to the Latin one. The
  // "Inter" row also shows that blanks around a typeface name are trimmed.
  struct Case { std::string runs; std::string master; std::set<std::string> expected; } cases[] = {
      // Latin text naming no typeface: the minor Latin font only.
      {"<a:r><a:t>Hello</a:t></a:r>", "", {"Minor Latin"}},
      // Named typefaces and nothing referring to the theme: no theme font.
      {R"(<a:r><a:rPr><a:latin typeface=" Inter "/></a:rPr><a:t>Hello</a:t></a:r>)", "", {"Inter"}},
      // A major reference marks the major font; the reference itself is not a typeface.
      {R"(<a:r><a:rPr><a:latin typeface="+mj-lt"/></a:rPr><a:t>Hello</a:t></a:r>)", "", {"Major Latin"}},
      // Kana: the ea font and the Jpan entry of the used section.
      {R"(<a:r><a:rPr><a:ea typeface="+mn-ea"/></a:rPr><a:t>カナ</a:t></a:r>)", "", {"Minor EA", "Minor Jpan", "Minor Latin"}},
      // Han in a zh-TW run (any letter case) asks for the Hant entry.
      {R"(<a:r><a:rPr lang="ZH-tw"/><a:t>中文</a:t></a:r>)", R"(<p:txStyles><a:fontRef idx="minor"/></p:txStyles>)",
       {"Minor EA", "Minor Hant", "Minor Latin"}},
      {"<a:r><a:t>עברית</a:t></a:r>", "", {"Minor CS", "Minor Latin"}}};
  for (const auto& c : cases) EXPECT_EQ(typefaces_in_document(deck(c.runs, c.master)), c.expected) << c.runs;
}

TEST(FontAudit, AuditAndSlideUsage) {
  // Catalog entries are already in normalised form. A requested name is normalised for the lookup,
  // so "@Noto  Sans CJK SC" matches, but a missing one is reported in its original spelling.
  const std::set<std::string> catalog = {"noto sans cjk sc", "arial"};
  EXPECT_EQ(audit_typefaces({"@Noto  Sans CJK SC", "ARIAL", "Missing Face"}, catalog), (std::set<std::string>{"Missing Face"}));

  // The first slide mixes a blank run, a resolved run, a run without bindings and a run whose
  // binding names no typeface.
  const oxv::Json slides = oxv::Json::parse(R"([
    {"text_read_status": "read", "text_slots": [{"replacement_key": "@shape:2/p:1", "runs": [
      {"text": "  "},
      {"text": "标题", "font_bindings": [{"typeface": "Noto Sans CJK SC", "status": "resolved"}]},
      {"text": "x", "font_bindings": []},
      {"text": "y", "font_bindings": [{"typeface": null, "status": "unresolved"}]}]}]},
    {"text_read_status": "read", "text_slots": [{"runs": [
      {"text": "Arial text", "font_bindings": [{"typeface": "Arial", "status": "resolved"}]}]}]}])");
  const oxv::Json usage = slide_text_usage(slides, catalog);
  // Comparing the dumped text pins the key order too. Pages and runs count from 1, and the blank
  // run keeps its place in the numbering: it is run 1, so "x" is run 3 and "y" is run 4. It is
  // left out of nonempty_run_count, which is 3 + 1 = 4 over both slides.
  EXPECT_EQ(usage.dump(),
            R"({"scope":"requested_slide_run_fonts_not_host_glyphs","coverage":"slide_runs_only_shared_text_charts_bullets_and_table_styles_not_proven",)"
            R"("status":"partial","active_text_families":["Arial","Noto Sans CJK SC"],"missing_active_text_families":[],)"
            R"("family_pages":{"Arial":[2],"Noto Sans CJK SC":[1]},"nonempty_run_count":4,"unresolved_bindings":[)"
            R"({"page":1,"slot":"@shape:2/p:1","run":3,"reason":"missing_font_binding"},)"
            R"({"page":1,"slot":"@shape:2/p:1","run":4,"binding":{"typeface":null,"status":"unresolved"}}],)"
            R"("text_read_complete":true,"authorizes_font_gate_pass":false})");
  // Without a catalog there is nothing to compare with, so the check counts as not run. With one
  // that lacks Noto Sans CJK SC the status is "failed", which outranks the unresolved runs that
  // otherwise give "partial".
  EXPECT_EQ(slide_text_usage(slides, {})["status"], "not_run");
  EXPECT_EQ(slide_text_usage(slides, {"arial"})["status"], "failed");
  // A deck without slides must not pass as fully read.
  const oxv::Json empty = slide_text_usage(oxv::Json::array(), catalog);
  EXPECT_EQ(empty["status"], "partial");
  EXPECT_EQ(empty["text_read_complete"], false);
  const oxv::Json clean = oxv::Json::parse(R"([{"text_read_status": "read", "text_slots": [{"runs": [
      {"text": "a", "font_bindings": [{"typeface": "Arial", "status": "resolved"}]}]}]}])");
  EXPECT_EQ(slide_text_usage(clean, catalog)["status"], "resolved_slide_runs");
}

TEST(FontAudit, HostCatalogWithThePlatformMapping) {
  // Real fonts of this machine: Noto Sans CJK SC is installed, PingFang SC is served by it through the
  // platform mapping, and a face outside the mapping is missing.
  const auto& catalog = system_font_families();
  ASSERT_TRUE(catalog.contains("noto sans cjk sc")) << "fonts-noto-cjk is missing: apt-get install fonts-noto-cjk";
  // The second call has to return the same object rather than a new list.
  EXPECT_EQ(&catalog, &system_font_families());
  const std::set<std::string> requested = {"Noto Sans CJK SC", "PingFang SC", "Hiragino Mincho ProN"};
  EXPECT_EQ(audit_typefaces(requested, catalog), (std::set<std::string>{"Hiragino Mincho ProN"}));
  // The map holds just the faces served by another family: the installed Noto face and the missing
  // Hiragino one are both absent.
  EXPECT_EQ(platform_substitutes(requested, catalog), (std::map<std::string, std::string>{{"PingFang SC", "Noto Sans CJK SC"}}));
}

TEST(FontAudit, FacesOfOrdinaryTemplatesOnThisHost) {
  // The faces that templates written by Office, LibreOffice and PptxGenJS declare, as a theme and runs
  // name them. Each mapped face is served by an installed metric-compatible font (set up by
  // scripts/setup.sh); the bullet fonts Wingdings and StarBats are drawn by LibreOffice with OpenSymbol.
  const std::string xml = R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)"
                          R"(<a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface="等线 Light"/></a:majorFont>)"
                          R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface="等线"/></a:minorFont>)"
                          R"(<a:rPr><a:latin typeface="Times New Roman"/><a:sym typeface="Symbol"/></a:rPr>)"
                          R"(<a:rPr><a:latin typeface="Cambria"/><a:cs typeface="Courier New"/><a:ea typeface="DengXian"/></a:rPr>)"
                          R"(<a:buFont typeface="Wingdings"/><a:buFont typeface="starbats"/></a:theme>)";
  // The eleven names are distinct and come from latin, ea, cs, sym and buFont elements, so the
  // size check fails if one of these kinds is skipped.
  const std::set<std::string> requested = typefaces_in_xml(xml);
  ASSERT_EQ(requested.size(), 11u);
  const auto& catalog = system_font_families();
  EXPECT_EQ(audit_typefaces(requested, catalog), std::set<std::string>{})
      << "run scripts/setup.sh (fonts-crosextra-carlito fonts-crosextra-caladea fonts-liberation2 "
         "fonts-opensymbol fonts-noto-cjk)";
  // Keys keep the requested spelling, which is why "starbats" stays in lower case.
  EXPECT_EQ(platform_substitutes(requested, catalog),
            (std::map<std::string, std::string>{{"Calibri", "Carlito"},
                                                {"Calibri Light", "Carlito"},
                                                {"Cambria", "Caladea"},
                                                {"Courier New", "Liberation Mono"},
                                                {"DengXian", "Noto Sans CJK SC"},
                                                {"Symbol", "OpenSymbol"},
                                                {"Times New Roman", "Liberation Serif"},
                                                {"Wingdings", "OpenSymbol"},
                                                {"starbats", "OpenSymbol"},
                                                {"等线", "Noto Sans CJK SC"},
                                                {"等线 Light", "Noto Sans CJK SC"}}));
}

}  // namespace
