/*
 * Turns a document on disk into a short summary, a few samples and an excerpt, reading it only up
 * to fixed limits. describe_document picks the reader from the kind the caller gives, not from the
 * content. The Word, sheet and slide readers open the file as a zip package, fetch single parts
 * with zip_entry_text and pull text out by scanning for tags, without an XML parser. No reader
 * reports an error: when something can't be read, the result keeps a plainer summary and leaves
 * the excerpt empty.
 */
#include "office_store/document_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/zip.h"
#include "office_store/store.h"
#include "pptx_gen/edit/notes.h"

namespace office_store {
namespace {

constexpr uint64_t kDocTextPrefixBytes = 16384;
constexpr std::size_t kDocBinaryProbeBytes = 8000;
// Parts beyond this size are cut, not refused, so text and counts taken from a larger part cover
// only its first 2 MiB.
constexpr uint64_t kDocXmlPartLimit = 2u << 20;
constexpr uint64_t kDocSlideRelsLimit = 128u << 10;
// Counted in characters; the PDF reader multiplies it by 4 for its byte limit, since a UTF-8
// character takes at most 4 bytes.
constexpr std::size_t kDocProgramOutputChars = 65536;
// Bounds what a package may make us keep in memory before any entry is inflated.
constexpr uint64_t kDocPackageMaxEntries = 65536;
constexpr std::string_view kDocNotesSlideType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";

// Gives the extension in lower case without its dot: "Report.DOCX" gives "docx". A name with no
// extension, one ending in a dot and one whose extension is not valid UTF-8 all give an empty
// string.
std::string doc_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().native();
  if (ext.size() < 2 || !oxv::text::is_valid_utf8(ext)) return {};
  return oxv::text::ascii_lower(std::string_view(ext).substr(1));
}

// Goes through the text once, so inserted text is not searched again. `from` must not be empty: an
// empty match would never move `at` forward.
std::string doc_replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Returns one piece more than there are separators, so the result is never empty, even for empty
// text. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> doc_split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(separator, at);
    if (hit == std::string_view::npos) break;
    pieces.push_back(text.substr(at, hit - at));
    at = hit + separator.size();
  }
  pieces.push_back(text.substr(at));
  return pieces;
}

std::string doc_join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Up to `max_bytes` of a regular file; none for anything else (a FIFO or device named like a document
// would otherwise block the caller) or on a read error.
std::optional<std::string> doc_read_prefix(const std::filesystem::path& path, uint64_t max_bytes) {
  auto fd = oxv::fs::open_regular_file(path);
  if (!fd) return std::nullopt;
  std::string out;
  std::array<char, 16384> buffer{};
  // A read may return fewer bytes than asked, so only 0 counts as the end of the file.
  while (out.size() < max_bytes) {
    const std::size_t want = std::min<uint64_t>(buffer.size(), max_bytes - out.size());
    const ssize_t n = ::read(*fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(*fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

// Any failure gives none, and the callers then fall back to a summary that tells little more than
// the size.
std::optional<oxv::zip::Reader> doc_open_package(const std::filesystem::path& path) {
  auto fd = oxv::fs::open_regular_file(path);
  if (!fd) return std::nullopt;
  oxv::zip::ReadOptions options;
  options.max_entries = kDocPackageMaxEntries;
  auto reader = oxv::zip::Reader::from_fd(*fd, options);
  if (!reader) return std::nullopt;
  return std::move(*reader);
}

// The position of the next start tag of `name` at or after `from`: "<name" followed by ">", "/" or
// white space.
std::size_t doc_find_start_tag(std::string_view xml, std::string_view name, std::size_t from) {
  // The character after the name must end it, so a search for "w:t" passes over "<w:tab/>" and
  // "<w:tbl>". A name cut off at the end of the text does not match either.
  const std::string open = "<" + std::string(name);
  while (true) {
    const std::size_t hit = xml.find(open, from);
    if (hit == std::string_view::npos) return hit;
    const std::size_t after = hit + open.size();
    if (after < xml.size()) {
      const char c = xml[after];
      if (c == '>' || c == '/') return hit;
      if (oxv::text::is_white_space(oxv::text::char_at(xml, after).c)) return hit;
    }
    // Moves on by one character only, so a near miss can't hide a real tag behind it.
    from = hit + 1;
  }
}

// Calls `visit(content, empty_element)` for each element named `name` in order until it returns false
// or the scan runs out of tags.
template <class Visit>
void doc_scan_elements(std::string_view xml, std::string_view name, Visit&& visit) {
  const std::string close = "</" + std::string(name) + ">";
  std::size_t at = 0;
  while (true) {
    const std::size_t start = doc_find_start_tag(xml, name, at);
    if (start == std::string_view::npos) return;
    const std::size_t gt = xml.find('>', start);
    if (gt == std::string_view::npos) return;
    // An empty element is still visited, because callers that go by position, such as the shared
    // string table, must count it.
    if (gt > start && xml[gt - 1] == '/') {
      if (!visit(std::string_view(), true)) return;
      at = gt + 1;
      continue;
    }
    // Content runs to the first closing tag, so this suits elements that do not nest in
    // themselves, such as w:t, si and v. An element whose closing tag was lost to the size limit
    // ends the scan without a visit.
    const std::size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) return;
    if (!visit(xml.substr(gt + 1, end - gt - 1), false)) return;
    at = end + close.size();
  }
}

// Takes what follows "&#": "65" and "x41" both give 65. An empty number, trailing characters or a
// value too large for 32 bits give none.
std::optional<uint32_t> doc_numeric_reference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------------
// Readers by kind

DocumentDescription describe_text(const std::filesystem::path& path, uint64_t size) {
  DocumentDescription out;
  // Set before any reading, so each early return below still carries a summary.
  out.summary = fmt::format("文本资料，大小 {}", format_size(size));
  // Only the prefix is ever used, so only the prefix is read.
  auto prefix = doc_read_prefix(path, kDocTextPrefixBytes);
  if (!prefix) return out;
  // A zero byte near the start marks the file as binary. UTF-16 text with Latin letters contains
  // such bytes too, so it also gets no excerpt.
  const std::string_view probe = std::string_view(*prefix).substr(0, kDocBinaryProbeBytes);
  if (probe.find('\0') != std::string_view::npos) return out;
  // The prefix may end in the middle of a character; this step turns the broken tail into valid
  // UTF-8.
  const std::string text = oxv::text::to_valid_utf8(*prefix);
  std::vector<std::string> lines;
  for (std::string_view line : doc_split(text, "\n")) {
    const std::string_view trimmed = oxv::text::trim(line);
    if (trimmed.empty()) continue;
    lines.emplace_back(trimmed);
    // Blank lines were skipped above and don't count towards the eight.
    if (lines.size() == 8) break;
  }
  out.excerpt = truncate_chars(doc_join(lines, "\n"), 600);
  return out;
}

// The excerpt one PDF program gives: its first lines with text, or empty when it failed.
std::string pdf_program_excerpt(const std::vector<std::string>& argv, const DescribeOptions& options) {
  oxv::process::RunOptions run;
  run.timeout = options.pdf_timeout;
  // No more output is kept than can yield the characters that are used.
  run.stdout_limit = kDocProgramOutputChars * 4;
  run.stderr_limit = 4096;
  auto output = oxv::process::run(argv, run);
  // A program that can't be run and one that exits with an error both give an empty excerpt, which
  // describe_pdf handles like a PDF without text.
  if (!output || !output->success()) return {};
  const std::string text = truncate_chars(oxv::text::to_valid_utf8(output->out), kDocProgramOutputChars);
  std::vector<std::string> lines;
  for (std::string_view line : doc_split(text, "\n")) {
    std::string collapsed = collapse_whitespace(line);
    if (collapsed.empty() || collapsed == "(null)") continue;
    lines.push_back(std::move(collapsed));
    // Skipped lines don't use up the ten, so a page that opens with many blank lines still gives
    // text.
    if (lines.size() == 10) break;
  }
  return truncate_chars(doc_join(lines, "\n"), 600);
}

DocumentDescription describe_pdf(const std::filesystem::path& path, uint64_t size, const DescribeOptions& options) {
  DocumentDescription out;
  // A FIFO or device named like a PDF would hang the program; it never gets such a path.
  if (auto fd = oxv::fs::open_regular_file(path); fd) {
    ::close(*fd);
    const std::string program = oxv::settings::get_trimmed("OXVANTIS_PDFTOTEXT").value_or("pdftotext");
    // The final "-" sends the extracted text to standard output, where it is captured, so no file
    // is written beside the PDF.
    std::string excerpt = pdf_program_excerpt({program, "-q", path.string(), "-"}, options);
    if (!excerpt.empty()) {
      out.summary = fmt::format("PDF 文档，已提取正文摘要，大小 {}", format_size(size));
      // A sample is a single line, so line breaks become " / " here while the excerpt below keeps
      // them.
      out.samples.push_back(fmt::format("正文摘录: {}", truncate_chars(doc_replace_all(excerpt, "\n", " / "), 180)));
      out.excerpt = std::move(excerpt);
      return out;
    }
  }
  // Reached both when the path is not a regular file that opens and when no text came out.
  out.summary = fmt::format("PDF 文档，大小 {}，暂未提取正文，可按绝对路径只读检索", format_size(size));
  return out;
}

// Decides from the first paragraph style in the piece. "Title", "Heading1" and "标题 2" count as
// headings, and so do short forms such as "h2" or "h12"; "hdr" and "h123" do not.
bool doc_heading_style(std::string_view piece) {
  const std::size_t style = piece.find("<w:pStyle");
  if (style == std::string_view::npos) return false;
  constexpr std::string_view kVal = "w:val=\"";
  const std::size_t val = piece.find(kVal, style);
  if (val == std::string_view::npos) return false;
  const std::size_t start = val + kVal.size();
  const std::size_t end = piece.find('"', start);
  if (end == std::string_view::npos) return false;
  const std::string value = oxv::text::ascii_lower(xml_unescape(piece.substr(start, end - start)));
  if (value == "title" || value.starts_with("heading") || value.starts_with("标题")) return true;
  if (value.empty() || value[0] != 'h' || value.size() > 3) return false;
  return std::all_of(value.begin() + 1, value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DocumentDescription describe_word(const std::filesystem::path& path, uint64_t size) {
  DocumentDescription out;
  // Only docx is a zip package this reader knows; other Word formats stop here with the size
  // alone.
  if (doc_extension(path) != "docx") {
    out.summary = fmt::format("文档资料，大小 {}，当前格式暂未提取正文", format_size(size));
    return out;
  }
  struct Paragraph {
    std::string text;
    bool heading;
  };
  std::vector<Paragraph> paragraphs;
  if (auto package = doc_open_package(path)) {
    if (auto xml = zip_entry_text(*package, "word/document.xml", kDocXmlPartLimit)) {
      std::string flat = doc_replace_all(*xml, "<w:tab/>", " ");
      flat = doc_replace_all(flat, "<w:br/>", " ");
      flat = doc_replace_all(flat, "<w:cr/>", " ");
      // Splitting at the closing tag gives one piece per paragraph, with its style and its text
      // together. What follows the last paragraph is a piece as well, and it drops out below when
      // it holds no text.
      for (std::string_view piece : doc_split(flat, "</w:p>")) {
        // Reads at most 64 non-empty text runs of a paragraph; later runs are left out.
        const std::string text = collapse_whitespace(doc_join(xml_element_texts(piece, "w:t", 64), " "));
        if (!text.empty()) paragraphs.push_back({text, doc_heading_style(piece)});
      }
    }
  }
  // Covers a package that won't open, one without a document part and one with no text at all.
  if (paragraphs.empty()) {
    out.summary = fmt::format("文档资料，大小 {}", format_size(size));
    return out;
  }
  out.summary = fmt::format("文档资料，提取到 {} 段正文，大小 {}", paragraphs.size(), format_size(size));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < paragraphs.size() && i < 8; ++i) {
    lines.push_back(paragraphs[i].heading ? "## " + paragraphs[i].text : paragraphs[i].text);
  }
  out.excerpt = truncate_chars(doc_join(lines, "\n"), 600);
  // Repeated paragraphs are added once, so fewer than four samples may come out even from a long
  // document.
  for (std::size_t i = 0; i < paragraphs.size() && i < 4; ++i) {
    const Paragraph& p = paragraphs[i];
    push_unique_limited(out.samples,
                        p.heading ? "## " + truncate_chars(p.text, 120) : "正文: " + truncate_chars(p.text, 120), 4);
  }
  return out;
}

// Follows the workbook's chain from sheet name to relationship id to part name, then reads cells
// from the first sheets. Shared strings have to be loaded before the cells, since a cell of type
// "s" holds only an index into them.
DocumentDescription describe_sheet(const std::filesystem::path& path, uint64_t size) {
  DocumentDescription out;
  const std::string size_text = format_size(size);
  if (doc_extension(path) != "xlsx") {
    out.summary = fmt::format("表格资料，大小 {}，当前格式暂未提取样本", size_text);
    return out;
  }
  out.summary = fmt::format("表格资料，大小 {}", size_text);
  auto package = doc_open_package(path);
  if (!package) return out;
  auto workbook = zip_entry_text(*package, "xl/workbook.xml", kDocXmlPartLimit);
  if (!workbook) return out;

  // A package without this part gives an empty text and so no targets; each sheet then falls back
  // to a part name built from its position.
  const std::string rels = zip_entry_text(*package, "xl/_rels/workbook.xml.rels", kDocXmlPartLimit).value_or("");
  const auto rels_inner = xml_element_inner(rels, "Relationships", 1);
  // The search below for "<Relationship" would also match the enclosing "<Relationships" tag, so
  // it runs on the inner text when there is one. The view points into `rels` or `rels_inner`, so
  // both must stay alive through the loop.
  const std::string_view rel_text = rels_inner.empty() ? std::string_view(rels) : std::string_view(rels_inner[0]);
  std::map<std::string, std::string> targets;
  for (std::size_t at = rel_text.find("<Relationship"); at != std::string_view::npos;
       at = rel_text.find("<Relationship", at + 1)) {
    const std::size_t end = rel_text.find("/>", at);
    if (end == std::string_view::npos) break;
    const std::string_view rel = rel_text.substr(at, end + 2 - at);
    auto id = xml_attribute(rel, "Id");
    auto target = xml_attribute(rel, "Target");
    // Targets are relative to the workbook's folder: "worksheets/sheet1.xml" becomes
    // "xl/worksheets/sheet1.xml", and "/xl/worksheets/sheet1.xml" gives the same name.
    if (id && target) targets[*id] = resolve_part_target("xl/workbook.xml", *target);
  }

  struct Sheet {
    std::string name;
    std::string part;
  };
  std::vector<Sheet> sheets;
  const std::string_view book = *workbook;
  // The space in the search text keeps the enclosing "<sheets>" tag from matching.
  for (std::size_t at = book.find("<sheet "); at != std::string_view::npos; at = book.find("<sheet ", at + 1)) {
    const std::size_t end = book.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view tag = book.substr(at, end + 1 - at);
    // Counted from 1, so the third sheet falls back to the name "Sheet3" and the part
    // "xl/worksheets/sheet3.xml".
    const std::size_t position = sheets.size() + 1;
    Sheet sheet;
    sheet.name = xml_attribute(tag, "name").value_or(fmt::format("Sheet{}", position));
    std::optional<std::string> part;
    if (auto rid = xml_attribute(tag, "r:id")) {
      if (auto it = targets.find(*rid); it != targets.end()) part = it->second;
    }
    sheet.part = part.value_or(fmt::format("xl/worksheets/sheet{}.xml", position));
    sheets.push_back(std::move(sheet));
  }
  if (sheets.empty()) return out;

  std::vector<std::string> shared;
  if (auto strings = zip_entry_text(*package, "xl/sharedStrings.xml", kDocXmlPartLimit)) {
    // Cells refer to strings by position, so empty entries must stay in the list. That is why this
    // uses xml_element_inner, which keeps them, and not xml_element_texts, which would shift every
    // later index.
    for (const std::string& si : xml_element_inner(*strings, "si", std::numeric_limits<std::size_t>::max())) {
      shared.push_back(collapse_whitespace(doc_join(xml_element_texts(si, "t", 64), " ")));
    }
  }

  std::vector<std::string> excerpt_lines;
  for (std::size_t s = 0; s < sheets.size() && s < 4; ++s) {
    auto xml = zip_entry_text(*package, sheets[s].part, kDocXmlPartLimit);
    if (!xml) continue;
    std::vector<std::pair<std::string, std::string>> cells;
    const std::string_view sheet_xml = *xml;
    std::size_t at = 0;
    // Collects up to six cells with a value, though only the first four are shown. Cells without
    // one don't count.
    while (cells.size() < 6) {
      // Searching for the whole tag name keeps "<cols>" and "<col>" from being taken for cells.
      const std::size_t start = doc_find_start_tag(sheet_xml, "c", at);
      if (start == std::string_view::npos) break;
      const std::size_t gt = sheet_xml.find('>', start);
      if (gt == std::string_view::npos) break;
      const std::string_view tag = sheet_xml.substr(start, gt + 1 - start);
      // A self-closing cell carries at most formatting, so there is no value to read.
      if (sheet_xml[gt - 1] == '/') {
        at = gt + 1;
        continue;
      }
      const std::size_t end = sheet_xml.find("</c>", gt + 1);
      if (end == std::string_view::npos) break;
      const std::string_view content = sheet_xml.substr(gt + 1, end - gt - 1);
      at = end + 4;
      const std::string type = xml_attribute(tag, "t").value_or("");
      std::string value;
      if (type == "s") {
        const auto v = xml_element_texts(content, "v", 1);
        std::size_t index = 0;
        if (!v.empty()) {
          auto [ptr, ec] = std::from_chars(v[0].data(), v[0].data() + v[0].size(), index);
          // The index counts from 0, so "3" picks the fourth string. Text that is not a whole
          // number, or an index past the strings loaded under the size limit, leaves the value
          // empty and the cell is skipped.
          if (ec == std::errc() && ptr == v[0].data() + v[0].size() && index < shared.size()) value = shared[index];
        }
      } else if (type == "inlineStr") {
        value = doc_join(xml_element_texts(content, "t", 16), " ");
      } else {
        // Other types show the stored value as it stands: a formula cell gives its saved result,
        // and a date its serial number.
        auto v = xml_element_texts(content, "v", 1);
        if (v.empty()) v = xml_element_texts(content, "t", 1);
        if (!v.empty()) value = v[0];
      }
      value = collapse_whitespace(value);
      if (!value.empty()) cells.emplace_back(xml_attribute(tag, "r").value_or("cell"), std::move(value));
    }
    // A sheet without sampled values adds no line but still counts in the summary's number of
    // sheets.
    if (cells.empty()) continue;
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < cells.size() && i < 4; ++i) {
      shown.push_back(fmt::format("{}={}", cells[i].first, truncate_chars(cells[i].second, 32)));
    }
    const std::string cell_text = doc_join(shown, " / ");
    push_unique_limited(out.samples, fmt::format("工作表 {}: {}", sheets[s].name, truncate_chars(cell_text, 180)), 4);
    excerpt_lines.push_back(fmt::format("{}: {}", sheets[s].name, cell_text));
  }
  out.summary = fmt::format("表格资料，{} 个工作表，已提取工作表名和单元格样本，大小 {}", sheets.size(), size_text);
  out.excerpt = truncate_chars(doc_join(excerpt_lines, "\n"), 600);
  return out;
}

// Accepts "ppt/slides/slide12.xml" and refuses the slide's relationship part and names such as
// "ppt/slides/slideLayout1.xml". An empty run of digits passes here, and slide_number then gives
// none for it.
bool doc_is_slide_part(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  if (!name.starts_with(kPrefix) || !name.ends_with(".xml") || name.size() < kPrefix.size() + 4) return false;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The notes of a slide: the body of its notes part found through the slide's relationships, paragraphs joined.
std::string doc_slide_notes(const oxv::zip::Reader& package, std::string_view slide_part, uint64_t number) {
  const auto rels = zip_entry_text(package, fmt::format("ppt/slides/_rels/slide{}.xml.rels", number), kDocSlideRelsLimit);
  if (!rels) return {};
  const std::string_view text = *rels;
  std::size_t type_at = std::string_view::npos;
  for (char quote : {'"', '\''}) {
    const std::string needle = fmt::format("Type={}{}{}", quote, kDocNotesSlideType, quote);
    // A failed search gives npos, the largest value, so the minimum keeps whichever form was
    // found.
    type_at = std::min(type_at, text.find(needle));
  }
  if (type_at == std::string_view::npos) return {};
  // Attributes may stand in any order, so the element's start is searched backwards from its type,
  // and Target is read from the whole element.
  const std::size_t start = text.rfind("<Relationship", type_at);
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find("/>", type_at);
  if (end == std::string_view::npos) return {};
  const auto target = xml_attribute(text.substr(start, end + 2 - start), "Target");
  if (!target) return {};
  // The target is relative to the slide's folder: "../notesSlides/notesSlide1.xml" from
  // "ppt/slides/slide1.xml" gives "ppt/notesSlides/notesSlide1.xml".
  const auto notes = zip_entry_text(package, resolve_part_target(slide_part, *target), kDocXmlPartLimit);
  if (!notes) return {};
  // The notes are the body placeholder's text; the page's header, date, footer and number are not.
  const auto body = pptx_gen::edit::notes_body_shape(*notes);
  if (!body) return {};
  return collapse_whitespace(doc_join(slide_paragraphs(*body), " / "));
}

DocumentDescription describe_slides(const std::filesystem::path& path, uint64_t size) {
  DocumentDescription out;
  const std::string size_text = format_size(size);
  const std::string ext = doc_extension(path);
  if (ext != "pptx" && ext != "potx") {
    out.summary = fmt::format("演示资料，大小 {}，当前格式暂未提取页内容", size_text);
    return out;
  }
  out.summary = fmt::format("演示资料，大小 {}", size_text);
  auto package = doc_open_package(path);
  if (!package) return out;
  std::vector<std::string> slides;
  for (const auto& entry : package->entries()) {
    if (doc_is_slide_part(entry.name)) slides.push_back(entry.name);
  }
  if (slides.empty()) return out;
  // Package entries may come in any order. Sorting by number puts slide2 before slide10, which
  // sorting by name would not; parts without a usable number go last in package order.
  std::stable_sort(slides.begin(), slides.end(), [](const std::string& a, const std::string& b) {
    return slide_number(a).value_or(std::numeric_limits<uint64_t>::max()) <
           slide_number(b).value_or(std::numeric_limits<uint64_t>::max());
  });

  std::size_t notes_count = 0;
  std::vector<std::string> excerpt_lines;
  for (const std::string& slide : slides) {
    const auto xml = zip_entry_text(*package, slide, kDocXmlPartLimit);
    // A slide that can't be read gives no sample but stays in the page count below.
    if (!xml) continue;
    const uint64_t n = slide_number(slide).value_or(0);
    const auto paragraphs = slide_paragraphs(*xml);
    // The first paragraph with text stands in for the title, whichever shape it comes from, and
    // the next two serve as points.
    const std::string title = paragraphs.empty() ? std::string("未命名页") : paragraphs[0];
    std::vector<std::string> points;
    for (std::size_t i = 1; i < paragraphs.size() && i < 3; ++i) points.push_back(paragraphs[i]);
    // Looked up for each readable slide, even after the samples are full, because the summary
    // counts all pages with notes.
    const std::string notes = doc_slide_notes(*package, slide, n);
    if (!notes.empty()) ++notes_count;
    if (out.samples.size() < 4) {
      std::string sample = points.empty() ? fmt::format("P{}: {}", n, truncate_chars(title, 96))
                                          : fmt::format("P{}: {} | {}", n, truncate_chars(title, 64),
                                                        truncate_chars(doc_join(points, " / "), 120));
      if (!notes.empty()) sample += " | 备注: " + truncate_chars(notes, 80);
      push_unique_limited(out.samples, sample, 4);
    }
    if (excerpt_lines.size() < 4) excerpt_lines.push_back(points.empty() ? title : title + " / " + doc_join(points, " / "));
  }
  out.summary = notes_count == 0
                    ? fmt::format("演示资料，共 {} 页，已提取页标题和要点，大小 {}", slides.size(), size_text)
                    : fmt::format("演示资料，共 {} 页，{} 页含备注，已提取页标题和要点，大小 {}", slides.size(),
                                  notes_count, size_text);
  out.excerpt = truncate_chars(doc_join(excerpt_lines, "\n"), 600);
  return out;
}

}  // namespace

// The kind decides alone, so a file given the wrong kind gets that reader's plain summary. A kind
// without a reader gets its size only, and images get their own wording.
DocumentDescription describe_document(const std::filesystem::path& path, std::string_view kind, uint64_t size_bytes,
                                      const DescribeOptions& options) {
  if (kind == "text") return describe_text(path, size_bytes);
  if (kind == "pdf") return describe_pdf(path, size_bytes, options);
  if (kind == "word") return describe_word(path, size_bytes);
  if (kind == "sheet") return describe_sheet(path, size_bytes);
  if (kind == "slides") return describe_slides(path, size_bytes);
  DocumentDescription out;
  out.summary = kind == "image" ? fmt::format("图片文件，大小 {}", format_size(size_bytes))
                                : fmt::format("文件资料，大小 {}", format_size(size_bytes));
  return out;
}

// Cuts by characters, so a multi-byte character is never split.
std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(oxv::text::first_chars(text, n)); }

void push_unique_limited(std::vector<std::string>& list, std::string_view text, std::size_t limit) {
  // Blank text is refused before it can use up one of the places.
  if (oxv::text::trim(text).empty() || list.size() >= limit) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.emplace_back(text);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = oxv::text::char_at(text, i);
    if (oxv::text::is_white_space(ch.c)) {
      // White space is only remembered here and written before the next visible character, so none
      // appears at either end: "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

// None means the part is missing or failed to read. A part cut at max_bytes comes back like a
// complete one, so callers must expect XML that stops in the middle of a tag.
std::optional<std::string> zip_entry_text(const oxv::zip::Reader& package, std::string_view name, uint64_t max_bytes) {
  const auto index = package.find(name);
  if (!index) return std::nullopt;
  auto stream = package.open_entry(*index);
  if (!stream) return std::nullopt;
  // A part may declare any size; only the first max_bytes of it are ever inflated.
  std::string out;
  std::array<char, 65536> buffer{};
  while (out.size() < max_bytes) {
    const std::size_t want = std::min<uint64_t>(buffer.size(), max_bytes - out.size());
    auto n = stream->read(std::span<char>(buffer.data(), want));
    // A read error discards what was already inflated, so a damaged part never passes for a short
    // one.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  // The size limit may fall inside a character, so the text is made valid only after the last
  // read.
  return oxv::text::to_valid_utf8(out);
}

std::vector<std::string> xml_element_texts(std::string_view xml, std::string_view name, std::size_t max) {
  std::vector<std::string> out;
  if (max == 0) return out;
  doc_scan_elements(xml, name, [&](std::string_view content, bool) {
    // Unescaped first, so a line break written as "&#10;" is collapsed like any other white space.
    // Texts left empty are dropped and don't count towards `max`.
    std::string text = collapse_whitespace(xml_unescape(content));
    if (!text.empty()) out.push_back(std::move(text));
    return out.size() < max;
  });
  return out;
}

std::vector<std::string> xml_element_inner(std::string_view xml, std::string_view name, std::size_t max) {
  std::vector<std::string> out;
  if (max == 0) return out;
  doc_scan_elements(xml, name, [&](std::string_view content, bool) {
    // Kept raw, with entities and inner tags intact, because callers scan it again; empty elements
    // count towards `max`.
    out.emplace_back(content);
    return out.size() < max;
  });
  return out;
}

std::optional<std::string> xml_attribute(std::string_view tag, std::string_view name) {
  // Finds only the form name="value", with double quotes and no space around the equals sign. The
  // match is case-sensitive, and entities in the value are decoded.
  const std::string needle = std::string(name) + "=\"";
  const std::size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + needle.size();
  const std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(tag.substr(start, end - start));
}

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded a second time into
// "<".
std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    if (semi != std::string_view::npos) {
      const std::string_view entity = text.substr(i + 1, semi - i - 1);
      std::optional<char32_t> c;
      if (entity == "amp") c = U'&';
      else if (entity == "lt") c = U'<';
      else if (entity == "gt") c = U'>';
      else if (entity == "quot") c = U'"';
      else if (entity == "apos") c = U'\'';
      else if (entity.starts_with('#')) {
        if (auto value = doc_numeric_reference(entity.substr(1))) c = static_cast<char32_t>(*value);
      }
      if (c) {
        oxv::text::append_utf8(out, *c);
        i = semi + 1;
        continue;
      }
    }
    // A bare ampersand or an unknown entity stays as written: only the "&" is copied here, and the
    // loop then copies the rest.
    out += '&';
    ++i;
  }
  return out;
}

std::string resolve_part_target(std::string_view source_part, std::string_view target) {
  const std::string source = doc_replace_all(source_part, "\\", "/");
  const std::string to = doc_replace_all(target, "\\", "/");
  // An absolute target starts at the package root. Its leading slashes go because entry names in
  // the package are looked up without them.
  if (to.starts_with('/')) {
    const std::size_t first = to.find_first_not_of('/');
    return first == std::string::npos ? std::string() : to.substr(first);
  }
  std::vector<std::string> segments;
  for (std::string_view segment : doc_split(source, "/")) segments.emplace_back(segment);
  segments.pop_back();  // the source part's own name
  for (std::string_view segment : doc_split(to, "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." above the root is ignored, so "../../../a.xml" from "ppt/slides/slide1.xml" gives
      // "a.xml".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.emplace_back(segment);
  }
  return doc_join(segments, "/");
}

std::vector<std::string> slide_paragraphs(std::string_view xml) {
  std::string flat = doc_replace_all(xml, "<a:tab/>", " ");
  flat = doc_replace_all(flat, "<a:br/>", " ");
  std::vector<std::string> out;
  // Works like the paragraph split of the Word reader. Paragraphs without text are dropped, so the
  // first item is the first visible text; the notes body goes through here too.
  for (std::string_view piece : doc_split(flat, "</a:p>")) {
    std::string text = collapse_whitespace(doc_join(xml_element_texts(piece, "a:t", 64), " "));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<uint64_t> slide_number(std::string_view part_name) {
  if (!doc_is_slide_part(part_name)) return std::nullopt;
  // The prefix takes 16 characters and ".xml" another 4, so the 22 characters of
  // "ppt/slides/slide12.xml" leave "12". The name check above guarantees at least 20 characters,
  // so the subtraction can't wrap.
  const std::string_view digits = part_name.substr(16, part_name.size() - 20);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A name without digits, or with a number too large for 64 bits, gives none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace office_store
