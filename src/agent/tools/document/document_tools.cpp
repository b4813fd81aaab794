#include "agent/tools/document/document_tools.h"

#include <memory>

#include "agent/tools/document/frame.h"
#include "agent/tools/document/reader_tools.h"
#include "document_readers/document_inspect.h"
#include "document_readers/image_metadata.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_extract.h"

namespace agent::tools::document {

std::string WordExtractTool::description() const {
  return "纯本地只读提取 DOCX 的段落、标题、列表、表格、超链接、批注、修订、页眉页脚和脚注，返回有界 Markdown、结构化内容与 "
         "part 级 provenance。";
}

oxv::Json WordExtractTool::params_schema() const {
  return path_params_schema("DOCX 的工作区相对路径或会话只读参考资料绝对路径");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> WordExtractTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = parse_path_params(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto input = read_document_input(context, params->path);
  if (!input) return std::unexpected(std::move(input).error());
  auto package = document_readers::open_ooxml_package(*input, document_readers::OoxmlKind::docx, document_readers::DocumentChecks::by_reader);
  if (!package) return std::unexpected(std::move(package).error());
  return document_readers::extract_docx(*package, *input);
}

std::string ImageInspectLocalTool::description() const {
  return "纯本地只读读取 PNG/JPEG/WebP 的格式、MIME、尺寸、像素数、宽高比、文件大小和 SHA-256 元数据，不调用网络或模型。";
}

oxv::Json ImageInspectLocalTool::params_schema() const {
  return path_params_schema("PNG/JPEG/WebP 的工作区相对路径或会话只读参考资料绝对路径");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> ImageInspectLocalTool::execute(oxv::Json args,
                                                                   const tool::ToolContext& context) const {
  auto params = parse_path_params(args);
  if (!params) return std::unexpected(std::move(params).error());
  auto input = read_document_input(context, params->path);
  if (!input) return std::unexpected(std::move(input).error());
  return document_readers::inspect_local_image(*input);
}

std::string DocumentInspectTool::description() const {
  return "纯本地只读检查 DOCX、XLSX 或 PNG/JPEG/WebP：返回格式、结构、SHA-256、边界统计及外链/宏/OLE/加密风险，不执行嵌入内容。";
}

oxv::Json DocumentInspectTool::params_schema() const {
  return path_params_schema("工作区相对路径，或当前会话只读参考资料中的绝对路径");
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> DocumentInspectTool::execute(oxv::Json args,
                                                                const tool::ToolContext& context) const {
  OXV_TRY(const auto params, parse_path_params(args));
  OXV_TRY(const auto input, read_document_input(context, params.path));
  return document_readers::inspect_document_input(input);
}

std::vector<registry::ToolPtr> document_tools() {
  return {std::make_shared<DocumentInspectTool>(),   std::make_shared<WordExtractTool>(),
          std::make_shared<DocumentOutlineTool>(),   std::make_shared<SpreadsheetInspectTool>(),
          std::make_shared<SpreadsheetExtractTool>(), std::make_shared<ImageInspectLocalTool>()};
}

}  // namespace agent::tools::document
