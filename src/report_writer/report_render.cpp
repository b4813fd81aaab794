/*
 * Checks that a report specification holds together, then builds the Markdown text, the DOCX
 * package and the JSON manifest from it in memory. render depends on validate having passed: after
 * that, each claim id a section lists and each source id a claim cites can be looked up without a
 * miss. The manifest is filled from the spec's own lists, while Markdown and document XML grow
 * side by side in one walk over the sections, so both keep the same order. The finished XML goes
 * to render_package, which zips it with two fixed parts.
 */
#include "report_writer/report_render.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "common/zip.h"

namespace report_writer {

namespace {

// Must be the very first bytes of a part, since XML allows nothing in front of it; render and
// render_package put it there for all three parts.
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// The Override's part name must match the entry name in render_package, with a leading slash here
// and none there. A further .xml part would count as plain application/xml through the Default
// unless it gets an Override of its own.
constexpr std::string_view kContentTypesXml =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

// Leads a reader from the package to its main document. The target is relative to the package
// root, so moving word/document.xml means changing it here, in kContentTypesXml and in
// render_package.
constexpr std::string_view kRelationshipsXml =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kDocumentStart =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr std::string_view kDocumentEnd = "</w:body></w:document>";

bool render_blank(std::string_view text) { return oxv::text::trim(text).empty(); }
// The limit itself passes: a count of 20000 is accepted, 20001 is not.
bool render_too_long(std::string_view text) { return oxv::text::char_count(text) > kMaxFieldChars; }

// One paragraph with a single run; tail follows text directly, with no separator. An empty style
// leaves out the paragraph properties. The style goes into the attribute unescaped, so it must
// stay a literal that needs no escaping, as the callers' "Title" and "Heading1" are.
void render_paragraph(std::string& xml, std::string_view style, std::string_view text, std::string_view tail = {}) {
  xml += "<w:p>";
  if (!style.empty()) {
    xml += R"(<w:pPr><w:pStyle w:val=")";
    xml += style;
    xml += R"("/></w:pPr>)";
  }
  xml += "<w:r><w:t>";
  // A statement with invalid UTF-8 would give a part that Word refuses to open: U+FFFD stands in for it.
  oxv::xml::append_escaped_markup(xml, oxv::text::to_valid_utf8(text));
  oxv::xml::append_escaped_markup(xml, oxv::text::to_valid_utf8(tail));
  xml += "</w:t></w:r></w:p>";
}

// "（来源：path · SHA-256 digest · locator）".
std::string render_citation(const SourceRef& source, const ClaimLocator& locator) {
  return fmt::format("（来源：{} · SHA-256 {} · {}）", source.path, source.sha256, locator.display());
}

// The first claim of each id, in spec order.
std::unordered_map<std::string_view, const Claim*> render_claims_by_id(const ReportSpec& spec) {
  // Keys and pointers borrow from spec, so the map must not outlive it, nor may spec.claims change
  // while it is in use. emplace ignores an id that is already there, which is how the first claim
  // wins over a later duplicate.
  std::unordered_map<std::string_view, const Claim*> by_id;
  by_id.reserve(spec.claims.size());
  for (const Claim& claim : spec.claims) by_id.emplace(claim.id, &claim);
  return by_id;
}

oxv::Result<std::string> render_package(const std::string& document_xml) {
  const std::string content_types = std::string(kXmlDeclaration) + std::string(kContentTypesXml);
  const std::string relationships = std::string(kXmlDeclaration) + std::string(kRelationshipsXml);
  // Holds pointers to the strings above and to the caller's XML, so nothing is copied before it is
  // written. The entries go into the archive in this order.
  const std::pair<std::string_view, const std::string*> parts[] = {
      {"[Content_Types].xml", &content_types}, {"_rels/.rels", &relationships}, {"word/document.xml", &document_xml}};
  oxv::zip::Writer writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : parts) {
    if (auto started = writer.begin_file(name); !started) {
      return oxv::fail(fmt::format("report_docx_start: {} ({})", name, started.error()));
    }
    auto written = writer.write_whole(*data);
    if (!written) return oxv::fail(fmt::format("report_docx_write: {} ({})", name, written.error()));
  }
  // Must come before take_bytes: a ZIP archive is read through the directory at its end, so bytes
  // taken earlier would not open.
  if (auto finished = writer.finish(); !finished) return oxv::fail("report_docx_zip: " + finished.error());
  return writer.take_bytes();
}

}  // namespace

oxv::Status validate(const ReportSpec& spec) {
  if (render_blank(spec.title)) return oxv::fail("report_title_required: 报告标题不能为空");
  if (spec.sources.empty()) return oxv::fail("report_sources_required: 至少需要一份来源");
  if (spec.sections.empty()) return oxv::fail("report_sections_required: 至少需要一个章节");
  if (spec.claims.empty()) return oxv::fail("report_claims_required: 至少需要一条声明");
  // The count limits are inclusive (100 sources pass, 101 fail) and stand before the loops, which
  // therefore walk at most 100 sources, 500 sections and 5000 claims.
  if (spec.sources.size() > kMaxSources) return oxv::fail(fmt::format("report_too_many_sources: 来源数超过上限 {}", kMaxSources));
  if (spec.sections.size() > kMaxSections) {
    return oxv::fail(fmt::format("report_too_many_sections: 章节数超过上限 {}", kMaxSections));
  }
  if (spec.claims.size() > kMaxClaims) return oxv::fail(fmt::format("report_too_many_claims: 声明数超过上限 {}", kMaxClaims));
  if (render_too_long(spec.title)) return oxv::fail("report_field_too_long: 标题超长");
  for (const auto& [id, source] : spec.sources) {
    if (render_too_long(source.path)) return oxv::fail(fmt::format("report_field_too_long: 来源 {} 的路径超长", id));
    // Only the outcome matters here: a source with neither a declared kind nor a known file ending
    // is refused now, before render needs its kind for the manifest.
    OXV_TRY_VOID(source.effective_kind());
  }
  std::unordered_set<std::string_view> section_ids;
  for (const Section& section : spec.sections) section_ids.insert(section.id);
  for (const Claim& claim : spec.claims) {
    if (render_blank(claim.id)) return oxv::fail("report_claim_id_empty: 声明 id 不能为空");
    if (render_blank(claim.statement)) return oxv::fail(fmt::format("report_statement_empty: 声明 {} 内容为空", claim.id));
    if (render_too_long(claim.statement)) {
      return oxv::fail(fmt::format("report_field_too_long: 声明 {} 内容超长", claim.id));
    }
    if (!spec.sources.contains(claim.source)) {
      return oxv::fail(fmt::format("report_source_missing: 声明 {} 引用了不存在的来源 {}", claim.id, claim.source));
    }
    // Ids are compared exactly, without trimming. A claim given no section has an empty one and
    // fails here, unless some section's id is empty too; that section is then refused in the loop
    // below.
    if (!section_ids.contains(claim.section)) {
      return oxv::fail(fmt::format("report_section_missing: 声明 {} 引用了不存在的章节 {}", claim.id, claim.section));
    }
  }
  const auto claims = render_claims_by_id(spec);
  for (const Section& section : spec.sections) {
    if (render_blank(section.id) || render_blank(section.heading)) {
      return oxv::fail("report_section_invalid: 章节 id 与标题不能为空");
    }
    for (const std::string& id : section.claims) {
      // Together with the source check above, this is what lets render use at() on both maps
      // without an exception.
      if (!claims.contains(id)) {
        return oxv::fail(fmt::format("report_claim_missing: 章节 {} 引用了不存在的声明 {}", section.id, id));
      }
    }
  }
  return {};
}

oxv::Result<RenderedReport> render(const ReportSpec& spec) {
  OXV_TRY_VOID(validate(spec));
  const auto claims = render_claims_by_id(spec);

  oxv::Json manifest = oxv::Json::object();
  manifest["schema_version"] = "mixed-report-1";
  manifest["title"] = spec.title;
  oxv::Json sources = oxv::Json::array();
  // The sources come from an ordered map, so the manifest lists them by ascending id, whatever
  // their order in the JSON.
  for (const auto& [id, source] : spec.sources) {
    // The manifest gets the resolved kind even when the spec leaves it out: a path of "scan.JPG"
    // with no kind is listed as "image".
    OXV_TRY(const SourceKind kind, source.effective_kind());
    oxv::Json item = oxv::Json::object();
    item["id"] = id;
    item["path"] = source.path;
    item["sha256"] = source.sha256;
    item["kind"] = kind.text();
    sources.push_back(std::move(item));
  }
  manifest["sources"] = std::move(sources);
  oxv::Json sections = oxv::Json::array();
  for (const Section& section : spec.sections) {
    oxv::Json item = oxv::Json::object();
    item["id"] = section.id;
    item["heading"] = section.heading;
    item["claims"] = section.claims;
    sections.push_back(std::move(item));
  }
  manifest["sections"] = std::move(sections);
  oxv::Json claim_list = oxv::Json::array();
  // Walks the spec's claims rather than the sections' lists, so a claim cited in two sections
  // still has one entry. The quote in source_text is not carried over.
  for (const Claim& claim : spec.claims) {
    oxv::Json item = oxv::Json::object();
    item["id"] = claim.id;
    item["section"] = claim.section;
    item["statement"] = claim.statement;
    item["source"] = claim.source;
    item["locator"] = claim.locator.to_json();
    claim_list.push_back(std::move(item));
  }
  manifest["claims"] = std::move(claim_list);

  std::string markdown = "# " + spec.title + "\n\n";
  std::string xml;
  xml += kXmlDeclaration;
  xml += kDocumentStart;
  render_paragraph(xml, "Title", spec.title);
  for (const Section& section : spec.sections) {
    markdown += "## " + section.heading + "\n\n";
    render_paragraph(xml, "Heading1", section.heading);
    // The section's own list decides which claims are printed under it and in which order; the
    // claim's section field plays no part here.
    for (const std::string& id : section.claims) {
      const Claim& claim = *claims.at(id);
      const std::string citation = render_citation(spec.sources.at(claim.source), claim.locator);
      markdown += "- " + claim.statement + citation + "\n";
      render_paragraph(xml, {}, claim.statement, citation);
    }
    // Tests presence, not content: an empty conclusion still gets its heading and an empty
    // paragraph, an absent one gets neither.
    if (section.conclusion) {
      markdown += "\n**结论**：" + *section.conclusion + "\n";
      render_paragraph(xml, "Heading2", "结论");
      render_paragraph(xml, {}, *section.conclusion);
    }
    markdown += "\n";
  }
  xml += kDocumentEnd;

  OXV_TRY(std::string docx, render_package(xml));
  RenderedReport out;
  out.markdown = std::move(markdown);
  out.docx = std::move(docx);
  out.formats = {"markdown", "docx", "manifest"};
  out.manifest = std::move(manifest);
  return out;
}

}  // namespace report_writer
