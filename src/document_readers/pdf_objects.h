// A small byte-level reader of PDF files that needs no PDF library: it finds patterns, the body of an
// indirect object, the object numbers behind a key, and the data of a stream (inflated when it is
// FlateDecode). It never fails; absence is reported as none or an empty list. PDF text extraction and the
// report writer's page locator checks are built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools::document {

// A single FlateDecode stream may inflate to at most this many bytes, and all streams of one file
// together to at most kPdfInflateFileLimit: a few kilobytes of hostile deflate data would otherwise
// expand to gigabytes. A stream beyond either cap counts as one that failed to inflate (its raw data).
inline constexpr std::size_t kPdfInflateStreamLimit = std::size_t{64} << 20;
inline constexpr std::size_t kPdfInflateFileLimit = std::size_t{256} << 20;

// Position of the first occurrence of `pattern` (non-empty) in `slice`.
std::optional<std::size_t> find_bytes(std::string_view slice, std::string_view pattern);

// The bytes between the header "N 0 obj" (N a whole number, not the tail of a longer one) and the next
// "endobj". A view into `slice`.
std::optional<std::string_view> pdf_object_body(std::string_view slice, uint32_t object_number);

// The object number of the reference "N 0 R" right after the first occurrence of `key`.
std::optional<uint32_t> pdf_reference_after(std::string_view slice, std::string_view key);

// The object numbers of the references in the array after the first `key` (or of the single reference
// there), in order.
std::vector<uint32_t> pdf_reference_array_after(std::string_view slice, std::string_view key);

// Inflated bytes still allowed for the streams of one file.
struct PdfInflateBudget {
  std::size_t remaining = kPdfInflateFileLimit;
};

// The data between "stream" and "endstream" of an object body, inflated when the dictionary names
// FlateDecode; the raw data when inflating fails or passes a cap. None without a complete stream.
std::optional<std::string> pdf_stream_bytes(std::string_view body);
std::optional<std::string> pdf_stream_bytes(std::string_view body, PdfInflateBudget& budget);

// Every non-empty stream of a file, in file order, split into ToUnicode CMap texts and the rest.
struct PdfStreams {
  std::vector<std::string> cmap_texts;       // valid UTF-8 (invalid bytes replaced)
  std::vector<std::string> content_streams;  // bytes as stored or inflated
};
PdfStreams scan_pdf_streams(std::string_view file);

// Parses an unsigned 32-bit decimal number: digits with an optional leading "+", nothing else.
std::optional<uint32_t> parse_pdf_u32(std::string_view token);

}  // namespace agent::tools::document
