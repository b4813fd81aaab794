// Plain text of a PDF without a PDF library: the strings that content streams show with the text
// operators, hexadecimal strings mapped to Unicode through the file's ToUnicode CMaps (all merged into
// one map). Fonts, positions and pages are not interpreted. `doc_to_outline` reads PDFs through it, and
// the report writer decodes single pages with its pieces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent::tools::document {

// One range entry may cover at most this many codes (larger ones are skipped), and the merged map holds at
// most kPdfUnicodeMapLimit codes: a single range from 00000000 to FFFFFFFF would otherwise insert four
// thousand million entries.
inline constexpr uint64_t kPdfCmapRangeLimit = 65'536;
inline constexpr std::size_t kPdfUnicodeMapLimit = 1'048'576;

// Character code as it occurs in a string (bytes) to its text. When two CMaps map one code, the later
// entry wins.
using PdfUnicodeMap = std::unordered_map<std::string, std::string>;

// The text of a whole file, one line feed between the texts of its content streams. Never fails.
std::string extract_pdf_text(std::string_view file);

// The merged map of every `bfchar` and `bfrange` entry of the CMap texts, in order.
PdfUnicodeMap parse_to_unicode_cmap(const std::vector<std::string>& cmap_texts);

// The text that one content stream shows.
std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map);

// The bytes of a hexadecimal string such as "<0041>" or "0041"; none when empty, odd or not hexadecimal.
std::optional<std::string> pdf_hex_bytes(std::string_view text);

// UTF-16 big-endian to UTF-8: a trailing odd byte is ignored, an unpaired surrogate dropped.
std::string utf16be_to_string(std::string_view bytes);

// A code from big-endian bytes (the last four count), and back to `count` bytes.
uint32_t bytes_to_code(std::string_view bytes);
std::string code_to_bytes(uint32_t code, std::size_t count);

// Appends `shown` to `output` with the separator that the text following it calls for: a space inside a
// text array, a line feed after a show operator; nothing when what follows is no show operator.
void append_shown_text(std::string& output, std::string_view shown, std::string_view following);

}  // namespace agent::tools::document
