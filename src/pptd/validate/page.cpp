/*
 * Loads one page's YAML and reports what breaks the format's rules to the error and warning sinks
 * supplied by the caller. Page fields and background are checked first, then the elements in
 * order, then the animations. Each element goes through common checks (id, type, bounds,
 * transform, style) before a branch on its type, which hands tables, charts, rich text and images
 * to their own validators. A set of element ids is shared across the run: elements fill it and the
 * animation check reads it, so that check has to come last.
 */
#include "pptd/validate/page.h"

#include <cmath>
#include <set>

#include "common/text.h"
#include "pptd/validate/animation.h"
#include "pptd/validate/chart.h"
#include "pptd/validate/rich_text.h"
#include "pptd/validate/table.h"

namespace pptd::validate {

namespace {

constexpr size_t kMaxPageElements = 500;

// A null pointer or a non-string value counts as no match, so callers need no check of their own
// first.
bool page_word_in(const YamlValue* value, std::initializer_list<std::string_view> words) {
  if (value == nullptr || !value->is_string()) return false;
  for (auto w : words) {
    if (value->text == w) return true;
  }
  return false;
}

// Reports at most one finding each for viewBox, points and arrow, however many points are bad.
void page_check_line(const ValidationContext& cx, const YamlValue& element, std::string_view p) {
  auto view_box = number_list(element.get("viewBox"), 2);
  // A viewBox with a zero or negative side is dropped like a missing one. The points are then
  // checked for syntax only, so one bad viewBox does not also make every point out of range.
  if (view_box && ((*view_box)[0] <= 0 || (*view_box)[1] <= 0)) view_box.reset();
  if (!view_box) cx.error("invalid_line_viewbox", child(p, "viewBox"), "line.viewBox 必须包含两个有限正数");

  bool ok = false;
  if (const YamlValue* points = element.get("points"); points && points->is_string()) {
    ok = true;
    size_t count = 0;
    std::string_view text = points->text;
    size_t i = 0;
    // Splits the text on whitespace and each piece at its first comma: "0,0 100,50" gives two
    // points and passes, while "0,0" alone gives a count of 1 and fails below. A blank after the
    // comma breaks a point apart, as "5, 7" leaves the piece "7" without a comma. The first bad
    // point ends the loop.
    while (ok) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      const std::string_view piece = text.substr(i, end - i);
      i = end;
      const size_t comma = piece.find(',');
      if (comma == std::string_view::npos) {
        ok = false;
        break;
      }
      auto x = parse_decimal(piece.substr(0, comma));
      auto y = parse_decimal(piece.substr(comma + 1));
      if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) {
        ok = false;
        break;
      }
      // Points on the viewBox edge are accepted: with a viewBox of 100 by 50, "100,50" passes and
      // "101,50" fails.
      if (view_box && (*x < 0 || *x > (*view_box)[0] || *y < 0 || *y > (*view_box)[1])) ok = false;
      ++count;
    }
    ok = ok && count >= 2;
  }
  if (!ok) {
    cx.error("invalid_line_points", child(p, "points"), "line.points 至少需要两个合法坐标点，且应在 viewBox 内");
  }
  if (const YamlValue* arrow = element.get("arrow")) {
    bool fine = arrow->is_sequence() && arrow->items.size() == 2;
    if (fine) {
      for (const auto& head : arrow->items) {
        // Null is a valid end, so [null, "arrow"] passes; the list still needs exactly two
        // entries.
        fine = fine && (head.is_null() || page_word_in(&head, {"arrow", "stealth", "diamond", "oval"}));
      }
    }
    if (!fine) cx.error("invalid_line_arrow", child(p, "arrow"), "arrow 必须包含两个 null 或合法箭头值");
  }
}

// Only a non-mapping element stops early. Every other failure is recorded and checking goes on, so
// one element can yield several findings.
void page_check_element(const ValidationContext& cx, const YamlValue& element, std::string_view p, double W, double H,
                   std::set<std::string, std::less<>>& ids) {
  if (!element.is_mapping()) {
    cx.error("invalid_element", p, "元素必须是对象");
    return;
  }
  const YamlValue* id = element.get("elementId");
  if (!is_non_blank(id)) {
    cx.error("missing_element_id", child(p, "elementId"), "元素需要非空字符串 elementId");
  } else if (!ids.insert(id->text).second) {
    cx.error("duplicate_element_id", child(p, "elementId"), "elementId 重复：" + id->text);
  }
  const YamlValue* type_value = element.get("elementType");
  // A type that is absent, not a string or empty becomes "" and is reported as missing. It then
  // matches no branch below, but bounds and style are still checked.
  const std::string t = type_value && type_value->is_string() ? type_value->text : "";
  if (t.empty()) {
    cx.error("missing_element_type", child(p, "elementType"), "元素需要字符串 elementType");
  } else if (!(t == "text" || t == "shape" || t == "line" || t == "image" || t == "icon" || t == "table" ||
               t == "chart")) {
    cx.error("invalid_element_type", child(p, "elementType"), "不支持的 elementType：" + t);
  }
  // These words also fail the list above, so a "group" element gets both findings.
  if (t == "group" || t == "smartArt" || t == "video" || t == "connector") {
    cx.error("forbidden_element_type", p, "PPTD v2 不允许该元素类型");
  }
  const YamlValue* bounds_value = element.get("bounds");
  const std::string bounds_path = child(p, "bounds");
  if (auto bounds = number_list(bounds_value, 4)) {
    const double x = (*bounds)[0], y = (*bounds)[1], w = (*bounds)[2], h = (*bounds)[3];
    if (w <= 0 || h <= 0) cx.error("invalid_bounds", bounds_path, "宽高必须大于 0");
    // Touching the page edge is allowed. On a page 960 wide, x = 860 with w = 100 ends at 960 and
    // passes; x = 900 ends at 1000 and is reported.
    if (x < 0 || y < 0 || x + w > W || y + h > H) cx.error("bounds_outside", bounds_path, "元素 bounds 超出页面范围");
  } else {
    cx.error(bounds_value == nullptr ? "missing_bounds" : "invalid_bounds", bounds_path, "bounds 必须包含四个有限数字");
  }
  const bool table_or_chart = t == "table" || t == "chart";
  if (!table_or_chart) {
    if (const YamlValue* v = element.get("opacity")) check_range(cx, v, child(p, "opacity"), 0, 1);
    // The limits span the whole double range, so no finite angle is out of range.
    if (const YamlValue* v = element.get("rotation")) check_range(cx, v, child(p, "rotation"), -kMaxDouble, kMaxDouble);
    if (const YamlValue* flip = element.get("flip")) {
      const bool ok = flip->is_sequence() && flip->items.size() == 2 && flip->items[0].is_bool() && flip->items[1].is_bool();
      if (!ok) cx.error("invalid_flip", child(p, "flip"), "flip 必须包含两个布尔值");
    }
  } else if (element.get("rotation") || element.get("flip") || element.get("opacity")) {
    cx.error("invalid_table_chart_transform", p, "table/chart 不支持 rotation、flip 或整元件 opacity");
  }
  check_style(cx, &element, p, StyleForm::text);

  if (t == "text") {
    const YamlValue* content = element.get("content");
    const std::string content_path = child(p, "content");
    const std::string text_path = child(content_path, "text");
    // Stays null when content is absent or not a mapping, which leads to the same finding as a
    // missing text.
    const YamlValue* text = content && content->is_mapping() ? content->get("text") : nullptr;
    if (text == nullptr || !text->is_string()) {
      cx.error("missing_text", text_path, "text 元素需要字符串 content.text");
    }
    if (content && content->is_mapping()) {
      // Reached even when text is null or not a string, after missing_text has been reported.
      text::validate_rich_text(cx, text, text_path);
      check_style(cx, content, content_path, StyleForm::text);
      if (const YamlValue* style = content->get("style")) {
        check_style_reference(cx, style, child(content_path, "style"), StyleTable::text_styles);
      }
    }
  } else if (t == "shape") {
    if (element.get("text") || element.get("content")) {
      cx.error("shape_embedded_text", p, "shape 不能内嵌文字，请使用独立 text 元素");
    }
    const YamlValue* name = element.get("shapeName");
    if (name == nullptr || !name->is_string()) {
      cx.error("missing_shape_name", child(p, "shapeName"), "shape 必须提供字符串 shapeName");
    } else if (name->text == "custom") {
      const YamlValue* path = element.get("path");
      if (!number_list(element.get("viewBox"), 2) || path == nullptr || !path->is_string()) {
        cx.error("invalid_custom_shape", p, "custom shape 需要 viewBox 和 path");
      }
    }
  } else if (t == "image") {
    check_image_source(cx, element.get("src"), child(p, "src"));
    check_image_fit_crop(cx, element, p);
  } else if (t == "icon") {
    const YamlValue* icon = element.get("iconName");
    bool ok = false;
    if (icon && icon->is_string()) {
      const size_t colon = icon->text.find(':');
      if (colon != std::string::npos) {
        const std::string_view prefix = std::string_view(icon->text).substr(0, colon);
        // Something must follow the colon: "fas:" has its colon at 3 and size 4, so 4 < 4 fails,
        // while "fas:star" passes.
        ok = (prefix == "fas" || prefix == "far" || prefix == "fab") && colon + 1 < icon->text.size();
      }
    }
    if (!ok) cx.error("invalid_icon_name", child(p, "iconName"), "iconName 必须使用 fas/far/fab:name 格式");
  } else if (t == "line") {
    page_check_line(cx, element, p);
  } else if (t == "table") {
    table::check_table(cx, element, p);
  } else if (t == "chart") {
    chart::validate_chart(cx, element, p);
  }
}

}  // namespace

// Returns how many elements were checked, not how many passed. It is 0 when loading fails or
// elements is not a list, and animations are then skipped too.
size_t validate_page(const PageInputs& inputs) {
  auto loaded = yaml::load_safe(inputs.text, inputs.entry, *inputs.errors);
  if (!loaded) return 0;
  // The context points into `loaded` for line numbers, so `loaded` must outlive every check made
  // with it.
  ValidationContext cx{inputs.root, std::string(inputs.entry), &loaded->lines, inputs.theme, inputs.errors,
                       inputs.warnings};
  const YamlValue& page = loaded->root;
  for (std::string_view key : {"pageType", "notes"}) {
    if (const YamlValue* v = page.get(key); v && !v->is_string()) {
      cx.error("invalid_page_field", child("", key), "必须是字符串");
    }
  }
  if (const YamlValue* background = page.get("background")) {
    check_fill(cx, background, "/background", FillForm::object);
  }
  const YamlValue* elements = page.get("elements");
  if (elements == nullptr || !elements->is_sequence()) {
    cx.error(elements == nullptr ? "missing_elements" : "invalid_elements", "/elements", "页面需要 elements 数组");
    return 0;
  }
  if (elements->items.size() > kMaxPageElements) cx.error("too_many_elements", "/elements", "单页最多检查 500 个元素");
  // A page over the limit is still checked up to it: 600 elements give one finding and a result of
  // 500. Ids past the limit never enter the set.
  const size_t count = std::min(elements->items.size(), kMaxPageElements);
  std::set<std::string, std::less<>> ids;
  for (size_t i = 0; i < count; ++i) {
    page_check_element(cx, elements->items[i], child("/elements", i), inputs.width, inputs.height, ids);
  }
  animation::check_animations(cx, page, ids);
  return count;
}

}  // namespace pptd::validate
