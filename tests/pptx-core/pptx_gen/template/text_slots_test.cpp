/*
 * Checks how the text of a slide is found, replaced and recoloured by key. Slides are built as
 * strings, collect_text_slots turns them into slots with keys, runs and byte offsets, and the two
 * editing functions take the same kind of key to find a paragraph. The edits are compared with the
 * source string, so markup outside the edited runs has to survive. Failures are checked by their
 * error codes, including keys that match nothing or match two shapes.
 */
#include "pptx_gen/template/text_slots.h"

#include <gtest/gtest.h>

namespace {

using namespace pptx_gen::tmpl;

std::string slide_with(const std::string& shapes) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="urn:a" xmlns:p="urn:p"><p:cSld><p:spTree>)" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// The shape has an empty p:nvPr, so it is no placeholder, and the paragraphs go in as raw markup
// that tests can search for byte by byte.
std::string text_shape(const std::string& id, const std::string& paragraphs, const std::string& name = "Box") {
  return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + id + R"(" name=")" + name +
         R"("/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>)" + paragraphs +
         "</p:txBody></p:sp>";
}

TEST(TemplateTextSlots, CollectsKeysRunsAndOffsets) {
  // Paragraphs are numbered from 1 and those without text still count. Shape 4 has an empty
  // paragraph, "A", a lone break, an empty a:t and a mixed paragraph, so only p:2 and p:5 become
  // slots.
  const std::string slide = slide_with(
      text_shape("4", "<a:p/><a:p><a:r><a:rPr b=\"true\" sz=\"2400\"/><a:t>A</a:t></a:r></a:p>"
                      "<a:p><a:br/></a:p><a:p><a:r><a:t/></a:r></a:p>"
                      "<a:p><a:pPr><a:defRPr b=\"1\" sz=\"1800\"/></a:pPr><a:r><a:t>x &amp; y</a:t></a:r><a:br/>"
                      "<a:r><a:rPr b=\"on\" sz=\"big\"/><a:t>B</a:t></a:r></a:p>") +
      R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="9" name="T"/></p:nvGraphicFramePr><a:graphic><a:graphicData><a:tbl>)"
      R"(<a:tr h="1"><a:tc><a:txBody><a:p><a:r><a:t>c11</a:t></a:r></a:p></a:txBody></a:tc>)"
      R"(<a:tc><a:txBody><a:p><a:r><a:rPr b="0"/><a:t>c12</a:t></a:r></a:p><a:p><a:r><a:t>c12b</a:t></a:r></a:p></a:txBody></a:tc></a:tr>)"
      R"(</a:tbl></a:graphicData></a:graphic></p:graphicFrame>)" +
      R"(<p:sp><p:txBody><a:p><a:r><a:t>noid</a:t></a:r></a:p></p:txBody></p:sp>)");
  auto slots = collect_text_slots(slide);
  ASSERT_TRUE(slots) << slots.error();
  std::vector<std::string> keys;
  for (const auto& s : *slots) keys.push_back(s.key);
  // The shape without an id is named by its position among the p:sp elements, which is 2 because
  // the table frame does not count. It also comes before the table cells, although the frame
  // precedes it in the slide.
  EXPECT_EQ(keys, (std::vector<std::string>{"shape:4/p:2", "shape:4/p:5", "shape:index:2/p:1", "shape:9/cell:1:1/p:1",
                                            "shape:9/cell:1:2/p:1", "shape:9/cell:1:2/p:2"}));
  const TextSlot& first = (*slots)[0];
  EXPECT_EQ(first.text, "A");
  EXPECT_TRUE(first.runs[0].bold);
  EXPECT_EQ(first.runs[0].size, 2400u);
  EXPECT_EQ(first.shape_name, "Box");
  // Offsets are byte positions in the slide, with the end one past the last byte, so end minus
  // start is the length of the text as written.
  EXPECT_EQ(slide.substr(first.runs[0].text_start, first.runs[0].text_end - first.runs[0].text_start), "A");
  EXPECT_EQ(slide.substr(first.paragraph_start, 5), "<a:p>");
  EXPECT_EQ(slide.substr(first.paragraph_end - 6, 6), "</a:p>");
  EXPECT_EQ(slide.substr(first.element_start, 6), "<p:sp>");

  const TextSlot& mixed = (*slots)[1];
  // The slot text is decoded: the entity becomes "&" and the a:br becomes a newline. The break is
  // also counted on the slot and on the run that follows it.
  EXPECT_EQ(mixed.text, "x & y\nB");
  EXPECT_EQ(mixed.explicit_line_breaks, 1u);
  ASSERT_EQ(mixed.runs.size(), 2u);
  EXPECT_TRUE(mixed.runs[0].bold);  // from the paragraph's defRPr
  EXPECT_EQ(mixed.runs[0].size, 1800u);
  EXPECT_FALSE(mixed.runs[1].bold);  // b="on" is not bold
  EXPECT_FALSE(mixed.runs[1].size);  // an unparsable sz clears the size
  EXPECT_EQ(mixed.runs[1].line_breaks_before, 1u);
  // Row and column are counted from 1, as in the key cell:1:1.
  EXPECT_EQ((*slots)[3].table_cell, (std::pair<uint64_t, uint64_t>{1, 1}));
}

TEST(TemplateTextSlots, MalformedSlidesFailWithTheReaderMessage) {
  // The first slide closes a:r while a:t is still open; the second uses an undeclared entity.
  for (const std::string& shapes : {std::string("<p:sp><p:txBody><a:p><a:r><a:t>x</a:r></a:p></p:txBody></p:sp>"),
                                    std::string("<p:sp><a:t>&bogus;</a:t></p:sp>")}) {
    auto slots = collect_text_slots(slide_with(shapes));
    ASSERT_FALSE(slots);
    // Only the start of the message is compared, because the byte position that follows depends on
    // the input.
    EXPECT_TRUE(slots.error().starts_with("template_clone_xml_invalid: xml error at byte")) << slots.error();
  }
}

TEST(TemplateTextSlots, ReplacesRunTextsAndKeepsEveryOtherByte) {
  const std::string slide = slide_with(text_shape(
      "3", "<a:p><a:r><a:rPr lang=\"en-US\" sz=\"1200\"/><a:t>Old</a:t></a:r><a:r><a:t>Two</a:t></a:r></a:p>"
           "<a:p><a:fld id=\"f\" type=\"slidenum\"><a:t>1</a:t></a:fld></a:p>"));
  // One text is given for each run, in run order. The texts are plain and get escaped on the way
  // in, quotes and apostrophes included.
  auto replaced = replace_native_text_runs(slide, "shape:3/p:1", {"x & y", "<'\">"});
  ASSERT_TRUE(replaced) << replaced.error();
  const std::string expected_first = "x &amp; y", expected_second = "&lt;&apos;&quot;&gt;";
  // Adding 1 steps over the ">" that ends the a:t tag, so a and b point at the first byte of each
  // old text. Both old texts are 3 bytes long, hence the 3s in the next statement.
  const std::size_t a = slide.find(">Old<") + 1, b = slide.find(">Two<") + 1;
  EXPECT_EQ(*replaced, slide.substr(0, a) + expected_first + slide.substr(a + 3, b - a - 3) + expected_second + slide.substr(b + 3));

  // In order: one text for two runs, a paragraph that does not exist, a newline in a text, and a
  // paragraph whose text sits in a field.
  struct Case { const char* key; std::vector<std::string> texts; const char* error; } cases[] = {
      {"shape:3/p:1", {"one"}, "native_text_run_binding_invalid"},
      {"shape:3/p:9", {"one"}, "native_text_run_binding_invalid"},
      {"shape:3/p:1", {"a\nb", "c"}, "native_text_field_or_break_unsupported"},
      {"shape:3/p:2", {"2"}, "native_text_field_or_break_unsupported"}};
  for (const auto& c : cases) EXPECT_EQ(replace_native_text_runs(slide, c.key, c.texts).error(), c.error) << c.key;
  // Two shapes with the same id make the key ambiguous.
  const std::string twice = slide_with(text_shape("5", "<a:p><a:r><a:t>a</a:t></a:r></a:p>") +
                                       text_shape("5", "<a:p><a:r><a:t>b</a:t></a:r></a:p>"));
  EXPECT_EQ(replace_native_text_runs(twice, "shape:5/p:1", {"c"}).error(), "native_text_run_binding_invalid");
  EXPECT_EQ(set_native_text_color(twice, "shape:5/p:1", "#000000").error(), "native_text_color_binding_invalid");
}

TEST(TemplateTextSlots, SetsRunColours) {
  // Runs A to D cover the forms of a:rPr: self-closed with an attribute, absent, holding an
  // outline with its own fill, and already filled. Paragraphs 2 to 4 are the ones that must be
  // refused.
  const std::string slide = slide_with(text_shape(
      "3", "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>A</a:t></a:r><a:r><a:t>B</a:t></a:r>"
           "<a:r><a:rPr><a:ln w=\"9525\"><a:solidFill><a:srgbClr val=\"000000\"/></a:solidFill></a:ln><a:latin typeface=\"Arial\"/></a:rPr><a:t>C</a:t></a:r>"
           "<a:r><a:rPr><a:solidFill><a:srgbClr val=\"111111\"/></a:solidFill></a:rPr><a:t>D</a:t></a:r></a:p>"
           "<a:p><a:r><a:rPr><a:noFill/><a:solidFill/></a:rPr><a:t>E</a:t></a:r></a:p>"
           "<a:p><a:r><a:rPr/><a:rPr/><a:t>F</a:t></a:r></a:p>"
           "<a:p><a:fld id=\"x\"><a:t>G</a:t></a:fld></a:p>"));
  auto coloured = set_native_text_color(slide, "shape:3/p:1", "#1e293b");
  ASSERT_TRUE(coloured) << coloured.error();
  // The colour was given in lower case with "#"; it is written in upper case without it.
  const std::string fill = R"(<a:solidFill><a:srgbClr val="1E293B"/></a:solidFill>)";
  EXPECT_NE(coloured->find(R"(<a:rPr lang="en-US">)" + fill + "</a:rPr><a:t>A"), std::string::npos);
  EXPECT_NE(coloured->find("<a:r><a:rPr>" + fill + "</a:rPr><a:t>B"), std::string::npos);
  // The order matters: DrawingML wants the fill after a:ln and before a:latin inside run
  // properties.
  EXPECT_NE(coloured->find("</a:ln>" + fill + R"(<a:latin typeface="Arial"/>)"), std::string::npos);
  EXPECT_NE(coloured->find(R"(<a:srgbClr val="000000"/>)"), std::string::npos);  // the outline's fill stays
  EXPECT_NE(coloured->find("<a:rPr>" + fill + "</a:rPr><a:t>D"), std::string::npos);
  // The old fill of run D is replaced, since a second fill beside it would be ambiguous, as in
  // p:2.
  EXPECT_EQ(coloured->find("111111"), std::string::npos);

  // The colour must be "#" and six hex digits. The later rows are a missing paragraph, two fills
  // in one a:rPr, two a:rPr in one run, and a paragraph with a field but no runs.
  struct Case { const char* key; const char* color; const char* error; } cases[] = {
      {"shape:3/p:1", "1E293B", "native_text_color_invalid"},
      {"shape:3/p:1", "#1E29", "native_text_color_invalid"},
      {"shape:3/p:1", "#1E293G", "native_text_color_invalid"},
      {"shape:3/p:9", "#1E293B", "native_text_color_binding_invalid"},
      {"shape:3/p:2", "#1E293B", "native_text_color_fill_ambiguous"},
      {"shape:3/p:3", "#1E293B", "native_text_color_properties_ambiguous"},
      {"shape:3/p:4", "#1E293B", "native_text_color_runs_unsupported"}};
  for (const auto& c : cases) EXPECT_EQ(set_native_text_color(slide, c.key, c.color).error(), c.error) << c.key << c.color;
}

}  // namespace
