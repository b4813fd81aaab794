/*
 * Converts one raw tools/call result into typed blocks plus optional structured data, or into an
 * error. The whole result passes a size limit first, then its content items become blocks in their
 * original order, then the structured content is copied and redacted. The error flag is looked at
 * last, because the error's message is built from the blocks already collected.
 */
#include "mcp/content.h"

#include <fmt/format.h>

namespace mcp::content {

using agent_records::tool::FileBlock;
using agent_records::tool::TextBlock;
using agent_records::tool::ToolError;
using agent_records::tool::ToolOutput;

namespace {
// A missing key and a value that is not a string both give an empty string, so malformed items
// need no branch of their own: a "text" item without text still yields one empty block.
std::string text_of(const oxv::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

agent_records::tool::ToolResult<ToolOutput> into_tool_output_with_redactor(const oxv::Json& result,
                                                                   const oxv::redaction::SecretRedactor& redactor) {
  // The limit applies to the compact form of the whole result, not to single items. Exactly
  // 4194304 bytes pass; one byte more is refused before a block is built.
  const std::string serialized = oxv::json::compact(result);
  if (serialized.size() > kMaxResultBytes) {
    return agent_records::tool::tool_error(fmt::format("MCP 工具结果超过 {} 字节限制", kMaxResultBytes));
  }
  ToolOutput output;
  output.structured = oxv::Json();
  if (result.contains("content") && result["content"].is_array()) {
    for (const auto& item : result["content"]) {
      if (!item.is_object()) continue;
      const std::string type = text_of(item, "type");
      if (type == "text") {
        output.blocks.push_back(TextBlock{redactor.redact_text(text_of(item, "text"))});
      } else if (type == "image" || type == "audio") {
        output.blocks.push_back(FileBlock{text_of(item, "data"), redactor.redact_text(text_of(item, "mimeType")), std::nullopt});
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        const oxv::Json& resource = item["resource"];
        const std::string uri = text_of(resource, "uri");
        // The presence of "blob" decides, not its type: a blob that is not a string still gives a
        // file block, with empty data.
        if (resource.contains("blob")) {
          std::string mime = text_of(resource, "mimeType");
          if (mime.empty()) mime = "application/octet-stream";
          output.blocks.push_back(FileBlock{text_of(resource, "blob"), redactor.redact_text(mime), redactor.redact_text(uri)});
        } else {
          output.blocks.push_back(
              TextBlock{redactor.redact_text(fmt::format("[MCP 资源 {}]\n{}", uri, text_of(resource, "text")))});
        }
      } else if (type == "resource_link") {
        output.blocks.push_back(TextBlock{
            redactor.redact_text(fmt::format("[MCP 资源链接] {} ({})", text_of(item, "name"), text_of(item, "uri")))});
      }
    }
  }
  if (result.contains("structuredContent") && !result["structuredContent"].is_null()) {
    output.structured = result["structuredContent"];
    redactor.redact_value(output.structured);
  }
  if (result.value("isError", false)) {
    std::string text = output.to_model_string();
    if (text.empty()) text = "MCP 工具返回错误";
    return std::unexpected(ToolError(std::move(text)));
  }
  return output;
}

}  // namespace mcp::content
