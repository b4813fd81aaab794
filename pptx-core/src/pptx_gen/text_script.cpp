#include "pptx_gen/text_script.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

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

// The embedding level of every UTF-16 unit of a right-to-left paragraph, as the bidi algorithm resolves it.
std::vector<UBiDiLevel> rtl_levels(const icu::UnicodeString& text) {
  std::vector<UBiDiLevel> out(static_cast<std::size_t>(text.length()), 1);
  if (text.isEmpty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_openSized(text.length(), 0, &status);
  if (U_SUCCESS(status)) ubidi_setPara(bidi, text.getBuffer(), text.length(), 1, nullptr, &status);
  const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(bidi, &status) : nullptr;
  if (U_SUCCESS(status) && levels) out.assign(levels, levels + text.length());
  if (bidi) ubidi_close(bidi);
  return out;
}

// Whether `joined` (levels of `group`, the break and `line` resolved as one paragraph) draws both as
// each alone does. White space at a line's ends is not compared: it is drawn at the paragraph's level
// wherever the line ends; white space inside a line is, since it decides whether two numbers around it
// are drawn as one run.
bool rtl_drawn_alike(const icu::UnicodeString& group, const std::vector<UBiDiLevel>& group_levels,
                     const icu::UnicodeString& line, const std::vector<UBiDiLevel>& line_levels,
                     const std::vector<UBiDiLevel>& joined) {
  auto same = [&](const icu::UnicodeString& text, const std::vector<UBiDiLevel>& alone, std::size_t offset) {
    int32_t begin = 0, end = text.length();
    while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
    while (end > begin && u_isUWhiteSpace(text.char32At(text.moveIndex32(end, -1)))) end = text.moveIndex32(end, -1);
    for (int32_t i = begin; i < end; ++i)
      if (alone[static_cast<std::size_t>(i)] != joined[offset + static_cast<std::size_t>(i)]) return false;
    return true;
  };
  return same(group, group_levels, 0) && same(line, line_levels, static_cast<std::size_t>(group.length()) + 1);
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

bool paragraph_is_rtl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    const auto d = u_charDirection(static_cast<UChar32>(c));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) return true;
    if (d == U_LEFT_TO_RIGHT) return false;
  }
  return false;
}

std::vector<bool> lines_opening_paragraphs(const std::vector<std::string_view>& lines, bool right_to_left) {
  std::vector<bool> opens(lines.size(), false);
  if (lines.empty()) return opens;
  opens[0] = true;
  if (!right_to_left) return opens;
  // The office program holds a line break in its paragraph text as a control character the bidi
  // algorithm passes over (class BN), not as a paragraph separator: the lines are resolved as one run.
  const char16_t kBreak = u'\x0001';
  icu::UnicodeString group = icu::UnicodeString::fromUTF8(icu::StringPiece(lines[0].data(), static_cast<int32_t>(lines[0].size())));
  std::vector<UBiDiLevel> group_levels = rtl_levels(group);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const icu::UnicodeString line = icu::UnicodeString::fromUTF8(icu::StringPiece(lines[i].data(), static_cast<int32_t>(lines[i].size())));
    const std::vector<UBiDiLevel> line_levels = rtl_levels(line);
    icu::UnicodeString joined = group;
    joined.append(static_cast<UChar>(kBreak)).append(line);
    std::vector<UBiDiLevel> joined_levels = rtl_levels(joined);
    if (rtl_drawn_alike(group, group_levels, line, line_levels, joined_levels)) {
      group = std::move(joined);
      group_levels = std::move(joined_levels);
    } else {
      opens[i] = true;
      group = line;
      group_levels = line_levels;
    }
  }
  return opens;
}

std::string_view paragraph_align(std::string_view algn, bool right_to_left) {
  if (right_to_left && (algn.empty() || algn == "l")) return "r";
  return algn;
}

}  // namespace pptx_gen
