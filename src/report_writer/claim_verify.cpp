#include "report_writer/claim_verify.h"

#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/text.h"
#include "document_readers/document_input.h"
#include "document_readers/image_metadata.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"
#include "document_readers/word_extract.h"
#include "document_readers/workbook.h"

namespace report_writer {

namespace doc = agent::tools::document;

namespace {

// A PDF read as the page locator reads it: its content streams by object number, one map of all its
// CMaps, and the bodies of its pages (none: the whole text is the only page).
struct VerifyPdf {
  std::unordered_map<uint32_t, std::string> contents;
  doc::PdfUnicodeMap map;
  std::vector<std::string_view> pages;
  bool whole_text = false;
};

oxv::Result<VerifyPdf> verify_read_pdf(std::string_view bytes) {
  VerifyPdf pdf;
  // Every stream by object number (a later object of a number replaces an earlier one); all CMaps merged.
  doc::PdfStreams streams = doc::scan_pdf_streams(bytes);
  for (std::size_t i = 0; i < streams.content_streams.size(); ++i) {
    pdf.contents.insert_or_assign(streams.content_objects[i], std::move(streams.content_streams[i]));
  }
  pdf.map = doc::parse_to_unicode_cmap(streams.cmap_texts);

  const auto trailer = doc::find_bytes(bytes, "trailer");
  if (!trailer) return oxv::fail("pdf_missing_trailer");
  const auto root = doc::pdf_reference_after(bytes.substr(*trailer), "/Root");
  if (!root) return oxv::fail("pdf_missing_root");
  const auto root_body = doc::pdf_object_body(bytes, *root);
  if (!root_body) return oxv::fail("pdf_root_body_missing");
  const auto pages = doc::pdf_reference_after(*root_body, "/Pages");
  if (!pages) return oxv::fail("pdf_missing_pages");
  const auto pages_body = doc::pdf_object_body(bytes, *pages);
  if (!pages_body) return oxv::fail("pdf_pages_body_missing");
  const std::vector<uint32_t> kids = doc::pdf_reference_array_after(*pages_body, "/Kids");
  pdf.whole_text = kids.empty();
  for (const uint32_t kid : kids) {
    if (const auto body = doc::pdf_object_body(bytes, kid)) pdf.pages.push_back(*body);
  }
  return pdf;
}

std::size_t verify_page_count(const VerifyPdf& pdf) { return pdf.whole_text ? 1 : pdf.pages.size(); }

// The text of page `index` (0-based, below verify_page_count): its "/Contents" decoded through the map,
// blank texts dropped, the rest joined with line feeds.
std::string verify_page_text(const VerifyPdf& pdf, std::string_view bytes, std::size_t index) {
  if (pdf.whole_text) return doc::extract_pdf_text(bytes);
  std::string text;
  bool first = true;
  for (const uint32_t content : doc::pdf_reference_array_after(pdf.pages[index], "/Contents")) {
    const auto stream = pdf.contents.find(content);
    if (stream == pdf.contents.end()) continue;
    std::string decoded = doc::decode_pdf_text_strings(stream->second, pdf.map);
    if (oxv::text::trim(decoded).empty()) continue;
    if (!first) text += '\n';
    text += decoded;
    first = false;
  }
  return text;
}

}  // namespace

namespace {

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

oxv::Result<VerifyTarget> verify_pdf_page(std::string_view bytes, const ClaimLocator::Page& locator) {
  if (locator.page == 0) return oxv::fail("report_locator_invalid: PDF 页码从 1 开始");
  OXV_TRY(const VerifyPdf pdf, verify_read_pdf(bytes));
  const std::size_t count = verify_page_count(pdf);
  if (locator.page > count) {
    return oxv::fail(fmt::format("report_locator_out_of_range: 第{}页不存在（共 {} 页）", locator.page, count));
  }
  VerifyTarget target;
  target.texts.push_back(normalise_whitespace(verify_page_text(pdf, bytes, locator.page - 1)));
  return target;
}

oxv::Result<VerifyTarget> verify_docx_block(std::string_view bytes, const ClaimLocator::DocxBlock& locator) {
  const doc::InputDocument input = verify_memory_input("memory.docx", bytes);
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx, doc::DocumentChecks::by_reader);
  if (!package) return oxv::fail(package.error().message);
  auto extraction = doc::extract_docx(*package, input);
  if (!extraction) return oxv::fail(extraction.error().message);
  const oxv::Json& result = extraction->structured;
  if (!result.is_object() || !result.contains("blocks") || !result["blocks"].is_array()) {
    return oxv::fail("word_blocks_missing");
  }
  const oxv::Json& blocks = result["blocks"];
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
  target.texts.push_back(normalise_whitespace(text));
  return target;
}

oxv::Result<VerifyTarget> verify_sheet_range(std::string_view bytes, const ClaimLocator::SheetRange& locator) {
  const doc::InputDocument input = verify_memory_input("memory.xlsx", bytes);
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::xlsx, doc::WorksheetChecks::by_reader);
  if (!package) return oxv::fail(package.error().message);
  auto range = doc::parse_sheet_range(locator.range);
  if (!range) return oxv::fail(range.error().message);
  auto reading = doc::inspect_workbook(*package, input, locator.sheet, *range, true);
  if (!reading) return oxv::fail(reading.error().message);
  const oxv::Json& result = reading->structured;
  if (!result.is_object() || !result.contains("cells") || !result["cells"].is_array()) {
    return oxv::fail("spreadsheet_cells_missing");
  }
  VerifyTarget target;
  for (const oxv::Json& cell : result["cells"]) {
    if (!cell.is_object()) continue;
    for (const char* key : {"value", "formula", "cached_value"}) {
      const auto it = cell.find(key);
      if (it != cell.end() && it->is_string()) target.texts.push_back(normalise_whitespace(it->get_ref<const std::string&>()));
    }
  }
  return target;
}

oxv::Result<VerifyTarget> verify_image_size(std::string_view bytes, const ClaimLocator::Image& locator) {
  auto format = doc::accepted_local_image(bytes);
  if (!format) return oxv::fail(format.error().message);
  auto size = doc::local_image_size(*format, bytes);
  if (!size) return oxv::fail(size.error().message);
  VerifyTarget target;
  target.image = true;
  target.size_matches = size->width == locator.width && size->height == locator.height;
  return target;
}

oxv::Result<VerifyTarget> verify_resolve(std::string_view bytes, const ClaimLocator& locator) {
  struct Resolve {
    std::string_view bytes;
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::Page& l) const { return verify_pdf_page(bytes, l); }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::DocxBlock& l) const { return verify_docx_block(bytes, l); }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::SheetRange& l) const { return verify_sheet_range(bytes, l); }
    oxv::Result<VerifyTarget> operator()(const ClaimLocator::Image& l) const { return verify_image_size(bytes, l); }
  };
  return std::visit(Resolve{bytes}, locator.value);
}

bool verify_passes(const VerifyTarget& target, std::string_view quote) {
  if (target.image) return target.size_matches;
  const std::string wanted = normalise_whitespace(quote);
  for (const std::string& text : target.texts) {
    if (text.find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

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
  OXV_TRY(const VerifyPdf pdf, verify_read_pdf(bytes));
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < verify_page_count(pdf); ++i) texts.push_back(verify_page_text(pdf, bytes, i));
  return texts;
}

oxv::Result<ClaimVerification> verify_locator(const ReportSpec& spec, std::string_view source_id,
                                              std::string_view bytes, const ClaimLocator& locator,
                                              const CancelCheck& cancelled) {
  const auto source = spec.sources.find(std::string(source_id));
  if (source == spec.sources.end()) {
    return oxv::fail(fmt::format("report_source_missing: 来源 {} 不在 spec 中", source_id));
  }
  OXV_TRY(const SourceKind kind, source->second.effective_kind());

  ClaimVerification out;
  const auto fail_claim = [&out](std::size_t index, const Claim& claim, std::string text, std::size_t reason_at) {
    out.failed_claims.push_back(ClaimFailure{index, claim.id, text.substr(reason_at)});
    out.failures.push_back(std::move(text));
  };
  // The locator is resolved in the bytes once, when the first claim needs it; every claim of this
  // source and locator is then checked against that reading with its own quote.
  std::optional<oxv::Result<VerifyTarget>> target;
  for (std::size_t index = 0; index < spec.claims.size(); ++index) {
    const Claim& claim = spec.claims[index];
    if (claim.source != source_id || !(claim.locator == locator)) continue;
    if (cancelled && cancelled()) return oxv::fail(std::string(kVerificationCancelled));
    ++out.total_claims;
    const std::size_t after_id = claim.id.size() + 2;  // "<id>: <reason>"
    if (locator.matching_kind() != kind) {
      fail_claim(index, claim,
                 fmt::format("{}: report_locator_kind_mismatch: 来源类型 {} 与定位符 {} 不匹配", claim.id, kind.text(),
                             locator.display()),
                 after_id);
      continue;
    }
    if (!target) target = verify_resolve(bytes, locator);
    if (!*target) {
      fail_claim(index, claim, fmt::format("{}: {}", claim.id, target->error()), after_id);
    } else if (verify_passes(**target, claim.source_text)) {
      ++out.verified_claims;
    } else {
      fail_claim(index, claim,
                 fmt::format("{} 在 {} 的定位符 {} 处未找到引用文本", claim.id, source_id, locator.display()),
                 claim.id.size() + 1);
    }
  }
  return out;
}

oxv::Result<ClaimVerification> verify_all_claims(const ReportSpec& spec, const SourceBytes& bytes,
                                                 const CancelCheck& cancelled) {
  ClaimVerification out;
  std::set<std::pair<std::string_view, std::string>> checked;
  for (const Claim& claim : spec.claims) {
    if (cancelled && cancelled()) return oxv::fail(std::string(kVerificationCancelled));
    const auto found = bytes.find(claim.source);
    if (found == bytes.end()) {
      return oxv::fail(fmt::format("report_source_bytes_missing: 缺少来源 {} 的字节", claim.source));
    }
    if (!checked.emplace(claim.source, oxv::json::compact(claim.locator.to_json())).second) continue;
    OXV_TRY(ClaimVerification part, verify_locator(spec, claim.source, found->second, claim.locator, cancelled));
    for (std::string& failure : part.failures) out.failures.push_back(std::move(failure));
    for (ClaimFailure& failed : part.failed_claims) out.failed_claims.push_back(std::move(failed));
    out.total_claims += part.total_claims;
    out.verified_claims += part.verified_claims;
  }
  return out;
}

}  // namespace report_writer
