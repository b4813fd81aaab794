// Design-system compilation of Page IR documents: references resolved, styles merged in place, relative
// bounds converted, and every failure reported with its code and path.
#include <gtest/gtest.h>

#include "common/json.h"
#include "pptx_gen/page_ir/design_system.h"

namespace pir_design_system_test {

using oxv::Json;
using pptx_gen::page_ir::design_system::compile_design;

// Builds a one-page document. A null design leaves the design_system key out, which differs from
// an empty or malformed one. Members of page_extra are added to the page, or replace what it has.
Json design_doc(const Json& design, const Json& elements, const Json& page_extra = Json::object()) {
  Json page = {{"page_id", "p1"}, {"elements", elements}};
  for (auto it = page_extra.begin(); it != page_extra.end(); ++it) page[it.key()] = it.value();
  Json doc = {{"schema", "oxvantis.page_ir.v1"}};
  if (!design.is_null()) doc["design_system"] = design;
  doc["pages"] = Json::array({page});
  return doc;
}

// Members of extra overwrite a default in its place or are appended after bounds. The key-order
// check further down relies on this: style_ref and z_index come last, in that order.
Json text_element(const Json& extra) {
  Json e = {{"id", "t1"}, {"kind", "text"}, {"text", "x"}, {"overflow", "fail"},
            {"bounds", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
  return e;
}

// Compiling must be harmless to repeat: a document without references comes back equal, and so
// does the result of an earlier compilation.
TEST(PageIrDesign, PlainAndCompiledDocumentsStayTheSame) {
  const Json plain = design_doc(nullptr, Json::array({text_element(Json::object())}));
  auto once = compile_design(plain);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(*once, plain);

  // The chains take more than one step: brand leads to accent and then to #1f2937, and the style
  // lead builds on base. The entry tok points at primary, a built-in theme colour that the palette
  // does not define, and must still be accepted.
  const Json authored = design_doc(
      {{"palette", {{"brand", "$accent"}, {"accent", "#1f2937"}, {"tok", "$primary"}}},
       {"fonts", {{"sans", {{"font", "Inter"}, {"east_asian_font", "思源黑体"}}}}},
       {"text_styles", {{"base", {{"font_size", 14}, {"bold", true}}}, {"lead", {{"style_ref", "base"}, {"font_size", 20}, {"font", "$sans"}, {"color", "$brand"}}}}}},
      Json::array({text_element({{"style_ref", "lead"}, {"z_index", 1}}),
                   text_element({{"id", "t2"}, {"bounds", {{"x", 0.5}, {"y", 0.5}, {"w", 0.5}, {"h", 0.5}, {"unit", "relative"}}}})}),
      {{"background", "$brand"}});
  auto compiled = compile_design(authored);
  ASSERT_TRUE(compiled) << compiled.error();
  const Json& page = (*compiled)["pages"][0];
  EXPECT_EQ(page["background"], "#1f2937");
  // lead starts from base, {font_size 14, bold true}, and replaces 14 with 20. Then $sans expands
  // into the font set, whose "font" member becomes latin_font, and $brand ends as the hex colour.
  const Json& first = page["elements"][0];
  // font_size keeps the place it had in base; the font set's members come first, the style's own after.
  EXPECT_EQ(oxv::json::compact(first["style"]),
            R"({"font_size":20,"bold":true,"latin_font":"Inter","east_asian_font":"思源黑体","color":"#1f2937"})");
  // style_ref is swap-removed: the last member (the appended style) takes its slot.
  std::vector<std::string> keys;
  // Before the removal the order is id, kind, text, overflow, bounds, style_ref, z_index, style.
  // Moving style into the sixth slot leaves z_index last, where an erase that shifts members would
  // put it before style.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "text", "overflow", "bounds", "style", "z_index"}));
  // Relative bounds are fractions of a 960 by 540 page: 0.5 gives 480 across and 270 down. The
  // unit changes to px along with the numbers, so a second compilation does not scale them again.
  EXPECT_EQ(oxv::json::compact(page["elements"][1]["bounds"]), R"({"x":480.0,"y":270.0,"w":480.0,"h":270.0,"unit":"px"})");
  // The design system stays in the result as authored, with its references unresolved; only the
  // pages are rewritten.
  EXPECT_EQ((*compiled)["design_system"], authored["design_system"]);
  auto again = compile_design(*compiled);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *compiled);
}

TEST(PageIrDesign, EveryFailureHasItsCodeAndPath) {
  // 201 entries are one more than the limit of 200. The colours are valid, so nothing but the
  // count can be at fault.
  Json many = Json::object();
  for (int i = 0; i < 201; ++i) many["c" + std::to_string(i)] = "#000000";
  // The style heading is valid by itself in the case that uses this table. The error arises only
  // when its role reaches a table element, so the path names the element and not text_styles.
  Json table = {{"id", "tb"}, {"kind", "table"}, {"rows", {{"a"}}}, {"overflow", "fail"}, {"style_ref", "heading"},
                {"bounds", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}}}};
  // Likewise, $sans is defined in the case that uses this shape; what is refused is a font on a
  // shape.
  Json shape = {{"id", "s"}, {"kind", "shape"}, {"overflow", "fail"}, {"style", {{"font", "$sans"}}},
                {"bounds", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}}}};
  // The cases go from the document's outer form through palette, fonts and text styles to the
  // elements. Definitions are checked even when nothing refers to them, as the style named unused
  // shows. A cycle is named after the entry where the walk began: a to $b to $a reports a.
  struct Case {
    Json doc;
    // The complete message: code, colon, then a text with the path or name at fault. An exact
    // comparison means that rewording a message breaks its case. Names with a space in front are
    // refused, not trimmed, and a relative bound that is absent gets the same range message as one
    // outside 0..1.
    std::string error;
  } cases[] = {
      {Json::array(), "page_ir_design_schema: page_ir 必须是对象"},
      {Json{{"pages", 3}}, "page_ir_design_schema: page_ir.pages 必须是数组"},
      {design_doc("x", Json::array()), "page_ir_design_schema: design_system 必须是对象"},
      {design_doc({{"colors", {}}}, Json::array()), "page_ir_design_unsupported: design_system.colors 尚不支持"},
      {design_doc({{"palette", many}}, Json::array()), "page_ir_design_limit: design_system.palette 超过 200 项"},
      {design_doc({{"palette", {{" brand", "#000000"}}}}, Json::array()), "page_ir_design_name: design_system.palette 包含无效名称"},
      {design_doc({{"fonts", {{"a\u0001", {{"font", "x"}}}}}}, Json::array()), "page_ir_design_name: design_system.fonts 包含无效名称"},
      {design_doc({{"palette", {{"primary", "#000000"}}}}, Json::array()), "page_ir_design_palette: palette.primary 与内建主题色名称冲突"},
      {design_doc({{"palette", {{"a", "$b"}, {"b", "$a"}}}}, Json::array()), "page_ir_design_cycle: palette 引用循环：a"},
      {design_doc({{"palette", {{"a", "$zz"}}}}, Json::array()), "page_ir_design_reference: 未知 palette 引用 $zz"},
      {design_doc({{"palette", {{"a", "red"}}}}, Json::array()), "page_ir_design_color: design_system.palette.a 的颜色 red 无效"},
      {design_doc({{"palette", {{"a", 5}}}}, Json::array()), "page_ir_design_color: design_system.palette.a 必须是 HEX6 或颜色引用"},
      {design_doc({{"fonts", {{"x", Json::object()}}}}, Json::array()), "page_ir_design_font: fonts.x 必须声明至少一种字体"},
      {design_doc({{"fonts", {{"x", {{"size", 3}}}}}}, Json::array()), "page_ir_design_unsupported: fonts.x.size 尚不支持"},
      {design_doc({{"fonts", {{"x", {{"font", "$y"}}}, {"y", {{"font", "$x"}}}}}}, Json::array()), "page_ir_design_cycle: fonts 引用循环：x"},
      {design_doc({{"fonts", {{"x", {{"latin_font", "$y"}}}}}}, Json::array()), "page_ir_design_font: fonts.x.latin_font 必须是有效的literal字体名"},
      {design_doc({{"text_styles", {{"a", {{"style_ref", "b"}}}, {"b", {{"style_ref", "a"}}}}}}, Json::array()), "page_ir_design_cycle: text_styles 引用循环：a"},
      {design_doc({{"text_styles", {{"unused", {{"fill", "#000000"}}}}}}, Json::array()), "page_ir_design_unsupported: text_styles.unused.fill 尚不支持"},
      {design_doc({{"text_styles", {{"h", {{"role", "heading"}}}}}}, Json::array()), "page_ir_design_style: text_styles.h.role 的值无效"},
      {design_doc({{"text_styles", {{"heading", {{"role", "title"}}}}}}, Json::array({table})),
       "page_ir_design_unsupported: pages[0].elements[0].style.role 不适用于 table"},
      {design_doc({{"fonts", {{"sans", {{"font", "Inter"}}}}}}, Json::array({shape})),
       "page_ir_design_unsupported: pages[0].elements[0].style.font 不适用于 shape"},
      {design_doc(nullptr, Json::array({text_element({{"style_ref", "nope"}})})), "page_ir_design_reference: 未知 text_styles 引用 nope"},
      {design_doc(nullptr, Json::array({text_element({{"style_ref", " a"}})})), "page_ir_design_reference: pages[0].elements[0].style_ref 必须是非空样式名称"},
      {design_doc(nullptr, Json::array({text_element({{"style", "x"}})})), "page_ir_design_style: pages[0].elements[0].style 必须是对象"},
      {design_doc(nullptr, Json::array({text_element({{"bounds", {{"x", 0}, {"y", 0}, {"w", 1.2}, {"h", 0.5}, {"unit", "relative"}}}})})),
       "page_ir_design_bounds: pages[0].elements[0].bounds.w 必须在 0..1 范围内"},
      {design_doc(nullptr, Json::array({text_element({{"bounds", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"unit", "relative"}}}})})),
       "page_ir_design_bounds: pages[0].elements[0].bounds.h 必须在 0..1 范围内"},
      {design_doc(nullptr, Json::array({text_element({{"bounds", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}, {"z", 1}, {"unit", "relative"}}}})})),
       "page_ir_design_unsupported: pages[0].elements[0].bounds.z 尚不支持"},
      {design_doc(nullptr, Json::array({1})), "page_ir_design_schema: pages[0].elements[0] 必须是对象"},
      {design_doc(nullptr, Json::array(), {{"background", "$nope"}}), "page_ir_design_reference: 未知 palette 引用 $nope"},
  };
  for (const auto& c : cases) {
    auto out = compile_design(c.doc);
    // error() may be read only from a failed result, so an unexpected success stops the test here;
    // the streamed text tells which case it was.
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
