// The read-only document tools built on the workbook and PDF readers: `document_inspect` tells a file's
// kind by its leading bytes and reports its structure and risks, `doc_to_outline` turns a document into a
// slide outline, and `spreadsheet_inspect` and `spreadsheet_extract` read workbooks. Each is stateless;
// the "builtin.document" group registers them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent/builtin_tools.h"
#include "common/json.h"
#include "common/record.h"

namespace agent::tools::document {

struct SpreadsheetExtractParams {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::string> range;
};
const oxv::Record<SpreadsheetExtractParams>& record_fields(oxv::Of<SpreadsheetExtractParams>);

class DocumentInspectTool : public tool::BuiltinTool {
 public:
  DocumentInspectTool() : BuiltinTool("document_inspect") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class DocumentOutlineTool : public tool::BuiltinTool {
 public:
  DocumentOutlineTool() : BuiltinTool("doc_to_outline") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class SpreadsheetInspectTool : public tool::BuiltinTool {
 public:
  SpreadsheetInspectTool() : BuiltinTool("spreadsheet_inspect") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class SpreadsheetExtractTool : public tool::BuiltinTool {
 public:
  SpreadsheetExtractTool() : BuiltinTool("spreadsheet_extract") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// The outline of a text (Markdown as the DOCX extraction writes it, PDF text, or a plain file): pages
// started by headings of levels 1 to 3, other lines as bullets. An array of page objects.
oxv::Json outline_from_text(std::string_view text);

}  // namespace agent::tools::document
