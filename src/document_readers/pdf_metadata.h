// The few facts `document_inspect` reports of a PDF without parsing its object structure: the page count
// from the largest "/Count" and literal-string entries of the document information. Plain text searches,
// linear in the size of the file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace document_readers {

// The largest unsigned 32-bit number written right after a "/Count" (after white space); none without one.
std::optional<uint32_t> pdf_page_count(std::string_view file);

// The value of the first "/<key>" followed by a literal string that has a ")" after it, with "\(", "\)"
// and "\\" unescaped; none when there is none.
std::optional<std::string> pdf_info_string(std::string_view file, std::string_view key);

}  // namespace document_readers
