#include <limits>

#include "common/text.h"
#include "document_readers/document_input.h"

namespace agent::tools::document {

namespace {

uint64_t frame_saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

oxv::Json source_json(const InputDocument& input) {
  oxv::Json source = oxv::Json::object();
  source["path"] = oxv::text::to_valid_utf8(input.path.native());
  source["sha256"] = input.sha256;
  source["size_bytes"] = input.size();
  source["read_only"] = true;
  return source;
}

tool::ToolOutput apply_output_limit(oxv::Json value, std::vector<tool::ContentBlock> blocks) {
  uint64_t total = 0;
  try {
    total = oxv::text::char_count(oxv::json::compact(value));
  } catch (const std::exception&) {
    total = kOutputLimitChars + 1;
  }
  for (const auto& block : blocks) {
    const auto* text = std::get_if<tool::TextBlock>(&block);
    total = frame_saturating_add(total, text ? oxv::text::char_count(text->text) : kNonTextBlockChars);
  }
  tool::ToolOutput out;
  if (total > kOutputLimitChars) {
    oxv::Json limited = oxv::Json::object();
    limited["ok"] = false;
    limited["error"] = "document_output_limit";
    limited["message"] = "结果在最终序列化时超过 5M 字符，已拒绝返回超限内容";
    limited["truncated"] = true;
    limited["limit_chars"] = kOutputLimitChars;
    out.structured = std::move(limited);
    return out;
  }
  out.blocks = std::move(blocks);
  out.structured = std::move(value);
  return out;
}

}  // namespace agent::tools::document
