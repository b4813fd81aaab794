// The report specification the agent writes for a cited report: a title, the source documents keyed by
// id, the sections in output order and the claims, each citing one source at one place (a PDF page, a
// DOCX block, a workbook range or an image's pixel size) with the text that must stand there. Read
// through the common record decoder, so every reading failure carries the decoder's own text.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace report_writer {

// The kind of a cited document; its text form ("pdf", "docx", "xlsx", "image") is also its JSON form.
struct SourceKind {
  enum Value : uint8_t { pdf, docx, xlsx, image };
  Value value = pdf;

  constexpr SourceKind() = default;
  constexpr SourceKind(Value v) : value(v) {}  // NOLINT: the enumerators stand for the kind

  // From the text after the last "." of the path (the whole path without one), ASCII case folded:
  // pdf, docx, xlsx; png, jpg, jpeg and webp are images; anything else gives none.
  static std::optional<SourceKind> from_path(std::string_view path);
  std::string_view text() const;
  bool operator==(const SourceKind&) const = default;
};

struct SourceRef {
  std::string path;
  std::string sha256;  // declared; empty when not given
  std::optional<SourceKind> kind;

  // The declared kind, else the one its path names; "report_unknown_source_kind: 无法从路径推断来源类型："
  // and the path when neither gives one.
  oxv::Result<SourceKind> effective_kind() const;
};

struct Section {
  std::string id;
  std::string heading;
  std::vector<std::string> claims;
  std::optional<std::string> conclusion;
};

// The variants of a claim's locator, in order (defined apart so that each is complete where the variant
// needs it).
struct PageLocator {
  uint64_t page = 0;  // 1-based
  bool operator==(const PageLocator&) const = default;
};
struct DocxBlockLocator {
  uint64_t block = 0;  // 1-based
  bool operator==(const DocxBlockLocator&) const = default;
};
struct SheetRangeLocator {
  std::string sheet;
  std::string range;
  bool operator==(const SheetRangeLocator&) const = default;
};
struct ImageLocator {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageLocator&) const = default;
};

// Where in its source a claim stands: a JSON object tagged by "kind".
struct ClaimLocator {
  using Page = PageLocator;
  using DocxBlock = DocxBlockLocator;
  using SheetRange = SheetRangeLocator;
  using Image = ImageLocator;
  using Variant = std::variant<Page, DocxBlock, SheetRange, Image>;

  Variant value;

  // "第3页", "文档块2", "Sheet1!A1:B2", "1920×1080".
  std::string display() const;
  // The kind this locator cites: page for pdf, docx_block for docx, sheet_range for xlsx, image for image.
  SourceKind matching_kind() const;
  // {"kind": ..., then the variant's keys in order}.
  oxv::Json to_json() const;
  bool operator==(const ClaimLocator&) const = default;
};

struct Claim {
  std::string id;
  std::string section;
  std::string statement;
  std::string source;
  ClaimLocator locator;
  std::string source_text;
};

struct ReportSpec {
  std::string title;
  std::map<std::string, SourceRef> sources;  // byte-wise ascending ids
  std::vector<Section> sections;
  std::vector<Claim> claims;
};

const oxv::Record<SourceRef>& record_fields(oxv::Of<SourceRef>);
const oxv::Record<Section>& record_fields(oxv::Of<Section>);
const oxv::Record<Claim>& record_fields(oxv::Of<Claim>);
const oxv::Record<ReportSpec>& record_fields(oxv::Of<ReportSpec>);
const oxv::EnumWords<SourceKind>& enum_words(oxv::Of<SourceKind>);
const oxv::Record<ClaimLocator::Page>& record_fields(oxv::Of<ClaimLocator::Page>);
const oxv::Record<ClaimLocator::DocxBlock>& record_fields(oxv::Of<ClaimLocator::DocxBlock>);
const oxv::Record<ClaimLocator::SheetRange>& record_fields(oxv::Of<ClaimLocator::SheetRange>);
const oxv::Record<ClaimLocator::Image>& record_fields(oxv::Of<ClaimLocator::Image>);

// A specification from a JSON value, or the decoder's message.
oxv::Result<ReportSpec> read_report_spec(const oxv::Json& value);
// The same from JSON text, refusing a key given twice in any record.
oxv::Result<ReportSpec> read_report_spec_text(std::string_view text);

}  // namespace report_writer

namespace oxv::record_detail {
// The locator's "kind" selects the variant, whose keys are then read from the same object.
template <>
struct Codec<report_writer::ClaimLocator> {
  static Status read(Source s, report_writer::ClaimLocator& out, std::string_view);
  static Json write(const report_writer::ClaimLocator& v);
};
}  // namespace oxv::record_detail
