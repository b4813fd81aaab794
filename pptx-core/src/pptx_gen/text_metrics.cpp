#include "pptx_gen/text_metrics.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "common/text.h"

namespace pptx_gen {

namespace {

struct TmGlyph {
  double width;
  char32_t c;
  uint32_t at;   // the character's first byte in the measured text
  uint32_t len;  // its bytes there
};

template <class F>
void tm_for_each_char(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = oxv::text::char_at(s, i);
    f(step.c);
    i += step.len;
  }
}

bool tm_ws(char32_t c) { return oxv::text::is_white_space(c); }

bool tm_word_char(char32_t c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '#': case '%': case '&': case '(': case ')': case '+': case '-': case '.': case '/':
    case ':': case '=': case '?': case '[': case '\\': case ']': case '_': case '{': case '}':
    case '~': case '@':
      return true;
    default:
      return false;
  }
}

bool tm_hangable(char32_t c) {
  switch (c) {
    case '!': case ',': case '.': case ':': case ';': case '?':
    case 0x3001: case 0x3002: case 0x300B: case 0x300D: case 0x300F: case 0x3011:
    case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

bool tm_break_after(char32_t c) {
  switch (c) {
    case '!': case ',': case '-': case '.': case '/': case ':': case ';': case '?': case '\\':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x3001: case 0x3002: case 0x00B7:
      return true;
    default:
      return false;
  }
}

bool tm_bullet_marker(char32_t c) { return c == '*' || c == '-' || c == 0x2022 || c == 0x00B7; }

// Unicode Alphabetic or Numeric, restricted to the East Asian blocks (the only place the short-tail rule
// asks): ideographs, kana, bopomofo, hangul, iteration marks, ideographic numerals and full-width letters
// and digits count; punctuation, radicals and symbols do not.
bool tm_east_asian_alnum(char32_t c) {
  if (!is_east_asian_char(c)) return false;
  if (c >= 0x2E80 && c <= 0x2FFF) return false;
  if (c >= 0x3000 && c <= 0x303F) {
    return c == 0x3005 || c == 0x3006 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) ||
           (c >= 0x3031 && c <= 0x3035) || (c >= 0x3038 && c <= 0x303C);
  }
  if (c >= 0x3040 && c <= 0x30FF) {
    return (c >= 0x3041 && c <= 0x3096) || c == 0x309D || c == 0x309E || c == 0x309F ||
           (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF);
  }
  if (c >= 0x3100 && c <= 0x312F) return c >= 0x3105;
  if (c >= 0x3130 && c <= 0x318F) return c >= 0x3131 && c <= 0x318E;
  if (c >= 0xAC00 && c <= 0xD7AF) return c <= 0xD7A3;
  if (c >= 0xFF00 && c <= 0xFFEF) {
    return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
           (c >= 0xFF41 && c <= 0xFF5A) || (c >= 0xFF66 && c <= 0xFFBE) ||
           (c >= 0xFFC2 && c <= 0xFFDC);
  }
  return true;  // ideographs, bopomofo and katakana extensions, compatibility ideographs
}

double tm_cjk_cap(TextRole role) {
  switch (role) {
    case TextRole::Title: return 22.0;
    case TextRole::Subtitle: return 28.0;
    case TextRole::Body: return 30.0;
    case TextRole::Caption: return 34.0;
  }
  return 30.0;
}

// The text itself when it is valid UTF-8, else its repaired copy, kept in `repaired`.
std::string_view tm_valid(std::string_view text, std::string& repaired) {
  if (oxv::text::is_valid_utf8(text)) return text;
  repaired = oxv::text::to_valid_utf8(text);
  return repaired;
}

// One paragraph's line filling; g holds its glyphs.
class TmFiller {
 public:
  // `text` is the valid UTF-8 the glyphs were read from: a line is the bytes of its characters there.
  TmFiller(std::string_view text, std::span<const TmGlyph> g, double w, double size, std::vector<LayoutLine>& out)
      : text_(text), g_(g), n_(g.size()), w_(w), size_(size), out_(out) {}

  void run() {
    std::size_t s = 0;
    while (s < n_) {
      while (s < n_ && tm_ws(g_[s].c)) ++s;
      if (s >= n_) return;
      // The first glyph at which the running sum passes the width.
      double sum = 0.0;
      std::size_t i = s;
      for (; i < n_; ++i) {
        double next = sum + g_[i].width;
        if (next > w_) break;
        sum = next;
      }
      if (i >= n_) {
        emit(s, n_, false);
        return;
      }
      if (tm_hangable(g_[i].c) && (sum + g_[i].width) - w_ <= 0.5 * size_) {
        emit(s, i + 1, true);
        s = i + 1;
        continue;
      }
      std::size_t b = find_break(s, i);
      b = avoid_short_tail(s, b);
      emit(s, b, false);
      s = b;
    }
  }

 private:
  bool inside_latin_word(std::size_t j) const {
    return j > 0 && j < n_ && tm_word_char(g_[j - 1].c) && tm_word_char(g_[j].c);
  }

  // g[s] is never white space here, so g[s..j) trims to one character exactly when g[s+1..j) is blank.
  bool leading_bullet_marker(std::size_t s, std::size_t j, std::size_t blank_end) const {
    return tm_bullet_marker(g_[s].c) && j <= blank_end;
  }

  // Every candidate j ≤ i fits: the sum up to i did not pass the width and widths are not negative.
  std::size_t find_break(std::size_t s, std::size_t i) const {
    std::size_t blank_end = s + 1;
    while (blank_end < n_ && tm_ws(g_[blank_end].c)) ++blank_end;
    for (std::size_t j = i; j > s; --j) {
      if (inside_latin_word(j) || leading_bullet_marker(s, j, blank_end)) continue;
      char32_t prev = g_[j - 1].c, next = g_[j].c;
      if (is_opening_punct(prev) || is_closing_punct(next)) continue;
      if (tm_ws(prev) || tm_ws(next) || tm_break_after(prev)) return j;
    }
    for (std::size_t j = i; j > s; --j) {
      if (inside_latin_word(j) || leading_bullet_marker(s, j, blank_end)) continue;
      if (can_break_between(g_[j - 1].c, g_[j].c)) return j;
    }
    std::size_t k = std::max(i, s + 1);
    if (!inside_latin_word(k)) return k;
    std::size_t w = k - 1;
    while (w > 0 && tm_word_char(g_[w - 1].c)) --w;
    if (w > s) return w;
    while (k < n_ && tm_word_char(g_[k].c)) ++k;
    return k;
  }

  struct TmTail {
    bool fits = false;  // trimmed width at most the line width
    bool only_east_asian = true;
    std::size_t alnum = 0;
  };

  // Facts about g[from..n) trimmed; stops early once the width is exceeded or (when asked) a character
  // outside East Asian and white space is met, since the caller then rejects anyway.
  TmTail tail_from(std::size_t from, bool stop_on_other) const {
    TmTail t;
    std::size_t a = from;
    while (a < n_ && tm_ws(g_[a].c)) ++a;
    double sum = 0.0;
    for (std::size_t k = a; k < n_; ++k) {
      sum += g_[k].width;
      char32_t c = g_[k].c;
      if (tm_ws(c)) continue;
      if (!is_east_asian_char(c)) {
        t.only_east_asian = false;
        if (stop_on_other) return t;
      }
      if (sum > w_) return t;
      if (tm_east_asian_alnum(c)) ++t.alnum;
    }
    t.fits = true;
    return t;
  }

  // A paragraph should not end on a line of one to three CJK characters: pull the break back.
  std::size_t avoid_short_tail(std::size_t s, std::size_t b) const {
    TmTail tail = tail_from(b, true);
    if (!tail.fits || !tail.only_east_asian || tail.alnum < 1 || tail.alnum > 3) return b;
    for (std::size_t c = b - 1; c > s; --c) {
      if (inside_latin_word(c) || !can_break_between(g_[c - 1].c, g_[c].c)) continue;
      std::size_t head_chars = 0;
      for (std::size_t k = s; k < c && head_chars < 2; ++k) {
        if (!tm_ws(g_[k].c)) ++head_chars;
      }
      if (head_chars < 2) break;  // only shrinks as c moves back
      TmTail rest = tail_from(c, false);
      if (!rest.fits) break;  // only grows as c moves back
      if (rest.alnum >= 4) return c;
    }
    return b;
  }

  void emit(std::size_t a, std::size_t e, bool hanging) {
    while (a < e && tm_ws(g_[a].c)) ++a;
    while (e > a && tm_ws(g_[e - 1].c)) --e;
    LayoutLine& line = out_.emplace_back();
    line.hanging = hanging;
    for (std::size_t k = a; k < e; ++k) line.width_pt += g_[k].width;
    // Valid UTF-8 reads back as the same bytes, so the characters' own bytes are the line's text.
    if (a < e) line.text.assign(text_.substr(g_[a].at, g_[e - 1].at + g_[e - 1].len - g_[a].at));
  }

  std::string_view text_;
  std::span<const TmGlyph> g_;
  std::size_t n_;
  double w_;
  double size_;
  std::vector<LayoutLine>& out_;
};

}  // namespace

bool is_east_asian_char(char32_t c) {
  return (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3100 && c <= 0x312F) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x31A0 && c <= 0x31BF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_opening_punct(char32_t c) {
  switch (c) {
    case '(': case '[': case '{': case '<':
    case 0x3008: case 0x300A: case 0x300C: case 0x300E: case 0x3010: case 0x3014: case 0x3016:
    case 0x3018: case 0x301A: case 0xFF08:
      return true;
    default:
      return false;
  }
}

bool is_closing_punct(char32_t c) {
  switch (c) {
    case '!': case '%': case ')': case ',': case '.': case ':': case ';': case '>': case '?':
    case ']': case '}':
    case 0x3001: case 0x3002: case 0x3009: case 0x300B: case 0x300D: case 0x300F: case 0x3011:
    case 0x3015: case 0x3017: case 0x3019: case 0x301B:
    case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x00B7: case 0x2026: case 0x2014:
      return true;
    default:
      return false;
  }
}

bool can_break_between(char32_t previous, char32_t next) {
  if (is_opening_punct(previous) || is_closing_punct(next)) return false;
  if (tm_ws(previous) || tm_ws(next) || is_east_asian_char(previous) || is_east_asian_char(next)) {
    return true;
  }
  return previous == '-' || previous == '/' || previous == '\\' || previous == 0x00B7;
}

double estimate_char_width(char32_t c, bool bold, double size_pt) {
  double factor;
  if (c == 0x09) {
    factor = 1.32;
  } else if (c == 0x3000 || is_east_asian_char(c)) {
    factor = 1.0;
  } else if (tm_ws(c)) {
    factor = 0.33;
  } else if (c == 'I') {
    factor = 0.3;
  } else if (c == 'M' || c == 'W') {
    factor = 0.86;
  } else if (c >= 'A' && c <= 'Z') {
    factor = 0.66;
  } else if (c == 'i' || c == 'j' || c == 'l' || c == 't') {
    factor = 0.3;
  } else if (c == 'm' || c == 'w') {
    factor = 0.8;
  } else if (c >= 'a' && c <= 'z') {
    factor = 0.52;
  } else if (c >= '0' && c <= '9') {
    factor = 0.56;
  } else if (c == '-' || c == '/' || c == '\\' || c == '_') {
    factor = 0.45;
  } else if (c >= '!' && c <= '~') {
    factor = 0.34;
  } else if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
             (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF)) {
    factor = 0.0;
  } else {
    factor = 0.9;
  }
  return size_pt * factor * (bold ? 1.025 : 1.0);
}

bool contains_east_asian(std::string_view text) {
  std::string repaired;
  const std::string_view valid = tm_valid(text, repaired);
  bool found = false;
  tm_for_each_char(valid, [&](char32_t c) { found = found || is_east_asian_char(c); });
  return found;
}

double measure_unwrapped_width(std::string_view text, const TextLayoutStyle& style) {
  std::string repaired;
  const std::string_view valid = tm_valid(text, repaired);
  double widest = 0.0, current = 0.0;
  tm_for_each_char(valid, [&](char32_t c) {
    if (c == '\n') {
      widest = std::max(widest, current);
      current = 0.0;
    } else {
      current += estimate_char_width(c, style.bold, style.size_pt);
    }
  });
  return std::max(widest, current);
}

TextLayout layout_text(std::string_view text, const TextLayoutStyle& style, double box_width_pt,
                       double inset_pt) {
  std::string repaired;
  const std::string_view valid = tm_valid(text, repaired);
  // The glyphs of every paragraph in one run, the line feeds between paragraphs among them.
  std::vector<TmGlyph> glyphs;
  glyphs.reserve(oxv::text::char_count(valid));
  bool east_asian = false;
  for (std::size_t i = 0; i < valid.size();) {
    const auto step = oxv::text::char_at(valid, i);
    const char32_t c = step.c;
    const double width = c == '\n' ? 0.0 : estimate_char_width(c, style.bold, style.size_pt);
    east_asian = east_asian || is_east_asian_char(c);
    glyphs.push_back({width, c, static_cast<uint32_t>(i), static_cast<uint32_t>(step.len)});
    i += step.len;
  }

  double w = std::max(box_width_pt - inset_pt, style.size_pt);
  if (east_asian) w = std::min(w, tm_cjk_cap(style.role) * style.size_pt);

  TextLayout layout;
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < glyphs.size() && glyphs[end].c != '\n') ++end;
    if (start == end) {
      layout.lines.push_back({});
    } else {
      TmFiller(valid, std::span<const TmGlyph>(glyphs).subspan(start, end - start), w, style.size_pt, layout.lines)
          .run();
    }
    if (end == glyphs.size()) break;
    start = end + 1;
  }
  if (layout.lines.empty()) layout.lines.push_back({});
  layout.line_height_pt = std::max(style.line_spacing * style.size_pt, style.size_pt);
  layout.max_width_pt = w;
  return layout;
}

}  // namespace pptx_gen
