// What a file attached as reference material holds, read once at attach time: a one-line Chinese
// summary, a short excerpt and up to four samples (slide titles, headings, cells, key lines). Plain
// text is read directly, DOCX, XLSX, PPTX and POTX from their ZIP package by plain text scanning, PDF
// through `pdftotext`. It never fails: what cannot be read gives the kind's fallback summary. The
// reference attach and the folder scan are the callers; the small text and XML helpers are shared with
// them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxv::zip {
class Reader;
}

namespace office_store {

struct DocumentDescription {
  std::string summary;
  std::string excerpt;               // at most 600 characters, lines joined by a line feed
  std::vector<std::string> samples;  // at most 4, distinct
};

struct DescribeOptions {
  // How long `pdftotext` may run before its process group is killed; a hung program would otherwise
  // hold the process-wide attach lock for ever.
  std::chrono::milliseconds pdf_timeout{std::chrono::seconds(30)};
};

// `kind` is the reference kind of the path ("text", "pdf", "word", ...); the lower-cased extension picks
// the reader within it. Only regular files are opened, and never in a way that could block.
DocumentDescription describe_document(const std::filesystem::path& path, std::string_view kind, uint64_t size_bytes,
                                      const DescribeOptions& options = {});

// The first n characters (Unicode scalar values) of the text.
std::string truncate_chars(std::string_view text, std::size_t n);
// Appends the text when its trimmed form is not empty, the list is below the limit and holds no equal
// item.
void push_unique_limited(std::vector<std::string>& list, std::string_view text, std::size_t limit);
// Every run of Unicode white space becomes one space; the result is trimmed.
std::string collapse_whitespace(std::string_view text);

// At most `max_bytes` of the named entry, lossy UTF-8; none when the entry is missing or unreadable.
std::optional<std::string> zip_entry_text(const oxv::zip::Reader& package, std::string_view name, uint64_t max_bytes);

// The unescaped, white-space-collapsed, non-empty texts of the elements named `name`, at most `max`.
std::vector<std::string> xml_element_texts(std::string_view xml, std::string_view name, std::size_t max);
// The raw contents of the elements named `name` (empty ones included), at most `max`.
std::vector<std::string> xml_element_inner(std::string_view xml, std::string_view name, std::size_t max);
// The unescaped value of the first `name="..."` in the tag text.
std::optional<std::string> xml_attribute(std::string_view tag, std::string_view name);
// The five named entities and numeric references to valid scalar values; anything else stays as it is.
std::string xml_unescape(std::string_view text);
// A relationship target resolved against the part that holds it ("\" read as "/").
std::string resolve_part_target(std::string_view source_part, std::string_view target);
// The non-empty paragraph texts of a slide (or notes) part.
std::vector<std::string> slide_paragraphs(std::string_view xml);
// The number N of "ppt/slides/slideN.xml"; none when it is not such a name or N does not fit.
std::optional<uint64_t> slide_number(std::string_view part_name);

}  // namespace office_store
