/*
 * Tells from the first bytes which encoding a text is stored in, then gives its code units as
 * numbers or the whole text as UTF-8. The detected encoding and the remaining bytes travel
 * together in an EncodedText, and unit_size ties a unit index to a byte offset. A wide text goes
 * through code_unit one unit at a time, while UTF-8 is handed to to_valid_utf8 whole.
 */
#include "common/xml_encoding.h"

#include "common/text.h"

namespace oxv::xml {
namespace {

std::size_t unit_size(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8: return 1;
    case TextEncoding::utf16le:
    case TextEncoding::utf16be: return 2;
    default: return 4;
  }
}

}  // namespace

EncodedText detect_text_encoding(std::string_view bytes) {
  auto zero = [&](std::size_t i) { return bytes[i] == '\0'; };
  if (bytes.starts_with("\xEF\xBB\xBF")) return {TextEncoding::utf8, bytes.substr(3)};
  // The UTF-32 little-endian mark begins with the same FF FE as the UTF-16 one, so the four-byte
  // marks must be tested first.
  if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4))) return {TextEncoding::utf32le, bytes.substr(4)};
  if (bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4))) return {TextEncoding::utf32be, bytes.substr(4)};
  if (bytes.starts_with("\xFF\xFE")) return {TextEncoding::utf16le, bytes.substr(2)};
  if (bytes.starts_with("\xFE\xFF")) return {TextEncoding::utf16be, bytes.substr(2)};
  if (bytes.size() >= 4 && !zero(0) && zero(1) && zero(2) && zero(3)) return {TextEncoding::utf32le, bytes};
  if (bytes.size() >= 4 && zero(0) && zero(1) && zero(2) && !zero(3)) return {TextEncoding::utf32be, bytes};
  if (bytes.size() >= 2 && !zero(0) && zero(1)) return {TextEncoding::utf16le, bytes};
  if (bytes.size() >= 2 && zero(0) && !zero(1)) return {TextEncoding::utf16be, bytes};
  return {TextEncoding::utf8, bytes};
}

std::size_t code_unit_count(const EncodedText& text) { return text.body.size() / unit_size(text.encoding); }

char32_t code_unit(const EncodedText& text, std::size_t i) {
  const std::size_t size = unit_size(text.encoding);
  const bool little = text.encoding == TextEncoding::utf16le || text.encoding == TextEncoding::utf32le;
  char32_t unit = 0;
  // Takes the most significant byte first: the little-endian UTF-16 bytes 3C 00 are read as 00,
  // then 3C, which gives 0x3C.
  for (std::size_t k = 0; k < size; ++k)
    unit = unit << 8 | static_cast<unsigned char>(text.body[size * i + (little ? size - 1 - k : k)]);
  return unit;
}

std::string text_as_utf8(const EncodedText& text) {
  if (text.encoding == TextEncoding::utf8) return oxv::text::to_valid_utf8(text.body);
  std::string out;
  const std::size_t units = code_unit_count(text);
  out.reserve(units);
  const bool utf16 = unit_size(text.encoding) == 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t unit = code_unit(text, i);
    if (utf16 && unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t next = code_unit(text, i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        oxv::text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    oxv::text::append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF ? U'\uFFFD' : unit);
  }
  return out;
}

}  // namespace oxv::xml
