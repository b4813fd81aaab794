#include "deck_render/word_compare.h"

#include <algorithm>
#include <memory>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "common/text.h"

namespace deck_render::word_compare {

namespace {

// One character as the comparison sees it: typographic forms folded to plain ones, letters lower-cased.
std::u32string fold_char(char32_t c) {
  switch (c) {
    case 0x00AD: return U"";  // a soft hyphen shows only where a line breaks
    case 0xFB00: return U"ff";
    case 0xFB01: return U"fi";
    case 0xFB02: return U"fl";
    case 0xFB03: return U"ffi";
    case 0xFB04: return U"ffl";
    case 0xFB05:
    case 0xFB06: return U"st";
    case 0x3000:
    case 0x00A0: return U" ";
    case 0x2018: case 0x2019: case 0x201B: case 0x2032: case 0x02BC: return U"'";
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return U"\"";
    case 0x2030: return U"%";
    default: break;
  }
  // Digits of every script are the numbers they write: a host may draw a number in the digits of
  // the language around it.
  if (c > 0x7F && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
    const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
    if (value >= 0 && value <= 9) return std::u32string(1, U'0' + static_cast<char32_t>(value));
  }
  if (c >= 0x2010 && c <= 0x2015) return U"-";
  if (c == 0x2212) return U"-";
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // full-width forms
  if (c >= U'A' && c <= U'Z') return std::u32string(1, c + 0x20);
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9) || (c >= 0x410 && c <= 0x42F))
    return std::u32string(1, c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return std::u32string(1, c + 0x50);
  if (c >= 0x100 && c <= 0x17F && c % 2 == 0) return std::u32string(1, c + 1);
  return std::u32string(1, c);
}

// Characters that are a word each: Han, kana, Hangul, and emoji, which a reader reads as what they show.
bool is_one_char_word(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F) ||  // Han
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) || is_emoji(c);
}

}  // namespace

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Pictographs of the emoji planes only: the symbols of the basic plane that are emoji too (arrows, ★,
// ▶) are what list bullets and decorations are drawn with, which are no words of the text.
bool is_emoji(char32_t c) {
  return c >= 0x1F000 && c <= 0x1FAFF && !(c >= 0x1F3FB && c <= 0x1F3FF) && !(c >= 0x1F1E6 && c <= 0x1F1FF) &&
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool is_currency(char32_t c) { return c == U'$' || (c >= 0xA2 && c <= 0xA5) || (c >= 0x20A0 && c <= 0x20CF); }

namespace {

// Letters and digits of any script; punctuation, symbols, private-use glyphs (symbol-font bullets) and
// white space are not.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || is_digit(c);
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x2E00 && c <= 0x2E7F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFE30 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFFFF) return false;
  if (c >= 0x1F000 && c <= 0x1FFFF) return false;
  return true;
}

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

}  // namespace

bool is_right_to_left(char32_t c) {
  const UCharDirection d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

namespace {

std::u16string to_utf16(const std::u32string& text) {
  std::u16string out;
  for (char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::u32string to_utf32(const std::u16string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    out.push_back(c);
  }
  return out;
}

std::u32string normalize(const UNormalizer2* normalizer, const std::u32string& text) {
  if (normalizer == nullptr) return text;
  const std::u16string in = to_utf16(text);
  std::u16string out(in.size() * 3 + 8, u'\0');
  UErrorCode error = U_ZERO_ERROR;
  const int32_t length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                                          reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &error);
  if (U_FAILURE(error) || length < 0) return text;
  out.resize(static_cast<std::size_t>(length));
  return to_utf32(out);
}

// The text as a reader compares it: the presentation forms an extraction reports for shaped Arabic
// and Hebrew letters mapped back to the letters, invisible format characters (joiners, direction marks) dropped, and marks composed canonically, so
// that a mark typed after another, or a letter and its accent typed apart, read as the same word.
std::u32string reader_text(std::string_view text) {
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2* composed = unorm2_getNFCInstance(&error);
  error = U_ZERO_ERROR;
  const UNormalizer2* compatible = unorm2_getNFKCInstance(&error);
  std::u32string out;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (c != 0x00AD && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) continue;
    // Variation selectors and skin tones choose how an emoji is drawn, not what it is.
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF)) continue;
    if ((c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
      out += normalize(compatible, std::u32string(1, c));
      continue;
    }
    out.push_back(c);
  }
  return normalize(composed, out);
}

}  // namespace

// A word as the comparison sees it. The marks of a word (vowel signs, tone marks, harakat, niqqud)
// are compared as a set beside its letters in order: an extraction gives them in the order the glyphs
// were drawn, a vowel sign drawn before its consonant first, stacked marks in any order, a mark of a
// ligature before it, a subscript consonant anywhere in its word. Thai and Lao SARA AM is its two parts, NIKHAHIT and SARA AA: a host that draws
// the two as glyphs of their own maps the first to the whole vowel and the second to SARA AA again.
// The Arabic ligature of LAM and an ALEF is one glyph whose two letters an extraction that reorders a
// right-to-left line gives in either order ("اإليرادات" for "الإيرادات"): the pair is compared as its
// letters in one order, ALEF first. A Khmer subscript RO (COENG RO) is its COENG alone: it is drawn
// as a glyph before its consonant, which LibreOffice's PDF text layer maps to the COENG and nothing
// else ("ប្ចាំ" for "ប្រចាំ").
std::u32string reader_key(const std::u32string& folded) {
  std::u32string s = folded;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0x17D2 && s[i + 1] == 0x179A) s.erase(s.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 0x0E33 && s[i] != 0x0EB3) continue;
    const char32_t nikhahit = s[i] == 0x0E33 ? 0x0E4D : 0x0ECD, aa = s[i] == 0x0E33 ? 0x0E32 : 0x0EB2;
    std::size_t j = i + 1;
    while (j < s.size() && is_mark(s[j])) ++j;
    if (j < s.size() && s[j] == aa) {
      s[i] = nikhahit;
    } else {
      s[i] = nikhahit;
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(i) + 1, aa);
    }
  }
  // A two-part vowel sign is its two parts, which an extraction may give apart, the first one before
  // its consonant.
  UErrorCode error = U_ZERO_ERROR;
  const UNormalizer2* decomposed = unorm2_getNFDInstance(&error);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_mark(s[i])) continue;
    const std::u32string parts = normalize(decomposed, std::u32string(1, s[i]));
    if (parts.size() < 2 || !std::all_of(parts.begin(), parts.end(), is_mark)) continue;
    s.replace(i, 1, parts);
    i += parts.size() - 1;
  }
  std::u32string letters, marks;
  // A consonant a Khmer COENG or a Myanmar stacking virama sets below the one before it is drawn as a
  // mark of the cluster, and extractions give it where they find its glyph.
  for (std::size_t i = 0; i < s.size(); ++i)
    (is_mark(s[i]) || (i > 0 && (s[i - 1] == 0x17D2 || s[i - 1] == 0x1039)) ? marks : letters).push_back(s[i]);
  auto alef = [](char32_t c) { return c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0627 || c == 0x0671; };
  for (std::size_t i = 0; i + 1 < letters.size(); ++i)
    if (letters[i] == 0x0644 && alef(letters[i + 1])) std::swap(letters[i], letters[i + 1]), ++i;
  if (marks.empty()) return letters;
  std::sort(marks.begin(), marks.end());
  return letters + U'\x01' + marks;
}

namespace {

Word make_word(std::u32string folded, std::u32string shown) {
  return Word{reader_key(folded), std::move(shown), false, std::move(folded)};
}

}  // namespace

void append_words(std::string_view text, std::vector<Word>& out) {
  const std::u32string source = reader_text(text);
  std::u32string folded;
  std::vector<std::size_t> origin;  // the source character of each folded one
  for (std::size_t i = 0; i < source.size(); ++i)
    for (char32_t c : fold_char(source[i])) {
      folded.push_back(c);
      origin.push_back(i);
    }
  const std::size_t first = out.size();
  std::u32string current;
  std::size_t begin = 0, end = 0;  // the current word's source characters
  auto flush = [&] {
    if (!current.empty()) out.push_back(make_word(std::move(current), source.substr(begin, end - begin)));
    current.clear();
  };
  auto add = [&](std::size_t i) {
    if (current.empty()) begin = origin[i];
    current.push_back(folded[i]);
    end = origin[i] + 1;
  };
  bool spaced_number = false;  // only white space since the last word ended
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char32_t c = folded[i];
    const char32_t next = i + 1 < folded.size() ? folded[i + 1] : 0;
    const bool after_word = !current.empty();
    const bool was_spaced = spaced_number;
    spaced_number = (after_word || was_spaced) && oxv::text::is_white_space(c);
    if (c == U'%' && current.empty()) spaced_number = was_spaced;
    if (is_one_char_word(c)) {
      flush();
      out.push_back(make_word(std::u32string(1, c), source.substr(origin[i], 1)));
    } else if (is_word_char(c)) {
      add(i);
    } else if ((c == U'.' || c == U',') && !current.empty() && is_digit(current.back()) && is_digit(next)) {
      add(i);  // 31.5 and 1,200 are one number each
    } else if (c == U'\'' && !current.empty() && !is_digit(current.back()) && is_word_char(next) && !is_digit(next)) {
      end = origin[i] + 1;  // an apostrophe inside a word: don't = dont
    } else if (c == U'%' && !current.empty() && is_digit(current.back())) {
      add(i);
      flush();
    } else if (c == U'%' && current.empty() && out.size() > first && !out.back().folded.empty() &&
               is_digit(out.back().folded.back()) && was_spaced) {
      // "18 %": the extractor read a gap before the sign
      out.back() = make_word(out.back().folded + c, out.back().shown + source[origin[i]]);
    } else if (is_currency(c)) {
      flush();
      out.push_back(make_word(std::u32string(1, c), source.substr(origin[i], 1)));
    } else {
      flush();
    }
  }
  flush();
  if (out.size() > first) out[first].line_start = true;
}

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) oxv::text::append_utf8(out, c);
  return out;
}

// Words as one string: a space between two words unless both are Han (or kana, Hangul) units.
std::string join_words(const std::vector<Word>& tokens, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin && !(is_one_char_word(tokens[i - 1].text.front()) && is_one_char_word(tokens[i].text.front()))) out += ' ';
    out += utf8_of(tokens[i].shown);
  }
  return out;
}

namespace {

std::u32string joined_key(const std::vector<Word>& tokens, std::size_t begin, std::size_t end) {
  std::u32string out;
  for (std::size_t i = begin; i < end; ++i) out += tokens[i].folded;
  return reader_key(out);
}

}  // namespace

// What an automatic list may draw before a paragraph: "1", "a", "iv".
bool is_list_marker(const std::u32string& t) {
  if (t.empty() || t.size() > 5) return false;
  if (std::all_of(t.begin(), t.end(), is_digit)) return t.size() <= 3;
  if (t.size() == 1) return true;
  return std::all_of(t.begin(), t.end(), [](char32_t c) { return c == U'i' || c == U'v' || c == U'x' || c == U'l' || c == U'c'; });
}

namespace {

constexpr std::size_t kMaxComparedWords = 1500;

}  // namespace

// Differences between two word sequences; nullopt when they are too long to align.
std::optional<std::vector<WordDifference>> diff_words(const std::vector<Word>& w, const std::vector<Word>& r) {
  std::size_t head = 0;
  while (head < w.size() && head < r.size() && w[head].text == r[head].text) ++head;
  std::size_t tail = 0;
  while (tail < w.size() - head && tail < r.size() - head && w[w.size() - 1 - tail].text == r[r.size() - 1 - tail].text)
    ++tail;
  const std::size_t n = w.size() - head - tail, m = r.size() - head - tail;
  std::vector<WordDifference> out;
  if (n == 0 && m == 0) return out;
  if (n > kMaxComparedWords || m > kMaxComparedWords) return std::nullopt;
  // Longest common subsequence of the middle parts, then the runs between common words.
  std::vector<uint16_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> uint16_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = w[head + i].text == r[head + j].text ? uint16_t(at(i + 1, j + 1) + 1) : std::max(at(i + 1, j), at(i, j + 1));
  auto hunk = [&](std::size_t wb, std::size_t we, std::size_t rb, std::size_t re) {
    if (wb == we && rb == re) return;
    // The same letters split in other places (a word hyphenated across lines, spacing the extractor
    // read as a gap) are the same words.
    if (joined_key(w, wb, we) == joined_key(r, rb, re)) return;
    // Numbers or letters an automatic list draws at the start of a line are not written text.
    if (wb == we && std::all_of(r.begin() + rb, r.begin() + re, [](const Word& t) { return t.line_start && is_list_marker(t.text); }))
      return;
    out.push_back(WordDifference{join_words(w, wb, we), join_words(r, rb, re)});
  };
  std::size_t i = 0, j = 0, wi = 0, rj = 0;
  while (i < n || j < m) {
    if (i < n && j < m && w[head + i].text == r[head + j].text && at(i, j) == at(i + 1, j + 1) + 1) {
      hunk(head + wi, head + i, head + rj, head + j);
      ++i, ++j;
      wi = i, rj = j;
    } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      ++j;
    } else {
      ++i;
    }
  }
  hunk(head + wi, head + n, head + rj, head + m);
  return out;
}

std::vector<Word> words_of_lines(const std::vector<std::string>& lines) {
  std::vector<Word> out;
  for (const auto& line : lines) append_words(line, out);
  return out;
}

namespace {

// `text` laid out as one line by the bidirectional algorithm at the paragraph level given, in the order
// it is drawn from left to right; `inverse`: `text` is drawn text, read back in reading order (the
// algorithm run on the drawn order, as ICU's inverse mode does).
std::optional<std::u32string> reorder(const std::u32string& logical, UBiDiLevel level, bool inverse = false) {
  const std::u16string text = to_utf16(logical);
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, decltype(&ubidi_close)> bidi(ubidi_open(), &ubidi_close);
  if (!bidi) return std::nullopt;
  if (inverse) ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), level, nullptr,
                &error);
  std::u16string out(text.size() * 2 + 16, u'\0');
  const int32_t length =
      ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), 0, &error);
  if (U_FAILURE(error) || length < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return to_utf32(out);
}

// The words of a line as drawn, left to right, each right-to-left word's characters turned back to
// the order they are read in.
std::vector<std::u32string> drawn_words(std::string_view drawn) {
  std::vector<Word> tokens;
  append_words(drawn, tokens);
  std::vector<std::u32string> out;
  for (const Word& t : tokens) {
    if (std::any_of(t.folded.begin(), t.folded.end(), is_right_to_left)) out.push_back(reader_key({t.folded.rbegin(), t.folded.rend()}));
    else out.push_back(t.text);
  }
  return out;
}

// The reading of a line holding right-to-left text that the written words give it: the run of written
// words the line shows, when the bidirectional algorithm lays that run out in the very order the line
// is drawn (digits and Latin words where the host put them). None when no run of written words does.
std::optional<std::string> written_reading(const std::vector<Word>& written, std::string_view drawn) {
  const std::vector<std::u32string> shown = drawn_words(drawn);
  const std::size_t k = shown.size();
  if (k == 0 || k > written.size()) return std::nullopt;
  std::vector<std::u32string> wanted = shown;
  std::sort(wanted.begin(), wanted.end());
  std::vector<std::u32string> window(k);
  for (std::size_t start = 0; start + k <= written.size(); ++start) {
    for (std::size_t i = 0; i < k; ++i) window[i] = written[start + i].text;
    std::sort(window.begin(), window.end());
    if (window != wanted) continue;
    std::u32string run;
    for (std::size_t i = 0; i < k; ++i) {
      if (i > 0) run += U' ';
      run += written[start + i].shown;
    }
    for (UBiDiLevel level : {UBiDiLevel{0}, UBiDiLevel{1}}) {
      auto laid_out = reorder(run, level);
      if (laid_out && drawn_words(utf8_of(*laid_out)) == shown) return utf8_of(run);
    }
  }
  return std::nullopt;
}

}  // namespace

// A line drawn with right-to-left text is read first as the written words it shows, when some run of
// them lays out as it is drawn.
std::optional<Comparison> compare_readings(const std::vector<Word>& written, std::vector<std::vector<std::string>> readings,
                                           const DrawnLines* drawn) {
  for (std::size_t i = 0; drawn && i < readings.size() && i < drawn->size(); ++i)
    if (const auto& line = (*drawn)[i])
      if (auto reading = written_reading(written, *line)) readings[i].insert(readings[i].begin(), std::move(*reading));
  std::vector<std::size_t> choice(readings.size(), 0);
  auto attempt = [&]() -> std::optional<Comparison> {
    Comparison out;
    for (std::size_t i = 0; i < readings.size(); ++i) out.lines.push_back(readings[i][choice[i]]);
    auto differences = diff_words(written, words_of_lines(out.lines));
    if (!differences) return std::nullopt;
    for (const auto& d : *differences) out.cost += compare_word_count(d.written) + compare_word_count(d.rendered);
    out.differences = std::move(*differences);
    return out;
  };
  auto best = attempt();
  // One line at a time, the reading that matches better; a line's readings hold the same words, so no
  // choice makes other words match.
  for (std::size_t i = 0; best && best->cost > 0 && i < readings.size(); ++i) {
    const std::size_t kept = choice[i];
    for (std::size_t k = 1; k < readings[i].size(); ++k) {
      choice[i] = k;
      auto tried = attempt();
      if (!tried) return std::nullopt;
      if (tried->cost < best->cost) {
        best = std::move(tried);
        choice[i] = k;
        break;
      }
      choice[i] = kept;
    }
  }
  return best;
}

std::size_t compare_word_count(std::string_view text) {
  std::vector<Word> tokens;
  append_words(text, tokens);
  return tokens.size();
}

std::optional<std::vector<WordDifference>> compare_words(std::string_view written, const std::vector<std::string>& rendered_lines) {
  std::vector<Word> w;
  append_words(written, w);
  return diff_words(w, words_of_lines(rendered_lines));
}

std::optional<std::vector<WordDifference>> compare_words(std::string_view written,
                                                         const std::vector<std::vector<std::string>>& line_readings) {
  std::vector<Word> w;
  append_words(written, w);
  for (const auto& readings : line_readings)
    if (readings.empty()) return std::nullopt;
  auto compared = compare_readings(w, line_readings);
  if (!compared) return std::nullopt;
  return std::move(compared->differences);
}

std::optional<std::vector<WordDifference>> compare_drawn_lines(std::string_view written,
                                                               const std::vector<std::string>& drawn_lines) {
  std::vector<Word> w;
  append_words(written, w);
  std::vector<std::vector<std::string>> readings;
  DrawnLines drawn;
  for (const auto& line : drawn_lines) {
    const std::u32string chars = oxv::text::to_chars32(line);
    const bool right_to_left = std::any_of(chars.begin(), chars.end(), is_right_to_left);
    readings.push_back(right_to_left ? reading_orders(line) : std::vector<std::string>{line});
    drawn.push_back(right_to_left ? std::optional<std::string>(line) : std::nullopt);
  }
  auto compared = compare_readings(w, readings, &drawn);
  if (!compared) return std::nullopt;
  return std::move(compared->differences);
}

std::vector<std::string> reading_orders(std::string_view visual) {
  const std::u32string text = oxv::text::to_chars32(visual);
  auto read = [&](UBiDiLevel paragraph) -> std::optional<std::string> {
    auto out = reorder(text, paragraph, true);
    if (!out) return std::nullopt;
    return utf8_of(*out);
  };
  std::vector<std::string> out;
  for (UBiDiLevel paragraph : {UBiDiLevel{0}, UBiDiLevel{1}})
    if (auto reading = read(paragraph); reading && std::find(out.begin(), out.end(), *reading) == out.end())
      out.push_back(std::move(*reading));
  if (out.empty()) out.emplace_back(visual);
  return out;
}

}  // namespace deck_render::word_compare
