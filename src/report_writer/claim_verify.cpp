#include "report_writer/claim_verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "document_readers/document_input.h"
#include "document_readers/image_metadata.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/pdf_fonts.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"
#include "document_readers/word_extract.h"
#include "document_readers/workbook.h"

namespace report_writer {

namespace doc = document_readers;

namespace {

// Everything one PDF's page claims make the reader produce (streams inflated, page texts decoded, the
// texts kept for later claims) is charged to the file's inflate budget: a small file whose page lists one
// large stream many times, or whose pages share it, would otherwise make gigabytes of text.
std::string verify_pdf_too_large() {
  return fmt::format("report_pdf_too_large: PDF 解压与解码内容超过 {} MiB 上限", doc::kPdfInflateFileLimit >> 20);
}

// A PDF read as the page locator reads it: its objects (those packed in object streams included), the
// pages of the page tree its trailer (or cross-reference stream) names, each page's text read with its
// fonts as the file's text is read elsewhere. Earlier versions of the reader decoded a page's content
// streams through one map of all the file's CMaps, with guessed glyph widths; claims made against those
// texts are still looked for in them when a page's text lacks them (`earlier`, read on first need:
// every page's content streams by object number until decoded, their texts once decoded). With no pages
// under the root, the whole text is the only page.
struct VerifyPdf {
  // Held apart so that the table's hold on the budget, and the reader's on the table, survive a move.
  std::unique_ptr<doc::PdfInflateBudget> budget = std::make_unique<doc::PdfInflateBudget>();
  std::unique_ptr<doc::PdfObjectTable> table;
  std::unique_ptr<doc::PdfPageTextReader> reader;
  std::vector<doc::PdfPage> pages;
  std::vector<std::vector<uint32_t>> page_streams;  // each page's content streams, each once
  // Page texts by their content streams: pages that share their content are read once. With them, the
  // forms of the text with every line-end hyphen split, joined with its hyphen and joined without, and
  // with spaces at gaps just below a word space (each none where the page has no such place): a quote
  // is found however it writes those words.
  std::map<std::vector<uint32_t>, std::string> read_texts;
  std::map<std::vector<uint32_t>, std::vector<std::string>> hyphen_texts;
  bool whole_text = false;

  struct Earlier {
    std::vector<std::vector<uint32_t>> pages;
    std::unordered_map<uint32_t, std::string> contents;
    std::unordered_map<uint32_t, std::string> decoded;
    doc::PdfUnicodeMap map;
  };
  std::optional<Earlier> earlier;

  bool charge(std::size_t bytes) {
    if (bytes > budget->remaining) return false;
    budget->remaining -= bytes;
    return true;
  }
};

// White space as normalise_whitespace makes it, typographic quotation marks as their plain forms (a
// quote typed with "'" stands for the "’" a typesetter printed, and the other way round), and the Latin
// ligatures as their letters (one reader gives "ﬁ" where another gives "fi").
std::string verify_normalise(std::string_view text) {
  std::string spaced = doc::pdf_fonts::expand_ligatures(normalise_whitespace(text));
  if (spaced.find("\xE2\x80") == std::string::npos) return spaced;
  std::string out;
  out.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size();) {
    const oxv::text::CharAt ch = oxv::text::char_at(spaced, i);
    if (ch.c == U'\u2018' || ch.c == U'\u2019') {
      out += '\'';
    } else if (ch.c == U'\u201C' || ch.c == U'\u201D') {
      out += '"';
    } else {
      out.append(spaced, i, ch.len);
    }
    i += ch.len;
  }
  return out;
}

oxv::Status verify_stopped(const VerifyBounds& bounds) {
  if (const std::string_view stop = bounds.stop(); !stop.empty()) return oxv::fail(std::string(stop));
  return {};
}

// The content streams a page lists in "/Contents" (one reference, an array, or a reference to an array),
// each once.
std::vector<uint32_t> verify_page_contents(doc::PdfObjectTable& table, const doc::PdfValue& page) {
  using Kind = doc::PdfValue::Kind;
  const doc::PdfValue* contents = page.find("Contents");
  if (contents && contents->is(Kind::reference)) {
    const doc::PdfValue* target = table.object(contents->reference);
    if (!target || !target->is(Kind::array)) return {contents->reference};
    contents = target;
  }
  std::vector<uint32_t> out;
  if (!contents || !contents->is(Kind::array)) return out;
  std::unordered_set<uint32_t> listed;
  for (const doc::PdfValue& item : contents->items) {
    if (item.is(Kind::reference) && listed.insert(item.reference).second) out.push_back(item.reference);
  }
  return out;
}

// The document catalog's object number from the last trailer dictionary of the file, or, in a file
// whose cross-reference data is a stream, from the last such stream's dictionary. None for the root
// when the trailer names none; false when the file has neither a trailer nor a cross-reference stream.
bool verify_find_root(std::string_view bytes, doc::PdfObjectTable& table, std::optional<uint32_t>& root) {
  using Kind = doc::PdfValue::Kind;
  if (const std::size_t at = bytes.rfind("trailer"); at != std::string_view::npos) {
    root = doc::pdf_reference_after(bytes.substr(at), "/Root");
    // An update written as a cross-reference stream after a classic table names the root in its stream.
    if (root) return true;
  }
  bool found = bytes.find("trailer") != std::string_view::npos;
  for (const uint32_t number : table.numbers()) {
    const doc::PdfValue* object = table.object(number);
    if (!object || object->name_of("Type") != "XRef") continue;
    found = true;
    if (const doc::PdfValue* named = object->find("Root"); named && named->is(Kind::reference)) root = named->reference;
  }
  return found;
}

// The bounds are asked between streams and between blocks of inflation; a stop ends the reading with
// its text.
oxv::Result<VerifyPdf> verify_read_pdf(std::string_view bytes, const VerifyBounds& bounds) {
  using Kind = doc::PdfValue::Kind;
  // Neither a trailer nor a cross-reference stream: nothing to read the objects for.
  if (!doc::find_bytes(bytes, "trailer") && !doc::find_bytes(bytes, "/XRef")) return oxv::fail("pdf_missing_trailer");
  VerifyPdf pdf;
  pdf.budget->stop = [&bounds] { return !bounds.stop().empty(); };
  pdf.table = std::make_unique<doc::PdfObjectTable>(bytes, *pdf.budget);
  OXV_TRY_VOID(verify_stopped(bounds));
  // A file that asks for a password to be read shows nothing a quote could be found in: saying so tells
  // the writer why, where "not found" would blame the quote.
  if (pdf.table->locked()) return oxv::fail("report_pdf_encrypted: PDF 需要密码，无法复核引用");
  doc::PdfObjectTable& table = *pdf.table;
  std::optional<uint32_t> root;
  if (!verify_find_root(bytes, table, root)) return oxv::fail("pdf_missing_trailer");
  if (!root) return oxv::fail("pdf_missing_root");
  const doc::PdfValue* catalog = table.object(*root);
  if (!catalog || !catalog->is(Kind::dictionary)) return oxv::fail("pdf_root_body_missing");
  const doc::PdfValue* pages = catalog->find("Pages");
  if (!pages || !pages->is(Kind::reference)) return oxv::fail("pdf_missing_pages");
  const doc::PdfValue* tree = table.object(pages->reference);
  if (!tree || !tree->is(Kind::dictionary)) return oxv::fail("pdf_pages_body_missing");

  const doc::PdfValue* kids = table.resolve(tree->find("Kids"));
  const bool any_kid = kids && kids->is(Kind::array) &&
                       std::any_of(kids->items.begin(), kids->items.end(),
                                   [](const doc::PdfValue& kid) { return kid.is(Kind::reference); });
  if (!any_kid) {
    pdf.whole_text = true;
    return pdf;
  }
  // Pages are counted through the whole tree: writers group the pages of longer documents under
  // intermediate nodes, and counting the root's kids alone would shift every later page number. A tree
  // that loops back on itself gives each page it reaches once.
  pdf.pages = doc::pdf_page_tree(table, pages->reference);
  for (const doc::PdfPage& page : pdf.pages) pdf.page_streams.push_back(verify_page_contents(table, *page.dictionary));
  pdf.reader = std::make_unique<doc::PdfPageTextReader>(table, nullptr, pdf.budget->stop);
  OXV_TRY_VOID(verify_stopped(bounds));
  return pdf;
}

// The earlier reading of the pages: every stream by object number (a later object of a number replaces
// an earlier one), only those some page lists kept; all CMaps merged.
oxv::Status verify_read_earlier(VerifyPdf& pdf, std::string_view bytes, const VerifyBounds& bounds) {
  VerifyPdf::Earlier& earlier = pdf.earlier.emplace();
  std::unordered_set<uint32_t> listed;
  earlier.pages = pdf.page_streams;
  for (const auto& streams : pdf.page_streams) listed.insert(streams.begin(), streams.end());
  doc::PdfStreams streams = doc::scan_pdf_streams(bytes, *pdf.budget, nullptr);
  OXV_TRY_VOID(verify_stopped(bounds));
  for (std::size_t i = 0; i < streams.content_streams.size(); ++i) {
    if (!listed.contains(streams.content_objects[i])) continue;
    earlier.contents.insert_or_assign(streams.content_objects[i], std::move(streams.content_streams[i]));
  }
  earlier.map = doc::parse_to_unicode_cmap(streams.cmap_texts);
  return {};
}

std::size_t verify_page_count(const VerifyPdf& pdf) { return pdf.whole_text ? 1 : pdf.pages.size(); }

// The whole text of a file without pages, charged to its budget.
oxv::Result<std::string> verify_whole_text(VerifyPdf& pdf, std::string_view bytes, const VerifyBounds& bounds) {
  doc::PdfInflateBudget budget;
  budget.remaining = pdf.budget->remaining;
  budget.stop = pdf.budget->stop;
  std::string text;
  bool over = false;
  const doc::PdfTextReading reading =
      doc::read_pdf_text(bytes, nullptr, std::move(budget), [&](std::string_view block) {
        if (over) return;
        if (text.size() + block.size() + 1 > pdf.budget->remaining) {
          over = true;
          return;
        }
        if (!text.empty()) text += '\n';
        text += block;
      });
  OXV_TRY_VOID(verify_stopped(bounds));
  if (over || !pdf.charge(reading.inflated_bytes) || !pdf.charge(text.size())) return oxv::fail(verify_pdf_too_large());
  return text;
}

// What page texts are shared by: the content streams, and for a page with annotations (whose widgets'
// field values are part of its text) the page itself.
std::vector<uint32_t> verify_page_key(const VerifyPdf& pdf, std::size_t index) {
  std::vector<uint32_t> key = pdf.page_streams[index];
  if (pdf.pages[index].dictionary->find("Annots")) {
    key.push_back(UINT32_MAX);
    key.push_back(static_cast<uint32_t>(index));
  }
  return key;
}

// The hyphen forms of page `index` read by verify_page_text.
const std::vector<std::string>& verify_page_hyphen_texts(const VerifyPdf& pdf, std::size_t index) {
  static const std::vector<std::string> kNone;
  if (pdf.whole_text) return kNone;
  const auto found = pdf.hyphen_texts.find(verify_page_key(pdf, index));
  return found == pdf.hyphen_texts.end() ? kNone : found->second;
}

// The text of page `index` (0-based, below verify_page_count), read with the page's fonts.
oxv::Result<std::string> verify_page_text(VerifyPdf& pdf, std::string_view bytes, std::size_t index,
                                          const VerifyBounds& bounds) {
  if (pdf.whole_text) return verify_whole_text(pdf, bytes, bounds);
  const std::vector<uint32_t> key = verify_page_key(pdf, index);
  auto known = pdf.read_texts.find(key);
  if (known == pdf.read_texts.end()) {
    const std::size_t refused = pdf.budget->streams_refused;
    std::string shown = pdf.reader->read(pdf.pages[index], nullptr, &pdf.page_streams[index]);
    OXV_TRY_VOID(verify_stopped(bounds));
    // A stream the spent budget left raw would read as a page without the text.
    if (pdf.budget->streams_refused != refused || pdf.budget->remaining == 0 || !pdf.charge(shown.size())) {
      return oxv::fail(verify_pdf_too_large());
    }
    std::vector<std::string> forms;
    using Form = doc::PdfPageTextReader::HyphenForm;
    for (const Form way : {Form::split, Form::hyphen_joined, Form::joined}) {
      if (auto form = pdf.reader->hyphen_form(way)) {
        if (!pdf.charge(form->size())) return oxv::fail(verify_pdf_too_large());
        forms.push_back(std::move(*form));
      }
    }
    if (auto form = pdf.reader->near_gap_form()) {
      if (!pdf.charge(form->size())) return oxv::fail(verify_pdf_too_large());
      forms.push_back(std::move(*form));
    }
    pdf.hyphen_texts.emplace(key, std::move(forms));
    known = pdf.read_texts.emplace(key, std::move(shown)).first;
  }
  if (!pdf.charge(known->second.size())) return oxv::fail(verify_pdf_too_large());
  return known->second;
}

// The earlier text of page `index`: its content streams decoded through the merged map, blank texts
// dropped, the rest joined with line feeds.
oxv::Result<std::string> verify_earlier_page_text(VerifyPdf& pdf, std::string_view bytes, std::size_t index,
                                                  const VerifyBounds& bounds) {
  if (!pdf.earlier) OXV_TRY_VOID(verify_read_earlier(pdf, bytes, bounds));
  VerifyPdf::Earlier& earlier = *pdf.earlier;
  std::string text;
  bool first = true;
  for (const uint32_t content : earlier.pages[index]) {
    auto decoded = earlier.decoded.find(content);
    if (decoded == earlier.decoded.end()) {
      const auto stream = earlier.contents.find(content);
      if (stream == earlier.contents.end()) continue;
      std::string shown = doc::decode_pdf_text_strings(stream->second, earlier.map, pdf.budget->stop);
      OXV_TRY_VOID(verify_stopped(bounds));
      if (!pdf.charge(shown.size())) return oxv::fail(verify_pdf_too_large());
      // The stream is not read again: its text stands for it from now on.
      earlier.contents.erase(stream);
      decoded = earlier.decoded.emplace(content, std::move(shown)).first;
    }
    if (oxv::text::trim(decoded->second).empty()) continue;
    if (!first) text += '\n';
    text += decoded->second;
    first = false;
  }
  if (!pdf.charge(text.size())) return oxv::fail(verify_pdf_too_large());
  return text;
}

}  // namespace

namespace {

// The search polls its bounds once per this many steps.
constexpr std::size_t kVerifySearchPollSteps = std::size_t{1} << 16;

// A quote searched for in texts by Knuth-Morris-Pratt over bytes: the quote's table is built once, each
// search takes at most twice the text's length in steps (and the table at most twice the quote's), and
// while nothing matches it jumps to the next byte that can start a match.
class VerifyQuoteSearch {
 public:
  explicit VerifyQuoteSearch(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      border_[i] = k;
    }
  }

  oxv::Result<std::size_t> find(std::string_view text, const VerifyBounds& bounds) const {
    if (needle_.empty()) return std::size_t{0};
    if (needle_.size() > text.size()) return std::string_view::npos;
    std::size_t k = 0;
    std::size_t steps = 0;
    std::size_t polled = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (k == 0) {
        // Nothing matched yet: skip straight to the next byte that can start a match.
        const void* next = std::memchr(text.data() + i, needle_[0], text.size() - i);
        if (next == nullptr) return std::string_view::npos;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
        steps += at - i;
        i = at;
      }
      while (k > 0 && text[i] != needle_[k]) {
        k = border_[k - 1];
        ++steps;
      }
      if (text[i] == needle_[k] && ++k == needle_.size()) return i + 1 - k;
      if (++steps - polled >= kVerifySearchPollSteps) {
        polled = steps;
        OXV_TRY_VOID(poll(bounds));
      }
    }
    return std::string_view::npos;
  }

 private:
  static oxv::Status poll(const VerifyBounds& bounds) {
    if (const std::string_view stop = bounds.stop(); !stop.empty()) return oxv::fail(std::string(stop));
    return {};
  }

  std::string_view needle_;
  std::vector<std::size_t> border_;
};

// What one locator resolves to in its source: the texts a quote is looked for in (normalised), or, for
// an image, whether its size matches. A failure is the reader's error text.
struct VerifyTarget {
  std::vector<std::string> texts;
  bool image = false;
  bool size_matches = false;
};

doc::InputDocument verify_memory_input(std::string_view name, std::string_view bytes) {
  doc::InputDocument input;
  input.path = std::string(name);
  input.bytes = std::string(bytes);
  input.sha256 = oxv::crypto::sha256_hex(bytes);
  return input;
}

// One source as the pass has read it so far: each reading is made when the first claim needs it and kept
// (failures included) for every later claim of the source.
struct VerifySourceReading {
  std::optional<oxv::Result<VerifyPdf>> pdf;
  // Normalised, by 0-based page: the text, then its hyphen forms.
  std::unordered_map<std::size_t, std::vector<std::string>> page_texts;
  std::unordered_map<std::size_t, std::string> earlier_page_texts;  // the same, of the earlier reading
  std::optional<oxv::Result<oxv::Json>> docx_blocks;        // the "blocks" list
  struct Workbook {
    doc::InputDocument input;
    doc::OoxmlPackage package;
  };
  std::optional<oxv::Result<std::shared_ptr<const Workbook>>> workbook;
  std::optional<oxv::Result<doc::LocalImageSize>> image;
};

oxv::Result<VerifyTarget> verify_pdf_page(std::string_view bytes, VerifySourceReading& reading,
                                          const ClaimLocator::Page& locator, const VerifyBounds& bounds) {
  if (locator.page == 0) return oxv::fail("report_locator_invalid: PDF 页码从 1 开始");
  if (!reading.pdf) reading.pdf = verify_read_pdf(bytes, bounds);
  if (!*reading.pdf) return oxv::fail(reading.pdf->error());
  VerifyPdf& pdf = **reading.pdf;
  const std::size_t count = verify_page_count(pdf);
  if (locator.page > count) {
    return oxv::fail(fmt::format("report_locator_out_of_range: 第{}页不存在（共 {} 页）", locator.page, count));
  }
  const std::size_t index = locator.page - 1;
  auto text = reading.page_texts.find(index);
  if (text == reading.page_texts.end()) {
    OXV_TRY(const std::string raw, verify_page_text(pdf, bytes, index, bounds));
    std::vector<std::string> texts{verify_normalise(raw)};
    for (const std::string& form : verify_page_hyphen_texts(pdf, index)) texts.push_back(verify_normalise(form));
    for (const std::string& normalised : texts) {
      if (!pdf.charge(normalised.size())) return oxv::fail(verify_pdf_too_large());
    }
    text = reading.page_texts.emplace(index, std::move(texts)).first;
  }
  VerifyTarget target;
  target.texts = text->second;
  return target;
}

// The page's text as the earlier reader read it, normalised; looked for only when a quote is not in the
// page's text.
oxv::Result<std::string_view> verify_earlier_pdf_page(std::string_view bytes, VerifySourceReading& reading,
                                                      const ClaimLocator::Page& locator, const VerifyBounds& bounds) {
  VerifyPdf& pdf = **reading.pdf;
  const std::size_t index = locator.page - 1;
  auto text = reading.earlier_page_texts.find(index);
  if (text == reading.earlier_page_texts.end()) {
    OXV_TRY(const std::string raw, verify_earlier_page_text(pdf, bytes, index, bounds));
    std::string normalised = verify_normalise(raw);
    if (!pdf.charge(normalised.size())) return oxv::fail(verify_pdf_too_large());
    text = reading.earlier_page_texts.emplace(index, std::move(normalised)).first;
  }
  return std::string_view(text->second);
}

oxv::Result<oxv::Json> verify_read_docx_blocks(std::string_view bytes) {
  const doc::InputDocument input = verify_memory_input("memory.docx", bytes);
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx, doc::DocumentChecks::by_reader);
  if (!package) return oxv::fail(package.error().message);
  auto extraction = doc::extract_docx(*package, input);
  if (!extraction) return oxv::fail(extraction.error().message);
  oxv::Json& result = extraction->structured;
  if (!result.is_object() || !result.contains("blocks") || !result["blocks"].is_array()) {
    return oxv::fail("word_blocks_missing");
  }
  return std::move(result["blocks"]);
}

oxv::Result<VerifyTarget> verify_docx_block(std::string_view bytes, VerifySourceReading& reading,
                                            const ClaimLocator::DocxBlock& locator) {
  if (!reading.docx_blocks) reading.docx_blocks = verify_read_docx_blocks(bytes);
  if (!*reading.docx_blocks) return oxv::fail(reading.docx_blocks->error());
  const oxv::Json& blocks = **reading.docx_blocks;
  VerifyTarget target;
  if (locator.block == 0 || locator.block > blocks.size()) return target;  // not found
  const oxv::Json& block = blocks[locator.block - 1];
  std::string text;
  if (block.is_object() && block.value("type", oxv::Json()) == "table") {
    if (block.contains("rows") && block["rows"].is_array()) {
      for (const oxv::Json& row : block["rows"]) {
        if (!row.is_array()) continue;
        for (const oxv::Json& cell : row) {
          if (!cell.is_object() || !cell.contains("text") || !cell["text"].is_string()) continue;
          text += cell["text"].get_ref<const std::string&>();
          text += ' ';
        }
      }
    }
  } else if (block.is_object() && block.contains("text") && block["text"].is_string()) {
    text = block["text"].get<std::string>();
  }
  target.texts.push_back(verify_normalise(text));
  return target;
}

oxv::Result<std::shared_ptr<const VerifySourceReading::Workbook>> verify_open_workbook(std::string_view bytes) {
  auto workbook = std::make_shared<VerifySourceReading::Workbook>();
  workbook->input = verify_memory_input("memory.xlsx", bytes);
  auto package = doc::open_ooxml_package(workbook->input, doc::OoxmlKind::xlsx, doc::WorksheetChecks::by_reader);
  if (!package) return oxv::fail(package.error().message);
  workbook->package = std::move(*package);
  return std::shared_ptr<const VerifySourceReading::Workbook>(std::move(workbook));
}

oxv::Result<VerifyTarget> verify_sheet_range(std::string_view bytes, VerifySourceReading& reading,
                                             const ClaimLocator::SheetRange& locator) {
  if (!reading.workbook) reading.workbook = verify_open_workbook(bytes);
  if (!*reading.workbook) return oxv::fail(reading.workbook->error());
  const VerifySourceReading::Workbook& workbook = ***reading.workbook;
  auto range = doc::parse_sheet_range(locator.range);
  if (!range) return oxv::fail(range.error().message);
  auto inspected = doc::inspect_workbook(workbook.package, workbook.input, locator.sheet, *range, true);
  if (!inspected) return oxv::fail(inspected.error().message);
  const oxv::Json& result = inspected->structured;
  if (!result.is_object() || !result.contains("cells") || !result["cells"].is_array()) {
    return oxv::fail("spreadsheet_cells_missing");
  }
  VerifyTarget target;
  for (const oxv::Json& cell : result["cells"]) {
    if (!cell.is_object()) continue;
    for (const char* key : {"value", "formula", "cached_value"}) {
      const auto it = cell.find(key);
      if (it != cell.end() && it->is_string()) target.texts.push_back(verify_normalise(it->get_ref<const std::string&>()));
    }
  }
  return target;
}

oxv::Result<doc::LocalImageSize> verify_read_image_size(std::string_view bytes) {
  auto format = doc::accepted_local_image(bytes);
  if (!format) return oxv::fail(format.error().message);
  auto size = doc::local_image_size(*format, bytes);
  if (!size) return oxv::fail(size.error().message);
  return *size;
}

oxv::Result<VerifyTarget> verify_image_size(std::string_view bytes, VerifySourceReading& reading,
                                            const ClaimLocator::Image& locator) {
  if (!reading.image) reading.image = verify_read_image_size(bytes);
  if (!*reading.image) return oxv::fail(reading.image->error());
  VerifyTarget target;
  target.image = true;
  target.size_matches = (*reading.image)->width == locator.width && (*reading.image)->height == locator.height;
  return target;
}

oxv::Result<VerifyTarget> verify_resolve(std::string_view bytes, VerifySourceReading& reading, const ClaimLocator& locator,
                                         const VerifyBounds& bounds) {
  struct Resolve {
    std::string_view bytes;
    VerifySourceReading& reading;
    const VerifyBounds& bounds;
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::Page& l) const {
      return verify_pdf_page(bytes, reading, l, bounds);
    }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::DocxBlock& l) const {
      return verify_docx_block(bytes, reading, l);
    }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::SheetRange& l) const {
      return verify_sheet_range(bytes, reading, l);
    }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::Image& l) const {
      return verify_image_size(bytes, reading, l);
    }
  };
  return std::visit(Resolve{bytes, reading, bounds}, locator.value);
}

// Whether the quote stands in one of the target's texts; a stop of the bounds is the error.
oxv::Result<bool> verify_passes(const VerifyTarget& target, std::string_view quote, const VerifyBounds& bounds) {
  if (target.image) return target.size_matches;
  const std::string wanted = verify_normalise(quote);
  const VerifyQuoteSearch search(wanted);
  for (const std::string& text : target.texts) {
    OXV_TRY(const std::size_t at, search.find(text, bounds));
    if (at != std::string_view::npos) return true;
  }
  return false;
}

// The claims of one source and locator (positions in "claims", in order), checked against the source's
// reading. Fails only with a stop of the bounds.
oxv::Result<ClaimVerification> verify_group(const ReportSpec& spec, std::string_view source_id, SourceKind kind,
                                            std::string_view bytes, VerifySourceReading& reading,
                                            const ClaimLocator& locator, const std::vector<std::size_t>& indices,
                                            const VerifyBounds& bounds) {
  ClaimVerification out;
  const auto fail_claim = [&out](std::size_t index, const Claim& claim, std::string text, std::size_t reason_at) {
    out.failed_claims.push_back(ClaimFailure{index, claim.id, text.substr(reason_at)});
    out.failures.push_back(std::move(text));
  };
  // The locator is resolved once, when the first claim needs it; every claim of this source and locator
  // is then checked against that resolution with its own quote.
  std::optional<oxv::Result<VerifyTarget>> target;
  for (const std::size_t index : indices) {
    const Claim& claim = spec.claims[index];
    if (const std::string_view stop = bounds.stop(); !stop.empty()) return oxv::fail(std::string(stop));
    ++out.total_claims;
    const std::size_t after_id = claim.id.size() + 2;  // "<id>: <reason>"
    if (locator.matching_kind() != kind) {
      fail_claim(index, claim,
                 fmt::format("{}: report_locator_kind_mismatch: 来源类型 {} 与定位符 {} 不匹配", claim.id, kind.text(),
                             locator.display()),
                 after_id);
      continue;
    }
    if (!target) target = verify_resolve(bytes, reading, locator, bounds);
    // A stop while the source was read ends the pass, not just this claim.
    OXV_TRY_VOID(verify_stopped(bounds));
    if (!*target) {
      fail_claim(index, claim, fmt::format("{}: {}", claim.id, target->error()), after_id);
      continue;
    }
    OXV_TRY(bool passes, verify_passes(**target, claim.source_text, bounds));
    const auto* page = std::get_if<ClaimLocator::Page>(&locator.value);
    if (!passes && page && reading.pdf && *reading.pdf && !(*reading.pdf)->whole_text) {
      auto earlier = verify_earlier_pdf_page(bytes, reading, *page, bounds);
      OXV_TRY_VOID(verify_stopped(bounds));
      if (earlier) {
        OXV_TRY(const std::size_t at, VerifyQuoteSearch(verify_normalise(claim.source_text)).find(*earlier, bounds));
        passes = at != std::string_view::npos;
      }
    }
    if (passes) {
      ++out.verified_claims;
    } else {
      fail_claim(index, claim,
                 fmt::format("{} 在 {} 的定位符 {} 处未找到引用文本", claim.id, source_id, locator.display()),
                 claim.id.size() + 1);
    }
  }
  return out;
}

oxv::Result<SourceKind> verify_source_kind(const ReportSpec& spec, std::string_view source_id) {
  const auto source = spec.sources.find(std::string(source_id));
  if (source == spec.sources.end()) {
    return oxv::fail(fmt::format("report_source_missing: 来源 {} 不在 spec 中", source_id));
  }
  return source->second.effective_kind();
}

}  // namespace

std::string_view VerifyBounds::stop() const {
  if (!stopped.empty()) return stopped;
  if (cancelled && cancelled()) {
    stopped = kVerificationCancelled;
  } else if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline) {
    stopped = kVerificationTimedOutText;
  }
  return stopped;
}

bool source_head_matches(SourceKind kind, std::string_view head) {
  head = head.substr(0, kSourceHeadBytes);
  switch (kind.value) {
    case SourceKind::pdf: return head.find("%PDF-") != std::string_view::npos;
    case SourceKind::docx:
    case SourceKind::xlsx:
      return head.starts_with(std::string_view("PK\x03\x04", 4)) ||
             head.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    case SourceKind::image:
      // Known signatures of formats this build does not read still count: the claim check names them.
      return doc::has_known_image_signature(head);
  }
  return false;
}

oxv::Result<std::size_t> find_linear(std::string_view haystack, std::string_view needle, const VerifyBounds& bounds) {
  return VerifyQuoteSearch(needle).find(haystack, bounds);
}

std::string normalise_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const oxv::text::CharAt ch = oxv::text::char_at(text, i);
    if (oxv::text::is_white_space(ch.c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

oxv::Result<std::vector<std::string>> pdf_page_texts(std::string_view bytes) {
  const VerifyBounds bounds;
  OXV_TRY(VerifyPdf pdf, verify_read_pdf(bytes, bounds));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < verify_page_count(pdf); ++i) {
    OXV_TRY(std::string text, verify_page_text(pdf, bytes, i, bounds));
    texts.push_back(std::move(text));
  }
  return texts;
}

oxv::Result<ClaimVerification> verify_locator(const ReportSpec& spec, std::string_view source_id,
                                              std::string_view bytes, const ClaimLocator& locator,
                                              const CancelCheck& cancelled) {
  OXV_TRY(const SourceKind kind, verify_source_kind(spec, source_id));
  std::vector<std::size_t> indices;
  for (std::size_t index = 0; index < spec.claims.size(); ++index) {
    const Claim& claim = spec.claims[index];
    if (claim.source == source_id && claim.locator == locator) indices.push_back(index);
  }
  VerifySourceReading reading;
  return verify_group(spec, source_id, kind, bytes, reading, locator, indices, VerifyBounds{.cancelled = cancelled});
}

oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const CancelCheck& cancelled) {
  return verify_all_claims(spec, bytes, VerifyBounds{.cancelled = cancelled});
}

oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const VerifyBounds& bounds) {
  // The claims grouped by source and locator, the groups in the order of their first claim.
  struct Group {
    std::string_view source;
    const ClaimLocator* locator = nullptr;
    std::vector<std::size_t> indices;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<std::size_t> first_claim_group;  // per claim: the group it opens, or npos
  first_claim_group.reserve(spec.claims.size());
  for (std::size_t index = 0; index < spec.claims.size(); ++index) {
    const Claim& claim = spec.claims[index];
    std::string key = claim.source;
    key += '\0';
    key += oxv::json::compact(claim.locator.to_json());
    const auto [it, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added) groups.push_back(Group{claim.source, &claim.locator, {}});
    groups[it->second].indices.push_back(index);
    first_claim_group.push_back(added ? it->second : std::string::npos);
  }

  // Claim order decides which error ends the pass: a source without bytes, or a kind that cannot be told.
  std::vector<SourceKind> kinds(groups.size(), SourceKind{});
  for (std::size_t index = 0; index < spec.claims.size(); ++index) {
    const Claim& claim = spec.claims[index];
    if (bytes.find(claim.source) == bytes.end()) {
      return oxv::fail(fmt::format("report_source_bytes_missing: 缺少来源 {} 的字节", claim.source));
    }
    if (first_claim_group[index] == std::string::npos) continue;
    OXV_TRY(kinds[first_claim_group[index]], verify_source_kind(spec, claim.source));
  }

  // The groups are checked source by source, and a source's reading is dropped before the next source is
  // read: what a pass holds beyond the sources' bytes is then the reading of one source, whatever order
  // the claims cite them in. The results are put back in the order of the groups' first claims.
  std::map<std::string_view, std::vector<std::size_t>> groups_of_source;
  for (std::size_t g = 0; g < groups.size(); ++g) groups_of_source[groups[g].source].push_back(g);
  std::vector<ClaimVerification> parts(groups.size());
  for (const auto& [source, group_indices] : groups_of_source) {
    const std::string_view source_bytes = bytes.find(source)->second;
    VerifySourceReading reading;
    for (const std::size_t g : group_indices) {
      OXV_TRY_VOID(verify_stopped(bounds));
      OXV_TRY(parts[g], verify_group(spec, source, kinds[g], source_bytes, reading, *groups[g].locator,
                                     groups[g].indices, bounds));
    }
  }

  ClaimVerification out;
  for (ClaimVerification& part : parts) {
    for (std::string& failure : part.failures) out.failures.push_back(std::move(failure));
    for (ClaimFailure& failed : part.failed_claims) out.failed_claims.push_back(std::move(failed));
    out.total_claims += part.total_claims;
    out.verified_claims += part.verified_claims;
  }
  return out;
}

}  // namespace report_writer
