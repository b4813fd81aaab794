/*
 * Turns the style, design plan and template parts of a deck request into one master and theme, and
 * reports the fonts that result. Request objects are first read into sparse style records, in
 * which a bad value stays unset; the records are then laid over a built-in theme in turn, so a
 * later one wins. A template that loads derives its own theme from that result and takes the
 * master over. Font names are mapped or refused while a record is read, not when it is applied.
 * One loaded template is carried from request to request, behind a mutex and shared by pointer.
 */
#include "pptx_gen/engine/look.h"

#include "pptx_gen/emu.h"
#include "pptx_gen/template/bundle.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "pptx_gen/layout_variant.h"

namespace pptx_gen::engine {

namespace {

// Read by template loading (see vector_media.h) and so part of what a kept template was loaded under.
constexpr std::string_view kVectorMediaPolicySetting = "OXVANTIS_PPTX_VECTOR_MEDIA";

// Compares each field of TemplateOptions, the path included, so equal bytes under another path
// count as a different load. A field added to that struct must be added here too, or a template
// loaded under one value would be handed out for another.
bool same_template_load(const TemplateOptions& a, const TemplateOptions& b) {
  return a.path == b.path && a.master_index == b.master_index && a.cover_layout == b.cover_layout &&
         a.section_layout == b.section_layout && a.content_layout == b.content_layout &&
         a.closing_layout == b.closing_layout && a.strict == b.strict && a.page_sequence == b.page_sequence &&
         a.clone_slides == b.clone_slides && a.safe_zone_override == b.safe_zone_override;
}

// The template the last deck loaded, kept for the next one: decks made one after another on one template
// would otherwise each read, inflate and describe the same file again. It is handed out again only for
// the same file content (its size and a SipHash under a key drawn at random once per process, so no file
// can be made to meet another's entry; the bytes themselves are not kept) loaded with the same options
// and the same vector media policy setting, and the bundle is built from the very bytes that were
// hashed. Only a deck's load is kept (its template's slides read by layout): a load that describes the
// slides in full, as some checks of a deck request make, is not kept, and it drops the kept one first,
// so that a kept template never adds to what such a load holds. A bundle whose vector media were
// converted is never kept: that load also read programs and a cache outside the file. Nothing changes a
// bundle after loading, so decks share it. One entry: it is dropped before another template is loaded,
// so that two are never held for it at once.
class LoadedTemplate {
 public:
  // Reading, hashing and loading run without the lock, which is taken once to look up or drop the
  // entry and once to store the new one. Threads that miss together therefore each load their own
  // bundle, and the one that finishes last stays kept.
  oxv::Result<std::shared_ptr<const tmpl::TemplateBundle>> load(const TemplateOptions& options,
                                                                 tmpl::SourceSlideDetail detail) {
    // The size up to which loading reads a template whole anyway; a larger file is read entry by entry
    // and never kept.
    constexpr uint64_t kKeptTemplateBytes = 8 * 1024 * 1024;
    auto bytes = oxv::fs::read_regular_file(options.path, kKeptTemplateBytes);
    if (!bytes) {
      // Loading reads the file itself and fails, or reads a large one, the way it always did.
      auto bundle = tmpl::TemplateBundle::load(options.path, options, kSlideWidthEmu, kSlideHeightEmu, detail);
      if (!bundle) return oxv::fail(std::move(bundle.error()));
      return std::make_shared<const tmpl::TemplateBundle>(std::move(*bundle));
    }
    const bool keep = detail == tmpl::SourceSlideDetail::Layout;
    // Taken now because the bytes are moved into the loader further down.
    const uint64_t size = bytes->size();
    const uint64_t hash = keep ? hash_(*bytes) : 0;
    // An optional, so that an unset policy and one set to an empty text compare as different.
    std::optional<std::string> policy = oxv::settings::get(kVectorMediaPolicySetting);
    {
      std::lock_guard lock(mutex_);
      // Without `keep` the hash was never computed and is 0, so `keep` has to be tested before it.
      // The cheap size comparison comes next, and the options are compared last.
      if (keep && entry_ && entry_->size == size && entry_->hash == hash && entry_->policy == policy &&
          same_template_load(entry_->options, options))
        return entry_->bundle;
      // This releases only the entry's own share: a deck still drawing with the old bundle holds a
      // pointer of its own, and the bundle lives until that goes.
      entry_.reset();
    }
    auto bundle = tmpl::TemplateBundle::load_read(std::move(*bytes), options, kSlideWidthEmu, kSlideHeightEmu, detail);
    if (!bundle) return oxv::fail(std::move(bundle.error()));
    auto shared = std::make_shared<const tmpl::TemplateBundle>(std::move(*bundle));
    // Whether vector media were converted is known only once the bundle is built, so this test
    // cannot join the lookup above. The caller gets the bundle either way.
    if (!keep || shared->converted_vector_media) return shared;
    std::lock_guard lock(mutex_);
    entry_ = Entry{options, std::move(policy), size, hash, shared};
    return shared;
  }

 private:
  // All fields but the bundle form the key: a hit needs every one of them to match.
  struct Entry {
    TemplateOptions options;
    std::optional<std::string> policy;
    uint64_t size = 0;
    uint64_t hash = 0;
    std::shared_ptr<const tmpl::TemplateBundle> bundle;
  };

  oxv::crypto::KeyedHash hash_;
  // Guards entry_ alone; the hash is computed outside it.
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// Built on first use; C++ makes the initialisation of a local static happen once even when several
// threads arrive together.
LoadedTemplate& loaded_template() {
  static LoadedTemplate kept;
  return kept;
}

// Indexed by the numeric value of a MasterSlug, so the order must follow that enum's enumerators.
// Inserting or moving one there without the same change here reports the wrong master and builds
// the look from it.
constexpr std::string_view kLookSlugNames[] = {"minimal",    "professional", "showcase",  "technical",
                                               "restrained", "contrast",     "editorial", "stage"};

oxv::Json look_optional(const std::optional<std::string>& text) { return text ? oxv::Json(*text) : oxv::Json(); }

// Six hexadecimal digits after trimming and dropping every leading "#".
std::optional<Color> look_colour(const oxv::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = oxv::text::trim(value->get_ref<const std::string&>());
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Counts bytes, which is enough because the loop below accepts only ASCII digits. " ##1a2b3c" is
  // read as 1A2B3C, while the short form "#abc" is refused.
  if (text.size() != 6) return std::nullopt;
  for (char c : text)
    if (oxv::text::hex_digit_value(c) < 0) return std::nullopt;
  return Color::from_hex(oxv::text::ascii_upper(text));
}

// Points to hundredths of a point, held between 10 and 72: 18.5 gives 1850, 9 gives 1000 and 100
// gives 7200. A number written as a string is ignored.
std::optional<uint32_t> look_size(const oxv::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double points = value->get<double>();
  // Must come before the clamp, which would let a NaN through to lround, where the result is
  // unspecified.
  if (!std::isfinite(points)) return std::nullopt;
  return static_cast<uint32_t>(std::lround(std::clamp(points, 10.0, 72.0) * 100.0));
}

// All or nothing: with five entries, or one unreadable colour among six, the whole palette stays
// unset, so a chart never mixes requested and built-in colours by accident of position.
std::optional<std::array<Color, 6>> look_palette(const oxv::Json* value) {
  if (!value || !value->is_array() || value->size() != 6) return std::nullopt;
  std::array<Color, 6> out;
  for (std::size_t i = 0; i < 6; ++i) {
    auto c = look_colour(&(*value)[i]);
    if (!c) return std::nullopt;
    out[i] = *c;
  }
  return out;
}

using FontMapper = std::optional<std::string> (*)(std::string_view, bool, bool);

// The first candidate key whose string value maps to a name.
std::optional<std::string> look_font(const oxv::Json& style, std::string_view specific, FontMapper role_mapper,
                                     std::string_view shared, FontMapper generic_mapper, bool is_title, bool exact) {
  // A name the mapper refuses does not end the search. If `title_latin_font` holds an unknown
  // family, `title_font` is tried next and then `font_family`, these two through the generic
  // mapper.
  if (auto text = string_member(style, specific))
    if (auto name = role_mapper(*text, is_title, exact)) return name;
  for (std::string_view key : {shared, std::string_view("font_family")})
    if (auto text = string_member(style, key))
      if (auto name = generic_mapper(*text, is_title, exact)) return name;
  return std::nullopt;
}

bool look_name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// A style from `design_plan`.`palette`: no accent alias, "text" colours titles and body alike.
DeckStyle look_palette_style(const oxv::Json& palette) {
  DeckStyle s;
  s.primary = look_colour(member(palette, "primary"));
  s.secondary = look_colour(member(palette, "secondary"));
  s.highlight = look_colour(member(palette, "highlight"));
  s.positive = look_colour(member(palette, "positive"));
  s.negative = look_colour(member(palette, "negative"));
  s.background = look_colour(member(palette, "background"));
  s.chart_palette = look_palette(member(palette, "chart_palette"));
  // The subtitle colour stays unset, so "text" leaves subtitles with whatever colour the theme
  // already had.
  s.title_color = s.body_color = look_colour(member(palette, "text"));
  return s;
}

// Each of the four slots has its own key here, with no shared key to fall back on. The mode comes
// from this object's own `font_resolution`; the one in `deck_style` has no say over these names.
DeckStyle look_typography_style(const oxv::Json& typography) {
  DeckStyle s;
  const bool exact = is_exact_font_mode(member(typography, "font_resolution"));
  if (auto t = string_member(typography, "title_latin")) s.title_latin = latin_font_for_role(*t, true, exact);
  if (auto t = string_member(typography, "title_ea")) s.title_ea = ea_font_for_role(*t, true, exact);
  if (auto t = string_member(typography, "body_latin")) s.body_latin = latin_font_for_role(*t, false, exact);
  if (auto t = string_member(typography, "body_ea")) s.body_ea = ea_font_for_role(*t, false, exact);
  return s;
}

// Gives callers a null that outlives them, so a missing request object can be bound by reference.
// Returning a temporary instead would make the conditional expressions that use it copy the whole
// object when it is present.
const oxv::Json& look_null() {
  static const oxv::Json null_value;
  return null_value;
}

}  // namespace

// A key that is present with a JSON null yields a pointer to that null, not nullptr, so presence
// and usability are separate questions for callers. The pointer leads into `object` and is good
// only while that object stays unchanged. A value that is not an object gives nullptr, which lets
// lookups be chained without a type check.
const oxv::Json* member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

void make_room(oxv::Json& object, std::size_t extra) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<oxv::Json::object_t&>();
  // With 3 members in room for 4 and `extra` 2, one free place is too few and a store for 5 is
  // made. After such a move, pointers obtained earlier from member() or string_member() no longer
  // hold.
  if (members.capacity() - members.size() >= extra) return;
  oxv::Json::object_t grown;
  grown.reserve(members.size() + extra);
  for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
  members.swap(grown);
}

// The view points into the JSON text itself; copy it before the object changes or goes away.
std::optional<std::string_view> string_member(const oxv::Json& object, std::string_view key) {
  const oxv::Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

bool is_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

oxv::Json MasterResolution::to_json() const {
  oxv::Json out = oxv::Json::object();
  // Members keep the order in which they are added, so moving these lines changes the report.
  out["declared"] = look_optional(declared);
  out["requested"] = requested;
  out["effective"] = effective;
  out["source"] = source;
  out["used_fallback"] = used_fallback;
  out["fallback_reason"] = look_optional(fallback_reason);
  out["ignored_declaration"] = look_optional(ignored_declaration);
  out["policy_override_reason"] = look_optional(policy_override_reason);
  out["template_adopted"] = template_adopted;
  return out;
}

// Surrounding white space and ASCII case do not matter: " Exact " counts. Any other value, or
// none, means names are mapped to platform fonts.
bool is_exact_font_mode(const oxv::Json* value) {
  if (!value || !value->is_string()) return false;
  std::string_view text = oxv::text::trim(value->get_ref<const std::string&>());
  return oxv::text::equal_ignoring_ascii_case(text, "preserve") || oxv::text::equal_ignoring_ascii_case(text, "exact");
}

std::optional<std::string> exact_font_name(std::string_view name) {
  // Both limits bind. Characters of three bytes each reach the byte limit first: 42 of them take
  // 126 bytes and pass, 43 take 129 and are refused.
  if (name.empty() || name.size() > 128 || oxv::text::char_count(name) > 64) return std::nullopt;
  if (!oxv::text::is_valid_utf8(name) || oxv::text::trim(name).size() != name.size()) return std::nullopt;
  // In DrawingML a leading plus marks a reference to a theme font, such as +mj-lt, rather than a
  // family name, so it cannot itself define a theme font.
  if (name.front() == '+' || oxv::text::equal_ignoring_ascii_case(name, "Arial Unicode MS")) return std::nullopt;
  bool previous_space = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto [c, len] = oxv::text::char_at(name, i);
    i += len;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    // The five characters XML has predefined entities for; a name holding one is refused, not
    // escaped.
    if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') return std::nullopt;
    if (c == ' ') {
      // Two spaces in a row refuse the name instead of being collapsed, since a name that passes
      // is returned exactly as given.
      if (previous_space) return std::nullopt;
      previous_space = true;
      continue;
    }
    if (oxv::text::is_white_space(c)) return std::nullopt;
    previous_space = false;
  }
  return std::string(name);
}

// In platform mode a name must be known, and the canonical family may then be swapped by role:
// "Aptos Display" becomes "Helvetica Neue" for titles, "Aptos" becomes "Arial" for body text. A
// known family outside the role's list keeps its canonical name.
std::optional<std::string> latin_font_for_role(std::string_view name, bool is_title, bool exact) {
  if (exact) return exact_font_name(name);
  auto canonical = known_latin_font(name);
  if (!canonical) return std::nullopt;
  if (is_title && look_name_in(*canonical, {"Aptos Display", "Helvetica Neue", "Noto Sans"})) return "Helvetica Neue";
  if (!is_title && look_name_in(*canonical, {"Aptos", "Liberation Sans"})) return "Arial";
  return std::string(*canonical);
}

std::optional<std::string> ea_font_for_role(std::string_view name, bool is_title, bool exact) {
  if (exact) return exact_font_name(name);
  auto canonical = known_ea_font(name);
  if (!canonical) return std::nullopt;
  // Serif families are merged for titles only; body text set in "SimSun" falls through to the end
  // and keeps that name. The sans families below are merged for both roles.
  if (is_title && look_name_in(*canonical, {"SimSun", "Songti SC", "Noto Serif CJK SC"})) return "Songti SC";
  if (look_name_in(*canonical, {"Microsoft YaHei", "Microsoft YaHei UI", "PingFang SC", "Heiti SC",
                                "Hiragino Sans GB", "Noto Sans CJK SC", "DengXian"}))
    return "PingFang SC";
  return std::string(*canonical);
}

std::optional<std::string> latin_font_from_generic(std::string_view name, bool is_title, bool exact) {
  if (!exact) return latin_font_for_role(name, is_title, false);
  // A generic East Asian family does not fill a latin slot.
  if (!known_latin_font(name) && known_ea_font(name)) return std::nullopt;
  // A family known to neither table passes, so one custom name under a shared key fills the latin
  // and the East Asian slot alike.
  return exact_font_name(name);
}

// The mirror of the latin version: in exact mode a family known only as latin leaves the East
// Asian slot unset.
std::optional<std::string> ea_font_from_generic(std::string_view name, bool is_title, bool exact) {
  if (!exact) return ea_font_for_role(name, is_title, false);
  if (!known_ea_font(name) && known_latin_font(name)) return std::nullopt;
  return exact_font_name(name);
}

DeckStyle deck_style_from_params(const oxv::Json* style) {
  DeckStyle s;
  if (!style || !style->is_object()) return s;
  const oxv::Json& o = *style;
  const bool exact = is_exact_font_mode(member(o, "font_resolution"));
  // The presence of `accent` decides, not its validity: with an unreadable `accent`, a good
  // `primary` is not consulted and the colour stays unset. `background_color` and `background`
  // work the same way.
  s.primary = member(o, "accent") ? look_colour(member(o, "accent")) : look_colour(member(o, "primary"));
  s.secondary = look_colour(member(o, "secondary"));
  s.highlight = look_colour(member(o, "highlight"));
  s.positive = look_colour(member(o, "positive"));
  s.negative = look_colour(member(o, "negative"));
  s.chart_palette = look_palette(member(o, "chart_palette"));
  s.background =
      member(o, "background_color") ? look_colour(member(o, "background_color")) : look_colour(member(o, "background"));
  s.title_color = look_colour(member(o, "title_color"));
  s.subtitle_color = look_colour(member(o, "subtitle_color"));
  s.body_color = look_colour(member(o, "body_color"));
  s.title_size = look_size(member(o, "title_size"));
  s.subtitle_size = look_size(member(o, "subtitle_size"));
  s.body_size = look_size(member(o, "body_size"));
  // Titles and body share the last candidate, `font_family`, so that key alone can fill all four
  // slots, each through its own mapper and role.
  s.title_latin = look_font(o, "title_latin_font", latin_font_for_role, "title_font", latin_font_from_generic, true, exact);
  s.title_ea = look_font(o, "title_ea_font", ea_font_for_role, "title_font", ea_font_from_generic, true, exact);
  s.body_latin = look_font(o, "body_latin_font", latin_font_for_role, "body_font", latin_font_from_generic, false, exact);
  s.body_ea = look_font(o, "body_ea_font", ea_font_for_role, "body_font", ea_font_from_generic, false, exact);
  return s;
}

Theme apply_deck_style(Theme theme, const DeckStyle& style) {
  if (style.primary) {
    theme.primary = *style.primary;
    // A primary on its own recolours the whole chart palette. With a secondary beside it only
    // slots 0 and 1 change and the rest stay as they were. The test sees this record alone, not
    // the ones applied before it.
    if (!style.chart_palette && !style.secondary && !style.highlight)
      theme.chart_palette = brand_chart_palette(*style.primary);
    else
      theme.chart_palette[0] = *style.primary;
  }
  if (style.secondary) theme.secondary = theme.chart_palette[1] = *style.secondary;
  if (style.highlight) theme.highlight = theme.chart_palette[2] = *style.highlight;
  if (style.positive) theme.positive = *style.positive;
  if (style.negative) theme.negative = *style.negative;
  // Comes after the single slots above, so an explicit palette replaces whatever they wrote.
  if (style.chart_palette) theme.chart_palette = *style.chart_palette;
  if (style.background) theme.background = *style.background;
  if (style.title_color) theme.title = *style.title_color;
  if (style.subtitle_color) theme.subtitle = *style.subtitle_color;
  if (style.body_color) theme.text = *style.body_color;
  if (style.title_size) theme.title_size = *style.title_size;
  if (style.subtitle_size) theme.subtitle_size = *style.subtitle_size;
  if (style.body_size) theme.body_size = *style.body_size;
  if (style.title_latin) theme.heading_latin = *style.title_latin;
  if (style.title_ea) theme.heading_ea = *style.title_ea;
  if (style.body_latin) theme.body_latin = *style.body_latin;
  if (style.body_ea) theme.body_ea = *style.body_ea;
  return theme;
}

// A missing or blank path means that no template is asked for, whatever else the object holds. The
// path is kept as written, while layout names are trimmed and blank ones count as unset.
std::optional<TemplateOptions> template_options(const oxv::Json& request) {
  const oxv::Json* tpl = member(request, "template");
  if (!tpl) return std::nullopt;
  auto path = string_member(*tpl, "path");
  if (!path || is_blank(*path)) return std::nullopt;
  TemplateOptions o;
  o.path = std::string(*path);
  if (const oxv::Json* v = member(*tpl, "master_index")) o.master_index = oxv::json::as_u64(*v);
  auto layout = [&](std::string_view key) -> std::optional<std::string> {
    auto text = string_member(*tpl, key);
    if (!text || is_blank(*text)) return std::nullopt;
    return std::string(oxv::text::trim(*text));
  };
  o.cover_layout = layout("cover_layout");
  o.section_layout = layout("section_layout");
  o.content_layout = layout("content_layout");
  o.closing_layout = layout("closing_layout");
  auto mode = string_member(*tpl, "mode");
  o.strict = mode && oxv::text::equal_ignoring_ascii_case(*mode, "strict");
  const oxv::Json* sequence = member(*tpl, "page_sequence");
  o.page_sequence = sequence && sequence->is_boolean() && sequence->get<bool>();
  const oxv::Json* clone = member(*tpl, "clone_slides");
  // An explicit boolean wins over the mode word: mode "clone" with `clone_slides` false does not
  // clone. Without a boolean, the mode decides.
  o.clone_slides = clone && clone->is_boolean() ? clone->get<bool>()
                                                : (mode && oxv::text::equal_ignoring_ascii_case(*mode, "clone"));
  return o;
}

ResolvedDeckLook resolve_deck_look(const oxv::Json& request, tmpl::SourceSlideDetail detail) {
  ResolvedDeckLook look;
  MasterResolution& mr = look.master_resolution;
  const oxv::Json& deck_style = member(request, "deck_style") ? *member(request, "deck_style") : look_null();
  const oxv::Json& design_plan = member(request, "design_plan") ? *member(request, "design_plan") : look_null();

  std::optional<DesignSystem> system;
  if (auto text = string_member(design_plan, "system")) system = DesignSystem::from_slug(*text);

  auto preset = string_member(deck_style, "preset");
  const bool preset_given = preset && !is_blank(*preset);
  const std::string preset_word = preset_given ? std::string(*preset)
                                  : system     ? std::string(system->as_slug())
                                               : std::string("executive-clean");

  if (auto declared = string_member(deck_style, "master")) mr.declared = std::string(*declared);
  // A blank declaration is still recorded for the report but has no part in the choice.
  const bool declared_counts = mr.declared && !is_blank(*mr.declared);

  if (system) {
    // A design system settles the master before the declared one or the preset is looked at.
    mr.requested = *system == DesignSystem::LaunchPremium ? "contrast"
                   : *system == DesignSystem::LaunchStage ? "stage"
                                                          : "editorial";
    mr.source = "design_plan.system";
    // A declaration that names the same master, apart from case and outer spaces, is not reported
    // as ignored.
    if (declared_counts && !oxv::text::equal_ignoring_ascii_case(oxv::text::trim(*mr.declared), mr.requested)) {
      mr.ignored_declaration = mr.declared;
      mr.policy_override_reason = "design-system-controls-master";
    }
  } else if (declared_counts) {
    mr.requested = *mr.declared;
    mr.source = "deck_style.master";
  } else {
    // Reached only without a design system or a declared master, so the word is the preset or
    // "executive-clean"; the latter matches no list and ends at "minimal".
    const std::string word = oxv::text::ascii_lower(oxv::text::trim(preset_word));
    auto is = [&](std::initializer_list<std::string_view> names) { return look_name_in(word, names); };
    if (is({"launch-premium", "launch_premium"}))
      mr.requested = "contrast";
    else if (is({"launch-stage", "launch_stage"}))
      mr.requested = "stage";
    else if (is({"launch-editorial", "launch_editorial"}))
      mr.requested = "editorial";
    else if (is({"product-launch", "product_launch", "product", "launch"}))
      mr.requested = "showcase";
    else if (is({"data-report", "data_report", "data", "report", "dark-tech", "dark_tech", "dark", "tech"}))
      mr.requested = "technical";
    else
      mr.requested = "minimal";
    mr.source = preset_given ? "deck_style.preset" : "engine.default";
  }

  // A declared master arrives here as written and may be unknown. The slug that resolve chooses is
  // then used, and the report marks the fallback.
  const MasterSlugResolution resolved = MasterSlug::resolve(mr.requested);
  mr.effective = std::string(kLookSlugNames[static_cast<uint8_t>(resolved.slug)]);
  if (resolved.unrecognised) {
    mr.used_fallback = true;
    mr.fallback_reason = "unknown-master";
  }

  // Here the design system comes before the preset, so a request that gives both gets the system's
  // theme.
  const std::string theme_word = system ? std::string(system->as_slug()) : preset ? std::string(*preset) : std::string();
  look.master = Master::preset(mr.effective, theme_word);

  Theme& theme = look.master.theme;
  // The order sets the precedence: the deck style first, then the plan's palette, then its
  // typography. Each call takes the theme by move and gives it back, so `theme` still names the
  // one inside `look`.
  theme = apply_deck_style(std::move(theme), deck_style_from_params(&deck_style));
  if (const oxv::Json* palette = member(design_plan, "palette"); palette && palette->is_object())
    theme = apply_deck_style(std::move(theme), look_palette_style(*palette));
  if (const oxv::Json* typography = member(design_plan, "typography"); typography && typography->is_object())
    theme = apply_deck_style(std::move(theme), look_typography_style(*typography));

  if (auto options = template_options(request)) {
    auto loaded = loaded_template().load(*options, detail);
    if (!loaded) {
      // The built-in look prepared above is returned whole, with the reason in the report. An
      // earlier reason is kept in front: "unknown-master;template-load-failed".
      look.warnings.push_back("模板加载失败，已回落到内置外观：" + loaded.error());
      mr.used_fallback = true;
      mr.fallback_reason = mr.fallback_reason ? *mr.fallback_reason + ";template-load-failed" : "template-load-failed";
      return look;
    }
    const std::shared_ptr<const tmpl::TemplateBundle>& bundle = *loaded;
    const tmpl::TemplateLayout& content = bundle->layout_for(tmpl::TemplateLayoutRole::Content, *options);
    // The theme passed in already carries every request override, so they are available to the
    // derivation.
    tmpl::DerivedTheme derived = bundle->derive_theme(content, theme);
    for (auto& note : derived.warnings) look.warnings.push_back(std::move(note));
    if (!bundle->dropped_external_links.empty()) {
      std::string links;
      for (const auto& link : bundle->dropped_external_links) links += (links.empty() ? "" : "; ") + link;
      look.warnings.push_back("模板中指向外部的图片或对象链接已移除（查看器打开演示文稿时会去加载它们）：" + links);
    }
    Theme adopted = std::move(derived.theme);
    // Either object can ask for exact names, and one request for them is enough.
    const bool exact = is_exact_font_mode(member(deck_style, "font_resolution")) ||
                       is_exact_font_mode(oxv::json::pointer(design_plan, "/typography/font_resolution"));
    // Both East Asian slots get the same family, so in platform mode a template deck reports
    // `title_body_ea_distinct` as false.
    if (!exact) {
      adopted.heading_ea = "PingFang SC";
      adopted.body_ea = "PingFang SC";
    }
    // The merged theme cannot tell a requested background from a built-in one, so the request is
    // read again, the plan's palette before the deck style. With neither, the master's background
    // is suppressed.
    std::optional<Color> background;
    if (const oxv::Json* palette = member(design_plan, "palette"); palette && palette->is_object())
      background = look_palette_style(*palette).background;
    if (!background) background = deck_style_from_params(&deck_style).background;
    if (background)
      adopted.background = *background;
    else
      look.master.suppress_background = true;
    look.master.theme = std::move(adopted);
    // The template draws its own furniture; no ornaments go over it.
    look.master.slug = MasterSlug::Minimal;
    mr.effective = "template";
    mr.source = "template";
    mr.template_adopted = true;
    look.template_loaded = true;
    look.template_bundle = bundle;
    // Moved last, because loading and the layout lookup above still read the options.
    look.template_options = std::move(*options);
  }
  return look;
}

std::optional<oxv::Json> typography_page_override(uint64_t page_number, const oxv::Json& page_style,
                                                  const Theme& deck_theme) {
  const DeckStyle style = deck_style_from_params(&page_style);
  // Tests the names that survived mapping: a page whose only font is unknown in platform mode gets
  // no entry.
  if (!style.sets_any_font()) return std::nullopt;
  // The page style goes over the deck theme, so the entry lists all four fonts even when the page
  // sets one.
  const Theme t = apply_deck_style(deck_theme, style);
  oxv::Json out = oxv::Json::object();
  out["page"] = page_number;
  out["title_latin"] = t.heading_latin;
  out["title_ea"] = t.heading_ea;
  out["body_latin"] = t.body_latin;
  out["body_ea"] = t.body_ea;
  // True only when titles and body both use different families for the two scripts; one shared
  // pair makes it false.
  out["script_roles_separated"] = t.heading_latin != t.heading_ea && t.body_latin != t.body_ea;
  out["title_body_ea_distinct"] = t.heading_ea != t.body_ea;
  return out;
}

oxv::Json resolved_typography(const oxv::Json& request) {
  // The deck theme comes of the template's layouts and theme, never of its slides' descriptions: the
  // template is read as a deck reads it, so the one a deck just kept serves here.
  const ResolvedDeckLook look = resolve_deck_look(request, tmpl::SourceSlideDetail::Layout);
  const Theme& t = look.master.theme;
  const oxv::Json* design_plan = member(request, "design_plan");
  const oxv::Json* typography = design_plan ? member(*design_plan, "typography") : nullptr;
  // Counts fonts that were accepted, so a typography object holding only refused names does not
  // claim the source.
  const bool plan_fonts = typography && typography->is_object() && look_typography_style(*typography).sets_any_font();
  const bool style_fonts = deck_style_from_params(member(request, "deck_style")).sets_any_font();

  std::string source;
  if (look.master_resolution.template_adopted)
    source = "template";
  else if (plan_fonts)
    source = "design_plan";
  else if (style_fonts)
    source = "deck_style";
  else if (look.master_resolution.source == "design_plan.system")
    source = "design_system";
  else if (look.master_resolution.source == "deck_style.master" || look.master_resolution.source == "deck_style.preset")
    source = look.master_resolution.source;
  else
    source = "platform_default";

  // Fonts named by the plan or the deck style are reported as the brand's own; otherwise the
  // theme's typography profile gives the word.
  std::string profile = source == "template"                                  ? "template"
                        : (source == "design_plan" || source == "deck_style") ? "brand-preserved"
                                                                              : std::string(t.typography_profile.slug());

  oxv::Json out = oxv::Json::object();
  out["platform"] = "macos";
  out["title_latin"] = t.heading_latin;
  out["title_ea"] = t.heading_ea;
  out["body_latin"] = t.body_latin;
  out["body_ea"] = t.body_ea;
  out["profile"] = profile;
  out["source"] = source;
  out["script_roles_separated"] = t.heading_latin != t.heading_ea && t.body_latin != t.body_ea;
  out["title_body_ea_distinct"] = t.heading_ea != t.body_ea;
  oxv::Json overrides = oxv::Json::array();
  if (const oxv::Json* outline = member(request, "outline"); outline && outline->is_array()) {
    uint64_t n = 0;
    for (const oxv::Json& page : *outline) {
      // Counted before the style check, so numbers follow the outline: with styles on the first
      // and third pages only, the entries say 1 and 3.
      ++n;
      const oxv::Json* style = member(page, "style");
      if (!style) continue;
      if (auto entry = typography_page_override(n, *style, t)) overrides.push_back(std::move(*entry));
    }
  }
  out["page_overrides"] = std::move(overrides);
  return out;
}

}  // namespace pptx_gen::engine
