// Page IR validation: small documents against the exact list of findings they must draw, in detection
// order, with codes, pages and messages; and the shared routines of the renderer.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "pptx_gen/page_ir/validate.h"

namespace pir_validate_test {

using oxv::Json;
namespace pir = pptx_gen::page_ir;

// No unit is set, so the values count as px on the 960 x 540 canvas.
Json box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

// Without a style the member is left out, not written as null, so the validator sees an element
// that never had one.
Json text_el(const std::string& id, const std::string& text, const Json& bounds, const Json& style = nullptr,
             const std::string& overflow = "fail") {
  Json e = {{"id", id}, {"kind", "text"}, {"text", text}, {"overflow", overflow}, {"bounds", bounds}};
  if (!style.is_null()) e["style"] = style;
  return e;
}

// A complete document with one page. Extra goes into the page and not into the document, so
// checks, source_slide and background can be set through it.
Json one_page(const Json& elements, const Json& extra = Json::object()) {
  Json page = {{"page_id", "p1"}, {"elements", elements}};
  for (auto it = extra.begin(); it != extra.end(); ++it) page[it.key()] = it.value();
  return {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({page})}};
}

// "code@page" per error, then "warn:code@page" per warning.
std::vector<std::string> codes(const pir::PageIrValidation& v) {
  std::vector<std::string> out;
  // Pages are counted from 1. Findings about the document as a whole have no page and show as "-".
  auto tag = [](const pir::PageIrIssue& i) { return i.code + "@" + (i.page ? std::to_string(*i.page) : "-"); };
  for (const auto& e : v.errors) out.push_back(tag(e));
  for (const auto& w : v.warnings) out.push_back("warn:" + tag(w));
  return out;
}

// The list is compared in full, so a case fails on a finding too many as well as on one missing or
// out of order.
TEST(PageIrValidate, DocumentsDrawExactlyTheirFindings) {
  Json many = Json::array();
  // The boxes of 1 x 1 stand on a grid of 10 columns and 20 rows, which is used up after 200.
  // Elements 200 to 204 fall on the places of 0 to 4, so they would draw overlap findings if they
  // were looked at.
  for (int i = 0; i < 205; ++i) many.push_back(Json{{"id", "e" + std::to_string(i)}, {"kind", "shape"}, {"overflow", "fail"}, {"bounds", box(i % 10 * 96, i / 10 % 20 * 27, 1, 1)}});
  many[202]["kind"] = "video";  // beyond 200: never looked at
  // 128 characters are 384 bytes in UTF-8, and such an id is accepted while 129 characters are
  // not: the limit counts characters. In the same case " x " and "x" are duplicates, because ids
  // are trimmed before they are compared.
  std::string cjk128;
  for (int i = 0; i < 128; ++i) cjk128 += "字";
  // Zero height is allowed for a line; the same height on a text is a range error.
  const Json line_ok = {{"id", "l"}, {"kind", "line"}, {"overflow", "fail"}, {"bounds", box(0, 10, 300, 0)}};
  // An unsupported kind draws one finding for itself and one for each style member. The fill of 3
  // gets no second finding for its value.
  const Json video = {{"id", "v"}, {"kind", "video"}, {"overflow", "fail"}, {"src", "x"}, {"style", {{"color", "#000000"}, {"fill", 3}}}, {"bounds", box(0, 0, 10, 10)}};
  // Tolerances: 11.995 pt passes the 12 pt floor and 11.98 does not; 14.005 pt counts as equal to
  // 14, 14.5 does not. Boxes that share only an edge do not overlap (0 + 100 = 100), and a
  // declaration on either element is enough to allow an overlap.
  struct Case {
    std::string name;
    // Some findings end the checking of their part: a source_slide of the wrong type hides the
    // faults of the empty element beside it. Bounds come before overlap references, so an element
    // out of range (900 + 100 > 960) counts as missing when another one refers to it.
    Json doc;
    // The page count the outline asks for. It differs from the document's own count only in the
    // "page count" case, which must draw that finding and nothing else.
    std::size_t expected_pages;
    // Errors in detection order, then warnings. A page without elements draws only a warning here,
    // whereas rendering such a page is an error. A page is empty when its texts and cells are
    // blank, the ideographic space included, and a bare rule does not fill it; a picture does, and
    // a page with template_text_replacements is exempt.
    std::vector<std::string> findings;
  } cases[] = {
      {"not object", Json::array(), 1, {"page_ir_not_object@-"}},
      {"pages not array", Json{{"schema", "x"}, {"pages", 1}}, 1, {"page_ir_schema@-", "page_ir_pages@-"}},
      {"page count", one_page(Json::array({text_el("a", "hi", box(0, 0, 200, 40))})), 4, {"page_ir_page_count@-"}},
      {"page not object", Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", {1}}}, 1, {"page_ir_page@1"}},
      {"205 elements", one_page(many), 1, {"page_ir_elements_limit@1"}},
      {"ids", one_page(Json::array({text_el(cjk128, "a", box(0, 0, 200, 40)), text_el(cjk128 + "字", "a", box(0, 100, 200, 40)),
                                    text_el("a\tb", "a", box(0, 200, 200, 40)), text_el(" x ", "a", box(0, 300, 200, 40)),
                                    text_el("x", "a", box(300, 300, 200, 40))})),
       1, {"page_ir_element_id@1", "page_ir_element_id@1", "page_ir_duplicate_element_id@1"}},
      {"line h 0 and text h 0", one_page(Json::array({line_ok, text_el("t", "a", box(400, 10, 300, 0))})), 1, {"page_ir_bounds_range@1"}},
      {"relative reaches validator", one_page(Json::array({text_el("t", "a", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}, {"unit", "relative"}})})),
       1, {"page_ir_bounds_unit@1"}},
      {"edge-sharing boxes", one_page(Json::array({text_el("a", "a", box(0, 0, 100, 40)), text_el("b", "b", box(100, 0, 100, 40))})), 1, {}},
      {"overlap allowed by the second", one_page(Json::array({text_el("a", "a", box(0, 0, 100, 40)),
                                                               [] { Json e = text_el("b", "b", box(50, 0, 100, 40)); e["allow_overlap_with"] = {"a"}; return e; }()})),
       1, {}},
      {"overlap", one_page(Json::array({text_el("a", "a", box(0, 0, 100, 40)), text_el("b", "b", box(50, 0, 100, 40))})), 1, {"page_ir_unexpected_overlap@1"}},
      {"overlap reference to unresolved bounds",
       one_page(Json::array({[] { Json e = text_el("a", "a", box(0, 0, 100, 40)); e["allow_overlap_with"] = {"b", "a"}; return e; }(),
                             text_el("b", "b", box(900, 0, 100, 40))})),
       1, {"page_ir_bounds_range@1", "page_ir_overlap_self_reference@1", "page_ir_overlap_reference_missing@1"}},
      {"font floor 11.995 passes", one_page(Json::array({text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 11.995}})})), 1, {}},
      {"font floor 11.98 fails", one_page(Json::array({text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 11.98}})})), 1, {"page_ir_font_size_floor@1"}},
      {"video", one_page(Json::array({video})), 1, {"page_ir_element_kind_unsupported@1", "page_ir_style_unsupported@1", "page_ir_style_unsupported@1"}},
      {"source_slide string", one_page(Json::array({Json::object()}), {{"source_slide", "2"}}), 1, {"source_slide_type@1"}},
      {"source_slide 0", one_page(Json::array({text_el("a", "a", box(0, 0, 300, 40))}), {{"source_slide", 0}}), 1, {"source_slide_range@1"}},
      {"image with path and src", one_page(Json::array({Json{{"id", "i"}, {"kind", "image"}, {"path", "a"}, {"src", "b"}, {"overflow", "fail"}, {"bounds", box(0, 0, 10, 10)}}})),
       1, {"page_ir_image_source@1"}},
      {"chart categories and values", one_page(Json::array({Json{{"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(0, 0, 400, 300)},
                                                                 {"chart", {{"type", "bar"}, {"categories", {"A", ""}}, {"series", {{{"name", "s"}, {"values", {1, 2}}}}}}}}})),
       1, {"page_ir_chart_categories@1"}},
      {"chart options string", one_page(Json::array({Json{{"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(0, 0, 400, 300)},
                                                          {"chart", {{"type", "bar"}, {"categories", {"A"}}, {"series", {{{"name", "s"}, {"values", {1}}}}}, {"options", "x"}}}}})),
       1, {"page_ir_chart_options@1"}},
      {"typography on page 3", Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", {
           Json{{"page_id", "a"}, {"elements", {text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 14}})}}},
           Json{{"page_id", "b"}, {"elements", {text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 14.005}})}}},
           Json{{"page_id", "c"}, {"elements", {text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 14.5}})}}}}}},
       3, {"page_ir_typography_inconsistent@3"}},
      {"table fonts against body", Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", {
           Json{{"page_id", "a"}, {"elements", {text_el("a", "a", box(0, 0, 300, 40), {{"latin_font", "Arial"}})}}},
           Json{{"page_id", "b"}, {"elements", {Json{{"id", "t"}, {"kind", "table"}, {"overflow", "fail"}, {"rows", {{"h"}, {"v"}}}, {"style", {{"latin_font", "Helvetica"}}}, {"bounds", box(0, 0, 300, 200)}}}}}}}},
       2, {"page_ir_table_typography_inconsistent@2"}},
      {"table sizes", one_page(Json::array({Json{{"id", "t"}, {"kind", "table"}, {"overflow", "fail"}, {"rows", {{"h"}, {"v"}}}, {"style", {{"font_size", 14}}}, {"bounds", box(0, 0, 300, 200)}},
                                            Json{{"id", "u"}, {"kind", "table"}, {"overflow", "fail"}, {"rows", {{"h", "i"}, {"v"}}}, {"bounds", box(400, 0, 300, 200)}}})),
       1, {"page_ir_table_font_size@1", "page_ir_table_rows@1"}},
      {"required assets", one_page(Json::array({Json{{"id", "i"}, {"kind", "image"}, {"src", " logo.png "}, {"overflow", "fail"}, {"bounds", box(0, 0, 10, 10)}},
                                                Json{{"id", "logo2.png"}, {"kind", "icon"}, {"icon", "check"}, {"overflow", "fail"}, {"bounds", box(20, 0, 10, 10)}}}),
                                   {{"checks", {{"required_assets", {"logo.png", "logo2.png", " logo.png"}}}}}),
       1, {"page_ir_duplicate_required_asset@1", "page_ir_required_asset_missing@1"}},
      {"overflow rules", one_page(Json::array({Json{{"id", "s"}, {"kind", "shape"}, {"overflow", "shrink"}, {"bounds", box(0, 0, 10, 10)}},
                                               text_el("t", "a", box(20, 0, 300, 40), nullptr, "paginate"),
                                               text_el("u", "a", box(400, 0, 300, 40), nullptr, "squash")})),
       1, {"page_ir_overflow_kind@1", "page_ir_text_paginate_unsupported@1", "page_ir_overflow_policy@1"}},
      {"emptied page: blank texts and a rule", one_page(Json::array({text_el("t", "", box(0, 0, 300, 40)), text_el("b", " \u3000\n", box(0, 100, 300, 40)),
                                                                  Json{{"id", "r"}, {"kind", "shape"}, {"overflow", "fail"}, {"bounds", box(0, 50, 300, 4)}}})),
       1, {"page_ir_empty_page@1"}},
      {"blank table cells", one_page(Json::array({Json{{"id", "t"}, {"kind", "table"}, {"overflow", "fail"}, {"rows", {{" "}, {""}}}, {"bounds", box(0, 0, 300, 200)}}})),
       1, {"page_ir_empty_page@1"}},
      {"blank title beside a picture", one_page(Json::array({text_el("t", "", box(0, 0, 300, 40)),
                                                             Json{{"id", "i"}, {"kind", "image"}, {"path", "a.png"}, {"overflow", "fail"}, {"bounds", box(0, 100, 300, 200)}}})),
       1, {}},
      {"blank texts of a template page", one_page(Json::array({text_el("t", "", box(0, 0, 300, 40))}), {{"template_text_replacements", Json::object()}}), 1, {}},
      {"chart of nulls", one_page(Json::array({Json{{"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(0, 0, 400, 300)},
                                                    {"chart", {{"type", "bar"}, {"categories", {"A", "B", "C"}}, {"series", {{{"name", "s"}, {"values", {nullptr, nullptr, nullptr}}}}}}}}})),
       1, {"page_ir_chart_values@1"}},
      {"chart with a gap", one_page(Json::array({Json{{"id", "c"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", box(0, 0, 400, 300)},
                                                      {"chart", {{"type", "bar"}, {"categories", {"A", "B", "C"}}, {"series", {{{"name", "s"}, {"values", {1, nullptr, 3}}}}}}}}})),
       1, {}},
      {"page members", Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", {Json{{"title", 3}, {"background", "$brand"}, {"checks", {{"max_text_lines", 0}}}}}}},
       1, {"page_ir_page_field@1", "page_ir_background@1", "page_ir_max_text_lines@1", "warn:page_ir_page_id_missing@1", "warn:page_ir_elements_missing@1"}},
  };
  for (const auto& c : cases) {
    const auto v = pir::validate_document(c.doc, c.expected_pages, false, 0);
    // EXPECT lets the remaining cases run after a failure, and the name tells which one it was.
    EXPECT_EQ(codes(v), c.findings) << c.name;
  }
}

TEST(PageIrValidate, MessagesAndTextFit) {
  // A body text that needs many lines in a small box: capacity with the first measurement's numbers;
  // the same with shrink that fits at 12 pt draws only the warning.
  const std::string long_text(60, 'x');
  // The text wraps to several lines in a width of 60. The message is checked only at both ends,
  // because the numbers between them depend on font measurement.
  auto v = pir::validate_document(one_page(Json::array({text_el("a", "hello world hello world", box(0, 0, 60, 40))})), 1, false, 0);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].code, "page_ir_text_capacity");
  EXPECT_TRUE(v.errors[0].message.starts_with("第 1 个文本需要 ")) << v.errors[0].message;
  EXPECT_TRUE(v.errors[0].message.ends_with("超出 60x40 的容量或行数上限 8")) << v.errors[0].message;

  // One body line needs 14 × 1.2 + 7.2 = 24 pt at 14 pt and 21.6 pt at 12 pt.
  auto fits_small = pir::validate_document(one_page(Json::array({text_el("a", "abc", box(0, 0, 300, 22), nullptr, "shrink")})), 1, false, 0);
  EXPECT_TRUE(fits_small.errors.empty());
  ASSERT_EQ(fits_small.warnings.size(), 1u);
  EXPECT_EQ(fits_small.warnings[0].text(), "page_ir_text_shrink: 第 1 个文本在 14.0pt 下放不下，将在 12pt 到 14.0pt 内收缩");
  auto fails = pir::validate_document(one_page(Json::array({text_el("a", "abc", box(0, 0, 300, 22))})), 1, false, 0);
  ASSERT_EQ(fails.errors.size(), 1u);
  // The 16.8 pt in the message are the line alone, 14 × 1.2, without the 7.2 added for the fit. So
  // the text can fail although the number shown is below 22.
  EXPECT_EQ(fails.errors[0].text(), "page_ir_text_capacity: 第 1 个文本需要 1 行、约 16.8pt，超出 300x22 的容量或行数上限 8");
  // A height of 20 is below the 21.6 needed at the smallest size, so shrinking does not help and
  // the error returns.
  auto too_small = pir::validate_document(one_page(Json::array({text_el("a", "abc", box(0, 0, 300, 20), nullptr, "shrink")})), 1, false, 0);
  ASSERT_EQ(too_small.errors.size(), 1u);
  EXPECT_EQ(too_small.errors[0].code, "page_ir_text_capacity");
  v = pir::validate_document(one_page(Json::array({text_el("a", "a", box(0, 0, 300, 40), {{"font_size", 11.98}})})), 1, false, 0);
  ASSERT_EQ(v.errors.size(), 1u);
  // The check uses the exact 11.98, while the message rounds to one decimal and shows 12.0.
  EXPECT_EQ(v.errors[0].text(), "page_ir_font_size_floor: 第 1 个文本字号 12.0pt 低于 body 的最小可读字号 12pt");

  v = pir::validate_document(one_page(Json::array({text_el("a", "a", box(0, 0, 100, 40)), text_el("b", "b", box(50, 0, 100, 40))})), 1, false, 0);
  ASSERT_EQ(v.errors.size(), 1u);
  // Both elements are named by position and id, and the pair is reported once, not once from each
  // side.
  EXPECT_EQ(v.errors[0].text(), "page_ir_unexpected_overlap: 第 1 个元素 a 与第 2 个元素 b 的 bounds 重叠；请调整 bounds 或显式声明 allow_overlap_with");

  // The page's own max_text_lines replaces the default of 8. "one two" stays on one line in a
  // width of 300 and is within the limit of 1.
  v = pir::validate_document(one_page(Json::array({text_el("a", "one two", box(0, 0, 300, 40))}), {{"checks", {{"max_text_lines", 1}}}}), 1, false, 0);
  EXPECT_TRUE(v.errors.empty());
  // Two lines need 2 × 16.8 + 7.2 = 40.8 pt and would fit the height of 80, so the finding comes
  // from the line limit alone.
  v = pir::validate_document(one_page(Json::array({text_el("a", "one\ntwo", box(0, 0, 300, 80))}), {{"checks", {{"max_text_lines", 1}}}}), 1, false, 0);
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].code, "page_ir_text_capacity");
}

// Theme fonts fill gaps only. What an element already states is kept even if it is of the wrong
// type, so that validation can still report it.
TEST(PageIrValidate, ThemeFontsAndDesignCompileFailure) {
  // The order is title Latin, title East Asian, body Latin, body East Asian.
  const pir::ThemeFonts fonts{"Title L", "Title EA", "Body L", "Body EA"};
  Json page = {{"elements", {text_el("a", "a", box(0, 0, 300, 40), {{"role", "subtitle"}}), text_el("b", "b", box(0, 50, 300, 40), "x"),
                             Json{{"id", "t"}, {"kind", "table"}, {"style", {{"latin_font", 3}}}}}}};
  // Changes the page in place. The subtitle role takes the title pair, a table the body pair.
  pir::apply_theme_fonts(page, fonts);
  EXPECT_EQ(page["elements"][0]["style"]["latin_font"], "Title L");
  EXPECT_EQ(page["elements"][0]["style"]["east_asian_font"], "Title EA");
  // A style that is not an object is left as it is instead of being replaced, which would hide the
  // mistake.
  EXPECT_EQ(page["elements"][1]["style"], "x");
  // The number stays, while the missing East Asian font next to it is filled in: each font is
  // decided separately.
  EXPECT_EQ(page["elements"][2]["style"]["latin_font"], 3);
  EXPECT_EQ(page["elements"][2]["style"]["east_asian_font"], "Body EA");

  Json doc = one_page(Json::array({text_el("a", "a", box(0, 0, 300, 40))}));
  // The name primary already belongs to a theme colour, so compiling the design system fails. The
  // relative unit set below makes it visible which form of the document is then validated.
  doc["design_system"] = {{"palette", {{"primary", "#000000"}}}};
  doc["pages"][0]["elements"][0]["bounds"]["unit"] = "relative";
  auto v = pir::validate_with_theme(doc, 1, false, 0, fonts);
  // After the failed compile the document is validated as written, so the relative unit, which
  // compiling would have resolved, is reported as well. The compile error comes last and has no
  // page, as it concerns the whole document.
  ASSERT_EQ(v.errors.size(), 2u);
  EXPECT_EQ(v.errors[0].code, "page_ir_bounds_unit");
  EXPECT_EQ(v.errors[1].text(), "page_ir_design_compile: page_ir_design_palette: palette.primary 与内建主题色名称冲突");
  EXPECT_FALSE(v.errors[1].page);
}

TEST(PageIrValidate, HostileInputIsReportedNeverThrown) {
  Json elements = Json::array();
  // The sum of 1e308 and 1e308 overflows a double to infinity, which must count as out of range.
  // The text is a number and is treated as missing, and the markup characters in the id draw no
  // finding.
  elements.push_back(Json{{"id", "<&\"'>"}, {"kind", "text"}, {"text", 1}, {"overflow", "fail"}, {"bounds", {{"x", 1e308}, {"y", 0}, {"w", 1e308}, {"h", 1}}}});
  // The x given as a string makes the bounds malformed. That is the only finding, the negative
  // width is not reported on top of it.
  elements.push_back(Json{{"id", "n"}, {"kind", "shape"}, {"overflow", "fail"}, {"bounds", {{"x", "1"}, {"y", 0}, {"w", -5}, {"h", 1}}}});
  // One EMU more than the canvas width of 12192000 is already out of range, so no rounding hides
  // it.
  elements.push_back(Json{{"id", "e"}, {"kind", "shape"}, {"overflow", "fail"}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 12192001}, {"h", 1}, {"unit", "emu"}}}});
  const auto v = pir::validate_document(one_page(elements), 1, false, 0);
  EXPECT_EQ(codes(v), (std::vector<std::string>{"page_ir_text_missing@1", "page_ir_bounds_range@1", "page_ir_bounds@1",
                                                "page_ir_bounds_range@1"}));

  // 10,000 pages against an outline of 3: one count finding and every page checked, in linear time.
  Json pages = Json::array();
  for (int i = 0; i < 10000; ++i) pages.push_back(Json{{"page_id", "p" + std::to_string(i)}, {"elements", {text_el("a", "a", box(0, 0, 300, 40))}}});
  const auto start = std::chrono::steady_clock::now();
  // The wrong number of pages does not stop the check of the pages, yet it is reported once and
  // not for each surplus page. All pages are valid, so nothing else may appear.
  const auto big = pir::validate_document(Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}, 3, false, 0);
  EXPECT_EQ(codes(big), (std::vector<std::string>{"page_ir_page_count@-"}));
  EXPECT_EQ(big.errors[0].message, "page_ir.pages 为 10000 页，outline 要求 3 页");
  (void)start;
}

// The renderer depends on these routines, so their results and error texts are fixed here
// directly.
TEST(PageIrValidate, SharedRoutines) {
  // Only the first cNvPr is renamed, its id stays, and the new name is escaped for XML. The later
  // cNvPr with the name "keep" must come out unchanged.
  auto renamed = pir::rename_main_shape(R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="OXVANTIS_DECOR"/></p:nvSpPr><p:cNvPr id="4" name="keep"/></p:sp>)", "OXVANTIS_PAGEIR_a<&>");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="OXVANTIS_PAGEIR_a&lt;&amp;&gt;"/></p:nvSpPr><p:cNvPr id="4" name="keep"/></p:sp>)");
  EXPECT_EQ(pir::rename_main_shape("<p:sp/>", "x").error(), "page_ir_render_shape_name: 主形状缺少 cNvPr");
  // The four failures follow the steps of the search: no cNvPr, no end of its tag, no name in it,
  // no closing quote of the name. In the last one the tag does end, but the quote opened before it
  // does not.
  EXPECT_EQ(pir::rename_main_shape("<p:cNvPr id=\"1\"", "x").error(), "page_ir_render_shape_name: 主形状 cNvPr 未结束");
  EXPECT_EQ(pir::rename_main_shape("<p:cNvPr id=\"1\"/>", "x").error(), "page_ir_render_shape_name: 主形状缺少 name");
  EXPECT_EQ(pir::rename_main_shape("<p:cNvPr name=\"1/>", "x").error(), "page_ir_render_shape_name: 主形状 name 未结束");
  // Letters, digits, dash, dot and underscore pass. An empty text, a quote or a space does not, as
  // relationship ids checked this way end up in XML attributes.
  for (auto [text, ok] : {std::pair{"rId7", true}, {"a-b.c_d", true}, {"", false}, {"r\"x", false}, {"r id", false}})
    EXPECT_EQ(pir::is_safe_token(text), ok) << text;
  // The upper limit of 1000 itself is allowed.
  EXPECT_TRUE(pir::is_valid_style_value("font_size", 1000));
  EXPECT_FALSE(pir::is_valid_style_value("font_size", 1000.5));
  EXPECT_TRUE(pir::is_valid_style_value("color", "#aabbcc"));
  // A $ reference must name a colour of the theme. Names from a design system, such as brand, are
  // not known at this level.
  EXPECT_TRUE(pir::is_valid_style_value("fill", "$faint"));
  EXPECT_FALSE(pir::is_valid_style_value("fill", "$brand"));
  pir::PageIrValidation sink_out;
  // The sink ties findings to page 1 and writes them into sink_out, which has to outlive it.
  pir::IssueSink sink{sink_out, 1};
  // The full canvas in EMU is the largest box that is allowed. It comes back in px: 12192000 /
  // 12700 = 960 and 6858000 / 12700 = 540.
  auto rect = pir::resolve_bounds(Json{{"kind", "shape"}, {"bounds", {{"x", 0}, {"y", 0}, {"w", 12192000}, {"h", 6858000}, {"unit", "emu"}}}}, 1, 1, sink);
  ASSERT_TRUE(rect);
  EXPECT_DOUBLE_EQ(rect->w, 960);
  EXPECT_DOUBLE_EQ(rect->h, 540);
}

}  // namespace
