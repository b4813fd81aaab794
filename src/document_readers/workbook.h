// Reading an XLSX package without evaluating anything in it: worksheets and defined names of the
// workbook, shared strings, cells with their formulas kept beside the values the file stores (a cell of a
// shared-formula range with the range's formula moved to it), merged ranges and charts, and in extract mode the cells themselves with a Markdown preview. Fixed limits bound
// every list and text, and whatever a limit cuts is flagged. The spreadsheet tools, document_inspect and
// the report writer's claim checks call inspect_workbook; parse_sheet_range reads their range locators.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_records/tool_result.h"
#include "common/xml.h"
#include "document_readers/risk.h"

namespace document_readers {

struct InputDocument;
struct OoxmlPackage;

inline constexpr uint64_t kWorkbookSharedStringsMax = 1'000'000;
inline constexpr std::size_t kWorkbookTextChars = 4096;
inline constexpr std::size_t kWorkbookNamedRangesKept = 128;
inline constexpr std::size_t kWorkbookSheetsRead = 200;
inline constexpr uint64_t kWorkbookCellsMax = 1'000'000;
inline constexpr uint64_t kWorkbookRecordChars = 1'500'000;
inline constexpr std::size_t kWorkbookMergesKept = 128;
inline constexpr uint32_t kWorkbookPreviewRows = 10'000;
inline constexpr uint32_t kWorkbookPreviewColumns = 200;
inline constexpr std::size_t kWorkbookPreviewEntryChars = 512;
inline constexpr uint64_t kWorkbookPreviewChars = 300'000;

// A rectangle of cells, 1-based, each start at most its end, optionally on a named worksheet.
struct SheetRange {
  std::optional<std::string> sheet;
  uint32_t start_row = 1;
  uint32_t end_row = 1;
  uint32_t start_column = 1;
  uint32_t end_column = 1;
};

// One kept cell.
struct CellRecord {
  std::string sheet;
  std::string reference;
  uint32_t row = 0;
  uint32_t column = 0;
  std::string value_type;
  std::optional<std::string> value;
  std::optional<std::string> formula;
  std::optional<std::string> cached_value;
  Provenance provenance;

  oxv::Json to_json() const;
  // The characters of the compact JSON text of to_json(), counted without building it.
  uint64_t json_chars() const;
};

// One chart of a worksheet: its plot kind, its text and the cell ranges its formulas name.
struct ChartRecord {
  std::string sheet;
  std::string part;
  std::string chart_type;
  std::optional<std::string> title;
  std::vector<std::string> referenced_ranges;
  Provenance provenance;

  oxv::Json to_json() const;
};

// "A1" → (1, 1), " $B$12 " → (12, 2); none without letters, digits, or with a zero.
std::optional<std::pair<uint32_t, uint32_t>> parse_cell_reference(std::string_view text);

// The text of a shared formula's master as a cell `rows` below and `columns` right of it holds it: its
// relative references moved, absolute ones ($) kept, one moved off the sheet "#REF!", strings and
// references into other workbooks as written. "D2*$B$1" moved by (1, 0) is "D3*$B$1".
std::string shift_shared_formula(std::string_view formula, int64_t rows, int64_t columns);

// "'Data 2026'!A1:F200" and the like; "spreadsheet_range_invalid: …" otherwise.
agent_records::tool::ToolResult<SheetRange> parse_sheet_range(std::string_view text);

// The charts found for one worksheet, directly or through its drawing, in part-name order.
agent_records::tool::ToolResult<std::vector<ChartRecord>> collect_sheet_charts(const OoxmlPackage& package, std::string_view sheet,
                                                                std::string_view sheet_part);

// The whole reading, through apply_output_limit. Inspect mode (`extract` false) counts without keeping
// cells; extract mode keeps the cells in `range` of the worksheets named `sheet` (or the range's sheet)
// and adds the preview as the one text block.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> inspect_workbook(const OoxmlPackage& package, const InputDocument& input,
                                                    const std::optional<std::string>& sheet,
                                                    const std::optional<SheetRange>& range, bool extract);

// The failure of the pull reader on a workbook or chart part: the decoding text when it stopped at a bad
// reference or invalid UTF-8 in text, else `message` followed by the reader's text in parentheses.
agent_records::tool::ToolError workbook_reader_failure(const oxv::xml::Error& error, std::string_view message);

}  // namespace document_readers
