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

}  // namespace

oxv::Json outline_from_text(std::string_view text) {
  std::vector<OutlinePage> pages;
  std::optional<OutlinePage> current;
  bool skipping = false;
  auto finish = [&] {
    if (current) pages.push_back(std::move(*current));
    current.reset();
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = oxv::text::trim_end(line);
    if (line.empty()) continue;
    const std::string_view trimmed = oxv::text::trim(line);
    if (outline_thematic_break(trimmed)) continue;
    // A comment line (the source locations a Word extraction notes) is no content of the page.
    if (trimmed.starts_with("<!--") && trimmed.ends_with("-->")) continue;
    if (const auto heading = outline_heading_text(line)) {
      finish();
      if (outline_skipped_section(*heading)) {
        skipping = true;
        continue;
      }
      if (pages.size() >= kOutlinePages) break;
      current = OutlinePage{std::string(oxv::text::first_chars(*heading, kOutlineTitleChars)), {}};
      skipping = false;
      continue;
    }
    if (skipping) continue;
    if (!current) {
      current = OutlinePage{std::string(kSummaryTitle), {}};
    } else if (current->bullets.size() >= kOutlineBullets) {
      continue;
    }
    const std::string_view cleaned = outline_clean_bullet(trimmed);
    if (!cleaned.empty()) current->bullets.emplace_back(oxv::text::first_chars(cleaned, kOutlineBulletChars));
  }
  finish();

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

std::string DocumentOutlineTool::description() const {
  return "把本地文档（DOCX / Markdown / 纯文本）转成可直接进入 PPT 生成链路的大纲 JSON：按标题分页、正文与列表项作 "
         "bullet；页眉页脚/批注不计入。路径须在工作区或会话只读参考资料目录内。";
}

oxv::Json DocumentOutlineTool::params_schema() const {
  return path_params_schema("文档的工作区相对路径或会话只读参考资料绝对路径（.docx / .md / .txt）");
}

tool::ToolResult<tool::ToolOutput> DocumentOutlineTool::execute(oxv::Json args,
                                                                const tool::ToolContext& context) const {
  OXV_TRY(const auto params, parse_path_params(args));
  OXV_TRY(const auto input, read_document_input(context, params.path));
  // The branch follows the name as the caller wrote it, not the resolved file's.
  const std::string extension =
      oxv::text::ascii_lower(std::filesystem::path(params.path).extension().string());
  std::string format;
  std::string text;
  std::optional<PdfTextReading> pdf;
  if (extension == ".docx") {
    format = "docx";
    OXV_TRY(const auto package, open_ooxml_package(input, OoxmlKind::docx, DocumentChecks::by_reader));
    OXV_TRY(const auto extraction, extract_docx(package, input));
    const auto markdown = extraction.structured.find("markdown");
    if (markdown != extraction.structured.end() && markdown->is_string()) text = markdown->get<std::string>();
  } else if (extension == ".pdf") {
    format = "pdf";
    pdf = read_pdf_text(input.bytes, &context.cancel);
    if (pdf->cancelled) return tool::tool_error("操作已取消");
    text = std::move(pdf->text);
  } else {
    format = "text";
    text = oxv::text::to_valid_utf8(input.bytes);
  }
  oxv::Json outline = outline_from_text(text);
  oxv::Json result = oxv::Json::object();
  result["ok"] = true;
  result["format"] = format;
  result["source"] = {{"path", input.path.string()}, {"read_only", true}};
  const std::size_t count = outline.size();
  result["outline"] = std::move(outline);
  result["outline_len"] = count;
  if (pdf) {
    oxv::Json facts = oxv::Json::object();
    facts["page_count"] = pdf->page_count;
    facts["pages_without_text_layer"] = pdf->pages_without_text;
    facts["streams_not_inflated"] = pdf->streams_not_inflated;
    result["pdf"] = std::move(facts);
    oxv::Json warnings = oxv::Json::array();
    // A scan gives an empty outline; the model is told why instead of reading it as an empty document.
    if (!pdf->pages_without_text.empty()) {
      warnings.push_back("no text layer on pages " + pdf->pages_without_text_list() +
                         "：这些页只有图片、没有文字层（可能是扫描件），其中的文字未能提取");
    }
    if (pdf->streams_not_inflated > 0) {
      warnings.push_back(fmt::format("{} 个压缩流超出整个文件 {} MiB 的解压预算，未解压，其中的文字未读取",
                                     pdf->streams_not_inflated, kPdfInflateFileLimit >> 20));
    }
    if (!warnings.empty()) result["warnings"] = std::move(warnings);
  }
  tool::ToolOutput output;
  output.structured = std::move(result);
  return output;
}

}  // namespace agent::tools::document
