/*
 * Tests how text in a template slide is found, replaced and measured against its box. Small shapes
 * are put together as XML strings and passed either to the string-level functions, where an empty
 * style context leaves the slide as the only source of sizes and frames, or to the document-level
 * ones, where a hand-built package adds a layout, a master and a theme to inherit from. Refusals
 * are compared as error strings, mostly in full, so a change in their wording shows up here.
 */
#include "pptx_gen/template/slot_edit.h"

#include <gtest/gtest.h>

#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/capacity.h"
#include "pptx_gen/text_metrics.h"
#include "template_test_parts.h"

namespace {

using namespace pptx_gen::tmpl;
using namespace template_test;

// 960 by 540 pt at 12700 EMU per point, far more than the short test texts need, so the capacity
// check doesn't interfere.
const std::string kBigFrame = xfrm(0, 0, 12192000, 6858000);

// Text and props go in unescaped. The default gives 18 pt; empty props leave the run without a
// size of its own, which the capacity and inheritance tests rely on.
std::string run(const std::string& text, const std::string& props = R"(<a:rPr sz="1800"/>)") {
  return "<a:r>" + props + "<a:t>" + text + "</a:t></a:r>";
}

oxv::Result<ReplacementResult> replace(const std::string& slide, const Replacements& map) {
  return replace_slide_text_slots(slide, map, TextStyleContext{});
}

// Flattens the runs of all slots into one list, so an index counts across paragraphs. The collect
// result is dereferenced unchecked, so xml has to be readable slide XML.
std::vector<std::string> run_texts(const std::string& xml) {
  std::vector<std::string> out;
  const auto slots = collect_text_slots(xml);
  for (const auto& slot : *slots) {
    for (const auto& r : slot.runs) out.push_back(r.text);
  }
  return out;
}

TEST(TemplateSlotReplace, SpreadsLinesOverRuns) {
  // Indices into run_texts for this slide: 0 to 2 are the runs of paragraph 1, 3 and 4 the two
  // lines of paragraph 2, and 5 the run of paragraph 3.
  const std::string slide = slide_with(shape("2", "", kBigFrame,
                                             "<a:p>" + run("ab") + run("cd") + run("efgh") + "</a:p>"
                                             "<a:p>" + run("one") + "<a:br/>" + run("two") + "</a:p>"
                                             "<a:p>" + run("solo") + "<a:br/></a:p>"));
  auto same = replace(slide, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->xml, slide);
  EXPECT_EQ(same->count, 0u);

  auto eight = replace(slide, {{"@shape:2/p:1", "12345678"}});
  ASSERT_TRUE(eight) << eight.error();
  // The new text is shared out by the length of the old runs, here 2, 2 and 4. Eight characters
  // give 2, 2 and 4 again, four give 1, 1 and 2, counted in characters rather than UTF-8 bytes.
  EXPECT_EQ(run_texts(eight->xml)[0] + "|" + run_texts(eight->xml)[1] + "|" + run_texts(eight->xml)[2], "12|34|5678");
  auto four = replace(slide, {{"@shape:2/p:1", "一二三四"}});
  ASSERT_TRUE(four);
  EXPECT_EQ(run_texts(four->xml)[0] + "|" + run_texts(four->xml)[1] + "|" + run_texts(four->xml)[2], "一|二|三四");
  auto empty = replace(slide, {{"@shape:2/p:1", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(run_texts(empty->xml)[0] + run_texts(empty->xml)[1] + run_texts(empty->xml)[2], "");

  // The newline in the first value falls on the break the paragraph already has, so each line goes
  // to the run on its side. The second value is keyed by run text and needs no newline, although
  // its paragraph ends in a break.
  auto lines = replace(slide, {{"@shape:2/p:2", "first\nsecond"}, {"solo", "only"}});
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(run_texts(lines->xml)[3], "first");
  EXPECT_EQ(run_texts(lines->xml)[4], "second");
  EXPECT_EQ(run_texts(lines->xml)[5], "only");
  // "@" sorts before letters: the slot address is applied first.
  EXPECT_EQ(lines->replaced, (std::vector<std::string>{"shape:2/p:2", "shape:2/p:3"}));
  EXPECT_EQ(lines->count, 2u);

  // Everything outside the edited text stays byte for byte.
  auto escaped = replace(slide, {{"cd", "<b> & \"q\" 'a'\x01"}});
  ASSERT_TRUE(escaped) << escaped.error();
  const std::size_t at = slide.find(">cd<") + 1;
  // The control character is dropped, as XML 1.0 doesn't allow it, and the five markup characters
  // become entities. Adding 2 to at resumes right after the old text.
  EXPECT_EQ(escaped->xml, slide.substr(0, at) + "&lt;b&gt; &amp; &quot;q&quot; &apos;a&apos;" + slide.substr(at + 2));
  EXPECT_TRUE(collect_text_slots(escaped->xml));
}

TEST(TemplateSlotReplace, RefusesWithTheKeyNamed) {
  const std::string slide = slide_with(shape("2", "", kBigFrame,
                                             "<a:p>" + run("dup") + "</a:p><a:p>" + run("dup") + "</a:p>"
                                             "<a:p>" + run("A") + "<a:br/></a:p><a:p>" + run("x") + run("y") + "</a:p>"
                                             "<a:p>" + run("y") + run("w") + "</a:p>"));
  // dup is the whole text of two paragraphs, while y is one run in each of two. In the last case
  // the paragraph address sorts first and claims the slot, so x, a run inside it, is the key the
  // error names.
  struct Case { Replacements map; std::string error; } cases[] = {
      {{{"@shape:9/p:1", "x"}}, "template_clone_text_unmatched: 未找到文本槽 `@shape:9/p:1`"},
      {{{"missing", "x"}}, "template_clone_text_unmatched: 未找到文本槽 `missing`"},
      {{{"dup", "x"}}, "template_clone_text_ambiguous: `dup` 命中多个文本槽，请使用 template_probe 的 replacement_key"},
      {{{"y", "z"}}, "template_clone_text_ambiguous: `y` 命中多个文本 run，请使用段落 replacement_key"},
      {{{"x", "a\nb"}}, "template_clone_linebreak_conflict: run `x` 不支持新增换行"},
      {{{"@shape:2/p:1", "a\nb"}}, "template_clone_linebreak_conflict: `@shape:2/p:1` 必须保留源段落的 0 个换行"},
      {{{"@shape:2/p:3", "a\nb"}}, "template_clone_empty_line: `@shape:2/p:3` 的空行没有可编辑文本槽"},
      {{{"@shape:2/p:4", "new"}, {"x", "X"}}, "template_clone_text_conflict: `x` 与其他替换指向相同文本槽"}};
  for (const auto& c : cases) {
    auto result = replace(slide, c.map);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // An empty last line without runs is no edit.
  EXPECT_TRUE(replace(slide, {{"@shape:2/p:3", "B\n"}}));
}

TEST(TemplateSlotCapacity, MeasuresAgainstTheBox) {
  const double size = 10.0;
  pptx_gen::TextLayoutStyle style;
  style.size_pt = size;
  // Measured rather than assumed, so the test doesn't depend on one font. With a 10 pt wide glyph,
  // 150 / 10 gives 15 characters, which take two lines in a 100 pt box.
  const double glyph = pptx_gen::measure_unwrapped_width("中", style);
  // 100 pt wide box: a text of one and a half widths wraps to two lines of 12 pt.
  const int chars = static_cast<int>(150.0 / glyph);
  std::string long_text;
  for (int i = 0; i < chars; ++i) long_text += "中";
  auto box = [](double height_pt) { return xfrm(0, 0, 100 * 12700, static_cast<long long>(height_pt * 12700)); };
  auto slide_for = [&](double height_pt, const std::string& body_pr = "") {
    std::string s = shape("2", "", box(height_pt), "<a:p>" + run("ab", R"(<a:rPr sz="1000"/>)") + "</a:p>");
    if (!body_pr.empty()) s.replace(s.find("<a:bodyPr "), 10, "<a:bodyPr " + body_pr + " ");
    return slide_with(s);
  };
  // Two lines need 24.0 pt. A 23.6 pt box still takes them and a 23.4 pt box doesn't, which places
  // the tolerance between 0.4 and 0.6 pt.
  EXPECT_TRUE(replace(slide_for(23.6), {{"ab", long_text}}));
  auto over = replace(slide_for(23.4), {{"ab", long_text}});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("template_clone_text_capacity: shape:2/p:1 保持源字号时需 ")) << over.error();
  EXPECT_NE(over.error().find("×24.0pt，文本框仅 100.0×23.4pt"), std::string::npos) << over.error();
  // Without wrapping the text grows in width and fails on it.
  auto wide = replace(slide_for(100, "wrap=\"none\""), {{"ab", long_text}});
  ASSERT_FALSE(wide);
  // The height needed is a single 12 pt line in a 100 pt box, so only the width can cause this
  // refusal.
  EXPECT_NE(wide.error().find("×12.0pt"), std::string::npos) << wide.error();
  // A text that needs no more than the template's own text passes, even in an overflowing box.
  EXPECT_TRUE(replace(slide_with(shape("2", "", box(5), "<a:p>" + run(long_text, R"(<a:rPr sz="1000"/>)") + "</a:p>")),
                      {{long_text, long_text}}));

  // The replacement is as long as the old text, so each refusal comes from the box or the style. A
  // left margin of 1270000 EMU is 100 pt, the full box width. The text_capacity code means there
  // is no room, capacity_unresolved that a size or frame is lacking and the fit can't be judged.
  struct Case { std::string shapes; std::string error; } cases[] = {
      {shape("3", "", box(50), R"(<a:p><a:pPr marL="1270000"/>)" + run("ab") + "</a:p>"),
       "template_clone_text_capacity: shape:3/p:1 段落缩进占满文本框"},
      {shape("3", "", box(50), "<a:p>" + run("ab", "") + "</a:p>"),
       "template_clone_capacity_unresolved: shape:3/p:1 缺少可验证字号，需先解析继承字体"},
      {shape("3", "", "", "<a:p>" + run("ab") + "</a:p>"),
       "template_clone_capacity_unresolved: shape:3/p:1 缺少可验证的文本框几何，需先解析继承版式"},
      {shape("3", "", box(0), "<a:p>" + run("ab") + "</a:p>"), "template_clone_text_capacity: shape:3/p:1 的文本框没有可用空间"}};
  for (const auto& c : cases) {
    auto result = replace(slide_with(c.shapes), {{"ab", "cd"}});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// Links slide 1 to a layout, a master and a theme through relationship parts. The presentation
// default of 11 pt differs from the 24 pt expected below, so wrongly falling through to it would
// be noticed.
pptx_gen::PptxDocument document_with(const std::string& slide_xml) {
  pptx_gen::PptxDocument doc;
  doc.parts["ppt/presentation.xml"] =
      R"(<p:presentation xmlns:a="urn:a" xmlns:p="urn:p"><p:defaultTextStyle><a:lvl1pPr><a:defRPr sz="1100"/></a:lvl1pPr></p:defaultTextStyle></p:presentation>)";
  doc.parts["ppt/slides/slide1.xml"] = slide_xml;
  doc.parts["ppt/slides/_rels/slide1.xml.rels"] =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>)";
  doc.parts["ppt/slideLayouts/slideLayout1.xml"] = kLayout;
  doc.parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>)";
  doc.parts["ppt/slideMasters/slideMaster1.xml"] = kMaster;
  doc.parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="../theme/theme1.xml"/></Relationships>)";
  doc.parts["ppt/theme/theme1.xml"] = kTheme;
  // slide2.xml is listed but has no part, so index 1 is in range and yet has no text to read.
  doc.slides = {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"};
  return doc;
}

TEST(TemplateDocumentSlots, ReadsWithInheritanceAndRefusesBadSlides) {
  const std::string slide = slide_with(shape("3", R"(<p:ph idx="1"/>)", "", "<a:p>" + run("正文", "") + "</a:p>"));
  const auto doc = document_with(slide);
  auto slots = current_document_text_slots(doc, 0);
  ASSERT_TRUE(slots) << slots.error();
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0]["font_size_sz100"], 2400);  // from the master's body style
  EXPECT_EQ((*slots)[0]["runs"][0]["language"], "zh-CN");
  EXPECT_EQ((*slots)[0]["bounds"]["x"], 1270000);  // the layout placeholder's frame
  EXPECT_EQ((*slots)[0]["runs"][0]["font_bindings"][0]["typeface"], "PingFang SC");

  auto replaced = replace_document_text_slots(doc, 0, {{"@shape:3/p:1", "新文本"}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->xml.find("新文本"), std::string::npos);
  EXPECT_EQ(*doc.slide_xml(0), slide);  // the caller stores the result

  struct Case { std::string xml; std::size_t index; std::string error; } cases[] = {
      {slide, 5, "inspect_text_slide_missing"},
      {slide, 1, "inspect_text_slide_not_utf8"},
      {"\xff\xfe", 0, "inspect_text_slide_not_utf8"},
      {"<p:sld/><p:sld/>", 0, "inspect_text_xml_invalid: missing, multiple or unclosed root"},
      {"<p:sld>", 0, "inspect_text_xml_invalid: missing, multiple or unclosed root"},
      {"</p:sld>", 0, "inspect_text_xml_invalid: unexpected closing tag"}};
  for (const auto& c : cases) {
    auto result = current_document_text_slots(document_with(c.xml), c.index);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The key matches nothing in either text, so getting the XML error shows that parsing comes
  // before the key lookup.
  for (const std::string bad : {"<!DOCTYPE x><p:sld/>", "<p:sld><a:b></p:sld>"}) {
    auto result = replace_document_text_slots(document_with(bad), 0, {{"a", "b"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("inspect_text_xml_invalid: xml error")) << result.error();
  }
}

TEST(TemplateDocumentSlots, DetachedAndResidualSlots) {
  const std::string slide = slide_with(shape("2", "", kBigFrame, "<a:p>" + run("待 补充 内容 TODO") + "</a:p><a:p>" + run("clean") + "</a:p>"));
  auto detached = detached_text_slots(slide);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->size(), 2u);
  // An undeclared entity makes the read fail instead of giving an empty list.
  EXPECT_FALSE(detached_text_slots("<p:sld><p:spTree><p:sp><a:t>&x;</a:t></p:sp></p:spTree></p:sld>"));
  const auto residual = residual_text_slots(slide);
  ASSERT_EQ(residual.size(), 1u);
  EXPECT_EQ(residual[0].dump(), R"({"replacement_key":"@shape:2/p:1","text":"待 补充 内容 TODO","residuals":["TODO","待补充"]})");
}

}  // namespace
