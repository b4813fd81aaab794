// Heatmaps, treemaps, sunbursts and sankey diagrams drawn as one group of named shapes: ids, names,
// colours, layout rules and refusals.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../pptx_test_slides.h"
#include "chart_test_support.h"
#include "common/text.h"
#include "pptx_gen/chart/shape_chart.h"

namespace {

using chart_test::count;
using pptx_gen::chart::render_shape_chart;

// Measured in EMU, 914400 to the inch, so the numbers stand for 1, 1, 10 and 5 inches.
const pptx_gen::Rect kFrame{914400, 914400, 9144000, 4572000};

// The expectation is non-fatal because a fatal one can't be used in a function that returns a
// value. After a refusal the caller gets an empty string and its own checks fail as well.
std::string shapes(std::string_view chart, uint32_t id = 7) {
  auto xml = render_shape_chart(chart_test::spec(chart), id, kFrame, "Arial", "PingFang SC");
  EXPECT_TRUE(xml) << (xml ? "" : xml.error());
  return xml ? *xml : "";
}

// The shapes wrapped into a shape tree, read back by our XML reader.
pptx_test::SlideFacts facts_of(const std::string& group) {
  // The group is only a fragment, so the wrapper gives it a root element that declares the
  // prefixes a and p.
  return pptx_test::read_slide(
      R"(<p:spTree xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)" +
      group + "</p:spTree>");
}

// The x offsets of the shapes with this name, in document order.
std::vector<int64_t> offsets_x(const std::string& xml, const std::string& name) {
  std::vector<int64_t> out;
  // The lazy match over any character, line breaks included, stops at the first offset after the
  // name, which belongs to that shape. The name goes into the pattern unescaped, so it must not
  // contain regex characters.
  const std::regex pattern("name=\"" + name + "\"[\\s\\S]*?<a:off x=\"(-?[0-9]+)\"");
  for (std::sregex_iterator it(xml.begin(), xml.end(), pattern), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
  return out;
}

TEST(ChartShapes, EveryKindIsOneNamedGroup) {
  for (const auto& sample : chart_test::shape_samples()) {
    const std::string xml = shapes(sample.json, 7);
    const auto facts = facts_of(xml);
    // Fatal, as is the size check below, because the checks that follow index into the lists read
    // from the XML.
    ASSERT_TRUE(facts.well_formed) << sample.name << ": " << facts.error;
    EXPECT_TRUE(facts.duplicate_ids().empty()) << sample.name;
    ASSERT_GT(facts.ids.size(), 2u);
    EXPECT_EQ(facts.ids[0], 7u);
    EXPECT_EQ(facts.names[0], "OXVANTIS_CHART_NATIVE_SHAPES_" + oxv::text::ascii_upper(sample.name));
    // The group keeps the id it was given, and the shapes inside start at 1000000 + 200000 * 7 =
    // 2400000. Chart 8 would start at 2600000, so each id has a block of 200000 for its shapes.
    EXPECT_EQ(facts.ids[1], 1000000u + 200000u * 7u) << sample.name;
    // The inner ids run on without a gap in document order.
    for (std::size_t i = 1; i < facts.ids.size(); ++i) EXPECT_EQ(facts.ids[i], facts.ids[1] + i - 1) << sample.name;
    EXPECT_TRUE(facts.has_text(sample.texts[0])) << sample.name << ": the title";
    EXPECT_NE(xml.find(R"(descr="rendering=native_shapes; Zive export uses raster fallback")"), std::string::npos);
  }
  // The last usable id keeps the inner ids within 32 bits.
  const std::string heatmap = chart_test::shape_samples()[0].json;
  // Id 21469 gives 1000000 + 200000 * 21469 = 4294800000, still below the 32-bit limit of
  // 4294967295. One more would start at 4295000000, so 21470 has to be refused instead of wrapping
  // round.
  auto last = render_shape_chart(chart_test::spec(heatmap), 21469, kFrame, "Arial", "PingFang SC");
  ASSERT_TRUE(last) << last.error();
  EXPECT_NE(last->find(R"(id="4294800000")"), std::string::npos);
  auto beyond = render_shape_chart(chart_test::spec(heatmap), 21470, kFrame, "Arial", "PingFang SC");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "shape chart ID range exhausted");
  // A default spec holds no shape data, which must come back as an error and not as an empty
  // group.
  auto missing = render_shape_chart(pptx_gen::chart::ChartSpec{}, 1, kFrame, "Arial", "PingFang SC");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "controlled chart data missing");
}

TEST(ChartShapes, HeatmapScaleAndColourBar) {
  // Both cells hold 4, so the smallest and largest values are equal and there is no range to scale
  // by.
  const char* equal = R"({"data":{"cols":["x","y","v"],"rows":[["a","r",4],["b","r",4]]},"series":[{"type":"heatmap",%s"encode":{"x":"x","y":"y","value":"v"}}]})";
  auto with = [&](const char* members) {
    std::string text = equal;
    return shapes(text.replace(text.find("%s"), 2, members));
  };
  const std::string flat = with("");
  // Equal values sit at the middle of the default scale EFF6FF -> 245BDB.
  EXPECT_EQ(count(flat, R"(name="OXVANTIS_HEATMAP_CELL")"), 2u);
  // The middle is taken per channel and rounded up: EF and 24 give 8A, F6 and 5B give A9, FF and
  // DB give ED. The exact count also means that none of the 24 steps of the colour bar has this
  // colour.
  EXPECT_EQ(count(flat, R"(<a:srgbClr val="8AA9ED"/>)"), 2u);
  EXPECT_EQ(count(flat, R"(name="OXVANTIS_HEATMAP_COLORBAR")"), 24u);
  const std::string barless = with(R"("colorbar":false,)");
  EXPECT_EQ(count(barless, R"(name="OXVANTIS_HEATMAP_COLORBAR")"), 0u);
  // Compares the left edge of the second cell, which moves right as the columns widen.
  EXPECT_GT(offsets_x(barless, "OXVANTIS_HEATMAP_CELL")[1], offsets_x(flat, "OXVANTIS_HEATMAP_CELL")[1])
      << "without the bar the grid is wider";
}

TEST(ChartShapes, HierarchiesAndLevels) {
  const char* tree = R"({"data":{"cols":["n","p","v"],"rows":[["root",null,0],["a","root",3],["b","root",1],["empty",null,0]]},"series":[{"type":"%s",%s"encode":{"category":"n","parent":"p","value":"v"}}]})";
  auto with = [&](const char* type, const char* members) {
    std::string text = tree;
    // The type has to be replaced first, because each replacement takes the first marker left in
    // the text.
    text.replace(text.find("%s"), 2, type);
    return shapes(text.replace(text.find("%s"), 2, members));
  };
  // A parent without a value takes its children's; an empty leaf is skipped.
  const std::string treemap = with("treemap", "");
  // The three nodes are root, a and b. The root's own value is 0, so its label shows 3 + 1 = 4.
  EXPECT_EQ(count(treemap, R"(name="OXVANTIS_TREEMAP_NODE")"), 3u);
  EXPECT_NE(treemap.find("<a:t>root · 4</a:t>"), std::string::npos);
  // With one level only the root is drawn, and the same holds for the sunburst below.
  EXPECT_EQ(count(with("treemap", R"("levels":1,)"), R"(name="OXVANTIS_TREEMAP_NODE")"), 1u);
  const std::string sunburst = with("sunburst", "");
  EXPECT_EQ(count(sunburst, R"(name="OXVANTIS_CHART_REGION")"), 3u);
  EXPECT_NE(sunburst.find(R"(descr="a: 3")"), std::string::npos);
  EXPECT_EQ(count(with("sunburst", R"("levels":1,)"), R"(name="OXVANTIS_CHART_REGION")"), 1u);
}

TEST(ChartShapes, SankeyLayersAndRefusals) {
  // a -> b -> c, and a -> s where s is a sink in the middle; z -> c is a second source.
  const char* graph = R"({"data":{"cols":["s","t","f"],"rows":[["a","b",2],["b","c",2],["a","s",1],["z","c",1]]},"series":[{"type":"sankey",%s"encode":{"source":"s","target":"t","flow":"f"}}]})";
  auto with = [&](const char* members) {
    std::string text = graph;
    return shapes(text.replace(text.find("%s"), 2, members));
  };
  // Passes in first-appearance order place a, b, s, z and then c (whose source z came after it).
  const auto left = offsets_x(with(R"("nodeAlign":"left",)"), "OXVANTIS_SANKEY_NODE");
  const auto justify = offsets_x(with(""), "OXVANTIS_SANKEY_NODE");
  const auto right = offsets_x(with(R"("nodeAlign":"right",)"), "OXVANTIS_SANKEY_NODE");
  // Fatal because the nodes are read by index from here on: 0 is a, 1 is b, 2 is s, 3 is z and 4
  // is c.
  ASSERT_EQ(left.size(), 5u);
  ASSERT_EQ(justify.size(), 5u);
  ASSERT_EQ(right.size(), 5u);
  EXPECT_EQ(left[2], left[1]) << "left keeps the sink s beside b";
  EXPECT_LT(left[2], left[4]);
  EXPECT_EQ(justify[2], justify[4]) << "justify moves the sink s to the last column";
  EXPECT_EQ(justify[3], justify[0]) << "justify keeps the source z in the first column";
  // The node z feeds only c in the third column, so it moves to the second, where b stands. The
  // sink s goes to the last column, as with justify.
  EXPECT_EQ(right[3], right[1]) << "right moves the source z next to c";
  EXPECT_EQ(right[2], right[4]);
  const std::string drawn = with("");
  EXPECT_NE(drawn.find(R"(descr="a → b: 2")"), std::string::npos);
  EXPECT_NE(drawn.find("<a:pPr algn=\"l\"/><a:r><a:rPr lang=\"en-US\" altLang=\"en-US\" sz=\"800\" spc=\"0\"><a:solidFill><a:srgbClr val=\"1F2937\"/></a:solidFill><a:latin typeface=\"Arial\"/><a:ea typeface=\"PingFang SC\"/></a:rPr><a:t>c</a:t>"),
            std::string::npos)
      << "a last-column label is left-aligned";

  auto zero = render_shape_chart(chart_test::spec(R"({"data":{"cols":["s","t","f"],"rows":[["a","b",0]]},"series":[{"type":"sankey","encode":{"source":"s","target":"t","flow":"f"}}]})"),
                                 1, kFrame, "Arial", "PingFang SC");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "sankey must contain positive flow");
  // The alignment is written straight into the parsed data, so it is the renderer's own check that
  // has to refuse it.
  auto spec = chart_test::spec(R"({"data":{"cols":["s","t","f"],"rows":[["a","b",1]]},"series":[{"type":"sankey","encode":{"source":"s","target":"t","flow":"f"}}]})");
  std::get<pptx_gen::chart::SankeyData>(spec.shape_data).node_align = "center";
  auto align = render_shape_chart(spec, 1, kFrame, "Arial", "PingFang SC");
  ASSERT_FALSE(align);
  EXPECT_EQ(align.error(), "nodeAlign must be left/right/justify");
  // The new link closes the loop a to b to a. The alignment is still invalid at this point, yet
  // the cycle is reported, so the graph is checked before the alignment.
  std::get<pptx_gen::chart::SankeyData>(spec.shape_data).links.push_back({"b", "a", 1});
  auto cycle = render_shape_chart(spec, 1, kFrame, "Arial", "PingFang SC");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "CyclicGraphError: sankey requires a DAG");
}

}  // namespace
