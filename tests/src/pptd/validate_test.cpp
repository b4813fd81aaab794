// Page validation as tables: one page text each, the findings it must give ("code|message", message
// prefixed with its field path), in order.
#include <gtest/gtest.h>

#include "pptd_fixture.h"
#include "pptd/validate/chart.h"

namespace {

using pptd_test::one_element;
using pptd_test::page_findings;
using Findings = std::vector<std::string>;

// One row of a table. An empty want means the page must pass without any finding.
struct PageCase {
  std::string page;
  Findings want;
};

// By default no theme name is declared, so a $ reference has nothing to match, and the root is a
// placeholder for pages that need no files. Tests of theme names or local pictures pass their own
// values.
void run_table(const std::vector<PageCase>& cases, const pptd::validate::ThemeNames& theme = {},
               const std::filesystem::path& root = "/nonexistent") {
  // The whole list is compared, so an extra finding fails a row just as a missing one does. A
  // failed row prints its page and the loop goes on to the next.
  for (const auto& c : cases) EXPECT_EQ(page_findings(c.page, root, theme), c.want) << c.page;
}

// Path of a page's first element, under which the findings of the one-element pages are reported.
const std::string kEl = "/elements/0";

// A wrong elements value ends the check of the page: with an object there, the bad animations
// field beside it is not reported. Within an element the checks go on after a fault, so one
// element can give several findings, as the group without an id does with three.
TEST(PageValidation, PageAndElementRules) {
  // Builds 501 entries: 500 valid icons with distinct ids and one bare number. The expected list
  // holds just the count finding, so the entry past the limit is not examined; otherwise 42 would
  // add an invalid_element.
  std::string many = "elements:\n";
  for (int i = 0; i < 500; ++i) many += "  - {elementId: e" + std::to_string(i) + ", elementType: icon, iconName: 'fas:x', bounds: [0, 0, 1, 1]}\n";
  many += "  - 42\n";
  // The page is 960 by 540 and its edges belong to it: bounds [0, 0, 960, 540] pass, while the
  // same size moved by 10 falls outside. Size and position are judged apart, so [-1, 0, 0, 10]
  // gives two findings, but a value that is not a number gives only one. Ids are compared
  // untrimmed, which makes 'a ' different from a. A table may not carry rotation even when it is
  // 0. For lines, the point 101,50 exceeds a viewBox 100 wide, whereas an invalid viewBox leaves
  // the points unmeasured, so 500,50 draws no finding.
  run_table({
      {"elements: []\n", {}},
      {"notes: 5\n", {"invalid_page_field|/notes: 必须是字符串", "missing_elements|/elements: 页面需要 elements 数组"}},
      {"elements: {}\nanimations: 5\n", {"invalid_elements|/elements: 页面需要 elements 数组"}},
      {many, {"too_many_elements|/elements: 单页最多检查 500 个元素"}},
      {"elements:\n  - 1\n", {"invalid_element|/elements/0: 元素必须是对象"}},
      {"elements:\n  - {elementId: a, elementType: icon, iconName: 'fas:a', bounds: [0,0,1,1]}\n"
       "  - {elementId: a, elementType: icon, iconName: 'fas:a', bounds: [0,0,1,1]}\n"
       "  - {elementId: 'a ', elementType: icon, iconName: 'fas:a', bounds: [0,0,1,1]}\n",
       {"duplicate_element_id|/elements/1/elementId: elementId 重复：a"}},
      {"elements:\n  - {elementType: group, bounds: [0,0,1,1]}\n",
       {"missing_element_id|" + kEl + "/elementId: 元素需要非空字符串 elementId",
        "invalid_element_type|" + kEl + "/elementType: 不支持的 elementType：group",
        "forbidden_element_type|" + kEl + ": PPTD v2 不允许该元素类型"}},
      {"elements:\n  - {elementId: x, bounds: [0,0,1,1]}\n", {"missing_element_type|" + kEl + "/elementType: 元素需要字符串 elementType"}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s', bounds: [0, 0, 960, 540]}\n", {}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s', bounds: [10, 10, 960, 540]}\n",
       {"bounds_outside|" + kEl + "/bounds: 元素 bounds 超出页面范围"}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s', bounds: [0, 0, 0, 10]}\n",
       {"invalid_bounds|" + kEl + "/bounds: 宽高必须大于 0"}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s', bounds: [-1, 0, 0, 10]}\n",
       {"invalid_bounds|" + kEl + "/bounds: 宽高必须大于 0", "bounds_outside|" + kEl + "/bounds: 元素 bounds 超出页面范围"}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s', bounds: [0, 0, '1', 1]}\n",
       {"invalid_bounds|" + kEl + "/bounds: bounds 必须包含四个有限数字"}},
      {"elements:\n  - {elementId: e, elementType: icon, iconName: 'fas:s'}\n",
       {"missing_bounds|" + kEl + "/bounds: bounds 必须包含四个有限数字"}},
      {one_element("elementType: shape, shapeName: rect, rotation: '5', flip: [true]"),
       {"invalid_number|" + kEl + "/rotation: 必须是指定范围内的有限数字，不能用字符串代替",
        "invalid_flip|" + kEl + "/flip: flip 必须包含两个布尔值"}},
      {one_element("elementType: table, rotation: 0, columnWidths: [1], rowHeights: [1], rows: [[{}]]"),
       {"invalid_table_chart_transform|" + kEl + ": table/chart 不支持 rotation、flip 或整元件 opacity"}},
      {one_element("elementType: text, content: hello"), {"missing_text|" + kEl + "/content/text: text 元素需要字符串 content.text"}},
      {one_element("elementType: shape, shapeName: custom, text: x"),
       {"shape_embedded_text|" + kEl + ": shape 不能内嵌文字，请使用独立 text 元素",
        "invalid_custom_shape|" + kEl + ": custom shape 需要 viewBox 和 path"}},
      {one_element("elementType: shape"), {"missing_shape_name|" + kEl + "/shapeName: shape 必须提供字符串 shapeName"}},
      {one_element("elementType: icon, iconName: 'fa:star'"),
       {"invalid_icon_name|" + kEl + "/iconName: iconName 必须使用 fas/far/fab:name 格式"}},
      {one_element("elementType: icon, iconName: 'fas:'"),
       {"invalid_icon_name|" + kEl + "/iconName: iconName 必须使用 fas/far/fab:name 格式"}},
      {one_element("elementType: line, viewBox: [100, 50], points: '0,0 100,50', arrow: [null, stealth]"), {}},
      {one_element("elementType: line, viewBox: [100, 50], points: '0,0 101,50', arrow: [none, arrow]"),
       {"invalid_line_points|" + kEl + "/points: line.points 至少需要两个合法坐标点，且应在 viewBox 内",
        "invalid_line_arrow|" + kEl + "/arrow: arrow 必须包含两个 null 或合法箭头值"}},
      {one_element("elementType: line, viewBox: [0, 50], points: '0,0 500,50'"),
       {"invalid_line_viewbox|" + kEl + "/viewBox: line.viewBox 必须包含两个有限正数"}},
      {one_element("elementType: line, viewBox: [100, 50], points: '0;0 1,1'"),
       {"invalid_line_points|" + kEl + "/points: line.points 至少需要两个合法坐标点，且应在 viewBox 内"}},
  });
}

TEST(PageValidation, ValueRules) {
  pptd::validate::ThemeNames theme;
  // Declaring only primary makes $primary valid and leaves $missing, and a bare $, undeclared.
  theme.colors = {"primary"};
  // Findings come in the validator's own order of fields, not in the page's: backgroundColor is
  // reported before textColor although the page names it last. Unquoted 0xFF0000 is read by YAML
  // as a number, hence the complaint that a colour must be a string. Limits are strict: a gradient
  // angle of 360 is refused, and crops of 0.6 and 0.4 on opposite sides add up to 1 and leave
  // nothing to show, while a negative crop passes. In align the horizontal value comes first, so
  // [middle, center] fails. Some picture source findings carry no field path.
  run_table(
      {
          {one_element("elementType: shape, shapeName: r, color: '#1f6feb', fill: {type: solid, color: 1F6FEB80}, "
                       "textColor: $primary"),
           {}},
          {one_element("elementType: shape, shapeName: r, color: '#1f6fe', textColor: red, strokeColor: 0xFF0000, "
                       "fontColor: $, backgroundColor: $missing"),
           {"invalid_color|" + kEl + "/color: 颜色必须是 HEX6、HEX8 或 $themeToken",
            "invalid_theme_token|" + kEl + "/backgroundColor: 主题色未在 theme.colors 声明：$missing",
            "invalid_color|" + kEl + "/textColor: 颜色必须是 HEX6、HEX8 或 $themeToken",
            "invalid_theme_token|" + kEl + "/fontColor: 主题色未在 theme.colors 声明：$",
            "invalid_color|" + kEl + "/strokeColor: 颜色必须是字符串"}},
          {one_element("elementType: shape, shapeName: r, opacity: '0.5'"),
           {"invalid_number|" + kEl + "/opacity: 必须是指定范围内的有限数字，不能用字符串代替"}},
          {one_element("elementType: shape, shapeName: r, fill: {type: solid}"),
           {"invalid_color|" + kEl + "/fill/color: 颜色必须是字符串"}},
          {one_element("elementType: shape, shapeName: r, fill: {type: gradient, gradientType: linear, stops: "
                       "[{position: 0, color: '000000'}], angle: 360}"),
           {"invalid_fill|" + kEl + "/fill/stops: 渐变至少需要两个节点",
            "invalid_fill|" + kEl + "/fill/angle: 渐变 angle 必须在 [0,360) 范围内"}},
          {one_element("elementType: shape, shapeName: r, lineColor: {a: '000000', b: [ffffff]}, "
                       "areaColor: {type: solid, color: '000000'}"),
           {"invalid_fill|" + kEl + "/areaColor: 填充类型不受支持；图表 series 不支持 image 或 solid 对象"}},
          {one_element("elementType: shape, shapeName: r, shadow: {offset: [1, 2]}, border: null"),
           {"invalid_border|" + kEl + "/border: border 必须是对象",
            "invalid_number|" + kEl + "/shadow/blur: 必须是指定范围内的有限数字，不能用字符串代替",
            "invalid_color|" + kEl + "/shadow/color: 颜色必须是字符串"}},
          {one_element("elementType: shape, shapeName: r, align: [center], bold: 1, fontFamily: {latin: A}"),
           {"invalid_style|" + kEl + "/bold: 必须是布尔值",
            "invalid_style|" + kEl + "/fontFamily: 字体必须是字符串或 {latin, ea} 字符串对象",
            "invalid_style|" + kEl + "/align: align 必须包含合法的水平、垂直对齐方式"}},
          {one_element("elementType: shape, shapeName: r, align: [middle, center]"),
           {"invalid_style|" + kEl + "/align: align 必须包含合法的水平、垂直对齐方式"}},
          {one_element("elementType: shape, shapeName: r, align: [center, middle], fontSize: 12, letterSpacing: -1"), {}},
          {one_element("elementType: image, src: 'http://x/a.png'"),
           {"invalid_image_source|远程图片 src 只支持 https://"}},
          {one_element("elementType: image, src: 'https://x/a.webp'"),
           {"invalid_image_source|图片 src 只支持 png、jpg、jpeg 或 gif"}},
          {one_element("elementType: image, src: 'https://cdn.example.com/a.png', crop: {left: 0.6, right: 0.4}, "
                       "fit: {mode: stretch}"),
           {"invalid_image_fit|" + kEl + "/fit: fit.mode 必须是 cover、contain 或 fill",
            "invalid_image_crop|" + kEl + "/crop: 相对两侧裁剪量之和必须小于 1"}},
          {one_element("elementType: image, src: 'https://cdn.example.com/a.png', crop: {left: 0.6, top: -2}"), {}},
          {one_element("elementType: image, src: ''"), {"invalid_image_source|" + kEl + "/src: 图片必须提供字符串 src"}},
          {one_element("elementType: image, src: '../a.png'"),
           {"src_not_found|引用路径必须是项目目录内的相对路径，不能包含 .. 或绝对路径"}},
      },
      theme);
}

// Local sources are resolved against a real directory here, so the test passes its own root in
// place of the default.
TEST(PageValidation, LocalPictureSources) {
  oxv::testing::TempHome home;
  const auto root = home.root() / "deck";
  // A directory with a picture's name gets past the extension check, so it takes a look at the
  // file type to refuse it. The call also creates the images directory that holds the files below.
  std::filesystem::create_directories(root / "images" / "dir.png");
  oxv::testing::write_file(root / "images" / "a.PNG", "png");
  // 10485761 is 10 × 1024 × 1024 + 1, one byte over the limit. Resizing reaches that length
  // without writing the content.
  std::filesystem::resize_file(root / "images" / "a.PNG", 10485761);
  oxv::testing::write_file(root / "images" / "b.png", "png");
  // The ?v=2 suffix is removed before the lookup, otherwise b.png would not be found. The
  // upper-case extension of a.PNG is accepted as a picture type, and the file fails on its size
  // alone.
  run_table({{one_element("elementType: image, src: 'images/b.png?v=2'"), {}},
             {one_element("elementType: image, src: 'images/a.PNG?v=2'"), {"image_too_large|本地图片超过 10 MB 限制"}},
             {one_element("elementType: image, src: 'images/dir.png'"), {"invalid_image_source|本地图片 src 必须指向文件"}}},
            {}, root);
}

// Rich text findings name the whole text field, not a place in the markup, so two faults of one
// kind give two identical entries.
TEST(PageValidation, RichText) {
  pptd::validate::ThemeNames theme;
  theme.colors = {"accent"};
  const std::string P = kEl + "/content/text";
  // The body is placed between YAML single quotes. It must not contain a single quote itself,
  // while the double quotes of its attributes pass through unchanged.
  auto text = [](const std::string& body) {
    return "elements:\n  - elementId: e\n    elementType: text\n    bounds: [0, 0, 10, 10]\n    content:\n      text: '" +
           body + "'\n";
  };
  // Loose < and > signs and a bare & in running text are accepted, but attribute values are
  // stricter: &amp; is decoded in a link and &copy; is refused. Lengths need px and a positive
  // size, so font-size 12 and 0px each give a finding and 12px none. Only line-height may be a
  // plain factor: 1.5 passes and 1.5em does not. Styles depend on the tag, so letter-spacing is
  // refused on p and any style attribute on strong. Relative links are refused along with ftp.
  run_table(
      {
          {text("a < b and c > d"), {}},
          {text("<p>R&D &nbsp; x</p>"), {}},
          {text("<p style=\"text-align: center; line-height: 1.5; margin-left: -8px\">x</p>"), {}},
          {text("<p style=\"line-height: 1.5em\">x</p>"),
           {"invalid_rich_text_style|" + P + ": line-height 需要有限的 px 数值，line-height 也可为正倍数"}},
          {text("<span style=\"font-size: 12\">a</span><span style=\"font-size: 0px\">b</span><span style=\"font-size: 12px\">c</span>"),
           {"invalid_rich_text_style|" + P + ": font-size 需要有限的 px 数值，line-height 也可为正倍数",
            "invalid_rich_text_style|" + P + ": font-size 需要有限的 px 数值，line-height 也可为正倍数"}},
          {text("<p style=\"letter-spacing: 1px; nocolon\">x</p>"),
           {"invalid_rich_text_style|" + P + ": p 的样式 letter-spacing 无效", "invalid_rich_text_style|" + P + ": style 声明缺少冒号"}},
          {text("<span style=\"color: red\">a</span><span style=\"color: $accent; background-color: #ff0000\">b</span>"),
           {"invalid_color|" + P + ": 颜色必须是 HEX6、HEX8 或 $themeToken"}},
          {text("<strong style=\"color: #fff000\">a</strong>"),
           {"unsupported_rich_text_attribute|" + P + ": strong 不支持属性 style"}},
          {text("<p><li>x</li></p><ul><li>y</li></ul>"), {"invalid_rich_text_list|" + P + ": li 必须直接位于 ul 或 ol 内"}},
          {text("<a href=\"https://example.com\">ok</a><a href=\"ftp://x\">a</a><a href=\"/rel\">b</a>"),
           {"invalid_rich_text_link|" + P + ": 超链接只支持 http、https、mailto",
            "invalid_rich_text_link|" + P + ": 超链接只支持 http、https、mailto"}},
          {text("<a href=\"https://x.com/?a&amp;b\">ok</a><a href=\"https://x.com/&copy;\">bad</a>"),
           {"invalid_rich_text|" + P + ": 富文本属性转义无效"}},
          {text("<br/>"), {"unsupported_rich_text_tag|" + P + ": 不支持富文本标签 br"}},
      },
      theme);
  // The row form does not fit here, because only the fixed start of the message is compared and
  // the detail after the colon is left open.
  const auto unclosed = page_findings(text("<p>open"));
  // The first finding is indexed below, so the test must stop if there is none.
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].rfind("invalid_rich_text|" + P + ": 富文本标签结构错误：", 0), 0u) << unclosed[0];
  // The 70 spans are properly closed, so nesting depth is the sole reason for refusal and a single
  // finding is expected instead of a structure error.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<span>";
  for (int i = 0; i < 70; ++i) deep += "</span>";
  EXPECT_EQ(page_findings(text(deep)), Findings{"rich_text_limit|" + P + ": 富文本超出节点或深度限制"});
}

// A cell takes the next free column of its row, and columns covered by a merge are left out of the
// row rather than filled with null. Each grid position must end up covered exactly once.
TEST(PageValidation, Tables) {
  pptd::validate::ThemeNames theme;
  // With zebra declared, $zebra resolves and $plain does not.
  theme.table_styles = {"zebra"};
  auto table = [](const std::string& fields) { return one_element("elementType: table, " + fields); };
  const std::string T = kEl;
  // A cell with rowSpan 2 in a two-column grid leaves one free column in the next row: one cell
  // there passes, and a second is reported at /rows/1/1. Ratios are checked one by one and as a
  // sum, so 0.3 three times fails with 0.9, and [1.2, -0.2] fails although it adds up to 1. When
  // the ratios are wrong, the rows are not judged, as the empty rows of that case show. A row
  // wholly covered by a rowSpan of 3 must still be present as an empty list, or the row count no
  // longer matches rowHeights.
  run_table(
      {
          {table("columnWidths: [0.5, 0.5], rowHeights: [0.5, 0.5], rows: [[{colSpan: 2}], [{}, {}]], style: $zebra"), {}},
          {table("columnWidths: [0.5, 0.5], rowHeights: [0.5, 0.5], rows: [[{rowSpan: 2}, {}], [{text: a}]]"), {}},
          {table("columnWidths: [0.5, 0.5], rowHeights: [0.5, 0.5], rows: [[{rowSpan: 2}, {}], [{}, {}]]"),
           {"invalid_table_merge|" + T + "/rows/1/1: 单元格或合并范围超出表格网格"}},
          {table("columnWidths: [0.3, 0.3, 0.3], rowHeights: [1.2, -0.2], rows: []"),
           {"invalid_table_ratios|" + T + "/columnWidths: 每项必须是 [0,1] 的有限数字，合计为 1（容差 0.000001）",
            "invalid_table_ratios|" + T + "/rowHeights: 每项必须是 [0,1] 的有限数字，合计为 1（容差 0.000001）"}},
          {table("columnWidths: [], rowHeights: [0, 1], rows: [[], [{}]]"),
           {"invalid_table_ratios|" + T + "/columnWidths: 必须是非空的比例数组"}},
          {table("columnWidths: [0.5, 0.5], rowHeights: [0.5, 0.5], rows: [[{}, null], [{}, {}]]"),
           {"invalid_table_cell|" + T + "/rows/0/1: 单元格必须是对象，合并覆盖格应省略而非填 null"}},
          {table("columnWidths: [1], rowHeights: [0.5, 0.25, 0.25], rows: [[{rowSpan: 3}], []]"),
           {"invalid_table_rows|" + T + "/rows: rows 行数必须与 rowHeights 一致，包括被合并完全覆盖的空行"}},
          {table("columnWidths: [1], rowHeights: [1], rows: [[{rowSpan: 1.5}]]"),
           {"invalid_table_span|" + T + "/rows/0/0/rowSpan: 合并跨度必须是正整数，且不能超过网格检查上限"}},
          {table("columnWidths: [1], rowHeights: [1], rows: [[{colSpan: '2', text: 5}]]"),
           {"invalid_table_cell|" + T + "/rows/0/0/text: 单元格 text 必须是字符串",
            "invalid_table_span|" + T + "/rows/0/0/colSpan: 合并跨度必须是正整数，且不能超过网格检查上限"}},
          {table("columnWidths: [0.5, 0.5], rowHeights: [1], rows: [[{}]]"),
           {"invalid_table_merge|" + T + "/rows/0: 该行存在未覆盖的网格，缺少单元格"}},
          {table("columnWidths: [1], rowHeights: [1], rows: 5, style: $plain"),
           {"invalid_style_reference|" + T + "/style: 必须用 $key 引用 theme.tableStyles 中声明的样式",
            "invalid_table_rows|" + T + "/rows: 表格需要二维单元格数组"}},
          {table("columnWidths: [1], rowHeights: [1], rows: [[{border: [{}, {}, {}]}]], "
                 "style: {bodyStyles: {fill: x}, rowOverColumn: 1}"),
           {"invalid_table_style|" + T + "/style/rowOverColumn: 必须是布尔值",
            "invalid_table_style|" + T + "/style/bodyStyles: 必须是单元格样式数组",
            "invalid_border|" + T + "/rows/0/0/border: 单元格 border 数组必须有 2 或 4 项"}},
      },
      theme);
  // Builds 400 columns by 300 rows, 120000 positions against a limit of 100000. The first ratio is
  // 1 and the others 0, so both arrays are valid and the size alone is at fault.
  std::string wide = "columnWidths: [";
  for (int i = 0; i < 400; ++i) wide += std::string(i ? "," : "") + (i == 0 ? "1" : "0");
  wide += "], rowHeights: [";
  for (int i = 0; i < 300; ++i) wide += std::string(i ? "," : "") + (i == 0 ? "1" : "0");
  wide += "], rows: [";
  // Each row is empty and would leave its columns uncovered. Just the limit is expected, so the
  // grid must be refused before coverage is examined.
  for (int i = 0; i < 300; ++i) wide += std::string(i ? "," : "") + "[]";
  wide += "]";
  EXPECT_EQ(page_findings(table(wide)), Findings{"table_grid_limit|" + T + ": 表格逻辑网格超过 100000 格安全上限"});
}

TEST(PageValidation, Animations) {
  // Both elements use the id a on purpose. Each page therefore reports the duplicate first, and
  // the first row shows that an animation can still refer to an id that occurs twice.
  auto page = [](const std::string& animation) {
    return "elements:\n  - {elementId: a, elementType: icon, iconName: 'fas:a', bounds: [0,0,1,1]}\n"
           "  - {elementId: a, elementType: icon, iconName: 'fas:a', bounds: [0,0,1,1]}\n"
           "animations:\n  - " + animation + "\n";
  };
  const std::string A = "/animations/0";
  // A duration of 0.5 and a delay of 0 are valid, and 2.0 counts as a whole number for repeat. The
  // trigger must match a supported name exactly, so onclick is refused.
  run_table({
      {page("{elementId: a, effect: fade-in, durationMs: 0.5, delayMs: 0, repeat: 2.0}"),
       {"duplicate_element_id|/elements/1/elementId: elementId 重复：a"}},
      {page("{elementId: b, effect: fade-in, trigger: onclick}"),
       {"duplicate_element_id|/elements/1/elementId: elementId 重复：a",
        "invalid_animation_reference|" + A + "/elementId: 动画只能引用本页的现有元素",
        "invalid_animation_parameter|" + A + "/trigger: 动画参数不是支持的字符串枚举值"}},
  });
  // A duration must be above 0, though a delay may be 0, and a repeat of 2.5 is not whole. A blank
  // or absent elementId is reported as missing and not as a broken reference too. Animation
  // colours are narrower than those elsewhere: six hex digits with or without #, no theme token,
  // and only on fill-color or color-pulse, so the valid #1f6feb on pulse is still refused. An
  // entry that is not an object does not hide the findings of the others.
  run_table({
      {"elements: []\nanimations:\n  - {elementId: x, effect: float-in, direction: left, durationMs: 0, repeat: 2.5}\n",
       {"invalid_animation_reference|" + A + "/elementId: 动画只能引用本页的现有元素",
        "invalid_animation_parameter|" + A + "/direction: float 动画只支持 up 或 down",
        "invalid_number|" + A + "/durationMs: 必须是指定范围内的有限数字，不能用字符串代替",
        "invalid_animation_parameter|" + A + "/repeat: repeat 必须是正整数"}},
      {"elements: []\nanimations:\n  - {effect: transparency}\n",
       {"missing_animation_element_id|" + A + "/elementId: 动画需要非空字符串 elementId",
        "invalid_number|" + A + "/amount: 必须是指定范围内的有限数字，不能用字符串代替"}},
      {"elements: []\nanimations:\n  - {elementId: ' ', effect: motion-path, path: ' '}\n  - {effect: fill-color, color: $accent}\n"
       "  - {effect: pulse, color: '#1f6feb'}\n  - {effect: color-pulse, color: 1F6FEB}\n  - 3\n",
       {"missing_animation_element_id|" + A + "/elementId: 动画需要非空字符串 elementId",
        "invalid_animation_path|" + A + "/path: motion-path 需要非空字符串 path；SVG 几何另行校验",
        "missing_animation_element_id|/animations/1/elementId: 动画需要非空字符串 elementId",
        "invalid_animation_color|/animations/1/color: 动画 color 必须是六位 HEX，可带 #，不能用主题 token",
        "missing_animation_element_id|/animations/2/elementId: 动画需要非空字符串 elementId",
        "invalid_animation_color|/animations/2/color: color 仅用于 fill-color 或 color-pulse",
        "missing_animation_element_id|/animations/3/elementId: 动画需要非空字符串 elementId",
        "invalid_animation|/animations/4: 动画必须是对象"}},
      {"elements: []\nanimations: 5\n", {"invalid_animations|/animations: animations 必须是数组"}},
  });
}

// Chart findings reach from single fields to rules over the whole data: unique nodes, graphs
// without cycles, price order and running totals. A chart with several faults collects them, so
// the last row expects twelve.
TEST(PageValidation, Charts) {
  // The fields are appended as they are, so callers must indent them by four spaces and end them
  // with a line break to stay inside the element.
  auto chart = [](const std::string& fields) {
    return "elements:\n  - elementId: c\n    elementType: chart\n    bounds: [0, 0, 100, 100]\n" + fields;
  };
  const std::string C = kEl;
  // Numeric text such as ' 12.5 ' and null are accepted as pie values, but -1 is not. In the
  // waterfall the steps 10 and 20 add up to 30, so a total row of 31 draws a warning, listed after
  // a -- entry; the rows with errors alone have no such entry. The candlestick fails because its
  // low of 5 lies above its open of 3. Series defaults are merged into the series: the line style
  // wavy is reported once under seriesDefaults and again at series 0, which never sets it itself.
  run_table({
      {chart("    type: bar\n    data: {cols: [a, b], rows: [[x, 1]]}\n    series: [{type: bar, encode: {x: a, y: b}}]\n"),
       {"InvalidValueError|" + C + "/type: PPTD图表类型应写在series[].type"}},
      {chart("    data: {cols: []}\n"), {"EmptyColumnError|" + C + "/data/cols: 必须声明非空列名数组"}},
      {chart("    data: {cols: [a, a], rows: [[x, 1]]}\n    series: [{type: pie, encode: {category: a, value: a}}, {type: line}]\n"),
       {"DuplicateColumnError|" + C + "/data/cols/1: 重复列名：a",
        "SeriesTypeMixError|" + C + "/series: 此类型不能混合，且除radar外只能声明一个series",
        "UnknownColumnError|" + C + "/series/1/encode/x: 必须声明数据列名",
        "UnknownColumnError|" + C + "/series/1/encode/y: 必须声明数据列名",
        "UnknownColumnError|" + C + "/series/1/encode: encode必须为对象"}},
      {chart("    data: {cols: [k, v], rows: [[a, ' 12.5 '], [b, 1e3], [c, null], [d, -1]]}\n"
             "    series: [{type: pie, encode: {category: k, value: v}}]\n    legend: false\n"),
       {"InvalidValueError|" + C + "/data/rows/3/1: 此类型数值不能为负"}},
      {chart("    data: {cols: [k, v], rows: [[a, 10], [b, 20], [t, 31, true]]}\n"
             "    series: [{type: waterfall, encode: {x: k, y: v, isTotal: v}}]\n"),
       {"RowLengthError|" + C + "/data/rows/2: 数据行长度必须与cols一致",
        "InvalidValueError|" + C + "/data/rows/0/1: isTotal只能为bool或null",
        "InvalidValueError|" + C + "/data/rows/1/1: isTotal只能为bool或null",
        "InvalidValueError|" + C + "/data/rows/2/1: isTotal只能为bool或null"}},
      {chart("    data: {cols: [k, v, t], rows: [[a, 10, null], [b, 20, false], [s, 31, true]]}\n"
             "    series: [{type: waterfall, encode: {x: k, y: v, isTotal: t}}]\n"),
       {"--", "WaterfallTotalMismatchWarning|" + C + "/data/rows/2: 合计31与累计30不一致"}},
      {chart("    data: {cols: [n, p, v], rows: [[A, null, 1], [B, A, 1], [B, A, 1]]}\n"
             "    series: [{type: treemap, encode: {category: n, parent: p, value: v}}]\n"),
       {"DuplicateNodeError|" + C + "/data/rows/2: 层级节点名称必须非空且唯一"}},
      {chart("    data: {cols: [s, t, f], rows: [[a, b, 1], [b, a, 1]]}\n"
             "    series: [{type: sankey, encode: {source: s, target: t, flow: f}}]\n"),
       {"CyclicGraphError|" + C + ": 层级或桑基图不能含环"}},
      {chart("    data: {cols: [x, o, h, l, c], rows: [[d, 3, 4, 5, 4]]}\n"
             "    series: [{type: candlestick, encode: {x: x, open: o, high: h, low: l, close: c}}]\n"),
       {"InvalidValueError|" + C + "/data/rows/0: OHLC必须满足low≤open/close≤high"}},
      {chart("    data: {cols: [x, y], rows: [[a, 1]]}\n    spokeAxis: []\n    xAxis: plain\n    barGap: 1\n    barWidth: 0\n"
             "    yAxis: {min: 5, max: 5}\n    dataLabels: true\n"
             "    seriesDefaults: {pie: {}, line: {lineStyle: wavy}}\n"
             "    series: [{type: line, encode: {x: x, y: y}, stack: value, dataLabels: {content: category}},\n"
             "             {type: bar, encode: {x: x, y: y}, stack: value}, {type: bar, encode: {x: x, y: y}, stack: percent}]\n"),
       {"InvalidValueError|" + C + "/xAxis: 轴必须为对象", "InvalidValueError|" + C + "/yAxis: 轴 min 必须小于 max",
        "InvalidValueError|" + C + "/spokeAxis: 轴配置必须为对象或非空数组；spokeAxis仅接受对象",
        "InvalidValueError|" + C + "/barGap: 必须为[0,1)范围内的数字",
        "invalid_number|" + C + "/barWidth: 必须是指定范围内的有限数字，不能用字符串代替",
        "InvalidValueError|" + C + "/dataLabels: 文字配置必须为对象",
        "InvalidValueError|" + C + "/seriesDefaults: 不支持此类型的seriesDefaults",
        "InvalidValueError|" + C + "/seriesDefaults/line/lineStyle: 必须为 solid/dash/dot",
        "InvalidValueError|" + C + "/series/0/dataLabels/content: 该图表类型不支持此标签内容",
        "InvalidValueError|" + C + "/series/0/lineStyle: 必须为 solid/dash/dot",
        "InvalidValueError|" + C + "/series/0/stack: 该类型不支持此堆叠方式",
        "StackModeMismatchError|" + C + "/series: 所有bar堆叠系列必须使用相同stack模式"}},
  });
  // Numbers in messages are written without an exponent and without a needless fraction, so a
  // running total reads 30, not 30.0.
  EXPECT_EQ(pptd::validate::chart::plain_number(1000000.5), "1000000.5");
  EXPECT_EQ(pptd::validate::chart::plain_number(30), "30");
  // Default stream formatting would give 1e-07 for this value; the digits must be written out in
  // full.
  EXPECT_EQ(pptd::validate::chart::plain_number(1e-7), "0.0000001");
}

}  // namespace
