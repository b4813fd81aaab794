// Which typefaces a deck asks for, which font families this machine has, and which of the first are
// missing; plus the fonts the text runs of a slide object manifest are bound to. Also the script of a
// character, by which template runs are bound to fonts. The office engine's deck inspection, the QA gate
// and page repair run the audit; the template text code uses the scripts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::font_audit {

// At signs at the start removed, white space collapsed and trimmed, lower-cased.
std::string normalize_family(std::string_view name);
// Non-empty, not a theme reference ("+mn-lt"), not only white space.
bool is_concrete_typeface(std::string_view name);

// ISO 15924 code ("Hans", "Latn"...), none for white space and controls. Han characters take their
// script from the language tag.
std::optional<std::string_view> script_for_char(char32_t c, const std::optional<std::string>& language);
std::string_view han_script_for_language(const std::optional<std::string>& language);

struct ScriptScan {
  std::set<std::string> scripts;
  bool han_seen = false;
  bool traditional_seen = false;
};
// Adds the scripts of the text to the scan (the language is lower-case).
void collect_scripts(std::string_view text, const std::optional<std::string>& language, ScriptScan& scan);

std::set<std::string> typefaces_in_xml(std::string_view xml);
std::set<std::string> typefaces_in_document(const PptxDocument& document);

// The normalised family names of this machine, built once per process.
const std::set<std::string>& system_font_families();
// The same catalog built afresh: fontconfig's families, the font folders' families, and the faces of
// the platform mapping whose substitute is among them.
std::set<std::string> build_font_families();

// For each requested name that is a face of the platform mapping: the installed substitute serving it.
std::map<std::string, std::string> platform_substitutes(const std::set<std::string>& requested,
                                                        const std::set<std::string>& catalog);

// The requested names whose normalised form the catalog lacks, in the set's order.
std::set<std::string> audit_typefaces(const std::set<std::string>& requested, const std::set<std::string>& catalog);

// The slide-run font report over a slide object manifest's slides.
oxv::Json slide_text_usage(const oxv::Json& slides, const std::set<std::string>& catalog);

}  // namespace pptx_gen::font_audit
