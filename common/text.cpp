/*
 * Decodes, repairs, counts, cuts and re-encodes UTF-8 text. One decoder step, which yields a
 * character or a run of broken bytes and moves on by at least one byte, drives validation, repair,
 * counting, cutting and trimming, so they agree on where characters begin and end. A second helper
 * leaps over ASCII runs, and its users drop to single steps at the first high byte. Functions that
 * return a view point into the caller's bytes, which must outlive the result. The one piece of
 * state is a locale handle that lower-casing opens on first use.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace oxv::text {
namespace {

// One step of the decoder: a character, or one maximal invalid subpart (len >= 1, valid false).
struct TextStep {
  // U+FFFD for an invalid step, so a caller that ignores `valid`, such as to_chars32, still gets
  // the repaired character.
  char32_t c;
  std::size_t len;
  bool valid;
};

// Follows the WHATWG UTF-8 decoder: the bounds of the second byte exclude overlongs, surrogates and
// values above U+10FFFF, and a byte that breaks a sequence ends the invalid subpart without being
// consumed by it.
TextStep text_decode_at(std::string_view s, std::size_t i) {
  // The byte is read unchecked: callers must keep i below s.size().
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t needed;
  char32_t c;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    needed = 2;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    needed = 3;
    c = b0 & 0x07;
  } else {
    // Bytes 80 to BF are stray continuations, C0 and C1 could start only overlongs, and F5 upwards
    // would pass U+10FFFF.
    return {0xFFFD, 1, false};
  }
  std::size_t len = 1;
  while (len <= needed) {
    // Text that ends inside a sequence gives one invalid step over the bytes present: E2 82 at the
    // end has len 2 and counts as one character.
    if (i + len >= s.size()) return {0xFFFD, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lower || b > upper) return {0xFFFD, len, false};
    // The narrowed bounds apply to the second byte alone. In E0 A0 80 the last byte is legal, yet
    // a lower bound still at A0 would refuse it.
    lower = 0x80;
    upper = 0xBF;
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    c = (c << 6) | (b & 0x3F);
    ++len;
  }
  return {c, len, true};
}

// Length of the leading run of ASCII bytes, eight at a time: most text is ASCII.
std::size_t text_ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t chunk;
    // Copied rather than read through a cast pointer, since the position may be unaligned for a
    // 64-bit load.
    std::memcpy(&chunk, s.data() + i, 8);
    // The mask picks the top bit of every byte, so the byte order of the machine doesn't matter.
    // The byte loop below then finds the exact end of the run inside this chunk.
    if (chunk & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = text_ascii_prefix(bytes);
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i += text_ascii_prefix(bytes.substr(i));
      continue;
    }
    const TextStep step = text_decode_at(bytes, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a lone bad byte grows to the three bytes of the replacement, so the string
  // may still have to grow.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = text_ascii_prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
    if (i >= bytes.size()) break;
    const TextStep step = text_decode_at(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.len));
    } else {
      out.append(kReplacement);
    }
    i += step.len;
  }
  return out;
}

std::u32string to_chars32(std::string_view bytes) {
  std::u32string out;
  // An upper bound, as each step takes at least one byte and adds one character.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const TextStep step = text_decode_at(bytes, i);
    out.push_back(step.c);
    i += step.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the branches below see only values that UTF-8 can
  // carry.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 splits into 3 and 0x29, giving C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  // Every result is measured with this, so runs of ASCII (one character a byte) are skipped a word at a
  // time and only the rest is decoded.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = text_ascii_prefix(text.substr(i));
    count += run;
    i += run;
    if (i < text.size()) {
      i += text_decode_at(text, i).len;
      ++count;
    }
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size();) {
    // The scan looks no further than the characters still wanted.
    const std::size_t run = text_ascii_prefix(text.substr(i, max_chars - n));
    // An ASCII character is one byte, so the run adds the same amount to both counters, and its
    // capped length can't carry n past max_chars.
    n += run;
    i += run;
    if (n < max_chars && i < text.size()) {
      i += text_decode_at(text, i).len;
      ++n;
    }
  }
  return text.substr(0, i);
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Only a character that starts at most three bytes before the cut can straddle it.
  std::size_t i = max_bytes > 3 ? max_bytes - 3 : 0;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  // Stays on the last character boundary that fits. With "ab" and a three-byte character cut to 4
  // bytes, the scan starts at 1, passes "b", finds 2 + 3 > 4 and returns "ab".
  std::size_t end = i;
  while (i < text.size()) {
    const std::size_t len = text_decode_at(text, i).len;
    if (i + len > max_bytes) break;
    i += len;
    end = i;
  }
  return text.substr(0, end);
}

CharAt char_at(std::string_view text, std::size_t i) {
  // Needs i < text.size(), like the decoder itself.
  const TextStep step = text_decode_at(text, i);
  return {step.c, step.len};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces U+2000 to U+200A. The zero-width space U+200B lies just
      // outside and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// The ASCII white space among is_white_space's: most texts trimmed start and end with ASCII.
bool text_ascii_white_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }
}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80) {
      if (!text_ascii_white_space(b)) break;
      ++i;
      continue;
    }
    const TextStep step = text_decode_at(text, i);
    // Broken bytes stop the trimming and stay in the text.
    if (!step.valid || !is_white_space(step.c)) break;
    i += step.len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    if (const auto b = static_cast<unsigned char>(text[end - 1]); b < 0x80) {
      if (!text_ascii_white_space(b)) break;
      --end;
      continue;
    }
    // Every white-space character is at most three bytes long; a lead byte is never a continuation,
    // so a complete character found at the end really is the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const TextStep step = text_decode_at(text, start);
    // The decoded step must end exactly at `end`. Otherwise the tail is a stray or incomplete
    // piece, which is kept.
    if (!step.valid || start + step.len != end || !is_white_space(step.c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // ASCII case mapping keeps the length, so texts of different sizes can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  // Opened once and kept for the life of the process. If the locale can't be opened, non-ASCII
  // characters pass through unchanged.
  static const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (char32_t c : to_chars32(text)) {
    char32_t lower = c;
    if (c < 0x80) {
      lower = static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
    } else if (c_utf8) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), c_utf8));
    }
    // Encoded anew rather than patched in place, because a lower-case form may need a different
    // number of bytes.
    append_utf8(out, lower);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace oxv::text
