#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "agent/tool_context.h"
#include "agent/tools/document/frame.h"
#include "agent/tools/document/reader_tools.h"
#include "common/text.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/pdf_objects.h"
#include "document_readers/pdf_text.h"
#include "document_readers/word_extract.h"

namespace agent::tools::document {
namespace {

constexpr std::size_t kOutlinePages = 20;
constexpr std::size_t kOutlineBullets = 8;
constexpr std::size_t kOutlineTitleChars = 40;
constexpr std::size_t kOutlineBulletChars = 120;
constexpr std::string_view kSummaryTitle = "内容摘要";
constexpr std::array<std::string_view, 5> kSkippedSections = {"headers", "footers", "footnotes", "endnotes",
                                                               "comments"};

struct OutlinePage {
  std::string title;
  std::vector<std::string> bullets;
};

struct OutlinePageType {
  std::string_view type;
  std::array<std::string_view, 11> keywords;
};

// Checked in this order; the first whose keyword the lower-cased title contains wins.
constexpr std::array<OutlinePageType, 5> kPageTypes = {{
    {"agenda", {"目录", "议程", "大纲", "agenda", "toc", "outline"}},
    {"closing", {"总结", "结论", "展望", "下一步", "谢谢", "感谢", "收尾", "closing", "summary", "thanks", "next"}},
    {"data-report", {"数据", "指标", "分析", "财务", "报告", "data", "kpi"}},
    {"comparison", {"对比", "对照", "比较", "comparison", "benchmark"}},
    {"process", {"流程", "步骤", "方案", "实施", "计划", "roadmap", "process"}},
}};

std::string_view outline_page_type(const OutlinePage& page, std::size_t index) {
  if (index == 0 && page.bullets.empty()) return "cover";
  const std::string title = oxv::text::ascii_lower(page.title);
  for (const OutlinePageType& candidate : kPageTypes) {
    for (std::string_view keyword : candidate.keywords) {
      if (!keyword.empty() && title.find(keyword) != std::string::npos) return candidate.type;
    }
  }
  return "content";
}

bool outline_thematic_break(std::string_view trimmed) {
  if (trimmed.size() < 3) return false;
  const char c = trimmed.front();
  if (c != '*' && c != '-' && c != '_') return false;
  return trimmed.find_first_not_of(c) == std::string_view::npos;
}

// The heading text of a level 1 to 3 heading line, or none.
std::optional<std::string_view> outline_heading_text(std::string_view line) {
  line = oxv::text::trim_start(line);
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 3 || hashes >= line.size() || line[hashes] != ' ') return std::nullopt;
  const std::string_view text = oxv::text::trim(line.substr(hashes));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string_view outline_clean_bullet(std::string_view text) {
  for (std::string_view marker : {"- ", "* ", "+ "}) {
    if (text.starts_with(marker)) {
      text.remove_prefix(marker.size());
      break;
    }
  }
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') text.remove_prefix(1);
  for (std::string_view mark : {".", "）", ")", "、"}) {
    if (text.starts_with(mark)) {
      text.remove_prefix(mark.size());
      break;
    }
  }
  return oxv::text::trim(text);
}

bool outline_skipped_section(std::string_view heading) {
  const std::string lower = oxv::text::ascii_lower(heading);
  for (std::string_view name : kSkippedSections) {
    if (lower == name) return true;
  }
  return false;
}

// The line scan over a text that may arrive in pieces (the pages of a PDF as they are read); each piece
// ends at a line end. Once the page limit stops the scan, later lines are only looked at for the headings
// that would have started pages, so the result can say how many sections it left out.
class OutlineScanner {
 public:
  void add_text(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      add_line(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }

  // Sections the source left out before the scan saw them (a Word extraction cut by its budget).
  void add_sections_left_out(uint64_t count) { sections_omitted_ += count; }

  std::vector<OutlinePage> finish() {
    finish_page();
    return std::move(pages_);
  }

  bool page_limit_reached() const { return stopped_; }
  uint64_t sections_omitted() const { return sections_omitted_; }

 private:
  void add_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = oxv::text::trim_end(line);
    if (line.empty()) return;
    const std::string_view trimmed = oxv::text::trim(line);
    if (outline_thematic_break(trimmed)) return;
    // A comment line (the source locations a Word extraction notes) is no content of the page.
    if (trimmed.starts_with("<!--") && trimmed.ends_with("-->")) return;
    const auto heading = outline_heading_text(line);
    if (stopped_) {
      if (heading && !outline_skipped_section(*heading)) ++sections_omitted_;
      return;
    }
    if (heading) {
      finish_page();
      if (outline_skipped_section(*heading)) {
        skipping_ = true;
        return;
      }
      if (pages_.size() >= kOutlinePages) {
        stopped_ = true;
        ++sections_omitted_;
        return;
      }
      current_ = OutlinePage{std::string(oxv::text::first_chars(*heading, kOutlineTitleChars)), {}};
      skipping_ = false;
      return;
    }
    if (skipping_) return;
    if (!current_) {
      current_ = OutlinePage{std::string(kSummaryTitle), {}};
    } else if (current_->bullets.size() >= kOutlineBullets) {
      return;
    }
    const std::string_view cleaned = outline_clean_bullet(trimmed);
    if (!cleaned.empty()) current_->bullets.emplace_back(oxv::text::first_chars(cleaned, kOutlineBulletChars));
  }

  void finish_page() {
    if (current_) pages_.push_back(std::move(*current_));
    current_.reset();
  }

  std::vector<OutlinePage> pages_;
  std::optional<OutlinePage> current_;
  bool skipping_ = false;
  bool stopped_ = false;
  uint64_t sections_omitted_ = 0;
};

oxv::Json outline_json(const std::vector<OutlinePage>& pages) {
  oxv::Json outline = oxv::Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    oxv::Json page = oxv::Json::object();
    page["title"] = pages[i].title;
    page["page_type"] = outline_page_type(pages[i], i);
    if (!pages[i].bullets.empty()) page["bullets"] = pages[i].bullets;
    outline.push_back(std::move(page));
  }
  return outline;
}

}  // namespace

oxv::Json outline_from_text(std::string_view text) {
  OutlineScanner scanner;
  scanner.add_text(text);
  return outline_json(scanner.finish());
}

std::string DocumentOutlineTool::description() const {
  return "把本地文档（DOCX / Markdown / 纯文本）转成可直接进入 PPT 生成链路的大纲 JSON：按标题分页、正文与列表项作 "
         "bullet；页眉页脚/批注不计入。路径须在工作区或会话只读参考资料目录内。";
}

oxv::Json DocumentOutlineTool::params_schema() const {
  return path_params_schema("文档的工作区相对路径或会话只读参考资料绝对路径（.docx / .md / .txt）");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> DocumentOutlineTool::execute(oxv::Json args,
                                                                const tool::ToolContext& context) const {
  OXV_TRY(const auto params, parse_path_params(args));
  OXV_TRY(const auto input, read_document_input(context, params.path));
  // The branch follows the name as the caller wrote it, not the resolved file's.
  const std::string extension =
      oxv::text::ascii_lower(std::filesystem::path(params.path).extension().string());
  std::string format;
  OutlineScanner scanner;
  bool source_truncated = false;
  std::optional<document_readers::PdfTextReading> pdf;
  if (extension == ".docx") {
    format = "docx";
    OXV_TRY(const auto package, document_readers::open_ooxml_package(input, document_readers::OoxmlKind::docx, document_readers::DocumentChecks::by_reader));
    document_readers::WordExtractionCut cut;
    OXV_TRY(const auto extraction, document_readers::extract_docx(package, input, cut));
    const auto markdown = extraction.structured.find("markdown");
    if (markdown != extraction.structured.end() && markdown->is_string()) {
      scanner.add_text(markdown->get_ref<const std::string&>());
    }
    source_truncated = cut.truncated;
    scanner.add_sections_left_out(cut.omitted_section_headings);
  } else if (extension == ".pdf") {
    format = "pdf";
    // The pages go to the scan as they are read: a small file of compressed streams can hold hundreds of
    // mebibytes of text, of which the outline keeps a few kilobytes.
    pdf = document_readers::read_pdf_text(input.bytes, &context.cancel, document_readers::PdfInflateBudget{},
                        [&](std::string_view block) { scanner.add_text(block); });
    if (pdf->cancelled) return agent_records::tool::tool_error("操作已取消");
  } else {
    format = "text";
    scanner.add_text(oxv::text::to_valid_utf8(input.bytes));
  }
  const std::vector<OutlinePage> pages = scanner.finish();
  const bool truncated = scanner.page_limit_reached() || scanner.sections_omitted() > 0 || source_truncated;
  oxv::Json result = oxv::Json::object();
  result["ok"] = true;
  result["format"] = format;
  result["source"] = {{"path", input.path.string()}, {"read_only", true}};
  result["outline"] = outline_json(pages);
  result["outline_len"] = pages.size();
  result["truncated"] = truncated;
  oxv::Json warnings = oxv::Json::array();
  if (truncated) {
    // The model is told where the outline ends and how much is missing, so it does not build a deck from
    // the first sections as though they were the whole document.
    const std::string last = pages.empty() ? std::string() : pages.back().title;
    std::string why;
    if (scanner.page_limit_reached()) why = fmt::format("大纲最多 {} 页", kOutlinePages);
    if (source_truncated) {
      if (!why.empty()) why += "，且";
      why += "文档超出提取预算，只读取了前面的内容";
    }
    oxv::Json truncation = oxv::Json::object();
    truncation["last_section"] = pages.empty() ? oxv::Json(nullptr) : oxv::Json(last);
    truncation["sections_omitted"] = scanner.sections_omitted();
    truncation["page_limit_reached"] = scanner.page_limit_reached();
    truncation["source_truncated"] = source_truncated;
    result["truncation"] = std::move(truncation);
    const std::string where = pages.empty() ? std::string("文档开头") : "「" + last + "」";
    warnings.push_back(
        scanner.sections_omitted() > 0
            ? fmt::format("outline_truncated: 大纲在{}之后截断，其后还有 {} 个章节未纳入大纲（{}）", where,
                          scanner.sections_omitted(), why)
            : fmt::format("outline_truncated: 大纲在{}处截断（{}）", where, why));
  }
  if (pdf) {
    oxv::Json facts = oxv::Json::object();
    facts["page_count"] = pdf->page_count;
    facts["pages_without_text_layer"] = pdf->pages_without_text;
    facts["streams_not_inflated"] = pdf->streams_not_inflated;
    result["pdf"] = std::move(facts);
    // A scan gives an empty outline; the model is told why instead of reading it as an empty document.
    if (!pdf->pages_without_text.empty()) {
      warnings.push_back("no text layer on pages " + pdf->pages_without_text_list() +
                         "：这些页只有图片、没有文字层（可能是扫描件），其中的文字未能提取");
    }
    if (pdf->streams_not_inflated > 0) {
      warnings.push_back(fmt::format("{} 个压缩流超出整个文件 {} MiB 的解压预算，未解压，其中的文字未读取",
                                     pdf->streams_not_inflated, document_readers::kPdfInflateFileLimit >> 20));
    }
  }
  if (!warnings.empty()) result["warnings"] = std::move(warnings);
  agent_records::tool::ToolOutput output;
  output.structured = std::move(result);
  return output;
}

}  // namespace agent::tools::document
