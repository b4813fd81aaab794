// The chart part of every native kind: well-formed, every element in schema order, and the details the
// readers rely on (axis ids and positions, legend, gaps, reference lines and their labels, blanks, fonts,
// titles, escaping and plain numbers).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chart_test_support.h"
#include "pptx_gen/chart/render.h"

namespace {

using chart_test::count;
using chart_test::spec;
using pptx_gen::chart::render_chart;

// Goes from chart JSON to XML in one step, for tests that need only the output. Tests that change
// fields in between call spec() and render_chart themselves.
std::string rendered(std::string_view chart) { return render_chart(spec(chart)); }

// Both checkers return an empty string when they find nothing, so comparing with "" prints the
// reported problem on failure. The expectations are non-fatal, so a loop over samples goes on to
// the next one. The XML dump is cut to its first 4000 bytes to keep the log readable.
void expect_sound(const std::string& xml, std::string_view what) {
  EXPECT_EQ(chart_test::xml_error(xml), "") << what;
  EXPECT_EQ(chart_test::schema_order_error(xml), "") << what << "\n" << xml.substr(0, 4000);
}

// The text between the first `open` at or after `from` and the following `close`.
std::string between(const std::string& xml, std::string_view open, std::string_view close, std::size_t from = 0) {
  // The result includes both markers, and it is empty when either one is missing. A positive
  // search in an empty result fails as it should, but a count of zero or a "not found" check would
  // pass, so those need an assertion first that the piece exists.
  const std::size_t a = xml.find(open, from);
  if (a == std::string::npos) return "";
  // The search starts after the whole opening marker, so the closing marker can't match inside it.
  const std::size_t b = xml.find(close, a + open.size());
  return b == std::string::npos ? "" : xml.substr(a, b + close.size() - a);
}

TEST(ChartRender, EveryKindIsWellFormedAndInSchemaOrder) {
  // Each sample as given, then with labels, highlights, reference lines, a frame, explicit axes and
  // series styling switched on, which add the optional elements.
  for (const auto& sample : chart_test::native_samples()) {
    // The base stays as parsed and is copied before options are added, so the first rendering
    // shows the sample alone.
    auto base = spec(sample.json);
    expect_sound(render_chart(base), sample.name);
    auto busy = base;
    busy.show_data_labels = busy.show_category_name = true;
    // The check keeps the index off an empty category list, since the loop takes whatever samples
    // the support header supplies.
    busy.highlight_category = busy.categories.empty() ? "" : busy.categories[0];
    busy.highlight_series = "0";
    busy.dim_other_series = true;
    busy.target_value = 5;
    busy.benchmark_value = 8;
    busy.frame_fill = pptx_gen::Color::from_hex("F8FAFC");
    busy.border = chart_test::json(R"({"width":2,"style":"dash","arrow":true})");
    busy.x_axes = pptx_gen::chart::one_or_many(chart_test::json(R"({"title":"X","reverse":true})"));
    // The x axis is passed as a single object and the y axes as an array, so one_or_many is used
    // with both forms. The first y axis has a fixed range and no grid lines, the second only a
    // title.
    busy.y_axes = pptx_gen::chart::one_or_many(chart_test::json(R"([{"min":0,"max":200,"gridLine":false},{"title":"Y2"}])"));
    busy.bar_width = 0.6;
    // Iterates by reference. With a copy, the styling would be lost and the second rendering would
    // not contain these elements.
    for (auto& n : busy.native_series) {
      n.data_labels = chart_test::json(R"({"show":true,"content":"value","numberFormat":"0.0"})");
      n.marker_border = chart_test::json(R"({"color":"FF0000"})");
      n.fill_colors = {pptx_gen::Color::from_hex("112233")};
      n.area_color = pptx_gen::Color::from_hex("445566");
      n.line_style = "dot";
    }
    expect_sound(render_chart(busy), sample.name + " with every option");
  }
  // The workbook name ends up in an XML attribute, so its angle brackets must come out as
  // entities. The target is relative and points from the chart part to the sibling embeddings
  // folder.
  EXPECT_EQ(pptx_gen::chart::render_chart_relationships("chart <1>.xlsx"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
            "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/package\" "
            "Target=\"../embeddings/chart &lt;1&gt;.xlsx\"/>\n</Relationships>");
}

TEST(ChartRender, ColumnsBarsAndGaps) {
  // No type is given, so this also pins the default: vertical, clustered columns.
  const std::string two = rendered(R"({"categories":["a","b"],"series":[{"name":"A","values":[1,2]},{"name":"B","values":[3,4]}]})");
  EXPECT_EQ(count(two, "<c:barChart>"), 1u);
  EXPECT_NE(two.find(R"(<c:barDir val="col"/><c:grouping val="clustered"/>)"), std::string::npos);
  // Index and order both count from 0 in the order of the series. A reference line added to the
  // chart continues the same numbering, as the target check below shows.
  EXPECT_NE(two.find(R"(<c:idx val="0"/><c:order val="0"/>)"), std::string::npos);
  EXPECT_NE(two.find(R"(<c:idx val="1"/><c:order val="1"/>)"), std::string::npos);
  EXPECT_EQ(count(two, "<c:dLbls>"), 0u);
  // The needle contains the raw line break, so it matches only when the axis id follows the gap
  // directly. An overlap element between the two would make it fail.
  EXPECT_NE(two.find("<c:gapWidth val=\"150\"/>\n<c:axId"), std::string::npos) << "no overlap on a clustered plot";
  EXPECT_EQ(count(two, "<c:lineChart>"), 0u);
  EXPECT_NE(two.find(R"(<c:legend><c:legendPos val="b"/>)"), std::string::npos);
  EXPECT_NE(between(two, "<c:catAx>", "</c:catAx>").find(R"(<c:axId val="111111111"/>)"), std::string::npos);
  EXPECT_NE(between(two, "<c:catAx>", "</c:catAx>").find(R"(<c:axPos val="b"/>)"), std::string::npos);
  const std::string value_axis = between(two, "<c:valAx>", "</c:valAx>");
  EXPECT_NE(value_axis.find(R"(<c:axId val="222222222"/>)"), std::string::npos);
  EXPECT_NE(value_axis.find(R"(<c:axPos val="l"/>)"), std::string::npos);
  // Grid lines are on by default in this colour. The needle starts at the grid line element, so
  // the same colour used elsewhere in the axis can't satisfy it.
  EXPECT_NE(value_axis.find(R"(<c:majorGridlines><c:spPr><a:ln><a:solidFill><a:srgbClr val="CBD5E1"/>)"), std::string::npos);
  EXPECT_NE(two.find(R"(<c:dispBlanksAs val="gap"/>)"), std::string::npos);

  // The %s is only a marker for a text replacement, not a printf format. It sits after the series
  // array, so whatever is inserted must begin with a comma or be empty.
  const char* single = R"({"categories":["a","b"],"series":[{"name":"A","values":[1,2]}]%s})";
  auto with = [&](const char* options) {
    // Each call copies the template first, because replace edits the string in place and the
    // marker must still be there for the next call.
    std::string text = single;
    return rendered(text.replace(text.find("%s"), 2, options));
  };
  // One series needs no legend. Adding a target to the same chart gives it a second entry, and the
  // legend appears.
  EXPECT_EQ(count(with(""), "<c:legend>"), 0u);
  const std::string target = with(R"(,"options":{"target_value":80})");
  EXPECT_EQ(count(target, "<c:legend>"), 1u);
  const std::size_t bars = target.find("<c:barChart>"), lines = target.find("<c:lineChart>");
  // Fatal because a missing line chart gives npos, the largest value, and the order check that
  // follows would then pass. A missing bar chart needs no such guard, since npos is not less than
  // a real position.
  ASSERT_NE(lines, std::string::npos);
  EXPECT_LT(bars, lines);
  const std::string reference = between(target, "<c:lineChart>", "</c:lineChart>");
  // The single data series has index 0, so the reference line takes 1. A repeated index would
  // clash with the data series.
  EXPECT_NE(reference.find(R"(<c:idx val="1"/><c:order val="1"/>)"), std::string::npos);
  EXPECT_NE(reference.find("Sheet1!$C$1"), std::string::npos);
  // The target is written like a further series in the sheet. With the data in column B it gets
  // column C, its name in row 1 and one value per category below, so two categories give rows 2 to
  // 3.
  EXPECT_NE(reference.find("Sheet1!$C$2:$C$3"), std::string::npos);
  EXPECT_NE(reference.find("<c:v>Target</c:v>"), std::string::npos);
  // The line plot refers to the same two axes as the bars, so the target is drawn on the scale of
  // the data.
  EXPECT_NE(reference.find(R"(<c:axId val="111111111"/><c:axId val="222222222"/>)"), std::string::npos);
  // The value axis also mentions this id as the axis it crosses, but in an element with another
  // name, so that mention isn't counted.
  EXPECT_EQ(count(target, R"(<c:axId val="111111111"/>)"), 3u) << "bar plot, line plot and category axis";

  const std::string stacked =
      rendered(R"({"type":"stacked-bar","categories":["a","b"],"series":[{"values":[1,2]},{"values":[3,4]}]})");
  EXPECT_NE(stacked.find(R"(<c:barDir val="bar"/><c:grouping val="stacked"/>)"), std::string::npos);
  // With an overlap of 100 the segments of one category share a single bar. Without it, they would
  // be shifted sideways against each other.
  EXPECT_NE(stacked.find(R"(<c:gapWidth val="150"/><c:overlap val="100"/>)"), std::string::npos);
  // Horizontal bars swap the axis positions: categories go to the left and values to the bottom,
  // the reverse of the column chart above.
  EXPECT_NE(between(stacked, "<c:catAx>", "</c:catAx>").find(R"(<c:axPos val="l"/>)"), std::string::npos);
  EXPECT_NE(between(stacked, "<c:valAx>", "</c:valAx>").find(R"(<c:axPos val="b"/>)"), std::string::npos);

  // The gap is a percentage of the bar's width. A bar width of 0.5 leaves as much space free as it
  // fills, 0.5 / 0.5 = 100%. A width of 0.1 would give 0.9 / 0.1 = 900% and is held at 500, the
  // schema's maximum. A bar gap becomes a negative overlap: 0.25 gives -25, and 3 would give -300
  // but stops at -100.
  struct Gap {
    const char* options;
    const char* element;
  } gaps[] = {{R"("bar_width":0.5)", R"(<c:gapWidth val="100"/><c:overlap val="0"/>)"},
              {R"("bar_width":0.1)", R"(<c:gapWidth val="500"/><c:overlap val="0"/>)"},
              {R"("bar_gap":0.25)", R"(<c:gapWidth val="150"/><c:overlap val="-25"/>)"},
              {R"("categoryGap":0.8,"bar_gap":3)", R"(<c:gapWidth val="80"/><c:overlap val="-100"/>)"}};
  // The joined options are a temporary whose characters stay valid until the full expression ends,
  // and with() has copied them by then.
  for (const auto& g : gaps)
    EXPECT_NE(with((std::string(R"(,"options":{)") + g.options + "}").c_str()).find(g.element), std::string::npos) << g.options;

  // The series name no type of their own, so this pins how a combo chart divides them: the last
  // one, C, becomes the line and the ones before it stay columns.
  const std::string combo = rendered(
      R"({"type":"combo","categories":["a","b"],"series":[{"name":"A","values":[1,2]},{"name":"B","values":[3,4]},{"name":"C","values":[5,6]}]})");
  const std::string combo_bars = between(combo, "<c:barChart>", "</c:barChart>");
  const std::string combo_lines = between(combo, "<c:lineChart>", "</c:lineChart>");
  EXPECT_EQ(count(combo_bars, "<c:ser>"), 2u);
  EXPECT_EQ(count(combo_lines, "<c:ser>"), 1u);
  EXPECT_NE(combo_lines.find("<c:v>C</c:v>"), std::string::npos);
  EXPECT_NE(combo.find(R"(<c:legendPos val="b"/>)"), std::string::npos);
}

TEST(ChartRender, PiesLinesAreasAndLabels) {
  const char* pie = R"({"type":"pie","categories":["a","b"],"series":[{"values":[1,2]}],"options":{%s}})";
  // A pie with labels switched on in the options shows percentages, whether or not show_percentage
  // is given as well. The template is copied per pass because the replacement consumes its marker.
  for (const char* options : {R"("show_data_labels":true)", R"("show_data_labels":true,"show_percentage":true)"}) {
    std::string text = pie;
    const std::string xml = rendered(text.replace(text.find("%s"), 2, options));
    // The four flags are matched as one run, which pins their order as well as their values.
    // Exactly one is on, so a slice shows its share and not its raw value next to it.
    EXPECT_NE(xml.find(R"(<c:showVal val="0"/><c:showCatName val="0"/><c:showSerName val="0"/><c:showPercent val="1"/>)"),
              std::string::npos)
        << options;
  }
  // Here the pie comes as a data table with an encoding, and its labels are switched on by
  // dataLabels. In this form the labels show the value, not the percentage as above.
  const std::string encoded_pie = render_chart(spec(
      R"({"dataLabels":{"show":true},"data":{"cols":["k","v"],"rows":[["a",1],["b",2]]},"series":[{"type":"pie","startAngle":90,"encode":{"category":"k","value":"v"}}]})"));
  EXPECT_NE(encoded_pie.find(R"(<c:showVal val="1"/><c:showCatName val="0"/><c:showSerName val="0"/><c:showPercent val="0"/>)"),
            std::string::npos);
  EXPECT_NE(encoded_pie.find(R"(<c:firstSliceAng val="90"/>)"), std::string::npos);

  // The unit goes into the number format as a quoted literal, so its characters are shown as they
  // are and not read as format codes. The quotes themselves appear as entities in the XML.
  const std::string unit = rendered(R"({"categories":["a","b"],"series":[{"values":[1,2]}],"unit":"万元"})");
  EXPECT_NE(unit.find("<c:formatCode>General &quot;万元&quot;</c:formatCode>"), std::string::npos);

  // The highlighted category b is the second one, so the point override must carry index 1. On a
  // line the highlight is an enlarged round marker, and the expected fill is F59E0B even though
  // the options pass 000000.
  const std::string line = rendered(
      R"({"type":"line","categories":["a","b","c"],"series":[{"values":[1,2,3]}],"options":{"highlight_category":"b","highlight_color":"000000"}})");
  EXPECT_NE(line.find(R"(<c:dPt><c:idx val="1"/><c:marker><c:symbol val="circle"/><c:size val="9"/><c:spPr><a:solidFill><a:srgbClr val="F59E0B"/>)"),
            std::string::npos);

  // Pairs a chart with the way its missing values are drawn: "gap" breaks the line, "zero" drops
  // it to the axis and "span" joins the neighbours. The setting is written even when no value is
  // missing, as the second and fourth charts show.
  struct Blanks {
    const char* chart;
    const char* mode;
  } blanks[] = {// A missing value makes an area chart a line chart, drawn with gaps like any line chart.
                {R"({"type":"area","categories":["a","b","c"],"series":[{"values":[1,null,3]},{"values":[1,2,3]}]})", "gap"},
                {R"({"type":"area","categories":["a","b"],"series":[{"values":[1,2]}]})", "zero"},
                {R"({"type":"line","categories":["a","b","c"],"series":[{"values":[1,null,3]}]})", "gap"},
                {R"({"type":"line","categories":["a","b"],"series":[{"values":[1,2]}],"options":{"nullHandling":"connect"}})", "span"}};
  for (const auto& b : blanks)
    EXPECT_NE(rendered(b.chart).find(fmt::format(R"(<c:dispBlanksAs val="{}"/>)", b.mode)), std::string::npos) << b.chart;

  // A reference line's value label sits at one category away from the data, above or below it.
  const std::string placed = rendered(
      R"({"categories":["a","b","c"],"series":[{"values":[10,50,90]}],"options":{"show_data_labels":true,"target_value":50,"benchmark_value":12}})");
  // The target of 50 is 40 away from both 10 and 90 and equal to the middle value. The first of
  // the two equally distant categories wins, index 0, and since its value 10 lies below the line,
  // the label goes above.
  EXPECT_NE(placed.find(R"(<c:dLbl><c:idx val="0"/><c:dLblPos val="t"/>)"), std::string::npos);
  // The benchmark of 12 is 2, 38 and 78 away from the values, so its label goes to index 2. There
  // the data lies above the line, which puts the label below.
  EXPECT_NE(placed.find(R"(<c:dLbl><c:idx val="2"/><c:dLblPos val="b"/>)"), std::string::npos);
  EXPECT_NE(placed.find("<c:v>Benchmark</c:v>"), std::string::npos);
  EXPECT_NE(placed.find(R"(<a:prstDash val="dash"/>)"), std::string::npos);
  // On horizontal bars the reference lines run vertically, so labels move right or left instead of
  // up or down. The two lines are only 2 apart, close enough for their labels to collide in one
  // category.
  const std::string crowded = rendered(
      R"({"type":"bar","categories":["a","b"],"series":[{"values":[0,100]}],"options":{"show_data_labels":true,"target_value":50,"benchmark_value":52}})");
  // The target of 50 is equally far from 0 and 100, so the first category wins. Its value is
  // smaller than the target, so the label goes to the right.
  EXPECT_NE(crowded.find(R"(<c:dLbl><c:idx val="0"/><c:dLblPos val="r"/>)"), std::string::npos);
  // By distance alone the benchmark of 52 would also choose the first category, 52 away against
  // 48. That place is taken, so it gets the second, where the longer bar sends the label to the
  // left.
  EXPECT_NE(crowded.find(R"(<c:dLbl><c:idx val="1"/><c:dLblPos val="l"/>)"), std::string::npos)
      << "the benchmark label leaves the target's category";
  const std::string quiet = rendered(R"({"categories":["a","b"],"series":[{"values":[1,2]}],"options":{"target_value":1.5}})");
  // Without data labels the reference line gets an explicit deletion of its labels instead of just
  // leaving the element out.
  EXPECT_NE(quiet.find(R"(<c:dLbls><c:delete val="1"/></c:dLbls>)"), std::string::npos);
  // The default name of the target follows the language of the chart. One Chinese category is
  // enough here, although the other one is Latin and there is no title.
  const std::string chinese = rendered(R"({"categories":["一季度","b"],"series":[{"values":[1,2]}],"options":{"target_value":1.5}})");
  EXPECT_NE(chinese.find("<c:v>目标</c:v>"), std::string::npos);
}

TEST(ChartRender, FontsTitlesAxesAndFrame) {
  const char* base = R"({"title":"T","categories":["a","b"],"series":[{"values":[1,2]}]})";
  auto fonts = spec(base);
  // The font setting is a JSON value: a plain string applies to all scripts, while an object sets
  // only the scripts it names.
  fonts.font_family = oxv::Json("Noto Sans");
  const std::string all = render_chart(fonts);
  // Comparing the two counts proves that every typeface in the chart is the given one, without
  // fixing how many there are.
  EXPECT_EQ(count(all, R"(typeface="Noto Sans")"), count(all, "typeface="));
  fonts.font_family = chart_test::json(R"({"ea":"Noto Sans CJK SC"})");
  // The four arguments are fallbacks: Latin and East Asian for the title, then the same pair for
  // the rest. The setting names only the East Asian face, so TL and BL must survive while TE and
  // BE are replaced.
  const std::string ea = pptx_gen::chart::render_chart_with_fonts(fonts, "TL", "TE", "BL", "BE");
  EXPECT_EQ(count(ea, R"(<a:latin typeface="TL"/><a:ea typeface="Noto Sans CJK SC"/>)"), 1u);
  EXPECT_GT(count(ea, R"(<a:latin typeface="BL"/><a:ea typeface="Noto Sans CJK SC"/>)"), 1u);
  // Counts can't be negative, so a sum of zero means that neither fallback appears.
  EXPECT_EQ(count(ea, R"(typeface="TE")") + count(ea, R"(typeface="BE")"), 0u);

  // Sizes are written in hundredths of a point, so 18 becomes 1800. A negative size is held at 0,
  // a number given as text is accepted, and an empty style falls back to 14 points in 111827. The
  // title is bold in each case.
  struct Size {
    const char* style;
    const char* sz;
  } sizes[] = {{R"({"fontSize":18})", R"(sz="1800" b="1")"}, {R"({"fontSize":-3})", R"(sz="0" b="1")"},
               {R"({"fontSize":"12","color":"#00FF00"})", R"(sz="1200" b="1"><a:solidFill><a:srgbClr val="00FF00"/>)"},
               {R"({})", R"(sz="1400" b="1"><a:solidFill><a:srgbClr val="111827"/>)"}};
  for (const auto& s : sizes) {
    auto titled = spec(base);
    titled.title_style = chart_test::json(s.style);
    EXPECT_NE(render_chart(titled).find(s.sz), std::string::npos) << s.style;
  }
  // An empty title and one made only of spaces both count as no title. The flag is then needed,
  // because PowerPoint may otherwise show the name of a single series as an automatic title.
  for (const char* title : {"", "  "}) {
    auto untitled = spec(base);
    untitled.title = title;
    const std::string xml = render_chart(untitled);
    EXPECT_NE(xml.find(R"(<c:autoTitleDeleted val="1"/>)"), std::string::npos);
    EXPECT_EQ(count(xml, "<c:title>"), 0u);
  }

  // The line uses the first value axis and the bars the second, with one category axis shared by
  // both. The first axis is reversed and has no labels, and the second is hidden, so each option
  // can be checked on its own axis.
  const std::string secondary = render_chart(spec(
      R"({"yAxis":[{"reverse":true,"label":false},{"show":false}],"data":{"cols":["k","v","w"],"rows":[["a",1,2],["b",3,4]]},
          "series":[{"type":"line","encode":{"x":"k","y":"v"}},{"type":"bar","yAxisIndex":1,"encode":{"x":"k","y":"w"}}]})"));
  EXPECT_EQ(count(secondary, "<c:valAx>"), 2u);
  EXPECT_EQ(count(secondary, "<c:catAx>"), 1u);
  // The id is part of the opening marker, which picks the second value axis out of the two.
  const std::string third = between(secondary, R"(<c:valAx><c:axId val="888888889"/>)", "</c:valAx>");
  // Fatal because the grid line count further down would also be zero for an empty string.
  ASSERT_FALSE(third.empty()) << secondary;
  EXPECT_NE(third.find(R"(<c:axPos val="r"/>)"), std::string::npos);
  // Crossing at the maximum places this axis at the far end of the category axis, opposite the
  // first one.
  EXPECT_NE(third.find(R"(<c:crosses val="max"/>)"), std::string::npos);
  // A hidden axis is still written and only marked as deleted, because the bar plot refers to its
  // id.
  EXPECT_NE(third.find(R"(<c:delete val="1"/>)"), std::string::npos);
  EXPECT_EQ(count(third, "majorGridlines"), 0u);
  const std::string first_value = between(secondary, R"(<c:valAx><c:axId val="888888888"/>)", "</c:valAx>");
  // Reversing an axis swaps its orientation, and switching its labels off affects only the tick
  // labels. The axis itself stays.
  EXPECT_NE(first_value.find(R"(<c:orientation val="maxMin"/>)"), std::string::npos);
  EXPECT_NE(first_value.find(R"(<c:tickLblPos val="none"/>)"), std::string::npos);
  EXPECT_NE(secondary.find(R"(<c:axId val="777777777"/><c:axId val="888888889"/></c:barChart>)"), std::string::npos);

  // The same with a column chart's ids: one bar series on value axis 1 of two.
  const std::string bars = render_chart(spec(
      R"({"yAxis":[{},{}],"data":{"cols":["k","v"],"rows":[["a",1]]},"series":[{"type":"column","yAxisIndex":1,"encode":{"x":"k","y":"v"}}]})"));
  // The id comes from the axis index and not from the number of axes in use: index 1 gives
  // 222222222 + 1, though no series uses index 0.
  EXPECT_NE(bars.find(R"(<c:valAx><c:axId val="222222223"/>)"), std::string::npos);

  auto framed = spec(base);
  framed.frame_fill = pptx_gen::Color::from_hex("FAFAFA");
  const std::string frame = render_chart(framed);
  // The needle spans the end of the chart and the start of the workbook reference, because the
  // schema allows the frame's shape properties only between them. With a fill but no border given,
  // the outline defaults to 12700 EMU, which is one point, solid and in CBD5E1.
  EXPECT_NE(frame.find("</c:chart>\n<c:spPr><a:solidFill><a:srgbClr val=\"FAFAFA\"/></a:solidFill><a:ln w=\"12700\"><a:solidFill><a:srgbClr val=\"CBD5E1\"/></a:solidFill><a:prstDash val=\"solid\"/></a:ln></c:spPr>\n<c:externalData"),
            std::string::npos);
  // Without a fill or border nothing may stand between the two elements, so a plain chart gets no
  // frame by default.
  EXPECT_EQ(count(render_chart(spec(base)), "</c:chart>\n<c:externalData"), 1u);
}

TEST(ChartRender, CandlesticksAndWaterfalls) {
  // The marker sits inside the encoding, so the same chart can be built with and without an
  // opening value. The inserted text brings its own trailing comma.
  const char* ohlc = R"({"data":{"cols":["d","o","h","l","c"],"rows":[["m",2,5,1,3]]},"series":[{"type":"stock","upBars":{"fill":"00FF00"},"encode":{"x":"d",%s"high":"h","low":"l","close":"c"}}]})";
  std::string four_text = ohlc, three_text = ohlc;
  const std::string four = render_chart(spec(four_text.replace(four_text.find("%s"), 2, R"("open":"o",)")));
  EXPECT_EQ(count(four, "<c:stockChart>"), 1u);
  // Each of open, high, low and close becomes a series of its own, joined by a single set of
  // high-low lines. Only the rising colour is given, so the falling one must be the default.
  EXPECT_EQ(count(four, "<c:ser>"), 4u);
  EXPECT_EQ(count(four, "<c:hiLowLines>"), 1u);
  EXPECT_NE(four.find(R"(<c:upBars><c:spPr><a:solidFill><a:srgbClr val="00FF00"/>)"), std::string::npos);
  EXPECT_NE(four.find(R"(<c:downBars><c:spPr><a:solidFill><a:srgbClr val="DC2626"/>)"), std::string::npos);
  // Without an opening value three series remain. The up and down bars must go too, since they are
  // drawn between open and close.
  const std::string three = render_chart(spec(three_text.replace(three_text.find("%s"), 2, "")));
  EXPECT_EQ(count(three, "<c:ser>"), 3u);
  EXPECT_EQ(count(three, "<c:upDownBars>"), 0u);

  // The running total is 10 and then 6, so the bar for b floats between 6 and 10. It is drawn as a
  // stacked column on an unfilled base, which is why the plot needs the stacked grouping and full
  // overlap.
  const std::string waterfall = render_chart(spec(
      R"({"data":{"cols":["k","v"],"rows":[["a",10],["b",-4]]},"series":[{"type":"waterfall","dataLabels":{"show":true},"encode":{"x":"k","y":"v"}}]})"));
  EXPECT_NE(waterfall.find(R"(<c:grouping val="stacked"/>)"), std::string::npos);
  EXPECT_NE(waterfall.find(R"(<c:spPr><a:noFill/><a:ln><a:noFill/></a:ln></c:spPr>)"), std::string::npos);
  EXPECT_EQ(count(waterfall, "<c:dPt>"), 2u) << "the visible bars carry the point colours, the base none";
  // Only one series may carry labels. Labels on the invisible base would show numbers that aren't
  // in the data.
  EXPECT_EQ(count(waterfall, "<c:dLbls>"), 1u);
  EXPECT_NE(waterfall.find(R"(<c:gapWidth val="150"/><c:overlap val="100"/>)"), std::string::npos);
}

TEST(ChartRender, HostileTextsStayWellFormed) {
  // A vertical tab is not allowed in XML 1.0, not even as a character reference, so escaping can't
  // help and it has to be dropped.
  const std::string vt = "\x0b";
  // The control characters are written as JSON escapes, so they pass through the parser and reach
  // the renderer as real characters. Markup characters and quotes appear in the title, categories,
  // series name, number format and unit, which end up in different places of the XML.
  auto s = spec(R"({"title":"Q1 <&> \"quoted\" 'x' 中文)" + std::string("\\u000b") + R"(","categories":["a<b","c&d","\u0001e"],
    "series":[{"name":"\"s\"","values":[1e300,-2.5e-7]}],"options":{"number_format":"0.0 \"<x>\"","unit":"&"}})");
  s.font_family = chart_test::json(R"({"latin":"A&B <Sans>","ea":"\u000bHei"})");
  const std::string xml = render_chart(s);
  expect_sound(xml, "hostile");
  // The Latin words and the Han ones are runs of their own.
  EXPECT_NE(xml.find("<a:t>Q1 &lt;&amp;&gt; &quot;quoted&quot; &apos;x&apos; </a:t>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<a:t>中文</a:t>"), std::string::npos);
  // The largest value is written out in full, a 1 followed by 300 zeros, and the smallest keeps
  // its digits after the point. Neither may use exponent notation.
  EXPECT_NE(xml.find("<c:v>1" + std::string(300, '0') + "</c:v>"), std::string::npos);
  EXPECT_NE(xml.find("<c:v>-0.00000025</c:v>"), std::string::npos);
  EXPECT_EQ(xml.find("e+"), std::string::npos);
  EXPECT_EQ(xml.find(vt), std::string::npos);
  // A font name is written into an attribute, so its ampersand and angle brackets must be escaped
  // like any other text.
  EXPECT_NE(xml.find(R"(typeface="A&amp;B &lt;Sans&gt;")"), std::string::npos);
}

// The texts of a chart whose words are right to left: its title in its language with the script's
// complex-script face, its axis labels, data labels, reference-line label and legend with that face, the
// language and the paragraph's direction; the script is judged from the title, categories and series
// names together. Latin and Chinese charts carry none of it.
TEST(ChartRender, RightToLeftChartsCarryTheirScript) {
  // One chart with what its texts must carry. The language decides which set of checks runs on the
  // labels, while the title has its own expectation, because it can be in another script than the
  // data.
  struct Case {
    std::string name;
    std::string json;
    std::string lang;     // of the text properties; "" for a chart written as before
    std::string face;     // complex-script face of the text properties
    std::string title;    // the title's paragraph and run, up to its fill
  } cases[] = {
      {"arabic column with labels",
       R"({"type":"column","title":"مبيعات الشركة السنوية","categories":["دبي","الرياض","القاهرة"],"series":[{"name":"المبيعات","values":[12,15,9]},{"name":"الأرباح","values":[4,6,3]}],"options":{"show_data_labels":true}})",
       "ar-SA", "Noto Sans Arabic", R"(<a:p><a:pPr rtl="1"/><a:r><a:rPr lang="ar-SA" sz="1400" b="1">)"},
      {"hebrew pie with category labels",
       R"({"type":"pie","title":"נתח המכירות","categories":["צפון","דרום","מרכז"],"series":[{"name":"מכירות","values":[5,3,2]}],"options":{"show_data_labels":true,"show_category_name":true}})",
       "he-IL", "Noto Sans Hebrew", R"(<a:p><a:pPr rtl="1"/><a:r><a:rPr lang="he-IL" sz="1400" b="1">)"},
      {"persian line with a target",
       R"({"type":"line","title":"گزارش فروش سالانه","categories":["بهار","تابستان","پاییز"],"series":[{"name":"فروش","values":[3,5,4]}],"options":{"target_value":6,"show_data_labels":true}})",
       "fa-IR", "Noto Sans Arabic", R"(<a:p><a:pPr rtl="1"/><a:r><a:rPr lang="fa-IR" sz="1400" b="1">)"},
      // The categories and series names outweigh the title: the labels are Arabic, the title stays English.
      {"english title over arabic data",
       R"({"type":"bar","title":"Sales","categories":["دبي","الرياض","القاهرة"],"series":[{"name":"المبيعات","values":[1,2,3]}]})",
       "ar-SA", "Noto Sans Arabic", R"(<a:p><a:r><a:rPr lang="en-US" sz="1400" b="1">)"},
      {"english", chart_test::native_samples().front().json, "", "", R"(<a:p><a:r><a:rPr lang="en-US" sz="1400" b="1">)"},
      {"chinese with labels",
       R"({"type":"pie","title":"季度收入","categories":["一季度","二季度"],"series":[{"name":"收入","values":[1,2]}],"options":{"show_data_labels":true,"show_category_name":true}})",
       "", "", R"(<a:p><a:r><a:rPr lang="zh-CN" sz="1400" b="1">)"},
      // A chart quoting a Hebrew name among English words stays left to right.
      {"english quoting hebrew",
       R"j({"type":"column","title":"Visits by city","categories":["Tel Aviv (תל אביב)","Haifa","Eilat"],"series":[{"name":"Visits","values":[1,2,3]}]})j",
       "", "", R"(<a:p><a:r><a:rPr lang="en-US" sz="1400" b="1">)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = rendered(c.json);
    expect_sound(xml, c.name);
    EXPECT_NE(xml.find(c.title), std::string::npos) << between(xml, "<c:title>", "</c:title>");
    std::vector<std::string> props;
    // Moving on by one character is enough to leave the block just found, so each one is collected
    // once, starting at its own position.
    for (std::size_t at = xml.find("<c:txPr>"); at != std::string::npos; at = xml.find("<c:txPr>", at + 1))
      props.push_back(between(xml, "<c:txPr>", "</c:txPr>", at));
    // Guards the loop that follows, which would check nothing if no text properties were found.
    EXPECT_GE(props.size(), 2u) << xml;
    for (const auto& p : props) {
      // The size must follow directly after the start of the default run properties, so a language
      // or direction added to a left-to-right chart breaks the match.
      if (c.lang.empty()) {
        EXPECT_NE(p.find("<a:pPr><a:defRPr sz="), std::string::npos) << p;
        EXPECT_NE(p.find(R"(<a:endParaRPr lang="zh-CN")"), std::string::npos) << p;
        EXPECT_EQ(p.find("<a:cs "), std::string::npos) << p;
      } else {
        // Direction, language and face are checked on every block, so a single label, legend or
        // axis that misses them is reported with its own XML.
        EXPECT_NE(p.find(fmt::format(R"(<a:pPr rtl="1"><a:defRPr lang="{}" sz=)", c.lang)), std::string::npos) << p;
        EXPECT_NE(p.find(fmt::format(R"(<a:cs typeface="{}"/></a:defRPr>)", c.face)), std::string::npos) << p;
        EXPECT_NE(p.find(fmt::format(R"(<a:endParaRPr lang="{}")", c.lang)), std::string::npos) << p;
      }
    }
    const std::string title = between(xml, "<c:title>", "</c:title>");
    // A title has the complex-script face exactly when it runs right to left. This is checked
    // against the title itself and not the chart's language, since the English title over Arabic
    // data has neither.
    EXPECT_EQ(title.find("<a:cs ") != std::string::npos, title.find(R"(rtl="1")") != std::string::npos) << title;
    // The loop above saw only the text properties. This covers the rest of the XML too, including
    // the title.
    if (c.lang.empty()) {
      EXPECT_EQ(xml.find("rtl="), std::string::npos);
      EXPECT_EQ(xml.find("<a:cs "), std::string::npos);
    }
  }

  // Axis titles: a right-to-left one gets its direction, language and face; a Latin one is written as before.
  auto axes = spec(cases[0].json);
  // The chart is the first case, so its data is Arabic. One axis title is Arabic and the other
  // Latin, which shows that each title is judged by its own text and not by the chart as a whole.
  axes.x_axes = pptx_gen::chart::one_or_many(chart_test::json(R"({"title":"الربع"})"));
  axes.y_axes = pptx_gen::chart::one_or_many(chart_test::json(R"({"title":"USD"})"));
  const std::string titled = render_chart(axes);
  expect_sound(titled, "axis titles");
  EXPECT_NE(titled.find(R"(<a:p><a:pPr rtl="1"/><a:r><a:rPr lang="ar-SA" sz="1200"><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/><a:cs typeface="Noto Sans Arabic"/></a:rPr><a:t>الربع</a:t>)"),
            std::string::npos) << titled;
  // The run has no language and no complex-script face, even though the chart around it is right
  // to left.
  EXPECT_NE(titled.find(R"(<a:p><a:r><a:rPr sz="1200"><a:latin typeface="Arial"/><a:ea typeface="PingFang SC"/></a:rPr><a:t>USD</a:t>)"),
            std::string::npos) << titled;
}

}  // namespace
