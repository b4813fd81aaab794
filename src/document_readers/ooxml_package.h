// Opening a DOCX or XLSX file as a ZIP package without executing or decrypting anything in it: unsafe,
// oversized and bomb-like packages are refused from the central directory before anything is inflated,
// every XML part is read once to refuse DTDs and undeclared entities, the parts that could act or reach
// outside are listed in a RiskReport, and single parts are then read on demand. Callers are the Word,
// workbook and outline tools, document_inspect and the report writer's claim checks.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/tool_result.h"
#include "common/result.h"
#include "common/xml.h"
#include "common/zip.h"
#include "document_readers/risk.h"

namespace document_readers {

struct InputDocument;

inline constexpr uint64_t kZipMaxEntries = 10000;
inline constexpr uint64_t kPartMaxBytes = uint64_t{64} << 20;
inline constexpr uint64_t kZipMaxTotalBytes = uint64_t{512} << 20;
inline constexpr uint64_t kMaxCompressionRatio = 100;

enum class OoxmlKind { docx, xlsx };

// Who checks a workbook's worksheets and shared strings. `by_reader` is for inspect_workbook alone: the
// scan skips them, the reader checks each one in the same pass that reads its cells, and check_parts_left_to_reader
// checks the rest before it returns, so a package is refused with exactly the text, and for exactly the
// first part in name order, that a checking scan gives.
enum class WorksheetChecks { at_scan, by_reader };
// The same for a Word document's "word/document.xml", its largest part: `by_reader` is for extract_docx
// alone, which checks the part as it reads its text.
enum class DocumentChecks { at_scan, by_reader };
std::string_view ooxml_kind_name(OoxmlKind kind);

struct PartEntry {
  uint64_t uncompressed_size = 0;
  uint64_t compressed_size = 0;
  bool encrypted = false;
  // Passed validate_xml_part when the package was scanned: reading it again as XML needs no second
  // validation, as the same bytes inflate to the same text.
  bool xml_checked = false;
  // A worksheet or the shared strings, left by the scan for the workbook reader to check as it reads
  // the cells, or a Word document's body, left for the Word reader to check as it reads the text, so
  // that the largest parts are inflated and tokenised once (see WorksheetChecks and DocumentChecks).
  bool left_to_reader = false;
};

struct PackageStats {
  uint64_t entry_count = 0;
  uint64_t compressed_bytes = 0;
  uint64_t uncompressed_bytes = 0;
  uint64_t largest_part_bytes = 0;
};

// The archive opened over a package's bytes on its first part read and kept for the next ones, so
// that reading many parts parses the central directory once. It serves only the very bytes it was
// opened over: a copy or a moved package opens its own.
class OpenArchive {
 public:
  OpenArchive() = default;
  OpenArchive(const OpenArchive&) {}
  OpenArchive& operator=(const OpenArchive&);
  // The archive over `bytes`, or the reason it cannot be opened.
  oxv::Result<std::shared_ptr<const oxv::zip::Reader>> over(std::string_view bytes) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const oxv::zip::Reader> reader_;
  mutable std::string_view opened_over_;
};

// A scanned package: the file's bytes, what the scan found, and the archive once a part was read. The
// bytes stay as the scan left them.
struct OoxmlPackage {
  std::string bytes;
  OpenArchive archive;
  RiskReport risk;
  std::map<std::string, PartEntry, std::less<>> parts;  // ordered byte-wise
  PackageStats stats;
  OoxmlKind kind = OoxmlKind::docx;
};

struct PackageRelationship {
  std::string id;
  std::string type;
  std::string target;  // as written, not resolved
  bool external = false;
};

// Refuses an OLE compound file (an encrypted Office file) before any ZIP parsing, scans a copy of the
// bytes, and checks the package's kind.
agent_records::tool::ToolResult<OoxmlPackage> open_ooxml_package(const InputDocument& input, OoxmlKind expected,
                                                 WorksheetChecks worksheets = WorksheetChecks::at_scan);
agent_records::tool::ToolResult<OoxmlPackage> open_ooxml_package(const InputDocument& input, OoxmlKind expected,
                                                 DocumentChecks document);
// The scan alone, for callers that make their own signature checks first.
agent_records::tool::ToolResult<OoxmlPackage> scan_ooxml_package(std::string bytes,
                                                 WorksheetChecks worksheets = WorksheetChecks::at_scan);

// Reads and checks, in name order, every part the scan left to the reader except those in `checked` (the
// reader checked them as it read them); the first failure.
agent_records::tool::ToolResult<void> check_parts_left_to_reader(const OoxmlPackage& package,
                                                  const std::set<std::string, std::less<>>& checked);
// Whether the scan left `part` to the reader and the reader has not checked it yet: such a part is read
// with read_package_part and checked as it is read, any other with read_xml_part.
bool left_unchecked(const OoxmlPackage& package, std::string_view part, const std::set<std::string, std::less<>>& checked);

// The part's decompressed bytes, at most 64 MiB and exactly its declared size.
agent_records::tool::ToolResult<std::string> read_package_part(const OoxmlPackage& package, std::string_view part);
// read_package_part, then validate_xml_part unless the scan already validated the part.
agent_records::tool::ToolResult<std::string> read_xml_part(const OoxmlPackage& package, std::string_view part);
// None when the package has no such part.
agent_records::tool::ToolResult<std::optional<std::string>> read_optional_xml_part(const OoxmlPackage& package, std::string_view part);

// The relationships whose source is `part`; empty when it has no relationships part.
agent_records::tool::ToolResult<std::vector<PackageRelationship>> read_part_relationships(const OoxmlPackage& package,
                                                                           std::string_view part);
agent_records::tool::ToolResult<std::vector<PackageRelationship>> parse_relationships(std::string_view rels_part, std::string_view xml);

// Refuses DTDs and entity declarations (comments included), disallowed references, malformed attributes
// and malformed markup.
agent_records::tool::ToolResult<void> validate_xml_part(std::string_view part, std::string_view xml);

// validate_xml_part in the pieces a reader with its own pull reader over the part calls as it goes: the
// declaration search over the whole text first (over the characters of a part in UTF-16 or UTF-32), then
// every event the reader reads. A reader failure, or
// a failure of either piece, means the part is invalid; validate_xml_part gives its text.
bool xml_declares_dtd(std::string_view xml);
agent_records::tool::ToolResult<void> check_xml_event(std::string_view part, std::string_view xml, const oxv::xml::Event& e);

// The declared size at most 64 MiB and at most 100 times the compressed size.
agent_records::tool::ToolResult<void> check_part_size(std::string_view part, uint64_t uncompressed, uint64_t compressed);

// The part name a relationship target stands for, seen from `source_part`; none when it escapes the
// package root or is unusable.
std::optional<std::string> resolve_relationship_target(std::string_view source_part, std::string_view target);

// The part whose relationships a ".rels" part holds ("" for the package's own "_rels/.rels").
std::string relationships_source_part(std::string_view rels_part);

}  // namespace document_readers
