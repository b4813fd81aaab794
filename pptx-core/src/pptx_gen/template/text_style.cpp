/*
 * Answers size, language and typeface questions for a paragraph of a shape by building a
 * nearest-first chain of paragraph-properties fragments and walking it until one states a usable
 * value. Overloads without a chain parameter build the chain and pass it on, so a caller with
 * several questions about one paragraph can build it once. Typeface lookup adds the shape's font
 * reference and the theme fonts to that chain and reports its answer as a JSON record naming the
 * source. Chain entries are views, so the XML they point into must outlive the chain.
 */
#include "pptx_gen/template/text_style.h"

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/font_audit.h"

namespace pptx_gen::tmpl {

namespace {

// Accepts one leading "+" because from_chars takes no plus sign itself. The whole text must be
// consumed, so "12a", "-5", a lone "+" and a value beyond 64 bits give nullopt rather than a
// partial number.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing list, or one without properties for this level, adds nothing, so the chain holds only
// sources that exist.
void add_level(StyleChain& chain, std::string_view source, std::optional<std::string_view> list, std::size_t level) {
  if (!list) return;
  if (auto span = level_paragraph_properties(*list, level)) chain.push_back({source, span->of(*list)});
}

// Names the master style that applies by placeholder type. A placeholder without a type counts as
// body text, while a shape that is no placeholder falls to the other style, so the two absences
// must stay apart.
std::string_view master_text_style_name(std::string_view shape) {
  if (!find_start_tag(shape, 0, "p:ph")) return "p:otherStyle";
  auto type = first_element_attribute(shape, "p:ph", "type");
  if (!type) return "p:bodyStyle";
  if (*type == "title" || *type == "ctrTitle") return "p:titleStyle";
  if (*type == "body" || *type == "subTitle") return "p:bodyStyle";
  return "p:otherStyle";
}

// A typeface of only whitespace counts as not stated, which lets the lookup go on to the next
// source. The value found is returned untrimmed.
std::optional<std::string> non_blank_typeface(std::string_view fragment, std::string_view channel) {
  auto value = first_element_attribute(fragment, fmt::format("a:{}", channel), "typeface");
  if (!value || oxv::text::trim(*value).empty()) return std::nullopt;
  return value;
}

std::string_view channel_code(std::string_view channel) { return channel == "latin" ? "lt" : channel; }

// The typeface a theme font reference names for a script, through the theme's majorFont or minorFont.
std::optional<std::string> resolve_theme_reference(const TextStyleContext& context, std::string_view raw,
                                                   std::string_view channel, std::string_view script) {
  // "+mj-" and "+mn-" are both four characters long, which is what makes the substr(4) below yield
  // just the script suffix.
  const bool major = raw.starts_with("+mj-");
  if (!major && !raw.starts_with("+mn-")) return std::nullopt;
  const std::string_view suffix = raw.substr(4);
  if (suffix != "lt" && suffix != "ea" && suffix != "cs") return std::nullopt;
  // A reference answers only for its own channel: "+mj-ea" found on the latin channel stays
  // unresolved. The sym channel has no matching suffix and so ends here at the latest.
  if (suffix != channel_code(channel)) return std::nullopt;
  auto collection = context_element(context, context.theme, major ? "a:majorFont" : "a:minorFont");
  if (!collection) return std::nullopt;
  const std::string_view wanted = suffix == "lt" ? "latin" : suffix;
  std::optional<std::string> channel_face, script_face;
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(*collection, options);
  for (;;) {
    auto next = reader.next();
    // Malformed XML ends the scan like the end of input does; faces found before that point still
    // count.
    if (!next || (*next)->kind == oxv::xml::EventKind::end_of_input) break;
    const oxv::xml::Event& e = **next;
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    // The first attribute of each local name counts, whatever its prefix.
    auto first_local = [&](std::string_view local) -> const oxv::xml::Attribute* {
      for (const auto& a : e.attributes)
        if (a.name.local == local) return &a;
      return nullptr;
    };
    const oxv::xml::Attribute* typeface = first_local("typeface");
    if (typeface == nullptr || oxv::text::trim(typeface->value).empty()) continue;
    // The first non-blank face is kept, both for the channel element and for the font element of
    // the wanted script; later duplicates are ignored.
    if (e.name.local == wanted && !channel_face) channel_face = std::string(typeface->value);
    if (e.name.local == "font" && !script_face) {
      const oxv::xml::Attribute* s = first_local("script");
      if (s != nullptr && s->value == script) script_face = std::string(typeface->value);
    }
  }
  // For ea and cs the channel's own face wins and the per-script face fills in. For lt the order
  // turns round unless the script is Latn: a reference "+mn-lt" with script "Grek" takes the Grek
  // font entry first and the latin face second.
  if (suffix != "lt") return channel_face ? channel_face : script_face;
  if (script != "Latn") return script_face ? script_face : channel_face;
  return channel_face;
}

}  // namespace

// The order of the pushes is the order of precedence, since readers stop at the first usable
// entry. Moving a push changes which source wins.
StyleChain style_chain(const TextStyleContext& context, std::string_view shape, std::string_view paragraph) {
  std::size_t level = 0;
  if (auto lvl = first_element_attribute(paragraph, "a:pPr", "lvl")) {
    // Levels are zero-based and capped at the ninth: "2" gives 2, "12" gives 8, and an unreadable
    // value leaves 0.
    if (auto value = parse_unsigned(*lvl)) level = std::min<uint64_t>(*value, 8);
  }
  StyleChain chain;
  if (auto ppr = nth_element(paragraph, "a:pPr", 1)) chain.push_back({"paragraph", *ppr});
  add_level(chain, "shape_list_style", nth_element(shape, "a:lstStyle", 1), level);
  auto layout_ph = placeholder_by_idx(context.layout, shape);
  // The layout placeholder, when found, replaces the shape as the key for the master lookup; the
  // shape itself is used only when the layout has no match.
  auto master_ph = placeholder_by_type(context.master, layout_ph ? *layout_ph : shape);
  for (auto [source, ph] : {std::pair{std::string_view("layout_placeholder"), layout_ph},
                            std::pair{std::string_view("master_placeholder"), master_ph}}) {
    if (!ph) continue;
    add_level(chain, source, nth_element(*ph, "a:lstStyle", 1), level);
    // Comes after the placeholder's list style, so the level's properties there outrank the
    // placeholder's first paragraph.
    if (auto ppr = nth_element(*ph, "a:pPr", 1)) chain.push_back({source, *ppr});
  }
  add_level(chain, "master_text_style", context_element(context, context.master, master_text_style_name(shape)), level);
  if (!context.default_style.empty()) add_level(chain, "presentation_default_style", context.default_style, level);
  return chain;
}

std::optional<uint32_t> inherited_font_size(const StyleChain& chain) {
  for (const StyleChainEntry& entry : chain) {
    auto sz = first_element_attribute(entry.fragment, "a:defRPr", "sz");
    if (!sz) continue;
    auto value = parse_unsigned(*sz);
    // A size that does not parse or does not fit 32 bits is skipped, and the search goes on to the
    // next entry.
    if (value && *value <= UINT32_MAX) return static_cast<uint32_t>(*value);
  }
  return std::nullopt;
}

std::optional<uint32_t> inherited_font_size(const TextStyleContext& context, std::string_view shape,
                                            std::string_view paragraph) {
  return inherited_font_size(style_chain(context, shape, paragraph));
}

std::optional<std::string> run_language(const StyleChain& chain, std::string_view run) {
  if (auto lang = first_element_attribute(run, "a:rPr", "lang")) return lang;
  if (auto lang = first_element_attribute(run, "a:rPr", "altLang")) return lang;
  // Both attributes of an entry are tried before moving outward, so a near altLang beats a farther
  // lang.
  for (const StyleChainEntry& entry : chain) {
    if (auto lang = first_element_attribute(entry.fragment, "a:defRPr", "lang")) return lang;
    if (auto lang = first_element_attribute(entry.fragment, "a:defRPr", "altLang")) return lang;
  }
  return std::nullopt;
}

std::optional<std::string> run_language(const TextStyleContext& context, std::string_view run,
                                        std::string_view shape, std::string_view paragraph) {
  return run_language(style_chain(context, shape, paragraph), run);
}

// Precedence is the run, the chain without the presentation default, the shape's font reference,
// the presentation default, then the theme's minor font. This is why the chain is walked twice.
oxv::Json font_binding(const TextStyleContext& context, const StyleChain& chain, std::string_view run,
                       std::string_view shape, std::string_view channel, std::string_view script) {
  std::optional<std::string> raw;
  std::string_view source;
  if (auto own = non_blank_typeface(run, channel)) {
    raw = std::move(own);
    source = "run";
  }
  for (const StyleChainEntry& entry : chain) {
    if (raw) break;
    // Held back for the second walk, because the shape's font reference must outrank the
    // presentation default.
    if (entry.source == "presentation_default_style") continue;
    if (auto found = non_blank_typeface(entry.fragment, channel)) {
      raw = std::move(found);
      source = entry.source;
    }
  }
  if (!raw && channel != "sym") {
    auto idx = first_element_attribute(shape, "a:fontRef", "idx");
    if (idx && (*idx == "major" || *idx == "minor")) {
      // Turned into a theme reference so that it resolves by the same path as a written one: idx
      // "major" on latin gives "+mj-lt", which leads to the latin face of a:majorFont.
      raw = fmt::format("+m{}-{}", *idx == "major" ? "j" : "n", channel_code(channel));
      source = "shape_font_ref";
    }
  }
  for (const StyleChainEntry& entry : chain) {
    if (raw) break;
    if (entry.source != "presentation_default_style") continue;
    if (auto found = non_blank_typeface(entry.fragment, channel)) {
      raw = std::move(found);
      source = entry.source;
    }
  }
  if (!raw) {
    raw = fmt::format("+mn-{}", channel_code(channel));
    source = "theme_default";
  }
  std::optional<std::string> typeface;
  // Script Zzzz gets no typeface even when a raw one was found, and sym has no theme font to fall
  // back on. The raw value and source are still reported.
  if (script == "Zzzz" || (channel == "sym" && source == "theme_default")) {
    typeface.reset();
  } else if (raw->starts_with("+")) {
    typeface = resolve_theme_reference(context, *raw, channel, script);
  } else {
    typeface = raw;
  }
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(6);
  out["script"] = script;
  out["channel"] = channel;
  out["raw_typeface"] = *raw;
  out["typeface"] = typeface ? oxv::Json(*typeface) : oxv::Json(nullptr);
  out["source"] = source;
  out["status"] = typeface ? "resolved" : "unresolved";
  return out;
}

oxv::Json font_binding(const TextStyleContext& context, std::string_view run, std::string_view shape,
                       std::string_view paragraph, std::string_view channel, std::string_view script) {
  return font_binding(context, style_chain(context, shape, paragraph), run, shape, channel, script);
}

// Scripts not listed, Zzzz among them, go to latin.
std::string_view channel_for_script(std::string_view script) {
  if (script == "Hans" || script == "Hant" || script == "Jpan" || script == "Hang") return "ea";
  if (script == "Arab" || script == "Hebr" || script == "Deva" || script == "Thai") return "cs";
  if (script == "Zsym") return "sym";
  return "latin";
}

oxv::Json run_font_bindings(const TextStyleContext& context, const StyleChain& chain, std::string_view run_text,
                            std::string_view run, std::string_view shape, const std::optional<std::string>& language) {
  // The set gives one binding per script however many characters use it, and sorts them.
  // Characters without a script add nothing, so empty text yields an empty array.
  std::set<std::string> scripts;
  for (char32_t c : oxv::text::to_chars32(run_text)) {
    if (auto script = font_audit::script_for_char(c, language)) scripts.emplace(*script);
  }
  oxv::Json out = oxv::Json::array();
  for (const std::string& script : scripts) {
    out.push_back(font_binding(context, chain, run, shape, channel_for_script(script), script));
  }
  return out;
}

oxv::Json run_font_bindings(const TextStyleContext& context, std::string_view run_text, std::string_view run,
                            std::string_view shape, std::string_view paragraph) {
  const StyleChain chain = style_chain(context, shape, paragraph);
  return run_font_bindings(context, chain, run_text, run, shape, run_language(chain, run));
}

std::string channel_typeface(const TextStyleContext& context, std::string_view run, std::string_view shape,
                             std::string_view paragraph, std::string_view channel) {
  const StyleChain chain = style_chain(context, shape, paragraph);
  // The language matters only on the ea channel, where it picks the Han script; other channels ask
  // for Latn.
  const std::string_view script = channel == "ea" ? font_audit::han_script_for_language(run_language(chain, run)) : "Latn";
  const oxv::Json binding = font_binding(context, chain, run, shape, channel, script);
  if (binding["typeface"].is_string()) return binding["typeface"].get<std::string>();
  // An unresolved theme reference such as "+mn-ea" is handed back as written.
  if (binding["raw_typeface"].is_string()) return binding["raw_typeface"].get<std::string>();
  return "";
}

std::vector<std::pair<std::string, std::string>> script_typefaces(const oxv::Json& bindings) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!bindings.is_array()) return out;
  for (const oxv::Json& b : bindings) {
    if (!b.is_object()) continue;
    auto script = b.find("script");
    auto typeface = b.find("typeface");
    // Unresolved bindings carry a null typeface and are dropped here, so the result can be shorter
    // than the input.
    if (script != b.end() && typeface != b.end() && script->is_string() && typeface->is_string()) {
      out.emplace_back(script->get<std::string>(), typeface->get<std::string>());
    }
  }
  return out;
}

}  // namespace pptx_gen::tmpl
