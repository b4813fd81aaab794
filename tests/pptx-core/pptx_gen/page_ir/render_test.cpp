// Page IR page rendering: stacking order, shape ids and names, fitted text written line by line, tables,
// pictures, icons, lines, charts, backgrounds, the element report and every resource and capacity error.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/json.h"
#include "../chart/chart_test_support.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/page_ir/render.h"
#include "pptx_gen/page_ir/text_fit.h"

namespace pir_render_test {

using oxv::Json;
namespace pir = pptx_gen::page_ir;

// Bounds without a unit are taken as px on a canvas of 960 x 540. One px is 12700 EMU, so a box
// 960 wide is written as 12192000.
Json box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// Members of extra are assigned key by key over the base, so {"overflow": "shrink"} replaces the
// default. The replacement is whole, a style is not merged. With the default "fail" a text that
// does not fit its box is an error instead of being made smaller.
Json el(const std::string& id, const std::string& kind, const Json& bounds, const Json& extra = Json::object()) {
  Json e = {{"id", id}, {"kind", kind}, {"overflow", "fail"}, {"bounds", bounds}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// A bare page is what render_page takes, without the schema and pages members that wrap it in a
// document. Extra members overwrite by key.
Json page_of(const Json& elements, const Json& extra = Json::object()) {
  Json p = {{"page_id", "p"}, {"elements", elements}};
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// Built on first use and shared by the tests. They take expected colours and fonts from it instead
// of literals, so those checks follow the preset when its values change.
const pptx_gen::Theme& theme() {
  static const pptx_gen::Theme t = pptx_gen::Theme::preset("executive-clean");
  return t;
}

// Counts hits without overlap: "aa" is found once in "aaa". The text looked for must not be empty,
// because the search moves on by its length and would otherwise stay in place forever.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// An element without z_index takes its position in the array, counted from 0: B gets 1 and D gets
// 3. D then ties with A, whose 3 is explicit. Shape ids follow the array too, starting at 2, and
// not the stacking order: C is drawn first but is the third element, so its id is 4.
TEST(PageIrRender, OrderIdsNamesAndReport) {
  const Json page = page_of(Json::array({el("A", "shape", box(0, 0, 100, 100), {{"z_index", 3}}),
                                         el("B", "shape", box(200, 0, 100, 100)),
                                         el("C", "line", box(400, 0, 100, 0), {{"z_index", 0}}),
                                         el("D", "shape", box(600, 0, 100, 100), {{"style", {{"color", "#112233"}}}, {"shape", "ellipse"}})}));
  auto out = pir::render_page(page, theme(), {});
  ASSERT_TRUE(out) << out.error();
  // Later shapes in the XML lie on top, so offsets into the text show the stacking order. A name
  // that is not found gives npos, the largest value, so a lost A would pass the comparisons below;
  // the search for its full cNvPr covers that.
  const auto a = out->slide_xml.find("OXVANTIS_PAGEIR_A"), b = out->slide_xml.find("OXVANTIS_PAGEIR_B"),
             c = out->slide_xml.find("OXVANTIS_PAGEIR_C");
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  EXPECT_NE(out->slide_xml.find(R"(<p:cNvPr id="2" name="OXVANTIS_PAGEIR_A"/>)"), std::string::npos);
  EXPECT_NE(out->slide_xml.find(R"(<a:prstGeom prst="ellipse"><a:avLst/></a:prstGeom>)"), std::string::npos);
  EXPECT_NE(out->slide_xml.find(R"(<a:srgbClr val="112233"/>)"), std::string::npos);
  // A line without style: one point wide, solid, faint.
  EXPECT_NE(out->slide_xml.find(fmt::format(R"(<a:ln w="12700"><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:prstDash val="solid"/>)",
                                            theme().faint.as_hex())),
            std::string::npos);
  EXPECT_NE(out->slide_xml.find(fmt::format(R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/>)", theme().background.as_hex())),
            std::string::npos);
  ASSERT_EQ(out->elements.size(), 4u);
  // The report is in drawing order, hence C at index 0. Comparing the compact text fixes the
  // member order and number format as well: bounds are doubles, ids and z_index are integers. The
  // height of 0 is valid because the element is a line.
  EXPECT_EQ(oxv::json::compact(out->elements[0]),
            R"({"id":"C","shape_id":4,"kind":"line","bounds":{"x":400.0,"y":0.0,"w":100.0,"h":0.0,"unit":"px"},"z_index":0,"overflow":"fail"})");
  EXPECT_EQ(out->elements[1]["z_index"], 1);
  EXPECT_EQ(chart_test::xml_error(out->slide_xml), "");

  // Same keys: position breaks the tie. Full canvas in EMU. Background variants.
  auto tie = pir::render_page(page_of(Json::array({el("A", "shape", box(0, 0, 960, 540), {{"allow_overlap_with", {"B"}}}),
                                                   el("B", "shape", box(0, 0, 10, 10), {{"z_index", 0}})}),
                                      {{"background", "$primary"}}),
                              theme(), {});
  // A has no z_index and stands at position 0, so its key equals the explicit 0 of B. The
  // allow_overlap_with is needed because B lies inside A, which validation would otherwise refuse
  // before drawing.
  ASSERT_TRUE(tie) << tie.error();
  EXPECT_LT(tie->slide_xml.find("PAGEIR_A"), tie->slide_xml.find("PAGEIR_B"));
  EXPECT_NE(tie->slide_xml.find(R"(<a:off x="0" y="0"/><a:ext cx="12192000" cy="6858000"/>)"), std::string::npos);
  EXPECT_NE(tie->slide_xml.find(fmt::format(R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/>)", theme().primary.as_hex())),
            std::string::npos);
  // With the flag set no p:bg is written at all, since a background on the slide would override
  // the one inherited from its layout.
  pir::PageRenderResources keep;
  keep.keep_layout_background = true;
  auto kept = pir::render_page(page_of(Json::array({el("A", "shape", box(0, 0, 10, 10))})), theme(), keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->slide_xml.find("<p:bg>"), std::string::npos);
}

// Three texts cover the escaping of names and fonts, a title with its own size, and a text that
// has to shrink. No z_index is given, so the report has them in array order.
TEST(PageIrRender, TextIsFittedAndWrittenLineByLine) {
  const Json page = page_of(Json::array({
      el("t<&\"1", "text", box(0, 0, 400, 200), {{"text", "one\ntwo\nthree & <four>"}, {"style", {{"latin_font", "A&B"}}}}),
      el("title", "text", box(0, 300, 900, 100), {{"text", "Big"}, {"style", {{"role", "title"}, {"font_size", 40}}}}),
      el("s", "text", box(0, 420, 300, 22), {{"text", "abc"}, {"overflow", "shrink"}, {"style", {{"latin_font", "A&B"}}}}),
  }));
  auto out = pir::render_page(page, theme(), {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(chart_test::xml_error(out->slide_xml), "");
  EXPECT_NE(out->slide_xml.find(R"(name="OXVANTIS_PAGEIR_t&lt;&amp;&quot;1")"), std::string::npos);
  // The search returns the first match, which is the body of the first element drawn. The dot does
  // not match a newline, so the pattern also relies on the line breaks of the text being written
  // as tags and not as raw newlines.
  const std::regex first_body(R"(<p:txBody>.*?</p:txBody>)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out->slide_xml, m, first_body));
  const std::string body = m.str();
  // Three lines give three runs joined by two breaks inside one paragraph.
  EXPECT_EQ(count_of(body, "<a:r>"), 3u);
  EXPECT_EQ(count_of(body, "<a:br/>"), 2u);
  EXPECT_EQ(count_of(body, "<a:p>"), 1u);
  EXPECT_NE(body.find("<a:t>three &amp; &lt;four&gt;</a:t>"), std::string::npos);
  EXPECT_NE(body.find(R"(<a:latin typeface="A&amp;B"/>)"), std::string::npos);
  EXPECT_NE(body.find(R"(anchor="t")"), std::string::npos);
  // Spacing is in thousandths of a percent, so a line height of 1.2 becomes 120000. Font sizes are
  // in hundredths of a point: 40 pt is written as 4000.
  EXPECT_NE(body.find(R"(<a:pPr algn="l"><a:lnSpc><a:spcPct val="120000"/>)"), std::string::npos);
  EXPECT_NE(out->slide_xml.find(R"(sz="4000")"), std::string::npos);
  EXPECT_NE(out->slide_xml.find(R"(sz="1200")"), std::string::npos);  // shrunk from 14 to 12
  EXPECT_EQ(out->elements[1]["font_size"], 40.0);
  EXPECT_EQ(out->elements[1]["role"], "title");
  // No font is set on this element, and the title role makes it take the heading font of the theme
  // instead of the body font.
  EXPECT_EQ(out->elements[1]["latin_font"], theme().heading_latin);
  EXPECT_EQ(out->elements[2]["font_size"], 12.0);
  // The report keeps the size asked for next to the size used, so a reader can tell that the text
  // was shrunk. At 12 pt one line needs 12 × 1.2 + 7.2 = 21.6, which fits the height of 22.
  EXPECT_EQ(out->elements[2]["requested_font_size"], 14.0);
  EXPECT_EQ(out->elements[2]["role"], "body");

  // The same shrinking text that must not shrink fails validation before anything is drawn.
  auto fails = pir::render_page(page_of(Json::array({el("t1", "text", box(0, 0, 300, 22), {{"text", "abc"}})})), theme(), {});
  ASSERT_FALSE(fails);
  // One line is within the line limit, so it is the height that fails: 14 × 1.2 + 7.2 = 24 against
  // 22. The validator's own finding follows the renderer's prefix.
  EXPECT_TRUE(fails.error().starts_with("page_ir_render_invalid: page_ir_text_capacity: 第 1 个文本需要 1 行")) << fails.error();
}

// Direction, default alignment, language and complex-script font are derived from the text, as no
// element states them. An explicit centre alignment stays centred and only gains rtl.
TEST(PageIrRender, RightToLeftTextAndCellsStartAtTheRight) {
  const Json page = page_of(Json::array({
      el("he", "text", box(0, 0, 600, 120), {{"text", "השקת אפליקציה חדשה • Shuk Plus 2025"}}),
      el("mid", "text", box(0, 140, 600, 60), {{"text", "مرحبا بكم"}, {"style", {{"align", "center"}}}}),
      el("en", "text", box(0, 220, 600, 60), {{"text", "Quarterly review"}}),
      el("tab", "table", box(0, 300, 600, 200), {{"rows", Json::array({Json::array({"گزارش فروش", "Total"}), Json::array({"季度", "12"})})}}),
  }));
  auto out = pir::render_page(page, theme(), {});
  ASSERT_TRUE(out) << out.error();
  const std::string& xml = out->slide_xml;
  EXPECT_EQ(chart_test::xml_error(xml), "");
  // Cuts out one text shape, from its name to the end of the shape, so that a hit in a neighbour
  // cannot satisfy a check. The closing quote in the search keeps an id from matching a longer one
  // that begins with it.
  auto shape_of = [&](const std::string& id) {
    const auto at = xml.find("OXVANTIS_PAGEIR_" + id + "\"");
    return xml.substr(at, xml.find("</p:sp>", at) - at);
  };
  const std::string ea = fmt::format(R"(<a:ea typeface="{}"/>)", theme().body_ea);
  EXPECT_NE(shape_of("he").find(R"(<a:pPr algn="r" rtl="1"><a:lnSpc>)"), std::string::npos);
  EXPECT_NE(shape_of("he").find(R"(<a:rPr lang="he-IL")"), std::string::npos);
  // The two fonts are searched as one string because their order matters: the schema wants ea
  // before cs within the run properties.
  EXPECT_NE(shape_of("he").find(ea + R"(<a:cs typeface="Noto Sans Hebrew"/></a:rPr>)"), std::string::npos);
  EXPECT_NE(shape_of("mid").find(R"(<a:pPr algn="ctr" rtl="1"><a:lnSpc>)"), std::string::npos);
  EXPECT_NE(shape_of("mid").find(R"(<a:rPr lang="ar-SA")"), std::string::npos);
  EXPECT_NE(shape_of("en").find(R"(<a:pPr algn="l"><a:lnSpc>)"), std::string::npos);
  EXPECT_NE(shape_of("en").find(R"(<a:rPr lang="en-US")"), std::string::npos);
  EXPECT_EQ(shape_of("en").find("<a:cs "), std::string::npos);
  // A table is a graphicFrame and has no closing p:sp, so shape_of cannot cut it. It is the last
  // element, and the rest of the slide serves as its slice.
  const std::string table = xml.substr(xml.find("OXVANTIS_PAGEIR_tab\""));
  // Only one cell of four is right to left, too few to turn the whole table, so each cell is
  // written by its own text. Tables use a line height of 1.18, not 1.2.
  EXPECT_EQ(count_of(table, R"(<a:pPr algn="r" rtl="1"><a:lnSpc><a:spcPct val="118000"/>)"), 1u);
  EXPECT_EQ(count_of(table, R"(<a:pPr algn="l"><a:lnSpc><a:spcPct val="118000"/>)"), 3u);
  // The digits alone take the table's language.
  EXPECT_EQ(count_of(table, R"(<a:rPr lang="fa-IR")"), 2u);
  EXPECT_EQ(count_of(table, R"(<a:rPr lang="en-US")"), 1u);
  EXPECT_EQ(count_of(table, R"(<a:rPr lang="zh-CN")"), 1u);
}

// Lines of a right-to-left text that a line break would turn around (a bullet or digits after a Latin
// word) are written as paragraphs of their own with the same properties; every other text keeps its
// lines in one paragraph, in a text box and in a table cell alike.
TEST(PageIrRender, RightToLeftLinesTurnedByTheirBreakOpenAParagraph) {
  // In the bidirectional algorithm European digits after a Latin word, Persian ones such as ۱۲
  // among them, join its left-to-right run and pull a bullet between them along. A new paragraph
  // resets that context, a break does not. Arabic-Indic digits (١٢) do not join, and digits
  // directly after the break run left to right anyway, so those cases keep their break. So do
  // texts that start with Latin or hold no right-to-left letters.
  struct Case {
    std::string text;
    // Each line end becomes either a new paragraph or a break, so paragraphs - 1 + breaks is the
    // number of newlines. The three-line case gives 2 - 1 + 1 = 2: the first newline opens a
    // paragraph, the second stays a break.
    std::size_t paragraphs, breaks;
  } cases[] = {
      {"گزارش سالانه برای Board\n• ۱۲ فروشگاه جدید در شیراز", 2, 0},
      {"گزارش سالانه برای Board\n• 12 فروشگاه جدید\nدر شیراز و تهران", 2, 1},
      {"דוח שנתי עבור Board\n1. 12 חנויות חדשות", 2, 0},
      {"گزارش فروش سالانه در تهران\n• ۱۲ فروشگاه جدید", 1, 1},
      {"تقرير سنوي Board\n• ١٢ متجرا جديدا", 1, 1},
      {"گزارش سالانه برای Board\n۱۲ فروشگاه جدید", 1, 1},
      {"We met Yael in תל אביב\n• 12 new stores", 1, 1},
      {"季度收入 Board\n• 12 家新店", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json page = page_of(Json::array({
        el("t", "text", box(0, 0, 800, 160), {{"text", c.text}}),
        el("tab", "table", box(0, 200, 800, 200), {{"rows", Json::array({Json::array({"A"}), Json::array({c.text})})}}),
    }));
    auto out = pir::render_page(page, theme(), {});
    ASSERT_TRUE(out) << out.error();
    const std::string& xml = out->slide_xml;
    EXPECT_EQ(chart_test::xml_error(xml), "");
    const auto at = xml.find("OXVANTIS_PAGEIR_t\"");
    const std::string text = xml.substr(at, xml.find("</p:sp>", at) - at);
    // The last cell is the one with the text, as the row above it holds only the header "A".
    const std::string cell = xml.substr(xml.rfind("<a:tc>"));
    for (const std::string* body : {&text, &cell}) {
      EXPECT_EQ(count_of(*body, "<a:p>"), c.paragraphs);
      EXPECT_EQ(count_of(*body, "<a:br/>"), c.breaks);
      // Every paragraph carries the first one's properties.
      const std::string ppr = body->substr(body->find("<a:pPr"), body->find("</a:pPr>") - body->find("<a:pPr"));
      EXPECT_EQ(count_of(*body, ppr), c.paragraphs);
    }
  }
}

// A table whose cells are mostly right to left is written as one: rtl on the table, every cell
// paragraph right to left and aligned to the right, figures and Latin cells included, cells in
// logical order. A table of figures only stays left to right.
TEST(PageIrRender, RightToLeftTableIsWrittenAsOne) {
  const Json arabic = Json::array({Json::array({"المنطقة", "الحصة", "النمو"}), Json::array({"دبي", "18%", "3.1"}),
                                   Json::array({"الرياض", "NPS +47", "22%"})});
  // Json::array is spelled out for each row because nested braces holding pairs of strings would
  // be read as an object, with "2025" and "18%" as its keys.
  const Json figures = Json::array({Json::array({"2025", "2026"}), Json::array({"18%", "3.1"})});
  const Json page = page_of(Json::array({el("ar", "table", box(0, 0, 600, 200), {{"rows", arabic}}),
                                         el("num", "table", box(0, 300, 600, 150), {{"rows", figures}})}));
  auto out = pir::render_page(page, theme(), {});
  ASSERT_TRUE(out) << out.error();
  const std::string& xml = out->slide_xml;
  const auto at = xml.find("OXVANTIS_PAGEIR_ar\""), num = xml.find("OXVANTIS_PAGEIR_num\"");
  // Both offsets are checked before slicing, because substr throws when it is given npos as its
  // start.
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(num, std::string::npos);
  const std::string table = xml.substr(at, xml.find("</p:graphicFrame>", at) - at);
  const std::string plain = xml.substr(num, xml.find("</p:graphicFrame>", num) - num);
  EXPECT_NE(table.find(R"(<a:tbl><a:tblPr firstRow="1" rtl="1"/><a:tblGrid>)"), std::string::npos) << table;
  // Five of the nine cells hold Arabic. The other four, "18%", "3.1", "NPS +47" and "22%", follow
  // the table. The next count shows that no paragraph was written in any other way.
  EXPECT_EQ(count_of(table, R"(<a:pPr algn="r" rtl="1"><a:lnSpc><a:spcPct val="118000"/>)"), 9u) << table;
  EXPECT_EQ(count_of(table, "<a:pPr "), 9u);
  // The first column still comes first in the XML; rtl on the table is what puts it on the right.
  // Reversing the cells as well would turn the order twice.
  EXPECT_LT(table.find("<a:t>الرياض</a:t>"), table.find("<a:t>NPS +47</a:t>"));
  EXPECT_NE(plain.find(R"(<a:tbl><a:tblPr firstRow="1"/><a:tblGrid>)"), std::string::npos) << plain;
  EXPECT_EQ(count_of(plain, R"(<a:pPr algn="l"><a:lnSpc><a:spcPct val="118000"/>)"), 4u) << plain;
  EXPECT_EQ(plain.find("rtl="), std::string::npos);
}

TEST(PageIrRender, TextCapacityOfTheWriter) {
  // A text that fits nowhere, from 1000 pt: each round lowers the size by half a point, so the search
  // ends at the role minimum after 1976 rounds. (The benchmark times it for 200,000 characters.)
  std::string words;
  for (int i = 0; i < 300; ++i) words += "word ";
  // The number of rounds is (1000 - 12) / 0.5 = 1976. The box is the whole canvas, and the text
  // still may not exceed 8 lines.
  EXPECT_FALSE(pir::fit_text_box(words, pptx_gen::TextRole::Body, false, "Arial", "PingFang SC", 1000, 1.2, 960, 540, 8, true));
  auto small = pir::fit_text_box("abc", pptx_gen::TextRole::Body, false, "Arial", "PingFang SC", 14, 1.2, 300, 22, 8, true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size, 12);
  // Differs from the call above only in the last argument, which allows shrinking. Without it the
  // 24 pt needed at 14 pt do not fit in 22, and there is no result.
  EXPECT_FALSE(pir::fit_text_box("abc", pptx_gen::TextRole::Body, false, "Arial", "PingFang SC", 14, 1.2, 300, 22, 8, false));
}

// No element has a z_index, so the report indexes below equal the positions in this array. The
// boxes are kept apart because an undeclared overlap would fail validation.
TEST(PageIrRender, TablesPicturesIconsAndCharts) {
  auto chart_spec = pptx_gen::chart::parse_encoded_spec(Json::parse(
      R"({"data":{"cols":["from","to","value"],"rows":[["A","B",5],["A","C",3]]},"series":[{"type":"sankey","encode":{"source":"from","target":"to","flow":"value"}}]})"));
  ASSERT_TRUE(chart_spec) << chart_spec.error();
  const Json page = page_of(Json::array({
      el("tab", "table", box(0, 0, 400, 200), {{"rows", Json::array({Json::array({"Name", "Value"}), Json::array({"a\nb", "1"})})}, {"style", {{"font_size", 15}, {"header_fill", "FFFF00"}}}}),
      el("tab2", "table", box(0, 250, 400, 200), {{"rows", {{"H"}, {"v"}}}, {"style", {{"header_fill", "#101010"}}}}),
      el("cover", "image", box(500, 0, 100, 100), {{"src", "a.png"}, {"fit", "cover"}}),
      el("contain", "image", box(620, 0, 100, 100), {{"src", "b.png"}}),
      el("ok", "icon", box(740, 0, 40, 40), {{"icon", "check"}}),
      el("up", "icon", box(800, 0, 40, 40), {{"icon", "growth"}}),
      el("native", "chart", box(500, 150, 200, 150), {{"chart", {{"type", "bar"}, {"categories", {"A"}}, {"series", {{{"name", "s"}, {"values", {1}}}}}}}}),
      el("flow", "chart", box(720, 150, 200, 150), {{"chart", {{"type", "bar"}, {"categories", {"A"}}, {"series", {{{"name", "s"}, {"values", {1}}}}}}}}),
  }));
  pir::PageRenderResources res;
  // Resources are keyed by element id and hold the relationship id and the pixel size. Both
  // pictures are 2:1 in a square box, so cover and contain must give different results.
  res.images["cover"] = {"rId2", 400, 200};
  res.images["contain"] = {"rId3", 400, 200};
  res.native_charts["native"] = "rId4";
  res.native_charts["flow"] = "rId5";
  // The element "flow" has both a native chart and a shape chart. Its page data is a valid bar
  // chart, which validation still needs, while the drawing comes from this sankey spec.
  res.shape_charts["flow"] = *chart_spec;
  auto out = pir::render_page(page, theme(), res);
  ASSERT_TRUE(out) << out.error();
  const std::string& xml = out->slide_xml;
  EXPECT_EQ(chart_test::xml_error(xml), "");
  // Header cells are bold, which keeps body cells out of the count: two columns give 2 here, and
  // the single column of the second table gives 1. The fill FFFF00 is accepted without a leading
  // #.
  EXPECT_EQ(count_of(xml, R"(sz="1500" b="1"><a:solidFill><a:srgbClr val="000000"/>)"), 2u);  // yellow header: black text
  EXPECT_EQ(count_of(xml, R"(sz="1700" b="1"><a:solidFill><a:srgbClr val="FFFFFF"/>)"), 1u);  // dark header: white text
  EXPECT_NE(xml.find("<a:t>a</a:t></a:r><a:br/><a:r>"), std::string::npos);
  EXPECT_EQ(out->elements[0]["font_size"], 15.0);
  EXPECT_EQ(out->elements[1]["font_size"], 17.0);
  // Cover keeps a 200 x 200 part of the 400 x 200 picture and cuts 100 from each side, a quarter
  // of the width, written as 25000.
  EXPECT_NE(xml.find(R"(<a:srcRect l="25000" t="0" r="25000" b="0"/>)"), std::string::npos);
  // Contain scales the picture to 100 x 50 and centres it: (100 - 50) / 2 = 25 below the top of
  // the box. No fit was given, so this is also the default.
  EXPECT_EQ(oxv::json::compact(out->elements[3]["rendered_bounds_emu"]),
            fmt::format(R"({{"x":{},"y":{},"w":1270000,"h":635000}})", 620 * 12700, 25 * 12700));
  EXPECT_EQ(out->elements[3]["fit"], "contain");
  EXPECT_NE(xml.find(R"(name="OXVANTIS_PAGEIR_cover")"), std::string::npos);
  EXPECT_NE(xml.find(R"(<a:path w="100" h="100" fill="none"><a:moveTo><a:pt x="10" y="50"/>)"), std::string::npos);
  EXPECT_NE(xml.find(R"(<a:ln w="38100">)"), std::string::npos);
  EXPECT_NE(xml.find(R"(name="OXVANTIS_PAGEIR_up"/>)"), std::string::npos);
  EXPECT_NE(xml.find(R"(prst="upArrow")"), std::string::npos);
  EXPECT_EQ(out->elements[6]["rendering"], "native_chart");
  EXPECT_EQ(out->elements[6]["relationship"], "rId4");
  EXPECT_EQ(out->elements[7]["rendering"], "native_shapes");  // shape charts win over native ones
  EXPECT_EQ(out->elements[7]["zive_rendering"], "raster_fallback");
  EXPECT_NE(xml.find(R"(name="OXVANTIS_PAGEIR_flow")"), std::string::npos);
  // The chart's shape must carry the element's name instead of its own, so that the slide can be
  // matched to the report by name.
  EXPECT_EQ(xml.find("OXVANTIS_CHART\""), std::string::npos);
  EXPECT_EQ(xml.find("OXVANTIS_VISUAL"), std::string::npos);
}

// Each case must fail with its own code. Resource errors name the element id, and a relationship
// id that is not a plain token is refused before it could reach an XML attribute.
TEST(PageIrRender, ErrorsReturnNoXml) {
  const Json image = el("pic", "image", box(0, 0, 100, 100), {{"src", "a.png"}});
  const Json chart = el("c1", "chart", box(0, 0, 200, 150), {{"chart", {{"type", "bar"}, {"categories", {"A"}}, {"series", {{{"name", "s"}, {"values", {1}}}}}}}});
  pir::PageRenderResources bad_rel;
  bad_rel.images["pic"] = {"rId\"2", 10, 10};
  pir::PageRenderResources zero;
  zero.images["pic"] = {"rId2", 0, 10};
  pir::PageRenderResources bad_chart;
  bad_chart.native_charts["c1"] = "r id";
  // Errors from validation carry the page_ir_render_invalid prefix, those from resolving design
  // references do not. A missing and a malformed chart relationship give the same error, while
  // pictures tell the two apart.
  struct Case {
    Json page;
    pir::PageRenderResources resources;
    std::string error;
  } cases[] = {
      {Json{{"page_id", "p"}}, {}, "page_ir_render_elements_missing: 页面必须声明 elements"},
      {page_of(Json::array()), {}, "page_ir_render_elements_empty: 显式 PageIR 页面不能静默回退为 outline"},
      {page_of(Json::array({image})), {}, "page_ir_image_unresolved: pic 的图片未成功载入"},
      {page_of(Json::array({image})), bad_rel, "page_ir_image_resource: pic 的图片尺寸或关系无效"},
      {page_of(Json::array({image})), zero, "page_ir_image_resource: pic 的图片尺寸或关系无效"},
      {page_of(Json::array({chart})), {}, "page_ir_chart_unresolved: c1 的原生图表未成功创建"},
      {page_of(Json::array({chart})), bad_chart, "page_ir_chart_unresolved: c1 的原生图表未成功创建"},
      {page_of(Json::array({el("x", "shape", box(0, 0, 10, 10), {{"overflow", "shrink"}})})), {},
       "page_ir_render_invalid: page_ir_overflow_kind: 第 1 个元素的 overflow=shrink 仅适用于 text 或 table"},
      {page_of(Json::array({el("x", "shape", box(0, 0, 10, 10), {{"style", {{"fill", "$brand"}}}})})), {},
       "page_ir_design_reference: 未知 palette 引用 $brand"},
      {page_of(Json::array({el("x", "shape", box(0, 0, 10, 10), {{"style_ref", "nope"}})})), {},
       "page_ir_design_reference: 未知 text_styles 引用 nope"},
      {page_of(Json::array({el("tb", "table", box(0, 0, 200, 40), {{"rows", {{"H"}, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}}}})})), {},
       "page_ir_render_invalid: page_ir_table_capacity: 第 1 个表格在 17pt 可读字号下需要 "},
  };
  for (const auto& c : cases) {
    auto out = pir::render_page(c.page, theme(), c.resources);
    ASSERT_FALSE(out) << c.error;
    // Only the beginning is compared, because the table case ends with a measured height.
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
  }
}

}  // namespace
