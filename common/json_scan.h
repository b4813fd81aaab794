#pragma once
// The byte-level JSON grammar shared by the fast readers that try a text before the JSON library does:
// white space, literals, the number grammar, strings (checked, and decoded when asked) and the comma
// and bracket walk of objects and arrays. It accepts a subset of what the library accepts and decodes
// strings to the same bytes; a reader built on it gives up on anything it is unsure of and leaves the
// decision to the library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace oxv::json {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  bool at_end() const { return p_ == end_; }
  // The next byte; only where !at_end().
  char peek() const { return *p_; }

  // Compact JSON has no white space between tokens: one test, inlined, is the usual cost.
  [[gnu::always_inline]] void ws() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && is_ws(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  struct Number {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool fraction = false;
    bool exponent = false;
  };

  // The JSON number grammar from the current byte; only its shape, the caller converts.
  bool number(Number& n) {
    n.begin = p_;
    n.negative = p_ != end_ && *p_ == '-';
    if (n.negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    n.fraction = false;
    if (p_ != end_ && *p_ == '.') {
      n.fraction = true;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    n.exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    n.end = p_;
    return true;
  }

  // A string from its opening quote; leaves the scanner after the closing one. Refuses control bytes,
  // malformed UTF-8, unknown escapes and lone surrogates. With `out`, the decoded text is appended to it;
  // `escaped` is set when the string held any escape.
  [[gnu::always_inline]] bool string(std::string* out, bool* escaped = nullptr) {
    ++p_;
#if defined(__SSE2__)
    // Most strings (keys above all) are short plain ASCII: one load finds their closing quote.
    if (end_ - p_ >= 16) {
      const int mask = stop_mask(p_);
      if (mask != 0) {
        const char* close = p_ + __builtin_ctz(static_cast<unsigned>(mask));
        if (*close == '"') {
          if (out) out->append(p_, static_cast<std::size_t>(close - p_));
          p_ = close + 1;
          return true;
        }
      }
    }
#endif
    return string_rest(out, escaped);
  }

 private:
  // The general case of `string`, from just after the opening quote.
  [[gnu::noinline]] bool string_rest(std::string* out, bool* escaped) {
    for (;;) {
      const char* run = plain_run(p_);
      // Well-formed multi-byte characters are part of the run too.
      while (run != end_ && static_cast<unsigned char>(*run) >= 0x80) {
        const std::size_t n = utf8_sequence(run);
        if (n == 0) return false;
        run = plain_run(run + n);
      }
      if (out) out->append(p_, static_cast<std::size_t>(run - p_));
      p_ = run;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\' || end_ - p_ < 2) return false;  // a control character, or a cut escape
      if (escaped) *escaped = true;
      const char e = p_[1];
      p_ += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(p_, code)) return false;
          p_ += 4;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            p_ += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) oxv::text::append_utf8(*out, static_cast<char32_t>(code));
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
  }

 public:

  // Walks an object from its '{' up to and after its '}'. For each member the key is read (decoded into
  // `*key` when given, else only checked) and `on_member(key_text, escaped)` reads the value from its
  // first byte; key_text is the decoded key, or the raw text between the quotes.
  template <class OnMember>
  bool object(std::string* key, OnMember&& on_member) {
    ++p_;  // '{'
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* raw = p_ + 1;
      bool escaped = false;
      if (key) key->clear();
      if (!string(key, &escaped)) return false;
      const std::string_view key_text =
          key ? std::string_view(*key) : std::string_view(raw, static_cast<std::size_t>(p_ - 1 - raw));
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (p_ == end_) return false;
      if (!on_member(key_text, escaped)) return false;
      bool more = false;
      if (!separator('}', more)) return false;
      if (!more) return true;
    }
  }

  // Walks an array from its '[' up to and after its ']'; `on_element(i)` reads each element from its first byte.
  template <class OnElement>
  bool array(OnElement&& on_element) {
    ++p_;  // '['
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (p_ == end_) return false;
      if (!on_element(i)) return false;
      bool more = false;
      if (!separator(']', more)) return false;
      if (!more) return true;
    }
  }

  // The decoded text of a string this scanner accepted, given with its quotes.
  static void append_string(std::string& out, std::string_view quoted) {
    JsonScanner again(quoted);
    (void)again.string(&out);
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // After a member or an element: a comma (`more` set) or the closing bracket (`more` cleared).
  bool separator(char close, bool& more) {
    ws();
    if (p_ == end_) return false;
    more = *p_ == ',';
    if (!more && *p_ != close) return false;
    ++p_;
    if (more) ws();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(const char* at, unsigned& code) const {
    if (end_ - at < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(at[i]);
      if (h < 0) return false;
      code = code * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  // Length of one well-formed UTF-8 sequence at p (a byte of 0x80 or more), 0 when it is not one.
  std::size_t utf8_sequence(const char* p) const {
    const auto left = end_ - p;
    const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const auto in = [&](std::ptrdiff_t i, unsigned char lo, unsigned char hi) {
      return i < left && b(i) >= lo && b(i) <= hi;
    };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }


#if defined(__SSE2__)
  // Which of the sixteen bytes at p end a plain run (a bit per byte).
  [[gnu::always_inline]] static int stop_mask(const char* p) {
    // As signed bytes, controls and non-ASCII bytes are exactly those below 0x20.
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)), _mm_cmplt_epi8(x, space));
    return _mm_movemask_epi8(stop);
  }
#endif

  // Up to the first byte that ends a plain run: a quote, a backslash, a control or a non-ASCII byte.
  // Sixteen (or eight) bytes at a time while the text is plain ASCII.
  const char* plain_run(const char* p) const {
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      const int mask = stop_mask(p);
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (end_ - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
      const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((x - kOnes * 0x20) & ~x) | x;
      if ((stop & kHigh) != 0) break;
      p += 8;
    }
    while (p != end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    return p;
  }

  const char* p_;
  const char* end_;
};

}  // namespace oxv::json
