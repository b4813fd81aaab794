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
// has neither Arabic nor, on hosts that substitute Liberation Sans, a matching Hebrew design). The Hebrew
// face has no European digits: digits among Hebrew letters are drawn in the run's Latin face.
constexpr std::string_view kArabicFace = "Noto Sans Arabic";
constexpr std::string_view kHebrewFace = "Noto Sans Hebrew";
// The platform's emoji face, named on every channel of an emoji run: a right-to-left or Indic run's
// complex-script face has no emoji, and an office program draws a character the face lacks as a box.
constexpr std::string_view kEmojiFace = "Apple Color Emoji";

// The writing systems a deck meets, the language each is tagged with, and whether one character carries
// about what a short Latin word does (Han, kana and hangul), so a Chinese line with one English name
// stays Chinese.
struct ScriptLanguage {
  UScriptCode script;
  RunLanguage language;
  bool ideographic = false;
};

constexpr RunLanguage kChinese{"zh-CN", false, ""};
constexpr RunLanguage kArabic{"ar-SA", true, kArabicFace};
constexpr RunLanguage kPersian{"fa-IR", true, kArabicFace};
constexpr RunLanguage kUrdu{"ur-PK", true, kArabicFace};

constexpr std::array kScripts = {
    ScriptLanguage{USCRIPT_HAN, kChinese, true},
    ScriptLanguage{USCRIPT_HIRAGANA, {"ja-JP", false, ""}, true},
    ScriptLanguage{USCRIPT_HANGUL, {"ko-KR", false, ""}, true},
    ScriptLanguage{USCRIPT_LATIN, {"en-US", false, ""}},
    ScriptLanguage{USCRIPT_CYRILLIC, {"ru-RU", false, ""}},
    ScriptLanguage{USCRIPT_GREEK, {"el-GR", false, ""}},
    ScriptLanguage{USCRIPT_ARMENIAN, {"hy-AM", false, ""}},
    ScriptLanguage{USCRIPT_GEORGIAN, {"ka-GE", false, ""}},
    ScriptLanguage{USCRIPT_ARABIC, kArabic},
    ScriptLanguage{USCRIPT_HEBREW, {"he-IL", true, kHebrewFace, true}},
    ScriptLanguage{USCRIPT_SYRIAC, {"syr-SY", true, ""}},
    ScriptLanguage{USCRIPT_THAANA, {"dv-MV", true, ""}},
    ScriptLanguage{USCRIPT_DEVANAGARI, {"hi-IN", false, ""}},
    ScriptLanguage{USCRIPT_BENGALI, {"bn-IN", false, ""}},
    ScriptLanguage{USCRIPT_GURMUKHI, {"pa-IN", false, ""}},
    ScriptLanguage{USCRIPT_GUJARATI, {"gu-IN", false, ""}},
    ScriptLanguage{USCRIPT_ORIYA, {"or-IN", false, ""}},
    ScriptLanguage{USCRIPT_TAMIL, {"ta-IN", false, ""}},
    ScriptLanguage{USCRIPT_TELUGU, {"te-IN", false, ""}},
    ScriptLanguage{USCRIPT_KANNADA, {"kn-IN", false, ""}},
    ScriptLanguage{USCRIPT_MALAYALAM, {"ml-IN", false, ""}},
    ScriptLanguage{USCRIPT_SINHALA, {"si-LK", false, ""}},
    ScriptLanguage{USCRIPT_THAI, {"th-TH", false, ""}},
    ScriptLanguage{USCRIPT_LAO, {"lo-LA", false, ""}},
    ScriptLanguage{USCRIPT_KHMER, {"km-KH", false, ""}},
    ScriptLanguage{USCRIPT_MYANMAR, {"my-MM", false, ""}},
    ScriptLanguage{USCRIPT_TIBETAN, {"bo-CN", false, ""}},
    ScriptLanguage{USCRIPT_ETHIOPIC, {"am-ET", false, ""}},
    ScriptLanguage{USCRIPT_MONGOLIAN, {"mn-MN", false, ""}},
};
constexpr std::size_t kNoScript = kScripts.size();
constexpr std::size_t kHanIndex = 0, kKanaIndex = 1, kArabicIndex = 8;

// Letters only Persian writes among the Arabic-script languages a deck meets: پ چ ژ گ and the Persian
// forms of kāf and yeh (ک ی); Urdu writes them too.
bool persian_letter(char32_t c) {
  return c == 0x067E || c == 0x0686 || c == 0x0698 || c == 0x06AF || c == 0x06A9 || c == 0x06CC;
}
// Letters only Urdu writes: ٹ ڈ ڑ ں ھ ہ ے (and ۂ ۓ).
bool urdu_letter(char32_t c) {
  return c == 0x0679 || c == 0x0688 || c == 0x0691 || c == 0x06BA || c == 0x06BE || c == 0x06C1 || c == 0x06C2 ||
         c == 0x06D2 || c == 0x06D3;
}

// The index in kScripts of the writing system a character belongs to, or kNoScript for the characters
// every script shares (digits, punctuation, spaces, symbols) and for marks and joiners, which belong to
// the letter before them. Katakana counts as kana.
std::size_t script_index(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return kNoScript;
  if (script == USCRIPT_KATAKANA) script = USCRIPT_HIRAGANA;
  for (std::size_t i = 0; i < kScripts.size(); ++i)
    if (kScripts[i].script == script) return i;
  return kNoScript;
}

bool is_mark_or_joiner(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_SUCCESS(status) && script == USCRIPT_INHERITED) return true;
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK;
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


// Whether the character starts an emoji drawn as a picture, and whether it continues an emoji sequence
// (presentation selectors, skin tones, joiners, tags and the keycap).
bool emoji_start(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
         (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) && c >= 0x1F000);
}
bool emoji_continues(char32_t c) {
  return c == 0xFE0F || c == 0x200D || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

bool european_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool any_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

// The Arabic-script language of a stretch: Urdu where its letters or its context say so, Persian where
// its letters (or Persian digits) do, else the context's when that is one of the three, else Arabic.
RunLanguage arabic_language(std::string_view text, const RunLanguage& context) {
  bool persian = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    if (urdu_letter(c)) return kUrdu;
    // Persian writes its own digits (۰–۹); Arabic writes ٠–٩ or Western ones.
    if (persian_letter(c) || (c >= 0x06F0 && c <= 0x06F9)) persian = true;
  }
  // Urdu writes the Persian letters too: a stretch in an Urdu paragraph is Urdu.
  if (context.lang == kUrdu.lang) return kUrdu;
  if (persian) return kPersian;
  if (context.lang == kPersian.lang || context.lang == kUrdu.lang) return context;
  return kArabic;
}

RunLanguage language_of(std::size_t index, std::string_view text, const RunLanguage& context) {
  if (index == kArabicIndex) return arabic_language(text, context);
  return kScripts[index].language;
}

// A stretch of the text before the runs are settled.
struct Piece {
  std::size_t begin, end;
  std::size_t script;  // kNoScript for a stretch of shared characters
  bool emoji = false;
  bool digits = false;  // a shared stretch holding a digit
};

}  // namespace

RunLanguage text_language(std::string_view text) { return text_language(text, kChinese); }

RunLanguage text_language(std::string_view text, const RunLanguage& fallback) {
  std::array<std::size_t, kScripts.size()> weight{};
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    i += len;
    const std::size_t script = script_index(c);
    if (script == kNoScript || is_mark_or_joiner(c)) continue;
    weight[script] += kScripts[script].ideographic ? 3 : 1;
  }
  // Japanese writes Han too: any kana makes the run's Han Japanese.
  if (weight[kKanaIndex]) {
    weight[kKanaIndex] += weight[kHanIndex];
    weight[kHanIndex] = 0;
  }
  std::size_t best = kHanIndex;
  for (std::size_t s = 0; s < weight.size(); ++s)
    if (weight[s] > weight[best]) best = s;
  if (weight[best] == 0) return fallback;
  return language_of(best, text, fallback);
}

std::string cs_face_xml(const RunLanguage& language) {
  if (language.cs_face.empty()) return std::string();
  // The faces are constants of this module and need no escaping.
  return std::string(R"(<a:cs typeface=")") + std::string(language.cs_face) + R"("/>)";
}

std::vector<ScriptRun> script_runs(std::string_view text, const RunLanguage& context) {
  // 1. The text in stretches: letters of one script (with their marks), emoji sequences, and shared
  //    characters.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = oxv::text::char_at(text, i);
    const std::size_t begin = i;
    i += len;
    if (emoji_start(c)) {
      while (i < text.size()) {
        const auto [next, next_len] = oxv::text::char_at(text, i);
        if (!emoji_continues(next) && !emoji_start(next)) break;
        i += next_len;
      }
      if (!pieces.empty() && pieces.back().emoji)
        pieces.back().end = i;
      else
        pieces.push_back({begin, i, kNoScript, true});
      continue;
    }
    std::size_t script = script_index(c);
    if (is_mark_or_joiner(c) && !pieces.empty() && !pieces.back().emoji) {
      pieces.back().end = i;  // a mark or joiner belongs to the letter before it
      continue;
    }
    if (is_mark_or_joiner(c)) script = kNoScript;
    if (!pieces.empty() && !pieces.back().emoji && pieces.back().script == script) {
      pieces.back().end = i;
      pieces.back().digits = pieces.back().digits || any_digit(c);
      continue;
    }
    pieces.push_back({begin, i, script, false, script == kNoScript && any_digit(c)});
  }
  // 2. Shared stretches settle with their neighbours: between two stretches of one script they join
  //    them; one without a digit goes with the stretch before it (the one after at the start); one with
  //    a digit between two scripts, or at an end, takes the context's language, except for the digits
  //    glued to a left-to-right word before it ("Q3", "COVID-19"), which stay with that word.
  struct Settled {
    std::size_t begin, end;
    std::size_t script;  // kNoScript: the context's language
    bool emoji;
  };
  std::vector<Settled> settled;
  const auto append = [&](std::size_t begin, std::size_t end, std::size_t script, bool emoji) {
    if (begin == end) return;
    if (!settled.empty() && !emoji && !settled.back().emoji && settled.back().script == script) {
      settled.back().end = end;
      return;
    }
    settled.push_back({begin, end, script, emoji});
  };
  const auto letters_at = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k >= pieces.size() || pieces[k].emoji || pieces[k].script == kNoScript) return std::nullopt;
    return pieces[k].script;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (p.emoji || p.script != kNoScript) {
      append(p.begin, p.end, p.script, p.emoji);
      continue;
    }
    const auto before = k ? letters_at(k - 1) : std::nullopt;
    const auto after = letters_at(k + 1);
    if (before && after && *before == *after) {
      append(p.begin, p.end, *before, false);
      continue;
    }
    if (!p.digits) {
      if (before)
        append(p.begin, p.end, *before, false);
      else if (after)
        append(p.begin, p.end, *after, false);
      else
        append(p.begin, p.end, kNoScript, false);
      continue;
    }
    // After a left-to-right word, what is glued to it and the spaces after that stay with the word.
    std::size_t split = p.begin;
    if (before && !kScripts[*before].language.right_to_left) {
      bool spaced = false;
      while (split < p.end) {
        const auto [c, len] = oxv::text::char_at(text, split);
        const bool space = u_isUWhiteSpace(static_cast<UChar32>(c));
        if (spaced && !space) break;
        spaced = spaced || space;
        split += len;
      }
      append(p.begin, split, *before, false);
    }
    append(split, p.end, kNoScript, false);
  }
  // 3. Each stretch in its language; European digits in a script whose face lacks them get a run of
  //    their own in the Latin face.
  std::vector<ScriptRun> runs;
  // Neighbouring stretches that came out in one language and face are one run.
  const auto push = [&runs](ScriptRun run) {
    if (!runs.empty() && runs.back().faces == run.faces && runs.back().language.lang == run.language.lang &&
        runs.back().text.data() + runs.back().text.size() == run.text.data()) {
      runs.back().text = std::string_view(runs.back().text.data(), runs.back().text.size() + run.text.size());
      return;
    }
    runs.push_back(run);
  };
  for (const Settled& s : settled) {
    const std::string_view piece = text.substr(s.begin, s.end - s.begin);
    if (s.emoji) {
      push({piece, context, ScriptRun::Faces::Emoji});
      continue;
    }
    const RunLanguage language = s.script == kNoScript ? context : language_of(s.script, piece, context);
    if (!language.face_lacks_digits) {
      push({piece, language, ScriptRun::Faces::Text});
      continue;
    }
    std::size_t start = 0;
    bool in_digits = false;
    for (std::size_t i = 0; i < piece.size();) {
      const auto [c, len] = oxv::text::char_at(piece, i);
      // A number with its signs: digits and the separators between them.
      const bool digit = european_digit(c) ||
                         (in_digits && (c == '.' || c == ',' || c == '%'));
      if (digit != in_digits && i > start) {
        push({piece.substr(start, i - start), language, in_digits ? ScriptRun::Faces::Digits : ScriptRun::Faces::Text});
        start = i;
      }
      in_digits = digit;
      i += len;
    }
    push({piece.substr(start), language, in_digits ? ScriptRun::Faces::Digits : ScriptRun::Faces::Text});
  }
  if (runs.empty()) runs.push_back({text, context, ScriptRun::Faces::Text});
  return runs;
}

std::string run_faces_xml(const ScriptRun& run, std::string_view latin_escaped, std::string_view ea_escaped) {
  std::string out;
  const auto face = [&out](std::string_view channel, std::string_view typeface) {
    out += "<a:";
    out += channel;
    out += R"( typeface=")";
    out += typeface;
    out += R"("/>)";
  };
  switch (run.faces) {
    case ScriptRun::Faces::Emoji:
      face("latin", kEmojiFace);
      face("ea", kEmojiFace);
      face("cs", kEmojiFace);
      break;
    case ScriptRun::Faces::Digits:
      face("latin", latin_escaped);
      face("ea", ea_escaped);
      face("cs", latin_escaped);
      break;
    case ScriptRun::Faces::Text:
      face("latin", latin_escaped);
      face("ea", ea_escaped);
      out += cs_face_xml(run.language);
      break;
  }
  return out;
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

RunLanguage table_language_of(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows)
    for (const auto& cell : row) (text += cell) += '\n';
  return text_language(text);
}

bool table_is_rtl(const std::vector<std::vector<std::string>>& rows) {
  std::size_t rtl = 0, ltr = 0;
  for (const auto& row : rows)
    for (const auto& cell : row)
      if (const auto first = first_strong_is_rtl(cell)) ++(*first ? rtl : ltr);
  return rtl > ltr;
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
