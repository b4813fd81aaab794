#include "document_readers/document_inspect.h"

#include <algorithm>

#include "common/text.h"
#include "document_readers/document_input.h"
#include "document_readers/image_metadata.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/pdf_metadata.h"
#include "document_readers/word_body.h"
#include "document_readers/word_definitions.h"
#include "document_readers/word_extract.h"
#include "document_readers/workbook.h"

namespace document_readers {
namespace {

// How much of a file is looked at to tell plain text.
constexpr std::size_t kInspectTextProbeBytes = 64 * 1024;

// Valid UTF-8, allowing the probe to end inside a character.
bool inspect_utf8_prefix(std::string_view head) {
  for (std::size_t cut = 0; cut < 4 && cut <= head.size(); ++cut)
    if (oxv::text::is_valid_utf8(head.substr(0, head.size() - cut))) return true;
  return false;
}

constexpr std::string_view kInspectOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

bool starts_as_zip(std::string_view bytes) {
  return bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06") || bytes.starts_with("PK\x07\x08");
}

oxv::Json package_stats_json(const PackageStats& stats) {
  oxv::Json out = oxv::Json::object();
  out["entry_count"] = stats.entry_count;
  out["compressed_bytes"] = stats.compressed_bytes;
  out["uncompressed_bytes"] = stats.uncompressed_bytes;
  out["largest_part_bytes"] = stats.largest_part_bytes;
  return out;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_word_document(const OoxmlPackage& package, const InputDocument& input) {
  OXV_TRY(const auto styles_xml, read_optional_xml_part(package, "word/styles.xml"));
  OXV_TRY(const auto numbering_xml, read_optional_xml_part(package, "word/numbering.xml"));
  OXV_TRY(const auto styles, parse_word_styles(styles_xml));
  OXV_TRY(const auto numbering, parse_word_numbering(numbering_xml));

  uint64_t paragraphs = 0, headings = 0, list_items = 0, tables = 0, hyperlinks = 0, revisions = 0, anchors = 0;
  uint64_t comments = 0;
  bool truncated = false;
  oxv::Json parts = oxv::Json::array();
  // An encrypted entry stops the reading; the risks show it.
  if (package.risk.encrypted_entry_count == 0) {
    for (const WordTextPart& part : docx_text_parts(package)) {
      OXV_TRY(const std::string xml, read_xml_part(package, part.name));
      OXV_TRY(const auto relationships, read_part_relationships(package, part.name));
      OXV_TRY(const auto content,
              parse_word_part(part.name, xml, styles, numbering, relationships, WordParseMode::count));
      paragraphs += content.paragraphs;
      headings += content.titles_and_headings;
      list_items += content.list_items;
      tables += content.tables;
      hyperlinks += content.hyperlinks;
      revisions += content.revisions;
      anchors += content.comment_anchors;
      truncated = truncated || content.truncated;
      parts.push_back({{"part", part.name}, {"section", part.section}});
    }
    if (package.parts.contains("word/comments.xml")) {
      OXV_TRY(const std::string xml, read_xml_part(package, "word/comments.xml"));
      OXV_TRY(const auto parsed, parse_word_comments(xml));
      comments = parsed.size();
    }
  }
  oxv::Json summary = oxv::Json::object();
  summary["paragraphs"] = paragraphs;
  summary["titles_and_headings"] = headings;
  summary["list_items"] = list_items;
  summary["tables"] = tables;
  summary["hyperlinks"] = hyperlinks;
  summary["comments"] = comments;
  summary["comment_anchors"] = anchors;
  summary["revisions"] = revisions;
  oxv::Json result = oxv::Json::object();
  result["ok"] = true;
  result["format"] = "docx";
  result["source"] = source_json(input);
  result["package"] = package_stats_json(package.stats);
  result["parts"] = std::move(parts);
  result["summary"] = std::move(summary);
  result["risks"] = package.risk.to_json();
  result["truncated"] = truncated;
  return apply_output_limit(std::move(result), {});
}

}  // namespace

oxv::Json pdf_metadata_json(std::string_view bytes) {
  oxv::Json pdf = oxv::Json::object();
  const auto pages = pdf_page_count(bytes);
  const auto producer = pdf_info_string(bytes, "Producer");
  const auto creator = pdf_info_string(bytes, "Creator");
  pdf["page_count"] = pages ? oxv::Json(*pages) : oxv::Json(nullptr);
  pdf["producer"] = producer ? oxv::Json(*producer) : oxv::Json(nullptr);
  pdf["creator"] = creator ? oxv::Json(*creator) : oxv::Json(nullptr);
  pdf["is_encrypted"] = bytes.find("/Encrypt") != std::string_view::npos;
  return pdf;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_document_input(const InputDocument& input) {
  const std::string_view bytes = input.bytes;
  if (bytes.starts_with(kInspectOleSignature)) {
    oxv::Json result = oxv::Json::object();
    result["ok"] = true;
    result["format"] = "ole_cfb_office_container";
    result["source"] = source_json(input);
    result["risks"] = {{"encrypted_container_suspected", true}, {"execution_performed", false}};
    agent_records::tool::ToolOutput output;
    output.structured = std::move(result);
    return output;
  }
  if (starts_as_zip(bytes)) {
    OXV_TRY(const auto package, scan_ooxml_package(input.bytes, WorksheetChecks::by_reader));
    if (package.kind == OoxmlKind::xlsx) return inspect_workbook(package, input, std::nullopt, std::nullopt, false);
    return inspect_word_document(package, input);
  }
  if (bytes.starts_with("%PDF-")) {
    oxv::Json result = oxv::Json::object();
    result["ok"] = true;
    result["format"] = "pdf";
    result["notice"] =
        "Basic PDF metadata only (page count, producer, encryption); text and tables are not extracted by this tool.";
    result["source"] = source_json(input);
    result["pdf"] = pdf_metadata_json(bytes);
    result["metadata_only"] = true;
    agent_records::tool::ToolOutput output;
    output.structured = std::move(result);
    return output;
  }
  // Plain text is neither a document nor an image: say so, rather than only that no image was recognised.
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), kInspectTextProbeBytes));
  if (!bytes.empty() && head.find('\0') == std::string_view::npos && inspect_utf8_prefix(head))
    return agent_records::tool::tool_error(
        "image_format_unsupported: 无法识别本地图片 (这是文本文件，不是图片，也不是 DOCX、XLSX 或 PDF；文本请用 read 读取)");
  return inspect_local_image(input);
}

}  // namespace document_readers
