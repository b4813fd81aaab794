/*
 * Finds the typefaces a presentation asks for and compares them with a catalog of this machine's
 * font families. For a document, the slide texts and the parts reached from the slides fill one
 * shared scan of scripts, theme-font use and typefaces, and the themes are read last because what
 * they contribute depends on that finished scan. The catalog holds only normalised names, so a
 * requested name has to pass through the same normalisation before a lookup. Separately, the
 * slide-run report takes its typefaces from bindings already present in the manifest JSON and
 * checks those against a catalog.
 */
#include "pptx_gen/font_audit.h"

#include <deque>
#include <map>
#include <set>

#include "common/font_catalog.h"
#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::font_audit {

namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The range from U+3400 to U+9FFF takes in Extension A and the main ideograph block, the second
// range the supplementary ideographs. Han is kept apart from the other scripts because the
// character alone does not tell which script code applies; the language does.
bool is_han(char32_t c) { return in(c, 0x3400, 0x9FFF) || in(c, 0x20000, 0x323AF); }

// Han, Latin and symbols give nothing here, so a plain Latin text leaves the script set empty.
// That suffices for the theme step, which takes the latin font without asking for a script.
std::optional<std::string_view> script_of_other(char32_t c) {
  if (in(c, 0x3040, 0x30FF) || in(c, 0x31F0, 0x31FF)) return "Jpan";
  if (in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F) || in(c, 0xAC00, 0xD7AF)) return "Hang";
  if (in(c, 0x0590, 0x05FF)) return "Hebr";
  if (in(c, 0x0600, 0x06FF) || in(c, 0x0750, 0x077F) || in(c, 0x08A0, 0x08FF)) return "Arab";
  if (in(c, 0x0900, 0x097F)) return "Deva";
  if (in(c, 0x0E00, 0x0E7F)) return "Thai";
  if (in(c, 0x0370, 0x03FF)) return "Grek";
  if (in(c, 0x0400, 0x052F)) return "Cyrl";
  return std::nullopt;
}

// Scripts, theme-font use and typefaces gathered over the parts of one document.
struct DocumentScan {
  ScriptScan scripts;
  bool major_used = false;
  bool minor_used = false;
  // Concrete names spelt as the document has them; normalising waits until they are compared with
  // a catalog.
  std::set<std::string> requested;
};

// Only the prefix counts: "+mj-lt" and "+mj-ea" both mark the major font as used. Which of its
// latin, ea and cs entries are then taken is decided by the scripts seen, not by the suffix.
void note_theme_reference(std::string_view typeface, DocumentScan& scan) {
  if (typeface.starts_with("+mj-")) scan.major_used = true;
  if (typeface.starts_with("+mn-")) scan.minor_used = true;
}

// A lang attribute wins over altLang whatever their order in the element. The value is lower-cased
// because collect_scripts compares tags with lower-case prefixes.
std::optional<std::string> element_language(const oxv::xml::Event& e) {
  std::optional<std::string> lang, alt;
  for (const oxv::xml::Attribute& a : e.attributes) {
    if (a.name.local == "lang") lang = oxv::text::ascii_lower(a.value);
    if (a.name.local == "altLang") alt = oxv::text::ascii_lower(a.value);
  }
  return lang ? lang : alt;
}

// Walks one part as a stream of events, tracking by counters whether it is inside paragraph
// properties, a run or a text element. A read error ends the walk like the end of input, and what
// was found before it is still merged into the scan.
void scan_part(std::string_view xml, DocumentScan& scan) {
  using K = oxv::xml::EventKind;
  ScriptScan part;
  oxv::xml::Tokenizer reader(xml);
  std::size_t open_ppr = 0, open_run = 0, open_text = 0;
  std::optional<std::string> paragraph_lang, run_lang;
  for (;;) {
    auto next = reader.next();
    if (!next || (*next)->kind == K::end_of_input) break;
    const oxv::xml::Event& e = **next;
    const std::string_view local = e.name.local;
    if (e.kind == K::start_element || e.kind == K::empty_element) {
      // An empty element encloses nothing, so it sets languages but never raises a counter;
      // raising one here would leave it open after the element.
      const bool start = e.kind == K::start_element;
      for (const oxv::xml::Attribute& a : e.attributes) {
        if (a.name.local == "typeface") note_theme_reference(a.value, scan);
        // A shape style names its theme font by index instead of by typeface; an index other than
        // major or minor marks neither.
        if (a.name.local == "idx" && local == "fontRef") {
          if (a.value == "major") scan.major_used = true;
          if (a.value == "minor") scan.minor_used = true;
        }
      }
      if (local == "defRPr" && open_ppr > 0) paragraph_lang = element_language(e);
      if (local == "rPr" && open_run > 0) run_lang = element_language(e);
      // The run language is cleared at both ends of a run or field, so one run's tag cannot leak
      // into the next, which may have no tag of its own.
      if (local == "r" || local == "fld") {
        run_lang.reset();
        if (start) ++open_run;
      }
      if (local == "p") paragraph_lang.reset();
      if (local == "pPr" && start) ++open_ppr;
      if (local == "t" && start) ++open_text;
    } else if (e.kind == K::end_element) {
      if (local == "r" || local == "fld") {
        run_lang.reset();
        if (open_run > 0) --open_run;
      }
      if (local == "p") paragraph_lang.reset();
      if (local == "pPr" && open_ppr > 0) --open_ppr;
      if (local == "t" && open_text > 0) --open_text;
    } else if ((e.kind == K::text || e.kind == K::cdata) && open_text > 0) {
      // The run's own language comes first, then the paragraph's default. With a default of
      // "ja-jp" and a run without a tag, Han text counts as Jpan; with neither tag it counts as
      // Hans.
      collect_scripts(e.text, run_lang ? run_lang : paragraph_lang, part);
    }
  }
  scan.scripts.scripts.insert(part.scripts.begin(), part.scripts.end());
  scan.scripts.han_seen |= part.han_seen;
  scan.scripts.traditional_seen |= part.traditional_seen;
}

// The typefaces a theme contributes from its used majorFont and minorFont sections.
void add_theme_fonts(std::string_view theme, DocumentScan& scan) {
  using K = oxv::xml::EventKind;
  const auto& scripts = scan.scripts.scripts;
  // East Asian and complex-script theme fonts are requested only when the text needs them. For a
  // deck with Latin and Thai text, ea is false and cs is true, so the theme's ea typeface is
  // passed over.
  const bool ea = scan.scripts.han_seen || scripts.contains("Jpan") || scripts.contains("Hang");
  const bool cs = scripts.contains("Hebr") || scripts.contains("Arab") || scripts.contains("Deva") || scripts.contains("Thai");
  oxv::xml::Tokenizer reader(theme);
  int section = -1;  // outside a section: -1; inside one: whether its font is used
  std::size_t section_depth = 0;
  for (;;) {
    auto next = reader.next();
    if (!next || (*next)->kind == K::end_of_input) break;
    const oxv::xml::Event& e = **next;
    if (e.kind == K::start_element && (e.name.local == "majorFont" || e.name.local == "minorFont")) {
      section = (e.name.local == "majorFont" ? scan.major_used : scan.minor_used) ? 1 : 0;
      // The depth is kept so that only the end tag matching this start closes the section.
      section_depth = e.depth;
      continue;
    }
    if (e.kind == K::end_element && section >= 0 && e.depth == section_depth &&
        (e.name.local == "majorFont" || e.name.local == "minorFont")) {
      section = -1;
      continue;
    }
    if (section != 1) continue;
    if (e.kind != K::start_element && e.kind != K::empty_element) continue;
    const oxv::xml::Attribute* typeface = nullptr;
    const oxv::xml::Attribute* script = nullptr;
    for (const oxv::xml::Attribute& a : e.attributes) {
      if (a.name.local == "typeface") typeface = &a;
      if (a.name.local == "script") script = &a;
    }
    if (typeface == nullptr || !is_concrete_typeface(typeface->value)) continue;
    const std::string_view local = e.name.local;
    // The per-script font entries are taken by exact script code: Han text tagged "zh-tw" put Hant
    // into the set, so the entry for Hant is taken and the one for Hans is not.
    const bool take = local == "latin" || (local == "ea" && ea) || (local == "cs" && cs) ||
                      (local == "font" && script != nullptr && scripts.contains(std::string(script->value)));
    if (take) scan.requested.emplace(typeface->value);
  }
}

}  // namespace

// White space is only remembered and is written as one space before the next visible character, so
// leading and trailing space disappear. "@Foo  Bar " becomes "foo bar".
std::string normalize_family(std::string_view name) {
  while (name.starts_with("@")) name.remove_prefix(1);
  std::string collapsed;
  bool space = false;
  for (std::size_t i = 0; i < name.size();) {
    const oxv::text::CharAt at = oxv::text::char_at(name, i);
    if (oxv::text::is_white_space(at.c)) {
      space = true;
    } else {
      if (space && !collapsed.empty()) collapsed += ' ';
      space = false;
      collapsed.append(name.substr(i, at.len));
    }
    i += at.len;
  }
  return oxv::text::unicode_lower(collapsed);
}

bool is_concrete_typeface(std::string_view name) {
  return !name.empty() && !name.starts_with("+") && !oxv::text::trim(name).empty();
}

// Lower-cases the tag itself, so callers may pass any case. No language at all gives Hans.
std::string_view han_script_for_language(const std::optional<std::string>& language) {
  const std::string tag = oxv::text::ascii_lower(language.value_or(""));
  if (tag.starts_with("ja")) return "Jpan";
  if (tag.starts_with("ko")) return "Hang";
  if (tag.starts_with("zh-tw") || tag.starts_with("zh-hk") || tag.starts_with("zh-mo")) return "Hant";
  return "Hans";
}

// Unlike collect_scripts, this gives every visible character a code, with Zzzz when no range fits.
// The order matters: white space and controls leave first, so the ideographic space U+3000 gives
// none although it lies in a range tested next.
std::optional<std::string_view> script_for_char(char32_t c, const std::optional<std::string>& language) {
  if (oxv::text::is_white_space(c) || c <= 0x1F || in(c, 0x7F, 0x9F)) return std::nullopt;
  // Full-width forms and CJK punctuation follow the language like Han characters do, so a
  // full-width comma in a Korean run gives Hang.
  if (in(c, 0xFF01, 0xFF60) || in(c, 0x3000, 0x303F) || in(c, 0x20000, 0x323AF) || in(c, 0xF900, 0xFAFF) ||
      in(c, 0x3400, 0x9FFF)) {
    return han_script_for_language(language);
  }
  // Half-width katakana lies outside the full-width range above and is Jpan whatever the language.
  if (in(c, 0xFF66, 0xFF9F) || in(c, 0x3040, 0x30FF) || in(c, 0x31F0, 0x31FF)) return "Jpan";
  if (in(c, 0xAC00, 0xD7AF) || in(c, 0x3130, 0x318F) || in(c, 0x1100, 0x11FF)) return "Hang";
  if (in(c, 0x0590, 0x05FF)) return "Hebr";
  if (in(c, 0x08A0, 0x08FF) || in(c, 0x0750, 0x077F) || in(c, 0x0600, 0x06FF)) return "Arab";
  if (in(c, 0x0900, 0x097F)) return "Deva";
  if (in(c, 0x0E00, 0x0E7F)) return "Thai";
  if (in(c, 0x0370, 0x03FF)) return "Grek";
  if (in(c, 0x0400, 0x052F)) return "Cyrl";
  if (in(c, 0xE000, 0xF8FF)) return "Zsym";
  if (in(c, 0x0020, 0x024F) || in(c, 0x2000, 0x206F) || in(c, 0x1E00, 0x1EFF) || in(c, 0x20A0, 0x20CF)) return "Latn";
  return "Zzzz";
}

// Han is noted during the loop and resolved once after it, since the language holds for the whole
// text. Text without Han ignores the language: "abc" tagged "ja" adds no script.
void collect_scripts(std::string_view text, const std::optional<std::string>& language, ScriptScan& scan) {
  bool han = false;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (is_han(c)) han = true;
    if (auto script = script_of_other(c)) scan.scripts.emplace(*script);
  }
  if (!han) return;
  scan.han_seen = true;
  const std::string tag = language.value_or("");
  if (tag.starts_with("ja")) {
    scan.scripts.emplace("Jpan");
  } else if (tag.starts_with("ko")) {
    scan.scripts.emplace("Hang");
  } else if (tag.starts_with("zh-tw") || tag.starts_with("zh-hk") || tag.starts_with("zh-mo")) {
    scan.scripts.emplace("Hant");
    scan.traditional_seen = true;
  } else {
    scan.scripts.emplace("Hans");
  }
}

// Returns the trimmed concrete names; theme references are dropped here and noted by scan_part
// instead. On a read error the names found so far are returned.
std::set<std::string> typefaces_in_xml(std::string_view xml) {
  std::set<std::string> out;
  oxv::xml::Tokenizer reader(xml);
  for (;;) {
    auto next = reader.next();
    if (!next || (*next)->kind == oxv::xml::EventKind::end_of_input) return out;
    const oxv::xml::Event& e = **next;
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    for (const oxv::xml::Attribute& a : e.attributes) {
      if (a.name.local != "typeface") continue;
      const std::string_view value = oxv::text::trim(a.value);
      if (is_concrete_typeface(value)) out.emplace(value);
    }
  }
}

// Works in three steps whose order matters: scripts from the slides' text slots, then a walk over
// the related parts, then the themes.
std::set<std::string> typefaces_in_document(const PptxDocument& document) {
  DocumentScan scan;
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    auto slots = tmpl::current_document_text_slots(document, i);
    // A slide whose slots cannot be read is only skipped in this step; the walk below still reads
    // its part.
    if (!slots) continue;
    for (const oxv::Json& slot : *slots) {
      auto runs = slot.find("runs");
      if (runs == slot.end() || !runs->is_array()) continue;
      for (const oxv::Json& run : *runs) {
        const std::string text = run.contains("text") && run["text"].is_string() ? run["text"].get<std::string>() : "";
        std::optional<std::string> language;
        if (run.contains("language") && run["language"].is_string()) {
          language = oxv::text::ascii_lower(run["language"].get<std::string>());
        }
        collect_scripts(text, language, scan.scripts);
      }
    }
  }
  std::deque<std::string> queue(document.slides.begin(), document.slides.end());
  std::set<std::string> visited;
  std::vector<std::string> themes;
  while (!queue.empty()) {
    const std::string part = std::move(queue.front());
    queue.pop_front();
    // Layouts and masters refer to each other, so without this check the walk would not end. It
    // also keeps a layout shared by many slides from being read more than once.
    if (!visited.insert(part).second) continue;
    if (auto text = document.part_text(part)) {
      // Themes are set aside unread, because a theme lists fonts for many scripts and taking them
      // all would request fonts no text uses.
      if (part.starts_with("ppt/theme/")) {
        themes.emplace_back(*text);
      } else {
        for (const std::string& typeface : typefaces_in_xml(*text)) scan.requested.insert(typeface);
        scan_part(*text, scan);
      }
    }
    const std::string_view rels = document.part_text(rels_part_for(part)).value_or(std::string_view{});
    for (const Rel& rel : parse_rels(rels)) {
      const std::string_view kind = rel.kind();
      // Only relationships that can bring fonts into the slide's look are followed; images, notes
      // and external targets are left out.
      if (rel.external || (kind != "slideLayout" && kind != "slideMaster" && kind != "theme" &&
                           kind != "themeOverride" && kind != "chart")) {
        continue;
      }
      if (auto target = resolve_target(part, rel.target)) queue.push_back(std::move(*target));
    }
  }
  // When nothing names a font, neither directly nor through the theme, the minor font is assumed,
  // so that the themes still contribute something.
  if (!scan.major_used && !scan.minor_used && scan.requested.empty()) scan.minor_used = true;
  for (const std::string& theme : themes) add_theme_fonts(theme, scan);
  return scan.requested;
}

// Every name goes in normalised, which lookups rely on. Faces of the mapping are added last
// because their presence is judged by the families gathered before.
std::set<std::string> build_font_families() {
  std::set<std::string> catalog;
  // Without CoreText, fontconfig's list takes the place of the system font service; the folder scan
  // follows as on every host.
  for (const std::string& family : oxv::font_catalog::fontconfig_families()) catalog.insert(normalize_family(family));
  for (const std::string& family : oxv::font_catalog::scan_font_folders(oxv::font_catalog::default_font_folders())) {
    catalog.insert(normalize_family(family));
  }
  // A face of the platform mapping is present when one of its substitutes is.
  for (const auto& mapping : oxv::font_catalog::platform_face_mapping()) {
    for (const std::string& substitute : mapping.substitutes) {
      if (catalog.contains(normalize_family(substitute))) {
        catalog.insert(normalize_family(mapping.face));
        break;
      }
    }
  }
  return catalog;
}

// The static is filled on the first call and then shared, so fonts installed later are not seen
// through it; build_font_families reads them afresh.
const std::set<std::string>& system_font_families() {
  static const std::set<std::string> catalog = build_font_families();
  return catalog;
}

// The key keeps the requested spelling and the value the mapping's spelling. The first substitute
// found in the catalog wins, so the mapping's order is the order of preference.
std::map<std::string, std::string> platform_substitutes(const std::set<std::string>& requested,
                                                        const std::set<std::string>& catalog) {
  std::map<std::string, std::string> out;
  for (const std::string& name : requested) {
    const std::string normal = normalize_family(name);
    for (const auto& mapping : oxv::font_catalog::platform_face_mapping()) {
      if (normalize_family(mapping.face) != normal) continue;
      for (const std::string& substitute : mapping.substitutes) {
        if (catalog.contains(normalize_family(substitute))) {
          out.emplace(name, substitute);
          break;
        }
      }
    }
  }
  return out;
}

// Expects a catalog of normalised names. The result keeps the requested spelling, so two spellings
// of one absent family are both listed.
std::set<std::string> audit_typefaces(const std::set<std::string>& requested, const std::set<std::string>& catalog) {
  std::set<std::string> missing;
  for (const std::string& name : requested) {
    if (!catalog.contains(normalize_family(name))) missing.insert(name);
  }
  return missing;
}

oxv::Json slide_text_usage(const oxv::Json& slides, const std::set<std::string>& catalog) {
  std::set<std::string> active;
  std::map<std::string, std::set<uint64_t>> pages;
  uint64_t runs_with_text = 0;
  oxv::Json unresolved = oxv::Json::array();
  const bool is_array = slides.is_array();
  // An empty list or a value that is not an array proves nothing, so it never counts as completely
  // read.
  bool read_complete = is_array && !slides.empty();
  if (is_array) {
    uint64_t page = 0;
    for (const oxv::Json& slide : slides) {
      ++page;
      const auto status = slide.is_object() ? slide.find("text_read_status") : slide.end();
      // One slide not marked as read spoils completeness for the whole report, yet its slots, if
      // there are any, are still counted.
      if (!slide.is_object() || status == slide.end() || *status != "read") read_complete = false;
      if (!slide.is_object()) continue;
      auto slots = slide.find("text_slots");
      if (slots == slide.end() || !slots->is_array()) continue;
      for (const oxv::Json& slot : *slots) {
        if (!slot.is_object()) continue;
        auto runs = slot.find("runs");
        if (runs == slot.end() || !runs->is_array()) continue;
        const oxv::Json slot_key = slot.contains("replacement_key") ? slot["replacement_key"] : oxv::Json(nullptr);
        uint64_t run_number = 0;
        for (const oxv::Json& run : *runs) {
          // Blank runs are numbered too, so the number in an unresolved entry is the run's
          // position in its slot, starting at 1.
          ++run_number;
          const std::string text = run.is_object() && run.contains("text") && run["text"].is_string()
                                       ? run["text"].get<std::string>()
                                       : std::string();
          // Past this point the run is known to be an object, since anything else gave an empty
          // text; the lookup of its bindings relies on that.
          if (oxv::text::trim(text).empty()) continue;
          ++runs_with_text;
          auto entry = [&] {
            oxv::Json e = oxv::Json::object();
            e["page"] = page;
            e["slot"] = slot_key;
            e["run"] = run_number;
            return e;
          };
          const oxv::Json* bindings = run.contains("font_bindings") ? &run["font_bindings"] : nullptr;
          if (bindings == nullptr || !bindings->is_array() || bindings->empty()) {
            oxv::Json e = entry();
            e["reason"] = "missing_font_binding";
            unresolved.push_back(std::move(e));
            continue;
          }
          // Each binding is judged alone: a run with one resolved and one unresolved binding adds
          // a family and also an unresolved entry.
          for (const oxv::Json& binding : *bindings) {
            const bool resolved = binding.is_object() && binding.contains("typeface") && binding["typeface"].is_string() &&
                                  binding.contains("status") && binding["status"] == "resolved";
            if (resolved) {
              const std::string typeface = binding["typeface"].get<std::string>();
              active.insert(typeface);
              pages[typeface].insert(page);
            } else {
              oxv::Json e = entry();
              e["binding"] = binding;
              unresolved.push_back(std::move(e));
            }
          }
        }
      }
    }
  }
  const std::set<std::string> missing = audit_typefaces(active, catalog);
  std::string_view status = "partial";
  // An empty catalog is tested first, as every family would otherwise look missing. A missing
  // family outweighs incomplete reading; "partial" remains when nothing is missing but a slide was
  // unread or a binding unresolved.
  if (catalog.empty()) status = "not_run";
  else if (!missing.empty()) status = "failed";
  else if (read_complete && unresolved.empty()) status = "resolved_slide_runs";
  oxv::Json family_pages = oxv::Json::object();
  for (const auto& [typeface, numbers] : pages) family_pages[typeface] = numbers;
  oxv::Json out = oxv::Json::object();
  out["scope"] = "requested_slide_run_fonts_not_host_glyphs";
  out["coverage"] = "slide_runs_only_shared_text_charts_bullets_and_table_styles_not_proven";
  out["status"] = status;
  out["active_text_families"] = active;
  out["missing_active_text_families"] = missing;
  out["family_pages"] = std::move(family_pages);
  out["nonempty_run_count"] = runs_with_text;
  out["unresolved_bindings"] = std::move(unresolved);
  out["text_read_complete"] = read_complete;
  // Fixed at false whatever the status, in keeping with the limited scope and coverage stated
  // above.
  out["authorizes_font_gate_pass"] = false;
  return out;
}

}  // namespace pptx_gen::font_audit
