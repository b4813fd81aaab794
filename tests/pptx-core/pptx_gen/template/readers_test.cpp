/*
 * Feeds short XML strings to the template readers and checks the values, byte spans or errors they
 * give back, with no package on disk. The span readers return positions in the input, which the
 * tests cut out again with of() or pass on, as when a shape's offset selects the groups around it.
 * Geometry builds on this: frames go through group transforms, insets and table grids to become
 * text boxes. Many cases pin down which bad input yields nothing, a default or a named error. The
 * tests share no state and can run in any order.
 */
#include "pptx_gen/template/readers.h"

#include <gtest/gtest.h>

#include "pptx_gen/template/package_parts.h"

namespace {

using namespace pptx_gen::tmpl;

TEST(TemplateReaders, FramesBoundsAndRunTexts) {
  EXPECT_EQ(shape_frame(R"(<p:sp><p:spPr><a:xfrm><a:off x="10" y="20"/><a:ext cx="30" cy="40"/></a:xfrm></p:spPr></p:sp>)"),
            (Frame{10, 20, 30, 40}));
  // A graphic frame keeps its transform in p:xfrm.
  EXPECT_EQ(shape_frame(R"(<p:graphicFrame><p:xfrm><a:off x="1" y="2"/><a:ext cx="3" cy="4"/></p:xfrm></p:graphicFrame>)"),
            (Frame{1, 2, 3, 4}));
  // A transform without an extent, or with a number that does not parse, gives no frame at all
  // rather than one padded with zeros.
  EXPECT_FALSE(shape_frame(R"(<p:sp><a:xfrm><a:off x="1" y="2"/></a:xfrm></p:sp>)"));
  EXPECT_FALSE(shape_frame(R"(<p:sp><a:xfrm><a:off x="1" y="2"/><a:ext cx="x" cy="4"/></a:xfrm></p:sp>)"));
  // The two extra arguments shift the position only: 10 + 5 = 15 and 20 + 6 = 26, while width and
  // height stay.
  auto bounds = shape_bounds(R"(<a:xfrm><a:off x="10" y="20"/><a:ext cx="30" cy="40"/></a:xfrm>)", 5, 6);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->dump(), R"({"x":15,"y":26,"w":30,"h":40,"unit":"emu"})");

  // Each run is trimmed, empty ones are dropped and the rest are joined by a newline. Entities
  // stay escaped here, unlike in the attribute reader below. The a:tab and a:tbl tags are there
  // because they share the prefix of a:t and must not be taken for text.
  EXPECT_EQ(joined_run_texts("<a:p><a:r><a:t> A &amp; B </a:t></a:r><a:tab/><a:r><a:t></a:t></a:r><a:tbl/>"
                             "<a:r><a:t xml:space=\"preserve\">C</a:t></a:r></a:p>"),
            "A &amp; B\nC");
  EXPECT_EQ(first_element_attribute(R"(<p:cNvPr id="2" name="A &amp; B"/>)", "p:cNvPr", "name"), "A & B");
  EXPECT_FALSE(first_element_attribute(R"(<p:cNvPr id="2"/>)", "p:cNvPr", "name"));
}

TEST(TemplateReaders, ChartPointsNumbersAndNames) {
  // The declared count sets the length and each idx sets the slot, so missing points stay as empty
  // strings and later values keep their position.
  const auto points = chart_point_values(R"(<c:ptCount val="4"/><c:pt idx="0"><c:v>1</c:v></c:pt><c:pt idx="3"><c:v>4</c:v></c:pt>)");
  EXPECT_EQ(points, (std::vector<std::string>{"1", "", "", "4"}));
  // An index far beyond any real chart is not allowed to claim memory.
  EXPECT_TRUE(chart_point_values(R"(<c:pt idx="99999999999"><c:v>1</c:v></c:pt>)").empty());
  // A value that does not parse is left out, not replaced by zero, so the result can be shorter
  // than the number of tags.
  EXPECT_EQ(attribute_numbers(R"(<a:gridCol w="100"/><a:gridCol w="x"/><a:gridCol w="2.5"/>)", "<a:gridCol", "w"),
            (std::vector<double>{100, 2.5}));
  EXPECT_EQ(child_tag_number(R"(<a:chOff x="7" y="-3"/>)", "a:chOff", "y"), -3);
  EXPECT_EQ(child_tag_number(R"(<a:chOff x="7"/>)", "a:chOff", "y"), 0);

  // The number must sit directly between "slide" and ".xml" at the end of the name. A
  // relationships part carries a digit too but is not a slide.
  struct Case { const char* part; std::optional<uint32_t> number; } cases[] = {
      {"ppt/slides/slide12.xml", 12}, {"ppt/slides/slide.xml", std::nullopt},
      {"ppt/slides/_rels/slide3.xml.rels", std::nullopt}, {"slide7.xml", 7}};
  for (const auto& c : cases) EXPECT_EQ(slide_number_of_part(c.part), c.number) << c.part;
  EXPECT_EQ(rels_part_name("ppt/slides/slide3.xml"), "ppt/slides/_rels/slide3.xml.rels");
  // Without a folder there is nowhere to put the _rels segment, so no name is made.
  EXPECT_FALSE(rels_part_name("slide3.xml"));
  EXPECT_EQ(file_name_of("ppt/media/a.png"), "a.png");
  // The offset counts hex digits, not bytes: from 2 it reads "29". From 5 just one digit is left,
  // so there is no byte.
  EXPECT_EQ(hex_byte_at("1E293B", 2), 0x29);
  EXPECT_FALSE(hex_byte_at("1E293B", 5));
}

TEST(TemplateReaders, StartTagsElementsAndNesting) {
  // The names p:spTree and p:spPr both begin with p:sp, so the search must compare the whole tag
  // name.
  const std::string tree = "<p:spTree><p:spPr/><p:sp><a:t>1</a:t></p:sp><p:sp id=\"x\"/></p:spTree>";
  EXPECT_EQ(find_start_tag(tree, 0, "p:sp"), tree.find("<p:sp>"));
  // Nesting is counted: the first end tag, at 11, closes the inner element, and the result 23 is
  // one past the outer end tag. Stopping at the first end tag would give 17.
  EXPECT_EQ(find_element_end("<a:p><a:p>x</a:p></a:p>tail", 0, "a:p", "</a:p>"), 23u);
  // Elements are counted from 1, so 0 is as invalid as a number past the last one.
  EXPECT_EQ(nth_element("<a:b>1</a:b><a:b>2</a:b>", "a:b", 2), "<a:b>2</a:b>");
  EXPECT_FALSE(nth_element("<a:b>1</a:b>", "a:b", 0));
  EXPECT_FALSE(nth_element("<a:b>1</a:b>", "a:b", 2));
  // A self-closing element has no span, but its attributes still read.
  EXPECT_FALSE(nth_element(R"(<a:p><a:pPr algn="ctr"/></a:p>)", "a:pPr", 1));
  EXPECT_EQ(first_element_attribute(R"(<a:p><a:pPr algn="ctr"/></a:p>)", "a:pPr", "algn"), "ctr");

  const std::string slide = "<p:spTree><p:pic>P1</p:pic><p:sp>S</p:sp><p:pic>P2</p:pic></p:spTree>";
  // Shapes are grouped by kind, not in document order: the p:sp comes first although a picture
  // precedes it. An index in this list therefore says nothing about stacking order.
  auto shapes = shape_elements(slide);
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].of(slide), "<p:sp>S</p:sp>");
  EXPECT_EQ(shapes[1].of(slide), "<p:pic>P1</p:pic>");
  EXPECT_TRUE(shape_elements("<p:sp/>").empty());
  // Shapes before the tree and past its end are not read, group members are, and a shape whose end tag
  // lies past the tree's end ends the search for its opener.
  const std::string grouped = R"(<p:sp>pre</p:sp><p:spTree><p:grpSp><p:sp id="1">A</p:sp><p:pic>B</p:pic></p:grpSp>)"
                              R"(<p:sp>C</p:sp><p:graphicFrame x="1">G</p:graphicFrame><p:sp>D</p:spTree><p:sp>E</p:sp>)";
  // Within one kind, openers without attributes come before those with them, so C precedes A. The
  // views point into the string above, which has to outlive them.
  std::vector<std::string_view> found;
  for (const Span& span : shape_elements(grouped)) found.push_back(span.of(grouped));
  EXPECT_EQ(found, (std::vector<std::string_view>{"<p:sp>C</p:sp>", R"(<p:sp id="1">A</p:sp>)", "<p:pic>B</p:pic>",
                                                  R"(<p:graphicFrame x="1">G</p:graphicFrame>)"}));

  // Nested elements are reported too, the outer one first. Its range runs from 0 to 23, past the 7
  // + 8 + 8 characters of its three tags.
  auto ranges = element_ranges("<a:tbl><a:tbl/></a:tbl><a:r><a:rPr/><a:t>x</a:t></a:r>", "a:tbl");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0], (Span{0, 23}));
  // An a:rPr tag is not an a:r, neither inside the run nor after it.
  auto runs = element_ranges("<a:r><a:rPr/><a:t>x</a:t></a:r><a:rPr/>", "a:r");
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs, (std::vector<Span>{{0, 31}}));
  // An unclosed element, a stray end tag and a mismatched one share one error code, while broken
  // syntax such as an unquoted attribute reports a parser error.
  for (const char* bad : {"<a:r>", "</a:r>", "<a:r></a:t>"}) {
    EXPECT_EQ(element_ranges(bad, "a:r").error(), "template_contrast_xml_unbalanced") << bad;
  }
  EXPECT_TRUE(element_ranges("<a:r a=1/>", "a:r").error().starts_with("xml error"));
}

TEST(TemplateReaders, AttributesAndSpans) {
  EXPECT_EQ(int_attribute(R"(<a:x v="12")", "v", 5), 12);
  // A leading space makes the number invalid, and the fallback 5 is returned.
  EXPECT_EQ(int_attribute(R"(<a:x v=" 12")", "v", 5), 5);
  // Missing and invalid differ: an absent attribute reads as 0, but a negative one gives no value.
  // A plus sign is accepted.
  EXPECT_EQ(u32_attribute(R"(<a:x)", "v"), 0u);
  EXPECT_EQ(u32_attribute(R"(<a:x v="+7")", "v"), 7u);
  EXPECT_FALSE(u32_attribute(R"(<a:x v="-7")", "v"));
  // Absence means false, yet an unknown word is kept apart as Invalid so that the caller can tell
  // it from a stated false.
  struct Case { const char* tag; BoolAttr value; } bools[] = {
      {"<a:x", BoolAttr::False}, {R"(<a:x flipH="0")", BoolAttr::False}, {R"(<a:x flipH="true")", BoolAttr::True},
      {R"(<a:x flipH="1")", BoolAttr::True}, {R"(<a:x flipH="on")", BoolAttr::Invalid}};
  for (const auto& c : bools) EXPECT_EQ(bool_attr(c.tag, "flipH"), c.value) << c.tag;
  // A negative margin is clamped to 0, whereas an unreadable one or a missing tag falls back to
  // the default.
  EXPECT_EQ(margin_attr(std::string_view(R"(<a:tcPr marL="-5")"), "marL", 91440), 0);
  EXPECT_EQ(margin_attr(std::string_view(R"(<a:tcPr marL="x")"), "marL", 91440), 91440);
  EXPECT_EQ(margin_attr(std::nullopt, "marL", 91440), 91440);
  // The span is clamped between 1 and the limit passed in: 0 becomes 1, and 5 becomes 3.
  EXPECT_EQ(span_attr(R"(<a:tc gridSpan="0")", "gridSpan", 3), 1);
  EXPECT_EQ(span_attr(R"(<a:tc gridSpan="5")", "gridSpan", 3), 3);
  EXPECT_EQ(numeric_id_attr(R"(<p:cNvPr id="42" name="x"/>)"), 42u);

  // The lenient reader skips a name without a value and goes on to the next pair, accepts single
  // quotes and leaves an unknown entity as written. The strict reader below rejects the whole tag
  // for the same kind of slip.
  EXPECT_EQ(attribute_pairs(R"(<a:x a="1 &amp; 2" b:c='q' bad d="&bogus;"/>)"),
            (AttributePairs{{"a", "1 & 2"}, {"b:c", "q"}, {"d", "&bogus;"}}));
  EXPECT_EQ(attribute_pairs_local(R"(<a:x b:c="q"/>)"), (AttributePairs{{"c", "q"}}));
  EXPECT_FALSE(attribute_pairs_strict(R"(<a:x bad d="1"/>)"));
}

TEST(TemplateReaders, ThemeFontsSpacingAndLevels) {
  // Covers what is not taken as a typeface: a "+mn-ea" reference to another theme font, the name
  // Arial Unicode MS and a name of 65 characters. An accepted name is trimmed, and here its
  // capitals are restored.
  const std::string theme = R"(<a:theme><a:majorFont><a:latin typeface=" helvetica neue "/><a:ea typeface="+mn-ea"/></a:majorFont>)"
                            R"(<a:minorFont><a:latin typeface="Arial Unicode MS"/><a:ea typeface=")" +
                            std::string(65, 'x') + R"("/></a:minorFont></a:theme>)";
  EXPECT_EQ(theme_font_typeface(theme, "majorFont", "latin"), "Helvetica Neue");
  EXPECT_FALSE(theme_font_typeface(theme, "majorFont", "ea"));
  EXPECT_FALSE(theme_font_typeface(theme, "minorFont", "latin"));
  EXPECT_FALSE(theme_font_typeface(theme, "minorFont", "ea"));
  EXPECT_EQ(theme_font_typeface(R"(<a:minorFont><a:ea typeface="My Font"/></a:minorFont>)", "minorFont", "ea"), "My Font");

  // A percentage is in thousandths and applies to the size passed in: 150 % of 20 is 30. Points
  // are in hundredths and ignore that size, so 2400 is 24.
  EXPECT_DOUBLE_EQ(*spacing_points(R"(<a:lnSpc><a:spcPct val="150000"/></a:lnSpc>)", "a:lnSpc", 20), 30);
  EXPECT_DOUBLE_EQ(*spacing_points(R"(<a:lnSpc><a:spcPts val="2400"/></a:lnSpc>)", "a:lnSpc", 20), 24);
  EXPECT_FALSE(spacing_points(R"(<a:spcBef><a:spcPts val="x"/></a:spcBef>)", "a:spcBef", 20));
  const std::string styles = R"(<a:defPPr>D</a:defPPr><a:lvl1pPr>1</a:lvl1pPr><a:lvl9pPr>9</a:lvl9pPr>)";
  // Levels count from 0 while the tags count from 1, so level 8 reads lvl9pPr. Level 3 has no
  // lvl4pPr here and falls back to defPPr.
  EXPECT_EQ(level_paragraph_properties(styles, 0)->of(styles), "<a:lvl1pPr>1</a:lvl1pPr>");
  EXPECT_EQ(level_paragraph_properties(styles, 8)->of(styles), "<a:lvl9pPr>9</a:lvl9pPr>");
  EXPECT_EQ(level_paragraph_properties(styles, 3)->of(styles), "<a:defPPr>D</a:defPPr>");
}

TEST(TemplateReaders, GroupsAndTextBoxes) {
  const std::string slide =
      R"(<p:spTree><p:grpSp><p:grpSpPr><a:xfrm><a:off x="1000" y="2000"/><a:ext cx="200" cy="200"/>)"
      R"(<a:chOff x="0" y="0"/><a:chExt cx="100" cy="100"/></a:xfrm></p:grpSpPr>)"
      R"(<p:grpSp><p:grpSpPr><a:xfrm><a:off x="10" y="10"/><a:ext cx="50" cy="50"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)"
      R"(<p:sp>INNER</p:sp></p:grpSp></p:grpSp></p:spTree>)";
  const auto groups = group_transforms(slide);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].child_cx, 0);
  // The byte offset of the shape decides which groups enclose it, so it must come from the same
  // string the groups were read from.
  const std::size_t inner = slide.find("<p:sp>INNER");
  // The inner group keeps scale 1 (zero child extent) and moves by 10; the outer one doubles.
  const Box box = map_through_groups(Frame{0, 0, 10, 10}, inner, groups);
  // The inner group gives 0 + 10 = 10, and the outer one scales by 200 / 100 = 2 and adds its
  // offset: 1000 + 10 x 2 = 1020. The width becomes 10 x 1 x 2 = 20.
  EXPECT_DOUBLE_EQ(box.x, 1020);
  EXPECT_DOUBLE_EQ(box.y, 2020);
  EXPECT_DOUBLE_EQ(box.w, 20);
  EXPECT_EQ(group_origin_at(slide, inner), (std::pair<int64_t, int64_t>{1020, 2020}));
  EXPECT_EQ(group_origin_at(slide, 0), (std::pair<int64_t, int64_t>{0, 0}));

  const TextStyleContext none;
  // With no insets stated, the defaults are 91440 at the sides and 45720 at top and bottom:
  // 1000000 - 2 x 91440 = 817120 and 500000 - 2 x 45720 = 408560.
  EXPECT_EQ(shape_text_box(R"(<p:sp><a:xfrm><a:off x="0" y="0"/><a:ext cx="1000000" cy="500000"/></a:xfrm></p:sp>)", none),
            (Frame{91440, 45720, 817120, 408560}));
  // Insets larger than the box push the origin no further than its far edge, and the size stops at
  // 0 instead of going negative.
  EXPECT_EQ(shape_text_box(R"(<p:sp><a:xfrm><a:off x="0" y="0"/><a:ext cx="100" cy="50"/></a:xfrm></p:sp>)", none),
            (Frame{100, 50, 0, 0}));
  // Without a frame: the layout placeholder's, with insets from the first that states them.
  const std::string layout = R"(<p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type="body" idx="1"/></p:nvPr></p:nvSpPr>)"
                             R"(<p:spPr><a:xfrm><a:off x="1000" y="1000"/><a:ext cx="2000" cy="2000"/></a:xfrm></p:spPr>)"
                             R"(<p:txBody><a:bodyPr lIns="100" tIns="-5"/></p:txBody></p:sp></p:spTree>)";
  TextStyleContext context;
  context.layout = layout;
  // Each inset is looked up by itself: the right one (0) comes from the shape, the left one (100)
  // from the layout, so the width is 2000 - 100 = 1900. The negative top inset counts as 0, and
  // the default bottom inset of 45720 exceeds the height, leaving 0.
  EXPECT_EQ(shape_text_box(R"(<p:sp><p:nvSpPr><p:nvPr><p:ph idx="1"/></p:nvPr></p:nvSpPr><p:txBody><a:bodyPr rIns="0"/></p:txBody></p:sp>)",
                           context),
            (Frame{1100, 1000, 1900, 0}));
  EXPECT_FALSE(shape_text_box("<p:sp/>", none));
}

TEST(TemplateReaders, PlaceholderLookups) {
  const std::string part = R"(<p:spTree><p:sp><p:ph type="title"/>T</p:sp><p:sp><p:ph idx="3"/>B3</p:sp>)"
                           R"(<p:sp><p:ph type="body" idx="1"/>B1</p:sp></p:spTree>)";
  EXPECT_EQ(*placeholder_by_idx(part, R"(<p:sp><p:ph idx="3"/></p:sp>)"), R"(<p:sp><p:ph idx="3"/>B3</p:sp>)");
  // A ctrTitle on a slide matches a plain title in the layout, by either lookup.
  EXPECT_EQ(*placeholder_by_idx(part, R"(<p:sp><p:ph type="ctrTitle"/></p:sp>)"), R"(<p:sp><p:ph type="title"/>T</p:sp>)");
  EXPECT_EQ(*placeholder_by_type(part, R"(<p:sp><p:ph type="ctrTitle"/></p:sp>)"), R"(<p:sp><p:ph type="title"/>T</p:sp>)");
  // The lookup by type ignores idx. A placeholder without a type counts as body, so the first such
  // shape wins, B3 ahead of the typed B1.
  EXPECT_EQ(*placeholder_by_type(part, R"(<p:sp><p:ph idx="9"/></p:sp>)"), R"(<p:sp><p:ph idx="3"/>B3</p:sp>)");
  EXPECT_FALSE(placeholder_by_type(part, "<p:sp/>"));
  const std::string numbered = R"(<p:spTree><p:sp><p:ph type="sldNum"/></p:sp><p:sp><p:ph type="sldNum"/><a:fld type="slidenum"/></p:sp></p:spTree>)";
  // The placeholder type alone is not enough: the first shape lacks the slidenum field and is
  // passed over.
  EXPECT_EQ(*slide_number_element(numbered), R"(<p:sp><p:ph type="sldNum"/><a:fld type="slidenum"/></p:sp>)");
  EXPECT_EQ(theme_relationship({{"r1", "x/theme", "t", true}, {"r2", "x/theme", "u", false}})->id, "r2");

  using pptx_gen::Placeholder;
  using pptx_gen::Rect;
  const std::vector<Placeholder> placeholders = {
      {Rect{0, 0, 150, 100}, std::string("body"), 1, std::nullopt},   // exactly 15 % of 1000 x 100
      {Rect{0, 0, 900, 100}, std::string("sldNum"), 2, std::nullopt},  // furniture
      {Rect{0, 0, 150, 100}, std::nullopt, 3, std::nullopt},           // equal area, later wins
      {Rect{0, 0, 900, 100}, std::string("title"), 4, std::nullopt}};
  EXPECT_EQ(largest_body_placeholder(placeholders, 1000, 100)->idx, 3u);
  // A page without width has no area to compare with, so nothing qualifies.
  EXPECT_FALSE(largest_body_placeholder(placeholders, 0, 100));
}

TEST(TemplateReaders, TableCellBox) {
  const std::string frame =
      R"(<p:graphicFrame><p:xfrm><a:off x="1000" y="2000"/><a:ext cx="3000" cy="2000"/></p:xfrm><a:tbl><a:tblGrid>)"
      R"(<a:gridCol w="100"/><a:gridCol w="100"/><a:gridCol w="100"/></a:tblGrid>)"
      R"(<a:tr h="50"><a:tc><a:tcPr marL="0" marR="0" marT="0" marB="0"/></a:tc><a:tc/><a:tc gridSpan="3"><a:tcPr marL="10" marR="10" marT="0" marB="0"/></a:tc></a:tr>)"
      R"(<a:tr h="50"><a:tc/><a:tc/><a:tc/></a:tr></a:tbl></p:graphicFrame>)";
  // Rows and columns count from 1. Grid widths are only proportions: 100 of 300 in a frame 3000
  // wide gives 1000, and a row of 50 out of 100 gives half of 2000.
  EXPECT_EQ(table_cell_text_box(frame, 1, 1), (Frame{1000, 2000, 1000, 1000}));
  // The last column's span of 3 is clamped to the one column that remains.
  EXPECT_EQ(table_cell_text_box(frame, 1, 3), (Frame{3010, 2000, 980, 1000}));
  EXPECT_FALSE(table_cell_text_box(frame, 3, 1));
  EXPECT_FALSE(table_cell_text_box(frame, 1, 4));
  // A right-to-left table draws column 1 at the right and its last column at the left.
  std::string rtl = frame;
  // The 7 is the length of "<a:tbl>", so the opener is replaced whole and the direction lands in
  // its first child.
  rtl.replace(rtl.find("<a:tbl>"), 7, R"(<a:tbl><a:tblPr firstRow="1" rtl="1"/>)");
  EXPECT_EQ(table_cell_text_box(rtl, 1, 1), (Frame{3000, 2000, 1000, 1000}));
  // Mirroring moves the cell, not its margins: the last column starts at 1000 and the left margin
  // of 10 still adds on the left.
  EXPECT_EQ(table_cell_text_box(rtl, 1, 3), (Frame{1010, 2000, 980, 1000}));
}

TEST(TemplateReaders, ColoursAndFills) {
  // A system colour is taken from its lastClr, since val holds only a symbolic name.
  ColorScheme scheme = theme_color_scheme(
      R"(<a:clrScheme name="x"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1></a:clrScheme>)");
  EXPECT_EQ(scheme, (ColorScheme{{"dk1", "000000"}, {"lt1", "FFFFFF"}}));
  // The scheme has no tx1 entry; it maps to dk1, as bg1 does to lt1. Black stays at lightness 0
  // after the modulation, the offset adds 50 %, and 127.5 rounds up to hex 80.
  EXPECT_EQ(resolve_fragment_color(R"(<a:solidFill><a:schemeClr val="tx1"><a:lumMod val="50000"/><a:lumOff val="50000"/></a:schemeClr></a:solidFill>)", scheme),
            "808080");
  EXPECT_EQ(resolve_fragment_color(R"(<a:schemeClr val="bg1"/>)", scheme), "FFFFFF");
  // An invalid literal colour ends the search; the valid scheme colour after it is not used
  // instead.
  EXPECT_FALSE(resolve_fragment_color(R"(<a:srgbClr val="12345"/><a:schemeClr val="tx1"/>)", scheme));
  EXPECT_EQ(resolve_fragment_color(R"(<a:srgbClr val="1e293b"/>)", scheme), "1E293B");
  EXPECT_FALSE(resolve_fragment_color(R"(<a:schemeClr val="accent1"/>)", scheme));
  EXPECT_EQ(channel_hex(254.5), "FF");
  EXPECT_EQ(channel_hex(-3), "00");
  EXPECT_GT(contrast_ratio("1E293B", "FFFFFF"), 4.5);
  EXPECT_DOUBLE_EQ(contrast_ratio("336699", "336699"), 1.0);

  // Only a bare literal colour counts. A modifier inside it would make the stated hex differ from
  // the colour drawn.
  EXPECT_EQ(solid_fill_color(R"(<a:solidFill><a:srgbClr val="1E293B"/></a:solidFill>)"), "1E293B");
  EXPECT_FALSE(solid_fill_color(R"(<a:solidFill><a:srgbClr val="1E293B"><a:lumMod val="1"/></a:srgbClr></a:solidFill>)"));
  const std::string faded = R"(<a:solidFill><a:schemeClr val="tx1"><a:lumMod val="50000"/><a:lumOff val="50000"/></a:schemeClr></a:solidFill>)";
  EXPECT_TRUE(is_faded_prompt_fill(faded));
  // The fill must match the faded pattern exactly, so an added alpha disqualifies it.
  EXPECT_FALSE(is_faded_prompt_fill(R"(<a:solidFill><a:schemeClr val="tx1"><a:lumMod val="50000"/><a:lumOff val="50000"/><a:alpha val="1"/></a:schemeClr></a:solidFill>)"));
  EXPECT_EQ(*cell_fill_color(R"(<a:tc><a:tcPr><a:solidFill><a:srgbClr val="ffffff"/></a:solidFill></a:tcPr></a:tc>)"), "FFFFFF");
  EXPECT_TRUE(*cell_has_white_fill(R"(<a:tc><a:tcPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></a:tcPr></a:tc>)"));
  // Two levels of result: a well-formed cell without a fill succeeds and holds no colour, while
  // unclosed XML fails at the outer level. Check the outer one before dereferencing.
  EXPECT_FALSE(*cell_fill_color("<a:tc><a:tcPr/><a:tcPr/></a:tc>"));
  EXPECT_FALSE(cell_fill_color("<a:tc><a:tcPr>"));
  EXPECT_EQ(normalized_weights({1, 3}), (std::vector<double>{0.25, 0.75}));
  // Weights that sum to 0 are shared out equally, which avoids dividing by zero.
  EXPECT_EQ(normalized_weights({0, 0}), (std::vector<double>{0.5, 0.5}));
}

TEST(TemplateReaders, Detectors) {
  EXPECT_TRUE(has_smart_art("<dgm:relIds r:dm=\"x\"/>"));
  EXPECT_EQ(chart_kind("<c:bar3DChart>"), "bar");
  EXPECT_FALSE(chart_kind("<c:radarChart>"));
  EXPECT_TRUE(has_visible_text("<a:t> x </a:t>"));
  // The character reference decodes to a space, so the run is still blank, and the a:tbl and a:tab
  // tags hold no text.
  EXPECT_FALSE(has_visible_text("<a:t> &#32; </a:t><a:tbl><a:tab/>"));
  EXPECT_TRUE(is_section_word(" Section Divider "));
  EXPECT_TRUE(is_section_word("第一章节"));
  EXPECT_TRUE(has_empty_bounds(oxv::Json::parse(R"({"bounds":{"w":0}})")));
  // Only a stated zero makes bounds empty; a missing width, or no bounds at all, does not.
  EXPECT_FALSE(has_empty_bounds(oxv::Json::parse(R"({"bounds":{"h":5}})")));
  EXPECT_FALSE(has_empty_bounds(oxv::Json::parse(R"({})")));
}

TEST(TemplateReaders, PresentationDefaultTextStyle) {
  const std::string presentation =
      R"(<?xml version="1.0"?><p:presentation xmlns:a="urn:a" xmlns:p="urn:p" xmlns:r="urn:r">)"
      R"(<p:sldSz cx="1" cy="2"/><p:defaultTextStyle xmlns:a="urn:a"><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:defaultTextStyle></p:presentation>)";
  auto style = presentation_default_text_style(presentation);
  ASSERT_TRUE(style);
  // The style is cut out to stand alone, so the namespaces declared on the root are added to it.
  // The a prefix is already declared there and must not appear twice, which would make the XML
  // malformed.
  EXPECT_EQ(**style, R"(<p:defaultTextStyle xmlns:a="urn:a" xmlns:p="urn:p" xmlns:r="urn:r"><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:defaultTextStyle>)");
  // Absence is a success holding nothing, for empty input as well as for a style that is not a
  // direct child of the root. Duplicates, truncated XML and a DOCTYPE are errors.
  EXPECT_FALSE(*presentation_default_text_style(""));
  EXPECT_FALSE(*presentation_default_text_style("<p:presentation><p:x><p:defaultTextStyle/></p:x></p:presentation>"));
  EXPECT_EQ(presentation_default_text_style("<p:presentation><p:defaultTextStyle/><p:defaultTextStyle/></p:presentation>").error(),
            "template has duplicate defaultTextStyle");
  EXPECT_EQ(presentation_default_text_style("<p:presentation><p:defaultTextStyle>").error(),
            "template presentation XML is incomplete");
  EXPECT_TRUE(presentation_default_text_style("<!DOCTYPE x><p:presentation/>").error().starts_with("template presentation XML: "));
}

}  // namespace
