// The slide rendering pass on user templates: clone pages with their relationships and report entries,
// generated pages on template layouts with placeholders, page pictures and slide numbers, the report
// blocks, and table pagination inside a template layout's content area. Templates are built part by part,
// and one is written by LibreOffice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../pptx_test_office.h"
#include "../template/template_package.h"
#include "common/crypto.h"
#include "common/settings.h"
#include "engine_test_support.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/engine/render_pass.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/clone_pages.h"
#include "support/temp_home.h"

namespace fsys = std::filesystem;
using namespace pptx_gen;
using namespace pptx_gen::engine;
using engine_test::page;
using oxv::Json;
using template_test::sp;

namespace {

// Font sizes in DrawingML are hundredths of a point, so this run is set at 18 points.
constexpr const char* kRun = R"(<a:rPr lang="zh-CN" sz="1800"/>)";
// This has to match, character for character, the relationship the package builder writes for
// slide 3, the id included. The clone test cuts exactly this many characters out of the source
// text to get its expected result.
constexpr const char* kNotesRel =
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide" Target="../notesSlides/notesSlide1.xml"/>)";

// Counts matches that do not overlap. The search moves on by the length of what was found, so that
// text must not be empty.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Cover, agenda, a content slide with a corner picture and notes, a blank content slide, closing.
template_test::TemplatePackage four_slide_template() {
  template_test::TemplatePackage pkg;
  pkg.add_layout(1, template_test::layout_xml("Title Slide", "title",
                                              sp(2, R"(<p:ph type="ctrTitle"/>)", 914400, 2130425, 10363200, 1470025)));
  // The content layout: generated content pages are expected on it, and its body placeholder with
  // idx 1 is the area that strict mode fills with bullets. The table test later replaces it with a
  // much lower one.
  pkg.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                              sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                  sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 4525963)));
  // The slide texts serve as keys: the clone requests replace them by their exact wording, so a
  // change here has to be made there as well.
  pkg.add_slide(1, 1, template_test::slide_xml(sp(2, "", 914400, 2130425, 10363200, 1470025, "智慧园区开题报告", kRun)));
  pkg.add_slide(2, 1, template_test::slide_xml(sp(2, "", 609600, 274638, 10972800, 1143000, "目 录", kRun)));
  // The picture ends at 11900000 EMU, inside the 12192000 of a wide slide, and close to the top
  // right corner. It is the one picture that the bundle offers as a reusable component. It refers
  // to rId2, the id of the image relationship, and the notes slide takes rId3.
  pkg.add_slide(3, 2,
                template_test::slide_xml(sp(2, "", 609600, 274638, 10972800, 1143000, "研究背景", kRun) +
                                         sp(5, "", 609600, 1600200, 10972800, 800000, "原有说明文字", kRun) +
                                         template_test::pic(7, "rId2", "", 11000000, 100000, 900000, 900000)),
                {{"image", "../media/image1.png"}, {"notesSlide", "../notesSlides/notesSlide1.xml"}});
  // Apart from its title this slide has no text box, which makes it the place to test body
  // paragraphs that have to be added.
  pkg.add_slide(4, 2, template_test::slide_xml(sp(2, "", 609600, 274638, 10972800, 1143000, "研究方法", kRun)));
  pkg.add_slide(5, 1, template_test::slide_xml(sp(2, "", 914400, 2130425, 10363200, 1470025, "谢谢观看", kRun)));
  // Replaces the builder's master with one that carries a body style: 24 points, dark grey, Arial
  // for Latin and SimHei for East Asian text.
  pkg.parts["ppt/slideMasters/slideMaster1.xml"] = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><p:sldMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld><p:txStyles><p:titleStyle/><p:bodyStyle><a:lvl1pPr><a:defRPr sz="2400"><a:solidFill><a:srgbClr val="333333"/></a:solidFill><a:latin typeface="Arial"/><a:ea typeface="SimHei"/></a:defRPr></a:lvl1pPr></p:bodyStyle></p:txStyles></p:sldMaster>)",
      pptx_test::kPmlNs, pptx_test::empty_tree());
  pkg.parts["ppt/media/image1.png"] = template_test::png_of_size(8, 8);
  // A stub is enough, since the tests look at the relationship to the notes and not at their
  // content.
  pkg.parts["ppt/notesSlides/notesSlide1.xml"] = "<p:notes/>";
  return pkg;
}

// A template LibreOffice writes: title, outline and slide-number placeholders on the master, a cover in
// dark red, an agenda and a closing page.
const char* kFlatTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:color="#c00000" fo:font-size="44pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:class="page-number" svg:x="22cm" svg:y="13cm" svg:width="3cm" svg:height="1cm" presentation:placeholder="true"><draw:text-box><text:p><text:page-number>&lt;number&gt;</text:page-number></text:p></draw:text-box></draw:frame>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:presentation>
   <draw:page draw:name="page1" draw:master-page-name="Default">
    <draw:frame svg:x="2cm" svg:y="4cm" svg:width="21cm" svg:height="3cm"><draw:text-box><text:p><text:span text:style-name="T1">《智慧园区建设》开题报告</text:span></text:p></draw:text-box></draw:frame>
   </draw:page>
   <draw:page draw:name="page2" draw:master-page-name="Default">
    <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p>目 录</text:p></draw:text-box></draw:frame>
    <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm"><draw:text-box><text:list><text:list-item><text:p>单击此处添加文本</text:p></text:list-item></text:list></draw:text-box></draw:frame>
   </draw:page>
   <draw:page draw:name="page3" draw:master-page-name="Default">
    <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm"><draw:text-box><text:p>谢谢观看</text:p></draw:text-box></draw:frame>
   </draw:page>
  </office:presentation>
 </office:body>
</office:document>
)";

struct TemplateRenderPass : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  // Initialised from home, so home has to stay declared above it; members are built in the order
  // of declaration.
  fsys::path path = home.root() / "brand.pptx";
  // Each test starts with a newly written template and may therefore overwrite the file, as the
  // table test does.
  void SetUp() override {
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
    pptx_test::write_file(path, four_slide_template().bytes());
  }
  // Takes the mode as text; an empty string asks for neither clone nor strict. The load is checked
  // with EXPECT because ASSERT needs a function that returns void. A failed load prints its first
  // warning.
  ResolvedDeckLook look(const std::string& mode) {
    ResolvedDeckLook look = resolve_deck_look({{"template", {{"path", path.string()}, {"mode", mode}}}});
    EXPECT_TRUE(look.template_loaded) << (look.warnings.empty() ? "" : look.warnings[0]);
    return look;
  }
};

struct Rendered {
  RenderedDeck deck;
  std::vector<std::string> warnings;
  // A default status counts as success, which the rendering loop relies on to start.
  oxv::Status status;
};

// Runs the pages through render_slide in outline order. The deck and the image registry are shared
// by all of them, because chart numbers and counts run on from slide to slide. It stops at the
// first failure, so the deck then holds only the pages before it and status carries the reason.
Rendered render_all(const Json& request, const ResolvedDeckLook& look, std::string_view prefix = "oxv_") {
  std::vector<OutlinePage> pages;
  for (const auto& p : request["outline"]) pages.push_back(parse_outline_page(p));
  DeckImageRegistry registry;
  // Left empty, so the pages are rendered without a logo.
  const std::optional<std::string> logo;
  const RenderInputs inputs{pages, request, look, registry, logo, prefix};
  Rendered out;
  for (std::size_t i = 0; i < pages.size() && out.status; ++i)
    out.status = render_slide(out.deck, inputs, i, out.warnings);
  return out;
}

TEST(RenderPass, NotesRelationshipsAreDroppedAndEverythingElseKept) {
  const std::string image =
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image1.png"/>)";
  const std::string head = "<?xml version=\"1.0\"?>\r\n<Relationships xmlns=\"x\">\n  ";
  // The first row shows that only the element goes: the line break and blanks around it stay. The
  // last two rows are cut off before the closing bracket; the one that points to notes is removed
  // up to the end of the text, the other is left alone.
  const struct {
    std::string in, out;
  } cases[] = {
      {head + image + "\n  " + kNotesRel + "\n</Relationships>", head + image + "\n  \n</Relationships>"},
      {head + kNotesRel + image + "</Relationships>", head + image + "</Relationships>"},
      {"<Relationships/>", "<Relationships/>"},
      {"a<Relationship Target=\"/notesSlide\"", "a"},  // unterminated: to the end
      {"<Relationship Target=\"x\"", "<Relationship Target=\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_notes_relationships(c.in), c.out) << c.in;
}

// The facts of a large deck are read in shares on pool threads: each slide's are those a read of that slide
// alone gives, in slide order, whether the slide is plain, needs the tokenizer or is malformed.
TEST(RenderPass, ShapeFactsAreThoseOfEachSlideReadAlone) {
  // Slide n gets 120 + 7n shapes, 120 on the first and 393 on the fortieth, so no two slides have
  // the same facts and a result stored under the wrong slide would be noticed.
  auto slide_of = [](int n, std::string_view extra) {
    std::string shapes;
    for (int k = 0; k < 120 + n * 7; ++k)
      shapes += fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="OXVANTIS_BODY_{}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>)"
                            R"(<p:spPr><a:xfrm><a:off x="{}" y="10"/><a:ext cx="20" cy="30"/></a:xfrm></p:spPr></p:sp>)",
                            k + 2, k, k * 100);
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                       R"(<p:sld xmlns:a="a" xmlns:p="p"><p:cSld><p:spTree>{}{}</p:spTree></p:cSld></p:sld>)",
                       shapes, extra);
  };
  // A deck of 3 has only plain slides. A deck of 40 also has comments on slides 4, 13, 22 and 31
  // and mismatched tags on slides 7, 16, 25 and 34, so all three kinds occur among the shares.
  for (const int count : {3, 40}) {
    RenderedDeck deck;
    for (int n = 0; n < count; ++n)
      deck.slides.push_back(slide_of(n, n % 9 == 4 ? "<!-- a comment -->" : n % 9 == 7 ? "<p:sp></p:pic>" : ""));
    read_rendered_shapes(deck);
    ASSERT_EQ(deck.slide_shapes.size(), deck.slides.size());
    for (std::size_t i = 0; i < deck.slides.size(); ++i) {
      // The reference value: the same slide read by itself, without the deck.
      const object_manifest::SlideShapes alone = object_manifest::read_slide_shapes(deck.slides[i]);
      EXPECT_EQ(deck.slide_shapes[i].complete, alone.complete) << count << " slides, slide " << i;
      EXPECT_EQ(deck.slide_shapes[i].events, alone.events) << count << " slides, slide " << i;
      // A comment does not make the facts incomplete; mismatched tags do.
      EXPECT_EQ(deck.slide_shapes[i].complete, i % 9 != 7) << count << " slides, slide " << i;
    }
  }
}

TEST(RenderPass, TemplateComponentsNeedTheGroupAnchor) {
  // The counts are not reset between rows, so the expected numbers are running totals: 2 after the
  // first row, 4 after the second, and still 4 after the third, which adds 2 invalid ones instead.
  TemplateComponentCounts counts;
  const struct {
    std::string slide, expected;
    uint64_t reused, invalid;
  } cases[] = {
      {"<p:grpSpPr/>\n<p:sp/>", "<p:grpSpPr/>\n<X/><p:sp/>", 2, 0},
      {"<p:grpSpPr/><p:sp/>", "<p:grpSpPr/><X/><p:sp/>", 4, 0},
      {"<p:grpSpPr></p:grpSpPr><p:sp/>", "<p:grpSpPr></p:grpSpPr><p:sp/>", 4, 2},
  };
  // The components go right behind the self-closing group properties, and behind a line break if
  // one follows. The form with a separate end tag is no anchor: the slide stays as it was, and
  // both components are counted as invalid media.
  for (const auto& c : cases) {
    std::string slide = c.slide;
    insert_template_components(slide, "<X/>", 2, counts);
    EXPECT_EQ(slide, c.expected);
    EXPECT_EQ(counts.reused, c.reused);
    EXPECT_EQ(counts.invalid_media, c.invalid);
  }
  // With no component XML the call does nothing, so the 3 passed along with it is not added to the
  // total.
  std::string untouched = "<p:grpSpPr/>";
  insert_template_components(untouched, "", 3, counts);
  EXPECT_EQ(untouched, "<p:grpSpPr/>");
  EXPECT_EQ(counts.reused, 4u);
}

TEST_F(TemplateRenderPass, ClonePagesCopyTheSourceSlide) {
  const ResolvedDeckLook clone = look("clone");
  // The three pages cover the three ways to fill a clone: one replacement, two replacements on the
  // slide with picture and notes, and body paragraphs given as a list.
  const Json request = {
      {"outline",
       {page("cover", "封面", {{"source_slide", 1}, {"template_text_replacements", {{"智慧园区开题报告", "园区能耗治理"}}}}),
        page("content", "正文", {{"source_slide", 3}, {"template_text_replacements", {{"原有说明文字", "能耗数据分散"}, {"研究背景", "现状"}}}}),
        page("content", "正文", {{"source_slide", 4}, {"template_body", {"第一段", "第二段"}}})}}};
  Rendered r = render_all(request, clone);
  ASSERT_TRUE(r.status) << r.status.error();
  ASSERT_EQ(r.deck.slides.size(), 3u);
  EXPECT_NE(r.deck.slides[0].find("园区能耗治理"), std::string::npos);

  // The source relationships byte for byte, without the notes slide.
  const auto source = tmpl::source_slide_parts(*clone.template_bundle, 3);
  // The expected text is the source with one piece cut out, not text built anew, so any change in
  // order, spacing or quoting of the remaining relationships fails the test.
  std::string expected(*source->rels);
  expected.erase(expected.find(R"(<Relationship Id="rId3")"), std::string_view(kNotesRel).size());
  EXPECT_EQ(r.deck.slide_rels[1], expected);
  EXPECT_NE(r.deck.slide_rels[1].find("../media/image1.png"), std::string::npos);
  EXPECT_EQ(r.deck.slide_rels[1].find("notesSlide"), std::string::npos);
  // Slide 1 has no notes, so its relationships must come through without any change.
  EXPECT_EQ(r.deck.slide_rels[0], std::string(*tmpl::source_slide_parts(*clone.template_bundle, 1)->rels));

  ASSERT_EQ(r.deck.clone_entries.size(), 3u);
  const Json& entry = r.deck.clone_entries[1];
  // The two applied fields are filled in from the entry itself, so this comparison leaves them
  // open and fixes all the others together with the full set of keys. They are checked separately
  // below. The hash is that of the source slide before any text was replaced.
  EXPECT_EQ(entry,
            (Json{{"page", 2}, {"source_slide", 3}, {"source_slide_sha256", oxv::crypto::sha256_hex(source->xml)},
                  {"requested_text_replacements", 2}, {"applied_text_replacements", entry["applied_text_replacements"]},
                  {"applied_text_slots", entry["applied_text_slots"]}, {"unmatched_text_replacements", Json::array()},
                  {"shrunk_text_slots", 0}, {"overflow_text_slots", Json::array()}, {"added_body_paragraphs", 0},
                  {"template_fidelity", "source-slide-clone"}}));
  EXPECT_EQ(entry["applied_text_replacements"], 2);
  EXPECT_EQ(entry["applied_text_slots"].size(), 2u);
  // Both strings of template_body became paragraphs of their own, as the source slide had no body
  // text to take them.
  EXPECT_EQ(r.deck.clone_entries[2]["added_body_paragraphs"], 2);
  EXPECT_NE(r.deck.slides[2].find("第二段"), std::string::npos);
  // Nothing of a generated page lands on a clone page.
  for (const auto& slide : r.deck.slides) EXPECT_EQ(slide.find("OXVANTIS_TEMPLATE_COMPONENT"), std::string::npos);
  EXPECT_EQ(r.deck.template_components.reused, 0u);

  // The report is written into a copy, because the request is const and the blocks are added to
  // the object passed in.
  Json resolved = request;
  std::vector<std::string> warnings;
  write_report_blocks(r.deck, true, resolved, warnings);
  EXPECT_EQ(resolved["template_clone"]["mode"], "clone");
  EXPECT_EQ(resolved["template_clone"]["template_fidelity"], "source-slide-clone");
  EXPECT_EQ(resolved["template_clone"]["pages"].size(), 3u);
  EXPECT_EQ(resolved["template_static_components"],
            (Json{{"reused", 0}, {"skipped", {{"unsupported_transform", 0}, {"invalid_media", 0}, {"id_exhaustion", 0}}}}));
  // The component block is written even when all its counts are zero, but no warning goes with it.
  EXPECT_TRUE(warnings.empty());

  // A body that is not a list, and a body on a cover, fail the run with their own texts.
  Rendered bad = render_all({{"outline", {page("content", "x", {{"source_slide", 4}, {"template_body", "正文"}})}}}, clone);
  EXPECT_EQ(bad.status.error(), "template_clone_body_invalid: template_body 必须为字符串数组");
  bad = render_all({{"outline", {page("cover", "x", {{"source_slide", 1}, {"template_body", {"正文"}}})}}}, clone);
  EXPECT_TRUE(bad.status.error().starts_with("template_clone_body_unsupported")) << bad.status.error();
  // Without a source_slide the number is read as 0, which is not a slide of the template, and the
  // message repeats it.
  bad = render_all({{"outline", {page("content", "x")}}}, clone);
  EXPECT_EQ(bad.status.error(), "template_clone_source_slide_invalid: 0");
}

TEST_F(TemplateRenderPass, GeneratedPagesLandOnTemplateLayouts) {
  const ResolvedDeckLook strict = look("strict");
  // The sankey stands between two native charts on purpose: if it used up a number, the fourth
  // page would point to chart 3 and not to chart 2.
  const Json request = {
      {"outline",
       {page("content", "研究背景", {{"bullets", {"能耗数据分散", "运维依赖人工"}}}),
        page("content", "收入", {{"chart", engine_test::simple_chart("bar", "收入")}}),
        page("content", "流向", {{"chart", {{"type", "sankey"}, {"title", "流向"}, {"categories", {"A", "B"}},
                                            {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}}}),
        page("content", "成本", {{"chart", engine_test::simple_chart("line", "成本")}})}}};
  Rendered r = render_all(request, strict);
  ASSERT_TRUE(r.status) << r.status.error();
  ASSERT_EQ(r.deck.slides.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(r.deck.slide_rels[i].find(R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout2.xml")"),
              std::string::npos)
        << r.deck.slide_rels[i];
    // The corner picture of the content slide, as the first component id, with its own relationship.
    EXPECT_EQ(count_of(r.deck.slides[i], R"(<p:cNvPr id="60000" name="OXVANTIS_TEMPLATE_COMPONENT")"), 1u);
    EXPECT_NE(r.deck.slide_rels[i].find(R"(Target="../media/image1.png")"), std::string::npos);
  }
  // Strict mode: the text page puts its bullets in the layout's body placeholder; the chart pages do not.
  EXPECT_NE(r.deck.slides[0].find(R"(<p:ph idx="1")"), std::string::npos);
  EXPECT_EQ(r.deck.slides[1].find(R"(<p:ph idx="1")"), std::string::npos);
  // Native charts are numbered over the deck with the template prefix; the sankey takes no number.
  ASSERT_EQ(r.deck.charts.size(), 2u);
  // The prefix comes from render_all's default argument and is part of the file name, which keeps
  // generated charts apart from charts of the template.
  EXPECT_NE(r.deck.slide_rels[1].find("../charts/oxv_chart1.xml"), std::string::npos);
  EXPECT_NE(r.deck.slide_rels[3].find("../charts/oxv_chart2.xml"), std::string::npos);
  EXPECT_EQ(r.deck.slide_rels[2].find("chart"), std::string::npos);
  // One component on each of the four pages.
  EXPECT_EQ(r.deck.template_components.reused, 4u);
}

TEST_F(TemplateRenderPass, TemplateComponentsThatCannotBePlacedAreCounted) {
  ResolvedDeckLook base = look("");
  // The look holds its bundle as const, so the test works on a copy and puts a changed list of
  // components into it for each case.
  tmpl::TemplateBundle bundle = *base.template_bundle;
  ASSERT_EQ(bundle.static_components.size(), 1u);
  const tmpl::TemplateStaticComponent corner = bundle.static_components[0];
  // Makes the given number of copies of the corner picture and applies the change to each of them.
  // The components therefore differ from one that can be placed only in the property under test.
  auto with = [&](auto change, std::size_t copies = 1) {
    std::vector<tmpl::TemplateStaticComponent> list(copies, corner);
    for (auto& c : list) change(c);
    return list;
  };
  const struct {
    const char* name;
    std::vector<tmpl::TemplateStaticComponent> components;
    TemplateComponentCounts expected;
  } cases[] = {
      {"rotated and flipped",
       [&] {
         auto list = with([](auto& c) { c.rotation = 5400000; });
         for (auto& c : with([](auto& c) { c.flip_h = true; })) list.push_back(c);
         for (auto& c : with([](auto& c) { c.flip_v = true; })) list.push_back(c);
         return list;
       }(),
       {0, 3, 0, 0}},
      {"media in a subfolder", with([](auto& c) { c.media_part = "ppt/media/sub/image1.png"; }), {0, 0, 1, 0}},
      {"media outside the media folder", with([](auto& c) { c.media_part = "ppt/image1.png"; }), {0, 0, 1, 0}},
      {"media not in the template", with([](auto& c) { c.media_part = "ppt/media/missing.png"; }), {0, 0, 1, 0}},
      {"more components than ids", with([](auto&) {}, 5501), {5500, 0, 0, 1}},
  };
  const Json request = {{"outline", {page("content", "研究背景", {{"bullets", {"能耗数据分散"}}})}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle.static_components = c.components;
    ResolvedDeckLook changed = base;
    // Each case gets a new shared copy, so changing bundle for the next case does not reach a look
    // that was already made.
    changed.template_bundle = std::make_shared<const tmpl::TemplateBundle>(bundle);
    Rendered r = render_all(request, changed);
    ASSERT_TRUE(r.status) << r.status.error();
    const TemplateComponentCounts& got = r.deck.template_components;
    EXPECT_EQ(got.reused, c.expected.reused);
    EXPECT_EQ(got.unsupported_transform, c.expected.unsupported_transform);
    EXPECT_EQ(got.invalid_media, c.expected.invalid_media);
    EXPECT_EQ(got.id_exhaustion, c.expected.id_exhaustion);
    // Holds only for the case with 5501 components. The ids run from 60000 to 65499, which is 5500
    // of them: the last id is used, 65500 is not, and the one component left over is counted as id
    // exhaustion.
    if (c.expected.reused > 1) {
      EXPECT_NE(r.deck.slides[0].find(R"(<p:cNvPr id="65499" name="OXVANTIS_TEMPLATE_COMPONENT")"), std::string::npos);
      EXPECT_EQ(r.deck.slides[0].find(R"(id="65500")"), std::string::npos);
    }
    Json resolved = Json::object();
    std::vector<std::string> warnings;
    write_report_blocks(r.deck, true, resolved, warnings);
    EXPECT_EQ(resolved["template_static_components"]["reused"], c.expected.reused);
    // Every case skips something, and the run gives one summary with the count for each reason,
    // not a warning for each component.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("模板页级视觉组件：复用 {} 个，跳过 {} 个（旋转或翻转 {} 个，媒体无效 {} 个，ID 空间不足 {} 个）",
                                       c.expected.reused, c.expected.skipped(), c.expected.unsupported_transform,
                                       c.expected.invalid_media, c.expected.id_exhaustion));
  }

  // A tiled picture is tiled, not stretched.
  bundle.static_components = with([](auto& c) { c.tiled = true; });
  ResolvedDeckLook tiled = base;
  tiled.template_bundle = std::make_shared<const tmpl::TemplateBundle>(bundle);
  Rendered r = render_all(request, tiled);
  ASSERT_TRUE(r.status);
  EXPECT_NE(r.deck.slides[0].find("<a:tile/>"), std::string::npos);
  // Searching the whole slide works because the page has only bullets and no other picture that
  // could be stretched.
  EXPECT_EQ(r.deck.slides[0].find("<a:stretch><a:fillRect/></a:stretch>"), std::string::npos);
}

TEST_F(TemplateRenderPass, TablesPaginateInsideTheTemplateContentArea) {
  // The same table on the built-in look and on a layout whose content area is a short band.
  template_test::TemplatePackage pkg = four_slide_template();
  // Layout 2 once more with the same title, but with a body 1600000 EMU high in place of 4525963.
  pkg.add_layout(2, template_test::layout_xml("Title and Content", "obj",
                                              sp(2, R"(<p:ph type="title"/>)", 609600, 274638, 10972800, 1143000) +
                                                  sp(3, R"(<p:ph idx="1"/>)", 609600, 1600200, 10972800, 1600000)));
  // Must come before look("") is called below, which reads the file from the path.
  pptx_test::write_file(path, pkg.bytes());
  const Json request = {{"outline", {page("content", "Regional revenue", {{"table", engine_test::long_table(6)}})}}};
  // Pagination rewrites the outline it is given, so each call works on its own copy and both looks
  // start from the same table of six rows.
  auto pages_on = [&](const ResolvedDeckLook& look) {
    Json copy = request;
    std::vector<std::string> warnings;
    return paginate_outline_tables({parse_outline_page(copy["outline"][0])}, copy, look, warnings).pages.size();
  };
  const std::size_t builtin = pages_on(resolve_deck_look(Json::object())), on_template = pages_on(look(""));
  // Only the content area differs between the two looks' tables, so more than one page shows that
  // the layout's height is what limits the rows.
  EXPECT_EQ(builtin, 1u);
  EXPECT_GT(on_template, 1u);
}

}  // namespace

TEST(LibreOffice, BrandPagesOnATemplateLibreOfficeWrote) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  // This test does not use the fixture, so it sets the vector media policy itself.
  settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
  pptx_test::LibreOfficeRunner office{home};
  // Without LibreOffice the test fails here; it is not skipped.
  ASSERT_TRUE(office.available());
  pptx_test::write_file(home.root() / "brand.fodp", kFlatTemplate);
  const fsys::path pptx = office.convert(home.root() / "brand.fodp", "pptx:Impress MS PowerPoint 2007 XML", home.root());
  // The content layout is chosen by the name that LibreOffice gives it on export, not by a part
  // number.
  const ResolvedDeckLook look = resolve_deck_look({{"template", {{"path", pptx.string()}, {"mode", "strict"}, {"content_layout", "Title, Content"}}}});
  ASSERT_TRUE(look.template_loaded) << (look.warnings.empty() ? "" : look.warnings[0]);
  const tmpl::TemplateBundle& bundle = *look.template_bundle;

  // Sixty wide letters without a blank leave no place to break the line, so the title cannot fit
  // the cover's title area.
  const std::string long_cover(60, 'W');
  const Json request = {{"outline",
                         {page("cover", long_cover),
                          page("content", "园区能耗现状", {{"bullets", {"能耗数据分散", "运维依赖人工"}}}),
                          page("content", "园区能耗数据分散导致运维成本持续上升的原因", {{"bullets", {"一"}}})}}};
  Rendered r = render_all(request, look);
  ASSERT_TRUE(r.status) << r.status.error();
  ASSERT_EQ(r.deck.slides.size(), 3u);
  // Parsed a second time because the layout lookup needs each page's shape key and render_all
  // keeps its own pages to itself.
  std::vector<OutlinePage> pages;
  for (const auto& p : request["outline"]) pages.push_back(parse_outline_page(p));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // LibreOffice decides how many layouts it writes and how they are numbered, so the expected
    // target is asked of the bundle and not written out as in the test on the hand-built template.
    const tmpl::TemplateLayout& layout = bundle.layout_for_page(page_shape_key(pages[i]), *look.template_options);
    EXPECT_NE(r.deck.slide_rels[i].find(fmt::format(R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="{}")",
                                                    bundle.layout_target(layout))),
              std::string::npos)
        << r.deck.slide_rels[i];
    // The layout's slide number, numbered for the page.
    const std::string& slide = r.deck.slides[i];
    const std::size_t number = slide.find(R"(type="sldNum")");
    ASSERT_NE(number, std::string::npos) << slide;
    // The search starts at the slide-number placeholder, so the same digit in a text further up
    // cannot satisfy it.
    EXPECT_NE(slide.find(fmt::format("<a:t>{}</a:t>", i + 1), number), std::string::npos);
  }
  // A title too long for the cover layout is drawn in the template's cover colour.
  EXPECT_EQ(r.deck.slides[0].find(R"(<p:ph type="title")"), std::string::npos);
  // C00000 is the colour of the text style T1 on the template's own cover page, which the renderer
  // takes over for the title it draws itself.
  EXPECT_NE(r.deck.slides[0].find(R"(<a:srgbClr val="C00000"/>)"), std::string::npos);
  // Content titles go into the layout's title placeholder: a short one as it is, a longer one shrunk;
  // strict mode puts the bullets into the body placeholder.
  for (std::size_t i : {1, 2}) EXPECT_NE(r.deck.slides[i].find(R"(<p:ph type="title")"), std::string::npos) << i;
  // Page two's title fits and gets the autofit element without a scale. The title of page three is
  // longer and carries a fontScale, the sign that it was shrunk to stay inside the placeholder.
  EXPECT_NE(r.deck.slides[1].find("<a:normAutofit/>"), std::string::npos);
  EXPECT_NE(r.deck.slides[2].find("<a:normAutofit fontScale=\""), std::string::npos);
  // The body placeholder of this template has neither type nor idx, so the slide has to repeat it
  // as an empty ph element; the hand-built template has idx 1 in the same place.
  for (std::size_t i : {1, 2})
    EXPECT_NE(r.deck.slides[i].find(R"(name="OXVANTIS_BODY"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph/>)"),
              std::string::npos)
        << i;
}
