#include <charconv>
#include <limits>

#include "common/text.h"
#include "document_readers/document_input.h"
#include "document_readers/risk.h"

namespace document_readers {

namespace {

uint64_t frame_saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

template <class Int>
uint64_t frame_integer_chars(Int value) {
  char buf[24];
  return static_cast<uint64_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

// The characters oxv::json::compact writes for `text`, quotes included: invalid UTF-8 is counted as
// the writer repairs it.
uint64_t frame_string_chars(std::string_view text) {
  if (!oxv::text::is_valid_utf8(text)) return json_string_chars(oxv::text::to_valid_utf8(text));
  return json_string_chars(text);
}

// The characters of oxv::json::compact(value), counted as the writer would write them: a result is
// measured against the output limit without building its text.
uint64_t frame_compact_chars(const oxv::Json& value) {
  switch (value.type()) {
    case oxv::Json::value_t::null:
    case oxv::Json::value_t::discarded:
    case oxv::Json::value_t::binary: return 4;
    case oxv::Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case oxv::Json::value_t::number_unsigned: return frame_integer_chars(value.get<uint64_t>());
    case oxv::Json::value_t::number_integer: return frame_integer_chars(value.get<int64_t>());
    case oxv::Json::value_t::number_float: return oxv::json::float_text(value.get<double>()).size();
    case oxv::Json::value_t::string: return frame_string_chars(value.get_ref<const std::string&>());
    case oxv::Json::value_t::array: {
      const auto& array = value.get_ref<const oxv::Json::array_t&>();
      uint64_t n = array.empty() ? 2 : 1 + array.size();  // brackets and the commas between items
      for (const oxv::Json& item : array) n = frame_saturating_add(n, frame_compact_chars(item));
      return n;
    }
    case oxv::Json::value_t::object: {
      const auto& object = value.get_ref<const oxv::Json::object_t&>();
      uint64_t n = object.empty() ? 2 : 1 + object.size() * 2;  // braces, commas and colons
      for (const auto& [key, member] : object)
        n = frame_saturating_add(n, frame_string_chars(key) + frame_compact_chars(member));
      return n;
    }
  }
  return 4;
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

uint64_t json_compact_chars(const oxv::Json& value) {
  try {
    return frame_compact_chars(value);
  } catch (const std::exception&) {
    return kOutputLimitChars + 1;
  }
}

agent_records::tool::ToolOutput apply_output_limit(oxv::Json value, std::vector<agent_records::tool::ContentBlock> blocks) {
  const uint64_t value_chars = json_compact_chars(value);
  return apply_output_limit(std::move(value), value_chars, std::move(blocks));
}

agent_records::tool::ToolOutput apply_output_limit(oxv::Json value, uint64_t value_chars, std::vector<agent_records::tool::ContentBlock> blocks) {
  uint64_t total = value_chars;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<agent_records::tool::TextBlock>(&block);
    total = frame_saturating_add(total, text ? oxv::text::char_count(text->text) : kNonTextBlockChars);
  }
  agent_records::tool::ToolOutput out;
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

}  // namespace document_readers
