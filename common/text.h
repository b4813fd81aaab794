// Text helpers over UTF-8 byte strings: repairing invalid input, counting and cutting by character
// (Unicode scalar value) or by byte budget, Unicode white-space trimming and ASCII case handling.
// Used wherever the system measures, cuts or compares user and model text; the JSON writer repairs strings
// with it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace oxv::text {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, the way the WHATWG decoder does it, so the result is
// the same as what a browser would show for the bytes.
std::string to_valid_utf8(std::string_view bytes);

// The characters of the text; each maximal invalid subpart becomes one U+FFFD.
std::u32string to_chars32(std::string_view bytes);

// Appends one character as UTF-8 (a surrogate or a value above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Number of characters; on invalid input every maximal invalid subpart counts as one (as it would after
// to_valid_utf8).
std::size_t char_count(std::string_view text);

// The longest prefix holding at most max_chars characters.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most max_bytes bytes that does not end inside a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The character that starts at byte `i` (< text.size()) and its length in bytes; a maximal invalid
// subpart reads as one U+FFFD of that length, as to_valid_utf8 would repair it.
struct CharAt {
  char32_t c;
  std::size_t len;
};
CharAt char_at(std::string_view text, std::size_t i);

// Unicode White_Space at both ends, at the start, at the end.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only case mapping: other bytes (all of multi-byte UTF-8 included) are left as they are.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Unicode simple lower-casing, one code point at a time, whatever the process locale.
std::string unicode_lower(std::string_view text);

// The text in double quotes with quotes and backslashes escaped, and control characters as "\n", "\r",
// "\t", "\0" or "\u{1b}": the quoted form in which error messages show a name or a value.
std::string quoted(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace oxv::text
