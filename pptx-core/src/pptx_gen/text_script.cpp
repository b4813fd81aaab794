#include "pptx_gen/text_script.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <array>
#include <optional>

#include "common/text.h"

namespace pptx_gen {

namespace {

// Faces this host's office program has for the right-to-left scripts (the body's Latin face, Arial,
// has neither Arabic nor, on hosts that substitute Liberation Sans, a matching Hebrew design).
constexpr std::string_view kArabicFace = "Noto Sans Arabic";
constexpr std::string_view kHebrewFace = "Noto Sans Hebrew";

enum class Script : std::size_t { Han, Kana, Hangul, Latin, Cyrillic, Greek, Arabic, Persian, Hebrew, Thai, Count };

constexpr std::array<RunLanguage, static_cast<std::size_t>(Script::Count)> kLanguages = {{
    {"zh-CN", false, ""},
    {"ja-JP", false, ""},
    {"ko-KR", false, ""},
    {"en-US", false, ""},
    {"ru-RU", false, ""},
    {"el-GR", false, ""},
    {"ar-SA", true, kArabicFace},
    {"fa-IR", true, kArabicFace},
    {"he-IL", true, kHebrewFace},
    {"th-TH", false, ""},
}};

// Letters only Persian writes among the Arabic-script languages a deck meets: پ چ ژ گ and the Persian
// forms of kāf and yeh (ک ی).
bool persian_letter(char32_t c) {
  return c == 0x067E || c == 0x0686 || c == 0x0698 || c == 0x06AF || c == 0x06A9 || c == 0x06CC;
}

bool strong(char32_t c) {
  const auto d = u_charDirection(static_cast<UChar32>(c));
  return d == U_LEFT_TO_RIGHT || d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

std::optional<Script> script_of(char32_t c) {
  if (!strong(c)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(c), &status)) {
    case USCRIPT_HAN: return Script::Han;
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA: return Script::Kana;
    case USCRIPT_HANGUL: return Script::Hangul;
    case USCRIPT_LATIN: return Script::Latin;
    case USCRIPT_CYRILLIC: return Script::Cyrillic;
    case USCRIPT_GREEK: return Script::Greek;
    case USCRIPT_ARABIC: return persian_letter(c) ? Script::Persian : Script::Arabic;
    case USCRIPT_HEBREW: return Script::Hebrew;
    case USCRIPT_THAI: return Script::Thai;
    default: return std::nullopt;
  }
}

}  // namespace

RunLanguage text_language(std::string_view text) {
  std::array<std::size_t, static_cast<std::size_t>(Script::Count)> weight{};
  bool persian = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    // Persian writes its own digits (۰–۹); Arabic writes ٠–٩ or Western ones.
    if (c >= 0x06F0 && c <= 0x06F9) persian = true;
    const auto script = script_of(c);
    if (!script) continue;
    // One Han, kana or hangul character carries about what a short Latin word does, so a Chinese line
    // with one English name stays Chinese.
    const bool ideographic = *script == Script::Han || *script == Script::Kana || *script == Script::Hangul;
    if (*script == Script::Persian) persian = true;
    weight[static_cast<std::size_t>(*script == Script::Persian ? Script::Arabic : *script)] += ideographic ? 3 : 1;
  }
  // Japanese writes Han too: any kana makes the run's Han Japanese.
  if (weight[static_cast<std::size_t>(Script::Kana)]) {
    weight[static_cast<std::size_t>(Script::Kana)] += weight[static_cast<std::size_t>(Script::Han)];
    weight[static_cast<std::size_t>(Script::Han)] = 0;
  }
  std::size_t best = static_cast<std::size_t>(Script::Han);
  for (std::size_t s = 0; s < weight.size(); ++s)
    if (weight[s] > weight[best]) best = s;
  if (best == static_cast<std::size_t>(Script::Arabic) && persian) best = static_cast<std::size_t>(Script::Persian);
  return kLanguages[best];
}

std::string cs_face_xml(const RunLanguage& language) {
  if (language.cs_face.empty()) return std::string();
  // The faces are constants of this module and need no escaping.
  return std::string(R"(<a:cs typeface=")") + std::string(language.cs_face) + R"("/>)";
}

namespace {

// The direction of the first strong character: right to left, left to right, or none (neutral text).
std::optional<bool> first_strong_is_rtl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    const auto d = u_charDirection(static_cast<UChar32>(c));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) return true;
    if (d == U_LEFT_TO_RIGHT) return false;
  }
  return std::nullopt;
}

}  // namespace

bool paragraph_is_rtl(std::string_view text) { return first_strong_is_rtl(text).value_or(false); }

bool table_is_rtl(const std::vector<std::vector<std::string>>& rows) {
  std::size_t rtl = 0, ltr = 0;
  for (const auto& row : rows)
    for (const auto& cell : row)
      if (const auto first = first_strong_is_rtl(cell)) ++(*first ? rtl : ltr);
  return rtl > ltr;
}

std::string_view paragraph_align(std::string_view algn, bool right_to_left) {
  if (right_to_left && (algn.empty() || algn == "l")) return "r";
  return algn;
}

}  // namespace pptx_gen
