// Plain text of a PDF without a PDF library: page by page, the strings that content streams show with
// the text operators, each decoded through the ToUnicode CMap of the font that selected it (or, for a
// simple font without one, through its encoding), with spaces and line breaks where the text positions,
// advanced by the glyph widths, leave gaps or change lines. A file without a page tree is read stream by
// stream through one map merged from all its CMaps. `doc_to_outline` reads PDFs through it, and the
// report writer reads the pages its claims cite with PdfPageTextReader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "document_readers/pdf_objects.h"

namespace agent_records {
class CancelToken;
}

namespace document_readers {

// One range entry may cover at most this many codes (larger ones are skipped), and the merged map holds at
// most kPdfUnicodeMapLimit codes: a single range from 00000000 to FFFFFFFF would otherwise insert four
// thousand million entries.
inline constexpr uint64_t kPdfCmapRangeLimit = 65'536;
inline constexpr std::size_t kPdfUnicodeMapLimit = 1'048'576;

// Character code as it occurs in a string (bytes) to its text. When two CMaps map one code, the later
// entry wins.
using PdfUnicodeMap = std::unordered_map<std::string, std::string>;

// What reading a whole file gave: its text (one line feed between pages), its pages, the pages that
// draw images but show no text (a scan without a text layer), and what the inflate budget allowed.
struct PdfTextReading {
  std::string text;
  std::size_t page_count = 0;
  std::vector<std::size_t> pages_without_text;  // 1-based, ascending
  std::size_t inflated_bytes = 0;
  std::size_t streams_not_inflated = 0;  // FlateDecode streams left raw once the budget was spent
  bool cancelled = false;                // stopped between streams or pages; the text is what came before

  // "1-3, 5".
  std::string pages_without_text_list() const;
};

// Reads the whole file; the cancel token, when given, is polled between streams and pages and every few
// thousand operators inside a stream. Never fails.
PdfTextReading read_pdf_text(std::string_view file, const agent_records::CancelToken* cancel = nullptr,
                             PdfInflateBudget budget = {});

// read_pdf_text that hands every block of text (a page's, or a stream's in a file without pages, when it
// holds more than white space) to `on_text` as soon as it is read, and keeps none: `text` stays empty.
// The whole text is the blocks with one line feed between them. A file of small compressed streams can
// hold hundreds of mebibytes of text; a caller that needs only part of it, or writes it out, need not
// hold it all.
PdfTextReading read_pdf_text(std::string_view file, const agent_records::CancelToken* cancel, PdfInflateBudget budget,
                             const std::function<void(std::string_view)>& on_text);

// The pages of one file read one at a time as read_pdf_text reads them, the fonts and forms read once
// for all pages. `stop`, when set, is asked with the cancel token. The table must outlive the reader.
class PdfPageTextReader {
 public:
  PdfPageTextReader(PdfObjectTable& table, const agent_records::CancelToken* cancel = nullptr, std::function<bool()> stop = {});
  ~PdfPageTextReader();
  PdfPageTextReader(const PdfPageTextReader&) = delete;
  PdfPageTextReader& operator=(const PdfPageTextReader&) = delete;

  // The text of `page`, valid until the next call; `images_only` tells whether it draws images and shows
  // no text. `streams`, when given, are the content streams read in place of the page's "/Contents".
  const std::string& read(const PdfPage& page, bool* images_only = nullptr,
                          const std::vector<uint32_t>* streams = nullptr);

  // The last page read with every word that a line-end hyphen splits written one way (the text itself
  // joins, without the hyphen, only those whose next line continues the paragraph). None when no line
  // of the page ends in a hyphen.
  enum class HyphenForm {
    split,          // "com-" line feed "pile"
    hyphen_joined,  // "com-pile"
    joined,         // "compile"; a hyphen ending a paragraph, a column or a page stays
  };
  std::optional<std::string> hyphen_form(HyphenForm form) const;
  // The last page read with a space wherever two strings stand apart by a little less than the gap
  // that parts words (a TJ offset of -80 to -100 at most): readers that part words a little sooner
  // show a space there. None when the page has no such gap.
  std::optional<std::string> near_gap_form() const;

 private:
  struct Shared;
  PdfObjectTable& table_;
  const agent_records::CancelToken* cancel_;
  std::function<bool()> stop_;
  std::unique_ptr<Shared> shared_;
};

// The text of read_pdf_text.
std::string extract_pdf_text(std::string_view file);

// The merged map of every `bfchar` and `bfrange` entry of the CMap texts, in order.
PdfUnicodeMap parse_to_unicode_cmap(const std::vector<std::string>& cmap_texts);

// The text that one content stream shows, every font's strings read through the one map: hexadecimal
// strings through its codes; literal strings through it when it holds every code of the string (office
// suites write printable one-byte codes as literal strings), else as their bytes.
std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map);
// The same, asking `stop` every few thousand operators: once it answers true the text read so far is
// returned.
std::string decode_pdf_text_strings(std::string_view stream, const PdfUnicodeMap& map, const std::function<bool()>& stop);

// The bytes of a hexadecimal string such as "<0041>" or "0041"; none when empty, odd or not hexadecimal.
std::optional<std::string> pdf_hex_bytes(std::string_view text);

// UTF-16 big-endian to UTF-8: a trailing odd byte is ignored, an unpaired surrogate dropped.
std::string utf16be_to_string(std::string_view bytes);

// A code from big-endian bytes (the last four count), and back to `count` bytes.
uint32_t bytes_to_code(std::string_view bytes);
std::string code_to_bytes(uint32_t code, std::size_t count);

}  // namespace document_readers
