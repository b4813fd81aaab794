/*
 * Builds a tool's output and flattens it to the one string a model reads. Both builders end up
 * with a text block, and blocks take precedence over the structured value, so whatever sits only
 * in the structured value stays out of the model's string once a block exists.
 */
#include "agent_records/tool_result.h"

#include <fmt/format.h>

namespace agent_records::tool {

ToolOutput ToolOutput::text(std::string text) {
  ToolOutput out;
  out.blocks.push_back(TextBlock{std::move(text)});
  return out;
}

ToolOutput ToolOutput::text(std::string_view text) { return ToolOutput::text(std::string(text)); }

ToolOutput ToolOutput::artifact_of(std::string_view artifact_id, std::string_view media_type, uint64_t size_bytes,
                                   std::string_view sha256) {
  // The sentence leaves out sha256, so a reader that needs the digest must take it from the
  // structured value.
  ToolOutput out = ToolOutput::text(fmt::format("已登记工件 {}（{}，{} 字节）", artifact_id, media_type, size_bytes));
  out.structured = oxv::Json::object();
  out.structured["artifact_id"] = std::string(artifact_id);
  out.structured["media_type"] = std::string(media_type);
  out.structured["size_bytes"] = size_bytes;
  out.structured["sha256"] = std::string(sha256);
  return out;
}

std::string ToolOutput::to_model_string() const {
  if (!blocks.empty()) {
    std::string out;
    for (const auto& block : blocks) {
      // Tests the text so far, not the block index: "" then "a" gives "a", while "a", "", "b"
      // keeps an empty line in the middle.
      if (!out.empty()) out.push_back('\n');
      if (const auto* text_block = std::get_if<TextBlock>(&block)) {
        out += text_block->text;
      } else {
        const auto& file = std::get<FileBlock>(block);
        out += fmt::format("[文件 {} ({})]", file.name ? *file.name : std::string("未命名"), file.media_type);
      }
    }
    return out;
  }
  if (structured.is_null()) return {};
  return oxv::json::compact(structured);
}

}  // namespace agent_records::tool
