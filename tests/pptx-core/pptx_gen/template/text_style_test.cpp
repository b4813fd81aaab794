/*
 * Checks the styling a slide's text inherits from its layout, master and theme, and the free area
 * where new body content may go. A TextStyleContext carries the three parts as strings, and
 * shapes, paragraphs and run openings are passed beside it as markup. The same lookups feed
 * slot_descriptions, which adds them to collected slots, and clone_body_region, which returns a
 * rectangle together with body size, fonts and colour. The distinct values in the shared parts
 * show which source answered.
 */
#include "pptx_gen/template/text_style.h"

#include <gtest/gtest.h>

#include "pptx_gen/template/body_region.h"
#include "pptx_gen/template/slot_description.h"
#include "pptx_gen/template/text_slots.h"
#include "template_test_parts.h"

namespace {

using namespace pptx_gen::tmpl;
using namespace template_test;

// A new context is built on each call, so a test may change its parts without affecting another
// test.
TextStyleContext full_context() {
  TextStyleContext c;
  c.layout = kLayout;
  c.master = kMaster;
  c.theme = kTheme;
  return c;
}

TEST(TemplateTextStyle, ChainSourcesSizesAndLanguages) {
  const TextStyleContext context = full_context();
  const std::string body_shape = shape("5", R"(<p:ph idx="1"/>)", "", "<a:p><a:r><a:t>x</a:t></a:r></a:p>");
  const std::string paragraph = "<a:p><a:r><a:t>x</a:t></a:r></a:p>";
  // A placeholder with only idx takes the body style: its size and language come from the master.
  EXPECT_EQ(inherited_font_size(context, body_shape, paragraph), 2400u);
  // The run names no language, so the master's body level 1 answers. On the next line altLang on
  // the run is enough to override it.
  EXPECT_EQ(run_language(context, "<a:r>", body_shape, paragraph), "zh-CN");
  EXPECT_EQ(run_language(context, R"(<a:r><a:rPr altLang="en-US">)", body_shape, paragraph), "en-US");
  // No placeholder in the layout or master has idx 7, and the obj type takes its size from
  // otherStyle here, hence 1000 and not 2400.
  const std::string obj = shape("6", R"(<p:ph type="obj" idx="7"/>)", "", "");
  EXPECT_EQ(inherited_font_size(context, obj, paragraph), 1000u);
  // The lvl attribute counts from 0, so 8 is the ninth level. A value of 12 is held to that last
  // level, and lvl9pPr gives 900.
  EXPECT_EQ(inherited_font_size(context, body_shape, R"(<a:p><a:pPr lvl="12"/><a:r><a:t>x</a:t></a:r></a:p>)"), 900u);
  const StyleChain chain = style_chain(context, shape("7", R"(<p:ph type="title"/>)", "", ""), paragraph);
  ASSERT_FALSE(chain.empty());
  // The master's text style is the last source in the chain, behind anything nearer to the text.
  EXPECT_EQ(chain.back().source, "master_text_style");
}

TEST(TemplateTextStyle, FontBindingsPerScript) {
  const TextStyleContext context = full_context();
  const std::string plain = shape("8", "", "", "");
  const std::string paragraph = "<a:p/>";
  // The digit and the space add no script of their own, so the text yields two bindings, with Hans
  // first although "Q" leads. The run's latin typeface is blank and counts as not set, so Latin
  // falls through to the theme.
  const oxv::Json bindings = run_font_bindings(context, "Q3 增长", R"(<a:r><a:rPr lang="zh-CN"><a:latin typeface="  "/>)",
                                               plain, paragraph);
  ASSERT_EQ(bindings.size(), 2u);
  // +mn-ea points at the minor East Asian font, which is empty in the theme. The Hans entry then
  // supplies PingFang SC.
  EXPECT_EQ(bindings[0].dump(),
            R"({"script":"Hans","channel":"ea","raw_typeface":"+mn-ea","typeface":"PingFang SC","source":"theme_default","status":"resolved"})");
  EXPECT_EQ(bindings[1].dump(),
            R"({"script":"Latn","channel":"latin","raw_typeface":"+mn-lt","typeface":"Arial","source":"theme_default","status":"resolved"})");
  // The character alone does not settle the script; the run language zh-TW selects Hant.
  const oxv::Json hant = run_font_bindings(context, "增", R"(<a:r><a:rPr lang="zh-TW">)", plain, paragraph);
  EXPECT_EQ(hant[0]["typeface"], "PMingLiU");
  // This private-use character goes to the symbol channel, for which the theme has no font, so the
  // typeface stays null.
  const oxv::Json sym = run_font_bindings(context, "\xEE\x80\x80", "<a:r>", plain, paragraph);  // U+E000
  EXPECT_EQ(sym[0]["channel"], "sym");
  EXPECT_EQ(sym[0]["typeface"], nullptr);
  EXPECT_EQ(sym[0]["status"], "unresolved");
  // A run's own typeface wins; a shape font reference beats the theme default.
  EXPECT_EQ(font_binding(context, R"(<a:r><a:rPr><a:latin typeface="Inter"/>)", plain, paragraph, "latin", "Latn")["source"], "run");
  const std::string referenced = R"(<p:sp><p:style><a:fontRef idx="major"/></p:style></p:sp>)";
  const oxv::Json major = font_binding(context, "<a:r>", referenced, paragraph, "latin", "Latn");
  EXPECT_EQ(major["raw_typeface"], "+mj-lt");
  EXPECT_EQ(major["typeface"], "Georgia");
  // A reference for another channel stays unresolved.
  EXPECT_EQ(font_binding(context, R"(<a:r><a:rPr><a:latin typeface="+mn-ea"/>)", plain, paragraph, "latin", "Latn")["status"],
            "unresolved");
  EXPECT_EQ(channel_typeface(context, "<a:r>", plain, paragraph, "ea"), "PingFang SC");
}

TEST(TemplateSlotDescriptions, InheritedSizesBoundsAndTableCells) {
  const TextStyleContext context = full_context();
  // Three slots result: a title with its own frame, a shape with no frame, and a table cell with
  // two runs, of which only the first names a font.
  const std::string slide = slide_with(
      shape("2", R"(<p:ph type="title"/>)", xfrm(1270000, 0, 1234567, 635000), "<a:p><a:r><a:t>Title</a:t></a:r></a:p>", "T") +
      shape("3", "", "", "<a:p><a:r><a:t>floating</a:t></a:r></a:p>") +
      R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="9" name="Table"/></p:nvGraphicFramePr>)"
      R"(<p:xfrm><a:off x="0" y="0"/><a:ext cx="1000" cy="1000"/></p:xfrm><a:graphic><a:graphicData><a:tbl><a:tblGrid><a:gridCol w="1"/></a:tblGrid>)"
      R"(<a:tr h="1"><a:tc><a:txBody><a:p><a:r><a:rPr><a:latin typeface="Inter"/></a:rPr><a:t>A</a:t></a:r><a:r><a:t>B</a:t></a:r></a:p></a:txBody></a:tc></a:tr>)"
      R"(</a:tbl></a:graphicData></a:graphic></p:graphicFrame>)");
  auto slots = collect_text_slots(slide);
  ASSERT_TRUE(slots);
  const auto d = slot_descriptions(slide, *slots, context);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["replacement_key"], "@shape:2/p:1");
  EXPECT_EQ(d[0]["placeholder_type"], "title");
  // The size is in hundredths of a point, so 4000 from the master's title style is 40.0 points.
  EXPECT_EQ(d[0]["runs"][0]["font_size_sz100"], 4000);
  EXPECT_EQ(d[0]["runs"][0]["font_size"], 40.0);
  EXPECT_EQ(d[0]["runs"][0]["font_size_source"], "template_inheritance");
  EXPECT_EQ(d[0]["font_size_sz100"], 4000);
  // The pixel values divide EMU by 12700 and keep one decimal: 1234567 / 12700 is 97.21, shown as
  // 97.2.
  EXPECT_EQ(d[0]["bounds"].dump(), R"({"x":1270000,"y":0,"w":1234567,"h":635000,"unit":"emu","px":[100.0,0.0,97.2,50.0]})");
  // The shape has no frame and is no placeholder, so there is nothing to inherit bounds from.
  EXPECT_EQ(d[1]["bounds"], nullptr);
  EXPECT_EQ(d[1]["runs"][0]["font_size_source"], "template_inheritance");  // otherStyle of the master
  EXPECT_EQ(d[2]["table_cell"].dump(), R"({"row":1,"column":1})");
  const oxv::Json& own = d[2]["runs"][0]["font_bindings"][0];
  EXPECT_EQ(own["status"], "resolved");
  EXPECT_EQ(own["typeface"], "Inter");
  const oxv::Json& themed = d[2]["runs"][1]["font_bindings"][0];
  // A table style could still change the font, so the theme's Arial is reported only as a
  // candidate and the typeface stays null. The run that names Inter itself is not affected.
  EXPECT_EQ(themed.dump(),
            R"({"script":"Latn","channel":"latin","raw_typeface":"+mn-lt","typeface":null,"source":"theme_default","status":"unresolved","candidate_typeface":"Arial","reason":"table_style_inheritance_unresolved"})");
  // Markup that cannot be parsed gives an empty result instead of an error.
  EXPECT_TRUE(slide_slot_descriptions("<p:sld><p:spTree><p:sp><a:t></p:sp></p:spTree></p:sld>").empty());
}

TEST(TemplateCloneBody, FreeRegionFontsAndReasons) {
  constexpr int64_t W = 12192000, H = 6858000;
  TextStyleContext context = full_context();
  // The layout is emptied so that the sizes, fonts and colour checked below come from the master
  // and theme.
  context.layout = "";
  context.master = std::string(kMaster);
  // Placeholders of the master are ignored there; the master has no other objects.
  const std::string title = shape("2", "", xfrm(0, 457200, W, 914400), "<a:p><a:r><a:t>T</a:t></a:r></a:p>");
  auto region = clone_body_region(slide_with(title), context, W, H);
  ASSERT_TRUE(region) << region.error();
  // The title ends at 457200 + 914400 = 1371600, and the region starts 243840 lower, at 1615440.
  // It ends at 6614160, again 243840 above the slide's bottom edge. The side margins are 487680,
  // or 4 % of the width.
  EXPECT_EQ((std::array<int64_t, 4>{region->x, region->y, region->w, region->h}),
            (std::array<int64_t, 4>{487680, 1615440, 11216640, 4998720}));
  EXPECT_EQ(region->font_size, 2400u);
  // 24 points times 1.2.
  EXPECT_DOUBLE_EQ(region->line_height_pt, 28.8);
  EXPECT_EQ(region->latin_font, "Arial");
  EXPECT_EQ(region->east_asian_font, "PingFang SC");
  // The body style names tx1, which resolves to the theme's dk1.
  EXPECT_EQ(region->color.as_hex(), "111111");

  // A small picture-sized shape in the bottom corner does not count as body content.
  const std::string logo = shape("4", "", xfrm(W - 914400, H * 9 / 10, 914400, 457200), "");
  EXPECT_TRUE(clone_body_region(slide_with(title + logo), context, W, H));
  // This placeholder holds no text and is accepted; the same frame with "x" in it is refused in
  // the cases below.
  const std::string empty_body = shape("5", R"(<p:ph type="body" idx="1"/>)", xfrm(0, 2000000, W, 3000000), "<a:p/>");
  EXPECT_TRUE(clone_body_region(slide_with(title + empty_body), context, W, H));
  const std::string rotated0 = shape("6", "", xfrm(0, 0, 100, 100, " rot=\"0\""), "");
  EXPECT_TRUE(clone_body_region(slide_with(title + rotated0), context, W, H));

  // The rows cover a zero width, a text block over the top 30 % of the slide, a filled body, a
  // rotated shape, a shape without a frame, SmartArt and a canvas too narrow for a region. The
  // SmartArt frame has no geometry either, yet SmartArt is the reason reported, so that reason
  // takes precedence.
  struct Case { std::string shapes; int64_t width; const char* reason; } cases[] = {
      {title, 0, "画布无效"},
      {shape("2", "", xfrm(0, 0, W, H * 3 / 10), "<a:p><a:r><a:t>T</a:t></a:r></a:p>"), W, "已有正文或中央图形，只能替换现有文本槽"},
      {title + shape("5", R"(<p:ph type="body" idx="1"/>)", xfrm(0, 2000000, W, 3000000), "<a:p><a:r><a:t>x</a:t></a:r></a:p>"), W,
       "已有正文或中央图形，只能替换现有文本槽"},
      {shape("6", "", xfrm(0, 0, 100, 100, " rot=\"5400000\""), ""), W, "含旋转对象，不能确认正文区域"},
      {shape("7", "", "", ""), W, "源对象几何未解析"},
      {title + "<p:graphicFrame>drawingml/2006/diagram</p:graphicFrame>", W, "含 SmartArt，不能确认空白正文区"},
      {title, 300000, "没有足够的无重叠正文区域"}};
  for (const auto& c : cases) {
    auto failed = clone_body_region(slide_with(c.shapes), context, c.width, H);
    ASSERT_FALSE(failed) << c.reason;
    EXPECT_EQ(failed.error(), clone_body_unsupported(c.reason));
  }
  TextStyleContext no_style = context;
  // This master has no p:txStyles, so no body style can be found even though the slide has room.
  no_style.master = "<p:sldMaster><p:spTree/></p:sldMaster>";
  EXPECT_EQ(clone_body_region(slide_with(title), no_style, W, H).error(), clone_body_unsupported("缺少可验证的母版正文样式"));
}

TEST(TemplateCloneBody, LargestFreeRegion) {
  using pptx_gen::Rect;
  EXPECT_EQ(largest_free_region({}, 1000, 1000), (Rect{0, 0, 1000, 1000}));
  // The free part starts exactly at the obstacle's edge with no margin added. It keeps 80 % of the
  // area, above the limit that leads to the central box.
  EXPECT_EQ(largest_free_region({Rect{0, 0, 1000, 200}}, 1000, 1000), (Rect{0, 200, 1000, 800}));
  // Under 45 % left: the central box.
  EXPECT_EQ(largest_free_region({Rect{0, 0, 1000, 600}}, 1000, 1000), (Rect{80, 80, 840, 840}));
  // Nothing is left beside an obstacle that covers everything: the region stays as it was.
  EXPECT_EQ(largest_free_region({Rect{-10, -10, 2000, 2000}}, 1000, 1000), (Rect{0, 0, 1000, 1000}));
}

}  // namespace
