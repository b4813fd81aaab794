#pragma once

// The encodings an XML document may be stored in that a reader can tell from its first bytes alone:
// UTF-8, and UTF-16 and UTF-32 of either byte order. Checks that search a document's markup for
// something (a document type declaration) read the characters through these, so that a document
// stored in a wide encoding is searched as what a viewer would read.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxv::xml {

enum class TextEncoding { utf8, utf16le, utf16be, utf32le, utf32be };

struct EncodedText {
  TextEncoding encoding = TextEncoding::utf8;
  std::string_view body;  // the bytes after a byte order mark
};

// A byte order mark names the encoding; without one, zero bytes beside the first character mark UTF-32
// (three of them, as it writes "<" or any other ASCII character) or UTF-16 (one), which UTF-8 text never
// holds. Anything else is taken as UTF-8.
EncodedText detect_text_encoding(std::string_view bytes);

// The number of code units in the text, and the i-th: a byte, a UTF-16 unit or a UTF-32 character.
std::size_t code_unit_count(const EncodedText& text);
char32_t code_unit(const EncodedText& text, std::size_t i);

// The characters as UTF-8: invalid UTF-8, unpaired surrogates and values past U+10FFFF become U+FFFD,
// and the bytes of a last incomplete unit are dropped.
std::string text_as_utf8(const EncodedText& text);

}  // namespace oxv::xml
