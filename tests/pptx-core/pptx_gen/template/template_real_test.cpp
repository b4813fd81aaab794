// Templates LibreOffice writes (.pptx and .potx) from a flat presentation: loaded as templates with their
// twelve layouts, page classes, notes and cover colour; brand accents; canvases; a metafile on the master
// turned into a PNG twin by real Inkscape and LibreOffice and restored; the print settings restored into a
// deck from the package builder, which LibreOffice then renders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/settings.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/probe.h"
#include "pptx_gen/template_print.h"
#include "pptx_gen/vector_media.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "template_package.h"

namespace fsys = std::filesystem;
using namespace pptx_gen::tmpl;

namespace {

// Writes a flat ODF presentation, has LibreOffice turn it into PowerPoint templates, and drives
// loading, theme derivation, probing, vector media and print settings with them. RealTemplates
// sets up the temporary home, the setting overrides and the converted files; a test then opens a
// converted file, edits its XML as text, saves it under a new name and loads it again. Office
// availability must be asserted before the paths are used, as they stay empty without LibreOffice.
// Measures, colours and texts of the source document come back in the expected values, so the two
// must change together.
constexpr int64_t kTrW = 12192000, kTrH = 6858000;

// Several values in here are asserted later. The page is 25.4 cm wide, 9144000 EMU at 360000 per
// cm, so loading it for the 12192000 wide canvas rescales it. Page 1 has free text boxes and no
// title placeholder, with a 44pt line in #c00000 that gives the cover colour; the titles of the
// other two pages go with the agenda and closing types. The band at 13.5 cm on the master is the
// shape the scaling check follows.
const char* kFlatTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:styles>
  <style:style style:name="Default-title" style:family="presentation"><style:text-properties fo:font-size="40pt"/></style:style>
  <style:style style:name="Default-outline1" style:family="presentation"><style:text-properties fo:font-size="24pt"/></style:style>
 </office:styles>
 <office:automatic-styles>
  <style:page-layout style:name="PM1"><style:page-layout-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:margin-left="0cm" fo:margin-right="0cm" fo:page-width="25.4cm" fo:page-height="14.288cm" style:print-orientation="landscape"/></style:page-layout>
  <style:style style:name="band" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#1f6feb" draw:stroke="none"/></style:style>
  <style:style style:name="T1" style:family="text"><style:text-properties fo:color="#c00000" fo:font-size="44pt"/></style:style>
  <style:style style:name="T2" style:family="text"><style:text-properties fo:color="#333333" fo:font-size="20pt"/></style:style>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Default" style:page-layout-name="PM1">
   <draw:custom-shape draw:style-name="band" svg:x="0cm" svg:y="13.5cm" svg:width="25.4cm" svg:height="0.788cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="rectangle"/></draw:custom-shape>
   <draw:frame svg:x="23cm" svg:y="0.3cm" svg:width="1.5cm" svg:height="1.5cm"><draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGOQz3+NFTEMLQkAoOReQWgyRl8AAAAASUVORK5CYII=</office:binary-data></draw:image></draw:frame>
   <draw:frame presentation:style-name="Default-title" presentation:class="title" svg:x="1cm" svg:y="0.5cm" svg:width="21cm" svg:height="2.5cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
   <draw:frame presentation:style-name="Default-outline1" presentation:class="outline" svg:x="1cm" svg:y="3.5cm" svg:width="23.4cm" svg:height="9cm" presentation:placeholder="true"><draw:text-box/></draw:frame>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:presentation>
   <draw:page draw:name="page1" draw:master-page-name="Default">
    <draw:frame svg:x="2cm" svg:y="4cm" svg:width="21cm" svg:height="3cm"><draw:text-box><text:p><text:span text:style-name="T1">《智慧园区建设》开题报告</text:span></text:p></draw:text-box></draw:frame>
    <draw:frame svg:x="2cm" svg:y="9cm" svg:width="10cm" svg:height="1.5cm"><draw:text-box><text:p><text:span text:style-name="T2">2024年X月</text:span></text:p></draw:text-box></draw:frame>
    <presentation:notes><draw:frame presentation:style-name="Default-notes" presentation:class="notes" svg:x="2cm" svg:y="12cm" svg:width="17cm" svg:height="10cm"><draw:text-box><text:p>开场先介绍课题背景</text:p></draw:text-box></draw:frame></presentation:notes>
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

// The kind is the last piece of the relationship type, appended to kRelBase. Values go in
// unescaped, so the arguments must be plain attribute text.
std::string rel_line(const std::string& id, const std::string& kind, const std::string& target) {
  return fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", id, template_test::kRelBase, kind, target);
}

// Inserts at the first occurrence of the marker; giving the root's closing tag appends a last
// child. The return type is void because ASSERT needs that, and a missing marker ends this helper
// but not the calling test.
void insert_before(pptx_gen::PptxDocument& doc, const std::string& part, const std::string& marker, const std::string& text) {
  std::string xml(*doc.part_text(part));
  const auto at = xml.find(marker);
  ASSERT_NE(at, std::string::npos) << part << " has no " << marker;
  xml.insert(at, text);
  doc.replace_part(part, xml);
}

// Hands the path back so that the call can sit inside a load. A function that returns a value
// cannot use ASSERT, so a failed save is recorded as a test failure and the path is returned all
// the same.
fsys::path save_as(const pptx_gen::PptxDocument& doc, const fsys::path& path) {
  auto saved = doc.save(path);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  return path;
}

// Members are initialised in declaration order and destroyed in reverse. Both office and dir are
// built from home, so home has to stay ahead of them.
struct RealTemplates {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides settings;
  pptx_test::LibreOfficeRunner office{home};
  fsys::path dir = home.root() / "tpl";
  fsys::path pptx, potx;

  explicit RealTemplates(bool with_potx = false) {
    fsys::create_directories(dir);
    // The metafile test takes this override away again, because it needs the conversion to run.
    settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", "preserve");
    // A constructor cannot use ASSERT, so without LibreOffice it stops here with empty paths and
    // leaves the failure to the test.
    if (!office.available()) return;
    pptx_test::write_file(dir / "source.fodp", kFlatTemplate);
    // The text before the colon is the file extension; the rest names LibreOffice's export filter.
    pptx = office.convert(dir / "source.fodp", "pptx:Impress MS PowerPoint 2007 XML", dir);
    if (with_potx) potx = office.convert(dir / "source.fodp", "potx:Impress MS PowerPoint 2007 XML Template", dir);
  }
  pptx_gen::PptxDocument open(const fsys::path& path) { return pptx_gen::PptxDocument::open(path).value(); }
};

}  // namespace

TEST(LibreOffice, TemplatesLibreOfficeWritesLoad) {
  RealTemplates t(true);
  ASSERT_TRUE(t.office.available());
  for (const fsys::path& path : {t.pptx, t.potx}) {
    SCOPED_TRACE(path.filename().string());
    auto loaded = TemplateBundle::load(path.string(), {}, kTrW, kTrH);
    ASSERT_TRUE(loaded) << loaded.error();
    const TemplateBundle& b = *loaded;
    ASSERT_EQ(b.layouts.size(), 12u);
    std::vector<std::string> first;
    // Layouts are ordered by part name as text, hence 10, 11 and 12 ahead of 2. An index into
    // layouts is not the number in the file name.
    for (std::size_t i = 0; i < 5; ++i) first.push_back(std::string(part_file_name(b.layouts[i].part)));
    EXPECT_EQ(first, (std::vector<std::string>{"slideLayout1.xml", "slideLayout10.xml", "slideLayout11.xml",
                                               "slideLayout12.xml", "slideLayout2.xml"}));
    // The slides are still described here, with page type and notes, although their parts are left
    // out of the bundle, as the loop below checks.
    ASSERT_EQ(b.source_slides.size(), 3u);
    EXPECT_EQ(b.source_slides[0].page_type, "cover") << b.source_slides[0].content_signature;
    EXPECT_EQ(b.source_slides[1].page_type, "agenda") << b.source_slides[1].content_signature;
    EXPECT_EQ(b.source_slides[2].page_type, "closing") << b.source_slides[2].content_signature;
    EXPECT_EQ(b.source_slides[0].notes, "开场先介绍课题背景");
    ASSERT_TRUE(b.cover_text_color);
    // This is the colour of the 44pt title run, not the #333333 of the date line, and it comes
    // back in upper case.
    EXPECT_EQ(b.cover_text_color->as_hex(), "C00000");
    for (const auto& [name, bytes] : b.parts)
      EXPECT_FALSE(name.starts_with("ppt/slides/") || name.starts_with("ppt/notesSlides/") || name.starts_with("docProps/"))
          << name;
    EXPECT_TRUE(b.parts.contains("ppt/slideMasters/slideMaster1.xml"));
    EXPECT_TRUE(b.theme_part.has_value());

    // LibreOffice writes a stock palette: the brand comes from the layout artwork, with the note.
    const DerivedTheme stock = b.derive_theme(b.layout_for(TemplateLayoutRole::Content, {}), pptx_gen::Theme::preset(""));
    EXPECT_NE(stock.source, BrandColorSource::ThemePalette);
    ASSERT_FALSE(stock.warnings.empty());
    EXPECT_EQ(stock.warnings[0], "模板主题使用的是 Office 出厂色板（无品牌信号），已改从版式图形中提取品牌色");

    // Cloning keeps the slide parts, but the notes pages are dropped even then.
    TemplateOptions clone;
    clone.clone_slides = true;
    auto cloned = TemplateBundle::load(path.string(), clone, kTrW, kTrH);
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_TRUE(cloned->parts.contains("ppt/slides/slide1.xml"));
    EXPECT_FALSE(cloned->parts.contains("ppt/notesSlides/notesSlide1.xml"));
  }

  // Brand accents written in by the test are adopted as the theme's own.
  auto doc = t.open(t.pptx);
  auto loaded = TemplateBundle::load(t.pptx.string(), {}, kTrW, kTrH);
  ASSERT_TRUE(loaded);
  const std::string theme_name = *loaded->theme_part;
  std::string theme(*doc.part_text(theme_name));
  // Replaces what stands between the start and end tags of accents 1 to 6 and keeps the tags.
  // Accent 1 gets a colour of its own, 8A1538, so the primary colour asserted below can be traced
  // to it; the other five share 2F5597. The end tag is searched for from the start tag onward.
  for (int i = 1; i <= 6; ++i) {
    const std::string open = fmt::format("<a:accent{}>", i);
    const auto at = theme.find(open);
    ASSERT_NE(at, std::string::npos);
    const auto end = theme.find(fmt::format("</a:accent{}>", i), at);
    theme.replace(at + open.size(), end - at - open.size(), fmt::format(R"(<a:srgbClr val="{}"/>)", i == 1 ? "8A1538" : "2F5597"));
  }
  doc.replace_part(theme_name, theme);
  auto branded = TemplateBundle::load(save_as(doc, t.dir / "brand.pptx").string(), {}, kTrW, kTrH);
  ASSERT_TRUE(branded) << branded.error();
  const DerivedTheme brand =
      branded->derive_theme(branded->layout_for(TemplateLayoutRole::Content, {}), pptx_gen::Theme::preset(""));
  EXPECT_EQ(brand.source, BrandColorSource::ThemePalette);
  EXPECT_EQ(brand.theme.primary.as_hex(), "8A1538");

  // Canvases: 4:3 is refused; a smaller 16:9 one is scaled.
  auto sized = [&](const std::string& cx, const std::string& cy, const std::string& name) {
    auto d = t.open(t.pptx);
    std::string pres(*d.part_text("ppt/presentation.xml"));
    const auto at = pres.find("<p:sldSz");
    pres.replace(at, pres.find('>', at) - at, fmt::format(R"(<p:sldSz cx="{}" cy="{}"/)", cx, cy));
    d.replace_part("ppt/presentation.xml", pres);
    return TemplateBundle::load(save_as(d, t.dir / name).string(), {}, kTrW, kTrH);
  };
  // 9144000 / 6858000 is 1.333 and 12192000 / 6858000 is 1.778. Filling the canvas would take a
  // factor of 1.3333 across but 1 down, so no uniform scale fits.
  EXPECT_EQ(sized("9144000", "6858000", "four.pptx").error(),
            "template aspect ratio 1.333 does not match the deck canvas 1.778; only 16:9 templates are supported");
  // 12192000 / 9144000 and 6858000 / 5143500 are both 1.3333, so one factor serves both
  // directions.
  auto scaled = sized("9144000", "5143500", "small.pptx");
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_EQ(scaled->warnings.front(), "模板画布 9144000x5143500 与输出画布不同，已按 1.3333 倍整包等比缩放");
  // LibreOffice writes its 16:9 page as 9144000 x 5143500 EMU: the band at 13.5 cm moves down.
  EXPECT_NE(doc.part_text("ppt/slideMasters/slideMaster1.xml")->find(R"(<a:off x="0" y="4860000"/>)"), std::string::npos);
  // At 360000 EMU per cm the band's 13.5 cm are 4860000, and 4/3 of that is 6480000. The document
  // checked above had just its theme replaced, so it still shows the unscaled position.
  EXPECT_NE(scaled->parts.at("ppt/slideMasters/slideMaster1.xml").find(R"(<a:off x="0" y="6480000"/>)"), std::string::npos);

  // The probe of the .potx.
  auto report = probe(t.potx.string(), {}, kTrW, kTrH);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> keys;
  // The keys are compared in sequence, so their order in the report is part of the check, and a
  // new key needs its place in this list.
  for (const auto& [key, value] : report->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "path", "title", "slide_count", "source_slides", "source_canvas",
                                            "rescaled", "masters", "media_count", "layouts", "selection",
                                            "strict_placeholders", "title_char_budget", "brand", "warnings"}));
  EXPECT_EQ((*report)["slide_count"], 3);
  EXPECT_EQ((*report)["source_slides"][1]["page_type"], "agenda");
  EXPECT_EQ((*report)["source_slides"][0]["notes"], "开场先介绍课题背景");
  EXPECT_EQ((*report)["layouts"].size(), 12u);
  EXPECT_EQ((*report)["rescaled"], true);
  // This is the canvas declared in the file, before rescaling.
  EXPECT_EQ((*report)["source_canvas"], (oxv::Json{{"cx", 9144000}, {"cy", 5143500}}));
}

TEST(LibreOffice, TemplateMetafileGetsPngTwins) {
  RealTemplates t;
  ASSERT_TRUE(t.office.available());
  auto inkscape = pptx_test::program("inkscape", "inkscape");
  ASSERT_TRUE(inkscape);
  auto doc = t.open(t.pptx);
  // On the deck canvas, so that the kept masters and layouts stay byte for byte.
  std::string pres(*doc.part_text("ppt/presentation.xml"));
  // The shapes stay where they were; with the larger canvas declared there is nothing left to
  // scale. The 25 is the length of the text searched for.
  pres.replace(pres.find(R"(cx="9144000" cy="5143500")"), 25, R"(cx="12192000" cy="6858000")");
  doc.replace_part("ppt/presentation.xml", pres);
  const std::string emf = template_test::rectangle_emf();
  // A picture takes four additions to the package, made here in turn: the bytes, a relationship
  // from the master, a picture element that uses its ID, and a content type for the emf extension.
  doc.replace_part("ppt/media/oxv_test_mark.emf", emf);
  insert_before(doc, "ppt/slideMasters/_rels/slideMaster1.xml.rels", "</Relationships>",
                rel_line("rIdEmf", "image", "../media/oxv_test_mark.emf"));
  insert_before(doc, "ppt/slideMasters/slideMaster1.xml", "</p:spTree>",
                template_test::pic(900, "rIdEmf", "", 100000, 100000, 900000, 450000));
  insert_before(doc, "[Content_Types].xml", "</Types>", R"(<Default Extension="emf" ContentType="image/x-emf"/>)");
  const fsys::path vector = save_as(doc, t.dir / "vector.pptx");
  // The name is computed from the media kind and the metafile's bytes, with no part for the
  // converter, so both rounds of the loop expect the same twin.
  const std::string twin =
      "ppt/media/oxv_vector_" + pptx_gen::vector_media::vector_png_cache_key(pptx_gen::vector_media::VectorMediaKind::Emf, emf) + ".png";

  // Lifts the "preserve" set by the fixture, so that the loads below make twins.
  t.settings.set("OXVANTIS_PPTX_VECTOR_MEDIA", std::nullopt);
  for (const auto& [converter, name] : {std::pair{*inkscape, "Inkscape"}, std::pair{std::string("/usr/bin/soffice"), "LibreOffice"}}) {
    SCOPED_TRACE(name);
    // The cache key does not depend on the converter, so the rounds need separate directories.
    // With a shared one the LibreOffice round would find the PNG Inkscape made and report 0 new
    // conversions instead of 1.
    const fsys::path cache = t.dir / ("cache-" + std::string(name));
    t.settings.set("OXVANTIS_VECTOR_MEDIA_CACHE_DIR", cache.string());
    t.settings.set("OXVANTIS_VECTOR_MEDIA_CONVERTER", converter);
    auto first = TemplateBundle::load(vector.string(), {}, kTrW, kTrH);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->parts.contains(twin)) << fmt::format("{}", fmt::join(first->warnings, "\n"));
    EXPECT_TRUE(pptx_gen::vector_media::is_safe_png(first->parts.at(twin)));
    EXPECT_TRUE(first->parts.contains("ppt/media/oxv_test_mark.emf"));
    // Dropping the four characters of "ppt/" leaves a path that begins with media/, the form in
    // which it appears inside a relative relationship target.
    EXPECT_NE(first->parts.at("ppt/slideMasters/_rels/slideMaster1.xml.rels").find(twin.substr(4)), std::string::npos);
    // The first load reports 1 new conversion and 0 cache hits; the second load below must report
    // 0 and 1, which shows that the PNG was reused.
    EXPECT_THAT(first->warnings, ::testing::Contains(fmt::format("检测到 1 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（{}，新转换 1，缓存命中 0），原始矢量 OOXML 部件仍保留", name)));
    auto second = TemplateBundle::load(vector.string(), {}, kTrW, kTrH);
    ASSERT_TRUE(second) << second.error();
    EXPECT_THAT(second->warnings, ::testing::Contains(fmt::format("检测到 1 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（{}，新转换 0，缓存命中 1），原始矢量 OOXML 部件仍保留", name)));

    // Without any converter the cache alone serves.
    std::map<std::string, std::string> parts;
    parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] = std::string(*doc.part_text("ppt/slideMasters/_rels/slideMaster1.xml.rels"));
    parts["ppt/media/oxv_test_mark.emf"] = emf;
    std::map<std::string, std::string> defaults;
    std::vector<std::string> warnings;
    // The empty candidate list leaves no converter to run, but the cache directory set above is
    // still in force and the same metafile bytes give the same key. The message then names the
    // local cache in place of a program.
    pptx_gen::vector_media::rasterize_template_vector_media(parts, defaults, warnings, {.candidates = std::vector<std::string>{}});
    EXPECT_EQ(warnings.back(), "检测到 1 个 EMF/WMF 模板媒体；当前渲染链已启用 PNG 旁路（本地缓存，新转换 0，缓存命中 1），原始矢量 OOXML 部件仍保留");

    // A copy of the template carrying the bundle's parts points the master back at the metafile.
    auto deck = t.open(vector);
    // Puts the bundle's master relationships, which point at the twin, over those of the opened
    // file, so that the restore has something to undo.
    for (const auto& [part, bytes] : first->parts) deck.replace_part(part, bytes);
    auto restored = pptx_gen::vector_media::restore_template_media(deck, doc);
    ASSERT_TRUE(restored) << restored.error();
    // One part is reported, though the bundle wrote others into the deck as well. This depends on
    // the canvas set at the start: rescaled masters and layouts would differ from the originals.
    EXPECT_EQ(*restored, (std::vector<std::string>{"ppt/slideMasters/_rels/slideMaster1.xml.rels"}));
    EXPECT_EQ(*deck.part_text("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
              *doc.part_text("ppt/slideMasters/_rels/slideMaster1.xml.rels"));
  }
}

TEST(LibreOffice, TemplatePrintSettingsRestoredAndRendered) {
  RealTemplates t;
  ASSERT_TRUE(t.office.available());
  auto tmpl = t.open(t.pptx);
  {
    auto settings = pptx_gen::template_print::capture_print_settings(tmpl.parts);
    // Read before the test adds its handout master, so the notes size is the one LibreOffice
    // wrote. The result must hold a value, and the optional inside it too.
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ((*settings)->notes_size, (std::pair<int64_t, int64_t>{7559675, 10691813}));
  }
  tmpl.replace_part("ppt/handoutMasters/handoutMaster1.xml",
                    fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><p:handoutMaster {}><p:cSld><p:spTree>{}</p:spTree></p:cSld></p:handoutMaster>)",
                                pptx_test::kPmlNs, pptx_test::empty_tree()));
  tmpl.replace_part("ppt/handoutMasters/_rels/handoutMaster1.xml.rels", template_test::rels_of({{"theme", "../theme/themeHandout.xml"}}));
  // Restore copies the theme under its own name and refuses if the deck has other content there,
  // so this name must be free in the builder deck.
  tmpl.replace_part("ppt/theme/themeHandout.xml", pptx_test::theme_xml());
  // The two literals join into one insertion, with an Override for the handout master and one for
  // its theme.
  insert_before(tmpl, "[Content_Types].xml", "</Types>",
                R"(<Override PartName="/ppt/handoutMasters/handoutMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.handoutMaster+xml"/>)"
                R"(<Override PartName="/ppt/theme/themeHandout.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)");
  insert_before(tmpl, "ppt/_rels/presentation.xml.rels", "</Relationships>",
                rel_line("rIdHandout", "handoutMaster", "handoutMasters/handoutMaster1.xml"));
  // The list goes ahead of the slide ID list, as the schema's order demands, and its ID must equal
  // that of the relationship added above. The marker has no closing bracket, so it matches the
  // start tag with or without attributes.
  insert_before(tmpl, "ppt/presentation.xml", "<p:sldIdLst",
                R"(<p:handoutMasterIdLst><p:handoutMasterId r:id="rIdHandout"/></p:handoutMasterIdLst>)");
  const fsys::path tmpl_path = save_as(tmpl, t.dir / "handout.pptx");
  auto loaded = TemplateBundle::load(tmpl_path.string(), {}, kTrW, kTrH);
  ASSERT_TRUE(loaded) << loaded.error();
  // Unlike slides and notes pages, the handout master and its theme stay in the bundle.
  EXPECT_TRUE(loaded->parts.contains("ppt/handoutMasters/handoutMaster1.xml"));
  EXPECT_TRUE(loaded->parts.contains("ppt/theme/themeHandout.xml"));

  auto deck = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"第一页", "第二页"})).value();
  auto rels = pptx_gen::template_print::parse_relationships_strict(*deck.part_text("ppt/_rels/presentation.xml.rels")).value();
  // Worked out before the restore takes the ID. The template's rIdHandout is not carried over: the
  // deck numbers the new relationship in its own series.
  const std::string new_id = pptx_gen::template_print::next_free_rel_id(rels);
  auto changed = deck.restore_template_print_settings(tmpl);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(std::find(changed->begin(), changed->end(), "ppt/handoutMasters/handoutMaster1.xml"), changed->end());
  const std::string pres(*deck.part_text("ppt/presentation.xml"));
  EXPECT_NE(pres.find(R"(cx="7559675" cy="10691813")"), std::string::npos) << pres;
  EXPECT_NE(pres.find(fmt::format(R"(r:id="{}")", new_id)), std::string::npos) << pres;
  EXPECT_NE(deck.part_text("[Content_Types].xml")->find("/ppt/handoutMasters/handoutMaster1.xml"), std::string::npos);
  // As with the hand-built template, a repeated restore finds nothing to change.
  EXPECT_TRUE(deck.restore_template_print_settings(tmpl)->empty());

  const fsys::path saved = save_as(deck, t.dir / "restored.pptx");
  // Converting to PDF makes LibreOffice open the restored deck, which tests more than finding the
  // expected text in its parts.
  const fsys::path pdf = t.office.convert(saved, "pdf", t.dir);
  ASSERT_TRUE(fsys::exists(pdf));
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  ASSERT_TRUE(pdftotext);
  // The dash makes pdftotext write to standard output. The text looked for is on the last slide,
  // so output that ends after the first page fails the test.
  const auto text = pptx_test::run({*pdftotext, pdf.string(), "-"});
  EXPECT_NE(text.out.find("第二页"), std::string::npos) << text.out;
}
