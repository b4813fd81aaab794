/*
 * Answers two read-only XLSX requests: an inspection of the whole workbook and an extraction that
 * a sheet name and a range can narrow. Both decode their arguments, read the input through the
 * shared frame, open it as an XLSX package and hand package and input to inspect_workbook, which
 * builds the result. A step that fails ends the call with its own error.
 */
#include "agent/tools/document/frame.h"
#include "agent/tools/document/reader_tools.h"
#include "agent/tools/tool_args.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/workbook.h"

namespace agent::tools::document {

const oxv::Record<SpreadsheetExtractParams>& record_fields(oxv::Of<SpreadsheetExtractParams>) {
  using P = SpreadsheetExtractParams;
  // Built on the first call and shared afterwards; C++ makes the set-up of a local static
  // thread-safe, so concurrent calls need no lock. An absent sheet or range leaves its optional
  // empty.
  static const oxv::Record<P> record("SpreadsheetExtractParams", {}, oxv::required("path", &P::path),
                                     oxv::optional("sheet", &P::sheet), oxv::optional("range", &P::range));
  return record;
}

std::string SpreadsheetInspectTool::description() const {
  return "纯本地只读检查 XLSX 工作表、范围规模、非空单元格、公式、合并区域、命名范围、图表和外链；公式仅作为源文本与缓存值保留。";
}

oxv::Json SpreadsheetInspectTool::params_schema() const {
  return path_params_schema("XLSX 的工作区相对路径或会话只读参考资料绝对路径");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> SpreadsheetInspectTool::execute(oxv::Json args,
                                                                   const tool::ToolContext& context) const {
  OXV_TRY(const auto params, parse_path_params(args));
  OXV_TRY(const auto input, read_document_input(context, params.path));
  OXV_TRY(const auto package, document_readers::open_ooxml_package(input, document_readers::OoxmlKind::xlsx, document_readers::WorksheetChecks::by_reader));
  // The path is this tool's sole parameter, so both filters are empty; the extract tool passes its
  // own filters and true.
  return document_readers::inspect_workbook(package, input, std::nullopt, std::nullopt, false);
}

std::string SpreadsheetExtractTool::description() const {
  return "纯本地只读提取 XLSX 的 sheet/range/value/formula/cached value/merge/named range/chart/external link；可按工作表和 A1 range 筛选，绝不计算公式。";
}

oxv::Json SpreadsheetExtractTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["path"] = {{"type", "string"}, {"minLength", 1}};
  properties["sheet"] = {{"type", "string"}, {"minLength", 1}, {"description", "可选工作表名"}};
  properties["range"] = {
      {"type", "string"}, {"minLength", 1}, {"description", "可选 A1 范围，如 A1:F200 或 'Data 2026'!A1:F200"}};
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(properties);
  // sheet and range stay out of this list to match the optional fields in record_fields; a key
  // renamed here must be renamed there too.
  schema["required"] = oxv::Json::array({"path"});
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> SpreadsheetExtractTool::execute(oxv::Json args,
                                                                   const tool::ToolContext& context) const {
  OXV_TRY(const auto params, decode_tool_args<SpreadsheetExtractParams>(args));
  // The range is checked before the file is touched, so a bad range is reported whatever the path.
  std::optional<document_readers::SheetRange> range;
  // Without a range the optional stays empty and reaches inspect_workbook as no range filter.
  if (params.range) {
    OXV_TRY(range, document_readers::parse_sheet_range(*params.range));
  }
  OXV_TRY(const auto input, read_document_input(context, params.path));
  OXV_TRY(const auto package, document_readers::open_ooxml_package(input, document_readers::OoxmlKind::xlsx, document_readers::WorksheetChecks::by_reader));
  return document_readers::inspect_workbook(package, input, params.sheet, range, true);
}

}  // namespace agent::tools::document
