// What the document readers share: the input file one call works on with its size limit, the "source"
// object that names the input in every result, and the final 5,000,000-character output limit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_records/tool_result.h"
#include "common/json.h"

namespace document_readers {

// The input may hold at most this many bytes; one more is read to notice a file that grows.
inline constexpr uint64_t kInputMaxBytes = uint64_t{128} << 20;
// Characters a result may take (its compact JSON and its text blocks); a block that is not text counts
// kNonTextBlockChars.
inline constexpr uint64_t kOutputLimitChars = 5'000'000;
inline constexpr uint64_t kNonTextBlockChars = 128;

// The file one tool call works on, owned by the call.
struct InputDocument {
  std::filesystem::path path;  // canonical, every link resolved
  std::string bytes;           // the whole content
  std::string sha256;          // 64 lower-case hexadecimal digits

  uint64_t size() const { return bytes.size(); }
};

// {"path","sha256","size_bytes","read_only":true}.
oxv::Json source_json(const InputDocument& input);

// The value and blocks unchanged, or, past 5,000,000 characters, the "document_output_limit" object and
// no blocks. Never fails.
agent_records::tool::ToolOutput apply_output_limit(oxv::Json value, std::vector<agent_records::tool::ContentBlock> blocks);
// apply_output_limit for a value whose characters the caller counted as it built it: `value_chars` is
// json_compact_chars(value).
agent_records::tool::ToolOutput apply_output_limit(oxv::Json value, uint64_t value_chars, std::vector<agent_records::tool::ContentBlock> blocks);

// The characters of oxv::json::compact(value), counted as the writer would write them, without building
// the text; at most the output limit plus one for a value that cannot be written.
uint64_t json_compact_chars(const oxv::Json& value);

}  // namespace document_readers
