// Drawing elements of a slide and the probe's records: charts with their data, pictures, shapes, lines,
// connectors and tables; layout records, body fill of non-content slides, residual slots, encodings.
#include <gtest/gtest.h>

#include "pptx_gen/template/drawing_elements.h"
#include "pptx_gen/template/probe.h"
#include "template_package.h"

using namespace pptx_gen::tmpl;
using oxv::Json;

namespace {

// The chart has one category but three values, and those are a decimal, a very large number and a
// non-number, so one series covers both gaps and number parsing. The title is padded with spaces
// that must be trimmed.
const std::string kChart =
    R"(<c:chartSpace><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t> 销量 </a:t></a:r></a:p></c:rich></c:tx></c:title><c:plotArea><c:pieChart>)"
    R"(<c:ser><c:tx><c:strRef><c:strCache><c:pt idx="0"><c:v>销量</c:v></c:pt></c:strCache></c:strRef></c:tx>)"
    R"(<c:cat><c:strRef><c:strCache><c:pt idx="0"><c:v>华东</c:v></c:pt></c:strCache></c:strRef></c:cat>)"
    R"(<c:val><c:numRef><c:numCache><c:pt idx="0"><c:v>12.0</c:v></c:pt><c:pt idx="1"><c:v>1e20</c:v></c:pt><c:pt idx="2"><c:v>n/a</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>)"
    R"(</c:pieChart></c:plotArea><c:legend><c:legendPos val="tr"/></c:legend></c:chart></c:chartSpace>)";

// Chart and table share this frame, and therefore id 4. At 12700 EMU to the unit, the x offset of
// 127000 becomes the 10 expected in bounds_px.
std::string frame(const std::string& inner) {
  return R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Chart 1"/></p:nvGraphicFramePr><p:xfrm><a:off x="127000" y="0"/><a:ext cx="254000" cy="127000"/></p:xfrm><a:graphic><a:graphicData>)" +
         inner + "</a:graphicData></a:graphic></p:graphicFrame>";
}

}  // namespace

// The slide holds seven drawn items but yields six elements: shape 7 has text and is left out,
// while the blank shape 8 counts as a drawing.
TEST(TemplateDrawingElements, KindsInThreeGroups) {
  // Relationship targets are relative to the slide's folder, so ../charts/chart1.xml leads to
  // ppt/charts/chart1.xml. The image part itself is absent from the map, yet the picture is still
  // reported with its path.
  std::unordered_map<std::string, std::string> package{
      {"ppt/charts/chart1.xml", kChart},
      {"ppt/slides/_rels/slide1.xml.rels", template_test::rels_of({{"chart", "../charts/chart1.xml"}, {"image", "../media/p.png"}})}};
  // The path is drawn in its own 10 by 10 space, and the expected result keeps those coordinates
  // instead of scaling them to the shape's 12700 EMU.
  const std::string custom =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="5" name="Free"/></p:nvSpPr><p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="12700" cy="12700"/></a:xfrm><a:custGeom><a:pathLst><a:path w="10" h="10"><a:moveTo><a:pt x="0" y="0"/></a:moveTo><a:lnTo><a:pt x="10" y="0"/></a:lnTo><a:close/></a:path></a:pathLst></a:custGeom><a:solidFill><a:schemeClr val="accent1"/></a:solidFill></p:spPr></p:sp>)";
  const std::string table = frame(R"(<a:tbl><a:tblGrid><a:gridCol w="100"/><a:gridCol w="300"/></a:tblGrid><a:tr h="50"><a:tc><a:txBody><a:p><a:r><a:t>A&amp;B</a:t></a:r></a:p></a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>2</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl>)");
  const std::string slide = template_test::slide_xml(
      frame(R"(<c:chart r:id="rId1"/>)") + template_test::pic(6, "rId2", "", 0, 0, 10, 10) + custom +
      template_test::sp(7, "", 0, 0, 10, 10, "有字") + template_test::sp(8, "", 0, 0, 10, 10, "") + table +
      R"(<p:cxnSp><p:spPr><a:xfrm><a:off x="1" y="2"/><a:ext cx="3" cy="4"/></a:xfrm><a:prstGeom prst="line"/></p:spPr></p:cxnSp>)");
  const auto elements = drawing_elements(slide, package, "ppt/slides/slide1.xml");
  ASSERT_EQ(elements.size(), 6u) << Json(elements).dump();
  Json chart = elements[0];
  Json rest = Json(elements);
  EXPECT_EQ(chart["series_type"], "pie");
  EXPECT_EQ(chart["data"]["cols"], Json::array({"category", "销量"}));
  // Points without a category get their 1-based position as a label: index 1 becomes "2" and index
  // 2 becomes "3". 12.0 compares equal to 12, 1e20 survives as a number, and "n/a" is kept as
  // text.
  EXPECT_EQ(chart["data"]["rows"], Json::parse(R"([["华东",12],["2",1e20],["3","n/a"]])"));
  EXPECT_EQ(chart["series"][0]["encode"], (Json{{"category", "category"}, {"value", "销量"}}));
  EXPECT_EQ(chart["legend"], (Json{{"show", true}, {"position", "top-right"}}));
  EXPECT_EQ(chart["title"], "销量");
  EXPECT_EQ(chart["bounds_px"]["x"], 10.0);
  EXPECT_EQ(rest[1]["element_type"], "image");
  EXPECT_EQ(rest[1]["src"], "media/p.png");
  EXPECT_EQ(rest[2]["shape_name"], "custom");
  EXPECT_EQ(rest[2]["path"], "M0,0 L10,0 Z");
  EXPECT_FALSE(rest[2].contains("fill"));  // a scheme colour does not resolve without a theme
  EXPECT_EQ(rest[3]["shape_name"], "rect");  // blank text: a drawing element
  EXPECT_EQ(rest[4]["shape_name"], "straightConnector1");
  // The connector was written without a non-visual properties block, so there is no id to report.
  EXPECT_FALSE(rest[4].contains("element_id"));
  // The table precedes the connector in the slide but follows it in the result, so the output is
  // not in plain document order.
  EXPECT_EQ(rest[5]["element_type"], "table");
  EXPECT_EQ(rest[5]["rows"], Json::parse(R"([["A&B","2"]])"));
  // Widths are shares of the grid total: 100 and 300 out of 400 give 0.25 and 0.75.
  EXPECT_EQ(rest[5]["column_widths"], Json::parse("[0.25,0.75]"));
}

TEST(TemplateProbeRecords, RecordsOfLayoutsAndSlides) {
  TemplateLayout layout;
  layout.part = "ppt/slideLayouts/slideLayout3.xml";
  layout.master = "ppt/slideMasters/slideMaster1.xml";
  layout.safe_zone = {1, 2, 3, 4};
  const Json record = layout_record(layout, 12192000, 6858000);
  // Comparing the dumped text fixes the key order as well as the values. Part paths are cut to
  // their file names, and an unset type or title budget appears as null, not as a missing key.
  EXPECT_EQ(record.dump(),
            R"({"layout":"slideLayout3.xml","name":"","type":null,"master":"slideMaster1.xml","ref_count":0,"cover_hint":false,"closing_hint":false,"placeholders":0,"has_body_placeholder":false,"fullbleed":false,"title_char_budget":null,"safe_zone":{"x":1,"y":2,"w":3,"h":4}})");

  // The bundle is put together by hand, with just the fields the record reads. Slide numbers are
  // 1-based here too, and a slide with no layout set reports null.
  TemplateBundle bundle;
  bundle.cx = 12192000;
  bundle.cy = 6858000;
  TemplateSourceSlide cover;
  cover.part = "ppt/slides/slide1.xml";
  cover.page_type = "cover";
  bundle.source_slides.push_back(cover);
  bundle.parts[cover.part] = template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "待补充标题"));
  Json slide = source_slide_record(bundle, 1);
  EXPECT_EQ(slide["body_fill"], (Json{{"supported", false}, {"reason", "非空白正文页，只允许原位替换文本槽"}}));
  EXPECT_EQ(slide["layout"], nullptr);
  EXPECT_EQ(slide["text_slots"].size(), 1u);

  // Leftover prompt text such as "to be filled in" is reported as residual, while an ordinary
  // heading on an otherwise equal slide gives no records.
  auto residuals = residual_slot_records(bundle.parts[cover.part]);
  ASSERT_EQ(residuals.size(), 1u);
  EXPECT_EQ(residuals[0]["text"], "待补充标题");
  EXPECT_TRUE(residual_slot_records(template_test::slide_xml(template_test::sp(2, "", 0, 0, 100, 100, "市场分析"))).empty());
  // A pie is encoded by category and value, a bar by x and y; the series name becomes the value
  // column in both.
  EXPECT_EQ(series_encodings("pie", {"销量"})[0]["encode"], (Json{{"category", "category"}, {"value", "销量"}}));
  EXPECT_EQ(series_encodings("bar", {"A"})[0]["encode"], (Json{{"x", "category"}, {"y", "A"}}));
  // Divides EMU by 12700: 127000 gives 10 and 6350 gives 0.5. The string and the fractional 1.5
  // both come out as 0 and raise no error.
  EXPECT_EQ(bounds_points(Json{{"x", 127000}, {"y", 6350}, {"w", "x"}, {"h", 1.5}}), (std::vector<double>{10, 0.5, 0, 0}));
}
