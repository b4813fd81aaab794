/*
 * Provides the value checks that the page validators share, from numbers and colours up to fills,
 * borders, whole styles and image sources. The larger checks are built from the smaller ones and
 * extend the path with child() on the way down, so a finding names the exact key. Problems are
 * reported through the context and do not stop the sibling checks. Passing the result of get()
 * straight to a check makes the key required, because null is reported; testing it first makes the
 * key optional.
 */
#include "pptd/validate/values.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "pptd/project.h"

namespace pptd::validate {

// Hands the path and the line table on together, so the receiver can use both. errors and lines
// must be set.
void ValidationContext::error(std::string code, std::string_view path, std::string_view text) const {
  push_issue_at(*errors, std::move(code), file, *lines, path, text);
}

// Here the path only serves to find the line and is not passed on itself.
void ValidationContext::plain(std::string code, std::string_view path, std::string message) const {
  push_issue(*errors, std::move(code), file, line(path), std::move(message));
}

// The parent path is left unchanged: child("/rows/0", "text") gives "/rows/0/text".
std::string child(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '/';
  out += key;
  return out;
}

std::string child(std::string_view path, size_t index) { return child(path, std::to_string(index)); }

bool is_non_blank(const YamlValue* value) {
  return value != nullptr && value->is_string() && !oxv::text::trim(value->text).empty();
}

// Accepts null so that lookups can be passed in directly, and filters out NaN and infinity, so
// callers can compare the result without further tests.
std::optional<double> is_finite_number(const YamlValue* value) {
  if (value == nullptr) return std::nullopt;
  auto number = value->number();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// Both ends are inclusive, and null fails like a wrong type. Callers with an optional key must
// test for its presence first.
bool check_range(const ValidationContext& cx, const YamlValue* value, std::string_view path, double min, double max) {
  auto number = is_finite_number(value);
  if (number && *number >= min && *number <= max) return true;
  cx.error("invalid_number", path, "必须是指定范围内的有限数字，不能用字符串代替");
  return false;
}

// All or nothing: a wrong length or a single bad item gives no list, so a caller that gets one can
// index all n items.
std::optional<std::vector<double>> number_list(const YamlValue* value, size_t n) {
  if (value == nullptr || !value->is_sequence() || value->items.size() != n) return std::nullopt;
  std::vector<double> out;
  for (const auto& item : value->items) {
    auto number = is_finite_number(&item);
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  return out;
}

// Checks the whole text against a decimal grammar before strtod sees it, because strtod alone
// would also take leading spaces, hexadecimal, "inf" and "nan", and would stop quietly at trailing
// characters. The result can still be infinite, as for "1e999", so callers have to test for that.
std::optional<double> parse_decimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough: ".5" and "5." pass, "." and "+" do not.
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (exponent == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

// The theme is read only for a $ token and must be set by then.
void check_color(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (value == nullptr || !value->is_string()) {
    cx.error("invalid_color", path, "颜色必须是字符串");
    return;
  }
  std::string_view text = value->text;
  if (text.starts_with('$')) {
    const std::string_view token = text.substr(1);
    // A lone "$" leaves an empty token and is reported like an undeclared one.
    if (token.empty() || !cx.theme->colors.contains(token)) {
      cx.error("invalid_theme_token", path, "主题色未在 theme.colors 声明：" + value->text);
    }
    return;
  }
  // The hash sign is optional: "#1A2B3C" and "1A2B3C" both leave six digits. An empty text fails
  // on its length.
  if (text.starts_with('#')) text.remove_prefix(1);
  bool ok = text.size() == 6 || text.size() == 8;
  for (char c : text) ok = ok && oxv::text::hex_digit_value(c) >= 0;
  if (!ok) cx.error("invalid_color", path, "颜色必须是 HEX6、HEX8 或 $themeToken");
}

namespace {

constexpr std::string_view kPptdUnsupportedFill = "填充类型不受支持；图表 series 不支持 image 或 solid 对象";

bool value_is_text(const YamlValue* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->text == expected;
}

// False for null and for non-strings, so a missing key and an unknown word take the same branch in
// the callers.
template <class... Words>
bool value_text_in(const YamlValue* value, Words... words) {
  return value != nullptr && value->is_string() && ((value->text == words) || ...);
}

// gradientType, the stops and both keys of a stop are required; only angle may be absent. A bad
// stop does not keep the others from being checked.
void check_gradient_fill(const ValidationContext& cx, const YamlValue& fill, std::string_view path) {
  if (!value_text_in(fill.get("gradientType"), "linear", "radial")) {
    cx.error("invalid_fill", child(path, "gradientType"), "必须是 linear 或 radial");
  }
  const YamlValue* stops = fill.get("stops");
  const std::string stops_path = child(path, "stops");
  if (stops == nullptr || !stops->is_sequence() || stops->items.size() < 2) {
    cx.error("invalid_fill", stops_path, "渐变至少需要两个节点");
  } else {
    for (size_t i = 0; i < stops->items.size(); ++i) {
      const YamlValue& stop = stops->items[i];
      const std::string stop_path = child(stops_path, i);
      if (!stop.is_mapping()) {
        cx.error("invalid_fill", stop_path, "渐变节点必须是对象");
        continue;
      }
      check_range(cx, stop.get("position"), child(stop_path, "position"), 0, 1);
      check_color(cx, stop.get("color"), child(stop_path, "color"));
    }
  }
  if (const YamlValue* angle = fill.get("angle")) {
    // Written out because check_range includes its upper end, while 360 must fail here: 359.9
    // passes, 360 does not.
    auto a = is_finite_number(angle);
    if (!a || *a < 0 || *a >= 360) cx.error("invalid_fill", child(path, "angle"), "渐变 angle 必须在 [0,360) 范围内");
  }
}

// All three keys are optional, so an empty mapping passes.
void check_border_mapping(const ValidationContext& cx, const YamlValue& border, std::string_view path) {
  if (const YamlValue* style = border.get("style"); style && !value_text_in(style, "solid", "dash", "dot")) {
    cx.error("invalid_border", child(path, "style"), "边框样式只能是 solid、dash 或 dot");
  }
  if (const YamlValue* width = border.get("width")) check_range(cx, width, child(path, "width"), 0, kMaxDouble);
  if (const YamlValue* color = border.get("color")) check_color(cx, color, child(path, "color"));
}

}  // namespace

// The object form takes one mapping with a type: solid, gradient or image. The series form takes a
// colour string, a gradient, or lists and keyed mappings of these, and calls itself for the items,
// so its depth follows the nesting of the value.
void check_fill(const ValidationContext& cx, const YamlValue* value, std::string_view path, FillForm form) {
  if (form == FillForm::object) {
    if (value == nullptr || !value->is_mapping()) {
      cx.error("invalid_fill", path, "fill 必须是对象");
      return;
    }
    // A missing type matches none of the names and ends in the unsupported finding.
    const YamlValue* type = value->get("type");
    if (value_is_text(type, "solid")) {
      check_color(cx, value->get("color"), child(path, "color"));
    } else if (value_is_text(type, "gradient")) {
      check_gradient_fill(cx, *value, path);
    } else if (value_is_text(type, "image")) {
      check_image_source(cx, value->get("src"), child(path, "src"));
      check_image_fit_crop(cx, *value, path);
      if (const YamlValue* opacity = value->get("opacity")) check_range(cx, opacity, child(path, "opacity"), 0, 1);
    } else {
      cx.error("invalid_fill", path, kPptdUnsupportedFill);
    }
    return;
  }
  if (value != nullptr && value->is_string()) {
    check_color(cx, value, path);
  } else if (value != nullptr && value->is_sequence()) {
    for (size_t i = 0; i < value->items.size(); ++i) check_fill(cx, &value->items[i], child(path, i), form);
  } else if (value != nullptr && value->is_mapping()) {
    // Without a type, the mapping is read as one fill per key: an entry "a" with "#112233" is
    // checked as a colour at path/a. With a type it is a single fill, and only a gradient is
    // accepted.
    const YamlValue* type = value->get("type");
    if (type == nullptr) {
      for (const auto& [key, item] : value->entries) check_fill(cx, &item, child(path, key), form);
    } else if (value_is_text(type, "gradient")) {
      check_gradient_fill(cx, *value, path);
    } else {
      cx.error("invalid_fill", path, kPptdUnsupportedFill);
    }
  } else {
    cx.error("invalid_fill", path, "fill 必须是对象");
  }
}

// The cell form adds two spellings, an explicit null and a list, before the mapping rules that
// both forms share.
void check_border(const ValidationContext& cx, const YamlValue* value, std::string_view path, BorderForm form) {
  if (form == BorderForm::cell) {
    // A YAML null is a value and is accepted. A null pointer means no value at all and is reported
    // further down.
    if (value != nullptr && value->is_null()) return;
    if (value != nullptr && value->is_sequence()) {
      if (value->items.size() != 2 && value->items.size() != 4) {
        cx.error("invalid_border", path, "单元格 border 数组必须有 2 或 4 项");
      }
      // The items are checked even if their number is wrong. They keep the cell form, so one of
      // them may be null.
      for (size_t i = 0; i < value->items.size(); ++i) check_border(cx, &value->items[i], child(path, i), form);
      return;
    }
  }
  if (value == nullptr || !value->is_mapping()) {
    cx.error("invalid_border", path, "border 必须是对象");
    return;
  }
  check_border_mapping(cx, *value, path);
}

// Only the keys named here are looked up and others pass unreported, which lets a table cell with
// its text and spans be checked as a style. The form affects nothing but the border.
void check_style(const ValidationContext& cx, const YamlValue* value, std::string_view path, StyleForm form) {
  if (value == nullptr || !value->is_mapping()) {
    cx.error("invalid_style", path, "样式必须是对象");
    return;
  }
  const YamlValue& style = *value;
  for (std::string_view key : {"color", "backgroundColor", "textColor", "fontColor", "strokeColor"}) {
    if (const YamlValue* v = style.get(key)) check_color(cx, v, child(path, key));
  }
  for (std::string_view key : {"fontSize", "lineHeight", "lineHeightPx"}) {
    if (const YamlValue* v = style.get(key)) check_range(cx, v, child(path, key), kMinPositive, kMaxDouble);
  }
  for (std::string_view key : {"letterSpacing", "marginTop"}) {
    // The only bounds are those of finite numbers, so negative values pass.
    if (const YamlValue* v = style.get(key)) check_range(cx, v, child(path, key), -kMaxDouble, kMaxDouble);
  }
  for (std::string_view key : {"bold", "italic", "wrap"}) {
    if (const YamlValue* v = style.get(key); v && !v->is_bool()) cx.error("invalid_style", child(path, key), "必须是布尔值");
  }
  if (const YamlValue* family = style.get("fontFamily")) {
    // The object form needs both latin and ea; one of them alone is refused.
    const bool ok = is_non_blank(family) ||
                    (family->is_mapping() && is_non_blank(family->get("latin")) && is_non_blank(family->get("ea")));
    if (!ok) cx.error("invalid_style", child(path, "fontFamily"), "字体必须是字符串或 {latin, ea} 字符串对象");
  }
  if (const YamlValue* align = style.get("align")) {
    // The order is fixed, horizontal before vertical: [left, middle] passes and [middle, left]
    // does not.
    const bool ok = align->is_sequence() && align->items.size() == 2 &&
                    value_text_in(&align->items[0], "left", "center", "right", "justify", "distributed") &&
                    value_text_in(&align->items[1], "top", "middle", "bottom");
    if (!ok) cx.error("invalid_style", child(path, "align"), "align 必须包含合法的水平、垂直对齐方式");
  }
  if (const YamlValue* border = style.get("border")) {
    check_border(cx, border, child(path, "border"), form == StyleForm::text ? BorderForm::object : BorderForm::cell);
  }
  for (std::string_view key : {"fill", "gradient"}) {
    if (const YamlValue* v = style.get(key)) check_fill(cx, v, child(path, key), FillForm::object);
  }
  // These two use the series form, so they may hold a plain colour string or a list, which fill
  // and gradient above may not.
  for (std::string_view key : {"lineColor", "areaColor"}) {
    if (const YamlValue* v = style.get(key)) check_fill(cx, v, child(path, key), FillForm::series);
  }
  if (const YamlValue* scheme = style.get("colorScheme"); scheme && scheme->is_sequence()) {
    const std::string scheme_path = child(path, "colorScheme");
    for (size_t i = 0; i < scheme->items.size(); ++i) check_color(cx, &scheme->items[i], child(scheme_path, i));
  }
  if (const YamlValue* shadow = style.get("shadow")) {
    const std::string shadow_path = child(path, "shadow");
    if (!shadow->is_mapping()) {
      cx.error("invalid_shadow", shadow_path, "shadow 必须是对象");
    } else {
      // blur and color are passed untested and are therefore required in a shadow; offset is
      // optional.
      check_range(cx, shadow->get("blur"), child(shadow_path, "blur"), 0, kMaxDouble);
      check_color(cx, shadow->get("color"), child(shadow_path, "color"));
      if (const YamlValue* offset = shadow->get("offset"); offset && !number_list(offset, 2)) {
        cx.error("invalid_shadow", child(shadow_path, "offset"), "offset 必须包含两个有限数字");
      }
    }
  }
}

void check_style_reference(const ValidationContext& cx, const YamlValue* value, std::string_view path,
                           StyleTable table) {
  const auto& names = table == StyleTable::text_styles ? cx.theme->text_styles : cx.theme->table_styles;
  // The size test refuses a lone "$". For "$title" the name looked up is "title", in the table
  // chosen by the caller.
  if (value != nullptr && value->is_string() && value->text.size() > 1 && value->text[0] == '$' &&
      names.contains(std::string_view(value->text).substr(1))) {
    return;
  }
  cx.error("invalid_style_reference", path,
           table == StyleTable::text_styles ? "必须用 $key 引用 theme.textStyles 中声明的样式"
                                            : "必须用 $key 引用 theme.tableStyles 中声明的样式");
}

// Tests run from the text to the file system: extension, scheme, project path, then the file. The
// first failure ends the check, so a source gives at most one finding.
void check_image_source(const ValidationContext& cx, const YamlValue* value, std::string_view path) {
  if (!is_non_blank(value)) {
    cx.error("invalid_image_source", path, "图片必须提供字符串 src");
    return;
  }
  const std::string& text = value->text;
  // The extension is judged without query and fragment: "a.png?v=2" passes as "a.png", while
  // "a?f=b.png" leaves "a" and fails. Without either mark, find_first_of gives npos and the whole
  // text is kept.
  const std::string base = text.substr(0, text.find_first_of("?#"));
  const std::string lower_base = oxv::text::ascii_lower(base);
  // Comes before the scheme tests, so the rule holds for remote images too. Comparing in lower
  // case lets "A.PNG" pass.
  if (!(lower_base.ends_with(".png") || lower_base.ends_with(".jpg") || lower_base.ends_with(".jpeg") ||
        lower_base.ends_with(".gif"))) {
    cx.plain("invalid_image_source", path, "图片 src 只支持 png、jpg、jpeg 或 gif");
    return;
  }
  const std::string lower = oxv::text::ascii_lower(text);
  if (lower.starts_with("https://")) {
    if (!parse_https_url(text)) cx.plain("invalid_image_source", path, "远程图片必须是有效 HTTPS URL");
    // Remote images stop here, as the file checks below apply to project paths only.
    return;
  }
  if (lower.starts_with("http://")) {
    cx.plain("invalid_image_source", path, "远程图片 src 只支持 https://");
    return;
  }
  // Resolves base, not text, so a query or fragment does not become part of the file name.
  auto resolved = resolve_project_path(cx.root, base);
  if (!resolved) {
    cx.plain("src_not_found", path, resolved.error());
    return;
  }
  struct stat info{};
  if (::stat(resolved->c_str(), &info) != 0) {
    // errno has to be read before another call can overwrite it.
    cx.plain("image_read_error", path, "图片无法读取：" + std::error_code(errno, std::generic_category()).message());
    return;
  }
  // A directory named like an image gets this far and is stopped here. The limit is 10 * 1024 *
  // 1024 bytes, and a file of exactly that size passes.
  if (!S_ISREG(info.st_mode)) {
    cx.plain("invalid_image_source", path, "本地图片 src 必须指向文件");
  } else if (static_cast<uint64_t>(info.st_size) > 10485760) {
    cx.plain("image_too_large", path, "本地图片超过 10 MB 限制");
  }
}

void check_image_fit_crop(const ValidationContext& cx, const YamlValue& mapping, std::string_view path) {
  if (const YamlValue* fit = mapping.get("fit")) {
    // fit itself is optional, but once present it needs a mode.
    if (!fit->is_mapping() || !value_text_in(fit->get("mode"), "cover", "contain", "fill")) {
      cx.error("invalid_image_fit", child(path, "fit"), "fit.mode 必须是 cover、contain 或 fill");
    }
  }
  const YamlValue* crop = mapping.get("crop");
  if (crop == nullptr) return;
  const std::string crop_path = child(path, "crop");
  if (!crop->is_mapping()) {
    cx.error("invalid_image_crop", crop_path, "crop 必须是对象");
    return;
  }
  // A side may be negative or above 1 by itself; only the sum of two opposite sides is limited
  // further down.
  for (std::string_view side : {"left", "right", "top", "bottom"}) {
    if (const YamlValue* v = crop->get(side)) check_range(cx, v, child(crop_path, side), -kMaxDouble, kMaxDouble);
  }
  // An absent side counts as 0, while a side that is not a finite number gives no value. Its pair
  // is then skipped, since the loop above has already reported it.
  auto side_value = [&](std::string_view side) -> std::optional<double> {
    const YamlValue* v = crop->get(side);
    if (v == nullptr) return 0.0;
    return is_finite_number(v);
  };
  for (auto [a, b] : {std::pair{"left", "right"}, std::pair{"top", "bottom"}}) {
    auto first = side_value(a), second = side_value(b);
    // Left 0.5 with right 0.5 sums to 1 and is refused, as nothing would remain of the image. Left
    // 1.2 with right -0.3 sums to 0.9 and passes.
    if (first && second && *first + *second >= 1) {
      cx.error("invalid_image_crop", crop_path, "相对两侧裁剪量之和必须小于 1");
    }
  }
}

}  // namespace pptd::validate
