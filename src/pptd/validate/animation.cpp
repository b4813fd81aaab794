/*
 * Checks a page's animation list and reports what it finds through the validation context,
 * returning nothing. A list that is not a sequence ends the check and an item that is not a
 * mapping is skipped; otherwise the tests of an item run independently, so one item can yield
 * several errors. The set of element ids must be complete before the call, since references are
 * looked up in it.
 */
#include "pptd/validate/animation.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/text.h"

namespace pptd::validate::animation {

namespace {

// Bounds the work for one page. The error text spells out the number as well, so both must change
// together.
constexpr size_t kMaxAnimations = 1000;

// The size must match the entries: a larger one would leave empty words at the end, and these
// would match the empty string that stands for a missing effect below.
constexpr std::array<std::string_view, 22> kAnimationEffects = {
    "appear",     "fade-in",     "fly-in",         "zoom-in",      "wipe-in",  "float-in", "peek-in", "rise-in",
    "pulse",      "grow-shrink", "spin",           "teeter",       "fill-color", "transparency", "color-pulse",
    "disappear",  "fade-out",    "fly-out",        "zoom-out",     "wipe-out", "float-out", "motion-path"};

// Null and non-string values match nothing, so callers test for presence first when a key may be
// left out.
bool animation_word_in(const YamlValue* value, std::initializer_list<std::string_view> words) {
  if (value == nullptr || !value->is_string()) return false;
  for (auto w : words) {
    if (value->text == w) return true;
  }
  return false;
}

}  // namespace

void check_animations(const ValidationContext& cx, const YamlValue& page, const std::set<std::string, std::less<>>& ids) {
  const YamlValue* list = page.get("animations");
  if (list == nullptr) return;
  if (!list->is_sequence()) {
    cx.error("invalid_animations", "/animations", "animations 必须是数组");
    return;
  }
  // A list that is too long gets one error and its head is still checked: with 1200 items, items 0
  // to 999 are examined.
  if (list->items.size() > kMaxAnimations) cx.error("animation_limit", "/animations", "单页动画超过 1000 项安全上限");
  const size_t count = std::min(list->items.size(), kMaxAnimations);
  for (size_t i = 0; i < count; ++i) {
    const YamlValue& item = list->items[i];
    const std::string a = child("/animations", i);
    if (!item.is_mapping()) {
      cx.error("invalid_animation", a, "动画必须是对象");
      continue;
    }
    const YamlValue* id = item.get("elementId");
    if (!is_non_blank(id)) {
      cx.error("missing_animation_element_id", child(a, "elementId"), "动画需要非空字符串 elementId");
    } else if (!ids.contains(id->text)) {
      cx.error("invalid_animation_reference", child(a, "elementId"), "动画只能引用本页的现有元素");
    }
    const YamlValue* effect_value = item.get("effect");
    // A missing or non-string effect becomes the empty string, which is not in the table, so one
    // lookup covers these cases and unknown words.
    const std::string effect = effect_value && effect_value->is_string() ? effect_value->text : "";
    if (std::find(kAnimationEffects.begin(), kAnimationEffects.end(), effect) == kAnimationEffects.end()) {
      cx.error("invalid_animation_effect", child(a, "effect"), "必须提供 PPTD v2 支持的动画效果");
    }
    if (const YamlValue* v = item.get("trigger"); v && !animation_word_in(v, {"onClick", "withPrevious", "afterPrevious"})) {
      cx.error("invalid_animation_parameter", child(a, "trigger"), "动画参数不是支持的字符串枚举值");
    }
    if (const YamlValue* v = item.get("direction"); v && !animation_word_in(v, {"up", "down", "left", "right"})) {
      cx.error("invalid_animation_parameter", child(a, "direction"), "动画参数不是支持的字符串枚举值");
    }
    if (const YamlValue* v = item.get("easing"); v && !animation_word_in(v, {"linear", "ease-in", "ease-out", "ease-in-out"})) {
      cx.error("invalid_animation_parameter", child(a, "easing"), "动画参数不是支持的字符串枚举值");
    }
    // Narrows the general test above: "left" passes there and fails here, while an unknown word is
    // reported by both.
    if (effect == "float-in" || effect == "float-out") {
      const YamlValue* direction = item.get("direction");
      if (direction != nullptr && !animation_word_in(direction, {"up", "down"})) {
        cx.error("invalid_animation_parameter", child(a, "direction"), "float 动画只支持 up 或 down");
      }
    }
    if (const YamlValue* v = item.get("durationMs")) check_range(cx, v, child(a, "durationMs"), kMinPositive, kMaxDouble);
    if (const YamlValue* v = item.get("delayMs")) check_range(cx, v, child(a, "delayMs"), 0, kMaxDouble);
    if (const YamlValue* v = item.get("repeat")) {
      auto r = is_finite_number(v);
      // Accepts whole numbers from 1, also when written as 3.0; 0 and 2.5 are refused.
      if (!r || *r < 1 || std::floor(*r) != *r) {
        cx.error("invalid_animation_parameter", child(a, "repeat"), "repeat 必须是正整数");
      }
    }
    // For transparency the check runs even without an amount, so check_range is then handed null;
    // other effects are checked only when they carry one.
    if (effect == "transparency" || item.get("amount") != nullptr) {
      check_range(cx, item.get("amount"), child(a, "amount"), 0, 1);
    }
    if (effect == "motion-path" || item.get("path") != nullptr) {
      if (!is_non_blank(item.get("path"))) {
        cx.error("invalid_animation_path", child(a, "path"), "motion-path 需要非空字符串 path；SVG 几何另行校验");
      }
    }
    // These two effects must have a colour and the others must not, so the key is examined when it
    // is either needed or present.
    const bool colour_effect = effect == "fill-color" || effect == "color-pulse";
    if (colour_effect || item.get("color") != nullptr) {
      if (!colour_effect) {
        cx.error("invalid_animation_color", child(a, "color"), "color 仅用于 fill-color 或 color-pulse");
      } else {
        const YamlValue* colour = item.get("color");
        bool ok = colour != nullptr && colour->is_string();
        if (ok) {
          std::string_view hex = colour->text;
          // Only one leading # is dropped: "#FF8800" leaves six digits and passes, while "##FF880"
          // leaves "#FF880", six characters of which the first is no hex digit.
          if (hex.starts_with('#')) hex.remove_prefix(1);
          ok = hex.size() == 6;
          for (char c : hex) ok = ok && oxv::text::hex_digit_value(c) >= 0;
        }
        if (!ok) {
          cx.error("invalid_animation_color", child(a, "color"), "动画 color 必须是六位 HEX，可带 #，不能用主题 token");
        }
      }
    }
  }
}

}  // namespace pptd::validate::animation
