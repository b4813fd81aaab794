// A small byte-level reader of PDF files that needs no PDF library: it finds patterns, the body of an
// indirect object, the object numbers behind a key, and the data of a stream (decoded through its
// filters, decrypted when the file is encrypted without a user password). For text extraction it also reads the object structure: a tokenizer and value parser of
// PDF syntax (also used on content streams), the table of a file's objects by number (including those
// packed in object streams) and its pages in page-tree order with their resources. It never fails;
// absence is reported as none or an empty list. PDF text extraction and the report writer's page locator
// checks are built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agent_records {
class CancelToken;
}

namespace document_readers {

class PdfSecurity;

// A single FlateDecode stream may inflate to at most this many bytes, and all streams of one file
// together to at most kPdfInflateFileLimit: a few kilobytes of hostile deflate data would otherwise
// expand to gigabytes. A stream beyond either cap counts as one that failed to inflate (its raw data).
// Every byte the inflater produces is charged to the file, whether the stream then inflates or not: a
// file of many streams that each stop at the stream cap would otherwise inflate gigabytes in total.
inline constexpr std::size_t kPdfInflateStreamLimit = std::size_t{64} << 20;
inline constexpr std::size_t kPdfInflateFileLimit = std::size_t{256} << 20;

// Position of the first occurrence of `pattern` (non-empty) in `slice`.
std::optional<std::size_t> find_bytes(std::string_view slice, std::string_view pattern);

// The bytes between the header "N 0 obj" (N a whole number, not the tail of a longer one) and the next
// "endobj". A view into `slice`.
std::optional<std::string_view> pdf_object_body(std::string_view slice, uint32_t object_number);

// The object number of the reference "N 0 R" right after the first occurrence of `key`; a delimiter may
// follow the "R" directly ("/Contents 2 0 R>>").
std::optional<uint32_t> pdf_reference_after(std::string_view slice, std::string_view key);

// The object numbers of the references in the array after the first `key` (or of the single reference
// there), in order.
std::vector<uint32_t> pdf_reference_array_after(std::string_view slice, std::string_view key);

// Inflated bytes still allowed for the streams of one file. Once it is spent, FlateDecode streams are
// no longer inflated at all and come back raw (counted in `streams_refused`).
struct PdfInflateBudget {
  std::size_t remaining = kPdfInflateFileLimit;
  std::size_t streams_refused = 0;
  // Output blocks of streams inflated before, kept for the next stream: a file of many large streams
  // maps its inflate memory once instead of once per stream.
  std::vector<std::string> spare_blocks;
  // Asked between blocks of inflation and between streams, so that a caller's cancel or deadline is seen
  // inside a stream that takes long to inflate. Once it answers true, the stream being inflated comes
  // back raw and nothing more is inflated. May be empty.
  std::function<bool()> stop;
  bool stopped = false;

  bool should_stop() {
    if (!stopped && stop && stop()) stopped = true;
    return stopped;
  }
};

// The data between "stream" and "endstream" of an object body, decoded through the dictionary's filter chain: FlateDecode and
// LZWDecode (with their predictors), ASCIIHexDecode, ASCII85Decode and RunLengthDecode. An image codec
// ends the chain with what came before it. The raw data when a stage fails or passes a cap. None
// without a complete stream.
std::optional<std::string> pdf_stream_bytes(std::string_view body);
std::optional<std::string> pdf_stream_bytes(std::string_view body, PdfInflateBudget& budget);

// Every non-empty stream of a file, in file order, split into ToUnicode CMap texts and the rest; in an
// encrypted file that opens with the empty user password, decrypted.
struct PdfStreams {
  std::vector<std::string> cmap_texts;       // valid UTF-8 (invalid bytes replaced)
  std::vector<std::string> content_streams;  // bytes as stored or inflated
  std::vector<uint32_t> content_objects;     // the object number of each content stream
};
PdfStreams scan_pdf_streams(std::string_view file);
// The same under a caller's budget; stops between streams once `cancel` is set.
PdfStreams scan_pdf_streams(std::string_view file, PdfInflateBudget& budget, const agent_records::CancelToken* cancel);

// Parses an unsigned 32-bit decimal number: digits with an optional leading "+", nothing else.
std::optional<uint32_t> parse_pdf_u32(std::string_view token);

// One PDF value. Arrays keep their items in `items`; dictionaries keep their keys (names without "/")
// in `keys` beside the values in `items`.
struct PdfValue {
  enum class Kind { null, number, boolean, name, string, array, dictionary, reference, keyword };
  Kind kind = Kind::null;
  double number = 0;  // for a string: 1 when it was written in hexadecimal
  std::string text;   // name, string bytes or keyword
  uint32_t reference = 0;
  std::vector<std::string> keys;
  std::vector<PdfValue> items;

  bool is(Kind k) const { return kind == k; }
  // The value of `key` in a dictionary, or none.
  const PdfValue* find(std::string_view key) const;
  // The name of `key`, or empty.
  std::string_view name_of(std::string_view key) const;
};

// PDF tokens over bytes: numbers, names, literal and hexadecimal strings (decoded to bytes), array and
// dictionary brackets, and keywords (operators, "R", "obj", "true"...). Comments are skipped.
class PdfLexer {
 public:
  struct Token {
    enum class Kind { end, number, name, string, array_open, array_close, dictionary_open, dictionary_close, keyword };
    Kind kind = Kind::end;
    double number = 0;  // for a string: 1 when it was written in hexadecimal
    std::string text;
  };

  explicit PdfLexer(std::string_view bytes) : bytes_(bytes) {}
  Token next();
  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  // Skips the data of an inline image (after its "ID" keyword) up to and past "EI".
  void skip_inline_image();

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The value that starts at the lexer's position (references "n g R" included); none at the end of the
// bytes. `first` is a token already read that starts the value.
std::optional<PdfValue> parse_pdf_value(PdfLexer& lexer, PdfLexer::Token first, int depth = 0);

// The objects of one file by number. Objects are found by text search (the cross-reference data is not
// read), whatever their generation number; a later definition of a number replaces an earlier one, as an
// incremental update does. In an encrypted file that opens with the empty user password, the strings
// and streams of every object come back decrypted with that object's key.
class PdfObjectTable {
 public:
  PdfObjectTable(std::string_view file, PdfInflateBudget& budget);
  ~PdfObjectTable();
  PdfObjectTable(const PdfObjectTable&) = delete;
  PdfObjectTable& operator=(const PdfObjectTable&) = delete;

  // The parsed value of object `number` (for a stream object its dictionary), or none.
  const PdfValue* object(uint32_t number);
  // The data of stream object `number`, decrypted and decoded through its filters (every decoded byte
  // charged to the budget), or none.
  std::optional<std::string> stream(uint32_t number);
  // `value` itself, or what its reference leads to (through at most a few references).
  const PdfValue* resolve(const PdfValue* value);
  // Object numbers in the order of their first appearance in the file.
  const std::vector<uint32_t>& numbers() const { return order_; }
  PdfInflateBudget& budget() { return budget_; }
  // Whether the file is encrypted, and whether it stays locked: its user password is not empty (or its
  // security handler is not the standard one), so its strings and streams are read as stored.
  bool encrypted() const { return encrypted_; }
  bool locked() const;

 private:
  struct Entry {
    std::string_view body;
    uint32_t generation = 0;
    bool packed = false;  // unpacked from an object stream, whose decryption covered it
  };
  bool decrypts(uint32_t number, const Entry& entry, const PdfValue* value) const;

  PdfInflateBudget& budget_;
  std::unordered_map<uint32_t, Entry> bodies_;
  std::deque<std::string> owned_;  // bodies of objects unpacked from object streams
  std::vector<uint32_t> order_;
  std::unordered_map<uint32_t, std::optional<PdfValue>> parsed_;
  bool encrypted_ = false;
  std::unique_ptr<PdfSecurity> security_;
  std::optional<uint32_t> encrypt_object_;  // the encryption dictionary's own object, never decrypted
};

// One page: its object number and the resources it uses (its own or inherited from the page tree).
struct PdfPage {
  uint32_t object = 0;
  const PdfValue* dictionary = nullptr;
  const PdfValue* resources = nullptr;
};

// The pages in page-tree order from the document catalog; when there is no usable tree, every object of
// type Page in file order.
std::vector<PdfPage> pdf_pages(PdfObjectTable& table);

// The pages below the page-tree node `node` (itself a page when it is one), in page-tree order, with the
// resources they inherit from it down. Intermediate nodes are descended into; each node is visited once
// (a "/Kids" cycle ends there) and nodes deeper than a fixed bound are left out.
std::vector<PdfPage> pdf_page_tree(PdfObjectTable& table, uint32_t node);

}  // namespace document_readers
