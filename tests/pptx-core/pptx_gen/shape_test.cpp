// Shape builders written byte for byte, and the cases where escaping, crops, blank texts and the table
// header change what is written.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/xml.h"
#include "pptx_gen/shape.h"

namespace {

using pptx_gen::Color;
using pptx_gen::Rect;

// The expected strings spell this colour out as DC2626 instead of deriving it, so a new value here
// has to be carried into each of those literals too.
const Color kShapeRed = Color::from_hex("DC2626");

// Counts matches that do not overlap: the search resumes behind the whole match, so "aaa" holds
// "aa" once. `what` must not be empty, because the step forward is its length. Callers pass tags
// with their closing bracket, as "<a:p>", so that "<a:pPr" is not counted as a paragraph.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}
// Four different numbers, so that a builder which swaps two fields fails the comparison: 1 and 2
// must come out as the offset x and y, 3 and 4 as the extent cx and cy.
const Rect kShapeRect{1, 2, 3, 4};

// `name` and `geometry` go in untouched, so a caller that expects escaping passes the escaped
// form, as "A&amp;B". `fill` is everything between the geometry and the end of p:spPr: the fill
// itself, any effects and the outline, with the line feeds between them. The text body is the same
// for each simple shape, one paragraph without runs.
std::string shape_simple_expected(uint32_t id, const std::string& name, const std::string& geometry,
                                  const std::string& fill) {
  return "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + name +
         "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>\n<p:spPr>\n"
         "<a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm>\n<a:prstGeom prst=\"" +
         geometry + "\"><a:avLst/></a:prstGeom>\n" + fill +
         "\n</p:spPr>\n<p:txBody><a:bodyPr/><a:p><a:endParaRPr lang=\"zh-CN\"/></a:p></p:txBody>\n</p:sp>";
}

TEST(Shape, DecorativeShapesExact) {
  // A plain decoration has its outline switched off explicitly. Leaving a:ln out would not be the
  // same output, and these comparisons are byte for byte.
  const std::string solid = "<a:solidFill><a:srgbClr val=\"DC2626\"/></a:solidFill>\n<a:ln><a:noFill/></a:ln>";
  EXPECT_EQ(pptx_gen::decor_rect(5, kShapeRect, kShapeRed), shape_simple_expected(5, "OXVANTIS_DECOR", "rect", solid));
  EXPECT_EQ(pptx_gen::decor_shape(5, kShapeRect, "star5", kShapeRed),
            shape_simple_expected(5, "OXVANTIS_DECOR", "star5", solid));
  // Caller names and geometries are escaped.
  EXPECT_EQ(pptx_gen::decor_shape_named(6, "A&B", kShapeRect, "x\"y", kShapeRed),
            shape_simple_expected(6, "A&amp;B", "x&quot;y", solid));
  EXPECT_EQ(pptx_gen::decor_rect_named(6, "OXVANTIS_PAGEIR_bar", kShapeRect, kShapeRed),
            shape_simple_expected(6, "OXVANTIS_PAGEIR_bar", "rect", solid));

  // Alpha is in thousandths of a percent, so 150000 would be 150 % and is held at 100000, fully
  // opaque. The outline keeps the plain colour with no alpha, whatever the fill has. The next
  // check shows that a value within the range, 35000 or 35 %, is written unchanged.
  EXPECT_EQ(pptx_gen::decor_shape_alpha(7, kShapeRect, "ellipse", kShapeRed, 150000),
            shape_simple_expected(7, "OXVANTIS_DECOR", "ellipse",
                                  "<a:solidFill><a:srgbClr val=\"DC2626\"><a:alpha val=\"100000\"/></a:srgbClr></a:solidFill>\n"
                                  "<a:ln><a:solidFill><a:srgbClr val=\"DC2626\"/></a:solidFill></a:ln>"));
  EXPECT_NE(pptx_gen::decor_shape_alpha(7, kShapeRect, "ellipse", kShapeRed, 35000).find("<a:alpha val=\"35000\"/>"),
            std::string::npos);

  // The first colour is the stop at 0 and the second the stop at 100000. DrawingML counts angles
  // in 60000ths of a degree, so 5400000 is 90 degrees: the first colour is at the top and the
  // second at the bottom.
  EXPECT_EQ(pptx_gen::decor_shape_gradient(8, kShapeRect, "rect", kShapeRed, Color::from_hex("111827")),
            shape_simple_expected(8, "OXVANTIS_DECOR", "rect",
                                  "<a:gradFill rotWithShape=\"1\">\n<a:gsLst>\n"
                                  "<a:gs pos=\"0\"><a:srgbClr val=\"DC2626\"/></a:gs>\n"
                                  "<a:gs pos=\"100000\"><a:srgbClr val=\"111827\"/></a:gs>\n"
                                  "</a:gsLst>\n<a:lin ang=\"5400000\" scaled=\"1\"/>\n</a:gradFill>\n"
                                  "<a:ln><a:noFill/></a:ln>"));

  EXPECT_EQ(pptx_gen::decor_card(9, kShapeRect, kShapeRed),
            shape_simple_expected(9, "OXVANTIS_DECOR", "rect",
                                  "<a:solidFill><a:srgbClr val=\"DC2626\"/></a:solidFill>\n"
                                  "<a:effectLst><a:outerShdw blurRad=\"76200\" dist=\"38100\" dir=\"5400000\" "
                                  "rotWithShape=\"0\"><a:srgbClr val=\"000000\"><a:alpha val=\"18000\"/></a:srgbClr>"
                                  "</a:outerShdw></a:effectLst>\n<a:ln><a:noFill/></a:ln>"));
  // A ring is an ellipse without a fill, so whatever lies under it stays visible; the colour goes
  // to the outline alone. The width of 12700 EMU is one point.
  EXPECT_EQ(pptx_gen::decor_ring(10, kShapeRect, kShapeRed),
            shape_simple_expected(10, "OXVANTIS_DECOR", "ellipse",
                                  "<a:noFill/>\n<a:ln w=\"12700\" cap=\"rnd\"><a:solidFill><a:srgbClr "
                                  "val=\"DC2626\"/></a:solidFill></a:ln>"));

  // Both helpers take x, y and a width and supply the height themselves: 48006 EMU (3.78 pt) for
  // the bar and 13716 EMU (1.08 pt) for the divider. They are compared with decor_rect, whose own
  // output is pinned at the top of this test, so a failure there should be looked at first.
  EXPECT_EQ(pptx_gen::kicker_bar(3, 10, 20, 30, kShapeRed), pptx_gen::decor_rect(3, {10, 20, 30, 48006}, kShapeRed));
  EXPECT_EQ(pptx_gen::title_divider(3, 10, 20, 30, kShapeRed),
            pptx_gen::decor_rect(3, {10, 20, 30, 13716}, kShapeRed));
}

TEST(Shape, ChartFrameAndPictureExact) {
  // The frame holds only the relationship id; the slide's relationships must map rId3 to the chart
  // part. The c and r prefixes are declared on c:chart itself, so this element does not depend on
  // what the slide root declares, unlike the r:embed of a picture.
  EXPECT_EQ(pptx_gen::chart_frame(12, kShapeRect, "rId3"),
            "<p:graphicFrame>\n"
            "<p:nvGraphicFramePr><p:cNvPr id=\"12\" name=\"OXVANTIS_CHART\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>\n"
            "<p:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></p:xfrm>\n"
            "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\">\n"
            "<c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" r:id=\"rId3\"/>\n"
            "</a:graphicData></a:graphic>\n"
            "</p:graphicFrame>");

  // The crop is the one part that varies, and its place is fixed: a:srcRect stands between the
  // blip and a:stretch, and is left out altogether when there is nothing to crop.
  auto picture_expected = [](const std::string& src_rect) {
    return "<p:pic>\n"
           "<p:nvPicPr><p:cNvPr id=\"13\" name=\"OXVANTIS_VISUAL\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>\n"
           "<p:blipFill><a:blip r:embed=\"rId2\"/>" +
           src_rect +
           "<a:stretch><a:fillRect/></a:stretch></p:blipFill>\n"
           "<p:spPr><a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr>\n"
           "</p:pic>";
  };
  EXPECT_EQ(pptx_gen::picture(13, kShapeRect, "rId2", std::nullopt), picture_expected(""));
  // A crop of four zeros writes the same bytes as no crop at all. As soon as one side is set, the
  // four sides are written, zeros included: in {0, 2500, 0, 0} the second number is the top, and
  // 2500 cuts 2.5 % off it.
  EXPECT_EQ(pptx_gen::picture(13, kShapeRect, "rId2", pptx_gen::Crop{}), picture_expected(""));
  EXPECT_EQ(pptx_gen::picture(13, kShapeRect, "rId2", pptx_gen::Crop{0, 2500, 0, 0}),
            picture_expected("<a:srcRect l=\"0\" t=\"2500\" r=\"0\" b=\"0\"/>"));
}

// Each run is tagged with the language of its own text: Han as Chinese, Latin as English.
std::string shape_run_props_expected(const std::string& lang) {
  // Font sizes are in hundredths of a point, so 1800 is 18 pt. Only `lang` follows the text;
  // altLang stays en-US. There is no b attribute here because a run that is not bold leaves it out
  // instead of writing b="0".
  return "<a:rPr lang=\"" + lang +
         "\" altLang=\"en-US\" sz=\"1800\" spc=\"0\"><a:solidFill><a:srgbClr val=\"DC2626\"/></a:solidFill>"
         "<a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr>";
}
// Shared by the text box and bullets box tests, which must therefore both use size 1800, no bold,
// kShapeRed, Arial and PingFang SC for their runs to match.
const std::string kShapeRunProps = shape_run_props_expected("zh-CN");
const std::string kShapeLatinRunProps = shape_run_props_expected("en-US");

// The language is chosen for each line and not once for the box: the first line holds Han
// characters and is tagged zh-CN, while "Q2" after the break is tagged en-US. The a:br between the
// two runs carries no properties.
TEST(Shape, TextBoxExact) {
  // The name is written as given; the text is escaped; a line feed is a break between two runs.
  EXPECT_EQ(pptx_gen::text_box(4, "OXVANTIS_<T>", kShapeRect, "收入 < 成本\nQ2", 1800, false, kShapeRed),
            "<p:sp>\n"
            "<p:nvSpPr><p:cNvPr id=\"4\" name=\"OXVANTIS_<T>\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>\n"
            "<p:spPr>\n"
            "<a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm>\n"
            "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>\n"
            "<a:noFill/>\n"
            "</p:spPr>\n"
            "<p:txBody>\n"
            "<a:bodyPr wrap=\"square\" rtlCol=\"0\" anchor=\"t\" lIns=\"91440\" rIns=\"91440\" tIns=\"45720\" bIns=\"45720\"/>\n"
            "<a:p><a:pPr algn=\"l\"/><a:r>" +
                kShapeRunProps + "<a:t>收入 &lt; 成本</a:t></a:r><a:br/><a:r>" + kShapeLatinRunProps +
                "<a:t>Q2</a:t></a:r></a:p>\n"
                "</p:txBody>\n"
                "</p:sp>");

  // Empty text still produces a run with an empty a:t, so the size, weight and fonts of the box
  // are kept. With no letters to judge by, its language is zh-CN. Bold adds b="1" after spc, and
  // the font names are escaped like text. Only the paragraph is searched for, since the frame
  // around it is covered by the exact comparison above.
  const std::string centred = pptx_gen::text_box_with_font(4, "N", kShapeRect, "", 2000, true, kShapeRed, "Aptos",
                                                           "A&B", pptx_gen::TextAlign::Center);
  EXPECT_NE(centred.find("<a:p><a:pPr algn=\"ctr\"/><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" sz=\"2000\" spc=\"0\" b=\"1\">"
                         "<a:solidFill><a:srgbClr val=\"DC2626\"/></a:solidFill><a:latin typeface=\"Aptos\"/>"
                         "<a:ea typeface=\"A&amp;B\"/></a:rPr><a:t></a:t></a:r></a:p>"),
            std::string::npos)
      << centred;
  EXPECT_NE(pptx_gen::text_box_with_font(4, "N", kShapeRect, "x", 2000, false, kShapeRed, "a", "b",
                                         pptx_gen::TextAlign::Right)
                .find("<a:pPr algn=\"r\"/>"),
            std::string::npos);
}

TEST(Shape, BulletsBoxExact) {
  // The left margin and the negative indent cancel out for the first line: the bullet sits at
  // 228600 - 228600 = 0 and the text, wrapped lines included, at 228600 EMU, a quarter of an inch.
  const std::string bullet_ppr =
      "<a:p><a:pPr marL=\"228600\" indent=\"-228600\"><a:buFont typeface=\"Arial\" panose=\"020B0604020202020204\" "
      "pitchFamily=\"34\" charset=\"0\"/><a:buChar char=\"•\"/></a:pPr>";
  // Each item is one paragraph with one bullet. The line feed inside "a\nb" becomes a break in the
  // same paragraph, so two items give two bullets although three lines are shown.
  EXPECT_EQ(pptx_gen::bullets_box_with_font(6, "OXVANTIS_BULLETS", kShapeRect, {"一", "a\nb"}, 1800, kShapeRed, "Arial",
                                            "PingFang SC"),
            "<p:sp>\n"
            "<p:nvSpPr><p:cNvPr id=\"6\" name=\"OXVANTIS_BULLETS\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>\n"
            "<p:spPr><a:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>\n"
            "<p:txBody><a:bodyPr wrap=\"square\" rtlCol=\"0\" anchor=\"t\" lIns=\"91440\" rIns=\"91440\" tIns=\"45720\" bIns=\"45720\"/>" +
                bullet_ppr + "<a:r>" + kShapeRunProps + "<a:t>一</a:t></a:r></a:p>" + bullet_ppr + "<a:r>" +
                kShapeLatinRunProps + "<a:t>a</a:t></a:r><a:br/><a:r>" + kShapeLatinRunProps +
                "<a:t>b</a:t></a:r></a:p></p:txBody>\n"
                "</p:sp>");
}

TEST(Shape, PlaceholdersExact) {
  const std::string nv =
      "<p:nvSpPr><p:cNvPr id=\"3\" name=\"Body\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph "
      "type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr>";
  // The lead text comes first, bold and without a bullet, with its outer spaces kept. The item of
  // two spaces is dropped, so three items give two paragraphs. No size or colour is written on the
  // runs and p:spPr is empty, which leaves position, size and colour to the layout's placeholder.
  EXPECT_EQ(pptx_gen::placeholder_body(3, "Body", "body", 1u, " 要点 ", {"a<b", "  ", "c"}, "Arial", "PingFang SC"),
            "<p:sp>\n" + nv +
                "\n<p:spPr/>\n<p:txBody><a:bodyPr/>"
                "<a:p><a:pPr><a:buNone/></a:pPr><a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" dirty=\"0\" spc=\"0\" b=\"1\">"
                "<a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr><a:t> 要点 </a:t></a:r></a:p>"
                "<a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"en-US\" altLang=\"en-US\" dirty=\"0\" spc=\"0\">"
                "<a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr><a:t>a&lt;b</a:t></a:r></a:p>"
                "<a:p><a:pPr lvl=\"0\"/><a:r><a:rPr lang=\"en-US\" altLang=\"en-US\" dirty=\"0\" spc=\"0\">"
                "<a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr><a:t>c</a:t></a:r></a:p>"
                "</p:txBody>\n</p:sp>");
  // Nothing but blanks: one empty paragraph. No type and no index: a bare p:ph.
  EXPECT_EQ(pptx_gen::placeholder_body(3, "B", std::nullopt, std::nullopt, "\u3000", {" ", ""}, "A", "E"),
            "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"3\" name=\"B\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr>"
            "<p:ph/></p:nvPr></p:nvSpPr>\n<p:spPr/>\n<p:txBody><a:bodyPr/><a:p/></p:txBody>\n</p:sp>");

  // A left-to-right title has no a:pPr at all, where a text box would write algn="l". Writing one
  // here would override the alignment that the layout gives.
  auto text_expected = [](const std::string& ph, const std::string& autofit) {
    return "<p:sp>\n<p:nvSpPr><p:cNvPr id=\"2\" name=\"Title 1\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr>" +
           ph +
           "</p:nvPr></p:nvSpPr>\n<p:spPr/>\n<p:txBody>\n<a:bodyPr>" + autofit +
           "</a:bodyPr>\n<a:lstStyle/>\n"
           "<a:p><a:r><a:rPr lang=\"en-US\" altLang=\"en-US\" dirty=\"0\" spc=\"0\"><a:latin typeface=\"Arial\"/>"
           "<a:ea typeface=\"PingFang SC\"/></a:rPr><a:t>Q&amp;A</a:t></a:r></a:p>\n</p:txBody>\n</p:sp>";
  };
  // The font scale is in thousandths of a percent, so 80490 shrinks the text to 80.49 %. Without a
  // scale a bare a:normAutofit is still written, as the next check shows.
  EXPECT_EQ(pptx_gen::placeholder_text(2, "Title 1", "title", std::nullopt, "Q&A", 80490u, "Arial", "PingFang SC"),
            text_expected("<p:ph type=\"title\"/>", "<a:normAutofit fontScale=\"80490\"/>"));
  // Index 0 is a real index and is written as idx="0"; only std::nullopt leaves the attribute out.
  // A test for a non-zero value in the builder would confuse the two.
  EXPECT_EQ(pptx_gen::placeholder_text(2, "Title 1", std::nullopt, 0u, "Q&A", std::nullopt, "Arial", "PingFang SC"),
            text_expected("<p:ph idx=\"0\"/>", "<a:normAutofit/>"));
}

TEST(Shape, ParagraphDirectionAndRunLanguageFollowTheText) {
  // A right-to-left paragraph starts at the right and its runs carry their language and a face for
  // their script after a:ea; a left-to-right paragraph with a Hebrew line keeps its direction, and each
  // stretch of a script is tagged with its own language.
  const std::string he = "השקת אפליקציה חדשה • Shuk Plus 2025";
  const std::string ar = "إطلاق تطبيق جديد";
  // Persian shares its script with Arabic but opens with a letter that standard Arabic does not
  // use. The two must therefore differ in language, fa-IR against ar-SA, while both take the face
  // Noto Sans Arabic.
  const std::string fa = "گزارش فروش سالانه";
  pptx_gen::TableStyle table{"Arial", "PingFang SC", 1600, Color::from_hex("1D4ED8"), Color::from_hex("FFFFFF"),
                             Color::from_hex("F8FAFC"), Color::from_hex("1F2937"), false};
  // The result is a regular expression and not literal XML: the ".*" in it skips the size, colour
  // and Latin face between the language and the a:ea element. The a:cs element must directly
  // follow a:ea and close the run properties.
  auto cs = [](const std::string& lang, const std::string& face) {
    return "<a:rPr lang=\"" + lang + "\" altLang=\"en-US\"" + std::string(".*<a:ea typeface=\"PingFang SC\"/><a:cs typeface=\"") +
           face + "\"/></a:rPr>";
  };
  struct Case {
    std::string what;
    std::string xml;
    std::vector<std::string> has;  // regular expressions, in order
  } cases[] = {
      {"hebrew text box", pptx_gen::text_box(4, "T", kShapeRect, he, 1800, false, kShapeRed),
       // The Latin name is a run of its own; the year stands in the Hebrew paragraph, in the Latin face
       // (the Hebrew face has no digits).
       {R"(<a:pPr algn="r" rtl="1"/>)", cs("he-IL", "Noto Sans Hebrew"), "<a:t>השקת אפליקציה חדשה • </a:t>",
        R"(<a:rPr lang="en-US".*<a:t>Shuk Plus </a:t>)",
        R"(<a:rPr lang="he-IL".*<a:cs typeface="Arial"/></a:rPr><a:t>2025</a:t></a:r></a:p>)"}},
      {"centred arabic",
       pptx_gen::text_box_with_font(4, "T", kShapeRect, ar, 1800, false, kShapeRed, "Arial", "PingFang SC",
                                    pptx_gen::TextAlign::Center),
       {R"(<a:pPr algn="ctr" rtl="1"/>)", cs("ar-SA", "Noto Sans Arabic")}},
      {"bilingual lines", pptx_gen::text_box(4, "T", kShapeRect, "Shuk Plus\n" + he, 1800, false, kShapeRed),
       {R"(<a:pPr algn="l"/><a:r><a:rPr lang="en-US")", "<a:br/>", cs("he-IL", "Noto Sans Hebrew")}},
      {"persian bullets",
       pptx_gen::bullets_box_with_font(6, "B", kShapeRect, {fa, "Revenue"}, 1800, kShapeRed, "Arial", "PingFang SC"),
       {R"(<a:pPr marL="228600" indent="-228600" algn="r" rtl="1"><a:buFont )", cs("fa-IR", "Noto Sans Arabic"),
        R"(<a:pPr marL="228600" indent="-228600"><a:buFont .*<a:rPr lang="en-US")"}},
      {"table cells", pptx_gen::table_with_row_heights(20, 0, 0, {1000, 1000}, {300}, {{ar, "Total"}}, table),
       {R"(<a:pPr algn="r" rtl="1"/>)", cs("ar-SA", "Noto Sans Arabic"), R"(<a:pPr algn="l"/><a:r><a:rPr lang="en-US")"}},
      {"body placeholder", pptx_gen::placeholder_body(3, "Body", "body", 1u, he, {ar}, "Arial", "PingFang SC"),
       {R"(<a:pPr algn="r" rtl="1"><a:buNone/>)", cs("he-IL", "Noto Sans Hebrew"), R"(<a:pPr lvl="0" algn="r" rtl="1"/>)",
        cs("ar-SA", "Noto Sans Arabic")}},
      // A title keeps the alignment of its layout.
      {"title placeholder", pptx_gen::placeholder_text(2, "Title 1", "title", std::nullopt, fa, std::nullopt, "Arial", "PingFang SC"),
       {R"(<a:p><a:pPr rtl="1"/><a:r>)", cs("fa-IR", "Noto Sans Arabic")}},
  };
  // The parts are joined with ".*" into one pattern, so {"A", "B"} becomes "A.*B" and passes only
  // if A stands before B. In this regex grammar "." does not match a line feed, so the parts of a
  // case must lie on one line of the output; the builders write their paragraphs that way.
  for (const auto& c : cases) {
    std::string pattern;
    for (const auto& part : c.has) pattern += (pattern.empty() ? "" : ".*") + part;
    EXPECT_TRUE(std::regex_search(c.xml, std::regex(pattern))) << c.what << "\n" << c.xml;
  }
}

// A right-to-left line that its line break would turn around (a bullet or digits after a Latin word)
// opens a paragraph of its own: with the text box's or cell's properties, and in a bullets box at the
// bullet's text indent without a bullet of its own. Other texts keep their line breaks.
TEST(Shape, RightToLeftLinesTurnedByTheirBreakOpenAParagraph) {
  pptx_gen::TableStyle table{"Arial", "PingFang SC", 1600, Color::from_hex("1D4ED8"), Color::from_hex("FFFFFF"),
                             Color::from_hex("F8FAFC"), Color::from_hex("1F2937"), false};
  // The first line ends in a Latin word and the second opens with a bullet and digits, so that
  // line feed starts a new paragraph. The third line opens with a Persian word, which keeps its
  // own direction, and stays behind an ordinary break: two paragraphs and one break.
  const std::string turned = "گزارش سالانه برای Board\n• ۱۲ فروشگاه جدید\nدر شیراز";
  // The rows after the first two each lack one condition. The third has no Latin word before the
  // break. The fourth has Arabic-Indic digits, which the Unicode bidirectional algorithm does not
  // attach to a preceding Latin word as it does Persian and European digits. The fifth is a
  // left-to-right paragraph, since it starts with Latin letters, and the sixth has no
  // right-to-left text. In these the line feed stays a break.
  struct Case {
    std::string text;
    std::size_t paragraphs, breaks;  // per text
  } cases[] = {
      {turned, 2, 1},
      {"דוח שנתי עבור Board\n- 12 חנויות חדשות", 2, 0},
      {"گزارش فروش سالانه\n• ۱۲ فروشگاه جدید", 1, 1},
      {"تقرير سنوي Board\n• ١٢ متجرا جديدا", 1, 1},
      {"We met Yael in תל אביב\n• 12 new stores", 1, 1},
      {"季度收入 Board\n• 12 家新店", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string box = pptx_gen::text_box(4, "T", kShapeRect, c.text, 1800, false, kShapeRed);
    const std::string bullets =
        pptx_gen::bullets_box_with_font(6, "B", kShapeRect, {c.text}, 1800, kShapeRed, "Arial", "PingFang SC");
    const std::string cells = pptx_gen::table_with_row_heights(20, 0, 0, {1000}, {300}, {{c.text}}, table);
    // The three builders must split a text in the same way, so one pair of counts serves for the
    // box, the bullets and the table's single cell.
    for (const std::string* xml : {&box, &bullets, &cells}) {
      EXPECT_EQ(count_of(*xml, "<a:p>"), c.paragraphs) << *xml;
      EXPECT_EQ(count_of(*xml, "<a:br/>"), c.breaks) << *xml;
    }
    // The checks below describe the properties of the added paragraph, so they apply only to texts
    // that were split in two.
    if (c.paragraphs == 1) continue;
    EXPECT_EQ(count_of(box, R"(<a:p><a:pPr algn="r" rtl="1"/><a:r>)"), 2u) << box;
    EXPECT_EQ(count_of(cells, R"(<a:p><a:pPr algn="r" rtl="1"/><a:r>)"), 2u) << cells;
    // Two paragraphs but one bullet: the reader must still see a single item.
    EXPECT_EQ(count_of(bullets, "<a:buChar "), 1u) << bullets;
    // With the margin at 228600 and an indent of 0, the first line of the added paragraph starts
    // where the text beside the bullet does; a negative indent would pull it out to the bullet's
    // place. The search string begins with the end of the run before it, which proves that no
    // break is left between the two paragraphs.
    EXPECT_EQ(count_of(bullets, R"(</a:r></a:p><a:p><a:pPr marL="228600" indent="0" algn="r" rtl="1"><a:buNone/></a:pPr><a:r>)"), 1u)
        << bullets;
  }
}

TEST(Shape, TableExactWithBoldHeaderOnly) {
  // The colours are, in order, header fill, header text, body fill and body text, as the expected
  // cells below show; the final flag is header_bold.
  pptx_gen::TableStyle style{"Arial", "PingFang SC", 1600, Color::from_hex("1D4ED8"), Color::from_hex("FFFFFF"),
                             Color::from_hex("F8FAFC"), Color::from_hex("1F2937"), true};
  const std::string xml =
      pptx_gen::table_with_row_heights(20, 100, 200, {1000, 2000}, {300, 400}, {{"项目", "值"}, {"a&b", "1\n2"}}, style);
  auto props = [](const char* color, bool bold, const char* lang = "zh-CN") {
    return std::string("<a:rPr lang=\"") + lang + "\" altLang=\"en-US\" sz=\"1600\" spc=\"0\"" + (bold ? " b=\"1\"" : "") +
           "><a:solidFill><a:srgbClr val=\"" + color +
           "\"/></a:solidFill><a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr>";
  };
  auto cell = [](const std::string& runs, const char* fill) {
    return "<a:tc><a:txBody><a:bodyPr wrap=\"square\" anchor=\"ctr\"/><a:lstStyle/><a:p><a:pPr algn=\"l\"/>" + runs +
           "</a:p></a:txBody><a:tcPr marL=\"88900\" marR=\"88900\" marT=\"57150\" marB=\"57150\"><a:solidFill>"
           "<a:srgbClr val=\"" + fill + "\"/></a:solidFill></a:tcPr></a:tc>";
  };
  // Header and body runs differ in colour and weight only. The cells "1" and "2" use the zh-CN
  // properties because digits alone do not decide a language, while "a&b" has Latin letters and is
  // tagged en-US.
  const std::string h = props("FFFFFF", true);
  const std::string b = props("1F2937", false);
  const std::string b_latin = props("1F2937", false, "en-US");
  const std::string rows =
      "<a:tr h=\"300\">" + cell("<a:r>" + h + "<a:t>项目</a:t></a:r>", "1D4ED8") +
      cell("<a:r>" + h + "<a:t>值</a:t></a:r>", "1D4ED8") + "</a:tr><a:tr h=\"400\">" +
      cell("<a:r>" + b_latin + "<a:t>a&amp;b</a:t></a:r>", "F8FAFC") +
      cell("<a:r>" + b + "<a:t>1</a:t></a:r><a:br/><a:r>" + b + "<a:t>2</a:t></a:r>", "F8FAFC") + "</a:tr>";
  // The size of the frame is derived from the grid: 1000 + 2000 = 3000 wide and 300 + 400 = 700
  // high. The caller gives only the position, 100 and 200.
  EXPECT_EQ(xml,
            "<p:graphicFrame>\n"
            "<p:nvGraphicFramePr><p:cNvPr id=\"20\" name=\"OXVANTIS_TABLE\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>\n"
            "<p:xfrm><a:off x=\"100\" y=\"200\"/><a:ext cx=\"3000\" cy=\"700\"/></p:xfrm>\n"
            "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">\n"
            "<a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"/><a:tblGrid><a:gridCol w=\"1000\"/><a:gridCol w=\"2000\"/></a:tblGrid>" +
                rows +
                "</a:tbl>\n"
                "</a:graphicData></a:graphic>\n"
                "</p:graphicFrame>");

  style.header_bold = false;
  EXPECT_EQ(pptx_gen::table_with_row_heights(20, 0, 0, {1}, {1, 1}, {{"h"}, {"b"}}, style).find(" b=\"1\""),
            std::string::npos);
  // A short row and a missing height do not read past the caller's vectors.
  const std::string ragged = pptx_gen::table_with_row_heights(20, 0, 0, {1, 1}, {5}, {{"h"}, {"a", "b", "c"}}, style);
  // There are two columns and one height. The second row finds no height and is written with
  // h="0", and its third cell "c" lies beyond the grid and is dropped.
  EXPECT_NE(ragged.find("<a:tr h=\"0\">"), std::string::npos);
  EXPECT_EQ(ragged.find("<a:t>c</a:t>"), std::string::npos);
}

// A table whose cells are mostly right to left is written as one: its direction on the table, every
// cell paragraph right to left and aligned to the right (figures and Latin cells too), the grid and the
// cells in logical order (column 1 first).
TEST(Shape, RightToLeftTableIsWrittenAsOne) {
  pptx_gen::TableStyle style{"Arial", "PingFang SC", 1600, Color::from_hex("1D4ED8"), Color::from_hex("FFFFFF"),
                             Color::from_hex("F8FAFC"), Color::from_hex("1F2937"), true};
  // Five of the nine cells are Arabic; the other four are figures or start with Latin letters.
  // That majority turns the whole table. The table in the direction test above has one Arabic cell
  // out of two, which is not a majority, so its "Total" stays left-aligned.
  const std::vector<std::vector<std::string>> rows = {
      {"المنطقة", "الحصة", "النمو"}, {"دبي", "18%", "3.1"}, {"الرياض", "NPS +47", "22%"}};
  const std::string xml = pptx_gen::table_with_row_heights(20, 0, 0, {1000, 2000, 3000}, {300, 300, 300}, rows, style);
  // The widths stay in the caller's order, 1000 first. The rtl flag alone makes the viewer put
  // column 1 at the right, so reversing the grid or the cells as well would turn the table twice.
  EXPECT_NE(xml.find(R"(<a:tbl><a:tblPr firstRow="1" bandRow="1" rtl="1"/><a:tblGrid><a:gridCol w="1000"/><a:gridCol w="2000"/><a:gridCol w="3000"/></a:tblGrid>)"),
            std::string::npos) << xml;
  // Collects the opening tag of each paragraph's properties. Three rows of three one-line cells
  // give nine, and comparing the whole list catches a missing or extra paragraph as well as a
  // wrong alignment.
  const std::regex ppr(R"(<a:pPr[^>]*>)");
  std::vector<std::string> paragraphs;
  for (std::sregex_iterator it(xml.begin(), xml.end(), ppr), end; it != end; ++it) paragraphs.push_back(it->str());
  EXPECT_EQ(paragraphs, std::vector<std::string>(9, R"(<a:pPr algn="r" rtl="1"/>)"));
  // Logical order: each row's first cell is column 1.
  EXPECT_LT(xml.find("<a:t>المنطقة</a:t>"), xml.find("<a:t>الحصة</a:t>"));
  EXPECT_LT(xml.find("<a:t>دبي</a:t>"), xml.find("<a:t>18%</a:t>"));
  EXPECT_LT(xml.find("<a:t>NPS +47</a:t>"), xml.find("<a:t>22%</a:t>"));
}

TEST(Shape, FooterIsRuleThenPageText) {
  const Color gray = Color::from_hex("94A3B8");
  // A footer uses two shape ids, 30 for the rule and 31 for the text, so the caller must reserve
  // both. The text box ends where the rule ends: 670560 + 10850880 = 11521440, less its width of
  // 1463040, puts its left edge at 10058400. The text inside is still left-aligned, at 10 pt.
  EXPECT_EQ(pptx_gen::footer(30, 31, 670560, 10850880, 3, 12, gray),
            pptx_gen::decor_rect(30, {670560, 6343650, 10850880, 10287}, gray) +
                pptx_gen::text_box(31, "OXVANTIS_DECOR", {670560 + 10850880 - 1463040, 6377940, 1463040, 274320},
                                   "3 / 12", 1000, false, gray));
}

// Every builder's output, wrapped in a shape tree, is well-formed XML for a strict reader.
TEST(Shape, FragmentsAreWellFormed) {
  pptx_gen::TableStyle style{"A", "E", 1200, kShapeRed, kShapeRed, kShapeRed, kShapeRed, true};
  // Ids may repeat here because each fragment is read as a document of its own. The inputs are
  // chosen for what could break the markup: the five XML special characters, trailing line feeds,
  // an empty bullet, and right-to-left lines that close one paragraph and open another.
  const std::string fragments[] = {
      pptx_gen::decor_shape_gradient(2, kShapeRect, "rect", kShapeRed, kShapeRed),
      pptx_gen::decor_card(3, kShapeRect, kShapeRed),
      pptx_gen::chart_frame(4, kShapeRect, "rId2"),
      pptx_gen::picture(5, kShapeRect, "rId3", pptx_gen::Crop{1, 2, 3, 4}),
      pptx_gen::text_box(6, "T", kShapeRect, "<&>\"'\n\n", 1000, true, kShapeRed),
      pptx_gen::bullets_box_with_font(7, "B", kShapeRect, {"x", ""}, 1000, kShapeRed, "A", "E"),
      pptx_gen::bullets_box_with_font(7, "B", kShapeRect, {"גידול Board\n• 12 חנויות"}, 1000, kShapeRed, "A", "E"),
      pptx_gen::text_box(6, "T", kShapeRect, "גידול Board\n• 12 חנויות", 1000, true, kShapeRed),
      pptx_gen::placeholder_body(8, "P", "body", 1u, "lead", {"b"}, "A", "E"),
      pptx_gen::placeholder_text(9, "P", "title", std::nullopt, "t", 90000u, "A", "E"),
      pptx_gen::table_with_row_heights(10, 0, 0, {5}, {5}, {{"x"}}, style),
      pptx_gen::footer(11, 12, 0, 5000000, 1, 2, kShapeRed),
  };
  for (const auto& fragment : fragments) {
    // The fragments use the prefixes a, p and r without declaring them, as they would inside a
    // slide whose root does. The wrapper supplies the declarations; the names they are bound to do
    // not matter for this check.
    const std::string doc =
        "<p:spTree xmlns:a=\"a\" xmlns:p=\"p\" xmlns:r=\"r\">" + fragment + "</p:spTree>";
    oxv::xml::Tokenizer reader(doc);
    bool ok = true;
    std::string error;
    while (true) {
      // Reads to the end of the input, since an unclosed element may only show up there. The first
      // error stops the loop and is kept for the message, which also prints the fragment because
      // the array gives no names.
      auto ev = reader.next();
      if (!ev) {
        ok = false;
        error = ev.error();
        break;
      }
      if ((*ev)->kind == oxv::xml::EventKind::end_of_input) break;
    }
    EXPECT_TRUE(ok) << error << "\n" << fragment;
  }
}

}  // namespace
