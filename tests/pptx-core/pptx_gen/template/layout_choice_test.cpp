// Decisions on the layouts of a loaded template, on bundles assembled in memory: title placeholder,
// budget and fit, the layout of a role and of a page, the slide-number copy and the derived brand theme.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pptx_gen/template/bundle.h"

using namespace pptx_gen::tmpl;
using pptx_gen::PageType;
using pptx_gen::Placeholder;
using pptx_gen::Rect;

namespace {

// Builds a bare layout without placeholders or element boxes; a test adds what it needs. The
// optional type covers layouts that state none, and refs is the usage count that the choices below
// weigh.
TemplateLayout layout(std::string part, std::optional<std::string> type, uint64_t refs = 0, std::string name = "") {
  TemplateLayout l;
  l.part = std::move(part);
  l.type = std::move(type);
  l.ref_count = refs;
  l.name = std::move(name);
  l.safe_zone = Rect{0, 0, 100, 100};
  return l;
}

// The size is in hundredths of a point, so 4000 is 40 pt, and the width is in EMU, 12700 to the
// point. The same frame also goes into element_boxes, as the title is an element of the layout
// too.
TemplateLayout title_layout(int64_t width, std::optional<uint32_t> size) {
  TemplateLayout l = layout("ppt/slideLayouts/slideLayout1.xml", "obj");
  Placeholder title{Rect{0, 0, width, 1000000}, "title", std::nullopt, size};
  l.placeholders.push_back(title);
  l.element_boxes.push_back(*title.frame);
  return l;
}

}  // namespace

TEST(TemplateLayouts, TitleBudgetAndFit) {
  const TemplateLayout l = title_layout(8000000, 4000);
  // One full-width character at 40 pt takes 40 x 12700 = 508000 EMU. The expected values agree
  // with using 92 % of the width: 7360000 / 508000 = 14.488, cut to 14 whole characters.
  EXPECT_EQ(l.title_char_budget(6858000), 14u);
  struct Case {
    int chars;
    TitleFit::Kind kind;
    uint32_t scale;
  } cases[] = {{10, TitleFit::Kind::Fits, 100000}, {18, TitleFit::Kind::Shrink, 80490}, {30, TitleFit::Kind::NoFit, 100000}};
  // The budget counts characters, not UTF-8 bytes: ten of these take 30 bytes and still fit in 14.
  // Eighteen need a scale of 14.488 / 18 = 0.8049, written 80490 in thousandths of a percent.
  // Thirty would need about 0.48, which is refused instead of shrunk. The scale is compared for
  // Shrink alone, so the 100000 in the other rows is filler.
  for (const auto& c : cases) {
    std::string title;
    for (int i = 0; i < c.chars; ++i) title += "字";
    const TitleFit fit = l.fitting_title_placeholder(title, 6858000);
    EXPECT_EQ(fit.kind, c.kind) << c.chars;
    if (c.kind == TitleFit::Kind::Shrink) {
      EXPECT_EQ(fit.font_scale, c.scale);
    }
  }
  // Without a font size there is no budget to measure against, so even a single character is
  // reported as not fitting.
  const TemplateLayout no_size = title_layout(8000000, std::nullopt);
  EXPECT_FALSE(no_size.title_char_budget(6858000));
  EXPECT_EQ(no_size.fitting_title_placeholder("字", 6858000).kind, TitleFit::Kind::NoFit);

  // Without a title-typed placeholder, the topmost short one that is not furniture.
  TemplateLayout untyped = layout("x", "obj");
  // The date box at y 100 is topmost but is furniture, so the untyped box at 300 wins over the
  // body at 500. List order plays no part, since the body comes first.
  untyped.placeholders = {Placeholder{Rect{0, 500, 10, 100}, "body", 1u, 2000},
                          Placeholder{Rect{0, 100, 10, 100}, "dt", 2u, 2000},
                          Placeholder{Rect{0, 300, 10, 100}, std::nullopt, 3u, 2000}};
  ASSERT_TRUE(untyped.title_placeholder(1000));
  EXPECT_EQ(untyped.title_placeholder(1000)->idx, 3u);
  // Being the only candidate is not enough: a height of 300 against 1000 is too tall for a title,
  // where 100 passed above.
  untyped.placeholders = {Placeholder{Rect{0, 0, 10, 300}, "body", 1u, 2000}};
  EXPECT_FALSE(untyped.title_placeholder(1000));
}

TEST(TemplateLayouts, RolesOverridesAndFallbacks) {
  TemplateBundle b;
  // Layouts 10 and 2 tie on type and on three references. Layout 10 wins below, being earlier in
  // the list and also first in text order; ordering by the number in the file name would pick
  // layout 2.
  b.layouts = {layout("ppt/slideLayouts/slideLayout1.xml", "title", 1), layout("ppt/slideLayouts/slideLayout10.xml", "obj", 3),
               layout("ppt/slideLayouts/slideLayout2.xml", "obj", 3), layout("ppt/slideLayouts/slideLayout3.xml", "secHead", 0),
               layout("ppt/slideLayouts/slideLayout4.xml", std::nullopt, 1, "第一章节"),
               layout("ppt/slideLayouts/slideLayout7.xml", "blank", 1, "Thanks")};
  b.layouts[0].cover_hint = true;
  b.layouts[5].closing_hint = true;
  const TemplateOptions none;
  EXPECT_EQ(b.layout_for(TemplateLayoutRole::Cover, none).part, "ppt/slideLayouts/slideLayout1.xml");
  EXPECT_EQ(b.layout_for(TemplateLayoutRole::Content, none).part, "ppt/slideLayouts/slideLayout10.xml");
  // The section name and one reference on layout 4 outweigh the secHead type of layout 3, which no
  // slide uses.
  EXPECT_EQ(b.layout_for(TemplateLayoutRole::Section, none).part, "ppt/slideLayouts/slideLayout4.xml");
  EXPECT_EQ(b.layout_for(TemplateLayoutRole::Closing, none).part, "ppt/slideLayouts/slideLayout7.xml");
  // The target is relative to the folder of the slides, the form a slide's relationship needs.
  EXPECT_EQ(b.layout_target(b.layouts[5]), "../slideLayouts/slideLayout7.xml");
  // A layout can be named by full part name, by file name or by display name. Each form must
  // override the automatic choice, which would never land on this blank closing layout for
  // content.
  for (std::string reference : {"ppt/slideLayouts/slideLayout7.xml", "slideLayout7.xml", "Thanks"}) {
    TemplateOptions o;
    o.content_layout = reference;
    EXPECT_EQ(b.layout_for(TemplateLayoutRole::Content, o).part, "ppt/slideLayouts/slideLayout7.xml") << reference;
  }
  // A reference that matches nothing is not an error: the role falls back to its automatic choice,
  // the same layout 4 as without options.
  TemplateOptions unknown;
  unknown.section_layout = "nothing";
  EXPECT_EQ(b.layout_for(TemplateLayoutRole::Section, unknown).part, "ppt/slideLayouts/slideLayout4.xml");
  EXPECT_EQ(layout_by_reference(b, "nothing"), nullptr);
}

TEST(TemplateLayouts, PageRanking) {
  TemplateBundle b;
  // Layouts 5 and 8 have the most references, nine each, but hold vertical text, one by its name
  // and the other by its type. No page below may get them, so usage alone must not decide.
  b.layouts = {layout("ppt/slideLayouts/slideLayout1.xml", "title", 1),
               layout("ppt/slideLayouts/slideLayout2.xml", "obj", 2),
               layout("ppt/slideLayouts/slideLayout3.xml", "titleOnly", 5),
               layout("ppt/slideLayouts/slideLayout4.xml", "picTx", 0),
               layout("ppt/slideLayouts/slideLayout5.xml", "obj", 9, "竖排内容"),
               layout("ppt/slideLayouts/slideLayout6.xml", "twoObj", 0),
               layout("ppt/slideLayouts/slideLayout8.xml", "vertTx", 9)};
  b.layouts[0].cover_hint = true;
  auto page = [](PageType type, bool visual = false) {
    PageLayoutProfile p;
    p.page_type = type;
    p.has_visual = visual;
    return p;
  };
  const TemplateOptions none;
  // Fit to the page comes before usage: a visual picks picTx and a comparison picks twoObj, both
  // with zero references. Agenda has no layout of its own here and shares the one for plain
  // content.
  struct Case {
    PageLayoutProfile page;
    std::string want;
  } cases[] = {
      {page(PageType::Content), "ppt/slideLayouts/slideLayout2.xml"},
      {page(PageType::Content, true), "ppt/slideLayouts/slideLayout4.xml"},
      {page(PageType::KeyMessage), "ppt/slideLayouts/slideLayout3.xml"},
      {page(PageType::Comparison), "ppt/slideLayouts/slideLayout6.xml"},
      {page(PageType::Process), "ppt/slideLayouts/slideLayout6.xml"},
      {page(PageType::Agenda), "ppt/slideLayouts/slideLayout2.xml"},
      {page(PageType::Cover), "ppt/slideLayouts/slideLayout1.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.layout_for_page(c.page, none).part, c.want) << int(c.page.page_type);
  TemplateOptions strict;
  // In strict mode the visual no longer steers the choice, and the page gets the layout of its
  // role.
  strict.strict = true;
  EXPECT_EQ(b.layout_for_page(page(PageType::Content, true), strict).part, b.layout_for(TemplateLayoutRole::Content, strict).part);
}

TEST(TemplateLayouts, SlideNumberCopy) {
  TemplateBundle b;
  b.layouts = {layout("ppt/slideLayouts/slideLayout1.xml", "obj")};
  // The shape has its own id 7 and a placeholder glyph as field text; both must change when it is
  // copied into a slide.
  const std::string field =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="7" name="Slide Number"/><p:cNvSpPr/><p:nvPr><p:ph type="sldNum" sz="quarter" idx="12"/></p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:p><a:fld id="{X}" type="slidenum"><a:t>‹#›</a:t></a:fld></a:p></p:txBody></p:sp>)";
  b.parts["ppt/slideLayouts/slideLayout1.xml"] = "<p:sldLayout><p:cSld><p:spTree>" + field + "</p:spTree></p:cSld></p:sldLayout>";
  const std::string slide = R"(<p:sld><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id="41" name="a"/></p:nvSpPr></p:sp></p:spTree></p:cSld></p:sld>)";
  const std::string out = copy_layout_slide_number(slide, b, b.layouts[0], 5);
  // The highest id on the slide is 41, so the copy takes 42 and stays unique there. The page
  // number replaces the text inside the field, which remains a field.
  EXPECT_NE(out.find(R"(<p:cNvPr id="42" name="Slide Number"/>)"), std::string::npos) << out;
  EXPECT_NE(out.find("<a:t>5</a:t></a:fld>"), std::string::npos) << out;
  EXPECT_EQ(copy_layout_slide_number(out, b, b.layouts[0], 6), out);  // one is enough
  // A relationship id is resolved against the part that holds it, so rId1 copied from the layout
  // would point elsewhere or nowhere in the slide. Such a shape is not copied and the slide comes
  // back unchanged.
  std::string linked = field;
  linked.insert(linked.find("<p:spPr/>"), R"(<a:blip r:embed="rId1"/>)");
  b.parts["ppt/slideLayouts/slideLayout1.xml"] = "<p:spTree>" + linked + "</p:spTree>";
  EXPECT_EQ(copy_layout_slide_number(slide, b, b.layouts[0], 5), slide);
}

namespace {

// Slots are written in the order given and hex values verbatim, so a test controls letter case.
// Only the major Latin typeface varies; the minor one is Arial and both East Asian ones are empty.
std::string theme_with(const std::vector<std::pair<std::string, std::string>>& colors, const std::string& major = "Georgia") {
  std::string scheme;
  for (const auto& [slot, hex] : colors) scheme += fmt::format(R"(<a:{0}><a:srgbClr val="{1}"/></a:{0}>)", slot, hex);
  return R"(<a:theme xmlns:a="urn:a"><a:themeElements><a:clrScheme name="t">)" + scheme +
         R"(</a:clrScheme><a:fontScheme name="f"><a:majorFont><a:latin typeface=")" + major +
         R"("/><a:ea typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/></a:minorFont></a:fontScheme></a:themeElements></a:theme>)";
}

// Accents are numbered from 1, so index 5 of the list becomes accent6.
std::vector<std::pair<std::string, std::string>> accents(std::vector<std::string> six, std::string dk1 = "000000") {
  std::vector<std::pair<std::string, std::string>> out{{"dk1", dk1}};
  for (std::size_t i = 0; i < six.size(); ++i) out.push_back({fmt::format("accent{}", i + 1), six[i]});
  return out;
}

}  // namespace

TEST(TemplateTheme, BrandSources) {
  const pptx_gen::Theme base = pptx_gen::Theme::preset("executive-clean");
  TemplateBundle b;
  b.theme_part = "ppt/theme/theme1.xml";
  b.layouts = {layout("ppt/slideLayouts/slideLayout1.xml", "obj")};
  // Both parts are overwritten on every call, so no colour from an earlier case leaks into the
  // next, and each result starts from the same base.
  auto derive = [&](const std::string& theme, const std::string& layout_xml) {
    b.parts["ppt/theme/theme1.xml"] = theme;
    b.parts["ppt/slideLayouts/slideLayout1.xml"] = layout_xml;
    return b.derive_theme(b.layouts[0], base);
  };
  const std::vector<std::string> office{"5b9bd5", "ed7d31", "a5a5a5", "ffc000", "4472c4", "70ad47"};

  // Neither source offers a brand here: the accents are the stock set, and black, white and grey
  // in the layout are neutral. The base primary therefore stays.
  auto stock_grey = derive(theme_with(accents(office)), R"(<a:srgbClr val="000000"/><a:srgbClr val="FFFFFF"/><a:srgbClr val="808080"/>)");
  EXPECT_EQ(stock_grey.source, BrandColorSource::None);
  EXPECT_TRUE(stock_grey.candidates.empty());
  EXPECT_EQ(stock_grey.warnings.size(), 2u);
  EXPECT_EQ(stock_grey.theme.primary, base.primary);
  EXPECT_EQ(stock_grey.theme.title, base.title);  // dk1 000000 leaves the text colours

  // Counting ignores letter case: C00000 and 0070C0 both reach three, and the tie goes to the one
  // met first. With case kept apart, 0070C0 would lead by three to two.
  const std::string two = R"(<a:srgbClr val="c00000"/><a:srgbClr val="0070C0"/><a:srgbClr val="C00000"/>)"
                          R"(<a:srgbClr val="0070C0"/><a:srgbClr val="0070C0"/><a:srgbClr val="C00000"/>)";
  auto histogram = derive(theme_with(accents(office, "222222")), two);
  EXPECT_EQ(histogram.source, BrandColorSource::LayoutHistogram);
  EXPECT_EQ(histogram.candidates, (std::vector<std::string>{"C00000", "0070C0"}));
  EXPECT_EQ(histogram.theme.primary.as_hex(), "C00000");
  EXPECT_EQ(histogram.theme.title.as_hex(), "222222");
  EXPECT_EQ(histogram.theme.text.as_hex(), "222222");

  auto brand = office;
  // One changed accent out of six is enough for the palette to stop counting as stock. Primary
  // then comes from accent1, while secondary is accent4, not accent2.
  brand[5] = "123456";
  auto palette = derive(theme_with(accents(brand, "000000"), "+mj-lt"), "");
  EXPECT_EQ(palette.source, BrandColorSource::ThemePalette);
  EXPECT_EQ(palette.theme.primary.as_hex(), "5B9BD5");
  EXPECT_EQ(palette.theme.secondary.as_hex(), "FFC000");
  EXPECT_EQ(palette.theme.chart_palette[5].as_hex(), "123456");
  EXPECT_EQ(palette.theme.heading_latin, base.heading_latin);  // "+mj-lt" names no font
  EXPECT_EQ(palette.theme.body_latin, "Arial");
  EXPECT_TRUE(palette.warnings.empty());

  // Empty parts yield no source rather than a failure.
  auto empty = derive("", "");
  EXPECT_EQ(empty.source, BrandColorSource::None);
  EXPECT_EQ(brand_color_source_text(BrandColorSource::LayoutHistogram), "layout-histogram");
}
