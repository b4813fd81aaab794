/*
 * Checks three repairs that recolour text runs inside slide XML, for brand text, table headers and
 * table prompts, and the reader for colours in evidence. Small helpers assemble slides from runs,
 * shapes and table cells, and the tests pass slot keys to a repair, with rendered evidence for
 * brand text and headers. For a success, the expected XML is a copy of the input with certain fill
 * strings swapped, so a change anywhere else fails the comparison. The remaining cases expect a
 * specific error code, which also shows which check reports first.
 */
#include "pptx_gen/template/contrast_repair.h"

#include <gtest/gtest.h>

#include "pptx_gen/template/readers.h"
#include "template_test_parts.h"

namespace {

using namespace pptx_gen::tmpl;
using namespace template_test;

// The theme's text colour at 50% luminance plus a 50% offset, which turns black into mid grey. The
// header and prompt tests use it as the hard-to-read colour to be replaced.
const std::string kFaded = R"(<a:solidFill><a:schemeClr val="tx1"><a:lumMod val="50000"/><a:lumOff val="50000"/></a:schemeClr></a:solidFill>)";

// Takes the hex digits without a #. The expected XML is found and replaced by this exact string,
// so its form must match what the repairs write.
std::string srgb(const std::string& hex) { return R"(<a:solidFill><a:srgbClr val=")" + hex + R"("/></a:solidFill>)"; }

// attrs is glued straight onto the tag name, so a non-empty value must begin with a space.
std::string colored_run(const std::string& text, const std::string& fill, const std::string& attrs = R"( sz="1400")") {
  return "<a:r><a:rPr" + attrs + ">" + fill + "</a:rPr><a:t>" + text + "</a:t></a:r>";
}

std::string cell(const std::string& fill_hex, const std::string& runs) {
  return "<a:tc><a:txBody><a:bodyPr/><a:p>" + runs + "</a:p></a:txBody><a:tcPr>" + srgb(fill_hex) + "</a:tcPr></a:tc>";
}

// The frame has id 7, so a cell's first paragraph is addressed as @shape:7/cell:row:column/p:1,
// with rows and columns counted from 1.
std::string table(const std::string& rows) {
  return R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="7" name="Table"/></p:nvGraphicFramePr><p:xfrm><a:off x="0" y="0"/><a:ext cx="100" cy="100"/></p:xfrm>)"
         R"(<a:graphic><a:graphicData><a:tbl>)" + rows + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// Evidence for shape 4 of the brand slide. The ratio is computed from the two colours and then
// shifted by ratio_offset to imitate a measurement that disagrees. The foreground is in lower case
// while the slide has upper case, so the colour match must ignore case.
oxv::Json brand_evidence(double ratio_offset) {
  const double ratio = contrast_ratio("93C5FD", "60A5FA");
  return oxv::Json::array({{{"replacement_key", "@shape:4/p:1"}, {"kind", "low_contrast"}, {"pixel_verified", true},
                            {"shape_id", "4"}, {"shape_name", "OXVANTIS_TITLE"}, {"line_text", "Brand title"},
                            {"replacement", "#1E293B"}, {"foreground", "#93c5fd"}, {"background", "#60A5FA"},
                            {"ratio", ratio + ratio_offset}}});
}

// Shape 4 is the repairable one: an accepted name and two runs of one colour. Shape 5 mixes two
// colours, and shape 6 has the right colour but an unaccepted name.
TEST(TemplateContrastRepair, BrandText) {
  const std::string slide = slide_with(
      shape("4", "", "", "<a:p>" + colored_run("Brand ", srgb("93C5FD")) + colored_run("title", srgb("93C5FD")) + "</a:p>",
            "OXVANTIS_TITLE") +
      shape("5", "", "", "<a:p>" + colored_run("Mixed", srgb("93C5FD")) + colored_run("!", srgb("000000")) + "</a:p>",
            "OXVANTIS_BODY") +
      shape("6", "", "", "<a:p>" + colored_run("Plain", srgb("93C5FD")) + "</a:p>", "Other"));
  // An offset of 0.04 is accepted and 0.06 below is refused, so the tolerance on the ratio lies
  // between them.
  auto repaired = repair_brand_text_contrast(slide, {"@shape:4/p:1"}, brand_evidence(0.04));
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->replaced, (std::vector<std::string>{"shape:4/p:1"}));
  std::string expected = slide;
  // Each pass replaces the first match still left. Shape 4 comes first, so two passes recolour its
  // two runs, while the same colour in shapes 5 and 6 must stay.
  for (int i = 0; i < 2; ++i) expected.replace(expected.find(srgb("93C5FD")), srgb("93C5FD").size(), srgb("1E293B"));
  EXPECT_EQ(repaired->xml, expected);

  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:4/p:1"}, brand_evidence(0.06)).error(),
            "brand_contrast_ratio_evidence_invalid");
  // An empty list of slots and a repeated slot share one error.
  EXPECT_EQ(repair_brand_text_contrast(slide, {}, brand_evidence(0)).error(), "brand_contrast_unique_slots_required");
  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:4/p:1", "@shape:4/p:1"}, brand_evidence(0)).error(),
            "brand_contrast_unique_slots_required");
  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:6/p:1"}, brand_evidence(0)).error(),
            "brand_contrast_named_text_slot_required:@shape:6/p:1");
  // The evidence text has to cover the whole paragraph, "Brand title", which is joined from two
  // runs; the part "Brand" is not enough.
  oxv::Json wrong_text = brand_evidence(0);
  wrong_text[0]["line_text"] = "Brand";
  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:4/p:1"}, wrong_text).error(),
            "brand_contrast_current_rendered_evidence_required");
  oxv::Json no_color = brand_evidence(0);
  no_color[0]["foreground"] = "93C5FD";
  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:4/p:1"}, no_color).error(), "brand_contrast_color_evidence_required");
  // Rewrites key, id, name and text together so that the evidence fits shape 5 and the earlier
  // checks pass. What remains is the black "!" run, which does not have the claimed foreground.
  oxv::Json mixed = brand_evidence(0);
  mixed[0]["replacement_key"] = "@shape:5/p:1";
  mixed[0]["shape_id"] = "5";
  mixed[0]["shape_name"] = "OXVANTIS_BODY";
  mixed[0]["line_text"] = "Mixed!";
  EXPECT_EQ(repair_brand_text_contrast(slide, {"@shape:5/p:1"}, mixed).error(), "brand_contrast_foreground_mismatch");
}

// The line text has spaces around and between the words, while the cell holds them as two adjacent
// runs without any. The repair accepts it, so whitespace does not count in the comparison.
oxv::Json header_evidence(const std::string& background) {
  return oxv::Json::array({{{"replacement_key", "@shape:7/cell:1:1/p:1"}, {"kind", "low_contrast"}, {"threshold", 3.0},
                            {"ratio", 1.8}, {"background", "#" + background}, {"line_text", " 季度 收入 "}}});
}

// The new header colour comes from neighbouring cells. A and B are both white on the same fill and
// count as one candidate; C is black on a white fill and does not compete.
TEST(TemplateContrastRepair, CloneHeader) {
  const std::string head = "1F4E79";
  const std::string slide = slide_with(table(
      "<a:tr h=\"1\">" + cell(head, colored_run("季度", kFaded) + colored_run("收入", kFaded)) +
      cell(head, colored_run("A", srgb("FFFFFF"))) + cell(head, colored_run("B", R"(<a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill>)")) +
      cell("FFFFFF", colored_run("C", srgb("000000"))) + "</a:tr><a:tr h=\"1\">" + cell("FFFFFF", colored_run("x", kFaded)) + "</a:tr>"));
  auto repaired = repair_clone_header_contrast(slide, {"@shape:7/cell:1:1/p:1"}, header_evidence(head));
  ASSERT_TRUE(repaired) << repaired.error();
  std::string expected = slide;
  // Two passes cover the two runs of the first cell. The faded "x" in the second row must stay as
  // it was.
  for (int i = 0; i < 2; ++i) expected.replace(expected.find(kFaded), kFaded.size(), srgb("FFFFFF"));
  EXPECT_EQ(repaired->xml, expected);

  EXPECT_EQ(repair_clone_header_contrast(slide, {"@shape:7/cell:2:1/p:1"}, header_evidence(head)).error(),
            "template_header_first_row_slot_required");
  // The evidence names a black background, but the cell's fill is 1F4E79, so it does not describe
  // this slide.
  EXPECT_EQ(repair_clone_header_contrast(slide, {"@shape:7/cell:1:1/p:1"}, header_evidence("000000")).error(),
            "template_header_current_rendered_evidence_required");
  // Evidence and cell agree here, yet white is not a coloured header fill, so the repair declines.
  const std::string white = slide_with(table("<a:tr h=\"1\">" + cell("FFFFFF", colored_run("季度", kFaded)) + "</a:tr>"));
  EXPECT_EQ(repair_clone_header_contrast(white, {"@shape:7/cell:1:1/p:1"}, header_evidence("FFFFFF")).error(),
            "template_header_colored_solid_background_required");
  // White and yellow peers on the same fill give two candidates, and the repair refuses to choose.
  const std::string two_peers = slide_with(table(
      "<a:tr h=\"1\">" + cell(head, colored_run("季度收入", kFaded)) + cell(head, colored_run("A", srgb("FFFFFF"))) +
      cell(head, colored_run("B", srgb("FFFF00"))) + "</a:tr>"));
  EXPECT_EQ(repair_clone_header_contrast(two_peers, {"@shape:7/cell:1:1/p:1"}, header_evidence(head)).error(),
            "template_header_unique_readable_peer_required");
}

// This repair takes no evidence and works from the XML alone. The faded prompt takes 333333 from
// cells on white; the white "H" on a dark fill does not make the choice ambiguous.
TEST(TemplateContrastRepair, ClonePrompt) {
  const std::string slide = slide_with(table(
      "<a:tr h=\"1\">" + cell("1F4E79", colored_run("H", srgb("FFFFFF"))) + cell("FFFFFF", colored_run("a", srgb("333333"))) +
      "</a:tr><a:tr h=\"1\">" + cell("FFFFFF", colored_run("请输入", kFaded)) + cell("FFFFFF", colored_run("b", srgb("333333"))) +
      "</a:tr>"));
  auto repaired = repair_clone_prompt_contrast(slide, {"@shape:7/cell:2:1/p:1"});
  ASSERT_TRUE(repaired) << repaired.error();
  std::string expected = slide;
  expected.replace(expected.find(kFaded), kFaded.size(), srgb("333333"));
  EXPECT_EQ(repaired->xml, expected);
  EXPECT_EQ(repair_clone_prompt_contrast(slide, {"@shape:7/cell:1:1/p:1"}).error(),
            "template_contrast_explicit_white_background_required");
  // This cell has the required white fill, but its text is already 333333 and so is not a faded
  // prompt.
  EXPECT_EQ(repair_clone_prompt_contrast(slide, {"@shape:7/cell:1:2/p:1"}).error(), "template_contrast_faded_prompt_required");
  const std::string tie = slide_with(table("<a:tr h=\"1\">" + cell("FFFFFF", colored_run("请输入", kFaded)) +
                                           cell("FFFFFF", colored_run("a", srgb("333333"))) +
                                           cell("FFFFFF", colored_run("b", srgb("000000"))) + "</a:tr>"));
  EXPECT_EQ(repair_clone_prompt_contrast(tie, {"@shape:7/cell:1:1/p:1"}).error(), "template_contrast_peer_ambiguous");
  EXPECT_EQ(repair_clone_prompt_contrast(slide, {"@shape:9/p:1"}).error(), "template_contrast_table_slot_required");
}

// The result is upper case without the #. A string lacking the # or a value that is not a string
// gives no colour.
TEST(TemplateContrastRepair, EvidenceColour) {
  EXPECT_EQ(evidence_color(oxv::Json{{"c", "#1e293b"}}, "c"), "1E293B");
  EXPECT_FALSE(evidence_color(oxv::Json{{"c", "1e293b"}}, "c"));
  EXPECT_FALSE(evidence_color(oxv::Json{{"c", 5}}, "c"));
}

}  // namespace
