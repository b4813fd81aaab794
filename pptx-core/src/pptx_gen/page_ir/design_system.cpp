/*
 * Compiles the named palette, fonts and text styles of a Page IR document into the elements that
 * use them and returns a changed copy. compile_design validates the three maps, gives them to
 * DesignCompileState, resolves each entry even if no page uses it, then walks pages and elements.
 * The resolvers recurse through references and share caches and sets of names in progress, which
 * is how cycles are found. An element leaves with its `style_ref` merged into `style` and relative
 * bounds scaled to pixels, while theme references such as "$primary" stay as written. The first
 * error ends the compile.
 */
#include "pptx_gen/page_ir/design_system.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>

#include "common/text.h"
#include "pptx_gen/page_ir/validate.h"

namespace pptx_gen::page_ir {

namespace {

// Usable as "$primary" without a palette entry. is_colour_value accepts them before the palette is
// consulted, so an entry of the same name could not be reached; compile_design refuses such
// entries.
constexpr std::string_view kThemeTokenNames[] = {"primary", "secondary", "highlight", "positive", "negative",
                                                 "background", "text", "title", "subtitle", "faint"};
// compile_style resolves "$name" only for these members. A colour field left off this list would
// be copied with its reference unresolved.
constexpr std::string_view kColourMembers[] = {"color", "fill", "header_fill", "header_color", "body_fill",
                                               "body_color"};
constexpr std::size_t kMaxNamedEntries = 200;
// Counts bytes, not characters: at three UTF-8 bytes each, 42 Chinese characters (126 bytes) fit
// and 43 (129) do not.
constexpr std::size_t kMaxNameBytes = 128;

// Takes "1A2B3C" and "#1A2B3C", dropping at most one "#" for the test. The caller's text is not
// changed, so a "#" stays in the compiled value.
bool is_hex6(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return false;
  for (char c : text)
    if (oxv::text::hex_digit_value(c) < 0) return false;
  return true;
}

bool is_colour_member(std::string_view name) {
  for (auto m : kColourMembers)
    if (m == name) return true;
  return false;
}

oxv::Json::const_iterator find_member(const oxv::Json& object, std::string_view key) {
  return object.find(std::string(key));
}

bool has_member(const oxv::Json& object, std::string_view key) {
  return object.is_object() && object.contains(std::string(key));
}

// Returning std::unexpected lets functions with different result types share this helper. The code
// "cycle" gives a message that starts "page_ir_design_cycle: ".
std::unexpected<std::string> design_error(std::string_view code, std::string message) {
  return std::unexpected(fmt::format("page_ir_design_{}: {}", code, message));
}

// Style maps keep the member order of their sources: a member set again stays in its place.
void merge_into(oxv::Json& base, const oxv::Json& overlay) {
  // The merge is shallow: an overlay value replaces the whole base value, and members only the
  // base has remain.
  for (auto it = overlay.begin(); it != overlay.end(); ++it) base[it.key()] = it.value();
}

// Resolves references between named entries by depth-first recursion. Each resolver asks its cache
// first, then looks the name up, then checks the active set. Caches hold successful results only;
// active sets hold the names on the current path. The three source maps do not change after
// construction, so compile_design can iterate over them while resolving.
class DesignCompileState {
 public:
  DesignCompileState(oxv::Json palette, oxv::Json fonts, oxv::Json text_styles)
      : palette_(std::move(palette)), fonts_(std::move(fonts)), text_styles_(std::move(text_styles)) {}

  oxv::Result<std::string> resolve_colour_value(const oxv::Json& value, const std::string& path) {
    if (!value.is_string()) return design_error("color", fmt::format("{} 必须是 HEX6 或颜色引用", path));
    const auto& text = value.get_ref<const std::string&>();
    // Literals and theme tokens end the recursion and are returned as written. With a palette
    // entry `brand` of "$primary", the value "$brand" goes through resolve_palette_entry and comes
    // back as "$primary".
    if (is_colour_value(text)) return text;
    if (text.starts_with("$")) return resolve_palette_entry(text.substr(1));
    return design_error("color", fmt::format("{} 的颜色 {} 无效", path, text));
  }

  oxv::Result<std::string> resolve_palette_entry(const std::string& name) {
    if (auto hit = palette_cache_.find(name); hit != palette_cache_.end()) return hit->second;
    auto entry = find_member(palette_, name);
    if (entry == palette_.end()) return design_error("reference", fmt::format("未知 palette 引用 ${}", name));
    // A failed insert means the name is already being resolved further up. With a = "$b" and b =
    // "$a", resolving a enters a, then b, then meets a again and fails here.
    if (!palette_active_.insert(name).second) return design_error("cycle", fmt::format("palette 引用循环：{}", name));
    auto resolved = resolve_colour_value(*entry, fmt::format("design_system.palette.{}", name));
    // Runs before the result is tested, so a failed entry does not stay marked as active and show
    // up as a false cycle later.
    palette_active_.erase(name);
    if (!resolved) return resolved;
    palette_cache_[name] = *resolved;
    return resolved;
  }

  oxv::Result<oxv::Json> resolve_font_value(const oxv::Json& value, const std::string& path) {
    if (!value.is_string() || oxv::text::trim(value.get_ref<const std::string&>()).empty() ||
        has_control_char(value.get_ref<const std::string&>()))
      return design_error("font", fmt::format("{} 必须是非空字体名或 $字体引用", path));
    const auto& text = value.get_ref<const std::string&>();
    if (text.starts_with("$")) return resolve_font_set(text.substr(1));
    // One literal name serves both scripts, so "Arial" sets `latin_font` and `east_asian_font`
    // alike.
    return oxv::Json{{"latin_font", text}, {"east_asian_font", text}};
  }

  oxv::Result<oxv::Json> resolve_font_set(const std::string& name) {
    if (auto hit = font_cache_.find(name); hit != font_cache_.end()) return hit->second;
    auto entry = find_member(fonts_, name);
    if (entry == fonts_.end()) return design_error("reference", fmt::format("未知 fonts 引用 ${}", name));
    if (font_active_.count(name)) return design_error("cycle", fmt::format("fonts 引用循环：{}", name));
    if (!entry->is_object()) return design_error("font", fmt::format("design_system.fonts.{} 必须是对象", name));
    font_active_.insert(name);
    // The work sits in a separate function so that its early returns on error still come back here
    // and the erase below runs. resolve_text_style is split the same way.
    auto result = font_set_body(name, *entry);
    font_active_.erase(name);
    if (result) font_cache_[name] = *result;
    return result;
  }

  oxv::Result<oxv::Json> resolve_text_style(const std::string& name) {
    if (auto hit = style_cache_.find(name); hit != style_cache_.end()) return hit->second;
    auto entry = find_member(text_styles_, name);
    if (entry == text_styles_.end()) return design_error("reference", fmt::format("未知 text_styles 引用 {}", name));
    // Catches a style that reaches itself through `style_ref`, directly or over several parents,
    // since text_style_body calls back into this function for each parent.
    if (style_active_.count(name)) return design_error("cycle", fmt::format("text_styles 引用循环：{}", name));
    if (!entry->is_object()) return design_error("style", fmt::format("text_styles.{} 必须是对象", name));
    style_active_.insert(name);
    auto result = text_style_body(name, *entry);
    style_active_.erase(name);
    if (result) style_cache_[name] = *result;
    return result;
  }

  // Turns one style object into a map without `font`, `style_ref` or palette references. `kind`
  // selects the permitted fields, and `path` only serves error messages.
  oxv::Result<oxv::Json> compile_style(const oxv::Json& style, std::string_view kind, const std::string& path,
                                       bool style_ref_allowed) {
    oxv::Json map = oxv::Json::object();
    // Expanded before the other members, whatever their order in the source, so a specific font
    // overrides it: `font` "A" with `latin_font` "B" gives latin "B" and east Asian "A".
    if (auto font = style.find("font"); font != style.end()) {
      if (kind != "text" && kind != "table")
        return design_error("unsupported", fmt::format("{}.font 不适用于 {}", path, kind));
      OXV_TRY(auto fonts, resolve_font_value(*font, path + ".font"));
      merge_into(map, fonts);
    }
    const auto& allowed = allowed_style_fields(kind);
    for (auto it = style.begin(); it != style.end(); ++it) {
      const std::string& key = it.key();
      if (key == "font") continue;
      // A named style's parent is handled by text_style_body. With the flag off, as for an
      // element's inline style, the key must pass the allowed list like any other.
      if (key == "style_ref" && style_ref_allowed) continue;
      bool ok = false;
      for (auto a : allowed) ok = ok || a == key;
      if (!ok) return design_error("unsupported", fmt::format("{}.{} 尚不支持", path, key));
      if (is_colour_member(key)) {
        OXV_TRY(auto colour, resolve_colour_value(it.value(), fmt::format("{}.{}", path, key)));
        map[key] = colour;
      } else {
        map[key] = it.value();
      }
    }
    // Checks the finished map, because the font expansion can add members that did not pass the
    // loop above and colours now hold their resolved values.
    OXV_TRY_VOID(check_style_fields(map, kind, path));
    return map;
  }

  static oxv::Status check_style_fields(const oxv::Json& map, std::string_view kind, const std::string& path) {
    const auto& allowed = allowed_style_fields(kind);
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string& key = it.key();
      bool ok = false;
      for (auto a : allowed) ok = ok || a == key;
      if (!ok) return design_error("unsupported", fmt::format("{}.{} 不适用于 {}", path, key, kind));
      const oxv::Json& v = it.value();
      // Must come first: the get_ref calls below need a string, and each of them runs only once
      // this check has accepted the value.
      bool valid = is_valid_style_value(key, v);
      if (valid && key == "role") valid = text_role_from_slug(v.get_ref<const std::string&>()).has_value();
      // References are followed only through `font`, so a "$" name here would reach the output
      // unresolved.
      if (valid && (key == "latin_font" || key == "east_asian_font"))
        valid = !v.get_ref<const std::string&>().starts_with("$");
      if (!valid) return design_error("style", fmt::format("{}.{} 的值无效", path, key));
    }
    return {};
  }

  const oxv::Json& palette() const { return palette_; }
  const oxv::Json& fonts() const { return fonts_; }
  const oxv::Json& text_styles() const { return text_styles_; }

 private:
  oxv::Result<oxv::Json> font_set_body(const std::string& name, const oxv::Json& entry) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() != "font" && it.key() != "latin_font" && it.key() != "east_asian_font")
        return design_error("unsupported", fmt::format("fonts.{}.{} 尚不支持", name, it.key()));
    }
    oxv::Json map = oxv::Json::object();
    if (auto font = entry.find("font"); font != entry.end()) {
      OXV_TRY(map, resolve_font_value(*font, fmt::format("fonts.{}.font", name)));
    }
    // Applied after `font`, so a specific member replaces the half of the pair it names. Only
    // literals are accepted; a reference to another set goes through `font`.
    for (std::string_view member : {"latin_font", "east_asian_font"}) {
      auto v = entry.find(std::string(member));
      if (v == entry.end()) continue;
      if (!is_valid_style_value(member, *v) || v->get_ref<const std::string&>().starts_with("$"))
        return design_error("font", fmt::format("fonts.{}.{} 必须是有效的literal字体名", name, member));
      map[std::string(member)] = *v;
    }
    // Reached with nothing set when the entry is {}.
    if (map.empty()) return design_error("font", fmt::format("fonts.{} 必须声明至少一种字体", name));
    return map;
  }

  oxv::Result<oxv::Json> text_style_body(const std::string& name, const oxv::Json& entry) {
    oxv::Json base = oxv::Json::object();
    // The parent is resolved completely, its own parents included, before the own fields are laid
    // over it. A parent with size 12 and a colour, under a child that sets only size 20, gives
    // size 20 and the parent's colour.
    if (auto ref = entry.find("style_ref"); ref != entry.end()) {
      OXV_TRY(auto parent, resolve_style_name(*ref, fmt::format("text_styles.{}.style_ref", name)));
      OXV_TRY(base, resolve_text_style(parent));
    }
    OXV_TRY(auto own, compile_style(entry, "text", fmt::format("text_styles.{}", name), true));
    merge_into(base, own);
    return base;
  }

 public:
  // Takes the plain name without "$" and does not trim it: " h1" is refused instead of being
  // matched to "h1". Static because compile_design uses it for an element's `style_ref` as well.
  static oxv::Result<std::string> resolve_style_name(const oxv::Json& value, const std::string& path) {
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (!text.empty() && oxv::text::trim(text) == text) return text;
    }
    return design_error("reference", fmt::format("{} 必须是非空样式名称", path));
  }

 private:
  oxv::Json palette_, fonts_, text_styles_;
  std::map<std::string, std::string> palette_cache_;
  std::map<std::string, oxv::Json> font_cache_, style_cache_;
  // One set for each kind of entry, so a palette colour and a font set may share a name without
  // looking like a cycle.
  std::set<std::string> palette_active_, font_active_, style_active_;
};

oxv::Result<oxv::Json> read_named_object(const oxv::Json& design, std::string_view member) {
  auto it = design.find(std::string(member));
  // An absent map reads as an empty one, so the loops over its entries simply do nothing.
  if (it == design.end()) return oxv::Json::object();
  if (!it->is_object()) return design_error("schema", fmt::format("design_system.{} 必须是命名对象", member));
  if (it->size() > kMaxNamedEntries)
    return design_error("limit", fmt::format("design_system.{} 超过 {} 项", member, kMaxNamedEntries));
  for (auto e = it->begin(); e != it->end(); ++e) {
    const std::string& name = e.key();
    const auto trimmed = oxv::text::trim(name);
    // Names must be reachable by reference. Lookups strip one "$" and compare the rest exactly, so
    // a leading "$" or outer blanks would only lead to confusion.
    if (trimmed.empty() || trimmed != name || name.size() > kMaxNameBytes || name.starts_with("$") ||
        has_control_char(name))
      return design_error("name", fmt::format("design_system.{} 包含无效名称", member));
  }
  return *it;
}

// Rewrites the bounds in place when their unit is "relative"; absent, non-object or otherwise
// measured bounds pass through untouched. The unit becomes "px" at the end, which keeps a compiled
// document from being scaled again by a second compile.
oxv::Status compile_relative_bounds(oxv::Json& element, const std::string& path) {
  auto bounds = element.find("bounds");
  if (bounds == element.end() || !bounds->is_object()) return {};
  auto unit = bounds->find("unit");
  if (unit == bounds->end() || !unit->is_string() || unit->get_ref<const std::string&>() != "relative") return {};
  for (auto it = bounds->begin(); it != bounds->end(); ++it) {
    const auto& key = it.key();
    if (key != "x" && key != "y" && key != "w" && key != "h" && key != "unit")
      return design_error("unsupported", fmt::format("{}.bounds.{} 尚不支持", path, key));
  }
  // Horizontal values scale by the canvas width and vertical ones by its height, so `w` 0.5
  // becomes half of kCanvasWidth. The end points 0 and 1 are both allowed.
  const std::pair<const char*, double> axes[] = {{"x", kCanvasWidth}, {"y", kCanvasHeight}, {"w", kCanvasWidth},
                                                  {"h", kCanvasHeight}};
  for (auto [key, scale] : axes) {
    auto v = bounds->find(key);
    std::optional<double> value;
    if (v != bounds->end() && v->is_number()) value = v->get<double>();
    // A missing or non-numeric member fails with the same message as one out of range. Axes
    // already scaled stay changed, which does no harm because compile_design drops its copy on
    // error.
    if (!value || !std::isfinite(*value) || *value < 0 || *value > 1)
      return design_error("bounds", fmt::format("{}.bounds.{} 必须在 0..1 范围内", path, key));
    (*bounds)[key] = *value * scale;
  }
  (*bounds)["unit"] = "px";
  return {};
}

}  // namespace

// Matches exactly, so "Title" gives nullopt; check_style_fields turns that into an error for the
// `role` field.
std::optional<TextRole> text_role_from_slug(std::string_view text) {
  if (text == "title") return TextRole::Title;
  if (text == "subtitle") return TextRole::Subtitle;
  if (text == "body") return TextRole::Body;
  if (text == "caption") return TextRole::Caption;
  return std::nullopt;
}

// True for values that need no lookup: "#1A2B3C" or "$primary". A palette reference such as
// "$brand" gives false even when the palette defines it, which sends resolve_colour_value on to
// the palette.
bool is_colour_value(std::string_view text) {
  if (is_hex6(text)) return true;
  if (!text.starts_with("$")) return false;
  for (auto token : kThemeTokenNames)
    if (text.substr(1) == token) return true;
  return false;
}

bool has_control_char(std::string_view text) {
  // Works on code points, not bytes: "À" is C3 80 in UTF-8, and its second byte would fall into
  // the 0x7F to 0x9F range. Tab and newline count as control characters.
  for (char32_t c : oxv::text::to_chars32(text))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

namespace design_system {

oxv::Result<oxv::Json> compile_design(const oxv::Json& document) {
  if (!document.is_object()) return design_error("schema", "page_ir 必须是对象");
  // All changes go to this copy, so the caller's document stays as it was and an error returns no
  // half-compiled result.
  oxv::Json out = document;
  oxv::Json palette = oxv::Json::object(), fonts = oxv::Json::object(), text_styles = oxv::Json::object();
  if (auto design = out.find("design_system"); design != out.end()) {
    if (!design->is_object()) return design_error("schema", "design_system 必须是对象");
    for (auto it = design->begin(); it != design->end(); ++it) {
      if (it.key() != "palette" && it.key() != "fonts" && it.key() != "text_styles")
        return design_error("unsupported", fmt::format("design_system.{} 尚不支持", it.key()));
    }
    OXV_TRY(palette, read_named_object(*design, "palette"));
    OXV_TRY(fonts, read_named_object(*design, "fonts"));
    OXV_TRY(text_styles, read_named_object(*design, "text_styles"));
    for (auto it = palette.begin(); it != palette.end(); ++it) {
      for (auto token : kThemeTokenNames)
        if (it.key() == token) return design_error("palette", fmt::format("palette.{} 与内建主题色名称冲突", it.key()));
    }
  }
  DesignCompileState state(std::move(palette), std::move(fonts), std::move(text_styles));
  // Named entries are resolved before any page, so a broken one fails the compile even when
  // unused, and the pages then read from the caches.
  for (auto it = state.palette().begin(); it != state.palette().end(); ++it)
    OXV_TRY_VOID(state.resolve_palette_entry(it.key()));
  for (auto it = state.fonts().begin(); it != state.fonts().end(); ++it) OXV_TRY_VOID(state.resolve_font_set(it.key()));
  for (auto it = state.text_styles().begin(); it != state.text_styles().end(); ++it)
    OXV_TRY_VOID(state.resolve_text_style(it.key()));

  auto pages = out.find("pages");
  // `design_system` may be absent, but `pages` may not; an empty array is accepted.
  if (pages == out.end() || !pages->is_array()) return design_error("schema", "page_ir.pages 必须是数组");
  for (std::size_t p = 0; p < pages->size(); ++p) {
    oxv::Json& page = (*pages)[p];
    const std::string page_path = fmt::format("pages[{}]", p);
    if (!page.is_object()) return design_error("schema", fmt::format("{} 必须是对象", page_path));
    if (auto bg = page.find("background"); bg != page.end()) {
      OXV_TRY(auto colour, state.resolve_colour_value(*bg, page_path + ".background"));
      *bg = colour;
    }
    auto elements = page.find("elements");
    if (elements == page.end()) continue;
    if (!elements->is_array()) return design_error("schema", fmt::format("{}.elements 必须是数组", page_path));
    for (std::size_t e = 0; e < elements->size(); ++e) {
      oxv::Json& element = (*elements)[e];
      const std::string path = fmt::format("{}.elements[{}]", page_path, e);
      if (!element.is_object()) return design_error("schema", fmt::format("{} 必须是对象", path));
      std::string kind;
      // A missing or non-string kind stays "", which is not an error in itself at this step.
      if (auto k = element.find("kind"); k != element.end() && k->is_string()) kind = k->get<std::string>();
      // Built in layers: the named style first, then the inline one over it. A named style with
      // size 18 and colour "$primary", under an inline size of 24, gives size 24 and "$primary".
      oxv::Json merged = oxv::Json::object();
      const bool has_ref = has_member(element, "style_ref");
      const bool has_style = has_member(element, "style");
      if (has_ref) {
        OXV_TRY(auto name, DesignCompileState::resolve_style_name(element["style_ref"], path + ".style_ref"));
        OXV_TRY(merged, state.resolve_text_style(name));
      }
      if (has_style) {
        const oxv::Json& style = element["style"];
        if (!style.is_object()) return design_error("style", fmt::format("{}.style 必须是对象", path));
        OXV_TRY(auto own, state.compile_style(style, kind, path + ".style", false));
        merge_into(merged, own);
      }
      // Named styles were compiled as "text", but the element may be of another kind. This check
      // against the element's own kind rejects inherited fields that do not apply to it.
      OXV_TRY_VOID(DesignCompileState::check_style_fields(merged, kind, path + ".style"));
      // Written only if the element had one of the two, so an unstyled element does not gain an
      // empty `style`.
      if (has_ref || has_style) element["style"] = std::move(merged);
      // Its fields are now part of `style`, so the reference is dropped from the compiled element.
      oxv::json::swap_remove(element, "style_ref");
      OXV_TRY_VOID(compile_relative_bounds(element, path));
    }
  }
  return out;
}

}  // namespace design_system
}  // namespace pptx_gen::page_ir
